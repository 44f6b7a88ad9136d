#pragma once
// Test helpers for file tests: a temporary folder removed afterwards, file
// contents as strings, and a second file system when the machine has one.

#include "platform/Types.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace corelib_test {

// The result of deleting a folder that is not empty.
inline constexpr HRESULT kDirNotEmpty = MakeHResult(0x80070091u);

// A fresh folder under the system's temporary folder (or under base), removed
// with everything in it when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        m_path = testsupport::MakeScratchFolder("corelib-test", base);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return (m_path / relative).string(); }

private:
    std::filesystem::path m_path;
};

inline void WriteFileText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The file's bytes, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

using testsupport::OtherFileSystem;

} // namespace corelib_test

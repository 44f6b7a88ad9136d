/*
 * Gives the patch tests golden bytes parsed from hex text fixtures, conversions between CBuffer
 * and byte vectors, file helpers that make missing folders, and a temporary folder removed
 * together with its object.
 */
#pragma once
// Helpers of the patch client's unit tests: the hand-written golden bytes in
// tests/fixtures/patch (hexadecimal, '#' comments), temporary folders and
// small files.

#include "FettleTestFiles.h"
#include "testsupport/ScratchFolder.h"

#include "corelib/CBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fettle_test {

inline std::filesystem::path FixtureDir()
{
    // When the variable is unset, the path is relative to the working directory.
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "patch";
}

inline std::vector<uint8_t> Golden(const std::string& name)
{
    std::ifstream in(FixtureDir() / name);
    // A missing file fails the test but still returns an empty vector, so the comparison that
    // follows fails too.
    EXPECT_TRUE(in.good()) << name;
    std::vector<uint8_t> bytes;
    std::string line;
    std::string digits;
    while (std::getline(in, line)) {
        // Text after '#' and every non-hex character are ignored, so spacing and line breaks in a
        // fixture carry no meaning.
        line = line.substr(0, line.find('#'));
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
    }
    // Digits pair up across lines, and an odd last digit is dropped, so "0a1" gives the single
    // byte 0x0a.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<uint8_t> Bytes(const CBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

inline CBuffer Buffer(const std::vector<uint8_t>& bytes)
{
    return CBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    return fettle_test::ReadAll(path);
}

// WriteText with the missing folders made.
inline void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    fettle_test::WriteText(path, text);
}

// A new temporary folder, removed with the object.
class TempDir {
public:
    TempDir() { m_path = testsupport::MakeScratchFolder("eld-patch"); }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing, and a folder that cannot be
        // removed is left behind silently.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace fettle_test

#pragma once
// The environment of the test programs that load libfettle.so: HOME and
// XDG_* name folders under one temporary root for the whole program (the
// library keeps the log it started first for the rest of the process), no
// proxy variables. A program registers it once:
//
//     [[maybe_unused]] ::testing::Environment* const g_environment =
//         ::testing::AddGlobalTestEnvironment(new fettletest::FettleEnvironment());

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fettletest {

class FettleEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "eld-fettle-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_root = pattern;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                 "XDG_RUNTIME_DIR", "XDG_DOCUMENTS_DIR"}) {
            const std::filesystem::path folder = s_root / name;
            std::filesystem::create_directories(folder);
            setenv(name, folder.c_str(), 1);
        }
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY", "no_proxy", "NO_PROXY", "COREONLINEINI"})
            unsetenv(name);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(s_root, ignored);
    }
    static std::filesystem::path Root() { return s_root; }
    static std::filesystem::path LogPath() { return s_root / "XDG_DATA_HOME" / "Eldavorn" / "Fettle.log"; }

private:
    static inline std::filesystem::path s_root;
};

inline std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace fettletest

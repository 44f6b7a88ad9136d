#pragma once
// The environment of the test programs that load libfettle.so: HOME and
// XDG_* name folders under one temporary root for the whole program (the
// library keeps the log it started first for the rest of the process), no
// proxy variables. A program registers it once:
//
//     [[maybe_unused]] ::testing::Environment* const g_environment =
//         ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

#include "FettleTestFiles.h"
#include "FettleTestHost.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace fettle_test {

class FettleEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_root = testsupport::MakeScratchFolder("eld-fettle");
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

// A case of its own: a new folder under the environment's root as the
// current folder (the library reads ./launcher.ini), a host, and the log
// lines the library wrote during the case.
// An environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

class FettleCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldCwd = std::filesystem::current_path();
        m_dir = FettleEnvironment::Root() / ("case-" + std::to_string(s_counter++));
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
        const std::filesystem::path log = FettleEnvironment::LogPath();
        m_logStart = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
        m_host = std::make_unique<FettleTestHost>();
        ASSERT_TRUE(m_host->IsLoaded());
    }
    void TearDown() override
    {
        m_host.reset();
        std::filesystem::current_path(m_oldCwd);
    }

    // What the library logged since the case began.
    std::string NewLog() const
    {
        const std::string all = ReadAll(FettleEnvironment::LogPath());
        return all.size() >= m_logStart ? all.substr(m_logStart) : all;
    }

    std::filesystem::path m_dir;
    std::unique_ptr<FettleTestHost> m_host;

private:
    static inline int s_counter = 0;
    std::filesystem::path m_oldCwd;
    uintmax_t m_logStart = 0;
};

} // namespace fettle_test

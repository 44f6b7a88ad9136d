#pragma once
// Another launcher on the player settings file of this test's HOME: the
// settings helper (UserSettingsHelper.cpp, its commands listed there), which
// reads the accounts when it starts and then runs one command per call.
// Shared by the player settings' test sources of one test program, which
// names the helper in ELD_SETTINGS_HELPER.

#include "testsupport/ChildProcess.h"

#include <string>
#include <unistd.h>

class OtherLauncher {
public:
    explicit OtherLauncher(const testsupport::ProcessSetup& setup = {})
        : m_child({ELD_SETTINGS_HELPER}, setup)
    {
        m_loaded = m_child.ReadLine();
    }
    int InputFd() const { return m_child.InputFd(); }
    std::string ReadLine() { return m_child.ReadLine(); }
    // What it printed when it started: "loaded" and the names it read.
    const std::string& Loaded() const { return m_loaded; }
    // The helper's report ("done" and the names it knows).
    std::string Run(const std::string& command)
    {
        const std::string line = command + "\n";
        if (::write(m_child.InputFd(), line.data(), line.size()) != ssize_t(line.size()))
            return "write failed";
        return m_child.ReadLine();
    }
    // Ends it (it saves on its way out); its exit status.
    int End() { return m_child.End(); }

private:
    testsupport::ChildProcess m_child;
    std::string m_loaded;
};

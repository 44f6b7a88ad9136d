#pragma once
// Runs an independent program for a test (a Python oracle, the openssl tool)
// as a child process started with an argv array, never through a shell:
//
//     testsupport::ProcessResult r = testsupport::RunProcess(
//         {"/usr/bin/python3", script, "unwrap", keyPath}, hexText);
//     ASSERT_EQ(r.exitStatus, 0);
//
// The input is written to the child's stdin (then closed), its stdout is
// collected, and its stderr goes to the test's stderr.
//
// FileLockHolder keeps a file locked from another process, as a running
// program would hold it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessResult {
    // The exit code; 128+n when killed by signal n; -1 when the program
    // could not be started or did not end in time (it is then killed).
    int exitStatus = -1;
    std::string output; // everything written to stdout
};

// argv[0] is the program's path (no search).
ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view input = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child process that holds flock(LOCK_EX) on a file (a file "in use")
// until this object is destroyed, which kills it.
class FileLockHolder {
public:
    explicit FileLockHolder(const std::filesystem::path& path);
    ~FileLockHolder();
    FileLockHolder(const FileLockHolder&) = delete;
    FileLockHolder& operator=(const FileLockHolder&) = delete;

    // Whether the child holds the lock.
    bool Locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

} // namespace testsupport

/*
 * Test helper that runs a program directly by path with posix_spawn, without a shell, and sends
 * its standard output through a pipe. RunChild reads until end of file, then waits for the child
 * and stores the raw waitpid status. Exited and Killed decode that status.
 */
#pragma once
// Test helper: runs a program with an argument list (no shell) and collects
// its standard output and how it ended.

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The child receives the parent's environment.
extern char** environ;

namespace corelib_test {

struct ChildResult {
    // The value stays -1 if creating the pipe or spawning the child fails.
    int status = -1; // as waitpid reports it
    std::string output; // standard output

    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool Killed(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

inline ChildResult RunChild(const std::vector<std::string>& args)
{
    ChildResult result;
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the child, except for the dup2 copy placed on its standard
    // output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is used as the path as given, because posix_spawn does no PATH search.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or read would never see end of file.
    close(pipeFds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        // The loop retries on EINTR and stops at end of file or on any other read error.
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                result.output.append(buffer, static_cast<size_t>(n));
        }
        // This reaps the child, retrying if a signal interrupts the wait.
        while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) { }
    }
    close(pipeFds[0]);
    return result;
}

} // namespace corelib_test

#pragma once
// Runs a program for a test (a Python oracle, the openssl tool, a program
// under test) as a child process started with an argv array, never through
// a shell. The one process runner of the tests:
//
//     testsupport::ProcessResult r = testsupport::RunProcess(
//         {"/usr/bin/python3", script, "unwrap", keyPath}, hexText);
//     ASSERT_EQ(r.exitStatus, 0);
//
// RunProcess writes the input to the child's stdin (then closes it), collects
// its stdout (and its stderr when asked; otherwise that goes to the test's
// stderr) and waits for it to end, at most `timeout`; once the child has
// ended, what is left in the pipes is read and the run is over, even when a
// process the child left behind still holds them. ChildProcess is the
// same start for a program the test talks to while it runs (reads its output
// line by line, closes its input to let it end, kills it).
//
// ProcessSetup says what differs from this process: the environment, the
// working folder, stderr, and code to run in the child before the program
// (a mount namespace of its own, say). Without that code the child is
// started with posix_spawn; with it, with fork, so the code may only make
// async-signal-safe calls.
//
// FileLockHolder keeps a file locked from another process (exclusively or
// shared), as a running program would hold it. AsUser runs a piece of the
// test as another user (PrivateShm.h: what another user plants in /dev/shm).

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessSetup {
    // The child's whole environment ("NAME=value" entries); unset: this process's.
    std::optional<std::vector<std::string>> environment;
    // Entries added to the environment above; one with a name already there replaces it.
    std::vector<std::string> extraEnvironment;
    // The child's working folder; empty: this process's.
    std::string workingFolder;
    // stderr into ProcessResult::errors (RunProcess) instead of the test's stderr.
    bool collectErrors = false;
    // ChildProcess: the destructor kills the child (SIGKILL) instead of
    // closing its input and waiting, for programs that do not end by themselves.
    bool killWhenDestroyed = false;
    // Runs in the child before the program starts; false ends the child with
    // status 120 (the program is not started).
    std::function<bool()> inChild;
};

struct ProcessResult {
    // The exit code; 128+n when killed by signal n; -1 when the program
    // could not be started or did not end in time (it is then killed).
    int exitStatus = -1;
    std::string output; // everything written to stdout
    std::string errors; // everything written to stderr, when collected
    bool timedOut = false; // killed for not ending in time
    pid_t pid = -1; // the child's, once started
    int waitStatus = -1; // as waitpid gave it (for WIFSIGNALED and the like)
};

// argv[0] is the program's path (no search).
[[nodiscard]] ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view input = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));
[[nodiscard]] ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessSetup& setup,
    std::string_view input = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether the process `pid` has stopped (state T in /proc, a SIGSTOP at a
// stop point of the program under test); false once it has ended.
bool IsStopped(pid_t pid);

// Waits until the process `pid` has stopped, `limit` at most; false when
// it ended or the time ran out first.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds limit);

// A running child with its stdin and stdout on pipes this object holds (its
// stderr is the test's: ProcessSetup::collectErrors is for RunProcess).
// Destroying it closes its input and waits for it to end (or kills it, see
// ProcessSetup::killWhenDestroyed).
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ProcessSetup& setup = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0 || m_waited; }
    pid_t Pid() const { return m_pid; }
    // The write end of its stdin (-1 once closed).
    int InputFd() const { return m_stdin; }
    // One line of its output, without the line feed ("" at the end).
    std::string ReadLine();
    // Closes its stdin: a program that reads to the end of its input ends.
    void CloseInput();
    // Closes its stdin and waits; the exit status as ProcessResult has it.
    [[nodiscard]] int End();
    // End, returning the rest of its output.
    std::string Finish();
    // Sends it `signal` (outright kill by default) and waits for it to end.
    void Kill(int signal = SIGKILL);
    // Whether it is still running (an ended child is reaped here).
    bool Running();
    // The raw wait status once it has ended (-1 before).
    int WaitStatus() const { return m_waitStatus; }

private:
    friend ProcessResult RunProcess(
        const std::vector<std::string>&, const ProcessSetup&, std::string_view, std::chrono::milliseconds);
    int Wait();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1; // only when errors are collected
    int m_waitStatus = -1;
    bool m_waited = false;
    bool m_killWhenDestroyed = false;
};

// The exit status ProcessResult uses for a raw wait status.
[[nodiscard]] int ExitStatusOf(int waitStatus);

// Runs fn in a forked child process as another user (uid, and uid as its
// only group; the caller is root): whether fn returned true there. For a
// test's other local user, or the player whose installation root works on.
[[nodiscard]] bool AsUser(uid_t uid, const std::function<bool()>& fn);
// The same with fn's result (0-255) as the child's exit status, returned: a
// count, say. kCannotBecomeUser when the child could not take the user, -1
// when there was no child or it did not exit.
inline constexpr int kCannotBecomeUser = 126;
[[nodiscard]] int StatusAsUser(uid_t uid, const std::function<int()>& fn);
// Makes this process user uid with uid as its only group (from root), for a
// child that goes on as another user: whether it did.
[[nodiscard]] bool BecomeUser(uid_t uid);

// A child process that holds flock(LOCK_EX) on a file (a file "in use"), or
// flock(LOCK_SH) when shared (a file another program reads), until this
// object is destroyed, which kills it.
class FileLockHolder {
public:
    enum class Mode {
        Exclusive,
        Shared
    };
    explicit FileLockHolder(const std::filesystem::path& path, Mode mode = Mode::Exclusive);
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

/*
 * Starts and tends child processes for tests. ChildProcess spawns a program with pipes on its
 * stdin, its stdout and, when asked, its stderr. It uses posix_spawn, or fork and execve when a
 * setup callback must run in the child, and then reads lines, closes input, waits and kills.
 * RunProcess builds one, feeds it its input and collects its output with poll until the child ends
 * or a deadline passes. Other helpers run a function as another user in a forked child, hold a
 * flock from a separate process, and watch /proc until a process enters the stopped state.
 */
#include "testsupport/ChildProcess.h"

#include "Deadline.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Closes fd when it is open and sets it to -1, so a second call on the same member does nothing.
void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The child's environment: the setup's (or this process's) with the extra
// entries laid over it.
std::vector<std::string> EnvironmentOf(const ProcessSetup& setup)
{
    std::vector<std::string> env;
    if (setup.environment) {
        env = *setup.environment;
    } else {
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
    }
    // Each extra entry replaces every entry of the same name and is then appended: for "A=1" the
    // prefix is "A=", so "A=0" goes but "AB=2" stays.
    for (const std::string& extra : setup.extraEnvironment) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    return env;
}

// Pointers into texts, ended by a null pointer as argv and envp need; they stay valid only while
// texts lives unchanged, which is why the constructor keeps argvText and envText alive through the
// spawn.
std::vector<char*> PointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

// Maps a waitpid status to a shell-style code: the exit code, 128 plus the signal number for a
// killed child (SIGKILL gives 137), or -1 otherwise.
int ExitStatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const ProcessSetup& setup)
{
    // Each early return closes the pipes made so far, so a failed construction leaves no
    // descriptor open.
    if (args.empty())
        return;
    int in[2];
    int out[2];
    int err[2] = {-1, -1};
    // O_CLOEXEC keeps these pipes out of other programs this process starts; dup2 onto 0, 1 and 2
    // makes copies without the flag, so the child keeps only those three.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    if (setup.collectErrors && pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return;
    }
    m_killWhenDestroyed = setup.killWhenDestroyed;
    std::vector<std::string> argvText = args;
    std::vector<char*> argv = PointersTo(argvText);
    std::vector<std::string> envText = EnvironmentOf(setup);
    std::vector<char*> envp = PointersTo(envText);

    if (setup.inChild) {
        // Everything the child needs is prepared above: after fork only
        // async-signal-safe calls, as the parent may have other threads.
        const pid_t pid = fork();
        if (pid == 0) {
            // The exit codes show the parent where the child failed: 122 for redirection or chdir,
            // 120 when the inChild callback returns false, 127 when execve fails.
            if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
                (err[1] >= 0 && dup2(err[1], STDERR_FILENO) < 0))
                _exit(122);
            if (!setup.inChild())
                _exit(120);
            if (!setup.workingFolder.empty() && chdir(setup.workingFolder.c_str()) != 0)
                _exit(122);
            // execve does no PATH search, so argv[0] must be a path to the program; the same holds
            // for posix_spawn below.
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        m_pid = pid > 0 ? pid : -1;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (err[1] >= 0)
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (!setup.workingFolder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, setup.workingFolder.c_str());
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        m_pid = pid;
    }
    // The parent drops the child's ends of the pipes; its own copy of the stdout write end would
    // otherwise keep reads from ever seeing end of file.
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
    // When spawning failed, the parent's ends are closed as well, so m_pid <= 0 means no
    // descriptors are held.
    if (m_pid <= 0) {
        CloseFd(m_stdin);
        CloseFd(m_stdout);
        CloseFd(m_stderr);
    }
}

ChildProcess::~ChildProcess()
{
    // End closes stdin first, which lets a child that reads until end of file stop, and then reaps
    // it so no zombie is left.
    if (m_killWhenDestroyed)
        Kill();
    (void)End(); // how it ended is the owner's business, asked before

    CloseFd(m_stdout);
    CloseFd(m_stderr);
}

std::string ChildProcess::ReadLine()
{
    std::string line;
    char c;
    for (;;) {
        if (m_stdout < 0)
            break;
        // Reads one byte at a time so nothing past the newline is taken from the pipe; the newline
        // is dropped, and end of file or an error other than EINTR ends the line, so an empty
        // result can be an empty line or end of file.
        const ssize_t n = read(m_stdout, &c, 1);
        if (n == 1 && c != '\n')
            line.push_back(c);
        else if (n == 1 || n == 0 || errno != EINTR)
            break;
    }
    return line;
}

void ChildProcess::CloseInput()
{
    CloseFd(m_stdin);
}

int ChildProcess::End()
{
    CloseInput();
    return ExitStatusOf(Wait());
}

std::string ChildProcess::Finish()
{
    CloseInput();
    std::string rest;
    char buffer[4096];
    ssize_t n;
    // Stdin is closed first and stdout is drained to end of file, retrying on EINTR, before Wait,
    // so a child blocked on a full pipe can finish.
    while (m_stdout >= 0 && ((n = read(m_stdout, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            rest.append(buffer, static_cast<size_t>(n));
    }
    Wait();
    return rest;
}

void ChildProcess::Kill(int signal)
{
    if (m_pid > 0)
        kill(m_pid, signal);
    Wait();
}

bool ChildProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t done;
    // With WNOHANG, 0 means the child still runs; any other result reaps it (an error is kept as
    // status -1), after which Wait returns the stored status.
    while ((done = waitpid(m_pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
    if (done == 0)
        return true;
    m_waitStatus = done == m_pid ? status : -1;
    m_pid = -1;
    m_waited = true;
    return false;
}

int ChildProcess::Wait()
{
    // Once the child is reaped m_pid is -1, and every further call returns the same stored status.
    if (m_pid <= 0)
        return m_waitStatus;
    while (waitpid(m_pid, &m_waitStatus, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
    m_waited = true;
    return m_waitStatus;
}

ProcessResult RunProcess(
    const std::vector<std::string>& args, std::string_view input, std::chrono::milliseconds timeout)
{
    return RunProcess(args, ProcessSetup{}, input, timeout);
}

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup,
    std::string_view input, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    ChildProcess child(args, setup);
    // A spawn failure returns a default result with no pid.
    if (child.m_pid <= 0)
        return result;
    result.pid = child.m_pid;
    // The end of the child, seen through a pidfd: output pipes a grandchild
    // inherited may stay open after the child is gone.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child.m_pid, 0));

    // Feed stdin and drain stdout (and stderr) together, so neither side can
    // block the other. A child that stops reading early closes the pipe:
    // SIGPIPE is not wanted.
    fcntl(child.m_stdin, F_SETFL, O_NONBLOCK);
    // This setting holds for the whole process and stays after return; a write to a closed pipe
    // then fails with EPIPE, which closes the input below.
    std::signal(SIGPIPE, SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t written = 0;
    if (input.empty())
        child.CloseInput();
    bool ended = false;
    for (;;) {
        // Slots: stdout, stderr, stdin, the pidfd; a closed one is -1 (poll skips it).
        pollfd fds[4] = {{child.m_stdout, POLLIN, 0}, {child.m_stderr, POLLIN, 0},
            {child.m_stdin, POLLOUT, 0}, {ended ? -1 : pidFd, POLLIN, 0}};
        // The loop ends when both outputs reached end of file; if pidfd_open failed, its slot
        // stays -1 and only the pipes or the deadline end the loop.
        if (fds[0].fd < 0 && fds[1].fd < 0)
            break;
        // Once the child has ended, what is left in the pipes is read without waiting.
        const int ready = poll(fds, 4, ended ? 0 : MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll error other than EINTR counts as a timeout, as does a poll that ran out the
        // deadline before the child ended.
        if (ready < 0 || (ready == 0 && !ended)) {
            result.timedOut = true;
            break;
        }
        if (ready == 0)
            break;
        if (fds[3].revents != 0)
            ended = true;
        // Writes as much as the nonblocking pipe takes; stdin is closed once all input is written
        // or on an error other than EAGAIN or EINTR, which drops it from later rounds.
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            const ssize_t n = write(child.m_stdin, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                child.CloseInput();
        }
        for (int slot : {0, 1}) {
            if (!(fds[slot].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[slot].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error closes that output, which removes it from the poll set.
            if (n <= 0) {
                CloseFd(slot == 0 ? child.m_stdout : child.m_stderr);
                continue;
            }
            (slot == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    // A child still running at the deadline is killed so Wait cannot block; timedOut forces
    // exitStatus to -1 while waitStatus keeps the real status.
    if (result.timedOut)
        kill(child.m_pid, SIGKILL);
    child.CloseInput();
    result.waitStatus = child.Wait();
    result.exitStatus = result.timedOut ? -1 : ExitStatusOf(result.waitStatus);
    return result;
}

bool BecomeUser(uid_t uid)
{
    // The group id is taken equal to the user id. Groups and gid change before the uid, since once
    // the uid is unprivileged the other two calls would be refused.
    const gid_t gid = static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

int StatusAsUser(uid_t uid, const std::function<int()>& fn)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!BecomeUser(uid))
            _exit(kCannotBecomeUser);
        // fn's return value becomes the exit code, of which the parent sees only the low 8 bits.
        _exit(fn());
    }
    int status = 0;
    // -1 for a failed fork, a failed wait, or a child that did not exit normally, such as one
    // killed by a signal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool AsUser(uid_t uid, const std::function<bool()>& fn)
{
    // true only when the child exited with 0, so failing to become the user or a crash also gives
    // false.
    return StatusAsUser(uid, [&fn] { return fn() ? 0 : 1; }) == 0;
}

FileLockHolder::FileLockHolder(const std::filesystem::path& path, Mode mode)
{
    const int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
    int ready[2];
    if (pipe(ready) != 0)
        return;
    // The lock lives in a separate process, so it conflicts with locks the test process takes on
    // its own descriptors; the child reports 'y' or 'n' over the pipe, then sleeps holding the
    // lock until killed.
    m_pid = fork();
    if (m_pid == 0) {
        const int fd = open(path.c_str(), O_RDONLY);
        const char byte = (fd >= 0 && flock(fd, operation) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    // The read blocks until the child has reported, so after construction the lock is either held
    // or known to have failed.
    m_locked = m_pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
}

FileLockHolder::~FileLockHolder()
{
    if (m_pid > 0) {
        // Killing the holder closes its descriptor, which releases the lock.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool IsStopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows ") " after the process name; the last ')' is used because the name
    // may itself contain ')'. A missing process gives empty text and false.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (IsStopped(pid))
            return true;
        // false as soon as the process is gone or the limit has passed; otherwise /proc is checked
        // again every 2 ms.
        if (kill(pid, 0) != 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace testsupport

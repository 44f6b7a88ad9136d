#pragma once
// Test helper: a running coretool (CORETOOL_PATH) started from an argument
// list, with its standard input a pipe the test holds (commands that wait
// for the end of their input run until the test closes it) and its standard
// output a pipe the test reads.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace corelib_test {

class CoretoolProcess {
public:
    // extraEnv: "NAME=value" entries added to this process's environment.
    explicit CoretoolProcess(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {})
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), CORETOOL_PATH);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            envText.emplace_back(*e);
        envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, CORETOOL_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~CoretoolProcess()
    {
        End();
        if (m_stdout >= 0)
            close(m_stdout);
    }
    CoretoolProcess(const CoretoolProcess&) = delete;
    CoretoolProcess& operator=(const CoretoolProcess&) = delete;

    // One line of its output, without the line feed ("" at the end).
    std::string ReadLine()
    {
        std::string line;
        char c;
        for (;;) {
            const ssize_t n = read(m_stdout, &c, 1);
            if (n == 1 && c != '\n')
                line.push_back(c);
            else if (n == 1 || n == 0 || errno != EINTR)
                break;
        }
        return line;
    }
    // Closes its standard input and waits for it; returns the exit status.
    int End()
    {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        return Wait();
    }
    // End, then the rest of its output.
    std::string Finish()
    {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        std::string rest;
        char buffer[4096];
        ssize_t n;
        while (
            m_stdout >= 0 && ((n = read(m_stdout, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0)
                rest.append(buffer, static_cast<size_t>(n));
        }
        Wait();
        return rest;
    }
    // Kills it outright.
    void Kill()
    {
        if (m_pid > 0)
            kill(m_pid, SIGKILL);
        Wait();
    }

private:
    int Wait()
    {
        if (m_pid <= 0)
            return m_status;
        while (waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        return m_status;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_status = -1;
};

} // namespace corelib_test

#include "platform/UiHelper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

const char* Env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool HasDisplay()
{
    return Env("DISPLAY") || Env("WAYLAND_DISPLAY");
}

std::string JsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void AppendRecord(const std::string& path, const std::string& line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(
            stderr, "uihelper: cannot write the record %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    const std::string text = line + "\n";
    // One write with O_APPEND: lines of several processes never interleave.
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
}

// The scripted answer of the next answered request of the record file: the
// n-th entry of ELD_UIHELPER_ANSWERS, n being the number of answered requests
// the file already holds. Empty when there is none.
std::string NextScriptedAnswer(const std::string& recordPath)
{
    size_t answered = 0;
    if (FILE* f = std::fopen(recordPath.c_str(), "rb")) {
        std::string line;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            if (line.find("\"answer\":") != std::string::npos)
                ++answered;
            line.clear();
        }
        std::fclose(f);
    }
    const char* list = std::getenv("ELD_UIHELPER_ANSWERS");
    if (!list)
        return {};
    std::string answers = list;
    size_t start = 0;
    for (size_t i = 0; start <= answers.size(); ++i) {
        size_t comma = answers.find(',', start);
        if (comma == std::string::npos)
            comma = answers.size();
        if (i == answered)
            return answers.substr(start, comma - start);
        start = comma + 1;
    }
    return {};
}

bool ProgramExists(const std::string& program)
{
    return access(program.c_str(), X_OK) == 0;
}

// Starts the program with stdin from /dev/null, stdout into a pipe whose
// read end comes back in outFd, and no other descriptor of ours.
bool Spawn(
    const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, pid_t& pid, int& outFd)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced |= std::strncmp(*e, extra.c_str(), extra.find('=') + 1) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    for (const std::string& extra : extraEnv)
        envp.push_back(const_cast<char*>(extra.c_str()));
    envp.push_back(nullptr);

    const int err = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err != 0) {
        close(out[0]);
        std::fprintf(stderr, "uihelper: cannot start %s: %s\n", args[0].c_str(), std::strerror(err));
        return false;
    }
    outFd = out[0];
    return true;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return text;
}

// Reads up to the first line end (or the end of the stream).
std::string ReadLine(int fd)
{
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1 && c != '\n')
            line += c;
        else if (n == 1 || n == 0 || errno != EINTR)
            break;
    }
    return line;
}

void WaitChild(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

bool IsKnownButtonSet(const std::string& buttons)
{
    return buttons == "ok" || buttons == "okcancel" || buttons == "yesno" || buttons == "yesnocancel" ||
        buttons == "retrycancel";
}

} // namespace

std::string DefaultAnswer(const std::string& buttons)
{
    if (buttons.rfind("yes", 0) == 0)
        return "yes";
    if (buttons.rfind("retry", 0) == 0)
        return "retry";
    return "ok";
}

std::string ShowMessageBox(const std::string& programFolder, const std::string& title,
    const std::string& text, const std::string& icon, const std::string& requestedButtons)
{
    const std::string buttons = IsKnownButtonSet(requestedButtons) ? requestedButtons : "ok";
    const std::string fallback = DefaultAnswer(buttons);
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;

    std::string scripted;
    if (record) {
        scripted = NextScriptedAnswer(record);
        if (!spawnInTest) {
            const std::string answer = scripted.empty() ? fallback : scripted;
            AppendRecord(record,
                "{\"mode\":\"msgbox\",\"by\":\"client\",\"title\":" + JsonQuote(title) +
                    ",\"text\":" + JsonQuote(text) + ",\"icon\":" + JsonQuote(icon) +
                    ",\"buttons\":" + JsonQuote(buttons) + ",\"answer\":" + JsonQuote(answer) + "}");
            return answer;
        }
    }
    if ((!spawnInTest && !HasDisplay()) || !ProgramExists(program)) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return fallback;
    }

    std::vector<std::string> extraEnv;
    if (spawnInTest)
        extraEnv.push_back("ELD_UIHELPER_PRESS=" + (scripted.empty() ? fallback : scripted));
    pid_t pid = -1;
    int out = -1;
    if (!Spawn({program, "msgbox", "--title", title, "--text", text, "--icon", icon, "--buttons", buttons},
            extraEnv, pid, out)) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return fallback;
    }
    std::string answer = ReadAll(out);
    close(out);
    WaitChild(pid);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    return answer.empty() ? fallback : answer;
}

StatusWindow::~StatusWindow()
{
    Close();
    std::lock_guard<std::mutex> hold(m_lock);
    Reap();
    for (int& fd : m_closedEvent) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool StatusWindow::Open(const std::string& programFolder, const std::string& text)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_route != Route::None)
        return false;
    if (pipe2(m_closedEvent, O_CLOEXEC) != 0)
        return false;
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;
    if (record && !spawnInTest) {
        m_route = Route::Record;
        m_recordPath = record;
        AppendRecord(m_recordPath,
            "{\"mode\":\"status\",\"by\":\"client\",\"event\":\"open\",\"text\":" + JsonQuote(text) + "}");
        return true;
    }
    if ((!spawnInTest && !HasDisplay()) || !ProgramExists(program)) {
        m_route = Route::Fallback;
        std::fprintf(stderr, "%s\n", text.c_str());
        return true;
    }
    int out = -1;
    if (!Spawn({program, "status", "--text", text}, {}, m_pid, out))
        return false;
    m_route = Route::Program;
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    // In test mode the program says when its window is built, so what the
    // test reads next happens with the window shown.
    if (spawnInTest)
        ReadLine(out);
    close(out);
    return true;
}

void StatusWindow::WaitClosed()
{
    Route route;
    int waitFd;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        route = m_route;
        // The program's end where a pidfd shows it; otherwise (and for the
        // routes without a program) the Close call.
        waitFd = route == Route::Program && m_pidfd >= 0 ? m_pidfd : m_closedEvent[0];
    }
    if (route == Route::None)
        return;
    pollfd p{waitFd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) { }
    std::lock_guard<std::mutex> hold(m_lock);
    Reap();
}

void StatusWindow::Close()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_route == Route::None || m_closed)
        return;
    m_closed = true;
    if (m_route == Route::Record)
        AppendRecord(m_recordPath, "{\"mode\":\"status\",\"by\":\"client\",\"event\":\"close\"}");
    if (m_route == Route::Program && !m_reaped) {
        // Through the pidfd the signal can never reach a recycled pid.
        if (m_pidfd < 0 || syscall(SYS_pidfd_send_signal, m_pidfd, SIGTERM, nullptr, 0) != 0)
            kill(m_pid, SIGTERM);
    }
    if (m_closedEvent[1] >= 0) {
        close(m_closedEvent[1]);
        m_closedEvent[1] = -1;
    }
}

void StatusWindow::Reap()
{
    if (m_route != Route::Program || m_reaped)
        return;
    WaitChild(m_pid);
    m_reaped = true;
    if (m_pidfd >= 0)
        close(m_pidfd);
    m_pidfd = -1;
}

} // namespace platform

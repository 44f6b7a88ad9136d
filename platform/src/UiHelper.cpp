/*
 * Shows message boxes, status windows, crash dialogs and generic dialogs by spawning the helper
 * program from the program folder and exchanging lines with it over pipes. When
 * ELD_UIHELPER_RECORD names a file, the client writes JSON lines there instead and takes answers
 * from the comma-separated ELD_UIHELPER_ANSWERS. It finds its place in that list by counting the
 * answered lines already recorded. With ELD_UIHELPER_SPAWN=1 as well, the program is still spawned
 * and gets the answers in ELD_UIHELPER_PRESS. Without a display or program, text goes to stderr
 * and default answers are returned.
 */
#include "platform/UiHelper.h"

#include "platform/FdIo.h"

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

// An empty variable counts as unset, so DISPLAY= means no display.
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
    // Mode 0600 applies only when the file is created; failing to open only prints a warning, so
    // recording never stops a dialog.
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

// The number of answered requests the record file holds (lines with an
// answer).
size_t AnsweredRequests(const std::string& recordPath)
{
    // Only lines ending in a newline are counted; a trailing partial line is not, and every line
    // written by AppendRecord ends in one.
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
    return answered;
}

// The scripted answers of ELD_UIHELPER_ANSWERS from the next answered request
// of the record file on (the n-th entry on, n being the number of answered
// requests the file already holds).
std::vector<std::string> RemainingScriptedAnswers(const std::string& recordPath)
{
    std::vector<std::string> remaining;
    const char* list = std::getenv("ELD_UIHELPER_ANSWERS");
    if (!list || !*list)
        return remaining;
    // The position comes from the record itself: with answers "a,b,c" and one answered line
    // already written, the result is {"b","c"}, so the next answer appears only after the previous
    // one has been recorded with an "answer": field.
    const size_t answered = AnsweredRequests(recordPath);
    const std::string answers = list;
    size_t start = 0;
    // start <= size keeps a last field after a trailing comma, so "a," yields "a" and an empty
    // entry, and ",," yields three empty entries.
    for (size_t i = 0; start <= answers.size(); ++i) {
        size_t comma = answers.find(',', start);
        if (comma == std::string::npos)
            comma = answers.size();
        if (i >= answered)
            remaining.push_back(answers.substr(start, comma - start));
        start = comma + 1;
    }
    return remaining;
}

// The scripted answer of the next answered request; empty when there is none.
std::string NextScriptedAnswer(const std::string& recordPath)
{
    // An empty entry in the list reads the same as no entry at all.
    const std::vector<std::string> remaining = RemainingScriptedAnswers(recordPath);
    return remaining.empty() ? std::string() : remaining.front();
}

bool ProgramExists(const std::string& program)
{
    // Only checks that we may execute the file; posix_spawn can still fail, which Spawn reports.
    return access(program.c_str(), X_OK) == 0;
}

// Starts the program with stdout into a pipe whose read end comes back in
// outFd, stdin from a pipe whose write end comes back in *inFd (from
// /dev/null without inFd), and no other descriptor of ours.
[[nodiscard]] bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    pid_t& pid, int& outFd, int* inFd = nullptr)
{
    int out[2];
    // Both pipes are close-on-exec, so the child gets them only through the dup2 actions onto 0
    // and 1.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    int in[2] = {-1, -1};
    if (inFd && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Runs in the child after the dup2 actions, closing every descriptor from 3 up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Inherited entries whose name matches an extraEnv entry (compared up to and including its
    // '=') are dropped and extraEnv is appended, so an extra ELD_UIHELPER_PRESS=ok replaces an
    // inherited ELD_UIHELPER_PRESS=yes.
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
    // Our copies of the child's ends are closed whether or not the spawn worked, so the read end
    // sees end of stream once the child closes its stdout.
    close(out[1]);
    if (inFd)
        close(in[0]);
    if (err != 0) {
        close(out[0]);
        if (inFd)
            close(in[1]);
        std::fprintf(stderr, "uihelper: cannot start %s: %s\n", args[0].c_str(), std::strerror(err));
        return false;
    }
    outFd = out[0];
    if (inFd)
        *inFd = in[1];
    return true;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[512];
    // Reads until end of stream, retrying on EINTR; any other read error ends the text at what was
    // read so far.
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
        // One byte at a time so nothing past the line end is taken from the pipe; the newline
        // itself is dropped.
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
    // Retries only on EINTR; the exit status is discarded.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

bool IsKnownButtonSet(const std::string& buttons)
{
    return buttons == "ok" || buttons == "okcancel" || buttons == "yesno" || buttons == "yesnocancel" ||
        buttons == "retrycancel";
}

} // namespace

// The first button of the set is the answer used when no one answers: "yesno" and "yesnocancel"
// give yes, "retrycancel" gives retry, any other set ok.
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
    // An unknown button set is replaced by "ok" before it reaches the record, the program or the
    // fallback.
    const std::string buttons = IsKnownButtonSet(requestedButtons) ? requestedButtons : "ok";
    const std::string fallback = DefaultAnswer(buttons);
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    // Test spawning needs both a record file and ELD_UIHELPER_SPAWN set to exactly "1".
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;

    std::string scripted;
    if (record) {
        // Read before anything of this call is recorded, since an answered line would move the
        // position on.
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
    // In test spawning the display check is skipped, but a missing program still falls back to
    // printing on stderr.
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
    // The answer is everything the program writes before closing its stdout, with trailing CR and
    // LF removed; empty output gives the default answer.
    std::string answer = ReadAll(out);
    close(out);
    WaitChild(pid);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    return answer.empty() ? fallback : answer;
}

StatusWindow::~StatusWindow()
{
    // Close first sends SIGTERM to a running program, so the blocking wait in Reap does not depend
    // on someone closing the window.
    Close();
    std::lock_guard<std::mutex> hold(m_lock);
    Reap();
    // The write end may already be -1 from Close; both ends end as -1.
    for (int& fd : m_closedEvent) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool StatusWindow::Open(const std::string& programFolder, const std::string& text)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // One Open per object: once a route is chosen, later calls fail.
    if (m_route != Route::None)
        return false;
    // The closed-event pipe exists for every route; Close closes its write end, which wakes a
    // WaitClosed polling the read end.
    if (pipe2(m_closedEvent, O_CLOEXEC) != 0)
        return false;
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;
    // Record route: only the open event is written and no window is shown.
    if (record && !spawnInTest) {
        m_route = Route::Record;
        m_recordPath = record;
        AppendRecord(m_recordPath,
            "{\"mode\":\"status\",\"by\":\"client\",\"event\":\"open\",\"text\":" + JsonQuote(text) + "}");
        return true;
    }
    // Fallback still counts as opened, so Close and WaitClosed work through the pipe.
    if ((!spawnInTest && !HasDisplay()) || !ProgramExists(program)) {
        m_route = Route::Fallback;
        std::fprintf(stderr, "%s\n", text.c_str());
        return true;
    }
    int out = -1;
    if (!Spawn({program, "status", "--text", text}, {}, m_pid, out))
        return false;
    m_route = Route::Program;
    // A pidfd becomes readable when the program ends; if it cannot be opened (-1), WaitClosed
    // falls back to the closed-event pipe.
    m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    // In test mode the program says when its window is built, so what the
    // test reads next happens with the window shown.
    if (spawnInTest)
        ReadLine(out);
    // Nothing more is read from the program's stdout after this.
    close(out);
    return true;
}

void StatusWindow::WaitClosed()
{
    // The lock is held only to pick the descriptor, so Close can run on another thread while this
    // one waits.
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
    // Waits without timeout; the program's end on the pidfd, or hang-up on the pipe after Close,
    // ends the poll.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) { }
    std::lock_guard<std::mutex> hold(m_lock);
    // Reaping under the lock with the m_reaped flag keeps the destructor from waiting on the same
    // pid again.
    Reap();
}

void StatusWindow::Close()
{
    std::lock_guard<std::mutex> hold(m_lock);
    // m_closed makes the body run once, though the destructor calls Close again.
    if (m_route == Route::None || m_closed)
        return;
    m_closed = true;
    if (m_route == Route::Record)
        AppendRecord(m_recordPath, "{\"mode\":\"status\",\"by\":\"client\",\"event\":\"close\"}");
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (m_route == Route::Program && !m_reaped) {
        // Through the pidfd the signal can never reach a recycled pid.
        if (m_pidfd < 0 || syscall(SYS_pidfd_send_signal, m_pidfd, SIGTERM, nullptr, 0) != 0)
            kill(m_pid, SIGTERM);
    }
    // Closing the write end wakes any WaitClosed polling the read end.
    if (m_closedEvent[1] >= 0) {
        close(m_closedEvent[1]);
        m_closedEvent[1] = -1;
    }
}

void StatusWindow::Reap()
{
    // Only the program route has a child to wait for.
    if (m_route != Route::Program || m_reaped)
        return;
    // Blocks until the program exits.
    WaitChild(m_pid);
    m_reaped = true;
    if (m_pidfd >= 0)
        close(m_pidfd);
    m_pidfd = -1;
}

namespace {

// Pairs a crash-dialog button id with its on-screen label for CrashButtonText.
struct CrashButtonName {
    int id;
    const char* text;
};
// In their order on screen.
constexpr CrashButtonName kCrashButtons[] = {
    {kCrashSendMail, "Send E-mail..."},
    {kCrashCopy, "Copy to Clipboard"},
    {kCrashDebug, "Debug"},
    {kCrashContinue, "Continue"},
    {kCrashIgnore, "Ignore"},
    {kCrashShowStack, "Show Stack"},
    {kCrashSaveDump, "Save memory dump"},
    {kCrashQuit, "Quit"},
};

// Longest mail description handed to CrashDialogHost::Mail; longer text is cut to this many bytes.
constexpr size_t kMailDescriptionMax = 4095;

// A missing or unreadable file gives an empty string.
std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// Lines from a pipe, with a look that does not block.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) { }
    // The next line; false at the end of the stream (or, with timeoutMs 0,
    // when no whole line is there yet).
    [[nodiscard]] bool Next(std::string& line, int timeoutMs = -1)
    {
        for (;;) {
            // Whole buffered lines are served before any read, so a line read during a timeout-0
            // look is kept for the next call.
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            if (m_ended)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            // With timeoutMs 0 this only looks; with -1 it waits until the program writes or
            // closes.
            const int ready = poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[1024];
            const ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            // End of stream and read errors both mark the stream ended; buffered lines are still
            // served, but a trailing piece without a newline is never returned.
            if (n <= 0) {
                m_ended = true;
                continue;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    bool m_ended = false;
};

// An id not in the list counts as disabled.
bool ButtonEnabled(const std::vector<CrashDialogButton>& buttons, int id)
{
    for (const CrashDialogButton& button : buttons) {
        if (button.id == id)
            return button.enabled;
    }
    return false;
}

void DisableButton(std::vector<CrashDialogButton>& buttons, int id)
{
    for (CrashDialogButton& button : buttons) {
        if (button.id == id)
            button.enabled = false;
    }
}

// Encodes the buttons for --buttons as id=flag pairs; id 3 enabled and id 7 disabled give
// "3=1,7=0".
std::string ButtonsText(const std::vector<CrashDialogButton>& buttons)
{
    std::string text;
    for (const CrashDialogButton& button : buttons) {
        if (!text.empty())
            text += ',';
        text += std::to_string(button.id) + (button.enabled ? "=1" : "=0");
    }
    return text;
}

std::string ButtonsJson(const std::vector<CrashDialogButton>& buttons)
{
    std::string json = "[";
    for (const CrashDialogButton& button : buttons) {
        if (json.size() > 1)
            json += ',';
        json += "{\"id\":" + std::to_string(button.id) +
            ",\"text\":" + JsonQuote(CrashButtonText(button.id)) +
            ",\"enabled\":" + (button.enabled ? "true" : "false") + "}";
    }
    return json + "]";
}

// Returns a fragment starting with a comma, to be spliced inside a record object.
std::string MailResultJson(bool sent, const std::string& text)
{
    return std::string(",\"sent\":") + (sent ? "true" : "false") +
        ",\"title\":" + JsonQuote(sent ? "E-mail Successfully Sent" : "Couldn't Send E-mail Report") +
        ",\"text\":" + JsonQuote(text);
}

// The client's own test route: the scripted answers play the person.
CrashDialogResult RecordCrashDialog(
    const std::string& record, const CrashDialogRequest& request, CrashDialogHost& host)
{
    const std::string prefix = "{\"mode\":\"crash\",\"by\":\"client\",";
    // A local copy, so a sent mail can disable the Send button for later scripted answers.
    std::vector<CrashDialogButton> buttons = request.buttons;
    AppendRecord(record,
        prefix + "\"event\":\"open\",\"title\":" + JsonQuote(request.title) + ",\"message\":" +
            JsonQuote(request.message) + ",\"report\":" + JsonQuote(ReadWholeFile(request.reportFile)) +
            ",\"buttons\":" + ButtonsJson(buttons) +
            ",\"close\":" + (request.closeEnabled ? "true" : "false") + "}");
    // Called after the open event is recorded and before any answer is taken.
    host.Opened();
    CrashDialogResult result;
    result.shown = true;
    for (;;) {
        // Every event below records an "answer": field, which moves NextScriptedAnswer to the next
        // entry on the next pass.
        const std::string answer = NextScriptedAnswer(record);
        // Running out of script leaves the result at its defaults, with shown set.
        if (answer.empty()) {
            AppendRecord(record, prefix + "\"event\":\"no-answer\"}");
            return result;
        }
        const CrashScriptAnswer a = ParseCrashScriptAnswer(answer);
        const std::string answered = "\"answer\":" + JsonQuote(answer);
        // Pressing a disabled button ends the dialog like an unknown answer; a second mail: after
        // a sent one is refused this way.
        if (a.kind == CrashScriptAnswer::Kind::Unknown || !ButtonEnabled(buttons, a.button)) {
            AppendRecord(record, prefix + "\"event\":\"refused\"," + answered + "}");
            return result;
        }
        switch (a.kind) {
        case CrashScriptAnswer::Kind::Result:
            AppendRecord(record,
                prefix + "\"event\":\"result\"," + answered + ",\"id\":" + std::to_string(a.result) + "}");
            result.id = a.result;
            result.shift = a.shift;
            result.ctrl = a.ctrl;
            result.alt = a.alt;
            return result;
        case CrashScriptAnswer::Kind::Copy:
            AppendRecord(record,
                prefix + "\"event\":\"copy\"," + answered +
                    ",\"title\":\"Clipboard Copy Complete\",\"text\":\"Report was copied to the "
                    "clipboard\"}");
            break;
        case CrashScriptAnswer::Kind::Mail: {
            std::string text;
            const bool sent = host.Mail(a.text.substr(0, kMailDescriptionMax), text);
            AppendRecord(
                record, prefix + "\"event\":\"mail\"," + answered + MailResultJson(sent, text) + "}");
            if (sent)
                DisableButton(buttons, kCrashSendMail);
            break;
        }
        case CrashScriptAnswer::Kind::Dump: {
            AppendRecord(record,
                prefix + "\"event\":\"dump\"," + answered +
                    ",\"kind\":" + (a.full ? "\"full\"" : "\"mini\"") + ",\"path\":" + JsonQuote(a.path) +
                    ",\"progressDialog\":" + (request.showDumpProgress ? "true" : "false") + "}");
            size_t lines = 0;
            bool cancelled = false;
            const std::string outcome = host.Dump(a.full, a.path, [&](const std::string& line) {
                AppendRecord(record, prefix + "\"event\":\"progress\",\"line\":" + JsonQuote(line) + "}");
                // cancelAfter counts progress lines from 1 and 0 never cancels; with cancel@2 the
                // first line returns true and the second records the cancel and returns false, as
                // do all later lines.
                if (!cancelled && a.cancelAfter != 0 && ++lines == a.cancelAfter) {
                    cancelled = true;
                    AppendRecord(record, prefix + "\"event\":\"cancel\"}");
                }
                return !cancelled;
            });
            AppendRecord(record, prefix + "\"event\":\"done\",\"outcome\":" + JsonQuote(outcome) + "}");
            break;
        }
        case CrashScriptAnswer::Kind::Unknown: break;
        }
    }
}

// The program's route: serves its requests until it answers RESULT or ends.
// record (test mode): the progress lines and outcomes passed on are
// recorded there too.
CrashDialogResult ProgramCrashDialog(const std::string& program, const CrashDialogRequest& request,
    CrashDialogHost& host, const std::vector<std::string>& extraEnv, const char* record)
{
    const auto recordEvent = [record](const std::string& event, const std::string& field,
                                 const std::string& text) {
        if (record) {
            AppendRecord(record,
                "{\"mode\":\"crash\",\"by\":\"client\",\"event\":\"" + event + "\",\"" + field +
                    "\":" + JsonQuote(text) + "}");
        }
    };
    CrashDialogResult result;
    pid_t pid = -1;
    int out = -1;
    int in = -1;
    // The program also gets a stdin pipe, on which MAILED, PROGRESS and DONE lines answer its
    // requests.
    if (!Spawn({program, "crash", "--title", request.title, "--message", request.message, "--report",
                   request.reportFile, "--buttons", ButtonsText(request.buttons), "--close",
                   request.closeEnabled ? "1" : "0", "--progress", request.showDumpProgress ? "1" : "0"},
            extraEnv, pid, out, &in))
        return result;
    // A program that has ended must not kill us with SIGPIPE on our next line.
    signal(SIGPIPE, SIG_IGN);
    result.shown = true;
    host.Opened();
    LineReader lines(out);
    std::string line;
    // Lines other than RESULT, MAIL and DUMP are skipped; end of stream without RESULT leaves the
    // result at its defaults with shown set.
    while (lines.Next(line)) {
        if (line.rfind("RESULT ", 0) == 0) {
            int id = 0, shift = 0, ctrl = 0, alt = 0;
            // A RESULT line without four numbers still ends the dialog, with the default result.
            if (std::sscanf(line.c_str() + 7, "%d %d %d %d", &id, &shift, &ctrl, &alt) == 4) {
                result.id = id;
                result.shift = shift != 0;
                result.ctrl = ctrl != 0;
                result.alt = alt != 0;
            }
            break;
        }
        // The description is unescaped, so the line MAIL a\nb (a backslash then n) gives a
        // two-line description.
        if (line.rfind("MAIL ", 0) == 0 || line == "MAIL") {
            std::string text;
            const std::string description =
                UnescapeProtocolLine(line.size() > 5 ? line.substr(5) : std::string());
            const bool sent = host.Mail(description.substr(0, kMailDescriptionMax), text);
            recordEvent(sent ? "mail-sent" : "mail-failed", "text", text);
            (void)WriteFully(
                in, std::string("MAILED ") + (sent ? "1 " : "0 ") + EscapeProtocolLine(text) + "\n");
        } else if (line.rfind("DUMP full ", 0) == 0 || line.rfind("DUMP mini ", 0) == 0) {
            // Both accepted prefixes are ten characters, so substr(10) is the escaped path.
            const bool full = line.compare(5, 4, "full") == 0;
            const std::string path = UnescapeProtocolLine(line.substr(10));
            bool cancelled = false;
            const std::string outcome = host.Dump(full, path, [&](const std::string& progress) {
                recordEvent("progress", "line", progress);
                (void)WriteFully(in, "PROGRESS " + EscapeProtocolLine(progress) + "\n");
                std::string request;
                // During the dump the callback takes lines already sent without waiting; only
                // CANCEL stops the dump, other lines read here are dropped, and once cancelled
                // every later call returns false.
                while (!cancelled && lines.Next(request, 0))
                    cancelled = request == "CANCEL";
                return !cancelled;
            });
            recordEvent("done", "outcome", outcome);
            (void)WriteFully(in, "DONE " + EscapeProtocolLine(outcome) + "\n");
        }
        // A CANCEL after the dump has ended has nothing left to stop.
    }
    // Our pipe ends are closed before the wait, so the program sees end of stream on its stdin.
    close(in);
    close(out);
    WaitChild(pid);
    return result;
}

std::vector<std::string> TestPressEnv(const char* record)
{
    std::string remaining;
    // Passes the whole unused rest of the script, joined back with commas, since one dialog can
    // consume several answers.
    for (const std::string& answer : RemainingScriptedAnswers(record)) {
        if (!remaining.empty())
            remaining += ',';
        remaining += answer;
    }
    return {"ELD_UIHELPER_PRESS=" + remaining};
}

} // namespace

std::string EscapeProtocolLine(const std::string& text)
{
    std::string out;
    // Only backslash, LF and CR are escaped, so the text fits on one protocol line and
    // UnescapeProtocolLine restores it.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string UnescapeProtocolLine(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone trailing backslash is kept as is; an unknown escape such as \x yields x.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

CrashScriptAnswer ParseCrashScriptAnswer(const std::string& answer)
{
    CrashScriptAnswer a;
    struct Plain {
        const char* name;
        int button;
        int result;
        bool shift, ctrl, alt;
    };
    static constexpr Plain kPlain[] = {
        {"quit", kCrashQuit, kCrashSendMail, false, false, false},
        {"debug", kCrashDebug, kCrashDebug, false, false, false},
        {"continue", kCrashContinue, kCrashContinue, false, false, false},
        {"ignore", kCrashIgnore, kCrashIgnore, false, false, false},
        {"ignore+shift", kCrashIgnore, kCrashIgnore, true, false, false},
        {"ignore+shift+ctrl+alt", kCrashIgnore, kCrashIgnore, true, true, true},
        {"stack", kCrashShowStack, kCrashShowStack, false, false, false},
    };
    // Names must match exactly; "Ignore" or "ignore+ctrl" fall through to Unknown.
    for (const Plain& p : kPlain) {
        if (answer == p.name) {
            a.kind = CrashScriptAnswer::Kind::Result;
            a.button = p.button;
            a.result = p.result;
            a.shift = p.shift;
            a.ctrl = p.ctrl;
            a.alt = p.alt;
            return a;
        }
    }
    if (answer == "copy") {
        a.kind = CrashScriptAnswer::Kind::Copy;
        a.button = kCrashCopy;
    } else if (answer.rfind("mail:", 0) == 0) {
        a.kind = CrashScriptAnswer::Kind::Mail;
        a.button = kCrashSendMail;
        a.text = answer.substr(5);
    } else if (answer.rfind("dump:full:", 0) == 0 || answer.rfind("dump:mini:", 0) == 0) {
        a.kind = CrashScriptAnswer::Kind::Dump;
        a.button = kCrashSaveDump;
        a.full = answer.compare(5, 4, "full") == 0;
        a.path = answer.substr(10);
        // rfind takes the last :cancel@, so dump:full:/tmp/d:cancel@3 gives path /tmp/d and
        // cancelAfter 3.
        const size_t cancel = a.path.rfind(":cancel@");
        if (cancel != std::string::npos) {
            // Text after cancel@ that is not a number gives 0, which never cancels.
            a.cancelAfter = std::strtoul(a.path.c_str() + cancel + 8, nullptr, 10);
            a.path.resize(cancel);
        }
    }
    return a;
}

const char* CrashButtonText(int id)
{
    for (const CrashButtonName& button : kCrashButtons) {
        if (button.id == id)
            return button.text;
    }
    // An unknown id gives an empty label.
    return "";
}

CrashDialogResult RunCrashDialog(
    const std::string& programFolder, const CrashDialogRequest& request, CrashDialogHost& host)
{
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;
    // Route choice as in ShowMessageBox: record-only, then the spawned program, else nothing.
    if (record && !spawnInTest)
        return RecordCrashDialog(record, request, host);
    if ((!spawnInTest && !HasDisplay()) || !ProgramExists(program))
        return {};
    return ProgramCrashDialog(program, request, host,
        spawnInTest ? TestPressEnv(record) : std::vector<std::string>(), spawnInTest ? record : nullptr);
}

GenericDialogResult RunGenericDialog(const std::string& programFolder, const GenericDialogRequest& request)
{
    GenericDialogResult result;
    const std::string program = programFolder + "/" + kUiHelperProgramName;
    const char* record = Env("ELD_UIHELPER_RECORD");
    const bool spawnInTest =
        record && Env("ELD_UIHELPER_SPAWN") && std::strcmp(Env("ELD_UIHELPER_SPAWN"), "1") == 0;
    // A request with no title or message, more than 10 buttons, or a mail offer lacking subject,
    // body or sender is refused before anything is shown.
    if (request.title.empty() || request.message.empty() || request.buttons.size() > 10 ||
        (request.offerMail && (request.mailSubject.empty() || request.mailBody.empty() || !request.sendMail)))
        return result;
    std::string buttons;
    // Labels are joined with newlines into one --buttons argument.
    for (const std::string& text : request.buttons)
        buttons += (buttons.empty() ? "" : "\n") + text;
    if (record && !spawnInTest) {
        result.shown = true;
        if (request.opened)
            request.opened();
        std::string answer = NextScriptedAnswer(record);
        // Each scripted "mail" sends the mail and records a line with an answer, which moves the
        // script on; without offerMail a "mail" entry stays as the final answer and presses
        // nothing.
        while (answer == "mail" && request.offerMail) {
            std::string text;
            const bool sent =
                request.sendMail(request.mailAddress, request.mailSubject, request.mailBody, text);
            result.mailed = result.mailed || sent;
            AppendRecord(record,
                "{\"mode\":\"generic\",\"by\":\"client\",\"event\":\"mail\",\"answer\":\"mail\"" +
                    MailResultJson(sent, text) + "}");
            answer = NextScriptedAnswer(record);
        }
        // "timeout" counts only when the request has a timeout; like a non-number or an
        // out-of-range index, it otherwise leaves pressed at its default.
        if (answer == "timeout" && request.timeoutMs != 0) {
            result.timedOut = true;
        } else if (!answer.empty() && answer.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long index = std::strtoul(answer.c_str(), nullptr, 10);
            if (index < request.buttons.size())
                result.pressed = static_cast<int>(index);
        }
        std::string list = "[";
        for (const std::string& text : request.buttons)
            list += (list.size() > 1 ? "," : "") + JsonQuote(text);
        AppendRecord(record,
            "{\"mode\":\"generic\",\"by\":\"client\",\"title\":" + JsonQuote(request.title) +
                ",\"message\":" + JsonQuote(request.message) +
                ",\"mail\":" + (request.offerMail ? "true" : "false") + ",\"buttons\":" + list +
                "],\"timeout\":" + std::to_string(request.timeoutMs) +
                ",\"cancel\":" + std::to_string(request.cancelIndex) + ",\"answer\":" + JsonQuote(answer) +
                ",\"pressed\":" + std::to_string(result.pressed) +
                ",\"timedOut\":" + (result.timedOut ? "true" : "false") + "}");
        return result;
    }
    if ((!spawnInTest && !HasDisplay()) || !ProgramExists(program)) {
        std::fprintf(stderr, "%s: %s\n", request.title.c_str(), request.message.c_str());
        return result;
    }
    std::vector<std::string> args = {program, "generic", "--title", request.title, "--message",
        request.message, "--buttons", buttons, "--timeout", std::to_string(request.timeoutMs), "--cancel",
        std::to_string(request.cancelIndex)};
    // The program only offers the button; the mail itself is handed over here.
    if (request.offerMail)
        args.insert(args.end(), {"--mail", "1"});
    pid_t pid = -1;
    int out = -1;
    int in = -1;
    if (!Spawn(args, spawnInTest ? TestPressEnv(record) : std::vector<std::string>(), pid, out, &in))
        return result;
    signal(SIGPIPE, SIG_IGN);
    result.shown = true;
    if (request.opened)
        request.opened();
    LineReader lines(out);
    std::string answer;
    for (std::string line; lines.Next(line);) {
        // Any line other than MAIL, or MAIL when no mail is offered, is the final answer; end of
        // stream leaves the answer empty.
        if (line != "MAIL" || !request.offerMail) {
            answer = line;
            break;
        }
        std::string text;
        const bool sent = request.sendMail(request.mailAddress, request.mailSubject, request.mailBody, text);
        if (record && spawnInTest) {
            AppendRecord(record,
                std::string("{\"mode\":\"generic\",\"by\":\"client\",\"event\":\"") +
                    (sent ? "mail-sent" : "mail-failed") + "\",\"text\":" + JsonQuote(text) + "}");
        }
        (void)WriteFully(in, std::string("MAILED ") + (sent ? "1 " : "0 ") + EscapeProtocolLine(text) + "\n");
    }
    close(in);
    close(out);
    WaitChild(pid);
    int pressed = -1, mailed = 0, timedOut = 0;
    // The final line reads "pressed mailed timedOut", e.g. "1 0 0" for the second button; any
    // other form keeps the defaults, with shown still set.
    if (std::sscanf(answer.c_str(), "%d %d %d", &pressed, &mailed, &timedOut) == 3) {
        result.pressed = pressed;
        result.mailed = mailed != 0;
        result.timedOut = timedOut != 0;
    }
    return result;
}

} // namespace platform

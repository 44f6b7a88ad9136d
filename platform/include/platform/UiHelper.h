#pragma once
// The client of the dialog program "uihelper", the stand-in for the system's
// message box and status window in the deliverables that have no Qt of their
// own. Plain C++: the program is a separate process started with an argv
// array, found by absolute path in the folder the caller names (its own
// module's folder, ModuleFolder.h), never through PATH:
//
//     uihelper msgbox --title T --text X --icon error --buttons ok
//         (waits for the person; the answer on standard output)
//     uihelper status --text X
//         (shown until SIGTERM)
//
// Every request takes one of three routes, decided when it is made:
//  1. Test mode, ELD_UIHELPER_RECORD naming a file: one JSON line per request
//     is appended to that file (mode, every argument, the answer) and the
//     answer is the next one of ELD_UIHELPER_ANSWERS (comma-separated, taken
//     in order across the run: the n-th answered request of a record file
//     gets the n-th answer; none left or an empty list gives the default
//     answer). With ELD_UIHELPER_SPAWN=1 as well, the real program is started
//     in its test mode instead: it builds the real window, records it in the
//     same file and presses the chosen answer in code.
//  2. No display (neither DISPLAY nor WAYLAND_DISPLAY set) or no program in
//     the folder: the title and text go to stderr and the default answer
//     comes back at once. Nothing blocks.
//  3. Otherwise the program is started and its answer read.
// The client reaps every program it starts: no dialog program outlives the
// request (a message box) or the StatusWindow object (a status window).
//
// Answers are the names of buttons ("ok", "cancel", "yes", "no", "retry").
// The default answer is the first button of the set.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The program's file name in its folder.
inline constexpr const char* kUiHelperProgramName = "uihelper";

// The button sets a message box may have: "ok", "okcancel", "yesno",
// "yesnocancel", "retrycancel". Icons: "none", "information", "warning",
// "error", "question".
//
// Shows a modal message box and returns the pressed button's name. An
// unknown button set counts as "ok"; a program that fails gives the default
// answer.
[[nodiscard]] std::string ShowMessageBox(const std::string& programFolder, const std::string& title,
    const std::string& text, const std::string& icon, const std::string& buttons);

// The default answer of a button set (its first button).
std::string DefaultAnswer(const std::string& buttons);

// A status window with one line of text, shown from Open until Close (or the
// object's end). Close may be called from another thread while one thread
// waits in WaitClosed. Open once per object.
class StatusWindow {
public:
    StatusWindow() = default;
    ~StatusWindow();
    StatusWindow(const StatusWindow&) = delete;
    StatusWindow& operator=(const StatusWindow&) = delete;

    // Shows the window (by the routes above; the no-display route writes the
    // text to stderr). False when the program could not be started; nothing
    // is shown then.
    [[nodiscard]] bool Open(const std::string& programFolder, const std::string& text);
    // Blocks until the window has closed (by Close, or because the program
    // ended). Returns at once when it was never opened.
    void WaitClosed();
    // Closes the window; the program is asked to end (SIGTERM). Idempotent.
    void Close();

private:
    enum class Route {
        None,
        Record,
        Fallback,
        Program
    };

    std::mutex m_lock;
    Route m_route = Route::None;
    bool m_closed = false;
    bool m_reaped = false;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::string m_recordPath;
    int m_closedEvent[2] = {-1, -1}; // pipe: readable once Close has run
    void Reap();
};

} // namespace platform

namespace platform {

// The crash dialog ("uihelper crash"): a report, its buttons by id, and a
// line protocol with the caller while it is open. The caller (the crash
// display routine) does the mail and the memory dump; the program does the
// clipboard, the mail, save and progress dialogs.
//
// Protocol, one line each way per message:
//   program → caller: "RESULT <id> <shift> <ctrl> <alt>" (ends the dialog),
//                     "MAIL <description>" (escaped: \\ \n \r), "DUMP full|mini <path>",
//                     "CANCEL" (during a dump)
//   caller → program: "PROGRESS <line>" (escaped), "DONE <outcome>" (escaped),
//                     "MAILED 0|1 <text>" (escaped)
//
// In the client's own test route the scripted answers are taken in order until
// one ends the dialog: "quit", "debug", "continue", "ignore", "ignore+shift",
// "ignore+shift+ctrl+alt", "stack", "copy", "mail:<text>", "dump:full:<path>",
// "dump:mini:<path>" (a dump answer may end in ":cancel@<n>": cancelled after
// the n-th progress line). A scripted press of a disabled button is recorded
// as refused and ends the dialog with no answer; so does running out of
// answers.

// Button ids of the crash dialog.
inline constexpr int kCrashSendMail = 80; // also Quit's result
inline constexpr int kCrashIgnore = 81;
inline constexpr int kCrashCopy = 101;
inline constexpr int kCrashDebug = 102;
inline constexpr int kCrashShowStack = 103;
inline constexpr int kCrashQuit = 104;
inline constexpr int kCrashContinue = 105;
inline constexpr int kCrashSaveDump = 111;

struct CrashDialogButton {
    int id = 0;
    bool enabled = true;
};

struct CrashDialogRequest {
    std::string title;
    std::string message;
    std::string reportFile; // "%s\n\n\n\n%s" of summary and report
    std::vector<CrashDialogButton> buttons; // in their order on screen
    bool closeEnabled = true; // the window's Close item
    // Whether a dump shows the progress dialog; without it the program only
    // waits for the outcome, which the caller prints.
    bool showDumpProgress = true;
};

struct CrashDialogResult {
    bool shown = false; // false: no display or no program; nothing was asked
    int id = 0; // 0: no answer
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// Receives one progress line of a dump; answers false once the person has
// cancelled it.
using DumpProgressSink = std::function<bool(const std::string& line)>;

// The caller's side of the dialog's requests.
class CrashDialogHost {
public:
    virtual ~CrashDialogHost() = default;
    // Mails the report with the user's description; text is what the
    // program shows (the thanks or the failure).
    [[nodiscard]] virtual bool Mail(const std::string& description, std::string& text) = 0;
    // Writes a dump of the process (full or mini) to path. Each progress
    // line goes through progress, which answers false once the user has
    // cancelled. Returns the outcome line.
    virtual std::string Dump(bool full, const std::string& path, const DumpProgressSink& progress) = 0;
    // The dialog is up and waits for the person (called once, before any
    // request); it ends when RunCrashDialog returns.
    virtual void Opened() { }
};

// The text of a crash dialog button ("Send E-mail...", ...); "" for an
// unknown id.
const char* CrashButtonText(int id);

// One protocol line's text: backslash, line feed and carriage return escaped,
// and back.
std::string EscapeProtocolLine(const std::string& text);
std::string UnescapeProtocolLine(const std::string& text);

// A scripted crash dialog answer (test mode), as the client and the program
// both play it.
struct CrashScriptAnswer {
    enum class Kind {
        Unknown,
        Result, // a button that ends the dialog
        Copy,
        Mail,
        Dump,
    };
    Kind kind = Kind::Unknown;
    int button = 0; // the button pressed
    int result = 0; // the dialog's result for Kind::Result
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    std::string text; // the mail description
    bool full = true; // the dump kind
    std::string path; // the dump file
    size_t cancelAfter = 0; // cancel after this many progress lines; 0: never
};
CrashScriptAnswer ParseCrashScriptAnswer(const std::string& answer);

// Shows the crash dialog and serves its requests until it ends. Never waits
// without a display: shown is then false.
[[nodiscard]] CrashDialogResult RunCrashDialog(
    const std::string& programFolder, const CrashDialogRequest& request, CrashDialogHost& host);

// A generic dialog ("uihelper generic"): a message with up to ten buttons
// (ids 101 on), an optional "Send E-mail" (100), a default button, a time-out
// and the button Cancel stands for. In the client's test route the answer is
// a button index or "timeout"; "mail" presses Send E-mail and the next
// answer is taken after it.
//
// Send E-mail is served like the crash dialog's mail: the program sends
// "MAIL", the client calls sendMail and answers "MAILED 0|1 <text>" (escaped);
// the program's last line is "<pressed index> <mailed 0|1> <timed out 0|1>".

// Hands a mail over (to address, also its name); text is what the program
// shows (the thanks or the failure). True once handed over.
using GenericMailSender = std::function<bool(
    const std::string& address, const std::string& subject, const std::string& body, std::string& text)>;

struct GenericDialogRequest {
    std::string title;
    std::string message;
    bool offerMail = false; // needs a subject, a body and sendMail
    std::string mailSubject;
    std::string mailBody;
    std::string mailAddress;
    GenericMailSender sendMail;
    std::vector<std::string> buttons; // at most ten
    uint32_t timeoutMs = 0; // 0: none
    int cancelIndex = -1; // -1: Cancel is ignored
    // Called once the dialog is up and waits for the person; it ends when
    // RunGenericDialog returns. May be empty.
    std::function<void()> opened;
};

struct GenericDialogResult {
    bool shown = false;
    int pressed = -1;
    bool mailed = false;
    bool timedOut = false;
};

[[nodiscard]] GenericDialogResult RunGenericDialog(
    const std::string& programFolder, const GenericDialogRequest& request);

} // namespace platform

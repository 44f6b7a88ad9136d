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

#include <mutex>
#include <string>
#include <sys/types.h>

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

#pragma once
// The main window as the launcher's lower folders see it: the quitting flag
// the utilities read, the question the download flows ask before they
// download, and the login page's password that the self patch hands on. The
// main window (app/) implements it; the phase machine makes its window the
// current one when it is built and none when it goes, so Current() is null
// before the phase machine exists. GUI thread only.

#include <QString>

class LauncherWindow {
public:
    // The current phase machine's window; null while there is none.
    static LauncherWindow* Current();
    // Makes `window` the current one (null: none). Only the phase machine
    // calls it.
    static void SetCurrent(LauncherWindow* window);

    // The quitting flag: set once the launcher is on its way out; an
    // elevated restart is never started twice.
    virtual bool IsQuitting() const = 0;
    virtual void SetQuitting() = 0;
    // Asked by the download flows before they download: when the player's
    // settings ask for it, a Yes/No box once per run; No asks the event loop
    // to end with 0. The caller carries on either way.
    virtual void AskToDownloadUpdates() = 0;
    // The login page's password.
    virtual QString PasswordText() const = 0;

protected:
    LauncherWindow() = default;
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;
    ~LauncherWindow() = default;
};

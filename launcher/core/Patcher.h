#pragma once
// STAND-IN, to be replaced by the real main window. It carries the names that
// main and the utilities use, under their real names, and nothing else: the
// window shows nothing and Initialize fails unless a test says otherwise, so
// the launcher ends at once.

#include <QString>
#include <QWidget>

class QApplication;

class Patcher : public QWidget {
public:
    // steam: the launcher was started with "-steam".
    explicit Patcher(bool steam, QWidget* parent = nullptr);

    // False: the launcher must end without entering the event loop.
    bool Initialize(QApplication* app);

    // True only when this run's patch flow finished successfully.
    bool IsPatchingComplete() const { return m_standIn.patchingComplete; }
    // Deletes the current patch flow and forgets it.
    void DeletePatchFlow() { m_standIn.patchingComplete = false; }
    // True when the raw downloads were finished or skipped.
    bool IsRawDownloadComplete() const { return m_standIn.rawDownloadComplete; }

    // The login state and the login page's account-name and password texts.
    bool IsLoggedIn() const { return m_standIn.loggedIn; }
    QString UserNameText() const { return m_standIn.userName; }
    QString PasswordText() const { return m_standIn.password; }

    // The quitting flag: set once the launcher is on its way out; an
    // elevated restart is never started twice.
    bool IsQuitting() const { return m_bQuitting; }
    void SetQuitting() { m_bQuitting = true; }

    bool IsSteam() const { return m_bSteam; }

    // What the stand-in reports; tests set it before Initialize.
    struct StandInState {
        bool initializeResult = false;
        bool patchingComplete = false;
        bool rawDownloadComplete = false;
        bool loggedIn = false;
        QString userName;
        QString password;
    };
    StandInState m_standIn;

private:
    bool m_bSteam;
    bool m_bQuitting = false;
};

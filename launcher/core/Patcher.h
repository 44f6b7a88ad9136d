#pragma once
// STAND-IN, to be replaced by the real main window. It carries the names that
// main, the utilities, the phase machine and the page switcher use, under
// their real names, and little else. Initialize fails unless a test says
// otherwise, so the launcher ends at once; when it succeeds it builds the
// form, starts the phase machine and shows the window.

#include <QMainWindow>
#include <QString>

class CorvaneSplashScreen;
class PhaseManager;
class QApplication;
class Ui_Patcher;

class Patcher : public QMainWindow {
    Q_OBJECT
public:
    // steam: the launcher was started with "-steam".
    explicit Patcher(bool steam, QWidget* parent = nullptr);
    ~Patcher() override;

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

    // The login-queue page's lines: 0 lblLQTitle, 1 lblLQPosition,
    // 2 lblLQEstimate; any other value does nothing.
    void SetLoginQueueText(int which, const QString& text);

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

    // The form; its widgets exist once setupUi has run on this window.
    Ui_Patcher* m_pUI;
    // The data-centre client; none in the stand-in.
    QObject* m_pDataCenterServer = nullptr;
    PhaseManager* m_pPhaseManager = nullptr;
    // The splash screen while it is up.
    CorvaneSplashScreen* m_pSplashScreen = nullptr;

public slots:
    // Character transfer comes with the real main window.
    void ShowShardTransferDialog() { }
    // Marks the window revealed, shows it when it is hidden and hands a
    // splash screen that is still up to deferred deletion.
    void RevealLauncher();

private:
    bool m_bSteam;
    bool m_bRevealed = false;
    bool m_bQuitting = false;
};

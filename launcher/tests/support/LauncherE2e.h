#pragma once
// The launcher end to end, in-process: LauncherMain (main's own start-up,
// event loop and tear-down) on a temporary install, offscreen, with HOME and
// XDG_* in a temporary folder, against one test operator over plain HTTP.
// The operator serves the game services (data centre, configuration, login)
// and, under "/cdn/", a static folder holding the download flows' lists:
// the full-client list ("URL.AkamaiDownloadURL", "Game.Version") and the
// raw-file and prerequisite lists ("URL.DownloadFilesList",
// "URL.ReqSoftwareInstall"), each naming nothing to fetch.
//
//     LauncherE2e e2e;                          // the default scenario
//     ASSERT_TRUE(e2e.Ready()) << e2e.Error().toStdString();
//     LauncherE2e::Run run = e2e.RunUntil(PhaseType_Authentication, {"-username", "bob"});
//     EXPECT_TRUE(run.reached);
//
// A run records each phase that becomes current with the page shown then;
// it ends the loop once the wanted phase is current (checked after every
// page change and phase entry, never by polling a clock). The process's
// stderr goes to a file for the run (Run::stderrText). The launcher's own
// QApplication lives only during a run: make no TestApplication in the same
// program.

#include "GameServicesFixture.h"
#include "TempInstall.h"
#include "app/PhaseType.h"
#include "testsupport/TestOperator.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Patcher;

class LauncherE2e {
public:
    // The game version the full-client list lies under ("/cdn/<version>/").
    static const QString kGameVersion;

    // `scenario.launcherConfig` gets the download lists' keys added; the
    // routes get "/cdn/" over FilesDir(). The local configuration names the
    // operator's data centre (its HTTPS listener with
    // `scenario.dataCenterOverTls`: the test must trust the test CA); the
    // player settings are past the first run with pre-caching off.
    explicit LauncherE2e(GameServicesScenario scenario = GameServicesScenario());
    ~LauncherE2e();
    LauncherE2e(const LauncherE2e&) = delete;
    LauncherE2e& operator=(const LauncherE2e&) = delete;

    bool Ready() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    TempInstall& Install() { return m_install; }
    testsupport::TestOperator& Operator() { return *m_operator; }
    // The launcher's program folder (made current by LauncherMain).
    QString ProgramDir() const { return m_install.InstallDir(); }
    // What "/cdn/" serves.
    QString FilesDir() const { return m_install.Root() + QStringLiteral("/operator/files"); }

    // Rewrites the player settings: past the first run, language "en",
    // pre-caching off, several instances allowed, then `extraLines`
    // ("Key=value\n" lines of the [Launcher] group).
    bool SeedSettings(const QByteArray& extraLines = QByteArray()) const;
    // Writes the local configuration with the scenario's `localConfig` and
    // `extraEntries` (XML add elements).
    bool WriteLocalConfig(const QByteArray& extraEntries = QByteArray()) const;

    struct Step {
        PhaseType phase = PhaseType_Invalid;
        int page = -1; // swFlow's index when the phase became current
    };
    struct Run {
        bool reached = false; // the wanted phase became current
        bool timedOut = false; // the safety limit ended the loop
        QList<Step> steps; // each phase that became current, in order
        QString stderrText; // what the process wrote to stderr during the run
        int loopResult = -1; // the event loop's result (-1: it never ran)
    };
    // Called with the window once Initialize succeeded, before the loop.
    using ReadyHook = std::function<void(Patcher&)>;
    // Whether the runs show the splash screen (without: "-nosplash").
    void ShowSplash(bool shown) { m_splash = shown; }

    // Runs LauncherMain with "-nosplash" (unless ShowSplash) and `arguments` until `wanted` is
    // current (or `safetyMs` passed: a stuck run, reported as timedOut). A
    // `wanted` that never becomes current (PhaseType_Count) runs until the
    // loop ends by itself.
    Run RunUntil(PhaseType wanted, const QStringList& arguments = QStringList(), const ReadyHook& ready = {},
        int safetyMs = 60000);

    // The operator's journal, as "METHOD path" lines.
    QStringList JournalSummary() const;

    // A secret as it stands and in the escaped forms a careless writer would
    // give it (XML/HTML, URL encoding with %20 and with '+'): what must not
    // turn up where the secret does not belong.
    static QStringList SecretForms(const QString& secret);

private:
    TempInstall m_install{TempInstall::Binary::None};
    std::unique_ptr<testsupport::TestOperator> m_operator;
    QString m_error;
    bool m_dataCenterOverTls = false;
    bool m_splash = false;
    QByteArray m_localConfig; // the scenario's localConfig
};

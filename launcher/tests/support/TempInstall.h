#pragma once
// A throw-away launcher installation for one test: a temporary folder with
//   install/  a copy (never a symlink: the program folder is where the binary
//             really lies) of the built NimraLauncher and the fixture
//             launcher configuration;
//   home/     HOME, with the XDG data, config, cache, documents and runtime
//             folders under it.
// For its lifetime this process's HOME, XDG_* and QT_QPA_PLATFORM=offscreen
// point there; Environment() gives the same for child processes. While
// several exist, the variables are those of the newest, in whatever order
// they are destroyed; after the last, the process's own come back.

#include "testsupport/ChildProcess.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

// A local-configuration entry (an XML add element) that points the news feed,
// which every main window fetches at once, at a closed port of the loopback
// address: the request fails at once, leaves the machine for no one and asks
// the system resolver for no name. Every configuration a test writes for a
// main window carries it, unless the test serves a feed of its own.
inline constexpr char kTestNewsFeedEntry[] =
    "    <add key=\"URL.NewsFeed\" value=\"http://127.0.0.1:1/{lang}/launcher-feed.xml\" />\n";

class TempInstall {
public:
    // None: the folders and the fixture configuration, but no launcher
    // binary (for tests that run the launcher's code in-process).
    enum class Binary {
        Copy,
        None,
    };
    explicit TempInstall(Binary binary = Binary::Copy);
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    // False when the folder or the copies could not be made; Error() says why.
    bool IsValid() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    QString Root() const { return m_root.path(); }
    QString InstallDir() const { return Root() + QStringLiteral("/install"); }
    QString HomeDir() const { return Root() + QStringLiteral("/home"); }
    QString DataHome() const { return HomeDir() + QStringLiteral("/.local/share"); }
    // Where the launcher's log lies: the data home + "/Eldavorn".
    QString LogDir() const { return DataHome() + QStringLiteral("/Eldavorn"); }
    QString LauncherPath() const { return InstallDir() + QStringLiteral("/NimraLauncher"); }

    QProcessEnvironment Environment() const;

    // Writes `content` to `path` (relative to Root() unless absolute),
    // creating its folders. False on failure.
    bool WriteFile(const QString& path, const QByteArray& content) const;
    // The content of a file (relative to Root() unless absolute); empty when unreadable.
    QByteArray ReadFile(const QString& path) const;

    struct RunResult {
        bool finished = false;
        QProcess::ExitStatus status = QProcess::CrashExit;
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs a program with Environment() (plus `extra`), from Root(), and
    // waits at most `timeoutMs`; a program still running then is killed.
    RunResult Run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& extra = QProcessEnvironment(), int timeoutMs = 30000) const;
    // Runs the installed launcher.
    RunResult RunLauncher(const QStringList& arguments,
        const QProcessEnvironment& extra = QProcessEnvironment(), int timeoutMs = 30000) const;
    // Starts a program the same way without waiting for it; null when it
    // could not be started. Destroying the process kills it.
    std::unique_ptr<testsupport::ChildProcess> Start(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& extra = QProcessEnvironment()) const;

    // The single-instance socket a launcher installed in `installDir` listens
    // on once it is up (in this HOME's runtime folder).
    QString InstanceSocket(const QString& installDir) const;

    // The player settings file of this HOME (no document sub-folder).
    QString SettingsPath() const { return HomeDir() + QStringLiteral("/Documents/UserPreferences.ini"); }
    // Writes player settings past the first run's question, with several
    // instances allowed or not.
    bool SeedSettings(bool allowMultipleInstances) const;

    // Waits until `check` holds; false when `timeoutMs` passed first or
    // `process` (when given) ended before.
    static bool WaitWhileRunning(
        const std::function<bool()>& check, testsupport::ChildProcess* process, int timeoutMs = 30000);

private:
    QString Resolve(const QString& path) const;
    // Environment() plus `extra`, from Root().
    testsupport::ProcessSetup ChildSetup(const QProcessEnvironment& extra) const;

    QTemporaryDir m_root;
    QString m_error;
    std::vector<std::pair<QString, QString>> m_vars;
};

/*
 * Runs one launcher session from start to finish. The steps are the root-run folder guard, the Qt
 * application, credential capture, configuration and log in the program folder, and an optional
 * dat deletion. Then the main window is built and initialized and the event loop runs. If the loop
 * ends with the restart code, a detached successor is started and gets a rebuilt command line. The
 * tests' seams can observe each stage and can replace the process start.
 */
#include "app/LauncherMain.h"

#include "app/Patcher.h"
#include "core/Config.h"
#include "core/DatRepair.h"
#include "core/DetachedProcess.h"
#include "core/LaunchCredentials.h"
#include "core/LauncherLog.h"
#include "core/UserSettings.h"
#include "forms/Dragger.h"
#include "platform/Folders.h"

#include <QApplication>
#include <QDir>
#include <QtDebug>

#include <string>
#include <vector>

namespace {

// The starter used when the seams give none; it only adapts StartDetachedProcess to the
// DetachedStarter shape.
[[nodiscard]] bool StartDetached(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    return StartDetachedProcess(program, arguments, environment);
}

// Runs after the event loop has returned but while the window still exists, so the account name
// and password boxes can still be read. lastLocale was read before the loop, so a language change
// during the run makes localeUnchanged false.
void Restart(const Patcher& patcher, const QString& lastLocale, bool patchDone, const DetachedStarter& start)
{
    RestartState state;
    state.loggedIn = patcher.IsLoggedIn();
    if (state.loggedIn)
        state.userName = patcher.UserNameText();
    state.rawDownloadComplete = patcher.IsRawDownloadComplete();
    state.localeUnchanged = UserSettings::GetLastLocale() == lastLocale;
    state.patchDone = patchDone;
    state.datRepairRequested = Config::IsDatRepairRequested();

    // mid(1) drops the program path, which BuildRestartArguments does not expect.
    const QStringList arguments = BuildRestartArguments(QCoreApplication::arguments().mid(1), state);
    // Only the child's environment carries the password; this process's
    // own environment never holds it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (state.loggedIn)
        environment.insert(QString::fromLatin1(LaunchCredentials::kPasswordVariable), patcher.PasswordText());
    // However long this process takes to end, the successor writes the log
    // by its name.
    releaseLogForSuccessor();
    // The log was released before this call, so the successor can write it while this process is
    // still ending.
    start(QCoreApplication::applicationFilePath(), arguments, environment);
}

} // namespace

// The flags this function decides for itself are removed first, so they do not pile up over
// repeated restarts. For example, ["-username","a","-password","p","-deletedats"] with only
// loggedIn set and userName "b" becomes ["-nosplash","-username","b"].
QStringList BuildRestartArguments(QStringList arguments, const RestartState& state)
{
    for (const char* option : {"-deletedats", "-disablepatch", "-skiprawdownload", "-nosplash"})
        arguments.removeAll(QString::fromLatin1(option));
    for (const char* option : {"-password", "-username"}) {
        // The index is searched again after each removal because removing items shifts the later
        // ones. If an option is the last argument, it has no value to remove.
        for (int i = arguments.indexOf(QString::fromLatin1(option)); i >= 0;
             i = arguments.indexOf(QString::fromLatin1(option))) {
            arguments.removeAt(i);
            if (i < arguments.size())
                arguments.removeAt(i);
        }
    }
    // The successor always skips the splash and shows its window at once.
    arguments << QStringLiteral("-nosplash");
    if (state.loggedIn)
        arguments << QStringLiteral("-username") << state.userName;
    if (state.rawDownloadComplete)
        arguments << QStringLiteral("-skiprawdownload");
    // Patching is skipped only if this run finished it and the language it patched for is still
    // the chosen one.
    if (state.localeUnchanged && state.patchDone)
        arguments << QStringLiteral("-disablepatch");
    if (state.datRepairRequested)
        arguments << QStringLiteral("-deletedats");
    return arguments;
}

int LauncherMain(int& argc, char** argv, const LauncherSeams& seams)
{
    // Before Qt or a thread reads the environment: run as root with a
    // player's environment kept, the launcher's settings, log and data
    // would be root's in the player's home.
    const std::vector<std::string> notOwn = platform::KeepElevatedRunInItsOwnFolders();
    // Built only after the folder guard, which must run before Qt reads the environment.
    QApplication app(argc, argv);
    // Called after QApplication has taken its own options out of argv.
    LaunchCredentials::Capture(argc, argv);
    const QString programFolder =
        seams.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : seams.programFolder;
    Config config(programFolder);
    // Config is given the folder explicitly. Making it current lets later relative paths resolve
    // there.
    QDir::setCurrent(programFolder);
    // The root-run warnings are written after the log starts so that they reach it.
    initLogOutput();
    for (const std::string& name : notOwn)
        qWarning().noquote() << "Run as root: " + QString::fromStdString(name) +
                " named another user's folder; root's own serves instead";

    const QStringList arguments = QCoreApplication::arguments();
    // Runs before the Patcher exists, so nothing in this process has opened the dat files yet.
    if (arguments.contains(QStringLiteral("-deletedats")))
        DeleteDatFilesForRepair();

    Patcher patcher(arguments.contains(QStringLiteral("-steam")), nullptr);
    if (seams.patcherCreated)
        seams.patcherCreated(patcher);
    // A false result covers a missing configuration and a launcher that gave way to one already
    // running; in both cases no event loop runs.
    if (!patcher.Initialize(&app))
        return 0;
    if (seams.patcherReady)
        seams.patcherReady(patcher);
    // Declared after the window, so it goes before it.
    Dragger dragger(&patcher);

    const QString lastLocale = UserSettings::GetLastLocale();
    const int result = app.exec();
    if (seams.loopEnded)
        seams.loopEnded(result);
    // Read before DeletePatchFlow, which discards the patch flow that this state comes from.
    const bool patchDone = patcher.IsPatchingComplete();
    patcher.DeletePatchFlow();
    if (result == kRestartExitCode)
        Restart(patcher, lastLocale, patchDone, seams.startDetached ? seams.startDetached : StartDetached);
    return 0;
}

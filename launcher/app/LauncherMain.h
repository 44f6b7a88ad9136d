#pragma once
// The launcher's entry: start-up, the event loop and the restart. main() only
// calls LauncherMain, so tests can run the same body in-process.

#include "core/LauncherConstants.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

class Patcher;

// Ending the event loop with LauncherConstants::kRestartExitCode starts a new
// launcher instance; any other code just ends the launcher.
using LauncherConstants::kRestartExitCode;

// What decides the restart's command line besides the old arguments.
struct RestartState {
    bool loggedIn = false; // the player had logged in
    QString userName; // the account-name box's text
    bool rawDownloadComplete = false; // raw downloads finished or skipped
    bool localeUnchanged = false; // the last locale is the one at start-up
    bool patchDone = false; // this run's patching completed
    bool datRepairRequested = false; // Config's dat-repair request
};

// The command line of the restarted launcher, from this one's arguments
// without the program path. The password never appears in it.
QStringList BuildRestartArguments(QStringList arguments, const RestartState& state);

// Starts a program detached with the given arguments and environment.
using DetachedStarter = std::function<bool(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)>;

// Seams for tests; empty members take the product's behaviour.
struct LauncherSeams {
    DetachedStarter startDetached;
    // Called once the main window exists, before Initialize.
    std::function<void(Patcher&)> patcherCreated;
    // Called once Initialize succeeded, before the event loop starts.
    std::function<void(Patcher&)> patcherReady;
    // Called with the event loop's result once it ended.
    std::function<void(int result)> loopEnded;
    // The program folder: made current and searched for the configuration.
    // Empty: the folder of the program file.
    QString programFolder;
};

// Runs the launcher; always returns 0. On the restart code it starts the
// launcher again, detached, before tearing down; a logged-in player's
// password goes only into that child's environment (CORVANE_PASSWORD).
[[nodiscard]] int LauncherMain(int& argc, char** argv, const LauncherSeams& seams = {});

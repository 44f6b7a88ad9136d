#pragma once
// Starts the game client as a process of its own that the launcher neither
// waits for nor keeps a handle to (core/DetachedProcess.h), with the given
// working folder and the launcher's environment without the password
// variable that a restarted launcher reads (CORVANE_PASSWORD). Any thread;
// keeps no state.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The launcher's environment without the password variable.
[[nodiscard]] QProcessEnvironment ClientProcessEnvironment();

// Starts `program` detached. True when the program was executed; false when
// it is missing, not executable or not a file. `pid` (optional) receives
// the new process's id.
[[nodiscard]] bool StartClientProcess(const QString& program, const QStringList& arguments,
    const QString& workingFolder, qint64* pid = nullptr);

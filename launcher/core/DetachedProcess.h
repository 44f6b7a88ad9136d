#pragma once
// Starts a program as a process of its own that the launcher neither waits
// for nor keeps a handle to: the game client and the restarted launcher. The
// program gets its arguments as a list (no shell, nothing re-split). Any
// thread; keeps no state.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Starts `program` detached with `environment` in `workingFolder` (empty:
// this process's current folder). True when the program was executed; false
// when it is missing, not executable or not a file. `pid` (optional)
// receives the new process's id.
[[nodiscard]] bool StartDetachedProcess(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, const QString& workingFolder = QString(), qint64* pid = nullptr);

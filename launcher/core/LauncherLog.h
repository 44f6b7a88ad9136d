#pragma once
// The launcher log: NimraLauncher.log in the game's data folder, with nine
// older generations (NimraLauncher_1.log newest ... NimraLauncher_9.log).
// Warnings, critical and fatal messages are written, each line as
// "yyyy.MM.dd hh:mm:ss[W] text"; debug and info messages are not.

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// Rotates the old logs, opens the new one and installs LogMessageHandler.
// The log is held (a shared lock) while the process runs (until it starts
// its successor, releaseLogForSuccessor); rotation leaves a
// log that another running launcher holds where it is, as a failed rename,
// so this run then writes the generation that rename was meant to fill.
// When the log cannot be opened, messages keep going to the console. Called
// once by main; a second call starts a new log (tests do this).
void initLogOutput();

// Lets the log go before this launcher starts its successor: the lock is
// dropped and the file stays open, so the successor rotates this log to
// generation 1 and writes the log by its name, while what this process
// still writes (its shutdown) follows the file to its new name.
void releaseLogForSuccessor();

// The process-wide message handler. Safe to call from any thread. A fatal
// message is written and flushed, then the process aborts.
void LogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

// Generation `n` of the log at `logPath`: its folder, "/", the base name (up
// to the first dot), "_n." and the complete suffix.
QString LogGenerationPath(const QString& logPath, int n);

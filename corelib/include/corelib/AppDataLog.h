#pragma once
// The log file a library keeps in the game's application-data folder
// (platform::GameAppDataDir(), every log of the system lives there):
// "<base>log" as CLogFile mode 4, 1 MiB, one numbered backup, with the
// folder made when missing.
//
// Run as root with another user's environment kept (sudo keeps HOME, and
// XDG_DATA_HOME where it is set), that folder lies where the player writes,
// and nothing of root's may be left there: the folder is opened as every
// folder an elevated run works in (platform::OpenOwnFolder with the owner
// learned on the way), so no link the player or another user could have
// placed on the way is followed, and the folders made, the log and its
// backups are made and written as the folder's owner (platform::OwnerScope
// around every step of the file: its open, each line, each rotation), from
// the instant they exist, so whatever the player puts at those names later
// leads only where the player may write. For any other user it is the path
// as the environment names it.
//
//     std::string problem;
//     if (CLogSink* log = OpenAppDataLog("Fettle.", problem)) { LogAddSink(0, log); log->Release(); }

#include "corelib/CLogSink.h"

#include <string>

// The sink (the caller holds its first reference), or nullptr with
// `problem` saying why when it names a refused folder (empty otherwise).
[[nodiscard]] CLogSink* OpenAppDataLog(const char* baseName, std::string& problem);

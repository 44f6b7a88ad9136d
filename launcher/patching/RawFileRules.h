#pragma once
// What a raw-file list, or a prerequisite list, may write: only the loose
// files it exists for (agreements, skins, translations, pictures; for the
// prerequisite list its installers). Such a list may come over plain HTTP,
// and nothing fetched without authentication may decide what is trusted or
// run, so it never names a file that another part of the suite owns or reads
// to decide that:
// - the launcher's configuration: the file in use, and in the launcher
//   folder any "*.launcherconfig" or "*.config" file (what the launcher
//   looks for at its start) and "qt.conf" (which tells Qt what to load);
// - programs of the suite: its modules and programs (ModuleNames.h), the
//   running launcher's program file, the configured game client, and any
//   shared library ("*.so", "*.so.<n>");
// - the game's data archives ("*.dat", "*.datx");
// - the patch client's: its working folders ("forward", "tmp", "backup"),
//   the dat library's store ("bindat") and the patch cache;
// - the self-patcher's: its progress record, its lock and its keep folder;
// - the full-client download's: the downloading folder and the joined
//   files ("*.joining"); and the downloads' own lock (kRawDownloadLockName)
//   and private names (".placing-").
// Names are compared as a file system may take them for one another:
// letter case ignored, Unicode composed (NFC), and the dots and blanks that
// end a part dropped. Folders are owned with everything below them.
//
// Beyond the name, the flows refuse at each write what stands at the target
// (a folder; for raw files a program) and, for raw files, a body that is a
// program (RawDownloadFlow.h).

#include <QString>
#include <QStringList>

// The raw-file flow's lock in the launcher folder (DownloadLock.h).
inline const QString kRawDownloadLockName = QStringLiteral(".raw-download.lock");

// The rules as they stand now (the configuration file in use, the running
// program, the configured game client): made once for a list, asked for
// each of its names. GUI thread (it reads the configuration).
class RawFileRules {
public:
    RawFileRules();

    // Why a list may not write the file `name` (a list's FileName, '\' or
    // '/' separators, relative to the launcher folder), as the end of the
    // sentence "Refusing to download [name], ..."; empty when it may.
    [[nodiscard]] QString Owner(const QString& name) const;

    // Whether every part of `name` still names something once its ending
    // dots and blanks are dropped ("..." or " " names no file, or the folder
    // above, where a file system drops them).
    [[nodiscard]] static bool NamesOneFile(const QString& name);

private:
    QStringList m_configuration; // folded parts below the launcher folder; empty: elsewhere
    QStringList m_program;
    QStringList m_client;
};

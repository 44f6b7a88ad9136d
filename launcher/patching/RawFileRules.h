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
// - programs of the suite: its modules and programs (core/SuitePrograms.h),
//   the running launcher's program file, the configured game client, and
//   any shared library ("*.so", "*.so.<n>");
// - the game's data archives ("*.dat", "*.datx"), their overlays ("*.ovl",
//   which beside any installed file also keep the patch client from
//   checking it), each also under the name it is made by ("*.new"), and
//   the dat library's settings ("gamedata.ini", which name the folders the
//   archives are read from and written to);
// - the patch client's: its working folders ("forward", "tmp", "backup"),
//   the dat library's store ("bindat"), its settings ("launcher.ini": the
//   proxy, the stall limits; "coreonline.ini": the connection's) and the
//   patch cache with its save record and temporary files
//   ("patchcache.bin*");
// - the self-patcher's: its progress record, its lock, its keep folder and
//   its work folder;
// - the full-client download's: the downloading folder and the joined
//   files ("*.joining"); and the downloads' own lock (kRawDownloadLockName)
//   and private names (".placing-").
// Names are compared as a file system may take them for one another, by
// the key the patch client compares its list names by (fettle/ListNames.h:
// letter case fully folded, Unicode composed, the code points a folding may
// pass over and the dots and blanks that end a part dropped), one piece of
// code for both, so that no spelling the patch client would take for one of
// its files passes here as another. A name with a part whose key is empty,
// or that does not convert to UTF-8 unchanged, is refused.
// Folders are owned with everything below them, and every folder on a
// name's way is judged as a name itself: a folder made at an owned name
// ("client_general.dat/x", "Other.launcherconfig/x") would take its place.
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
    // Owner() for one step of a name: its folded parts down to that step.
    [[nodiscard]] QString OwnerOf(const QStringList& parts) const;

    QStringList m_configuration; // folded parts below the launcher folder; empty: elsewhere
    QStringList m_program;
    QStringList m_client;
};

#pragma once
// The one door to the files the downloads write: the multi-part downloader's
// own files (part files and the state file in the downloading folder,
// "<target>.joining" beside the target), the targets of the full-client
// download, and the raw downloads' files ("<name>.tmp", the target, an
// installer). The launcher folder is the user's to change while a download
// runs, and a launcher that cannot write restarts itself elevated, so no
// name is ever reached through a link: a folder checked when the list was
// read may be a link by the time a file is written in it.
//
// Contract:
// - Every path is absolute and lies beneath the launcher folder (the current
//   folder). Each call reaches it from the launcher folder one folder at a
//   time (openat with O_NOFOLLOW), whatever stood there when the path was
//   checked. A link on the way (dangling or not), or a path that no longer
//   lies beneath the launcher folder (the folder was moved, or replaced by a
//   link), refuses the call: DownloadFileError says so. The refusal is
//   decided from the failing call's own errno (ELOOP or ENOTDIR of an open
//   with O_NOFOLLOW, EEXIST of an exclusive create), never from a second
//   look that a race could answer otherwise; a file in place of a folder is
//   refused like a link. Nothing is made, written, read, renamed or deleted
//   where a link leads.
// - Elevation: DownloadFileError::code is the errno of the call that failed;
//   only a permission error there (IsPermissionError, LauncherUtils.h), never
//   a refusal, may be a reason to ask for it (ElevationMayHelp).
// - The files themselves are opened without following a link and without
//   blocking on a FIFO. Fresh removes what stands under the name (a link
//   itself, never its target; a folder stays and the open then fails) and
//   creates a new, empty file exclusively: whatever takes the name in
//   between is refused. The other modes open only an existing regular file
//   with one name: a second name (a hard link planted in place of one of
//   ours, whose other name lies outside) would let a write, an append or a
//   cut reach that file too. Whatever else stands under such a name (a link,
//   another name) is refused and counts as nothing downloaded.
// - A finished file takes its name by identity (PlaceDownloadFile): the file
//   the caller wrote, never whatever stands under its temporary name by then.
// - Any thread; no locks. The QFile opened here owns its descriptor (Qt
//   forgets the file name of a file opened from a descriptor: callers keep
//   their path).

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QFile;

enum class DownloadFileMode {
    Read, // an existing regular file of one name, read-only
    ReadWrite, // an existing regular file of one name, read and written in place
    Append, // an existing regular file of one name, written after its end
    Fresh, // a new, empty regular file, write-only
};

// Why a call failed.
struct DownloadFileError {
    // A link (or no folder) on the way from the launcher folder, a path
    // outside it, or another name or file put where ours was expected: the
    // download cannot go on, and elevation would not help.
    bool refused = false;
    int code = 0; // errno of the call that failed; 0 when none says
    QString text; // in the system's words, or naming the link
    QString at; // the folder on the way that could not be opened (empty: none, or outside)

    // Whether administrator rights could make the step work (a permission
    // error of the call itself, never a refusal).
    [[nodiscard]] bool ElevationMayHelp() const;
};

// What a file is whatever its names: its device and inode.
struct DownloadFileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const DownloadFileIdentity&) const = default;
};
// The identity of the file open as `fd`; all zero when it cannot be read.
[[nodiscard]] DownloadFileIdentity IdentityOf(int fd);

[[nodiscard]] bool OpenDownloadFile(
    QFile& file, const QString& path, DownloadFileMode mode, DownloadFileError* error = nullptr);
// The size of the regular file of one name at `path` (a link is not
// followed); -1 when nothing or something else stands there, or the path
// cannot be reached (`error` says whether it was refused).
[[nodiscard]] qint64 RegularFileSize(const QString& path, DownloadFileError* error = nullptr);
// What stands at `path` (a link itself, not what it leads to): its status
// in `*status`; false when nothing stands there or it cannot be reached.
[[nodiscard]] bool StatDownloadFile(const QString& path, struct stat* status);
// StatDownloadFile for many paths at once (the selection of a list): the
// launcher folder is opened once, when the object is made, and each look
// walks from it without following a link. Only for looks: a launcher folder
// moved meanwhile is still the one looked at.
class DownloadFolderLook {
public:
    DownloadFolderLook();
    ~DownloadFolderLook();
    DownloadFolderLook(const DownloadFolderLook&) = delete;
    DownloadFolderLook& operator=(const DownloadFolderLook&) = delete;
    [[nodiscard]] bool Stat(const QString& path, struct stat* status) const;

private:
    QString m_root;
    int m_fd;
};
// Whether the regular file at `path` is a program: any execute bit, or the
// ELF magic. False for anything else (a link included).
[[nodiscard]] bool IsProgramFile(const QString& path);
// Whether nothing at all stands under `path` (not even a dangling link).
[[nodiscard]] bool NothingAt(const QString& path);
// Removes what stands under `path` unless it is a folder (a link itself,
// never its target); true when nothing stands there afterwards.
bool RemoveDownloadFile(const QString& path);
// A fresh file at `path` holding the `length` bytes at `data`.
[[nodiscard]] bool WriteFreshFile(
    const QString& path, const char* data, qint64 length, DownloadFileError* error);
// Replaces the file at `path` in one step with `bytes`: written to a fresh
// temporary file beside it, synced, renamed over whatever stands there (a
// link there is replaced, never written through).
[[nodiscard]] bool ReplaceDownloadFile(
    const QString& path, const QByteArray& bytes, DownloadFileError* error);
// Gives the file the caller holds open as `fd` (a regular file of one name,
// synced) the permission bits `mode` (where the file system keeps modes; a
// file that stays runnable against a `mode` without execute bits fails) and
// puts it under `to` in place of what stands there, in one step (a link at
// `to` is replaced, never written through). `from`, in the same folder, is
// the name it was written under: the name is moved to a private name of the
// folder, checked there by identity, and only then renamed over `to`;
// anything other than that file (a link or another file put under `from`
// since) is moved back and the call refused, so `to` keeps its old file.
[[nodiscard]] bool PlaceDownloadFile(
    int fd, const QString& from, const QString& to, mode_t mode, DownloadFileError* error);
// The same for a file the caller wrote and no longer holds: `from` must
// still name the file `identity` (opened without following a link and
// compared); else the call is refused.
[[nodiscard]] bool PlaceDownloadFile(const DownloadFileIdentity& identity, const QString& from,
    const QString& to, mode_t mode, DownloadFileError* error);
// The names in the folder `folder` other than "." and ".."; false when it
// cannot be listed.
[[nodiscard]] bool ListDownloadFolder(const QString& folder, QStringList* names);
// Whether `folder` is a folder reached from the launcher folder without a
// link (the launcher folder itself counts).
[[nodiscard]] bool IsDownloadFolder(const QString& folder, DownloadFileError* error = nullptr);
// Makes `folder` and the folders on its way that are missing, never
// through a link; true when it stands as a folder afterwards.
[[nodiscard]] bool MakeDownloadFolders(const QString& folder, DownloadFileError* error);
// A descriptor of `folder` (read-only, a folder) reached as above; the
// caller closes it. -1 with `error` set when it cannot be reached.
[[nodiscard]] int OpenDownloadFolder(const QString& folder, DownloadFileError* error = nullptr);

Q_DECLARE_METATYPE(DownloadFileIdentity)

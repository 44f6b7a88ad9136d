#pragma once
// The multi-part downloader's own files (part files and the state file in the
// downloading folder, "<target>.joining" beside the target), opened without
// following a symbolic link and without blocking on a FIFO. The downloading
// folder is the user's to write, and a launcher that cannot open a part file
// restarts itself elevated, so a link planted under one of these names must
// never be written, resized or read through: whatever stands there other
// than a regular file with a single name (a link, a hard link to a file
// elsewhere, a FIFO, a folder, a device) counts as nothing downloaded.
//
// Contract:
// - Any thread; no locks. The QFile opened here owns its descriptor and keeps
//   `path` as its file name.
// - Each call opens the folder of `path` first and works relative to it. The
//   downloading folder (DownloadFolder::Downloading) is opened without
//   following a link, so a link in its place (to a folder elsewhere) fails
//   every call: nothing is created, read, replaced or deleted where it leads.
//   A target's folder (DownloadFolder::Target) is the list's, confined to the
//   launcher folder already, and may be a link that stays inside it.
// - Fresh removes what stands under the name (a link itself, never its
//   target; a folder stays and the open then fails) and creates a new,
//   empty file exclusively, so a link planted in between fails the open
//   instead of being followed. The other modes open only an existing
//   regular file with one link: a second name for the file (a hard link
//   planted in place of one of ours, whose other name lies outside) would
//   let a write, an append or a cut reach that file too.
// - On failure `error` (when given) says why, in the system's words.

#include <QByteArray>
#include <QString>
#include <QStringList>

class QFile;

enum class DownloadFileMode {
    Read, // an existing regular file, read-only
    ReadWrite, // an existing regular file, read and written in place
    Append, // an existing regular file, written after its end
    Fresh, // a new, empty regular file, write-only
};

// The folder a file lies in (see above).
enum class DownloadFolder {
    Downloading, // the downloading folder: never reached through a link
    Target, // the target's folder
};

[[nodiscard]] bool OpenDownloadFile(
    QFile& file, const QString& path, DownloadFileMode mode, DownloadFolder folder, QString* error = nullptr);
// The size of the regular file `path` names, when it has one link (a link is
// not followed); -1 when nothing or something else stands there.
[[nodiscard]] qint64 RegularFileSize(const QString& path, DownloadFolder folder);
// Whether nothing at all stands under `path` (not even a dangling link).
[[nodiscard]] bool NothingAt(const QString& path, DownloadFolder folder);
// Removes what stands under `path` unless it is a folder (a link itself,
// never its target); true when nothing stands there afterwards.
bool RemoveDownloadFile(const QString& path, DownloadFolder folder);
// A fresh file in the downloading folder at `path` holding the `length`
// bytes at `data`.
[[nodiscard]] bool WriteFreshFile(const QString& path, const char* data, qint64 length, QString* error);
// Replaces the file of the downloading folder at `path` in one step with
// `bytes`: written to a fresh temporary file beside it, synced, renamed over
// whatever stands there (a link there is replaced, never written through).
[[nodiscard]] bool ReplaceDownloadFile(const QString& path, const QByteArray& bytes, QString* error);
// The names in the downloading folder `folder` other than "." and "..";
// false when it cannot be listed (a link stands there, or nothing).
[[nodiscard]] bool ListDownloadingFolder(const QString& folder, QStringList* names);
// Whether `folder` is a folder itself, not a link to one.
[[nodiscard]] bool IsRealFolder(const QString& folder);

#pragma once
// The multi-part downloader's own files (part files and the state file in the
// downloading folder, "<target>.joining" beside the target), opened without
// following a symbolic link and without blocking on a FIFO. The downloading
// folder is the user's to write, and a launcher that cannot open a part file
// restarts itself elevated, so a link planted under one of these names must
// never be written, resized or read through: whatever stands there other
// than a regular file (a link, a FIFO, a folder, a device) counts as nothing
// downloaded.
//
// Contract:
// - Any thread; no locks. The QFile opened here owns its descriptor and keeps
//   `path` as its file name.
// - Fresh removes what stands under the name (a link itself, never its
//   target; a folder stays and the open then fails) and creates a new,
//   empty file exclusively, so a link planted in between fails the open
//   instead of being followed. The other modes open only an existing
//   regular file.
// - On failure `error` (when given) says why, in the system's words.

#include <QString>

class QFile;

enum class DownloadFileMode {
    Read, // an existing regular file, read-only
    ReadWrite, // an existing regular file, read and written in place
    Append, // an existing regular file, written after its end
    Fresh, // a new, empty regular file, write-only
};

[[nodiscard]] bool OpenDownloadFile(
    QFile& file, const QString& path, DownloadFileMode mode, QString* error = nullptr);
// The size of the regular file `path` names (a link is not followed); -1
// when nothing or something else stands there.
[[nodiscard]] qint64 RegularFileSize(const QString& path);
// Whether nothing at all stands under `path` (not even a dangling link).
[[nodiscard]] bool NothingAt(const QString& path);
// A fresh file at `path` holding the `length` bytes at `data`.
[[nodiscard]] bool WriteFreshFile(const QString& path, const char* data, qint64 length, QString* error);

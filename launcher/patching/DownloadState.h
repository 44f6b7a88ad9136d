#pragma once
// The one reader and writer of a multi-part download's state file
// ("<downloading>/<target name>.state"), which lets a paused or interrupted
// download continue from its part files in a later run. QDataStream with the
// Qt 4.8 settings: big-endian, two's complement.
//
//   offset  size  field
//   0       4     signature 0x05590559 (qint32)
//   4       4     format version 1 (qint32)
//   8       4+n   "Game.Version" when written (QString: u32 byte count,
//                 0xFFFFFFFF for null, then UTF-16BE units)
//   .       4+n   absolute target path (QString)
//   .       4+n   source URL (QUrl: its encoded bytes as u32 length,
//                 0xFFFFFFFF for none, then the bytes)
//   .       4     part count (qint32)
//   then per part, in range order:
//           4+n   part file path (QString)
//           4+n   part file name (QString)
//           4+n   part URL (QUrl)
//           8     first byte (qint64)
//           8     last byte, inclusive (qint64)
//           8     bytes in the part file (qint64)
//           1     finished (bool)
//           1     started (bool)
//           1     successful (bool)
//
// "bytes in the part file" is what the part's file held when the state was
// written: a pause first writes out what Qt held of the ranges in flight. The
// downloader writes the file at a pause and when the launcher quits, and only
// then: after a kill there is no new state file, so the next run either uses
// the one an earlier pause left (checked against the part files on disk) or
// lays out afresh, replacing the part files the killed run was writing. No
// state file larger than kMaxDownloadStateBytes is written or read.
//
// The reader checks every length and count against the bytes left before it
// allocates anything, so any input is safe to read; it judges only the bytes,
// not whether the content fits a download (the downloader does that).

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <vector>

inline constexpr qint32 kDownloadStateSignature = 0x05590559;
inline constexpr qint32 kDownloadStateVersion = 1;
// The largest state file read, and so the largest written: 65536 records of
// under 1 KiB (paths of a few hundred characters) fit.
inline constexpr qint64 kMaxDownloadStateBytes = 64 * 1024 * 1024;

struct DownloadPartState {
    QString filePath;
    QString fileName;
    QUrl url;
    qint64 first = 0;
    qint64 last = 0;
    qint64 bytes = 0;
    bool finished = false;
    bool started = false;
    bool successful = false;
};

struct DownloadState {
    QString gameVersion; // null when the key was absent
    QString targetPath;
    QUrl sourceUrl;
    std::vector<DownloadPartState> parts;
};

enum class DownloadStateVerdict {
    Ok,
    WrongSignature, // `found` holds the value read
    WrongVersion, // `found` holds the value read
    Damaged, // cut short, a length or count the bytes cannot hold, or bytes left over
};

struct DownloadStateRead {
    DownloadStateVerdict verdict = DownloadStateVerdict::Damaged;
    qint32 found = 0;
    DownloadState state;
};

[[nodiscard]] QByteArray WriteDownloadState(const DownloadState& state);
[[nodiscard]] DownloadStateRead ReadDownloadState(const QByteArray& bytes);

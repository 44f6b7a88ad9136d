#pragma once
// The player settings file on disk, as UserSettings reads, locks and writes
// it. QSettings never opens the file itself: it could only open it by name,
// waiting for good on a FIFO there (or on one at its own lock file's name),
// and it keeps what it failed to write pending for its next write. So the
// file's bytes go through here, and QSettings works on a private copy.
//
// - Reading opens only a regular file (a link to one counts), without
//   waiting; a FIFO, a folder or anything else at the name is unreadable,
//   and the caller must then never write over it (it holds what could not be
//   merged). A missing file reads as empty. Reading keeps an existing file
//   owner-only (it holds the proxy password).
// - The lock is one per file, keyed by the file itself: flock on the folder
//   that holds the file after every link (of the folder or of the file) is
//   followed, so launchers that reach one file by different paths take the
//   same lock, and the file's own replacement never changes it. It is always
//   taken: when it cannot be had within the patience, the caller fails its
//   save instead of writing without it.
// - Writing replaces the file (the target of a link at its name) with a new
//   owner-only file renamed over it, so other launchers read the old or the
//   new content, never a part.
// Not bound to a thread; one object per path.

#include <QByteArray>
#include <QString>

#include <chrono>

class UserSettingsFile {
public:
    enum class Read {
        Done, // the bytes of a regular file
        Missing, // no file: empty, and a write may make one
        Unreadable, // anything else: never to be written over
    };

    explicit UserSettingsFile(const QString& path) : m_path(path) { }

    const QString& Path() const { return m_path; }
    // The file the path leads to once every link is followed (the path of a
    // file or folder that does not exist yet is kept as far as it goes).
    QString ResolvedPath() const;

    // Makes an empty owner-only file when nothing is at the name; never
    // opens what is there.
    void CreateIfMissing() const;
    // The file's bytes. Unreadable with *why saying why ("Not a regular
    // file", the system's text).
    Read ReadBytes(QByteArray* bytes, QString* why) const;
    // Replaces the file's content; false with *why saying why.
    [[nodiscard]] bool WriteBytes(const QByteArray& bytes, QString* why) const;

    // The lock of one file, held while the object lives.
    class Lock {
    public:
        Lock() = default;
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        // Waits for the lock at most `patience` (also when the folder cannot
        // be opened yet); false with *why saying why.
        [[nodiscard]] bool Take(
            const UserSettingsFile& file, std::chrono::milliseconds patience, QString* why);

    private:
        int m_fd = -1;
    };

private:
    QString m_path;
};

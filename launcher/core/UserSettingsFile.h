#pragma once
// The player settings file on disk, as UserSettings reads, locks and writes
// it. The file holds the proxy password and chooses the proxy every request
// goes through, so it and every copy of it are owner-only from the moment
// they exist, and it is opened only as the player's own file or through
// names this launcher made.
//
// - Reading opens only a regular file of this process's user's, never
//   through a link (O_NOFOLLOW; the owner checked on the open descriptor),
//   without waiting, and reads it whole, at most kMaxBytes. Anything else at
//   the name (another user's file, which another user who may write in the
//   folder could have put there; a link, also to a file of the player's; a
//   FIFO, a folder), a larger file and a read that fails part-way are
//   unreadable: not read at all, and the caller must then never write over
//   the file. A missing file reads as empty. Reading takes group's and
//   others' bits from the file (it holds the proxy password); it never adds
//   a bit, so a file the player made read-only stays so.
// - The lock is one per file: platform::FileLock on the file in its folder
//   once every link in the folder's path is followed (an owner-only lock file
//   beside it, which no other user can take), so launchers that reach one
//   folder by different paths take the same lock, and the file's own
//   replacement never changes it. In a folder others may write (0777, 1777,
//   a shared group's), where another user could put anything at the lock's
//   name first, the lock file lies instead in this user's private folder for
//   locks (platform::NamedObjectDir, owner-only), named after the folder's
//   device and inode. It is always taken: when it cannot be had within the
//   patience, the caller fails its save instead of writing without it.
// - Writing replaces the file with a new file, owner-only and made
//   exclusively, renamed over it, so other launchers read the old or the new
//   content, never a part. Content of more than kMaxBytes is refused (the
//   next read would refuse the file). It keeps the file's own permission
//   bits without group's and others'; a file without its owner's write bit
//   is the player's protection and is not written. A launcher killed before
//   its rename leaves the new file beside the old one (with the proxy
//   password); the next launcher removes it under the lock.
// Not bound to a thread; one object per path.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

namespace platform {
class FileLock;
}

class UserSettingsFile {
public:
    enum class Read {
        Done, // the bytes of a regular file
        Missing, // no file: empty, and a write may make one
        Unreadable, // anything else: never to be written over
    };

    // A player with many accounts has a file of some kilobytes; this is far
    // beyond, and reading it still takes no noticeable time.
    static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;

    explicit UserSettingsFile(const QString& path) : m_path(path) { }

    const QString& Path() const { return m_path; }
    // The path with its folder's every link followed, the name as it is (the
    // path of a folder that does not exist yet is kept as it is).
    QString ResolvedPath() const;

    // The lock file's path (see above): beside the file, or in the private
    // folder for locks when others may write in the file's folder. Null,
    // with *why, when they may and there is no such private folder: no save
    // can then be made.
    QString LockPath(QString* why = nullptr) const;

    // Makes an empty owner-only file when nothing is at the name; never
    // opens what is there.
    void CreateIfMissing() const;
    // The file's bytes. Unreadable with *why saying why ("Not a regular
    // file", "a link, ...", "another user's file", "larger than ...", the
    // system's text). With `names`, how many names (hard links) the file
    // read has: a replacement would part them.
    Read ReadBytes(QByteArray* bytes, QString* why, int* names = nullptr) const;
    // Replaces the file's content; false with *why saying why (also for more
    // than kMaxBytes). The caller holds the lock.
    [[nodiscard]] bool WriteBytes(const QByteArray& bytes, QString* why) const;
    // Removes the new files of writes that were killed before their rename;
    // how many. The caller holds the lock.
    size_t RemoveLeftovers() const;

    // The lock of one file, held while the object lives.
    class Lock {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        // Waits for the lock at most `patience`; false with *why saying why,
        // and *busy (when asked) whether it was only that the lock, or the
        // folder for a removal at its name, stayed taken (a longer wait may
        // have it).
        [[nodiscard]] bool Take(const UserSettingsFile& file, std::chrono::milliseconds patience,
            QString* why, bool* busy = nullptr);
        // Lets go before the object goes.
        void Release();

    private:
        std::unique_ptr<platform::FileLock> m_lock;
    };

private:
    // What platform::FileLock takes the lock of (see LockPath).
    QString LockTarget(QString* why) const;
    // The lock file platform::FileLock takes for `target` (null for null).
    static QString LockPathOf(const QString& target);

    QString m_path;
};

#pragma once
// The lock of one file that several processes read, change and replace (the
// player settings, the registry stand-in's hives, the start-up entry): flock
// on a lock file of its own beside it, ".<name>.lock", that only its owner
// may open. A flock needs no more than the right to open a file for
// reading, so a lock on the file itself, or on its folder, could be taken by
// any other user who may read them, stalling every writer; no one else can
// open a lock file that is owner-only (0600) from its creation.
//
// The lock lies in the folder that holds the file, so every process that
// reaches that folder, by whatever path, takes the same lock; the file's own
// replacement by a rename never changes it. The lock file is opened only as
// this user's own regular file with one name, never through a link and
// without waiting: a link, a FIFO, a device, another user's file or a file
// with a second name (a hard link to a file of the player's) at its name is
// removed (it is our name, in a folder we write), and so is an empty folder
// of this user's (rmdir), and the file made anew. A folder that is not
// empty (ENOTEMPTY) or is another user's (EISDIR), and anything that cannot
// be removed, fails the lock: nothing in it is ours to remove. Removing goes
// by name, so it is done holding the flock of the folder, looking again
// first: two takers that found one odd thing never remove the lock file the
// other made meanwhile, whatever the timing (a folder another user holds
// locked delays only that removal, by the patience at most). A lock file
// that others were given access to loses their bits (bits are only ever
// removed). Plain C++; any thread; one object per lock held.

#include <chrono>
#include <string>

namespace platform {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The lock file of the file at `path`.
    static std::string LockPathOf(const std::string& path);

    // Takes the lock of the file at `path` (links in the folder's path are
    // followed; the caller resolves a link at the file's own name when the
    // lock must follow it), waiting at most `patience` for another holder.
    // 0, or the errno of what failed: EWOULDBLOCK when the lock (or the
    // folder, for a removal) stayed taken, ENOTEMPTY or EISDIR for a folder
    // in the way (see above), the error of making or opening the lock file
    // otherwise.
    [[nodiscard]] int Take(const std::string& path, std::chrono::milliseconds patience);

    bool Held() const { return m_fd >= 0; }
    // Lets go (also when the object goes).
    void Release();

private:
    int m_fd = -1;
};

#if defined(ELD_TEST_HOOKS)
// Called (nullptr: nothing) when a taker has found something in the way at
// the lock name and is about to remove it, holding the folder's flock: the
// tests make that moment slow.
using FileLockRemovalHook = void (*)();
void SetFileLockRemovalHook(FileLockRemovalHook hook);
#endif

} // namespace platform

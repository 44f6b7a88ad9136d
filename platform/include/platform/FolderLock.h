#pragma once
// One exclusive lock on something kept in a folder, shared by every process
// that reaches that folder: flock(LOCK_EX) on a lock file of its own name in
// the folder, tried without waiting (callers that wait do so themselves).
// The lock goes with the descriptor, so a killed holder gives it up at once.
// The lock file does not stay: its holder removes it while it still holds
// it, and a taker checks after its flock that the name still leads to the
// file it locked, with that one name (else it locked a file its holder
// removed, and takes the lock again). So a lock file is left only by a
// killed holder, and the next holder removes it. Every open is relative to
// the folder's descriptor and never follows a link at the name. A folder
// this user cannot write, or whose file system has no flock, cannot be
// locked. Plain C++; any thread; one object per lock held.

#include <string>
#include <sys/types.h>

namespace platform {

class FolderLock {
public:
    enum class Result {
        kHeld, // this object holds the lock
        kBusy, // another holder has it
        kFailed, // it cannot be taken here; Error() says why
    };

    FolderLock() noexcept = default;
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks the lock file `name` in the folder open as `folder`, making it
    // with `mode` (whatever the umask) when missing. Never waits. kFailed: a
    // link, folder, FIFO or other non-file at the name, or a file with a
    // second name (EMLINK); a folder this user may not write (EACCES,
    // EROFS); a file system without flock.
    Result TryTake(int folder, const char* name, mode_t mode);
    // Removes the lock file, then lets go of the lock.
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }

private:
    int m_folder = -1; // a copy of the folder's descriptor while held
    int m_fd = -1;
    int m_error = 0;
    std::string m_name;
};

} // namespace platform

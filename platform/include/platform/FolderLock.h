#pragma once
// One exclusive lock on what is kept in a folder (an installation, a
// download), shared by every process that reaches the folder by any path:
// flock(LOCK_EX) on a lock file of its own name in the folder, tried without
// waiting (callers that wait do so themselves), going with the descriptor,
// so a killed holder gives it up at once.
//
// Who may take part: the folder's owner, and root, which then acts as that
// owner (OwnerScope, SelfPatch.h): what it makes there belongs to the owner,
// so a killed elevated run leaves nothing the player cannot replace or
// remove. The lock file is the owner's and 0600 (kFolderLockMode) from the
// instant it is made, so no other user can open it, let alone flock it:
// another local user delays nothing. A lock file that is not the owner's or
// that other users may open takes no part: it is taken over (locked, then
// its name removed, as its holder would) when no one holds it, and refused
// otherwise. Another user (neither the owner nor root) cannot lock.
//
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

// The mode of a lock file: its owner's alone, from the instant it is made.
inline constexpr mode_t kFolderLockMode = 0600;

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
    // (0600, the owner's) when missing. Never waits. kFailed: a link,
    // folder, FIFO or other non-file at the name, or a file with a second
    // name (EMLINK); a folder this user may not write (EACCES, EROFS); a file
    // system without flock; a caller that is neither the folder's owner nor
    // root (EPERM); a lock file that is not the owner's (or that others may
    // open) while someone holds it (EBUSY: Holder() says who).
    Result TryTake(int folder, const char* name);
    // Removes the lock file, then lets go of the lock.
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }
    // After kBusy or an EBUSY kFailed: the process that holds the lock file,
    // as "process <pid> (<program>) of user <uid>" where /proc/locks names
    // it, else "a process of user <uid>" with the file's owner; empty when
    // it cannot be told.
    const std::string& Holder() const noexcept { return m_holder; }

private:
    int m_folder = -1; // a copy of the folder's descriptor while held
    int m_fd = -1;
    int m_error = 0;
    std::string m_name;
    std::string m_holder;
};

} // namespace platform

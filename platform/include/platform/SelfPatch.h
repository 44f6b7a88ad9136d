#pragma once
// What the patch client and the self-patchers of one installation share
// besides the command line: the installation's one progress record and the
// one lock that guards it.
//
// Both lie in this user's owner-only folder of named objects
// (platform::NamedObjectDir), named by the device and inode of the
// installation (the application folder, followed through links). So every
// self-patcher of the installation finds the same two files, whatever patch
// folder it works from (the temp folder, its "applylast" folder, or any other
// folder a command names) and whatever path leads it to the installation;
// the installation and the folders beside it get no file of ours; no other
// user can plant a record or hold the lock; and the lock works where the
// installation's file system has no flock, or the installation folder
// cannot be read (mode 0311). The patch client and the self-patcher it
// starts run as one user with one environment. Self-patchers of two users of
// one installation share neither (docs/platform-decisions.md says why).
//
// The lock is flock(LOCK_EX) on the lock file, tried without waiting (the
// self-patcher does its own bounded wait); it goes with the descriptor, so a
// killed holder gives it up at once. The lock file is never removed: removing
// it while another process opens it would let two holders lock two files.

#include <string>

namespace platform {

// The two files of one installation's self-patch state.
struct SelfPatchPlace {
    std::string record; // the progress record (written through "<record>.new")
    std::string lock; // the lock file
};

// The place of the installation at applicationFolder: in NamedObjectDir(),
// "self-patch-<device>-<inode>.progress" and ".lock", the numbers in decimal.
// False, with errno's value in error, when the folder cannot be looked at or
// is no folder (ENOTDIR), or the private folder cannot be had (EACCES).
[[nodiscard]] bool SelfPatchPlaceOf(const std::string& applicationFolder, SelfPatchPlace& place, int& error);

// One exclusive lock held by this object.
class SelfPatchLock {
public:
    enum class Result {
        kHeld, // this object holds the lock
        kBusy, // another holder has it
        kFailed, // it cannot be opened or locked; Error() says why
    };

    SelfPatchLock() noexcept = default;
    ~SelfPatchLock() { Release(); }
    SelfPatchLock(const SelfPatchLock&) = delete;
    SelfPatchLock& operator=(const SelfPatchLock&) = delete;

    // Locks the file at path, creating it owner-only when missing (never
    // through a link; anything but a file there fails). Never waits.
    Result TryTakeFile(const std::string& path);
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

} // namespace platform

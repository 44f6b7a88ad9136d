#pragma once
// What the patch client and the self-patchers of one installation share
// besides the command line: the installation's one progress record and the
// one lock that guards it.
//
// Both lie in the installation folder itself, under the names below. So every
// actor who can patch the installation finds the same two files whoever and
// wherever it is: whatever patch folder a command names, whatever path (a
// link, "..", a bind of the folder) leads to the installation, with any
// runtime or temp folder in its environment, as the player or as root. No
// other user can plant or hold them: writing in the installation is what
// patching takes. Every open is relative to a descriptor of the installation
// folder and never follows a link at the name (an elevated run writes
// nothing through a link from the installation down). The files are no
// secrets and are made 0644, so the player and an elevated run can each use
// what the other made; the record is replaced by a rename in the folder, so
// either may replace the other's.
//
// The lock is flock(LOCK_EX) on the lock file, tried without waiting (the
// self-patcher does its own bounded wait), and it goes with the descriptor,
// so a killed holder gives it up at once. The lock file does not stay: its
// holder removes it while it still holds it, and a taker checks after its
// flock that the name still leads to the file it locked, with that one name
// (else it locked a file its holder removed, and takes the lock again). So a
// lock file is left only by a killed holder, and the next holder removes it.
// A folder this user cannot write, or whose file system has no flock, cannot
// be locked.

#include <string>

namespace platform {

// The names in the installation folder, which the patch client keeps every
// list name off.
inline constexpr const char* kSelfPatchRecordName = ".renewer-progress";
// The record is written here whole, then renamed over the record.
inline constexpr const char* kSelfPatchRecordTemporaryName = ".renewer-progress.new";
inline constexpr const char* kSelfPatchLockName = ".renewer-lock";
// The folder inside a patch folder that holds, while a self-patch works, the
// installed files it replaced where backup/ keeps an earlier version. Its
// name is kept off the list names at the installation's root too.
inline constexpr const char* kSelfPatchKeepFolderName = ".renewer-kept";
// The mode of both files, whatever the umask: readable by every user who may
// patch the installation.
inline constexpr unsigned kSelfPatchFileMode = 0644;

// Opens the installation folder for the self-patch files (O_PATH: searching
// it is all that is needed, so a folder its owner cannot list, mode 0311,
// will do). A link on the way to the folder, or the folder's own path being
// one, is followed: that is the installation the command names. Returns the
// descriptor (the caller closes it), or -1 with errno (ENOTDIR: no folder).
[[nodiscard]] int OpenSelfPatchFolder(const std::string& applicationFolder);

// One exclusive lock on an installation, held by this object.
class SelfPatchLock {
public:
    enum class Result {
        kHeld, // this object holds the lock
        kBusy, // another holder has it
        kFailed, // it cannot be taken here; Error() says why
    };

    SelfPatchLock() noexcept = default;
    ~SelfPatchLock() { Release(); }
    SelfPatchLock(const SelfPatchLock&) = delete;
    SelfPatchLock& operator=(const SelfPatchLock&) = delete;

    // Locks the lock file in the installation folder open as `folder`,
    // making it (0644) when missing. Never waits. kFailed: a link, folder,
    // FIFO or other non-file at the name, or a file with a second name
    // (EMLINK); a folder this user may not write (EACCES, EROFS); a file
    // system without flock.
    Result TryTake(int folder);
    // Removes the lock file, then lets go of the lock.
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }

private:
    int m_folder = -1; // a copy of the folder's descriptor while held
    int m_fd = -1;
    int m_error = 0;
};

} // namespace platform

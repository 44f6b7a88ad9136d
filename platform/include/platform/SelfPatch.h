#pragma once
// What the patch client and the self-patcher share about one installation
// besides the command line: the locks that keep a second self-patcher off
// while one works, and the place of the self-patcher's progress record.
//
// A self-patcher takes two locks, in this order, each flock(LOCK_EX) without
// waiting (the self-patcher does its own bounded wait):
//  1. the lock file "<patch folder>.renewer-lock", beside the progress record.
//     It is created when missing (never through a link) and never removed; a
//     lock file that another user (or a run as root) made is opened
//     read-only, so every process that can read it can lock it; a
//     self-patcher that cannot is refused. It guards the record.
//  2. the application folder itself (a descriptor of the folder, opened
//     read-only), which also keeps self-patchers of other patch folders
//     ("applylast") off the same installation. A folder that cannot be locked
//     (unreadable, some network file systems) is left to the lock file.
// Both go with their descriptor, so a killed self-patcher gives them up at
// once, and both hold between processes of any user.
//
// One installation has two patch folders, each with its own self-patcher,
// lock file and record: the patch client's temp folder, and its "applylast"
// folder inside it. A self-patcher reads the other folder's record too: what
// a self-patch installed from either folder is never deleted by the other.

#include <string>

namespace platform {

// The progress record of the self-patcher that works from patchFolder:
// "<patch folder>.renewer-progress", beside the folder (trailing '/' dropped).
std::string SelfPatchRecordPath(std::string patchFolder);
// Its lock file: "<patch folder>.renewer-lock", beside the record.
std::string SelfPatchLockPath(std::string patchFolder);
// The apply-last folder's name inside the temp folder.
inline constexpr const char* kApplyLastFolderName = "applylast";
// The installation's other patch folder: the "applylast" folder inside
// patchFolder, or the folder around patchFolder when that is "applylast"
// (trailing '/' dropped).
std::string OtherSelfPatchFolder(std::string patchFolder);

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

    // Locks the file at path, creating it (mode 0644) when missing, opened
    // read-only when it may not be written (platform::OpenLockFile); a link
    // or anything but a file there fails. Never waits.
    Result TryTakeFile(const std::string& path);
    // Locks the folder. Never waits.
    Result TryTakeFolder(const std::string& folder);
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }

private:
    Result Lock(int fd);

    int m_fd = -1;
    int m_error = 0;
};

} // namespace platform

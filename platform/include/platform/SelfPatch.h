#pragma once
// What the patch client and the self-patcher share about one installation
// besides the command line: the lock that keeps a second self-patcher off an
// application folder while one works in it, and the place of the
// self-patcher's progress record.
//
// The lock is flock(LOCK_EX) on the application folder itself (a descriptor
// of the folder, opened read-only): no file is added to the installation, it
// holds between processes of any user, and it goes with the descriptor, so a
// killed self-patcher gives it up at once. A file system that cannot lock
// folders (some network file systems) reports a failure, which the callers
// log and go on without the lock.

#include <functional>
#include <string>

namespace platform {

// The progress record of the self-patcher that works from patchFolder:
// "<patch folder>.renewer-progress", beside the folder (trailing '/' dropped).
std::string SelfPatchRecordPath(std::string patchFolder);

class SelfPatchLock {
public:
    enum class Result {
        kHeld, // this object holds the folder
        kBusy, // another holder has it (TryTake only)
        kFailed, // the folder cannot be opened or locked; Error() says why
    };

    SelfPatchLock() noexcept = default;
    ~SelfPatchLock() { Release(); }
    SelfPatchLock(const SelfPatchLock&) = delete;
    SelfPatchLock& operator=(const SelfPatchLock&) = delete;

    // Takes the folder when no one holds it.
    Result TryTake(const std::string& applicationFolder);
    // Takes the folder, waiting without a time limit while another holder
    // has it; whileBusy runs once, before the wait, when there is one.
    Result Take(const std::string& applicationFolder, const std::function<void()>& whileBusy = {});
    void Release() noexcept;
    bool IsHeld() const noexcept { return m_fd >= 0; }
    // The errno of the last kFailed.
    int Error() const noexcept { return m_error; }

private:
    Result Lock(const std::string& applicationFolder, bool wait, const std::function<void()>& whileBusy);

    int m_fd = -1;
    int m_error = 0;
};

} // namespace platform

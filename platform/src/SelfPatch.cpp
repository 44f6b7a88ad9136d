#include "platform/SelfPatch.h"

#include "platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// How often a taker opens the lock file again after it locked one that its
// holder removed meanwhile; each round follows a release, so more than a
// few in a row means the lock keeps changing hands: busy.
constexpr int kTakeRounds = 16;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the lock file at its name when the name still leads to the file
// open as fd (a removal by name alone could hit the next holder's file).
void RemoveLockFile(int folder, int fd)
{
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && fstatat(folder, kSelfPatchLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named))
        (void)unlinkat(folder, kSelfPatchLockName, 0); // left behind, the next holder removes it
}

} // namespace

int OpenSelfPatchFolder(const std::string& applicationFolder)
{
    return open(applicationFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

SelfPatchLock::Result SelfPatchLock::TryTake(int folder)
{
    Release();
    const auto fail = [this](int error) {
        m_error = error;
        return Result::kFailed;
    };
    for (int round = 0; round < kTakeRounds; ++round) {
        bool created = false;
        UniqueFd fd(OpenLockFileAt(folder, kSelfPatchLockName, kSelfPatchFileMode, created));
        if (fd.Get() < 0) {
            // EAGAIN: made and removed again round after round, by holders
            // that come and go.
            if (errno == EAGAIN)
                return Result::kBusy;
            return fail(errno);
        }
        // A file this call made goes again when the lock cannot be had in
        // it: a refused run leaves nothing behind.
        const auto failHere = [&](int error) {
            if (created)
                RemoveLockFile(folder, fd.Get());
            return fail(error);
        };
        if (FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return Result::kBusy;
            return failHere(errno);
        }
        struct stat held;
        struct stat named;
        if (fstat(fd.Get(), &held) != 0)
            return failHere(errno);
        if (fstatat(folder, kSelfPatchLockName, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // its holder removed it after this open
            return failHere(errno);
        }
        if (!SameFile(held, named) || held.st_nlink == 0)
            continue; // the file locked is not the one at the name any more
        // One name only: a second one would outlive the removal.
        if (held.st_nlink != 1)
            return failHere(EMLINK);
        // The holder removes the file on release, which takes writing in
        // the folder (and patching takes it anyway).
        if (faccessat(folder, ".", W_OK, AT_EACCESS) != 0)
            return failHere(errno);
        m_folder = fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (m_folder < 0)
            return failHere(errno);
        m_fd = fd.Release();
        m_error = 0;
        return Result::kHeld;
    }
    return Result::kBusy;
}

void SelfPatchLock::Release() noexcept
{
    if (m_fd < 0)
        return;
    RemoveLockFile(m_folder, m_fd);
    close(m_fd);
    close(m_folder);
    m_fd = -1;
    m_folder = -1;
}

} // namespace platform

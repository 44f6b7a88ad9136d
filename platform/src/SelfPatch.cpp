#include "platform/SelfPatch.h"

#include "platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::string SelfPatchRecordPath(std::string patchFolder)
{
    while (patchFolder.size() > 1 && patchFolder.back() == '/')
        patchFolder.pop_back();
    return patchFolder + ".renewer-progress";
}

SelfPatchLock::Result SelfPatchLock::TryTake(const std::string& applicationFolder)
{
    return Lock(applicationFolder, false, {});
}

SelfPatchLock::Result SelfPatchLock::Take(
    const std::string& applicationFolder, const std::function<void()>& whileBusy)
{
    return Lock(applicationFolder, true, whileBusy);
}

SelfPatchLock::Result SelfPatchLock::Lock(
    const std::string& applicationFolder, bool wait, const std::function<void()>& whileBusy)
{
    Release();
    const int fd = open(applicationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return Result::kFailed;
    }
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            close(fd);
            m_error = err;
            return Result::kFailed;
        }
        if (!wait) {
            close(fd);
            return Result::kBusy;
        }
        if (whileBusy)
            whileBusy();
        if (FlockRetrying(fd, LOCK_EX) != 0) {
            m_error = errno;
            close(fd);
            return Result::kFailed;
        }
    }
    m_fd = fd;
    m_error = 0;
    return Result::kHeld;
}

void SelfPatchLock::Release() noexcept
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

} // namespace platform

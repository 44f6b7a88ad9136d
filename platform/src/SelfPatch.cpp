#include "platform/SelfPatch.h"

#include "platform/FdIo.h"
#include "platform/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool SelfPatchPlaceOf(const std::string& applicationFolder, SelfPatchPlace& place, int& error)
{
    struct stat st;
    if (stat(applicationFolder.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    const std::string folder = NamedObjectDir();
    if (folder.empty()) {
        error = EACCES;
        return false;
    }
    const std::string stem = folder + "/self-patch-" +
        std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
        std::to_string(static_cast<unsigned long long>(st.st_ino));
    place.record = stem + ".progress";
    place.lock = stem + ".lock";
    error = 0;
    return true;
}

SelfPatchLock::Result SelfPatchLock::TryTakeFile(const std::string& path)
{
    Release();
    const int fd = OpenLockFile(path.c_str(), 0600);
    if (fd < 0) {
        m_error = errno;
        return Result::kFailed;
    }
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return Result::kBusy;
        m_error = err;
        return Result::kFailed;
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

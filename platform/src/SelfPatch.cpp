#include "platform/SelfPatch.h"

#include "platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

std::string WithoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string BesidePatchFolder(std::string patchFolder, const char* suffix)
{
    return WithoutTrailingSlash(std::move(patchFolder)) + suffix;
}

} // namespace

std::string SelfPatchRecordPath(std::string patchFolder)
{
    return BesidePatchFolder(std::move(patchFolder), ".renewer-progress");
}

std::string SelfPatchLockPath(std::string patchFolder)
{
    return BesidePatchFolder(std::move(patchFolder), ".renewer-lock");
}

std::string OtherSelfPatchFolder(std::string patchFolder)
{
    std::string folder = WithoutTrailingSlash(std::move(patchFolder));
    const size_t slash = folder.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(folder) : std::string_view(folder).substr(slash + 1);
    if (last == kApplyLastFolderName && slash != std::string::npos)
        return slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (last == kApplyLastFolderName)
        return ".";
    return folder == "/" ? folder + kApplyLastFolderName : folder + '/' + kApplyLastFolderName;
}

SelfPatchLock::Result SelfPatchLock::TryTakeFile(const std::string& path)
{
    Release();
    const int fd = OpenLockFile(path.c_str(), 0644);
    if (fd < 0) {
        m_error = errno;
        return Result::kFailed;
    }
    return Lock(fd);
}

SelfPatchLock::Result SelfPatchLock::TryTakeFolder(const std::string& folder)
{
    Release();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return Result::kFailed;
    }
    return Lock(fd);
}

SelfPatchLock::Result SelfPatchLock::Lock(int fd)
{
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

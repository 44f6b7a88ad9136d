#include "platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        close(m_fd);
}

int UniqueFd::Close() noexcept
{
    const int rc = m_fd >= 0 ? close(m_fd) : 0;
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

[[nodiscard]] bool WriteFully(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int FlockRetrying(int fd, int operation)
{
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

namespace {

// The descriptor when it is open on a regular file; otherwise closed, -1
// with errno: EISDIR for a folder, EINVAL for any other kind of file.
int KeepRegularFile(int fd)
{
    if (fd < 0)
        return -1;
    struct stat st { };
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

} // namespace

int OpenRegularFileForReading(const char* path)
{
    return KeepRegularFile(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

int OpenLockFile(const char* path, mode_t mode)
{
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, O_RDWR | O_CREAT | kFlags, mode);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        const int denied = errno;
        fd = open(path, O_RDONLY | kFlags);
        if (fd < 0 && errno == ENOENT)
            errno = denied; // it could not be made
    }
    return KeepRegularFile(fd);
}

} // namespace platform

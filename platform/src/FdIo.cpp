#include "platform/FdIo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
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

int FlockWithin(int fd, int operation, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (FlockRetrying(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(5000);
    }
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

int OpenRegularFileForReading(const char* path, bool followLinks)
{
    return KeepRegularFile(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

int OpenLockFile(const char* path, mode_t mode)
{
    bool created = false;
    return OpenLockFileAt(AT_FDCWD, path, mode, created);
}

int OpenLockFileAt(int folder, const char* name, mode_t mode, bool& created)
{
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | kFlags, mode);
        if (fd >= 0) {
            created = true;
            // The mode asked for, not what the umask leaves of it.
            (void)fchmod(fd, mode); // a file that stays narrower only narrows who may lock it
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = openat(folder, name, O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            fd = openat(folder, name, O_RDONLY | kFlags);
        if (fd >= 0 || errno != ENOENT)
            return KeepRegularFile(fd);
        // Removed between the two opens: made afresh on the next round.
    }
    errno = EAGAIN;
    return -1;
}

int CopyFileContents(int in, int out, uint64_t size)
{
    uint64_t done = 0;
    // copy_file_range lets the file system share or offload the data; where
    // it cannot (another file system, an old kernel) plain reads and writes do.
    while (done < size) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size - done, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
            break; // the source shrank meanwhile
        if (errno == EINTR)
            continue;
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        return errno;
    }
    if (done == size)
        return 0;
    static constexpr size_t kChunk = 256 * 1024;
    std::string buffer(kChunk, '\0');
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        errno = 0;
        if (!WriteFully(out, std::string_view(buffer.data(), static_cast<size_t>(n))))
            return errno != 0 ? errno : EIO;
    }
}

int ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode)
{
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;
    int error = 0;
    errno = 0;
    if (fchmod(fd.Get(), mode) != 0 || !WriteFully(fd.Get(), data) || fsync(fd.Get()) != 0)
        error = errno != 0 ? errno : EIO;
    const int closed = fd.Close();
    if (error == 0)
        error = closed;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temp.c_str());
    return error;
}

int RemoveTemporaryName(const char* path)
{
    struct stat st { };
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    const int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT)
        return errno == EEXIST ? ENOTEMPTY : errno;
    return 0;
}

int CreateAtTemporaryName(const char* path, int flags, mode_t mode)
{
    if (const int error = RemoveTemporaryName(path); error != 0) {
        errno = error;
        return -1;
    }
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | flags, mode);
}

bool IdentityOfFile(int fd, FileIdentity& identity)
{
    struct stat st { };
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    identity = FileIdentity{st.st_dev, st.st_ino};
    return true;
}

bool IdentityAtName(const char* path, FileIdentity& identity)
{
    struct stat st { };
    if (lstat(path, &st) != 0)
        return false;
    identity = FileIdentity{st.st_dev, st.st_ino};
    return true;
}

bool NameHoldsFile(const char* path, int fd)
{
    FileIdentity opened;
    FileIdentity atName;
    return IdentityOfFile(fd, opened) && IdentityAtName(path, atName) && opened == atName;
}

} // namespace platform

#include "platform/FileLock.h"

#include "platform/FdIo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t kLockFileMode = 0600;
constexpr int kLockFileOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

#if defined(ELD_TEST_HOOKS)
FileLockRemovalHook g_removalHook = nullptr;
#endif

// Whether `st` is a lock file of ours: this user's regular file with no
// other name (a second name is another file of the player's, which the
// lock must not hold, nor a new file part).
bool IsOwnLockFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Removes what is at `lockPath` when it is no lock file of ours, or returns
// an errno: ENOTEMPTY or EISDIR for a folder that is not ours to remove,
// EWOULDBLOCK when no removal could be begun before `deadline`.
//
// Removal goes by name, so it holds the flock of the folder that holds the
// lock file while it looks and removes: what it found odd is still there
// when it removes it. Without it, two processes that found one odd thing
// raced: the slower one's unlink, a moment late, removed the lock file the
// quicker one had just made and held, made its own, and both held the lock.
// Only a process that found something odd takes the folder's flock, so
// another user who may read the folder (and lock it) can delay a removal, by
// the patience at most, never the lock itself.
int RemoveInTheWay(const std::string& lockPath, std::chrono::steady_clock::time_point deadline)
{
    const size_t slash = lockPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : lockPath.substr(0, slash);
    const UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        return errno;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (FlockWithin(dir.Get(), LOCK_EX, std::max(left, std::chrono::milliseconds(0))) != 0)
        return errno;
    struct stat there { };
    if (lstat(lockPath.c_str(), &there) != 0)
        return errno == ENOENT ? 0 : errno;
    if (IsOwnLockFile(there))
        return 0; // made meanwhile by another process's removal: it is the lock
#if defined(ELD_TEST_HOOKS)
    if (g_removalHook != nullptr)
        g_removalHook();
#endif
    if (S_ISDIR(there.st_mode)) {
        // An empty folder of this user's holds nothing and goes; what is in
        // a folder, or another user's folder, is not ours to remove.
        if (there.st_uid != geteuid())
            return EISDIR;
        return rmdir(lockPath.c_str()) != 0 && errno != ENOENT ? errno : 0;
    }
    return unlink(lockPath.c_str()) != 0 && errno != ENOENT ? errno : 0;
}

// The lock file at `lockPath`, opened as this user's own regular file, or -1
// with errno set. Whatever else is at the name is removed first.
int OpenOwnLockFile(const std::string& lockPath, std::chrono::steady_clock::time_point deadline)
{
    // A few rounds at most: each one that fails removed what was in the way,
    // and only another process's removal or planting in between needs one more.
    for (int round = 0; round < 4; ++round) {
        int fd = open(lockPath.c_str(), kLockFileOpenFlags | O_CREAT | O_EXCL, kLockFileMode);
        if (fd >= 0) {
            // Made here: owner-only from the start (the mode above), and
            // usable by this user's other processes whatever the umask took.
            (void)fchmod(fd, kLockFileMode);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = open(lockPath.c_str(), kLockFileOpenFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) // ours without our write bit? flock needs no more
            fd = open(lockPath.c_str(), (kLockFileOpenFlags & ~O_RDWR) | O_RDONLY);
        if (fd < 0 && errno == ENOENT)
            continue; // removed meanwhile
        struct stat st { };
        if (fd >= 0 && fstat(fd, &st) == 0 && IsOwnLockFile(st)) {
            if ((st.st_mode & 077) != 0)
                (void)fchmod(fd, st.st_mode & 07700); // bits are taken away, never added
            return fd;
        }
        if (fd >= 0)
            close(fd);
        else if (errno != ELOOP && errno != EACCES && errno != EPERM && errno != ENXIO && errno != EISDIR)
            return -1;
        // A link (ELOOP), another user's file (EACCES, or opened but not
        // ours), a file with a second name, a FIFO, a device or a folder:
        // none of it is a lock of ours.
        if (const int error = RemoveInTheWay(lockPath, deadline); error != 0) {
            errno = error;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

FileLock::~FileLock()
{
    Release();
}

void FileLock::Release()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

#if defined(ELD_TEST_HOOKS)
void SetFileLockRemovalHook(FileLockRemovalHook hook)
{
    g_removalHook = hook;
}
#endif

std::string FileLock::LockPathOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "." + path + ".lock";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

int FileLock::Take(const std::string& path, std::chrono::milliseconds patience)
{
    Release();
    const std::string lockPath = LockPathOf(path);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = OpenOwnLockFile(lockPath, deadline);
        if (fd < 0)
            return errno;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (FlockWithin(fd, LOCK_EX, std::max(left, std::chrono::milliseconds(0))) != 0) {
            const int error = errno;
            close(fd);
            return error;
        }
        // Held: it counts only while it is still the file at the name (one
        // that was in the way and was removed after this process opened it
        // is no one's lock).
        struct stat held { };
        struct stat now { };
        if (fstat(fd, &held) == 0 && lstat(lockPath.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            m_fd = fd;
            return 0;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
    }
}

} // namespace platform

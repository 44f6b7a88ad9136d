#include "kvxfettle/RawFile.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include "corelib/CLog.h"

#include <platform/FdIo.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace kvxfettle {

namespace {

// Log level and channel of the report below (names of this file's own: the
// library's sources are compiled several to a unit).
constexpr uint32_t kInTheWayLevel = 1;
constexpr uint32_t kInTheWayChannel = 0;

// Whether what stands at `path` (a link not followed) is in the way for
// good after a removal or creation failed with `error`: a folder that holds
// files, a name the system will not let go. A disk that refuses a call (EIO,
// ENOSPC) is not: the next attempt tries again, and its failure is reported
// as any refused write is.
bool InTheWay(const std::string& path, int error)
{
    struct stat st { };
    const bool held = error == ENOTEMPTY || error == EEXIST || error == EISDIR || error == EPERM ||
        error == EACCES || error == EBUSY;
    return held && ::lstat(path.c_str(), &st) == 0;
}

bool AllZero(const uint8_t* p, uint32_t count)
{
    return std::all_of(p, p + count, [](uint8_t b) { return b == 0; });
}

// Repeats a positioned read or write until all `count` bytes have moved.
template <typename Byte, typename Io>
[[nodiscard]] bool TransferAll(Io io, Byte* p, uint32_t count, uint64_t offset)
{
    while (count > 0) {
        const ssize_t n = io(p, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<uint32_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

RawFile::~RawFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int32_t RawFile::RawOpen(const std::string& path, uint32_t flags, int made)
{
    if (m_fd >= 0)
        return kDiskErrOpen;
    if (made >= 0) {
        const int fd = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
        struct stat st { };
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return kDiskErrOpen;
        }
        m_fd = fd;
        m_flags = flags;
        m_physicalSize = static_cast<uint64_t>(st.st_size);
        return kDiskOk;
    }
    const bool readOnly = (flags & kDatOpenReadOnly) != 0;
    const bool temporary = (flags & kDatOpenTemporaryName) != 0;
    int mode = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | (temporary ? O_NOFOLLOW : 0);
    // Create-and-truncate truncates only after the lock is held, so a refused
    // second writer never empties the file of the first.
    if (flags & (kDatOpenCreate | kDatOpenAlways))
        mode |= O_CREAT;
    const bool making = temporary && (flags & kDatOpenCreate) && !readOnly;
    const int fd = making ? platform::CreateAtTemporaryName(path.c_str(), O_CLOEXEC | O_NONBLOCK, 0644)
                          : ::open(path.c_str(), mode, 0644);
    if (fd < 0) {
        // What could not be removed stays in the way of every later attempt.
        if (making && InTheWay(path, errno))
            ReportInTheWay(path);
        return kDiskErrOpen;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kDiskErrOpen;
    }
    if (::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        // Refused because another opening holds the file: in use, which no
        // later look could tell once the holder has let go.
        const int32_t refused = errno == EWOULDBLOCK ? kDiskErrInUse : kDiskErrOpen;
        ::close(fd);
        return refused;
    }
    if (((flags & kDatOpenCreate) && !readOnly && ::ftruncate(fd, 0) != 0) || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return kDiskErrOpen;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    m_fd = fd;
    m_flags = flags;
    m_physicalSize = static_cast<uint64_t>(st.st_size);
    return kDiskOk;
}

int RawFile::Duplicate() const
{
    return m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
}

bool RawFile::NameHoldsThisFile(const std::string& path) const
{
    return platform::NameHoldsFile(path.c_str(), m_fd);
}

int32_t RawFile::RawClose()
{
    if (m_fd < 0)
        return kDiskErrClose;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? kDiskOk : kDiskErrClose;
}

int32_t RawFile::RawReadAt(void* buffer, uint32_t count, uint64_t offset)
{
    auto read = [this](uint8_t* p, size_t n, off_t at) { return ::pread(m_fd, p, n, at); };
    return TransferAll(read, static_cast<uint8_t*>(buffer), count, offset) ? kDiskOk : kDiskErrRead;
}

int32_t RawFile::RawWriteAt(const void* buffer, uint32_t count, uint64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    const uint64_t end = offset + count;
    if (m_flags & kDatOpenSequentialBuild) {
        // The file grows by moving its end, and new bytes read as zero.
        if (AllZero(p, count))
            return kDiskOk;
        if (end > m_physicalSize) {
            if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(end)) != 0)
                return kDiskErrWrite;
            m_physicalSize = end;
        }
    }
    auto write = [this](const uint8_t* from, size_t n, off_t at) { return ::pwrite(m_fd, from, n, at); };
    if (!TransferAll(write, p, count, offset))
        return kDiskErrWrite;
    m_physicalSize = std::max(m_physicalSize, end);
    return kDiskOk;
}

int32_t RawFile::RawSetPhysicalSize(uint64_t size)
{
    if (size < m_physicalSize)
        return kDiskOk;
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        return kDiskErrExtend;
    m_physicalSize = size;
    return kDiskOk;
}

int32_t RawFile::RawFlush()
{
    if (m_fd < 0 || ::fdatasync(m_fd) != 0)
        return kDiskErrFailed;
    return kDiskOk;
}

int RawFile::ClearTemporaryName(const std::string& path)
{
    const int error = platform::RemoveTemporaryName(path.c_str());
    if (error != 0 && InTheWay(path, error))
        ReportInTheWay(path);
    return error;
}

void RawFile::ReportInTheWay(const std::string& path)
{
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(path).second)
            return;
    }
    LogPrintf(kInTheWayLevel, kInTheWayChannel,
        "%s is in the way of a file this program makes under that name (a journal, or a dat file before "
        "it is whole), and cannot be removed: it was not made here (a folder that holds files, or a name "
        "the system keeps), so it is left as it is. Until it is moved or removed, no change of the dat "
        "that needs the name can be saved. Move or remove %s, then patch again.\n",
        path.c_str(), path.c_str());
}

int32_t RawFile::SyncFolderOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return kDiskErrFailed;
    const int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? kDiskOk : kDiskErrFailed;
}

} // namespace kvxfettle

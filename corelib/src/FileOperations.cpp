#include "FileOperations.h"

#include "corelib/ErrorText.h"
#include "platform/FdIo.h"
#include "platform/Win32Error.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corelib_detail {

namespace {

std::atomic<FileStepHook> s_fileStepHook{nullptr};

// Closes a descriptor on every path out of a function.
class FdGuard {
public:
    explicit FdGuard(int fd) noexcept : m_fd(fd) { }
    ~FdGuard()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const noexcept { return m_fd; }
    // Closes now, reporting the error close gives (delayed write errors).
    int Close() noexcept
    {
        const int rc = close(m_fd);
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// A hidden name beside path for a copy on its way in (bounded in length),
// with the six characters mkstemp fills.
std::string TemporaryBeside(std::string_view path)
{
    const size_t slash = path.find_last_of('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string temp(folder);
    temp.append("/.");
    temp.append(name.substr(0, 200));
    temp.append(".XXXXXX");
    return temp;
}

bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// A new symbolic link to target at a fresh hidden name beside to; the name
// in temp. 0 or an errno value.
int MakeLinkBeside(const std::string& target, const char* to, std::string& temp)
{
    const std::string pattern = TemporaryBeside(to);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkstemp picks a free name; the link takes its place.
        temp = pattern;
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return errno;
        close(fd);
        unlink(temp.c_str());
        if (symlink(target.c_str(), temp.c_str()) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

} // namespace

HRESULT PathError(int err, const CoreString& nativePath)
{
    if (err == ENOENT) {
        const std::string_view path = nativePath.View();
        const size_t slash = path.find_last_of('/');
        if (slash != std::string_view::npos && slash > 0) {
            const std::string parent(path.substr(0, slash));
            struct stat st;
            if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return HResultFromWin32(platform::kErrorPathNotFound);
        }
    }
    return HResultFromErrno(err);
}

HRESULT CopyError(int err, const CoreString& nativePath)
{
    if (err == 0)
        return HResultFromWin32(platform::kErrorSharingViolation);
    return PathError(err, nativePath);
}

CoreString NativeFullPath(const FileInfo& file)
{
    return file.GetFullPath().ToNarrow(kCodePageUtf8);
}

int RenameNoReplace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return err;
    // A file system without the flag: link + unlink does the same for a file
    // (link never replaces). Where there are no hard links either (and for
    // folders) the destination is checked first and then renamed over.
    struct stat st;
    if (lstat(from, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (link(from, to) == 0) {
            unlink(from);
            return 0;
        }
        if (errno == EEXIST)
            return EEXIST;
    }
    if (lstat(to, &st) == 0)
        return EEXIST;
    return rename(from, to) == 0 ? 0 : errno;
}

int CopyFileReplacing(const char* from, const char* to, bool failIfExists)
{
    FdGuard in(open(from, O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        return errno;
    struct stat st;
    if (fstat(in.Get(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    // Whatever stands there counts, a dangling link too.
    if (failIfExists && Exists(to))
        return EEXIST;

    // The temporary file lives beside the destination, so the final rename
    // stays on one file system.
    std::string temp = TemporaryBeside(to);
    FdGuard out(mkostemp(temp.data(), O_CLOEXEC));
    if (out.Get() < 0)
        return errno;

    int err = platform::CopyFileContents(in.Get(), out.Get(), static_cast<uint64_t>(st.st_size));
    if (err == 0 && fchmod(out.Get(), st.st_mode & 07777) != 0)
        err = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && futimens(out.Get(), times) != 0)
        err = errno;
    // On disk before it replaces anything, so a power cut cannot leave an
    // empty file where the old one was.
    if (err == 0 && fsync(out.Get()) != 0)
        err = errno;
    const int closeErr = out.Close();
    if (err == 0)
        err = closeErr;
    if (err == 0) {
        ReachFileStep(FileStep::kCopyTempWritten);
        if (failIfExists)
            err = RenameNoReplace(temp.c_str(), to);
        else if (rename(temp.c_str(), to) != 0)
            err = errno;
    }
    if (err != 0)
        unlink(temp.c_str());
    return err;
}

int CopyEntry(const char* from, const char* to, bool failIfExists)
{
    struct stat st;
    if (lstat(from, &st) != 0)
        return errno;
    if (!S_ISLNK(st.st_mode))
        return CopyFileReplacing(from, to, failIfExists);
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(from, target.data(), target.size());
    if (n < 0)
        return errno;
    if (static_cast<size_t>(n) >= target.size())
        return EAGAIN; // the link changed meanwhile
    target.resize(static_cast<size_t>(n));
    if (failIfExists)
        return symlink(target.c_str(), to) == 0 ? 0 : errno;
    std::string temp;
    int err = MakeLinkBeside(target, to, temp);
    if (err != 0)
        return err;
    ReachFileStep(FileStep::kCopyTempWritten);
    if (rename(temp.c_str(), to) != 0) {
        err = errno;
        unlink(temp.c_str());
    }
    return err;
}

} // namespace corelib_detail

FileStepHook SetFileStepHook(FileStepHook hook) noexcept
{
    return corelib_detail::s_fileStepHook.exchange(hook, std::memory_order_acq_rel);
}

void ReachFileStep(FileStep step)
{
    if (FileStepHook hook = corelib_detail::s_fileStepHook.load(std::memory_order_acquire))
        hook(step);
}

/*
 * Does the patch client's file work on descriptors relative to the run's held folders, turning
 * errno results into HRESULTs. MakeWorkingFolders builds the folders a new file needs, and
 * CreateFreshFile then removes whatever has the name and creates the file exclusively.
 * OpenWorkingFile opens without following links and without blocking, then accepts only a regular
 * file, and CheckWorkingFile and SyncWorkingFile reuse that open. RemoveAndPruneIn removes one
 * entry and ends with the same upward walk as PruneAboveIn, which removes the parents that became
 * empty.
 */
#include "WorkingFiles.h"

#include "FettleFailpoint.h"

#include <platform/FdIo.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The result of a failed step on a path: a missing folder on the way is 3.
HRESULT Missing(bool folder)
{
    return HResultFromWin32(folder ? platform::kErrorPathNotFound : platform::kErrorFileNotFound);
}

} // namespace

HRESULT HResultFromErrnoValue(int error)
{
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    // A Win32 code of 5 gives 0x80070005; an errno with no mapping (code 0) gives E_FAIL instead
    // of a success-looking 0x80070000.
    return code == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | code);
}

HRESULT MakeWorkingFolders(const HeldFolders& folders, const CoreWString& path)
{
    std::string leaf;
    // Only success matters here; the parent descriptor and leaf are dropped at return.
    const platform::UniqueFd parent(folders.MakeParent(path, leaf));
    if (parent.Get() >= 0)
        return S_OK;
    // Something other than a folder stands where a folder belongs, reported as already-exists.
    if (errno == ENOTDIR)
        return HResultFromWin32(platform::kErrorAlreadyExists);
    return errno == EXDEV || errno == EINVAL || errno == ELOOP ? E_INVALIDARG : HResultFromErrnoValue(errno);
}

HRESULT CreateFreshFile(const HeldFolders& folders, const CoreWString& path, int& fd)
{
    fd = -1;
    HeldFolders::Role role;
    std::string relative;
    // The role is needed for MakeIn and GiveAway; an empty relative name would mean the held
    // folder itself, which is refused.
    if (!folders.Locate(path, role, relative) || relative.empty())
        return E_INVALIDARG;
    std::string leaf;
    const platform::UniqueFd parent(folders.OpenParent(path, leaf));
    if (parent.Get() < 0)
        return errno == ENOENT ? Missing(true)
                               : (errno == ELOOP ? E_INVALIDARG : HResultFromErrnoValue(errno));
    // Unlinking without AT_REMOVEDIR removes a file or a link itself but fails on a folder, whose
    // error is returned; ENOENT just means nothing had the name.
    if (unlinkat(parent.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return HResultFromErrnoValue(errno);
    const int dir = parent.Get();
    // O_EXCL with O_NOFOLLOW makes the open fail with EEXIST if anything reappeared at the name
    // after the unlink, instead of opening or following it.
    platform::UniqueFd made(folders.MakeIn(role, [dir, &leaf] {
        return openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }));
    if (made.Get() < 0)
        return HResultFromErrnoValue(errno);
    // On a GiveAway failure the new file stays but its descriptor is closed by made at return.
    if (const int error = folders.GiveAway(made.Get(), role); error != 0)
        return HResultFromErrnoValue(error);
    // Ownership of the descriptor passes to the caller, who must close it.
    fd = made.Release();
    return S_OK;
}

HRESULT OpenWorkingFile(const HeldFolders& folders, const CoreWString& path, int& fd)
{
    fd = -1;
    // Never waits on a FIFO planted at the name; a regular file is checked
    // on the descriptor that is read.
    platform::UniqueFd opened(folders.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (opened.Get() < 0) {
        // Whether the parent opens tells a missing folder on the way from a missing file.
        if (errno == ENOENT) {
            std::string leaf;
            const platform::UniqueFd parent(folders.OpenParent(path, leaf));
            return Missing(parent.Get() < 0);
        }
        return errno == ELOOP || errno == ENOTDIR || errno == EXDEV || errno == EINVAL
            ? E_INVALIDARG
            : HResultFromErrnoValue(errno);
    }
    struct stat info { };
    if (fstat(opened.Get(), &info) != 0)
        return HResultFromErrnoValue(errno);
    // A FIFO, device, socket or folder at the name is refused after opening, on the same
    // descriptor.
    if (!S_ISREG(info.st_mode))
        return E_INVALIDARG;
    const int flags = fcntl(opened.Get(), F_GETFL);
    // Clearing O_NONBLOCK makes later reads block normally; a failing fcntl is ignored and the
    // file stays open.
    if (flags >= 0)
        (void)fcntl(opened.Get(), F_SETFL, flags & ~O_NONBLOCK);
    fd = opened.Release();
    return S_OK;
}

HRESULT CheckWorkingFile(const HeldFolders& folders, const CoreWString& path)
{
    int fd = -1;
    const HRESULT result = OpenWorkingFile(folders, path, fd);
    // The descriptor only served the check; the open's result is the answer.
    if (fd >= 0)
        close(fd);
    return result;
}

HRESULT SyncWorkingFile(const HeldFolders& folders, const CoreWString& path)
{
    int raw = -1;
    HRESULT result = OpenWorkingFile(folders, path, raw);
    if (FAILED(result))
        return result;
    const platform::UniqueFd fd(raw);
    int synced = 0;
    // An fsync interrupted by a signal is retried rather than reported.
    do {
        synced = fsync(fd.Get());
    } while (synced != 0 && errno == EINTR);
    if (synced != 0)
        result = HResultFromErrnoValue(errno);
    if (SUCCEEDED(result))
        result = FETTLE_FAILPOINT(FettleFailpoint::kWorkingCopySynced);
    return result;
}

void PruneAbove(const HeldFolders& folders, const CoreWString& path)
{
    HeldFolders::Role role;
    std::string relative;
    // A path in none of the held folders is left alone without an error.
    if (folders.Locate(path, role, relative))
        PruneAboveIn(folders, role, std::move(relative));
}

void PruneAboveIn(const HeldFolders& folders, HeldFolders::Role role, std::string relative)
{
    // From the entry's parent up to, not including, the held folder.
    for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash != 0;
         slash = relative.rfind('/')) {
        relative.resize(slash);
        std::string leaf;
        const platform::UniqueFd parent(
            platform::OpenParentBeneath(folders.Fd(role), relative, leaf, folders.Links(role)));
        if (parent.Get() < 0)
            return;
        struct stat info { };
        // Not following links means a link standing in for a folder ends the walk; a folder that
        // is not empty fails to unlink and ends it too.
        if (fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

HRESULT RemoveAndPrune(const HeldFolders& folders, const CoreWString& path)
{
    HeldFolders::Role role;
    std::string relative;
    if (!folders.Locate(path, role, relative))
        return E_INVALIDARG;
    return RemoveAndPruneIn(folders, role, std::move(relative));
}

HRESULT RemoveAndPruneIn(const HeldFolders& folders, HeldFolders::Role role, std::string relative)
{
    // An empty name would mean the held folder itself, so it is refused with names the platform
    // check rejects.
    if (relative.empty() || !platform::IsPlainRelativePath(relative))
        return E_INVALIDARG;
    std::string leaf;
    const platform::UniqueFd parent(
        platform::OpenParentBeneath(folders.Fd(role), relative, leaf, folders.Links(role)));
    if (parent.Get() < 0) {
        // A missing folder on the way means nothing stands at the path, which counts as done.
        if (errno == ENOENT)
            return S_OK;
        return errno == ELOOP ? E_INVALIDARG : HResultFromErrnoValue(errno);
    }
    struct stat info { };
    if (fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? S_OK : HResultFromErrnoValue(errno);
    if (S_ISDIR(info.st_mode)) {
        // A folder goes only when empty; one that stays ends the walk.
        if (unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) != 0)
            return S_OK;
    } else if (unlinkat(parent.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
        return HResultFromErrnoValue(errno);
    }
    // Pruning runs only after the entry is gone, since a parent still holding it could not be
    // removed.
    PruneAboveIn(folders, role, std::move(relative));
    return S_OK;
}

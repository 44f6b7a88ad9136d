#include "WorkingFiles.h"

#include "FettleFailpoint.h"
#include "PatchPaths.h"

#include "corelib/FileInfo.h"

#include <platform/Win32Error.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The full paths of root and of the folders from root down to path (path
// itself last), or false when path is not below root.
bool Steps(
    const CoreWString& root, const CoreWString& path, std::string& base, std::vector<std::string>& steps)
{
    base = NarrowPath(FileInfo(root).GetFullPath());
    const std::string full = NarrowPath(FileInfo(path).GetFullPath());
    if (base.empty() || full.empty())
        return false;
    const std::string prefix = base == "/" ? base : base + "/";
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0)
        return false;
    steps.clear();
    for (size_t at = full.find('/', prefix.size()); at != std::string::npos; at = full.find('/', at + 1))
        steps.push_back(full.substr(0, at));
    steps.push_back(full);
    return true;
}

} // namespace

HRESULT HResultFromErrnoValue(int error)
{
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    return code == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | code);
}

HRESULT MakeWorkingFolders(const CoreWString& root, const CoreWString& path)
{
    std::string base;
    std::vector<std::string> steps;
    if (!Steps(root, path, base, steps))
        return E_INVALIDARG;
    FileInfo rootFolder(root);
    HRESULT hr = rootFolder.CreateDirectories();
    if (FAILED(hr))
        return hr;
    steps.pop_back(); // the file itself
    for (const std::string& folder : steps) {
        struct stat info { };
        if (lstat(folder.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                continue;
            // A link where a folder belongs was planted: it goes, and a real
            // folder takes its place. Anything else there is an error.
            if (!S_ISLNK(info.st_mode))
                return HResultFromWin32(platform::kErrorAlreadyExists);
            if (unlink(folder.c_str()) != 0 && errno != ENOENT)
                return HResultFromErrnoValue(errno);
        } else if (errno != ENOENT) {
            return HResultFromErrnoValue(errno);
        }
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return HResultFromErrnoValue(errno);
        // Made here or by someone else meanwhile: it must be a real folder.
        if (lstat(folder.c_str(), &info) != 0)
            return HResultFromErrnoValue(errno);
        if (!S_ISDIR(info.st_mode))
            return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CreateFreshFile(const CoreWString& path, int& fd)
{
    fd = -1;
    const std::string native = NarrowPath(FileInfo(path).GetFullPath());
    if (native.empty())
        return E_INVALIDARG;
    if (unlink(native.c_str()) != 0 && errno != ENOENT)
        return HResultFromErrnoValue(errno);
    fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return HResultFromErrnoValue(errno);
    return S_OK;
}

HRESULT CheckWorkingFile(const CoreWString& root, const CoreWString& path)
{
    std::string base;
    std::vector<std::string> steps;
    if (!Steps(root, path, base, steps))
        return E_INVALIDARG;
    for (size_t i = 0; i < steps.size(); ++i) {
        struct stat info { };
        if (lstat(steps[i].c_str(), &info) != 0) {
            if (errno == ENOENT)
                return HResultFromWin32(
                    i + 1 < steps.size() ? platform::kErrorPathNotFound : platform::kErrorFileNotFound);
            return HResultFromErrnoValue(errno);
        }
        const bool last = i + 1 == steps.size();
        if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))
            return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT OpenWorkingFile(const CoreWString& root, const CoreWString& path, int& fd)
{
    fd = -1;
    const HRESULT checked = CheckWorkingFile(root, path);
    if (FAILED(checked))
        return checked;
    fd = open(NarrowPath(FileInfo(path).GetFullPath()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrnoValue(errno);
    return S_OK;
}

HRESULT SyncWorkingFile(const CoreWString& root, const CoreWString& path)
{
    int fd = -1;
    HRESULT result = OpenWorkingFile(root, path, fd);
    if (FAILED(result))
        return result;
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0)
        result = HResultFromErrnoValue(errno);
    close(fd);
    if (SUCCEEDED(result))
        result = FETTLE_FAILPOINT(FettleFailpoint::kWorkingCopySynced);
    return result;
}

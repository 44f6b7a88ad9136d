#include "corelib/CopyWithBackup.h"

#include "FileOperations.h"
#include "corelib/ErrorText.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using corelib_detail::CopyEntry;
using corelib_detail::CopyError;
using corelib_detail::NativeFullPath;
using corelib_detail::PathError;

void ICopyObserver::OnReserved(const char16_t*, const char16_t*)
{
}

void ICopyObserver::OnInstalled(const char16_t*)
{
}

namespace {

// Whether anything stands at file's path, looked at without following a
// link (a dangling link stands there too). S_OK with the answer, or the
// error result when that cannot be told (anything but "not there").
HRESULT Look(const FileInfo& file, bool& present)
{
    present = false;
    const CoreString native = NativeFullPath(file);
    if (native.IsEmpty())
        return HResultFromWin32(platform::kErrorFilenameExcedRange);
    struct stat st;
    if (lstat(native.Data(), &st) == 0) {
        present = true;
        return S_OK;
    }
    return errno == ENOENT || errno == ENOTDIR ? S_OK : PathError(errno, native);
}

// A copy of whatever stands at from (a link as a link) to to. With
// failIfExists an existing destination gives 80 (file exists).
HRESULT CopyOver(const FileInfo& from, FileInfo& to, bool failIfExists)
{
    const HRESULT hr = to.CreateParentDirectories();
    if (FAILED(hr))
        return hr;
    const CoreString target = NativeFullPath(to);
    const int err = CopyEntry(NativeFullPath(from).Data(), target.Data(), failIfExists);
    if (err == 0)
        return S_OK;
    return err == EEXIST && failIfExists ? HResultFromWin32(platform::kErrorFileExists)
                                         : CopyError(err, target);
}

// Keeps the installed entry as backup while it stays installed: a hard link
// where the two folders share a file system (of a symbolic link, the link
// itself), else a complete copy (of a link, a new link with its target).
HRESULT BackUp(const FileInfo& installed, FileInfo& backup)
{
    if (SUCCEEDED(backup.CreateParentDirectories())) {
        const CoreString from = NativeFullPath(installed);
        const CoreString to = NativeFullPath(backup);
        if (link(from.Data(), to.Data()) == 0)
            return S_OK;
    }
    return CopyOver(installed, backup, true);
}

// Puts source in place of installed in one rename (a link moves as a link).
// Across file systems the copy goes to a temporary entry beside installed,
// which is then renamed over it.
HRESULT Install(const FileInfo& source, FileInfo& installed)
{
    if (SUCCEEDED(installed.CreateParentDirectories())) {
        const CoreString from = NativeFullPath(source);
        const CoreString to = NativeFullPath(installed);
        if (std::rename(from.Data(), to.Data()) == 0)
            return S_OK;
    }
    return CopyOver(source, installed, false);
}

// Removes the folders above entry that are empty, up to but not including
// root; the entry itself, whatever stands there, is left alone.
void PruneAbove(const FileInfo& entry, const FileInfo& root)
{
    const size_t rootLength = root.GetFullPath().Length();
    FileInfo folder(entry.GetDirectory());
    for (;;) {
        const CoreWString path = folder.GetFullPath();
        if (path.IsEmpty() || path.Length() <= rootLength)
            return;
        const CoreString native = NativeFullPath(folder);
        struct stat st;
        if (lstat(native.Data(), &st) == 0 && (!S_ISDIR(st.st_mode) || rmdir(native.Data()) != 0))
            return;
        folder.SetPath(folder.GetDirectory());
    }
}

} // namespace

HRESULT CopyWithBackup(const CoreWString& name, const CoreWString& sourceFolder,
    const CoreWString& applicationFolder, const CoreWString& backupFolder, ICopyObserver* observer)
{
    // The name joins three folders; one that could leave them is refused.
    if (!IsSafeRelativePath(name))
        return E_INVALIDARG;
    const FileInfo applicationRoot(applicationFolder);
    const FileInfo sourceRoot(sourceFolder);
    FileInfo installed = applicationRoot.Child(name);
    FileInfo backup = FileInfo(backupFolder).Child(name);
    FileInfo source = sourceRoot.Child(name);
    // Every entry is looked at without following a link: a link is kept,
    // moved and restored as a link, and a dangling one counts as there.
    bool present = false;

    HRESULT hr = Look(backup, present);
    if (FAILED(hr))
        return hr;
    if (present) {
        hr = backup.Delete();
        if (FAILED(hr))
            return hr;
    }
    ReachFileStep(FileStep::kStaleBackupRemoved);

    hr = Look(installed, present);
    if (FAILED(hr))
        return hr;
    if (present) {
        if (observer)
            observer->OnBackup(installed.GetFullPath().Data(), backup.GetFullPath().Data());
        hr = BackUp(installed, backup);
        if (FAILED(hr))
            return hr;
        ReachFileStep(FileStep::kBackedUp);
    }

    // A source that cannot be looked at is no deletion request.
    hr = Look(source, present);
    if (FAILED(hr))
        return hr;
    if (!present) {
        hr = installed.DeleteUpTo(applicationRoot);
        if (FAILED(hr))
            return hr;
        // Nothing was installed from the source: only its empty folders go.
        PruneAbove(source, sourceRoot);
        ReachFileStep(FileStep::kSourceRemoved);
        return S_OK;
    }
    if (observer)
        observer->OnCopy(source.GetFullPath().Data(), installed.GetFullPath().Data());
    hr = Install(source, installed);
    if (FAILED(hr))
        return hr;
    ReachFileStep(FileStep::kInstalled);
    if (observer)
        observer->OnInstalled(installed.GetFullPath().Data());

    // The file is installed; a source left behind is tidied on the next run.
    (void)source.DeleteUpTo(sourceRoot);
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

HRESULT CopyWithBackupNoObserver(const CoreWString& name, const CoreWString& backupFolder,
    const CoreWString& applicationFolder, const CoreWString& sourceFolder)
{
    return CopyWithBackup(name, sourceFolder, applicationFolder, backupFolder, nullptr);
}

HRESULT DeleteAndPrune(const CoreWString& name, const CoreWString& folder)
{
    if (!IsSafeRelativePath(name))
        return E_INVALIDARG;
    const FileInfo root(folder);
    return root.Child(name).DeleteUpTo(root);
}

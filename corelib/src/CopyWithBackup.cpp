#include "corelib/CopyWithBackup.h"

#include "FileOperations.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <cstdio>
#include <unistd.h>

using corelib_detail::NativeFullPath;
using corelib_detail::ReachFileStep;

void ICopyObserver::OnReserved(const char16_t*, const char16_t*)
{
}

namespace {

// Keeps the installed file as backup while it stays installed: a hard link
// where the two folders share a file system, else a complete copy. The
// result is stored in installed.
HRESULT BackUp(FileInfo& installed, FileInfo& backup)
{
    if (SUCCEEDED(backup.CreateParentDirectories())) {
        const CoreString from = NativeFullPath(installed);
        const CoreString to = NativeFullPath(backup);
        if (link(from.Data(), to.Data()) == 0)
            return S_OK;
    }
    return installed.CopyTo(backup, true);
}

// Puts source in place of installed in one rename. Across file systems the
// copy goes to a temporary file beside installed, which is then renamed over
// it (FileInfo::CopyTo). The result is stored in source.
HRESULT Install(FileInfo& source, FileInfo& installed)
{
    if (SUCCEEDED(installed.CreateParentDirectories())) {
        const CoreString from = NativeFullPath(source);
        const CoreString to = NativeFullPath(installed);
        if (std::rename(from.Data(), to.Data()) == 0)
            return S_OK;
    }
    return source.CopyTo(installed, false);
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

    if (backup.Refresh()) {
        const HRESULT hr = backup.Delete();
        if (FAILED(hr))
            return hr;
    }
    ReachFileStep(FileStep::kStaleBackupRemoved);

    if (installed.Refresh()) {
        if (observer)
            observer->OnBackup(installed.GetFullPath().Data(), backup.GetFullPath().Data());
        const HRESULT hr = BackUp(installed, backup);
        if (FAILED(hr))
            return hr;
        ReachFileStep(FileStep::kBackedUp);
    }

    if (!source.Refresh()) {
        const HRESULT hr = installed.DeleteUpTo(applicationRoot);
        if (FAILED(hr))
            return hr;
    } else {
        if (observer)
            observer->OnCopy(source.GetFullPath().Data(), installed.GetFullPath().Data());
        const HRESULT hr = Install(source, installed);
        if (FAILED(hr))
            return hr;
        ReachFileStep(FileStep::kInstalled);
    }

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

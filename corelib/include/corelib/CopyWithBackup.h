#pragma once
// Replacing an installed file while keeping its previous version, and
// removing a file together with the folders it leaves empty: the two
// file operations every patching deliverable performs in the installation.

#include "corelib/CoreString.h"
#include "platform/Types.h"

#include <cstdint>

// Told about the two halves of CopyWithBackup before each happens. Paths are
// full and zero-terminated, valid for the call only.
class ICopyObserver {
public:
    virtual void OnBackup(const char16_t* from, const char16_t* to) = 0;
    virtual void OnCopy(const char16_t* from, const char16_t* to) = 0;
    // Kept for the interface's slot order; CopyWithBackup never calls it.
    virtual void OnReserved(const char16_t* from, const char16_t* to);
    // The new entry stands installed at path and the source is not yet
    // removed (the one moment a caller can tell what was installed from
    // what it came from, also where the source was copied). Does nothing
    // unless overridden.
    virtual void OnInstalled(const char16_t* path);

protected:
    ~ICopyObserver() = default;
};

// Installs sourceFolder/name as applicationFolder/name and keeps the installed
// version as backupFolder/name. In order:
//  1. whatever stands at backupFolder/name (a dangling link too) is deleted
//     (a failure is returned);
//  2. when the application entry exists, OnBackup is called and the backup is
//     made, as a hard link or, where that fails, a copy; a failure gives the
//     application file's result;
//  3. when the source entry does not exist, the application entry is deleted
//     with the folders it leaves empty, up to the application folder, and so
//     are the source folders left empty; a failure gives its result;
//  4. when it exists, OnCopy is called and the source is renamed over the
//     application file (missing folders created), or, where that fails (other
//     file system), copied to a temporary file beside it which is then
//     renamed over it; a failure gives the source's result; then OnInstalled;
//  5. the source file (if still there) and the source folders left empty are
//     removed; the outcome is not reported. S_OK.
// Every entry is looked at without following a symbolic link (lstat): a link
// is backed up, installed and restored as a link (the hard link of a link, or
// a new link with the same target), and one at the backup name is removed.
// An entry that cannot be looked at (an error other than "not there") fails
// the call before anything changes after it; a source that cannot be looked
// at never reads as a deletion. While a source exists the application file is
// never absent: it is replaced by one rename, and never opened for writing. A
// name that is not a safe relative path (IsSafeRelativePath) gives
// E_INVALIDARG and touches nothing.
[[nodiscard]] HRESULT CopyWithBackup(const CoreWString& name, const CoreWString& sourceFolder,
    const CoreWString& applicationFolder, const CoreWString& backupFolder, ICopyObserver* observer);

// CopyWithBackup without an observer; note the order of the folders.
[[nodiscard]] HRESULT CopyWithBackupNoObserver(const CoreWString& name, const CoreWString& backupFolder,
    const CoreWString& applicationFolder, const CoreWString& sourceFolder);

// Deletes folder/name and every folder above it that became empty, up to but
// not including folder (FileInfo::DeleteUpTo). E_INVALIDARG for a name that is
// not a safe relative path.
[[nodiscard]] HRESULT DeleteAndPrune(const CoreWString& name, const CoreWString& folder);

// Test seam: points inside the file operations where a test may act (a crash
// test kills its process there). Reached in this order by CopyWithBackup; a
// copy reaches kCopyTempWritten whenever its temporary file is complete.
// File operations outside this library that keep the same steps (the
// self-patcher's) report them through ReachFileStep too.
enum class FileStep : uint32_t {
    kStaleBackupRemoved, // step 1 done
    kCopyTempWritten, // a copy's temporary file is complete, not yet renamed into place
    kBackedUp, // step 2 done
    kInstalled, // step 4 done
    kSourceRemoved, // step 5 done
    kPutBackHalfway, // a revert: the installed file is back beside its patch copy, the saved one not yet in
                     // place
};
using FileStepHook = void (*)(FileStep step);
// Installs the hook (nullptr removes it) and returns the previous one.
FileStepHook SetFileStepHook(FileStepHook hook) noexcept;
// Calls the installed hook, when there is one.
void ReachFileStep(FileStep step);

#include "HeldCopy.h"

#include "PatchPaths.h"
#include "WorkingFiles.h"

#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <platform/FdIo.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An entry of one of the three folders, by its held folder and name.
struct Entry {
    const HeldFolders& folders;
    HeldFolders::Role role;
    std::string relative;
    CoreWString path; // full, for the observer and the folder making
};

HRESULT FromErrno(int error)
{
    if (error == ELOOP || error == EXDEV)
        return E_INVALIDARG; // a link where the folder's rules refuse one
    return HResultFromErrnoValue(error);
}

// Whether anything stands at the entry (a dangling link does); S_OK with
// the answer and the entry's parent open (when its folder exists), or the
// error when that cannot be told.
HRESULT Look(
    const Entry& entry, platform::UniqueFd& parent, std::string& leaf, bool& present, struct stat& info)
{
    present = false;
    parent.Reset(platform::OpenParentBeneath(
        entry.folders.Fd(entry.role), entry.relative, leaf, entry.folders.Links(entry.role)));
    if (parent.Get() < 0)
        return errno == ENOENT ? S_OK : FromErrno(errno);
    if (fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        present = true;
        return S_OK;
    }
    return errno == ENOENT ? S_OK : FromErrno(errno);
}

std::string TemporaryName(const std::string& leaf)
{
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random =
            static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&random));
    char tail[16];
    std::snprintf(tail, sizeof tail, ".%06x", random & 0xFFFFFFu);
    return "." + leaf + tail;
}

// Moves the entry at (fromParent, fromLeaf) to (toParent, toLeaf): replacing
// what is there, or, with noReplace, failing with EEXIST.
int MoveAt(
    int fromParent, const std::string& fromLeaf, int toParent, const std::string& toLeaf, bool noReplace)
{
    if (!noReplace)
        return renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str()) == 0 ? 0 : errno;
    if (renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a link, then the old name goes.
    if (linkat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), 0) != 0)
        return errno;
    (void)unlinkat(fromParent, fromLeaf.c_str(), 0);
    return 0;
}

// Copies the entry (a link as a link) to (toParent, toLeaf) through a
// hidden temporary entry beside it, renamed into place: an existing
// destination is replaced in one step, or, with failIfExists, kept (EEXIST).
// Mode bits and times are kept; the copy is on disk before its rename.
int CopyEntryAt(int fromParent, const std::string& fromLeaf, const struct stat& from, int toParent,
    const std::string& toLeaf, bool failIfExists, const HeldFolders& folders, HeldFolders::Role toRole)
{
    const std::string temp = TemporaryName(toLeaf);
    if (S_ISLNK(from.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t length = readlinkat(fromParent, fromLeaf.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size())
            return length < 0 ? errno : ENAMETOOLONG;
        target.resize(static_cast<size_t>(length));
        if (folders.MakeIn(toRole, [&] { return symlinkat(target.c_str(), toParent, temp.c_str()); }) != 0)
            return errno;
        if (folders.Elevated() && folders.OwnersFolder(toRole))
            (void)fchownat(
                toParent, temp.c_str(), folders.Owner(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
        const int moved = MoveAt(toParent, temp, toParent, toLeaf, failIfExists);
        if (moved != 0)
            (void)unlinkat(toParent, temp.c_str(), 0);
        return moved;
    }
    if (S_ISDIR(from.st_mode))
        return EISDIR;
    if (!S_ISREG(from.st_mode))
        return EINVAL;
    const platform::UniqueFd in(
        openat(fromParent, fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.Get() < 0)
        return errno;
    struct stat opened { };
    if (fstat(in.Get(), &opened) != 0)
        return errno;
    if (!S_ISREG(opened.st_mode))
        return EINVAL;
    std::string written = temp;
    const auto open = [&](const std::string& at) {
        return folders.MakeIn(toRole, [&] {
            return openat(toParent, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
    };
    platform::UniqueFd out(open(written));
    if (out.Get() < 0)
        return errno;
    // Where the file system can neither link nor rename without replacing
    // (exFAT), a copy that must not replace an entry is written at its name
    // itself, made exclusively.
    platform::FreeNameWay way = platform::FreeNameWay::kRename;
    if (failIfExists) {
        way = platform::ProbeFreeNameWay(toParent, written);
        if (way == platform::FreeNameWay::kInPlace) {
            (void)unlinkat(toParent, written.c_str(), 0); // the probe's empty file, made just now
            written = toLeaf;
            out.Reset(open(written));
            if (out.Get() < 0)
                return errno;
        }
    }
    struct stat made { };
    if (fstat(out.Get(), &made) != 0)
        return errno;
    int error = platform::CopyFileContents(in.Get(), out.Get(), static_cast<uint64_t>(opened.st_size));
    if (error == 0 && fchmod(out.Get(), opened.st_mode & 07777) != 0)
        error = errno;
    if (error == 0)
        error = folders.GiveAway(out.Get(), toRole);
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (error == 0 && futimens(out.Get(), times) != 0)
        error = errno;
    while (error == 0 && fsync(out.Get()) != 0) {
        if (errno != EINTR)
            error = errno;
    }
    if (error == 0)
        error = out.Close();
    if (error == 0) {
        ReachFileStep(FileStep::kCopyTempWritten);
        if (!failIfExists)
            error = MoveAt(toParent, written, toParent, toLeaf, false);
        else if (way != platform::FreeNameWay::kInPlace)
            error = platform::TakeFreeName(toParent, written, toLeaf, way);
    }
    // What this call made goes, by its identity (in place: at the name).
    struct stat there { };
    if (error != 0 && fstatat(toParent, written.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == made.st_dev && there.st_ino == made.st_ino)
        (void)unlinkat(toParent, written.c_str(), 0);
    return error;
}

HRESULT CopyResult(int error)
{
    // A copy that failed without a reason counts as a sharing violation.
    return error == 0 ? S_OK
                      : (error == EEXIST ? HResultFromWin32(platform::kErrorFileExists) : FromErrno(error));
}

} // namespace

HRESULT CopyWithBackupHeld(const HeldFolders& folders, const CoreWString& name, HeldFolders::Role source,
    HeldFolders::Role application, HeldFolders::Role backup, ICopyObserver* observer)
{
    // The name joins three folders; one that could leave them is refused.
    if (!IsSafeRelativePath(name))
        return E_INVALIDARG;
    const auto entryOf = [&](HeldFolders::Role role, Entry& entry) {
        entry.role = role;
        entry.path = PatchEntryPath(folders.PathOf(role), false, name);
        return folders.RelativeIn(role, entry.path, entry.relative) && !entry.relative.empty() &&
            platform::IsPlainRelativePath(entry.relative);
    };
    Entry installed{folders, application, {}, {}};
    Entry saved{folders, backup, {}, {}};
    Entry copy{folders, source, {}, {}};
    if (!entryOf(application, installed) || !entryOf(backup, saved) || !entryOf(source, copy))
        return E_INVALIDARG;

    platform::UniqueFd parent;
    std::string leaf;
    bool present = false;
    struct stat info { };
    HRESULT hr = Look(saved, parent, leaf, present, info);
    // A link on the way in a working folder is no backup: the folder that
    // belongs there takes its place below (MakeParentIn).
    if (hr == E_INVALIDARG && backup != HeldFolders::kApplication) {
        hr = S_OK;
        present = false;
    }
    if (FAILED(hr))
        return hr;
    if (present && unlinkat(parent.Get(), leaf.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
        return FromErrno(errno);
    ReachFileStep(FileStep::kStaleBackupRemoved);

    platform::UniqueFd installedParent;
    std::string installedLeaf;
    struct stat installedInfo { };
    hr = Look(installed, installedParent, installedLeaf, present, installedInfo);
    if (FAILED(hr))
        return hr;
    if (present) {
        if (observer)
            observer->OnBackup(installed.path.Data(), saved.path.Data());
        std::string backupLeaf;
        const platform::UniqueFd backupParent(folders.MakeParentIn(backup, saved.relative, backupLeaf));
        if (backupParent.Get() < 0)
            return FromErrno(errno);
        // A hard link keeps the installed file where it is (of a link, the
        // link itself); across file systems a whole copy.
        if (linkat(installedParent.Get(), installedLeaf.c_str(), backupParent.Get(), backupLeaf.c_str(), 0) !=
            0) {
            hr = CopyResult(CopyEntryAt(installedParent.Get(), installedLeaf, installedInfo,
                backupParent.Get(), backupLeaf, true, folders, backup));
            if (FAILED(hr))
                return hr;
        }
        ReachFileStep(FileStep::kBackedUp);
    }

    // A source that cannot be looked at is no deletion request.
    platform::UniqueFd sourceParent;
    std::string sourceLeaf;
    struct stat sourceInfo { };
    hr = Look(copy, sourceParent, sourceLeaf, present, sourceInfo);
    if (FAILED(hr))
        return hr;
    // A copy from the temp folder is a file the job made: anything else
    // found there now (a link swapped in) is never installed.
    if (present && source == HeldFolders::kTemp && !S_ISREG(sourceInfo.st_mode))
        return E_INVALIDARG;
    if (!present) {
        hr = RemoveAndPruneIn(folders, application, installed.relative);
        if (FAILED(hr))
            return hr;
        // Nothing was installed from the source: only its empty folders go.
        PruneAboveIn(folders, source, copy.relative);
        ReachFileStep(FileStep::kSourceRemoved);
        return S_OK;
    }
    if (observer)
        observer->OnCopy(copy.path.Data(), installed.path.Data());
    installedParent.Reset(folders.MakeParentIn(application, installed.relative, installedLeaf));
    if (installedParent.Get() < 0)
        return FromErrno(errno);
    if (renameat(sourceParent.Get(), sourceLeaf.c_str(), installedParent.Get(), installedLeaf.c_str()) != 0) {
        hr = CopyResult(CopyEntryAt(sourceParent.Get(), sourceLeaf, sourceInfo, installedParent.Get(),
            installedLeaf, false, folders, application));
        if (FAILED(hr))
            return hr;
    }
    ReachFileStep(FileStep::kInstalled);
    if (observer)
        observer->OnInstalled(installed.path.Data());

    // The file is installed; a source left behind is tidied on the next run.
    (void)RemoveAndPruneIn(folders, source, copy.relative);
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

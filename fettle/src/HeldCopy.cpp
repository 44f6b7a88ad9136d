#include "HeldCopy.h"

#include "FettleLog.h"
#include "PatchPaths.h"
#include "WorkingFiles.h"

#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <platform/FdIo.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::EntryIdentity;
using platform::IdentityOf;
using platform::Took;

// An entry of one of the three folders, by its held folder and name.
struct Entry {
    const HeldFolders& folders;
    HeldFolders::Role role;
    std::string relative;
    CoreWString path; // full, for the observer, the log and the folder making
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

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Moves the entry at (fromParent, fromLeaf) to the free name (toParent,
// toLeaf), never over an entry there (EEXIST); without RENAME_NOREPLACE a
// link, then the old name goes.
int MoveToFreeName(int fromParent, const std::string& fromLeaf, int toParent, const std::string& toLeaf)
{
    if (renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (linkat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), 0) != 0)
        return errno;
    (void)unlinkat(fromParent, fromLeaf.c_str(), 0);
    return 0;
}

// Copies the entry at (fromParent, fromLeaf), described by `from` (a link as
// a link), into toParent: at the free name toLeaf (`toFreeName`; never over
// an entry: EEXIST), or else at a fresh hidden name beside it, which
// `written` then holds. Mode bits and times are kept; the copy is on disk
// before it is named, and `made` describes it. A regular file is copied from
// the very file opened, which must be the one described (ESTALE otherwise).
int CopyEntryAt(int fromParent, const std::string& fromLeaf, const struct stat& from, int toParent,
    const std::string& toLeaf, bool toFreeName, const HeldFolders& folders, HeldFolders::Role toRole,
    std::string& written, struct stat& made)
{
    written = platform::FreshNameBeside(toLeaf.c_str());
    if (S_ISLNK(from.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t length = readlinkat(fromParent, fromLeaf.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size())
            return length < 0 ? errno : ENAMETOOLONG;
        target.resize(static_cast<size_t>(length));
        if (folders.MakeIn(toRole, [&] { return symlinkat(target.c_str(), toParent, written.c_str()); }) != 0)
            return errno;
        if (folders.Elevated() && folders.OwnersFolder(toRole))
            (void)fchownat(
                toParent, written.c_str(), folders.Owner(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
        int moved = fstatat(toParent, written.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (moved == 0 && toFreeName) {
            moved = MoveToFreeName(toParent, written, toParent, toLeaf);
            if (moved == 0)
                written = toLeaf;
        }
        if (moved != 0)
            (void)unlinkat(toParent, written.c_str(), 0);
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
    if (!S_ISREG(opened.st_mode) || !SameFile(opened, from))
        return ESTALE;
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
    if (toFreeName) {
        way = platform::ProbeFreeNameWay(toParent, written);
        if (way == platform::FreeNameWay::kInPlace) {
            (void)unlinkat(toParent, written.c_str(), 0); // the probe's empty file, made just now
            written = toLeaf;
            out.Reset(open(written));
            if (out.Get() < 0)
                return errno;
        }
    }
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
    if (error == 0 && fstat(out.Get(), &made) != 0)
        error = errno;
    if (error == 0)
        error = out.Close();
    if (error == 0) {
        ReachFileStep(FileStep::kCopyTempWritten);
        if (toFreeName && way != platform::FreeNameWay::kInPlace) {
            error = platform::TakeFreeName(toParent, written, toLeaf, way);
            if (error == 0)
                written = toLeaf;
        }
    }
    // What this call made goes, by its identity (in place: at the name).
    if (error != 0)
        (void)platform::DropOwn(toParent, written, made);
    return error;
}

HRESULT CopyResult(int error)
{
    // A copy that failed without a reason counts as a sharing violation.
    return error == 0 ? S_OK
                      : (error == EEXIST ? HResultFromWin32(platform::kErrorFileExists) : FromErrno(error));
}

// Another writer took a name the step works on: the path is logged.
HRESULT Taken(const CoreWString& path)
{
    FettleLog(kFettleLogFailure,
        "Another program replaced or removed <%ls> while this patch worked; it is left as that program left "
        "it.",
        path.Data());
    return kHeldNameTaken;
}

// The folder `path` lies in, for the log.
CoreWString FolderOf(const CoreWString& path)
{
    return FileInfo(path).GetDirectory();
}

} // namespace

HRESULT CopyWithBackupHeld(const HeldFolders& folders, const CoreWString& name, HeldStep step,
    ICopyObserver* observer, HeldCopyKept& kept)
{
    // The name joins three folders; one that could leave them is refused.
    if (!IsSafeRelativePath(name))
        return E_INVALIDARG;
    const bool revert = step == HeldStep::kRevert;
    // A revert's source is the backup an install kept; the file it replaces
    // is kept in the temp folder.
    const HeldFolders::Role source = revert ? HeldFolders::kBackup : HeldFolders::kTemp;
    const HeldFolders::Role backup = revert ? HeldFolders::kTemp : HeldFolders::kBackup;
    const HeldFolders::Role application = HeldFolders::kApplication;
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
    const HeldCopyKept applied = revert ? kept : HeldCopyKept{};
    kept = HeldCopyKept{};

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
    // Where a step's fresh names go for an entry of `folder`: the temp
    // folder on the same mount, else beside the entry.
    const auto stagingFor = [&](int folder) {
        const int temp = folders.Fd(HeldFolders::kTemp);
        return temp >= 0 && platform::MountOf(temp) == platform::MountOf(folder) ? temp : folder;
    };
    if (present) {
        // A revert keeps the installed file at temp/<name>, where nothing of
        // the job stands by then but a second name of that very file: any
        // other entry is another writer's, and stays.
        if (revert && !(applied.installed && IdentityOf(info) == *applied.installed))
            return Taken(saved.path);
        // The stale backup goes (backup/ keeps the version the last patch
        // replaced), by the identity looked at: an entry another writer put
        // at the name since stays, and fails the step.
        const int error = platform::RemoveIfItIs(
            parent.Get(), leaf.c_str(), IdentityOf(info), false, stagingFor(parent.Get()));
        if (error == ESTALE)
            return Taken(saved.path);
        if (error != 0 && error != ENOENT)
            return FromErrno(error);
    }
    ReachFileStep(FileStep::kStaleBackupRemoved);

    platform::UniqueFd installedParent;
    std::string installedLeaf;
    struct stat installedInfo { };
    hr = Look(installed, installedParent, installedLeaf, present, installedInfo);
    if (FAILED(hr))
        return hr;
    // A revert takes back only what its install or deletion left at the
    // name: a file another writer put there since stays.
    if (revert &&
        (applied.installed ? !present || !(IdentityOf(installedInfo) == *applied.installed) : present))
        return Taken(installed.path);
    // The entry kept from the installed name, and the copy of it made at
    // the backup name.
    std::optional<EntryIdentity> keptEntry;
    std::optional<EntryIdentity> made;
    platform::UniqueFd backupParent;
    std::string backupLeaf;
    if (present) {
        if (observer)
            observer->OnBackup(installed.path.Data(), saved.path.Data());
        backupParent.Reset(folders.MakeParentIn(backup, saved.relative, backupLeaf));
        if (backupParent.Get() < 0)
            return FromErrno(errno);
        // A hard link keeps the installed file where it is (of a link, the
        // link itself): what it linked is what the step keeps. Across file
        // systems a whole copy of the very file looked at.
        struct stat madeInfo { };
        if (linkat(installedParent.Get(), installedLeaf.c_str(), backupParent.Get(), backupLeaf.c_str(), 0) ==
            0) {
            if (fstatat(backupParent.Get(), backupLeaf.c_str(), &madeInfo, AT_SYMLINK_NOFOLLOW) != 0)
                return FromErrno(errno);
            keptEntry = IdentityOf(madeInfo);
        } else {
            std::string written;
            const int error = CopyEntryAt(installedParent.Get(), installedLeaf, installedInfo,
                backupParent.Get(), backupLeaf, true, folders, backup, written, madeInfo);
            if (error == ESTALE)
                return Taken(installed.path);
            if (error != 0)
                return CopyResult(error);
            keptEntry = IdentityOf(installedInfo);
        }
        made = IdentityOf(madeInfo);
        ReachFileStep(FileStep::kBackedUp);
    }
    // Whether the backup name still holds the copy made of the kept entry,
    // asked right before that entry lets go of its last other name.
    const auto copyStands = [&] {
        return made && platform::NameHolds(backupParent.Get(), backupLeaf.c_str(), *made);
    };
    const auto stagingPath = [&](int staging, const std::string& fresh, const CoreWString& beside) {
        const CoreWString folder =
            staging == folders.Fd(HeldFolders::kTemp) ? folders.PathOf(HeldFolders::kTemp) : FolderOf(beside);
        return PatchEntryPath(folder, false, CoreString(fresh.c_str()).ToWide(kCodePageUtf8));
    };

    // A deletion, or the revert of an install that kept nothing (the name
    // was new): the installed entry goes, only while it is the one kept and
    // its copy stands.
    if (step == HeldStep::kDelete || (revert && !applied.saved)) {
        if (keptEntry) {
            const int staging = stagingFor(installedParent.Get());
            const int error = platform::RemoveIfItIs(installedParent.Get(), installedLeaf.c_str(), *keptEntry,
                false, staging, [&](const struct stat&) { return copyStands(); });
            if (error == ESTALE) {
                // Where the installed name still holds the kept entry, it is
                // its version's last copy: its copy in the backup went.
                const bool copyWent =
                    platform::NameHolds(installedParent.Get(), installedLeaf.c_str(), *keptEntry);
                return Taken(copyWent ? saved.path : installed.path);
            }
            if (error != 0 && error != ENOENT)
                return FromErrno(error);
            PruneAboveIn(folders, application, installed.relative);
        }
        // Nothing was installed from the source: only its empty folders go.
        PruneAboveIn(folders, source, copy.relative);
        ReachFileStep(FileStep::kSourceRemoved);
        kept.saved = made;
        return S_OK;
    }

    // An install, or the revert of an install over a file or of a deletion:
    // the source (the patch copy, or the version the step kept) must stand.
    platform::UniqueFd sourceParent;
    std::string sourceLeaf;
    struct stat sourceInfo { };
    hr = Look(copy, sourceParent, sourceLeaf, present, sourceInfo);
    if (FAILED(hr))
        return hr;
    if (revert && (!present || !(IdentityOf(sourceInfo) == *applied.saved)))
        return Taken(copy.path);
    if (!present)
        return HResultFromWin32(platform::kErrorFileNotFound);
    // A copy from the temp folder is a file the job made: anything else
    // found there now (a link swapped in) is never installed.
    if (!revert && !S_ISREG(sourceInfo.st_mode))
        return E_INVALIDARG;
    if (observer)
        observer->OnCopy(copy.path.Data(), installed.path.Data());
    installedParent.Reset(folders.MakeParentIn(application, installed.relative, installedLeaf));
    if (installedParent.Get() < 0)
        return FromErrno(errno);

    // The new entry at a fresh name on the installed name's mount: a second
    // name of the very source looked at, else a copy of it.
    const int staging = stagingFor(installedParent.Get());
    std::string fresh;
    struct stat freshInfo { };
    if (platform::MountOf(sourceParent.Get()) == platform::MountOf(staging)) {
        platform::UniqueFd opened;
        if (S_ISREG(sourceInfo.st_mode)) {
            opened.Reset(openat(
                sourceParent.Get(), sourceLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat now { };
            if (opened.Get() < 0 || fstat(opened.Get(), &now) != 0 || !SameFile(now, sourceInfo))
                return Taken(copy.path);
        }
        int error = EEXIST;
        for (int attempt = 0; attempt < platform::kFreshNameAttempts && error == EEXIST; ++attempt) {
            fresh = platform::FreshNameBeside(installedLeaf.c_str());
            error = opened.Get() >= 0
                ? platform::LinkOpenFile(opened.Get(), staging, fresh.c_str())
                : (linkat(sourceParent.Get(), sourceLeaf.c_str(), staging, fresh.c_str(), 0) == 0 ? 0
                                                                                                  : errno);
        }
        if (error == 0 && fstatat(staging, fresh.c_str(), &freshInfo, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        if (error == 0 && !SameFile(freshInfo, sourceInfo)) {
            (void)platform::DropOwn(staging, fresh, freshInfo);
            return Taken(copy.path); // a link the source's name held no longer
        }
        if (error != 0)
            fresh.clear(); // no link here (a file system without them): a copy
    }
    if (fresh.empty()) {
        const int error = CopyEntryAt(sourceParent.Get(), sourceLeaf, sourceInfo, staging, installedLeaf,
            false, folders, application, fresh, freshInfo);
        if (error == ESTALE)
            return Taken(copy.path);
        if (error != 0)
            return CopyResult(error);
    }
    const EntryIdentity freshEntry = IdentityOf(freshInfo);
    const auto dropNew = [&] { (void)platform::DropOwn(staging, fresh, freshInfo); };

    // One exchange: only the entry kept leaves the installed name, and only
    // while its copy stands in the backup; a name found free is taken only
    // while it stays free.
    int error = 0;
    switch (platform::TakeName(staging, fresh, installedParent.Get(), installedLeaf.c_str(), keptEntry,
        freshEntry, copyStands, error)) {
    case Took::kDone: break;
    case Took::kStale:
    case Took::kNameTaken: dropNew(); return Taken(installed.path);
    case Took::kCopyGone: dropNew(); return Taken(saved.path);
    case Took::kOtherAtTemp:
        // The new entry is in place, the other writer's at the fresh name.
        FettleLog(kFettleLogFailure, "The file another program put at <%ls> is kept as <%ls>.",
            installed.path.Data(), stagingPath(staging, fresh, installed.path).Data());
        return Taken(installed.path);
    case Took::kKeptAtTemp:
        // The installed entry's copy went and another writer took its name:
        // it stays at the fresh name, its version's last copy.
        FettleLog(kFettleLogFailure, "The file this patch replaced at <%ls> is kept as <%ls>.",
            installed.path.Data(), stagingPath(staging, fresh, installed.path).Data());
        return Taken(saved.path);
    case Took::kFailed: dropNew(); return CopyResult(error);
    }
    ReachFileStep(FileStep::kInstalled);
    if (observer)
        observer->OnInstalled(installed.path.Data());
    kept.saved = made;
    kept.installed = freshEntry;

    // The source's name goes while the installed name holds the new entry
    // (the patch copy, or the backup put back, is then its second copy);
    // should another writer have replaced it, the source stays.
    const auto stillInstalled = [&](const struct stat&) {
        return platform::NameHolds(installedParent.Get(), installedLeaf.c_str(), freshEntry);
    };
    (void)platform::RemoveIfItIs(sourceParent.Get(), sourceLeaf.c_str(), IdentityOf(sourceInfo), false,
        stagingFor(sourceParent.Get()), stillInstalled); // tidying
    PruneAboveIn(folders, source, copy.relative);
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

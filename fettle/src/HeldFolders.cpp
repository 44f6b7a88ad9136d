#include "HeldFolders.h"

#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "WorkingFiles.h"

#include "corelib/FileInfo.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char16_t* kRoleNames[] = {u"application", u"temp", u"forward", u"backup"};

// What the player can do about a refused folder, where that is plain.
const char* Remedy(const std::string& why)
{
    return why.find("can be written by other users") != std::string::npos
        ? " Only its owner may write in a folder a patch run works in: take the others' write right away "
          "(chmod go-w) or name another folder."
        : "";
}

mode_t UmaskNow()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

} // namespace

platform::BeneathLinks HeldFolders::Links(Role role) const noexcept
{
    return role == kApplication && !m_elevated ? platform::BeneathLinks::kFollow
                                               : platform::BeneathLinks::kRefuse;
}

bool HeldFolders::Complete() const noexcept
{
    for (const platform::UniqueFd& fd : m_fds) {
        if (fd.Get() < 0)
            return false;
    }
    return true;
}

HRESULT HeldFolders::Open(const PatchSettings& settings, std::shared_ptr<const HeldFolders>& out, bool make,
    const HeldFolders* from)
{
#if defined(ELD_TEST_HOOKS)
    // Tests drive the walk that stands in for openat2 on older kernels.
    if (const char* walk = std::getenv("ELD_TEST_BENEATH_WALK"); walk && *walk == '1')
        platform::SetBeneathWithoutOpenat2(true);
#endif
    std::shared_ptr<HeldFolders> held(new HeldFolders());
    const CoreWString* paths[kRoleCount] = {
        &settings.applicationFolder, &settings.tempFolder, &settings.forwardFolder, &settings.backupFolder};
    for (int role = 0; role < kRoleCount; ++role) {
        held->m_widePaths[role] = FileInfo(*paths[role]).GetFullPath();
        held->m_paths[role] = NarrowPath(held->m_widePaths[role]);
    }
    const auto kept = [&](int role) {
        if (!from || from->m_paths[role] != held->m_paths[role] || from->Fd(static_cast<Role>(role)) < 0)
            return false;
        held->m_fds[role].Reset(fcntl(from->Fd(static_cast<Role>(role)), F_DUPFD_CLOEXEC, 0));
        return held->m_fds[role].Get() >= 0;
    };
    const std::string& application = held->m_paths[kApplication];
    held->m_inInstallation[kApplication] = true;
    // The installation's root is held and checked as every folder of the
    // run: no link another user (or, in an elevated run, the player) could
    // have placed on the way or at its name, and this user's, root's or, run
    // as root, the player's, writable by no one else. A job makes it when it
    // is missing, as the folders of its files were always made.
    if (!kept(kApplication)) {
        std::string why;
        held->m_fds[kApplication].Reset(
            platform::OpenInstallationRoot(application, make, 0755 & ~UmaskNow(), O_RDONLY, why));
        const int error = errno;
        if (held->Fd(kApplication) < 0 && (make || error != ENOENT)) {
            FettleLog(kFettleLogFailure, "Refusing the application folder <%ls>: it %s.%s", paths[0]->Data(),
                why.empty() ? "cannot be opened" : why.c_str(), Remedy(why));
            return error == ELOOP || error == EPERM || error == ENOTDIR ? E_INVALIDARG
                                                                        : HResultFromErrnoValue(error);
        }
    }
    struct stat root { };
    if (held->Fd(kApplication) >= 0) {
        if (fstat(held->Fd(kApplication), &root) != 0)
            return HResultFromErrnoValue(errno);
        held->m_owner = root.st_uid;
        held->m_group = root.st_gid;
        held->m_elevated = geteuid() == 0 && root.st_uid != 0;
        if (held->m_elevated && !from)
            FettleLog(kFettleLogInfo,
                "Running as root on an installation of user %u: no link in it is followed.",
                static_cast<unsigned>(root.st_uid));
    }
    for (int role = kTemp; role < kRoleCount; ++role) {
        const std::string& path = held->m_paths[role];
        held->m_inInstallation[role] = path != application && platform::PathWithin(path, application);
        if (kept(role))
            continue;
        // A working folder is opened as the self-patcher opens it
        // (platform::OpenWorkingFolder): one in the installation below its
        // held root, with no link followed; one elsewhere as a folder of
        // this user's (in an elevated run, the owner's folders as theirs,
        // and one made in a folder of theirs made as theirs).
        std::string why;
        bool made = false;
        bool inside = held->m_inInstallation[role];
        int fd = -1;
        if (held->Fd(kApplication) >= 0) {
            fd = platform::OpenWorkingFolder(
                held->Fd(kApplication), application, path, make, 0700, why, inside, &made);
        } else if (inside) {
            continue; // a check before the job makes the installation: made with it
        } else {
            // A check before the job makes the installation: a folder
            // outside is looked at now, so a refusal comes before anything
            // is made (one that exists cannot lie in a folder made later).
            fd = platform::OpenOwnFolder(path, platform::kOwnerOnTheWay, false, 0700, why);
        }
        const int error = errno;
        held->m_made[role] = made;
        if (fd < 0 && error == ENOENT && !make)
            continue; // made by the job
        held->m_fds[role].Reset(fd);
        if (held->m_made[role])
            ReachKillPoint("folder-made");
        if (fd < 0) {
            FettleLog(kFettleLogFailure, "Refusing the %ls folder <%ls>: it %s.%s", kRoleNames[role],
                paths[role]->Data(), why.empty() ? "cannot be opened" : why.c_str(), Remedy(why));
            held->RemoveMade();
            return error != ELOOP && error != EPERM && error != ENOENT && error != ENOTDIR
                ? HResultFromErrnoValue(error)
                : E_INVALIDARG;
        }
    }
    // In an elevated run a working folder outside that the owner owns is
    // theirs to write in, also one a check held before the job knew whose
    // installation it is.
    for (int role = kTemp; role < kRoleCount; ++role) {
        struct stat info { };
        held->m_ownersOutside[role] = !held->m_inInstallation[role] && held->m_elevated &&
            held->Fd(static_cast<Role>(role)) >= 0 && fstat(held->Fd(static_cast<Role>(role)), &info) == 0 &&
            info.st_uid == held->m_owner;
    }
    out = std::move(held);
    return S_OK;
}

void HeldFolders::RemoveMade() const
{
    for (int role = kTemp; role < kRoleCount; ++role) {
        if (m_made[role] && Fd(static_cast<Role>(role)) >= 0)
            platform::RemoveMadeFolder(Fd(static_cast<Role>(role)), m_paths[role]);
    }
}

bool HeldFolders::Locate(const CoreWString& path, Role& role, std::string& relative) const
{
    const std::string full = NarrowPath(FileInfo(path).GetFullPath());
    size_t best = 0;
    bool found = false;
    for (int at = 0; at < kRoleCount; ++at) {
        const std::string& folder = m_paths[at];
        if (folder.empty() || m_fds[at].Get() < 0)
            continue;
        const std::string prefix = folder == "/" ? folder : folder + "/";
        const bool same = full == folder;
        if (!same && (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0))
            continue;
        if (found && folder.size() <= best)
            continue;
        found = true;
        best = folder.size();
        role = static_cast<Role>(at);
        relative = same ? std::string() : full.substr(prefix.size());
    }
    return found;
}

bool HeldFolders::RelativeIn(Role role, const CoreWString& path, std::string& relative) const
{
    const std::string full = NarrowPath(FileInfo(path).GetFullPath());
    const std::string& folder = m_paths[role];
    if (full == folder) {
        relative.clear();
        return true;
    }
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0)
        return false;
    relative = full.substr(prefix.size());
    return true;
}

int HeldFolders::Open(const CoreWString& path, int flags, mode_t mode) const
{
    Role role;
    std::string relative;
    if (!Locate(path, role, relative)) {
        errno = EXDEV;
        return -1;
    }
    return platform::OpenBeneath(Fd(role), relative, flags, mode, Links(role));
}

int HeldFolders::OpenParent(const CoreWString& path, std::string& leaf) const
{
    Role role;
    std::string relative;
    if (!Locate(path, role, relative)) {
        errno = EXDEV;
        return -1;
    }
    return platform::OpenParentBeneath(Fd(role), relative, leaf, Links(role));
}

int HeldFolders::Look(const CoreWString& path, struct stat& info) const
{
    std::string leaf;
    const platform::UniqueFd parent(OpenParent(path, leaf));
    if (parent.Get() < 0)
        return errno;
    return fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int HeldFolders::MakeParent(const CoreWString& path, std::string& leaf) const
{
    Role role;
    std::string relative;
    if (!Locate(path, role, relative)) {
        errno = EXDEV;
        return -1;
    }
    return MakeParentIn(role, relative, leaf);
}

int HeldFolders::MakeParentIn(Role role, const std::string& relative, std::string& leaf) const
{
    if (relative.empty() || !platform::IsPlainRelativePath(relative)) {
        errno = EINVAL;
        return -1;
    }
    const bool working = role != kApplication;
    const mode_t mode = working ? 0700 : (0777 & ~UmaskNow());
    platform::UniqueFd at(fcntl(Fd(role), F_DUPFD_CLOEXEC, 0));
    if (at.Get() < 0)
        return -1;
    size_t start = 0;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
        const std::string name = relative.substr(start, slash - start);
        start = slash + 1;
        for (int attempt = 0;; ++attempt) {
            struct stat info { };
            if (fstatat(at.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode) && working && attempt < 3) {
                    // A link where a folder of ours belongs was planted: it
                    // goes, and a real folder takes its place.
                    if (unlinkat(at.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
                        return -1;
                    continue;
                }
                const int next =
                    platform::OpenBeneath(at.Get(), name, O_RDONLY | O_DIRECTORY, 0, Links(role));
                if (next < 0) {
                    errno = errno == ELOOP ? ELOOP : ENOTDIR; // a link not followed, or no folder
                    return -1;
                }
                at.Reset(next);
                break;
            }
            if (errno != ENOENT)
                return -1;
            const int dir = at.Get();
            if (MakeIn(role, [dir, &name, mode] { return mkdirat(dir, name.c_str(), mode); }) != 0) {
                if (errno == EEXIST && attempt < 3)
                    continue; // made meanwhile: looked at again
                return -1;
            }
            const int next = openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return -1;
            if (!platform::MadeAsAskedFor(
                    at.Get(), next, m_elevated && OwnersFolder(role) ? m_owner : static_cast<uid_t>(-1))) {
                close(next); // swapped in since it was made: neither changed nor given away
                errno = EPERM;
                return -1;
            }
            at.Reset(next);
            if ((working && fchmod(at.Get(), mode) != 0) || GiveAway(at.Get(), role) != 0)
                return -1;
            break;
        }
    }
    leaf = relative.substr(start);
    return at.Release();
}

int HeldFolders::GiveAway(int fd, Role role) const
{
    if (!m_elevated || !OwnersFolder(role))
        return 0;
    return fchown(fd, m_owner, m_group) == 0 ? 0 : errno;
}

int HeldFolders::GiveToOwner(int fd) const
{
    if (!m_elevated)
        return 0;
    return fchown(fd, m_owner, m_group) == 0 ? 0 : errno;
}

AsInstallationOwner::AsInstallationOwner(const HeldFolders* folders)
{
    if (folders && folders->Elevated())
        m_scope.emplace(folders->Owner(), folders->Group());
}

#include "HeldFolders.h"

#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "PatchPaths.h"
#include "PatchSettings.h"
#include "WorkingFiles.h"

#include "corelib/FileInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char16_t* kRoleNames[] = {u"application", u"temp", u"forward", u"backup"};

mode_t UmaskNow()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

std::string OctalMode(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

platform::BeneathLinks HeldFolders::Links(Role role) const noexcept
{
    return role == kApplication && !m_elevated && !m_shared ? platform::BeneathLinks::kFollow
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
    // The installation's root as the caller named it; a job makes it when
    // it is missing, as the folders of its files were always made.
    if (!kept(kApplication)) {
        held->m_fds[kApplication].Reset(open(application.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (held->Fd(kApplication) < 0 && errno == ENOENT && make) {
            // Made as a folder named from outside is made: never through a
            // link another user could have put on the way, and writable by
            // its owner alone.
            std::string why;
            held->m_fds[kApplication].Reset(
                platform::OpenOwnFolder(application, static_cast<uid_t>(-1), true, 0755 & ~UmaskNow(), why));
            if (held->Fd(kApplication) < 0) {
                const int error = errno;
                FettleLog(kFettleLogFailure, "Refusing the application folder <%ls>: it %s.",
                    paths[0]->Data(), why.c_str());
                return error == ELOOP || error == EPERM ? E_INVALIDARG : HResultFromErrnoValue(error);
            }
        }
        if (held->Fd(kApplication) < 0 && (make || errno != ENOENT)) {
            const int error = errno;
            FettleLog(kFettleLogFailure, "Cannot open the application folder <%ls>: error %d.",
                paths[0]->Data(), error);
            return HResultFromErrnoValue(error);
        }
    }
    struct stat root { };
    if (held->Fd(kApplication) >= 0) {
        if (fstat(held->Fd(kApplication), &root) != 0)
            return HResultFromErrnoValue(errno);
        held->m_owner = root.st_uid;
        held->m_group = root.st_gid;
        held->m_elevated = geteuid() == 0 && root.st_uid != 0;
        // An installation others may write in is a shared place: no link
        // in it is followed either.
        held->m_shared = (root.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (held->m_elevated && !from)
            FettleLog(kFettleLogInfo,
                "Running as root on an installation of user %u: no link in it is followed.",
                static_cast<unsigned>(root.st_uid));
    }
    const std::string prefix = application == "/" ? application : application + "/";
    for (int role = kTemp; role < kRoleCount; ++role) {
        const std::string& path = held->m_paths[role];
        const bool inside = path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
        held->m_inInstallation[role] = inside;
        if (kept(role))
            continue;
        std::string why;
        int fd = -1;
        int error = 0;
        if (inside) {
            // Below the installation's root, through it.
            if (held->Fd(kApplication) < 0)
                continue;
            const std::string relative = path.substr(prefix.size());
            int made = 0;
            fd = make ? platform::MakeFoldersBeneath(held->Fd(kApplication), relative, 0700,
                            held->m_elevated ? held->m_owner : static_cast<uid_t>(-1), held->m_group,
                            held->Links(kApplication), &made)
                      : platform::OpenBeneath(held->Fd(kApplication), relative, O_RDONLY | O_DIRECTORY, 0,
                            held->Links(kApplication));
            error = errno;
            held->m_made[role] = made > 0;
            struct stat info { };
            if (fd < 0 && error == ENOENT && !make) {
                continue; // made by the job
            } else if (fd < 0) {
                why = error == ELOOP ? "is a symbolic link, or lies behind one, in the installation"
                                     : (error == ENOTDIR ? "is not a folder" : "cannot be made or opened");
            } else if (fstat(fd, &info) != 0) {
                why = "cannot be looked at";
            } else if (!platform::IsOwnFolder(info.st_uid, info.st_mode, held->m_owner)) {
                why = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0
                    ? "can be written by other users (mode " + OctalMode(info.st_mode) + ")"
                    : "is owned by user " + std::to_string(info.st_uid);
            }
        } else {
            // In an elevated run a working folder of the installation's
            // owner is taken as theirs, and one made in a folder of theirs
            // is made as theirs.
            bool made = false;
            fd = platform::OpenOwnFolder(
                path, held->m_elevated ? held->m_owner : static_cast<uid_t>(-1), make, 0700, why, &made);
            error = errno;
            held->m_made[role] = made;
            struct stat info { };
            held->m_ownersOutside[role] =
                held->m_elevated && fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == held->m_owner;
            if (fd < 0 && error == ENOENT && !make)
                continue; // made by the job
        }
        held->m_fds[role].Reset(fd);
        if (held->m_made[role])
            ReachKillPoint("folder-made");
        if (!why.empty()) {
            // What the player can do about it, where that is plain.
            const char* remedy = why.find("can be written by other users") != std::string::npos
                ? " Only its owner may write in a working folder: take the others' write right away "
                  "(chmod go-w) or name another folder."
                : "";
            FettleLog(kFettleLogFailure, "Refusing the %ls folder <%ls>: it %s.%s", kRoleNames[role],
                paths[role]->Data(), why.c_str(), remedy);
            held->RemoveMade();
            return fd < 0 && error != ELOOP && error != EPERM && error != ENOENT && error != ENOTDIR
                ? HResultFromErrnoValue(error)
                : E_INVALIDARG;
        }
    }
    out = std::move(held);
    return S_OK;
}

void HeldFolders::RemoveMade() const
{
    for (int role = kTemp; role < kRoleCount; ++role) {
        if (!m_made[role] || Fd(static_cast<Role>(role)) < 0)
            continue;
        // Only when still empty, through the folder that holds it as it was
        // opened (its ".."), and only while its name there still holds that
        // folder: nothing a link or a folder swapped in on the way leads to
        // is reached, and a folder another put at the name stays.
        const std::string leaf = m_paths[role].substr(m_paths[role].rfind('/') + 1);
        const platform::UniqueFd parent(
            openat(Fd(static_cast<Role>(role)), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat folder { };
        struct stat named { };
        if (parent.Get() >= 0 && fstat(Fd(static_cast<Role>(role)), &folder) == 0 &&
            fstatat(parent.Get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == folder.st_dev && named.st_ino == folder.st_ino)
            (void)unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR);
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

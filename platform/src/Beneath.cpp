#include "platform/Beneath.h"

#include "platform/FdIo.h"
#include "platform/SelfPatch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Set once openat2 turned out to be missing (an old kernel, or a filter that
// refuses it): the walk is used from then on.
std::atomic<bool> g_walk{false};

std::vector<std::string_view> Names(std::string_view relative)
{
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= relative.size() && !relative.empty()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

bool IsOwner(uid_t owner, uid_t alsoOwner)
{
    return owner == 0 || owner == geteuid() || (alsoOwner != static_cast<uid_t>(-1) && owner == alsoOwner);
}

// Whether someone other than this user (or root) may change what the folder
// at fd holds: a link in it may have been put there by them.
bool OthersMayChange(int fd)
{
    struct stat info { };
    return fstat(fd, &info) != 0 || !IsOwner(info.st_uid, static_cast<uid_t>(-1)) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

bool MadeAsAskedFor(int holder, int made, uid_t owner)
{
    struct stat folder { };
    if (fstat(made, &folder) != 0)
        return false;
    if (owner == static_cast<uid_t>(-1) || folder.st_uid == owner)
        return true;
    // Made as this process's user where the owner could not make it: only
    // where no one but root can change the holder, so nothing was swapped in.
    struct stat held { };
    return fstat(holder, &held) == 0 && held.st_uid == 0 && (held.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// Whether what is open as fd, reached in the folder open as holder, may be
// used: in a folder others may change, only what this user (or root) owns;
// another's there may have been made first for us to use. EPERM otherwise.
bool MayUseFrom(int holder, int fd)
{
    struct stat info { };
    if (!OthersMayChange(holder) || (fstat(fd, &info) == 0 && IsOwner(info.st_uid, static_cast<uid_t>(-1))))
        return true;
    errno = EPERM;
    return false;
}

// Resolves relative below folder as the system would, one name at a time,
// but follows a link only where it lies in a folder no one else can change
// (ELOOP for one that lies in a folder others may write or own, and past 40
// links). Gives the folder that holds the last name (O_PATH) and that name
// in `leaf` ("." for the folder reached itself); with followLast, a link at
// the last name is resolved the same way. -1 with errno otherwise.
int ResolveOwn(int folder, std::string_view relative, bool followLast, std::string& leaf)
{
    std::deque<std::string> left;
    for (std::string_view name : Names(relative))
        left.emplace_back(name);
    UniqueFd at(openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.Get() < 0)
        return -1;
    int links = 0;
    for (;;) {
        while (!left.empty() && (left.front().empty() || left.front() == "."))
            left.pop_front();
        if (left.empty()) {
            leaf = ".";
            return at.Release();
        }
        const std::string name = left.front();
        left.pop_front();
        const bool last = left.empty();
        struct stat info { };
        if (fstatat(at.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last)
                return -1;
        } else if (S_ISLNK(info.st_mode) && (!last || followLast)) {
            if (OthersMayChange(at.Get()) || ++links > 40) {
                errno = ELOOP;
                return -1;
            }
            std::string target(4096, '\0');
            const ssize_t length = readlinkat(at.Get(), name.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
                errno = length < 0 ? errno : ELOOP;
                return -1;
            }
            target.resize(static_cast<size_t>(length));
            const std::vector<std::string_view> names =
                Names(target.front() == '/' ? std::string_view(target).substr(1) : std::string_view(target));
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                left.emplace_front(*it);
            if (target.front() == '/') {
                at.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (at.Get() < 0)
                    return -1;
            }
            if (left.empty()) {
                leaf = ".";
                return at.Release();
            }
            continue;
        }
        if (last) {
            leaf = name;
            return at.Release();
        }
        UniqueFd next(openat(at.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0)
            return -1;
        if (!MayUseFrom(at.Get(), next.Get()))
            return -1;
        at.Reset(next.Release());
    }
}

// Opens one name in the folder at `at` as a folder to go on from (O_PATH):
// with kRefuse never through a link (ELOOP for a link, ENOTDIR for anything
// else), with kFollow through a link only as ResolveOwn follows one.
int StepInto(int at, const std::string& name, BeneathLinks links)
{
    if (links == BeneathLinks::kFollow) {
        std::string leaf;
        const UniqueFd parent(ResolveOwn(at, name, true, leaf));
        if (parent.Get() < 0)
            return -1;
        const int fd = openat(parent.Get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP)
            errno = ENOTDIR; // what is there now is no folder
        if (fd >= 0 && !MayUseFrom(parent.Get(), fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    const int fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP))
        return fd;
    const int error = errno;
    struct stat info { };
    if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        errno = links == BeneathLinks::kRefuse ? ELOOP : error;
    else
        errno = ENOTDIR;
    return -1;
}

// The descriptor an open opened with O_NOFOLLOW added; O_PATH with
// O_NOFOLLOW opens a link itself, so one asked for without O_NOFOLLOW that
// holds a link is closed and refused (ELOOP), as openat2 refuses it.
int RefuseALinkNotAskedFor(int fd, int flags)
{
    if (fd >= 0 && (flags & O_PATH) && !(flags & O_NOFOLLOW)) {
        struct stat info { };
        if (fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
            close(fd);
            errno = ELOOP;
            return -1;
        }
    }
    return fd;
}

// The walk: one name at a time, no link followed.
int Walk(int folder, const std::vector<std::string_view>& names, int flags, mode_t mode)
{
    UniqueFd held;
    int at = folder;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = StepInto(at, std::string(names[i]), BeneathLinks::kRefuse);
        if (next < 0)
            return -1;
        held.Reset(next);
        at = next;
    }
    const std::string leaf = names.empty() ? std::string(".") : std::string(names.back());
    const int fd = openat(at, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        // O_DIRECTORY on a link says ENOTDIR; a link is a link.
        const int error = errno;
        struct stat info { };
        errno = (error == ENOTDIR || error == ELOOP) &&
                fstatat(at, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)
            ? ELOOP
            : error;
        return -1;
    }
    return RefuseALinkNotAskedFor(fd, flags);
}

std::string ModeText(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

bool IsPlainRelativePath(std::string_view relative)
{
    if (relative.empty())
        return true;
    if (relative.front() == '/')
        return false;
    for (std::string_view name : Names(relative)) {
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
            return false;
    }
    return true;
}

#if defined(ELD_TEST_HOOKS)
void SetBeneathWithoutOpenat2(bool walk)
{
    g_walk.store(walk);
}
#endif

int OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode, BeneathLinks links)
{
    if (!IsPlainRelativePath(relative)) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    if (links == BeneathLinks::kFollow) {
        std::string leaf;
        const UniqueFd parent(ResolveOwn(folder, relative, !(flags & O_NOFOLLOW), leaf));
        if (parent.Get() < 0)
            return -1;
        // A link at the last name was resolved unless O_NOFOLLOW asked for
        // it; one put there since is not followed.
        const int fd = openat(parent.Get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 && !MayUseFrom(parent.Get(), fd)) {
            close(fd);
            return -1;
        }
        return RefuseALinkNotAskedFor(fd, flags);
    }
    if (!g_walk.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        for (int attempt = 0;; ++attempt) {
            const long fd = syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // A rename elsewhere may make the kernel ask for a retry.
            if (errno == EAGAIN && attempt < 8)
                continue;
            if (errno != ENOSYS && errno != EPERM)
                return -1;
            break;
        }
        // EPERM may be the file's own answer (O_NOATIME, a sealed file): the
        // walk gives it again when it is.
        if (errno == ENOSYS)
            g_walk.store(true);
    }
    return Walk(folder, Names(relative), flags, mode);
}

int OpenParentBeneath(int folder, std::string_view relative, std::string& leaf, BeneathLinks links)
{
    leaf.clear();
    if (relative.empty() || !IsPlainRelativePath(relative)) {
        errno = EINVAL;
        return -1;
    }
    const size_t slash = relative.rfind('/');
    leaf = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    return OpenBeneath(folder, parent, O_RDONLY | O_DIRECTORY, 0, links);
}

int MakeFoldersBeneath(int folder, std::string_view relative, mode_t mode, uid_t owner, gid_t group,
    BeneathLinks links, int* made)
{
    if (made)
        *made = 0;
    if (!IsPlainRelativePath(relative)) {
        errno = EINVAL;
        return -1;
    }
    // O_PATH: a folder its owner may search but not list (0311) will do.
    UniqueFd held(openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held.Get() < 0)
        return -1;
    for (std::string_view view : Names(relative)) {
        const std::string name(view);
        int next = StepInto(held.Get(), name, links);
        if (next < 0 && errno == ENOENT) {
            // Made as the owner's from the instant it exists (a kill before
            // the fchown below leaves nothing of root's in another user's
            // folder).
            const int dir = held.Get();
            const auto make = [dir, &name, mode] { return mkdirat(dir, name.c_str(), mode); };
            if ((owner != static_cast<uid_t>(-1) ? MakeAs(owner, group, make) : make()) == 0) {
                next = openat(held.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next < 0)
                    return -1;
                if (!MadeAsAskedFor(held.Get(), next, owner)) {
                    // Another folder put at the name since it was made:
                    // nothing of it is changed or given away.
                    close(next);
                    errno = EPERM;
                    return -1;
                }
                if (made)
                    ++*made;
                // The umask narrowed it; the folder gets the mode asked for.
                if (fchmod(next, mode) != 0 ||
                    (owner != static_cast<uid_t>(-1) && fchown(next, owner, group) != 0)) {
                    const int error = errno;
                    close(next);
                    errno = error;
                    return -1;
                }
            } else if (errno == EEXIST) {
                next = StepInto(held.Get(), name, links); // made by someone else meanwhile
            } else {
                return -1;
            }
        }
        if (next < 0)
            return -1;
        held.Reset(next);
    }
    // The last one, opened for reading (the steps are O_PATH).
    return openat(held.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool IsOwnFolder(uid_t owner, mode_t mode, uid_t alsoOwner)
{
    return IsOwner(owner, alsoOwner) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenOwnFolder(
    const std::string& path, uid_t alsoOwner, bool make, mode_t mode, std::string& why, bool* made, int flags)
{
    why.clear();
    if (made)
        *made = false;
    // Run as root, the owner of the first folder of another user entered
    // from a folder only root can write becomes alsoOwner.
    const bool learn = alsoOwner == kOwnerOnTheWay && geteuid() == 0;
    if (alsoOwner == kOwnerOnTheWay)
        alsoOwner = static_cast<uid_t>(-1);
    if (path.empty() || path.front() != '/') {
        why = "is not an absolute path";
        errno = EINVAL;
        return -1;
    }
    // The names still to go, and whether each came from a link (a link that
    // leads to a missing folder leads nowhere: nothing is made there).
    struct Name {
        std::string text;
        bool fromLink;
    };
    std::deque<Name> left;
    for (std::string_view name : Names(std::string_view(path).substr(1)))
        left.push_back({std::string(name), false});
    UniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.Get() < 0)
        return -1;
    // Whether someone else may write in the folder at `at`.
    const auto shared = [](int fd) {
        struct stat info { };
        return fstat(fd, &info) != 0 || !IsOwnFolder(info.st_uid, info.st_mode, static_cast<uid_t>(-1));
    };
    int links = 0;
    bool sharedHere = shared(at.Get());
    while (!left.empty()) {
        const Name name = left.front();
        left.pop_front();
        if (name.text.empty() || name.text == ".")
            continue;
        struct stat info { };
        if (fstatat(at.Get(), name.text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !make || name.fromLink) {
                why = errno == ENOENT ? (name.fromLink ? "leads nowhere" : "does not exist")
                                      : "cannot be looked at";
                return -1;
            }
            // Made in a folder of alsoOwner's (by root for them), it is
            // theirs from the instant it exists.
            struct stat holder { };
            const bool theirs = alsoOwner != static_cast<uid_t>(-1) && alsoOwner != 0 && geteuid() == 0 &&
                fstat(at.Get(), &holder) == 0 && holder.st_uid == alsoOwner;
            const int dir = at.Get();
            const auto makeIt = [dir, &name, mode] { return mkdirat(dir, name.text.c_str(), mode); };
            const bool madeHere = (theirs ? MakeAs(alsoOwner, holder.st_gid, makeIt) : makeIt()) == 0;
            if (!madeHere && errno != EEXIST) {
                why = "cannot be made";
                return -1;
            }
            // One another process made meanwhile is not this call's.
            if (made && left.empty() && madeHere)
                *made = true;
            if (fstatat(at.Get(), name.text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                why = "cannot be looked at";
                return -1;
            }
            if (S_ISDIR(info.st_mode) && (info.st_uid == geteuid() || (madeHere && theirs))) {
                const int fd =
                    openat(at.Get(), name.text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    (void)fchmod(fd, mode); // the umask narrowed it
                    close(fd);
                }
            }
        }
        if (S_ISLNK(info.st_mode)) {
            // Only a link that no one else could have put there is followed.
            if (sharedHere) {
                why = "leads through a link in a folder other users can write";
                errno = ELOOP;
                return -1;
            }
            if (++links > 40) {
                why = "leads through too many links";
                errno = ELOOP;
                return -1;
            }
            std::string target(4096, '\0');
            const ssize_t length = readlinkat(at.Get(), name.text.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
                why = "cannot be looked at";
                return -1;
            }
            target.resize(static_cast<size_t>(length));
            std::vector<std::string_view> names =
                Names(target.front() == '/' ? std::string_view(target).substr(1) : std::string_view(target));
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                left.push_front({std::string(*it), true});
            // Names after a link's own names are not the link's.
            if (target.front() == '/') {
                at.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (at.Get() < 0)
                    return -1;
                sharedHere = shared(at.Get());
            }
            continue;
        }
        const int next = openat(at.Get(), name.text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            why = errno == ENOTDIR ? "is not a folder" : "cannot be opened";
            return -1;
        }
        UniqueFd entered(next);
        struct stat own { };
        if (fstat(entered.Get(), &own) != 0 || !S_ISDIR(own.st_mode)) {
            why = "is not a folder";
            errno = ENOTDIR;
            return -1;
        }
        if (learn && alsoOwner == static_cast<uid_t>(-1) && !sharedHere && own.st_uid != 0)
            alsoOwner = own.st_uid;
        // In a folder others can write, only a folder of this user's (or
        // root's) is entered: anything else there may have been planted.
        // alsoOwner's own folder is entered from a folder of theirs (or
        // ours) that no one else can write: theirs to lay out, never a plant.
        struct stat holder { };
        const bool fromTheirs = alsoOwner != static_cast<uid_t>(-1) && own.st_uid == alsoOwner &&
            fstat(at.Get(), &holder) == 0 && IsOwnFolder(holder.st_uid, holder.st_mode, alsoOwner);
        if (sharedHere && name.text != ".." && !IsOwner(own.st_uid, static_cast<uid_t>(-1)) && !fromTheirs) {
            why = "is owned by user " + std::to_string(own.st_uid) +
                " and lies in a folder other users can write";
            errno = EPERM;
            return -1;
        }
        sharedHere = !IsOwnFolder(own.st_uid, own.st_mode, static_cast<uid_t>(-1));
        at.Reset(entered.Release());
    }
    struct stat own { };
    if (fstat(at.Get(), &own) != 0)
        return -1;
    if (!IsOwner(own.st_uid, alsoOwner)) {
        why = "is owned by user " + std::to_string(own.st_uid);
        errno = EPERM;
        return -1;
    }
    if ((own.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "can be written by other users (mode " + ModeText(own.st_mode) + ")";
        errno = EPERM;
        return -1;
    }
    return openat(at.Get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
}

bool PathWithin(const std::string& path, const std::string& folder)
{
    return path == folder ||
        (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
}

bool LiesIn(int folder, int root)
{
    struct stat target { };
    if (fstat(root, &target) != 0)
        return false;
    UniqueFd up(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    // A bound on the depth, as on the links: no real tree is this deep.
    for (int level = 0; level < 4096 && up.Get() >= 0; ++level) {
        struct stat here { };
        if (fstat(up.Get(), &here) != 0)
            return false;
        if (here.st_dev == target.st_dev && here.st_ino == target.st_ino)
            return true;
        UniqueFd parent(openat(up.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above { };
        if (parent.Get() < 0 || fstat(parent.Get(), &above) != 0 ||
            (above.st_dev == here.st_dev && above.st_ino == here.st_ino))
            return false; // the top of the file system (or of this process's view of it)
        up.Reset(parent.Release());
    }
    return false;
}

void RemoveMadeFolder(int fd, const std::string& path)
{
    // Through the folder that holds it as it was opened (its ".."), and only
    // while its name there still holds that folder: nothing a link or a
    // folder swapped in on the way leads to is reached, and a folder another
    // put at the name stays. Only when empty (rmdir).
    const std::string leaf = path.substr(path.rfind('/') + 1);
    const UniqueFd parent(openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folder { };
    struct stat named { };
    if (!leaf.empty() && parent.Get() >= 0 && fstat(fd, &folder) == 0 &&
        fstatat(parent.Get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == folder.st_dev && named.st_ino == folder.st_ino)
        (void)unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR);
}

int OpenInstallationRoot(
    const std::string& path, bool make, mode_t mode, int flags, std::string& why, bool* made)
{
    return OpenOwnFolder(path, kOwnerOnTheWay, make, mode, why, made, flags);
}

int OpenWorkingFolder(int root, const std::string& rootPath, const std::string& path, bool make, mode_t mode,
    std::string& why, bool& inside, bool* made)
{
    why.clear();
    inside = false;
    if (made)
        *made = false;
    struct stat installation { };
    if (fstat(root, &installation) != 0) {
        why = "cannot be looked at";
        return -1;
    }
    // Root on an installation another user owns: what it makes in the
    // installation is theirs, and their folders outside it are taken as
    // theirs (OpenOwnFolder's alsoOwner), never through a link of theirs.
    const bool elevated = geteuid() == 0 && installation.st_uid != 0;
    const uid_t owner = installation.st_uid;
    if (path != rootPath && PathWithin(path, rootPath)) {
        inside = true;
        const std::string relative = path.substr(rootPath == "/" ? 1 : rootPath.size() + 1);
        int count = 0;
        UniqueFd fd(make ? MakeFoldersBeneath(root, relative, mode, elevated ? owner : static_cast<uid_t>(-1),
                               installation.st_gid, BeneathLinks::kRefuse, &count)
                         : OpenBeneath(root, relative, O_RDONLY | O_DIRECTORY, 0, BeneathLinks::kRefuse));
        const int error = errno;
        if (made)
            *made = count > 0;
        if (fd.Get() < 0) {
            why = error == ELOOP
                ? "is a symbolic link, or lies behind one, in the installation"
                : (error == ENOTDIR ? "is not a folder"
                                    : (error == ENOENT ? "does not exist" : "cannot be made or opened"));
            errno = error;
            return -1;
        }
        struct stat info { };
        if (fstat(fd.Get(), &info) != 0) {
            why = "cannot be looked at";
            return -1;
        }
        if (!IsOwnFolder(info.st_uid, info.st_mode, owner)) {
            why = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0
                ? "can be written by other users (mode " + ModeText(info.st_mode) + ")"
                : "is owned by user " + std::to_string(info.st_uid);
            errno = EPERM;
            return -1;
        }
        return fd.Release();
    }
    bool madeHere = false;
    UniqueFd fd(OpenOwnFolder(path, elevated ? owner : static_cast<uid_t>(-1), make, mode, why, &madeHere));
    if (made)
        *made = madeHere;
    if (fd.Get() < 0)
        return -1;
    struct stat folder { };
    const bool itself = fstat(fd.Get(), &folder) == 0 && folder.st_dev == installation.st_dev &&
        folder.st_ino == installation.st_ino;
    if (!itself && LiesIn(fd.Get(), root)) {
        // Named outside the installation, it would be worked in as a folder
        // outside while its files are the installation's. (The installation
        // itself under another name is for the caller to refuse: it is
        // another folder of the run.)
        if (madeHere)
            RemoveMadeFolder(fd.Get(), path);
        if (made)
            *made = false;
        why = "lies in the installation, but is named by a path that reaches it another way";
        errno = ELOOP;
        return -1;
    }
    return fd.Release();
}

} // namespace platform

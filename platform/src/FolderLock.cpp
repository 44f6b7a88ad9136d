#include "platform/FolderLock.h"

#include "platform/FdIo.h"
#include "platform/SelfPatch.h"
#include "platform/SystemInfo.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// How often a taker opens the lock file again after it locked one that its
// holder removed meanwhile; each round follows a release, so more than a
// few in a row means the lock keeps changing hands: busy.
constexpr int kTakeRounds = 16;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the lock file at its name when the name still leads to the file
// open as fd (a removal by name alone could hit the next holder's file).
void RemoveLockFile(int folder, const char* name, int fd)
{
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named))
        (void)unlinkat(folder, name, 0); // left behind, the next holder removes it
}

// Whether a lock file takes part in the locking: the installation owner's,
// and no one else may open it.
bool IsOwnersPrivateFile(const struct stat& st, uid_t owner)
{
    return st.st_uid == owner && (st.st_mode & 077) == 0;
}

// Who holds a flock on the file described by st: the process /proc/locks
// names for it ("process <pid> (<program>) of user <uid>", its real user in
// `uid`, `known` set), else the file's owner ("a process of user <uid>").
struct LockHolder {
    std::string text;
    bool known = false;
    uid_t uid = 0;
};
LockHolder DescribeHolder(const struct stat& st)
{
    LockHolder holder;
    if (FILE* locks = std::fopen("/proc/locks", "re")) {
        char line[512];
        while (holder.text.empty() && std::fgets(line, sizeof line, locks)) {
            char kind[32] = {};
            int pid = 0;
            unsigned major = 0;
            unsigned minor = 0;
            uintmax_t inode = 0;
            // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" and is skipped.
            if (std::sscanf(line, "%*d: %31s %*s %*s %d %x:%x:%ju", kind, &pid, &major, &minor, &inode) != 5)
                continue;
            if (std::string_view(kind) != "FLOCK" || pid <= 0 || inode != st.st_ino ||
                makedev(major, minor) != st.st_dev)
                continue;
            const std::string proc = "/proc/" + std::to_string(pid);
            char program[512];
            const ssize_t n = readlink((proc + "/exe").c_str(), program, sizeof program - 1);
            holder.text = "process " + std::to_string(pid);
            if (n > 0)
                holder.text += " (" + std::string(program, static_cast<size_t>(n)) + ")";
            holder.known = ProcessUser(pid, holder.uid);
            if (holder.known)
                holder.text += " of user " + std::to_string(holder.uid);
        }
        std::fclose(locks);
    }
    if (holder.text.empty())
        holder.text = "a process of user " + std::to_string(st.st_uid);
    return holder;
}

} // namespace

FolderLock::Result FolderLock::TryTake(int folder, const char* name)
{
    Release();
    m_holder.clear();
    const auto fail = [this](int error) {
        m_error = error;
        return Result::kFailed;
    };
    struct stat home;
    if (fstat(folder, &home) != 0)
        return fail(errno);
    // Only the installation's owner, or root acting as the owner, takes part.
    if (geteuid() != 0 && geteuid() != home.st_uid)
        return fail(EPERM);
    for (int round = 0; round < kTakeRounds; ++round) {
        bool created = false;
        UniqueFd fd;
        {
            // Made as the owner's file, private from the instant it exists.
            const OwnerScope owner(home.st_uid, home.st_gid);
            fd.Reset(OpenLockFileAt(folder, name, kFolderLockMode, created));
        }
        if (fd.Get() < 0) {
            // EAGAIN: made and removed again round after round, by holders
            // that come and go.
            if (errno == EAGAIN)
                return Result::kBusy;
            const int error = errno;
            // Another user's file that this user may not even open.
            struct stat there;
            if ((error == EACCES || error == EPERM) &&
                fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
                there.st_uid != home.st_uid) {
                m_holder = "a lock file of user " + std::to_string(there.st_uid);
                return fail(EBUSY);
            }
            return fail(error);
        }
        // A file this call made goes again when the lock cannot be had in
        // it: a refused run leaves nothing behind.
        const auto failHere = [&](int error) {
            if (created)
                RemoveLockFile(folder, name, fd.Get());
            return fail(error);
        };
        struct stat held;
        if (fstat(fd.Get(), &held) != 0)
            return failHere(errno);
        const bool ours = IsOwnersPrivateFile(held, home.st_uid);
        if (FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return failHere(errno);
            const LockHolder holder = DescribeHolder(held);
            m_holder = holder.text;
            if (ours)
                return Result::kBusy;
            // A file others may open takes no part in the locking: held by a
            // user who is neither the owner nor root, it is taken over at
            // once (its name removed, as its holder would, and the owner's
            // own made in the next round), so another user delays nothing.
            // Only the owner's or root's file is taken over: another user's
            // file in the folder is refused.
            if (holder.known && holder.uid != home.st_uid && holder.uid != 0 &&
                (held.st_uid == home.st_uid || held.st_uid == 0)) {
                RemoveLockFile(folder, name, fd.Get());
                continue;
            }
            // Held by the owner or root (a self-patch of an earlier version
            // at work) in the owner's or root's file: waited for. Another user's file,
            // or a holder that cannot be told: refused at once, the holder
            // named, never waited for.
            if (holder.known && (holder.uid == home.st_uid || holder.uid == 0) &&
                (held.st_uid == home.st_uid || held.st_uid == 0))
                return Result::kBusy;
            return fail(EBUSY);
        }
        struct stat named;
        if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // its holder removed it after this open
            return failHere(errno);
        }
        if (!SameFile(held, named) || held.st_nlink == 0)
            continue; // the file locked is not the one at the name any more
        // One name only: a second one would outlive the removal.
        if (held.st_nlink != 1)
            return failHere(EMLINK);
        // The holder removes the file on release, which takes writing in
        // the folder.
        if (faccessat(folder, ".", W_OK, AT_EACCESS) != 0)
            return failHere(errno);
        if (!ours) {
            // Left by an earlier version (0644) or made by another user: this
            // object holds it now, so it removes the name as its holder would,
            // and makes the owner's own file in the next round.
            RemoveLockFile(folder, name, fd.Get());
            continue;
        }
        m_folder = fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (m_folder < 0)
            return failHere(errno);
        m_fd = fd.Release();
        m_name = name;
        m_error = 0;
        return Result::kHeld;
    }
    return Result::kBusy;
}

void FolderLock::Release() noexcept
{
    if (m_fd < 0)
        return;
    RemoveLockFile(m_folder, m_name.c_str(), m_fd);
    close(m_fd);
    close(m_folder);
    m_fd = -1;
    m_folder = -1;
}

} // namespace platform

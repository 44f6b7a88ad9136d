#pragma once
// What the patch client and the self-patchers of one installation share
// besides the command line: the installation's one progress record and the
// one lock that guards it.
//
// Both lie in the installation folder itself, under the names below. So every
// actor who can patch the installation finds the same two files whoever and
// wherever it is: whatever patch folder a command names, whatever path (a
// link, "..", a bind of the folder) leads to the installation, with any
// runtime or temp folder in its environment, as the player or as root. Every
// open is relative to a descriptor of the installation folder and never
// follows a link at the name (an elevated run writes nothing through a link
// from the installation down).
//
// Who may take part: the installation's owner (the owner of its folder), and
// root, which then acts as that owner (OwnerScope): what it makes in the
// installation belongs to the owner, so a killed elevated run leaves nothing
// the player cannot replace or remove. The lock file is the owner's and 0600
// from the instant it is made, so no other user can open it, let alone flock
// it: another local user delays nothing. A lock file that is not the owner's
// or that other users may open (an earlier version made it 0644) takes no
// part: it is taken over (locked, then its name removed, as its holder would)
// when no one holds it, and refused otherwise. Another user (neither the
// owner nor root) cannot lock the installation. The record is no secret and
// stays 0644, the owner's; it is replaced by a rename in the folder.
//
// The lock is a FolderLock (FolderLock.h): flock(LOCK_EX) on the lock file,
// tried without waiting (the self-patcher does its own bounded wait), going
// with the descriptor; the lock file does not stay, and is left only by a
// killed holder, which the next holder removes. A folder this user cannot
// write, or whose file system has no flock, cannot be locked.

#include "platform/FolderLock.h"

#include <cerrno>
#include <string>
#include <sys/types.h>

namespace platform {

// The names in the installation folder, which the patch client keeps every
// list name off.
inline constexpr const char* kSelfPatchRecordName = ".renewer-progress";
// The record is written here whole, then renamed over the record.
inline constexpr const char* kSelfPatchRecordTemporaryName = ".renewer-progress.new";
inline constexpr const char* kSelfPatchLockName = ".renewer-lock";
// The folder inside a patch folder that holds, while a self-patch works, the
// installed files it replaced where backup/ keeps an earlier version. Its
// name is kept off the list names at the installation's root too.
inline constexpr const char* kSelfPatchKeepFolderName = ".renewer-kept";
// The folder in the installation that holds a self-patch's temporary names
// while it works (the next self-patch removes what a killed one left). Its
// name is kept off the list names at the installation's root too.
inline constexpr const char* kSelfPatchWorkFolderName = ".renewer-work";
// The mode of the record, whatever the umask: readable by every user who may
// patch the installation (it holds no secret).
inline constexpr unsigned kSelfPatchFileMode = 0644;
// The mode of the lock file: its owner's alone, from the instant it is made.
inline constexpr unsigned kSelfPatchLockMode = kFolderLockMode;

// While it lives, what this thread makes (files, folders, links) belongs to
// the given owner: for root acting on a folder another user owns, its file
// system identity is that user's (setfsuid/setfsgid, this thread only), so
// a new entry is that user's from the instant it exists and a kill leaves
// nothing root's behind; and root can do there only what that user could.
// For any other caller, or an owner that is root, nothing changes.
class OwnerScope {
public:
    OwnerScope(uid_t uid, gid_t gid) noexcept;
    // The owner of the folder open as `folder` (nothing changes when it
    // cannot be looked at).
    explicit OwnerScope(int folder) noexcept;
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;
    // Whether this thread now acts as another user.
    bool Active() const noexcept { return m_active; }

private:
    void Enter(uid_t uid, gid_t gid) noexcept;
    bool m_active = false;
    uid_t m_uid = 0; // the identity before
    gid_t m_gid = 0;
};

// Runs `make` (one call that makes one entry: mkdirat, openat with O_CREAT,
// symlinkat, ...; -1 with errno on failure) within an OwnerScope of uid and
// gid, so what it makes is theirs from the instant it exists. Where that user
// may not make it there (EACCES, EPERM: a folder an earlier run left root's),
// it is made once more as this process's user, and the caller gives it
// away. Without a scope (not root, or uid root) it is made once.
template <typename Make> int MakeAs(uid_t uid, gid_t gid, Make make)
{
    int error = 0;
    {
        const OwnerScope scope(uid, gid);
        const int made = make();
        if (made >= 0 || !scope.Active())
            return made;
        error = errno;
    }
    if (error != EACCES && error != EPERM) {
        errno = error;
        return -1;
    }
    return make();
}

// Opens the installation folder for the self-patch files (O_PATH: searching
// it is all that is needed, so a folder its owner cannot list, mode 0311,
// will do), as every patch run opens the installation's root
// (OpenInstallationRoot, Beneath.h): no link another user (or, run as root,
// the player) could have placed is followed on the way or at its name, and
// it must be this user's, root's or, run as root, the player's, writable by
// no one else. Returns the descriptor (the caller closes it), or -1 with
// errno (ENOTDIR: no folder) and, in `why` when given, what was refused.
[[nodiscard]] int OpenSelfPatchFolder(const std::string& applicationFolder, std::string* why = nullptr);

// One exclusive lock on an installation, held by this object: the
// FolderLock of kSelfPatchLockName in the installation folder.
class SelfPatchLock : public FolderLock {
public:
    // Locks the lock file in the installation folder open as `folder`,
    // making it (0600, the owner's) when missing. Never waits; the results
    // are FolderLock::TryTake's.
    Result TryTake(int folder);
};

} // namespace platform

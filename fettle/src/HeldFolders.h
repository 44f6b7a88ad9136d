#pragma once
// HeldFolders: the four folders of a patch run (application, temp, forward,
// backup), each opened once when a check starts and held until the next
// check. Every later step of the run (a download, a working copy, an
// installed file, a backup, a removal) reaches its file through these
// descriptors and plain names (platform/Beneath.h), so a folder swapped for
// a link, or a link planted on the way, after the check never redirects a
// step.
//
// Which folder is used (the self-patcher opens its folders by the same
// rule, platform::OpenInstallationRoot and OpenWorkingFolder, so the two
// decide alike):
//   - The application folder is opened by its path as a folder named from
//     outside: a link on the way is followed only where no other user (in
//     an elevated run: not the player either) could have placed it, and the
//     folder must be this user's, root's or, run as root, the player's,
//     writable by no one else.
//   - A working folder inside the installation (the defaults) is found, or
//     made, below the held application folder, with no link followed.
//   - A working folder elsewhere (-temp, -forward, -backup) is opened as one
//     of this user's (platform::OpenOwnFolder): no link planted in a folder
//     others can write is followed, and another user's folder is refused;
//     one that lies in the installation after all is refused.
//   - Every working folder must be owned by this user, root or the
//     installation's owner (inside the installation only), and be writable
//     by no one else. A working folder made here is made owner-only (0700).
//
// Links below the held folders: never followed in a working folder; in the
// installation never followed by an elevated run (root on an installation
// another user owns: that user may have placed links anywhere in it), and
// resolved as the system does otherwise (the installation's own layout), but
// only where no one else could have put them (BeneathLinks::kFollow).
// What an elevated run makes in the installation belongs to its owner, from
// the instant it exists (MakeIn).
//
// Paths given to the operations are full paths (FileInfo) inside one of the
// four folders; the innermost folder that holds a path lexically is the one
// it is reached from. A path in none of them gives EXDEV.

#include "corelib/CoreString.h"

#include <platform/Beneath.h>
#include <platform/FdIo.h>
#include <platform/SelfPatch.h>
#include <platform/Types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct PatchSettings;

class HeldFolders;

// While it lives, this thread works as the installation's owner in an
// elevated run (platform::OwnerScope: their file system identity, root's
// rights on files gone), and as itself otherwise. The dat library opens the
// dat files, its gamedata.ini and the folder it names by their paths, and
// the threads it starts inherit the identity of the thread that starts them:
// every call into it runs in one of these, so in an elevated run it reaches
// only what the player could reach and makes only what is the player's.
class AsInstallationOwner {
public:
    explicit AsInstallationOwner(const HeldFolders* folders);
    AsInstallationOwner(const AsInstallationOwner&) = delete;
    AsInstallationOwner& operator=(const AsInstallationOwner&) = delete;

private:
    std::optional<platform::OwnerScope> m_scope;
};

class HeldFolders {
public:
    enum Role : uint8_t {
        kApplication,
        kTemp,
        kForward,
        kBackup,
        kRoleCount
    };

    // Opens the folders of settings. Logs a line naming the folder and the
    // reason, and returns E_INVALIDARG, for a folder that is refused; the
    // error of the open for one that cannot be opened. Without `make` (a
    // check) a missing folder is left missing (Fd -1) and nothing is made;
    // with it (a job) missing folders are made. The folders `from` already
    // holds are kept as they are. Nothing is left made on failure.
    [[nodiscard]] static HRESULT Open(const PatchSettings& settings, std::shared_ptr<const HeldFolders>& out,
        bool make, const HeldFolders* from = nullptr);
    // Whether every folder is held.
    bool Complete() const noexcept;

    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;

    // Root on an installation another user owns.
    bool Elevated() const noexcept { return m_elevated; }
    uid_t Owner() const noexcept { return m_owner; }
    gid_t Group() const noexcept { return m_group; }
    int Fd(Role role) const noexcept { return m_fds[role].Get(); }
    platform::BeneathLinks Links(Role role) const noexcept;
    // Whether the folder lies in the installation (the application folder
    // itself does).
    bool InInstallation(Role role) const noexcept { return m_inInstallation[role]; }

    // The folder that holds path and the names below it ("" for the folder
    // itself). False when none does.
    bool Locate(const CoreWString& path, Role& role, std::string& relative) const;
    // The names of path below the folder of `role`; false when it lies
    // elsewhere.
    bool RelativeIn(Role role, const CoreWString& path, std::string& relative) const;
    // The folder's full path.
    const CoreWString& PathOf(Role role) const noexcept { return m_widePaths[role]; }

    // openat of path through its folder (O_CLOEXEC added); -1 with errno.
    [[nodiscard]] int Open(const CoreWString& path, int flags, mode_t mode = 0) const;
    // The folder holding path's entry, and the entry's name; -1 with errno.
    [[nodiscard]] int OpenParent(const CoreWString& path, std::string& leaf) const;
    // fstatat of the entry itself (a link is not followed): 0 or errno.
    [[nodiscard]] int Look(const CoreWString& path, struct stat& info) const;
    // Makes the folders between path's folder and path's parent that are
    // missing; in a working folder a link found where a folder belongs is
    // removed and a real folder made in its place. Returns the parent's
    // descriptor, or -1 with errno (ENOTDIR for something else in the way).
    [[nodiscard]] int MakeParent(const CoreWString& path, std::string& leaf) const;
    // The same for the names `relative` below the folder of `role`.
    [[nodiscard]] int MakeParentIn(Role role, const std::string& relative, std::string& leaf) const;
    // Runs `make` (one call that makes an entry in a folder of `role`:
    // mkdirat, openat with O_CREAT, symlinkat; -1 with errno) as the
    // installation's owner in an elevated run when that folder lies in the
    // installation, so the entry is the owner's from the instant it exists
    // (platform::MakeAs; where the owner may not write, as root, and
    // GiveAway gives it after). As it is otherwise.
    template <typename Make> [[nodiscard]] int MakeIn(Role role, Make make) const
    {
        return m_elevated && OwnersFolder(role) ? platform::MakeAs(m_owner, m_group, make) : make();
    }
    // Whether what is made in the folder of `role` is the installation
    // owner's in an elevated run: the folder lies in the installation, or is
    // a working folder elsewhere that the owner owns (one made in a folder
    // of the owner's is made as theirs), where the player must write next.
    bool OwnersFolder(Role role) const noexcept { return m_inInstallation[role] || m_ownersOutside[role]; }
    // Gives a file or folder made in `role` to the installation's owner in
    // an elevated run, when that folder is the owner's (OwnersFolder): 0 or
    // errno. Nothing to do otherwise.
    [[nodiscard]] int GiveAway(int fd, Role role) const;
    // The same for a file about to be installed, wherever it was made.
    [[nodiscard]] int GiveToOwner(int fd) const;

    // Removes the working folders Open made, when still empty (an open
    // refused after some were made).
    void RemoveMade() const;

private:
    HeldFolders() = default;

    std::array<platform::UniqueFd, kRoleCount> m_fds;
    std::array<std::string, kRoleCount> m_paths; // full, UTF-8
    std::array<CoreWString, kRoleCount> m_widePaths;
    std::array<bool, kRoleCount> m_inInstallation{};
    std::array<bool, kRoleCount> m_ownersOutside{};
    std::array<bool, kRoleCount> m_made{};
    bool m_elevated = false;
    uid_t m_owner = 0;
    gid_t m_group = 0;
};

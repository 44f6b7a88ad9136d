#pragma once
// What the launcher makes in its installation (the launcher folder and below:
// the downloads' folders and files, the working folders it hands the patch
// client) belongs to the installation's owner from the instant it exists.
// The launcher relaunches itself as root after a permission error (an
// installer that failed, a folder it could not write); whatever that run
// made as root 0755 in a player's installation, the player could no longer
// replace or remove, and their next download asked for elevation again.
//
// Run as root in a folder another user owns, each entry is made with that
// user's file system identity (platform::OwnerScope, this thread only),
// so a kill leaves nothing of root's behind; where that user may not make it
// (a folder an earlier run left root's) it is made as root and given to the
// owner at once. Otherwise (not root, or an installation root owns) entries
// are made as always. Any thread; keeps no state.

#include <sys/types.h>

namespace installation_maker {

// Whom what is made in the installation belongs to.
struct Maker {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Whether entries are made as another user (this process runs as root,
    // the installation is another user's).
    bool Active() const { return uid != static_cast<uid_t>(-1); }
};

// The maker for the installation whose folder is open as `installation`:
// its owner while this process runs as root and the folder is another
// user's; inactive otherwise.
[[nodiscard]] Maker MakerOf(int installation);

// mkdirat(folder, name, mode) as the maker's: 0, or -1 with errno. The
// folder is its own from the instant it exists, or (made as root where the
// owner may not) given to the owner before this returns, unless something
// else was put at the name meanwhile (EPERM: it is neither changed nor
// given away).
[[nodiscard]] int MakeFolder(const Maker& maker, int folder, const char* name, mode_t mode);

// openat(folder, name, flags, mode) for a new file (flags hold O_CREAT and
// O_EXCL) as the maker's: the descriptor, or -1 with errno. A file made as
// root where the owner may not make it is given to the owner through the
// descriptor.
[[nodiscard]] int MakeFile(const Maker& maker, int folder, const char* name, int flags, mode_t mode);

} // namespace installation_maker

#pragma once
// Names below a folder held open. A folder is opened once; every later step
// below it goes through that descriptor and plain names, so a folder or link
// someone swaps in under a name afterwards can never redirect a step.
//
// A relative path here is a '/'-separated list of plain names: not absolute,
// no empty, "." or ".." part (EINVAL otherwise). "" names the folder itself.
//
// Links below the folder (BeneathLinks):
//   kRefuse  none is followed, on the way or at the end: openat2 with
//            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
//            else one openat(O_NOFOLLOW) per name; a link met gives ELOOP.
//            An O_PATH | O_NOFOLLOW open of a link at the end gives the link
//            itself, as openat2 does.
//   kFollow  names resolve as the system resolves them, relative to the
//            folder (for a folder whose links are its owner's own layout),
//            one name at a time: a link is followed only where it lies in a
//            folder no one but this user (or root) can change; one in a
//            folder others may write or own may have been planted, and gives
//            ELOOP.
// Every descriptor made is close-on-exec; the caller closes it.

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

enum class BeneathLinks {
    kRefuse,
    kFollow,
};

// Whether relative is a path of plain names (see above).
[[nodiscard]] bool IsPlainRelativePath(std::string_view relative);

// Opens `relative` below the folder open as `folder`, with openat's flags and
// mode. -1 with errno: EINVAL for a path that is not plain names, ELOOP for a
// link (kRefuse), else the open's error.
[[nodiscard]] int OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode = 0,
    BeneathLinks links = BeneathLinks::kRefuse);

// Opens the folder that holds relative's last name (O_DIRECTORY, as
// OpenBeneath) and gives that name in `leaf`, for the calls that act on the
// entry itself (fstatat with AT_SYMLINK_NOFOLLOW, unlinkat, renameat2,
// linkat, mkdirat, readlinkat). EINVAL for "".
[[nodiscard]] int OpenParentBeneath(
    int folder, std::string_view relative, std::string& leaf, BeneathLinks links = BeneathLinks::kRefuse);

// Makes each missing folder of relative below folder with mode (exactly:
// the umask does not narrow it, nothing widens it later) and, unless owner
// is (uid_t)-1, gives it to owner and group; then opens the last one
// (O_RDONLY | O_DIRECTORY). What stands in the way and is no folder gives
// ENOTDIR (a link: ELOOP with kRefuse). `made` (when given) counts the
// folders this call made.
[[nodiscard]] int MakeFoldersBeneath(int folder, std::string_view relative, mode_t mode, uid_t owner = -1,
    gid_t group = -1, BeneathLinks links = BeneathLinks::kRefuse, int* made = nullptr);

// Whether the folder open as `made`, just made in the folder open as
// `holder` for `owner` ((uid_t)-1: for this process's user), is one the
// maker can have made: the owner's, or made by this process where no one
// but root can change the holder. Anything else was put at the name since
// it was made (swapped in), and must be neither changed nor given away.
[[nodiscard]] bool MadeAsAskedFor(int holder, int made, uid_t owner);

// The owner an OpenOwnFolder walk learns on its way (as `alsoOwner`): run
// as root, the owner of the first folder of another user that the walk
// enters from a folder no one but root can write (/home/player from /home):
// the user whose folders these are, the player an elevated run works for.
// From then on their folders are entered from theirs, as alsoOwner's are.
// For any other caller it is none ((uid_t)-1).
inline constexpr uid_t kOwnerOnTheWay = static_cast<uid_t>(-2);

// Opens a folder named by an absolute path from outside (a setting, a
// command line), as a folder of this user's: every name on the way is
// looked at before it is used. A link is followed only where it lies in a
// folder no other user can write; in a folder others can write (/tmp) only a
// real folder owned by this user or root is entered, and a folder of
// `alsoOwner`'s only from a folder of theirs (or ours) no one else can write. The folder
// itself must be owned by this user, root or `alsoOwner` (unless (uid_t)-1)
// and be writable by no one else (no group or other write bit). With `make`,
// a missing folder at the end of the path (and missing ones on the way) is
// made with `mode` exactly, never through a link; run as root, one made in a
// folder `alsoOwner` owns is theirs from the instant it exists. Returns an
// O_DIRECTORY descriptor opened with `flags` (O_RDONLY, or O_PATH for a
// folder its owner may search but not list), or -1 with errno and, in `why`, a sentence saying
// what was refused ("is owned by user 65534", "can be written by other users
// (mode 0777)", "leads through a link in a folder other users can write",
// ...). `made` (when given) is set when this call made the folder itself.
[[nodiscard]] int OpenOwnFolder(const std::string& path, uid_t alsoOwner, bool make, mode_t mode,
    std::string& why, bool* made = nullptr, int flags = O_RDONLY);

// The folders a patch run works in (the patch client, the command-line
// patcher and the self-patcher decide alike through these two): each is
// this user's, root's or (inside the installation) the installation
// owner's, writable by no one else, and reached by no link another user
// could have placed, on the way to it either; run as root on another
// user's installation (an elevated run), by no link that user could have
// placed either.
//
// The installation's root, named by an absolute path: OpenOwnFolder with
// the owner learned on the way (kOwnerOnTheWay), so run as root it may be
// the player's, reached from folders only root can write and the player's
// own, never through a link in a folder of the player's (the player's link
// at the root's own name leads nowhere). Its owner is the installation's.
[[nodiscard]] int OpenInstallationRoot(
    const std::string& path, bool make, mode_t mode, int flags, std::string& why, bool* made = nullptr);

// A working folder of the run on the installation open as `root`, whose
// full path is `rootPath` ('/'-separated, no "." or ".." part; `path` the
// same). One named below rootPath is opened below `root` with no link
// followed (kRefuse; with `make`, missing folders are made with `mode`, as
// the installation's owner in an elevated run) and must be this user's,
// root's or the installation owner's; any other with OpenOwnFolder (in an
// elevated run the owner's folders are taken as theirs), and must not lie
// below the installation's root (it would be reached there another way than
// through it: ELOOP; the root itself under another name is the caller's to
// refuse, as a working folder that is another folder of the run). `inside` tells which. -1 with errno and
// `why` as OpenOwnFolder (ENOENT for a folder missing without `make`). `made` is set when this call made a
// folder (inside the installation: any on the way).
[[nodiscard]] int OpenWorkingFolder(int root, const std::string& rootPath, const std::string& path, bool make,
    mode_t mode, std::string& why, bool& inside, bool* made = nullptr);

// Whether the folder open as `folder` is the folder open as `root` or lies
// below it (its ".." followed up to the file system's root).
[[nodiscard]] bool LiesIn(int folder, int root);

// Removes the folder open as `fd`, whose full path is `path`, when it is
// empty: through the folder that holds it as it was opened (its ".."), and
// only while its name there still holds that folder, so nothing a link or a
// folder swapped in on the way leads to is reached.
void RemoveMadeFolder(int fd, const std::string& path);

// Whether `path` is `folder` or lies below it, by the text of both
// ('/'-separated full paths, no "." or ".." part).
[[nodiscard]] bool PathWithin(const std::string& path, const std::string& folder);

// Whether a folder with this owner and mode is one only this user (or root,
// or alsoOwner) can change.
[[nodiscard]] bool IsOwnFolder(uid_t owner, mode_t mode, uid_t alsoOwner);

#if defined(ELD_TEST_HOOKS)
// Makes OpenBeneath walk one name at a time as on a kernel without openat2.
void SetBeneathWithoutOpenat2(bool walk);
#endif

} // namespace platform

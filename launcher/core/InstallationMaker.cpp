/*
 * Makes folders and files in an installation so they belong to its owner: MakerOf decides from the
 * effective user and the folder's owner whether to make entries as another user, and MakeFolder
 * and MakeFile then call mkdirat or openat directly or through platform::MakeAs, handing the entry
 * to the owner with fchown when it does not already belong to them.
 */
#include "core/InstallationMaker.h"

#include "platform/Beneath.h"
#include "platform/FdIo.h"
#include "platform/SelfPatch.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installation_maker {

Maker MakerOf(int installation)
{
    struct stat st { };
    // Not root, a folder fstat cannot read, or a root-owned installation all give the inactive
    // Maker.
    if (::geteuid() != 0 || ::fstat(installation, &st) != 0 || st.st_uid == 0)
        return Maker();
    return Maker{st.st_uid, st.st_gid};
}

int MakeFolder(const Maker& maker, int folder, const char* name, mode_t mode)
{
    const auto make = [folder, name, mode] { return ::mkdirat(folder, name, mode); };
    if (!maker.Active())
        return make();
    if (platform::MakeAs(maker.uid, maker.gid, make) != 0)
        return -1;
    // O_NOFOLLOW keeps a symbolic link put at the name from being checked and given away.
    const platform::UniqueFd made(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (made.Get() < 0 || ::fstat(made.Get(), &st) != 0)
        return -1;
    if (st.st_uid == maker.uid)
        return 0;
    // Made as root where the owner could not: given away, unless another
    // folder was put at the name since.
    if (!platform::MadeAsAskedFor(folder, made.Get(), maker.uid)) {
        errno = EPERM;
        return -1;
    }
    return ::fchown(made.Get(), maker.uid, maker.gid);
}

int MakeFile(const Maker& maker, int folder, const char* name, int flags, mode_t mode)
{
    const auto make = [folder, name, flags, mode] { return ::openat(folder, name, flags, mode); };
    if (!maker.Active())
        return make();
    // A failed make leaves fd at -1, which skips the checks and is returned.
    const int fd = platform::MakeAs(maker.uid, maker.gid, make);
    struct stat st { };
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != maker.uid &&
        ::fchown(fd, maker.uid, maker.gid) != 0) {
        // errno is saved before close and unlinkat can change it; the file is removed so no
        // root-owned file stays.
        const int error = errno;
        ::close(fd);
        (void)::unlinkat(folder, name, 0);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace installation_maker

/*
 * Lets a root process act on files as a folder's owner by switching the filesystem uid and gid for
 * one scope, and opens the application folder as an O_PATH descriptor and takes its self-patch
 * lock. OwnerScope switches only while root and for a non-root owner, and undoes the switch in its
 * destructor.
 */
#include "platform/SelfPatch.h"

#include "platform/Beneath.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

OwnerScope::OwnerScope(uid_t uid, gid_t gid) noexcept
{
    Enter(uid, gid);
}

OwnerScope::OwnerScope(int folder) noexcept
{
    struct stat st;
    if (fstat(folder, &st) == 0)
        Enter(st.st_uid, st.st_gid);
}

void OwnerScope::Enter(uid_t uid, gid_t gid) noexcept
{
    // Only root can switch, and a root owner needs no switch.
    if (geteuid() != 0 || uid == 0)
        return;
    // setfsgid/setfsuid answer the value before; -1 changes nothing and
    // tells whether the change took.
    m_gid = static_cast<gid_t>(setfsgid(gid));
    m_uid = static_cast<uid_t>(setfsuid(uid));
    m_active = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
    // On failure both ids go back, so no half switch remains.
    if (!m_active) {
        (void)setfsuid(m_uid);
        (void)setfsgid(m_gid);
    }
}

OwnerScope::~OwnerScope()
{
    if (!m_active)
        return;
    // The user first: back to root, the file capabilities return.
    (void)setfsuid(m_uid);
    (void)setfsgid(m_gid);
}

int OpenSelfPatchFolder(const std::string& applicationFolder, std::string* why)
{
    std::string refused;
    const int fd = OpenInstallationRoot(applicationFolder, false, 0, O_PATH, refused);
    if (why)
        *why = refused;
    return fd;
}

SelfPatchLock::Result SelfPatchLock::TryTake(int folder)
{
    return FolderLock::TryTake(folder, kSelfPatchLockName);
}

} // namespace platform

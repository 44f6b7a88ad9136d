#include "platform/NamedMutex.h"

#include "platform/FdIo.h"
#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A folder this user made for itself alone: a real folder (not a link), owned
// by the effective user, with no access for group or others.
bool IsPrivateFolder(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string EnsurePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return IsPrivateFolder(path) ? path : std::string();
}

bool IsValidName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace

std::string NamedObjectDir()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return EnsurePrivateFolder(std::string(runtime) + "/" + kGameFolderName);
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    return EnsurePrivateFolder(base + "/" + kGameFolderName + "-" + std::to_string(geteuid()));
}

namespace {

// The lock file of a valid name, opened; -1 when the name or the folder fails.
int OpenNamedLockFile(std::string_view name)
{
    if (!IsValidName(name))
        return -1;
    const std::string dir = NamedObjectDir();
    if (dir.empty())
        return -1;
    const std::string path = dir + "/" + std::string(name) + ".lock";
    return platform::OpenLockFile(path.c_str(), 0600);
}

} // namespace

NamedMutex::Result NamedMutex::Create(std::string_view name)
{
    Close();
    const int fd = OpenNamedLockFile(name);
    if (fd < 0)
        return Result::Failed;
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        close(fd);
        return taken ? Result::AlreadyExists : Result::Failed;
    }
    m_fd = fd;
    return Result::Created;
}

bool NamedMutex::Wait(std::string_view name)
{
    Close();
    const int fd = OpenNamedLockFile(name);
    if (fd < 0)
        return false;
    if (FlockRetrying(fd, LOCK_EX) != 0) {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void NamedMutex::Close() noexcept
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

} // namespace platform

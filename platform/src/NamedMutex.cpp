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

std::string NamedObjectDir(std::string* passedOver)
{
    if (passedOver)
        passedOver->clear();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Never another user's: an elevated run keeps the player's runtime
    // folder for the display, and would make its folder there as root.
    struct stat st { };
    if (runtime && runtime[0] == '/' && (stat(runtime, &st) != 0 || st.st_uid == geteuid()))
        return EnsurePrivateFolder(std::string(runtime) + "/" + kGameFolderName);
    return PrivateTemporaryFolder(passedOver);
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
    return m_file.Keep(fd) ? Result::Created : Result::Failed;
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
    return m_file.Keep(fd);
}

} // namespace platform

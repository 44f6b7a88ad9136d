#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string TrimSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A relative XDG value is invalid by the XDG rules and is ignored.
std::string AbsoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return TrimSlashes(value);
}

// Without HOME and without an entry in the user list the per-user folders go
// into a folder of this user's own in the temporary folder, never into the
// temporary folder itself, where any local user may make the folders they
// name first (and links in them). When another user has taken that name
// too, a folder that does not exist: nothing is written anywhere.
std::string HomeDir()
{
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return TrimSlashes(pw->pw_dir);
    const std::string own = PrivateTemporaryFolder();
    return own.empty() ? "/nonexistent" : own;
}

std::string XdgOrHome(const char* name, const char* underHome)
{
    std::string dir = AbsoluteEnv(name);
    if (!dir.empty())
        return dir;
    return HomeDir() + underHome;
}

// The owner of the folder `path` leads to or, where it does not exist, of
// the nearest folder above it that does; -1 when that cannot be asked.
uid_t OwnerOfNearest(std::string path)
{
    for (;;) {
        struct stat st { };
        if (stat(path.c_str(), &st) == 0)
            return st.st_uid;
        const size_t slash = path.find_last_of('/');
        if ((errno != ENOENT && errno != ENOTDIR) || slash == std::string::npos || path == "/")
            return static_cast<uid_t>(-1);
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

} // namespace

namespace {

// Whether path is a real folder (not a link) of this user's closed to everyone else.
bool IsPrivateFolder(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0;
}

} // namespace

std::vector<std::string> KeepElevatedRunInItsOwnFolders()
{
    std::vector<std::string> changed;
    if (geteuid() != 0)
        return changed;
    for (const char* name :
        {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DOCUMENTS_DIR"}) {
        const std::string value = AbsoluteEnv(name);
        if (!value.empty() && OwnerOfNearest(value) != 0) {
            unsetenv(name);
            changed.emplace_back(name);
        }
    }
    const std::string home = AbsoluteEnv("HOME");
    if (!home.empty() && OwnerOfNearest(home) != 0) {
        const passwd* pw = getpwuid(0);
        if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
            setenv("HOME", pw->pw_dir, 1);
        else
            unsetenv("HOME");
        changed.emplace_back("HOME");
    }
    return changed;
}

std::string EnsurePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return IsPrivateFolder(path) ? path : std::string();
}

std::string PrivateTemporaryFolder(std::string* passedOver)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = (tmp && tmp[0] == '/' ? TrimSlashes(tmp) : "/tmp") + "/" + kGameFolderName +
        "-" + std::to_string(geteuid());
    const auto name = [&base](
                          int choice) { return choice == 0 ? base : base + "." + std::to_string(choice); };
    std::string found;
    // One of ours already there first, so that every process of this user
    // uses the same folder whichever names another user takes or frees
    // meanwhile; then the first that can be made.
    for (int choice = 0; found.empty() && choice < kPrivateTemporaryNames; ++choice) {
        if (IsPrivateFolder(name(choice)))
            found = name(choice);
    }
    for (int choice = 0; found.empty() && choice < kPrivateTemporaryNames; ++choice)
        found = EnsurePrivateFolder(name(choice));
    if (passedOver)
        *passedOver = found == base ? std::string() : base;
    return found;
}

std::string LocalAppDataDir()
{
    return XdgOrHome("XDG_DATA_HOME", "/.local/share");
}

std::string GameAppDataDir()
{
    return LocalAppDataDir() + "/" + kGameFolderName;
}

std::string DocumentsDir()
{
    return XdgOrHome("XDG_DOCUMENTS_DIR", "/Documents");
}

std::string ConfigDir()
{
    return XdgOrHome("XDG_CONFIG_HOME", "/.config");
}

bool MakeFolderPath(const std::string& path, mode_t mode)
{
    for (size_t next = path.find('/', 1);; next = path.find('/', next + 1)) {
        const std::string folder = path.substr(0, next);
        if (!folder.empty() && mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (next == std::string::npos)
            break;
    }
    struct stat st { };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace platform

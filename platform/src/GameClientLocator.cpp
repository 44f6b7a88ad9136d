#include "platform/GameClientLocator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

// The resolved path of `path`, or "" when it cannot be resolved.
std::string Resolved(const std::string& path)
{
    struct Free {
        void operator()(char* text) const { free(text); }
    };
    const std::unique_ptr<char, Free> resolved(realpath(path.c_str(), nullptr));
    return resolved ? std::string(resolved.get()) : std::string();
}

// A /proc entry name that is a process id; 0 otherwise.
int64_t ProcessId(const char* name)
{
    if (name[0] < '1' || name[0] > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(name, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value <= 0)
        return 0;
    return static_cast<int64_t>(value);
}

// The executable of process `pid`, as the kernel names it; "" when it cannot
// be read (another user's process, a kernel thread, or gone).
std::string Executable(int64_t pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(size));
}

} // namespace

int64_t FindGameClientProcess(const std::string& folder, const std::string& programFileName)
{
    if (programFileName.empty() || programFileName.find('/') != std::string::npos)
        return 0;
    const std::string base = Resolved(folder);
    if (base.empty())
        return 0;
    const std::string prefix = base == "/" ? base : base + "/";

    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
    if (!proc)
        return 0;
    const int64_t self = static_cast<int64_t>(getpid());
    const uid_t user = getuid();
    int64_t found = 0;
    while (const dirent* entry = readdir(proc.get())) {
        const int64_t pid = ProcessId(entry->d_name);
        if (pid == 0 || pid == self)
            continue;
        struct stat info { };
        if (stat(("/proc/" + std::string(entry->d_name)).c_str(), &info) != 0 || info.st_uid != user)
            continue;
        const std::string executable = Executable(pid);
        // A replaced or deleted file reads " (deleted)" at the end: no longer
        // this installation's program.
        if (executable.empty() || executable.compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t slash = executable.rfind('/');
        if (executable.compare(slash + 1, std::string::npos, programFileName) != 0)
            continue;
        if (pid > found)
            found = pid;
    }
    return found;
}

} // namespace platform

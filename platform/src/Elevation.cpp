/*
 * Starts a given absolute program through pkexec once pkexec is found on $PATH and a display is
 * set for its password prompt. StartElevated builds a plain argument array that runs /usr/bin/env
 * under pkexec. The display variables are handed on as NAME=value arguments, because pkexec clears
 * the environment. It spawns the child without waiting for it and hands back its pid. IsElevated
 * only compares the effective user id with root.
 */
#include "platform/Elevation.h"

#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// The display variables a graphical program needs after pkexec has cleared
// its environment.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

// True only when the variable is set to a non-empty string, so an empty DISPLAY counts as unset.
bool HasValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Looks a program up in $PATH the way a shell would; empty when not found.
std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::string dirs = path;
    size_t start = 0;
    // With <=, a trailing colon yields one last empty entry. Empty and relative entries are
    // skipped, so the current folder is never searched. Example: PATH "/bin::/usr/bin" tries /bin,
    // skips the empty part, then tries /usr/bin.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Callers pass null when they do not want the message.
void SetText(std::string* out, std::string text)
{
    if (out != nullptr)
        *out = std::move(text);
}

} // namespace

bool IsElevated() noexcept
{
    return geteuid() == 0;
}

bool CanElevate(std::string* why)
{
    if (FindInPath("pkexec").empty()) {
        SetText(why, "Elevation is not available: pkexec was not found.");
        return false;
    }
    if (!HasValue("DISPLAY") && !HasValue("WAYLAND_DISPLAY")) {
        SetText(why, "Elevation is not available: no display is set for the password prompt.");
        return false;
    }
    return true;
}

[[nodiscard]] bool StartElevated(const std::string& program, std::string* error, pid_t* pid)
{
    // CanElevate fills error itself when it refuses.
    if (!CanElevate(error))
        return false;
    if (program.empty() || program[0] != '/') {
        SetText(error, "Elevation failed: the program path is not absolute.");
        return false;
    }

    // pkexec <env> NAME=value... <program>: an argument array, never a shell.
    std::vector<std::string> args = {FindInPath("pkexec"), "/usr/bin/env"};
    for (const char* name : kDisplayVariables) {
        if (HasValue(name))
            args.push_back(std::string(name) + "=" + std::getenv(name));
    }
    args.push_back(program);
    // argv points into the strings held by args, so args must outlive the spawn call; the trailing
    // null ends the array.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    // argv[0] is the absolute path FindInPath returned, so no PATH search happens here. The child
    // gets this process's environment, and nothing here waits for it.
    const int rc = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        SetText(error, std::string("Elevation failed: pkexec could not be started: ") + std::strerror(rc));
        return false;
    }
    if (pid != nullptr)
        *pid = child;
    return true;
}

} // namespace platform

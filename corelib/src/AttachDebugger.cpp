/*
 * Starts a debugger named by a registry string and waits for it to attach to this process.
 * IsDebuggerPresent decides whether the process is traced by reading TracerPid from
 * /proc/self/status. BuildDebuggerCommand expands at most two printf-style integer conversions in
 * the string, giving the process id to the first and the event handle to the second. It then
 * splits the result into arguments and demands an absolute program path. AttachDebugger spawns
 * that program, lets it trace this process and polls until it attaches, exits or the wait runs
 * out.
 */
#include "corelib/AttachDebugger.h"

#include "corelib/CThread.h"
#include "corelib/CmdLineParser.h"
#include "corelib/Debug.h"

#include <platform/Registry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr uint32_t kMaxDebuggerText = 260;
constexpr uint32_t kMaxIntegerConversions = 2;
constexpr uint32_t kPollIntervalMs = 50;

// Formats one integer conversion (flags, width and precision as written,
// the length replaced by "ll") with value.
std::string FormatInteger(const std::string& flagsWidth, char conversion, uint64_t value)
{
    // Every length modifier becomes "ll" so one 64-bit argument fits all forms: flags "08" with
    // 'x' and 255 give "%08llx", which prints "000000ff".
    const std::string format = "%" + flagsWidth + "ll" + conversion;
    char text[64];
    if (conversion == 'd' || conversion == 'i')
        std::snprintf(text, sizeof text, format.c_str(), static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, format.c_str(), static_cast<unsigned long long>(value));
    return text;
}

} // namespace

bool IsDebuggerPresent()
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    size_t used = 0;
    ssize_t n;
    // Reads until the buffer is full or end of file, retrying on EINTR and keeping one byte for
    // the terminator.
    while (used < sizeof text - 1 &&
        ((n = read(fd, text + used, sizeof text - 1 - used)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            used += static_cast<size_t>(n);
    }
    close(fd);
    text[used] = '\0';
    // The leading newline makes the match start a line. The offset 11 skips the newline,
    // "TracerPid" and the colon, and strtol skips the blank before the number; any nonzero id
    // means a tracer is present.
    const char* line = std::strstr(text, "\nTracerPid:");
    return line && std::strtol(line + 11, nullptr, 10) != 0;
}

std::optional<std::vector<std::string>> BuildDebuggerCommand(
    const std::string& text, uint32_t pid, uint64_t eventHandle)
{
    const uint64_t values[kMaxIntegerConversions] = {pid, eventHandle};
    uint32_t used = 0;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            line.push_back(text[i]);
            continue;
        }
        // "%%" gives a literal percent sign and consumes no value.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            line.push_back('%');
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conversion, integers only.
        size_t p = i + 1;
        std::string flagsWidth;
        while (p < text.size() && std::strchr("-+ #0", text[p]))
            flagsWidth.push_back(text[p++]);
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (p >= text.size() || text[p] != '.')
                    break;
                flagsWidth.push_back(text[p++]);
            }
            size_t digits = 0;
            // Width and precision take at most three digits each.
            while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 3) {
                flagsWidth.push_back(text[p++]);
                ++digits;
            }
        }
        if (text.compare(p, 3, "I64") == 0 || text.compare(p, 3, "I32") == 0)
            p += 3;
        else if (text.compare(p, 2, "ll") == 0 || text.compare(p, 2, "hh") == 0)
            p += 2;
        else if (p < text.size() && std::strchr("lhI", text[p]))
            p += 1;
        // A conversion other than d, i, u, x, X or o, a trailing '%', or a third conversion
        // rejects the whole string. For example, "/usr/bin/gdb -p %ld" with pid 1234 becomes
        // "/usr/bin/gdb -p 1234".
        if (p >= text.size() || !std::strchr("diuxXo", text[p]) || used == kMaxIntegerConversions)
            return std::nullopt;
        line += FormatInteger(flagsWidth, text[p], values[used++]);
        i = p;
    }
    CDynArray<CoreString> split;
    // The program must be an absolute path, because posix_spawn runs argv[0] as given without
    // searching PATH.
    if (!SplitCommandLineA(line.c_str(), split) || split.IsEmpty() || split[0].Data()[0] != '/')
        return std::nullopt;
    std::vector<std::string> arguments;
    for (const CoreString& argument : split)
        arguments.emplace_back(argument.Data());
    return arguments;
}

[[nodiscard]] bool AttachDebugger(uint32_t waitMs)
{
    if (IsDebuggerPresent())
        return true;
    const std::optional<std::string> text = platform::RegistryReadString(
        platform::RegistryHive::LocalMachine, kAeDebugKey, kAeDebugValue, kMaxDebuggerText);
    if (!text || text->empty())
        return false;
    std::optional<std::vector<std::string>> command =
        BuildDebuggerCommand(*text, static_cast<uint32_t>(getpid()), 0);
    if (!command)
        return false;
    std::vector<char*> argv;
    for (std::string& argument : *command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t debugger = -1;
    if (posix_spawn(&debugger, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    // Only the debugger we started may trace us (not any process of the user).
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(debugger), 0, 0, 0);
    bool attached = false;
    // A person starts the debugger: a crash report waiting here is not stuck.
    const Debug::ReportWatchdogPause pause;
    // Polls every 50 ms; a waitMs of 0 skips the loop and leaves only the final check.
    for (uint32_t waited = 0; waited < waitMs; waited += kPollIntervalMs) {
        attached = IsDebuggerPresent();
        if (attached)
            break;
        int status;
        // WNOHANG reaps a debugger that has already exited without blocking the wait.
        if (waitpid(debugger, &status, WNOHANG) == debugger)
            break; // it ended without attaching
        CoreSleep(kPollIntervalMs);
    }
    attached = attached || IsDebuggerPresent();
    // Withdraws the tracing permission when no debugger took it.
    if (!attached)
        prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return attached;
}

[[nodiscard]] bool ReportCrashToMicrosoft(ExceptionPointers*, bool& launchDebugger)
{
    // Always clears launchDebugger and returns false.
    launchDebugger = false;
    return false;
}

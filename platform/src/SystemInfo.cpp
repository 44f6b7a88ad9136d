/*
 * Reports host facts: physical memory as pages times page size (0 when sysconf cannot tell), and
 * the uid of a process taken from the first number on the Uid: line of /proc/<pid>/status.
 */
#include "platform/SystemInfo.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace platform {

uint64_t TotalPhysicalMemory() noexcept
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

bool IsOlderWindowsRelease() noexcept
{
    return false;
}

bool ProcessUser(int pid, uid_t& uid) noexcept
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    // The e in the mode sets close-on-exec, so the descriptor does not leak into spawned programs.
    FILE* status = std::fopen(path, "re");
    if (!status)
        return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
        unsigned long value = 0;
        if (std::sscanf(line, "Uid: %lu", &value) == 1) {
            uid = static_cast<uid_t>(value);
            found = true;
        }
    }
    std::fclose(status);
    return found;
}

} // namespace platform

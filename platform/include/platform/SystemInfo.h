#pragma once
// Facts about the machine the design asks Windows for.

#include <cstdint>
#include <sys/types.h>

namespace platform {

// Total physical memory in bytes (what GlobalMemoryStatusEx reports as
// ullTotalPhys); 0 when it cannot be determined.
uint64_t TotalPhysicalMemory() noexcept;

// Whether the system is one of the older Windows releases (NT 4, 2000, XP,
// Vista) on which the legacy game client is the default. Never on Linux.
bool IsOlderWindowsRelease() noexcept;

// The real user of the process `pid` (the first "Uid:" field of
// /proc/<pid>/status): who started it, whatever it may act as. False when it
// cannot be read (the process ended, or lies outside this pid namespace).
bool ProcessUser(int pid, uid_t& uid) noexcept;

} // namespace platform

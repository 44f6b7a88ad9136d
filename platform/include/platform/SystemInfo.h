#pragma once
// Facts about the machine the design asks Windows for.

#include <cstdint>

namespace platform {

// Total physical memory in bytes (what GlobalMemoryStatusEx reports as
// ullTotalPhys); 0 when it cannot be determined.
uint64_t TotalPhysicalMemory() noexcept;

// Whether the system is one of the older Windows releases (NT 4, 2000, XP,
// Vista) on which the legacy game client is the default. Never on Linux.
bool IsOlderWindowsRelease() noexcept;

} // namespace platform

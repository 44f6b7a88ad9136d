#pragma once
// Facts about the machine the design asks Windows for.

#include <cstdint>

namespace platform {

// Total physical memory in bytes (what GlobalMemoryStatusEx reports as
// ullTotalPhys); 0 when it cannot be determined.
uint64_t TotalPhysicalMemory() noexcept;

} // namespace platform

/*
 * Binary-search helpers over the ascending g_corePrimes table.
 */
#include "corelib/CHashTable.h"

// Returns the first index whose value is at least value, or count if there is none.
uint32_t LowerBoundU32(const uint32_t* values, uint32_t count, uint32_t value) noexcept
{
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (values[mid] < value)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

uint32_t CorePrimeAtLeast(uint32_t hint) noexcept
{
    const uint32_t i = LowerBoundU32(g_corePrimes, kCorePrimeCount, hint);
    // A hint above every prime is clamped to the last one.
    return g_corePrimes[i < kCorePrimeCount ? i : kCorePrimeCount - 1];
}

uint32_t CorePrimeAbove(uint32_t count) noexcept
{
    // Returns 0 when no prime in the table exceeds count.
    if (count >= g_corePrimes[kCorePrimeCount - 1])
        return 0;
    return g_corePrimes[LowerBoundU32(g_corePrimes, kCorePrimeCount, count + 1)];
}

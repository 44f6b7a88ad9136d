/*
 * Growth rule: below 5 it gives 4; up to 16384 it gives the next power of two from 8, so 5 gives
 * 8; above that it rounds up to a multiple of 16384, capped at 0xFFFFFFFF.
 */
#include "corelib/CDynArray.h"

uint32_t growCapacity(uint32_t n) noexcept
{
    if (n < 5)
        return 4;
    if (n <= 16384) {
        uint32_t capacity = 8;
        while (capacity < n)
            capacity <<= 1;
        return capacity;
    }
    const uint64_t rounded = (uint64_t(n) + 16383) / 16384 * 16384;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rounded);
}

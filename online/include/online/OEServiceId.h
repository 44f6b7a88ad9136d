#pragma once
// The 64-bit id of a service, as two u32 words (low, high). The top byte of
// the high word is the id's class; for class 6 only the low 16 bits of the
// high word count, so 0x06xxyyyy is looked up as 0x0600yyyy. Both words 0:
// no id.

#include <cstdint>

struct OEServiceId {
    uint32_t low = 0;
    uint32_t high = 0;

    constexpr bool IsNone() const noexcept { return low == 0 && high == 0; }
    constexpr uint32_t Class() const noexcept { return high >> 24; }
    // The id as the service table looks it up.
    constexpr OEServiceId Normalized() const noexcept
    {
        return Class() == 6 ? OEServiceId{low, high & 0xFF00FFFFu} : *this;
    }
    constexpr uint64_t Key() const noexcept { return static_cast<uint64_t>(high) << 32 | low; }

    friend constexpr bool operator==(const OEServiceId&, const OEServiceId&) noexcept = default;
};

// The id whose messages handle themselves (their own Dispatch).
inline constexpr OEServiceId kSelfDispatchServiceId{5, 0x06000000};

#include "corelib/ChecksumUpdate.h"

void ChecksumUpdate(ChecksumState& state, const void* bytes, uint32_t count)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t r = state.r;
    uint32_t sum = state.sum;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = (r >> 8) ^ p[i];
        sum += c;
        r = ((c + r) * state.c1 + state.c2) & 0xFFFFu;
    }
    state.r = static_cast<uint16_t>(r);
    state.sum = sum;
}

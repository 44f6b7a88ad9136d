#pragma once
// The running byte sum of the eexec font encryption, used as the checksum of a
// dat archive's journal. The caller seeds the state (the journal uses r = 55665,
// c1 = 52845, c2 = 22719, sum = 0) and may feed the bytes in any number of
// calls: the state after two calls equals the state after one call over the
// same bytes.

#include <cstdint>

struct ChecksumState {
    uint16_t r;
    uint16_t c1;
    uint16_t c2;
    uint32_t sum;
};

// For each byte b: c = (r >> 8) XOR b; sum += c; r = (c + r) * c1 + c2 (16 bits).
void ChecksumUpdate(ChecksumState& state, const void* bytes, uint32_t count);

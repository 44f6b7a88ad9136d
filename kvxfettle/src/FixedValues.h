#pragma once
// Fixed values of the dat library, generated at build time from
// kvxfettle/data/fixed-values.json (the test operator reads the same file):
// the byte arrangements of the forward-patch item key and the rows of the
// iteration conversion table as their stamp texts.

#include <cstdint>

namespace kvxfettle::fixed {

// Byte k of key part p is byte kItemKeyArrangement[p][k] of the item value
// (little-endian).
extern const uint8_t kItemKeyArrangement[3][8];

// One conversion row: dat identity, first stamped iteration F and the stamps
// of F ... F + 10 of lists A and B as "1:0x%016llX" texts.
struct ConversionRowText {
    uint64_t identity;
    int32_t first;
    const char* a[11];
    const char* b[11];
};
extern const ConversionRowText kConversionRows[12];

} // namespace kvxfettle::fixed

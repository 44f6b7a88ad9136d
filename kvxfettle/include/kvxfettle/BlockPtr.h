#pragma once
// Where a record lives in a dat file, and the pieces it is made of.
//
// A record is either a block chain (kind 0) or a fragment list (kind 1). Its
// place names the first block or fragment: size (its 8-byte header included)
// and file offset. Every block of a chain starts with a block header:
//   u32 size of the next block, u32 offset of the next block | free mark
// The free mark (bit 0 of the offset word) says that the next block belongs
// to the free list. A record chain ends with (0, 0), the free list with (0, 1).

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kBlockChain = 0;
inline constexpr uint32_t kFragmentList = 1;
inline constexpr uint32_t kFreeMark = 1;

struct BlockPtr {
    uint32_t size = 0; // size of the first block or fragment
    uint32_t offset = 0; // its file offset
    uint32_t kind = kBlockChain;
    uint32_t count = 0; // blocks or fragments, filled in by reads and writes
};

// One block, fragment or free extent: (size, offset).
struct BlockExtent {
    uint32_t size = 0;
    uint32_t offset = 0;

    uint64_t End() const { return uint64_t{offset} + size; }
    friend bool operator==(const BlockExtent&, const BlockExtent&) = default;
};

} // namespace kvxfettle

#pragma once
// One node of a dat file's directory B-tree (minimum degree 31). Its body is
// the payload of an ordinary record of 2452 bytes, little-endian:
//
//   offset  size  field
//      0    496   62 child places, each u32 size then u32 offset of the child
//                 node's record; all zero in a leaf
//    496      4   u32 entry count, 0 to 61
//    500   1952   61 entry slots of 32 bytes (DirEntry); slots at or beyond
//                 the count are unused and written as zeros
//
// A node is a leaf when the offset of child place 0 is 0. Entries are sorted
// by data id as unsigned numbers; child i holds the ids below entry i, child
// i + 1 those above it. A node is valid when its count is at most 61, its
// ids rise strictly (no id twice, none out of order) and no child place
// 0 ... count has an offset with bit 0 (the free mark) set.
//
// In memory a node also carries its own place (always viewed as a block
// chain: a node is one block or fragment whose payload starts 8 bytes into
// it, which both variants read as a chain) and whether it has changes that
// are not written yet.

#include "kvxfettle/BlockPtr.h"
#include "kvxfettle/DirEntry.h"

#include <array>
#include <cstdint>

namespace kvxfettle {

struct DirNode {
    static constexpr uint32_t kBodySize = 2452;
    static constexpr uint32_t kMaxEntries = 61;
    static constexpr uint32_t kChildPlaces = 62;
    static constexpr uint32_t kCountOffset = 496;
    static constexpr uint32_t kEntriesOffset = 500;
    // Fewest entries of a node other than the root (minimum degree - 1).
    static constexpr uint32_t kMinEntries = 30;

    std::array<BlockExtent, kChildPlaces> children{};
    uint32_t count = 0;
    std::array<DirEntry, kMaxEntries> entries{};

    BlockPtr place; // where the node's record is
    bool dirty = false;

    bool IsLeaf() const { return children[0].offset == 0; }
    bool IsValid() const;

    // Decodes a body; false (the node unusable) when it is not valid.
    [[nodiscard]] static bool Load(const uint8_t* body, DirNode& node);
    void Store(uint8_t* body) const;

    // Binary search for `id`: true with its index, or false with the index of
    // the child to descend into (the number of entries below `id`). A count
    // above 61 finds nothing and gives no position (kNoPosition).
    static constexpr uint32_t kNoPosition = 0xFFFFFFFF;
    bool Search(uint32_t id, uint32_t& position) const;

    // Entry and child-place shifts inside the node. InsertEntry/RemoveEntry
    // change the count; the child-place helpers do not.
    void InsertEntry(uint32_t at, const DirEntry& entry);
    void RemoveEntry(uint32_t at);
    // Moves child places [at, count + 1) one slot up and puts `place` at `at`.
    void InsertChild(uint32_t at, BlockExtent place);
    // Moves child places (at, count + 1] one slot down and clears the last.
    void RemoveChild(uint32_t at);
};

} // namespace kvxfettle

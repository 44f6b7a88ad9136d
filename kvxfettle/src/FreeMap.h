#pragma once
// The free extents of a variant-112 dat file, in two ordered indexes: by
// offset (to merge neighbours) and by size (to find the best fit). The map
// only holds extents; the block file keeps the header's totals and decides
// when extents merge (its ReleaseExtent).

#include "kvxfettle/BlockPtr.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kvxfettle {

class FreeMap {
public:
    void Clear();
    bool Empty() const { return m_byOffset.empty(); }
    size_t Count() const { return m_byOffset.size(); }

    void Insert(BlockExtent extent);
    void Erase(BlockExtent extent);

    // Every extent that overlaps or touches [start, end]: its end is at or
    // after `start` and its offset at or before `end`.
    std::vector<BlockExtent> Touching(uint64_t start, uint64_t end) const;

    // The first extent (lowest offset) of the smallest size class of at least
    // `wanted` bytes.
    std::optional<BlockExtent> SmallestAtLeast(uint64_t wanted) const;
    // The first extent of the largest size class.
    std::optional<BlockExtent> Largest() const;

    // Extents in offset order.
    std::vector<BlockExtent> InOffsetOrder() const;

private:
    std::map<uint32_t, uint32_t> m_byOffset; // offset -> size
    std::set<std::pair<uint32_t, uint32_t>> m_bySize; // (size, offset)
};

} // namespace kvxfettle

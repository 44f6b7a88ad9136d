/*
 * Tracks free extents in two indexes that Insert and Erase keep in step: an offset-to-size map and
 * a set of (size, offset) pairs. The offset index serves neighbour searches and offset-order
 * listing. The size index serves best-fit and largest queries, where ties in size go to the lowest
 * offset because the pairs order by size, then offset.
 */
#include "FreeMap.h"

namespace kvxfettle {

void FreeMap::Clear()
{
    m_byOffset.clear();
    m_bySize.clear();
}

void FreeMap::Insert(BlockExtent extent)
{
    m_byOffset.emplace(extent.offset, extent.size);
    m_bySize.emplace(extent.size, extent.offset);
}

void FreeMap::Erase(BlockExtent extent)
{
    m_byOffset.erase(extent.offset);
    // The set is keyed by the whole pair, so the size given must be the one the extent was
    // inserted with.
    m_bySize.erase({extent.size, extent.offset});
}

std::vector<BlockExtent> FreeMap::Touching(uint64_t start, uint64_t end) const
{
    std::vector<BlockExtent> found;
    // Extents never overlap or touch, so the candidates are the ones that
    // start at or before `end`, walked downwards while they reach `start`.
    auto it = end >= UINT32_MAX ? m_byOffset.end() : m_byOffset.upper_bound(static_cast<uint32_t>(end));
    while (it != m_byOffset.begin()) {
        --it;
        const BlockExtent extent{it->second, it->first};
        if (extent.End() < start)
            break;
        found.push_back(extent);
    }
    return found;
}

std::optional<BlockExtent> FreeMap::SmallestAtLeast(uint64_t wanted) const
{
    if (wanted > UINT32_MAX)
        return std::nullopt;
    const auto it = m_bySize.lower_bound({static_cast<uint32_t>(wanted), 0});
    if (it == m_bySize.end())
        return std::nullopt;
    return BlockExtent{it->first, it->second};
}

std::optional<BlockExtent> FreeMap::Largest() const
{
    if (m_bySize.empty())
        return std::nullopt;
    // rbegin holds the largest size at its highest offset; searching again from offset 0 lands on
    // the lowest offset of that size.
    const auto it = m_bySize.lower_bound({m_bySize.rbegin()->first, 0});
    return BlockExtent{it->first, it->second};
}

std::vector<BlockExtent> FreeMap::InOffsetOrder() const
{
    std::vector<BlockExtent> out;
    out.reserve(m_byOffset.size());
    for (const auto& [offset, size] : m_byOffset)
        out.push_back({size, offset});
    return out;
}

} // namespace kvxfettle

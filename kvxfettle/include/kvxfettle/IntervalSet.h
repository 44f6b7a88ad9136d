#pragma once
// A set of byte ranges [start, end) of a file, kept merged (no two overlap or
// touch), with the queries the storage layers ask of it: does a range meet
// the set, which stored range holds an offset, and which pieces of a range
// lie outside it.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

namespace kvxfettle {

class IntervalSet {
public:
    void Clear() { m_ranges.clear(); }
    bool Empty() const { return m_ranges.empty(); }

    // Adds [start, end), merged with every range it overlaps or touches.
    void Add(uint64_t start, uint64_t end)
    {
        if (start >= end)
            return;
        auto it = m_ranges.upper_bound(start);
        if (it != m_ranges.begin() && std::prev(it)->second >= start)
            --it;
        while (it != m_ranges.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = m_ranges.erase(it);
        }
        m_ranges.emplace(start, end);
    }

    // True when some byte of [start, end) is in the set.
    bool Overlaps(uint64_t start, uint64_t end) const
    {
        if (start >= end)
            return false;
        auto it = m_ranges.lower_bound(end);
        return it != m_ranges.begin() && std::prev(it)->second > start;
    }

    // The end of the stored range that holds `offset`, or 0 when none does;
    // `nextStart` gets the start of the first range above `offset` (or
    // UINT64_MAX).
    uint64_t EndOfRangeAt(uint64_t offset, uint64_t& nextStart) const
    {
        auto next = m_ranges.upper_bound(offset);
        nextStart = next != m_ranges.end() ? next->first : UINT64_MAX;
        if (next != m_ranges.begin() && std::prev(next)->second > offset)
            return std::prev(next)->second;
        return 0;
    }

    // Calls fn(pieceStart, pieceEnd) for every piece of [start, end) that no
    // stored range covers, in ascending order, until fn returns false.
    template <typename Fn> void ForEachGap(uint64_t start, uint64_t end, Fn&& fn) const
    {
        uint64_t at = start;
        while (at < end) {
            uint64_t nextStart = 0;
            if (const uint64_t rangeEnd = EndOfRangeAt(at, nextStart); rangeEnd != 0) {
                at = rangeEnd;
                continue;
            }
            const uint64_t pieceEnd = std::min(end, nextStart);
            if (!fn(at, pieceEnd))
                return;
            at = pieceEnd;
        }
    }

private:
    std::map<uint64_t, uint64_t> m_ranges; // start -> end
};

} // namespace kvxfettle

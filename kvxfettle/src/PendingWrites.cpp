/*
 * Holds writes not yet on disk as a map from start offset to bytes, in which Merge joins any
 * ranges that overlap or touch so the ranges stay apart. m_byteCount charges each range
 * kRecordHeadSize plus its length on top of kEmptyByteCount, and every method that adds, resizes
 * or drops a range adjusts it. Overlay lays pending bytes over a buffer just read, and Patch
 * copies a later write into the ranges it overlaps without adding any. DiscardFrom cuts everything
 * past an end, and all copies go through CopyOverlap.
 */
#include "kvxfettle/PendingWrites.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kvxfettle {

namespace {

uint64_t EndOf(const PendingWrites::RangeMap::value_type& range)
{
    // Widened to 64 bits so a range ending past 4 GiB does not wrap.
    return uint64_t{range.first} + range.second.size();
}

// Calls fn(range) for every range that overlaps [offset, offset + length).
template <typename Map, typename Fn>
void ForEachOverlapping(Map& ranges, uint64_t offset, uint64_t length, Fn fn)
{
    const uint64_t end = offset + length;
    // Keys are 32-bit, so the offset is clamped. The step back below picks up a range that starts
    // before offset but may end short of it, so fn can be handed a range with no overlap, and
    // CopyOverlap then copies nothing.
    auto it = ranges.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX)));
    if (it != ranges.begin())
        --it;
    for (; it != ranges.end() && it->first < end; ++it)
        fn(*it);
}

} // namespace

void PendingWrites::Clear()
{
    m_ranges.clear();
    m_byteCount = kEmptyByteCount;
}

void PendingWrites::Merge(uint32_t offset, const void* bytes, uint32_t length)
{
    if (length == 0)
        return;
    const uint64_t start = offset;
    const uint64_t end = start + length;

    // The affected ranges are those that overlap or touch [start, end): the
    // one that starts at or before `start` when it reaches `start`, and every
    // range that starts inside (start, end].
    auto first = m_ranges.upper_bound(offset);
    if (first != m_ranges.begin()) {
        auto before = std::prev(first);
        if (EndOf(*before) >= start)
            first = before;
    }
    auto stop = end > UINT32_MAX ? m_ranges.end() : m_ranges.upper_bound(static_cast<uint32_t>(end));

    if (first == stop) {
        m_ranges.emplace(offset,
            std::vector<uint8_t>(
                static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length));
        m_byteCount += kRecordHeadSize + length;
        return;
    }

    const uint64_t newStart = std::min<uint64_t>(start, first->first);
    const uint64_t newEnd = std::max(end, EndOf(*std::prev(stop)));
    auto absorb = [&](std::vector<uint8_t>& into, RangeMap::iterator from, RangeMap::iterator to) {
        for (auto it = from; it != to; ++it) {
            std::memcpy(into.data() + (it->first - newStart), it->second.data(), it->second.size());
            m_byteCount -= kRecordHeadSize + it->second.size();
        }
        m_ranges.erase(from, to);
    };

    // Example: a range at 10 holding 5 bytes and a write of 3 bytes at 15. The range touches the
    // write, newEnd is 18, the vector grows to 8, and the new bytes land at index 5.
    if (first->first <= start) {
        // Grow the first range in place: a write inside it or appended to it
        // costs no copy of the bytes already pending.
        std::vector<uint8_t>& into = first->second;
        // The old charge comes off before the resize and the new size is charged after, so the
        // count keeps one head per range.
        m_byteCount -= kRecordHeadSize + into.size();
        into.resize(newEnd - newStart);
        absorb(into, std::next(first), stop);
        // Copied after absorb so the new bytes win over any older pending bytes they cover.
        std::memcpy(into.data() + (start - newStart), bytes, length);
        m_byteCount += kRecordHeadSize + into.size();
        return;
    }

    std::vector<uint8_t> merged(newEnd - newStart);
    absorb(merged, first, stop);
    std::memcpy(merged.data(), bytes, length);
    m_byteCount += kRecordHeadSize + merged.size();
    m_ranges.emplace(static_cast<uint32_t>(newStart), std::move(merged));
}

void PendingWrites::DiscardFrom(uint64_t end)
{
    while (!m_ranges.empty() && EndOf(*m_ranges.rbegin()) > end) {
        auto last = std::prev(m_ranges.end());
        m_byteCount -= kRecordHeadSize + last->second.size();
        if (last->first >= end) {
            m_ranges.erase(last);
            continue;
        }
        // Example: a range at 100 of 50 bytes cut at 120 keeps 20 bytes. Earlier ranges end before
        // it, so the loop stops here.
        last->second.resize(static_cast<size_t>(end - last->first));
        m_byteCount += kRecordHeadSize + last->second.size();
        break;
    }
}

void PendingWrites::Overlay(void* target, uint32_t length, uint64_t offset) const
{
    ForEachOverlapping(m_ranges, offset, length, [&](const RangeMap::value_type& range) {
        CopyOverlap(range.second.data(), range.second.size(), range.first, static_cast<uint8_t*>(target),
            length, offset);
    });
}

void PendingWrites::Patch(const void* bytes, uint32_t length, uint64_t offset)
{
    ForEachOverlapping(m_ranges, offset, length, [&](RangeMap::value_type& range) {
        CopyOverlap(static_cast<const uint8_t*>(bytes), length, offset, range.second.data(),
            range.second.size(), range.first);
    });
}

void PendingWrites::CopyOverlap(const uint8_t* source, uint64_t sourceLength, uint64_t sourceOffset,
    uint8_t* target, uint64_t targetLength, uint64_t targetOffset)
{
    const uint64_t from = std::max(sourceOffset, targetOffset);
    const uint64_t to = std::min(sourceOffset + sourceLength, targetOffset + targetLength);
    if (from >= to)
        return;
    std::memcpy(target + (from - targetOffset), source + (from - sourceOffset), to - from);
}

} // namespace kvxfettle

#pragma once
// The writes of a journaled file that have not reached the file yet: byte
// ranges keyed by their start offset. Ranges never overlap and never touch;
// a write that overlaps or touches ranges is merged with them into one.
//
// The byte count is kept exactly as the size the journal of these ranges
// would have: 8 (the logical size) plus 16 (record head) + length per range.
//
// A write that extends the range it starts in grows that range's buffer in
// place, with the usual geometric growth, so a long run of sequential writes
// costs linear time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kvxfettle {

class PendingWrites {
public:
    using RangeMap = std::map<uint32_t, std::vector<uint8_t>>;

    static constexpr uint64_t kEmptyByteCount = 8;
    static constexpr uint64_t kRecordHeadSize = 16;

    void Clear();
    bool Empty() const { return m_ranges.empty(); }
    size_t RangeCount() const { return m_ranges.size(); }
    uint64_t ByteCount() const { return m_byteCount; }
    const RangeMap& Ranges() const { return m_ranges; }

    // Merges `length` bytes at `offset`; the new bytes win over pending ones.
    // A zero-length write changes nothing. The caller ensures that
    // offset + length does not pass 2^32.
    void Merge(uint32_t offset, const void* bytes, uint32_t length);

    // Drops every pending byte at or past `end` (a range that crosses it is
    // cut there).
    void DiscardFrom(uint64_t end);

    // Copies the pending bytes that fall inside [offset, offset + length)
    // over `target`, which holds those file bytes.
    void Overlay(void* target, uint32_t length, uint64_t offset) const;

    // Replaces the pending bytes that fall inside [offset, offset + length)
    // by the matching bytes of `bytes`; bytes not pending stay unwritten.
    void Patch(const void* bytes, uint32_t length, uint64_t offset);

    // Copies the part where a source range and a target range overlap from
    // the source into the target (the file offset of each range is given).
    static void CopyOverlap(const uint8_t* source, uint64_t sourceLength, uint64_t sourceOffset,
        uint8_t* target, uint64_t targetLength, uint64_t targetOffset);

private:
    RangeMap m_ranges;
    uint64_t m_byteCount = kEmptyByteCount;
};

} // namespace kvxfettle

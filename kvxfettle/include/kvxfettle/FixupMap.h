#pragma once
// An overlay's fix-ups (record 0xFFFF0006, 'Fxup' 1): data id -> {iteration
// (-1 = deleted), format, time}, with the bucket count of the hash table the
// map stands for.
//
// Body (little-endian):
//   u8  index into the core prime table (CHashTable.h) of the bucket count:
//       the smallest prime not below it (the last index when all are below);
//       a reader refuses 23 or more
//   packed count of entries (ArchivePackedU32)
//   per entry: u32 data id, i32 iteration, u32 format, u32 time
// The writer lists the entries in ascending id order, so equal maps give
// equal bytes. A reader empties the map first, takes the prime at the index
// as its bucket count, and refuses a duplicate id.
//
// The entries live in an ordered map; the bucket count is only carried, so a
// large index read from a file costs no memory.

#include "corelib/CArchive.h"

#include <cstdint>
#include <map>

namespace kvxfettle {

struct Fixup {
    static constexpr int32_t kDeleted = -1;

    int32_t iteration = 0;
    uint32_t format = 0;
    uint32_t time = 0;

    friend bool operator==(const Fixup&, const Fixup&) = default;
};

class FixupMap : public CSerializable {
public:
    FixupMap();

    std::map<uint32_t, Fixup>& Entries() { return m_entries; }
    const std::map<uint32_t, Fixup>& Entries() const { return m_entries; }
    uint32_t BucketCount() const { return m_bucketCount; }
    void SetBucketCount(uint32_t count) { m_bucketCount = count; }
    void Clear() { m_entries.clear(); }

    [[nodiscard]] bool Serialize(CArchive& archive) override;

    friend bool operator==(const FixupMap& a, const FixupMap& b) { return a.m_entries == b.m_entries; }

private:
    std::map<uint32_t, Fixup> m_entries;
    uint32_t m_bucketCount;
};

} // namespace kvxfettle

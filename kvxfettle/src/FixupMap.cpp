/*
 * Archives a map from data id to fixup (iteration, format, time) along with a bucket count, which
 * is stored as one byte giving its position in g_corePrimes. Writing emits that byte, a packed
 * entry count and four u32 per entry. Reading clears the map, then refuses a position past the
 * table, a count the remaining bytes cannot hold, and a repeated id.
 */
#include "kvxfettle/FixupMap.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CHashTable.h"

namespace kvxfettle {

namespace {

constexpr uint32_t kEntryBytes = 16;

} // namespace

FixupMap::FixupMap() : m_bucketCount(g_corePrimes[0])
{
}

bool FixupMap::Serialize(CArchive& archive)
{
    if (archive.IsWriting()) {
        // A position past the table is clamped to the last entry so the byte always reads back as
        // a valid position.
        uint32_t index = LowerBoundU32(g_corePrimes, kCorePrimeCount, m_bucketCount);
        if (index >= kCorePrimeCount)
            index = kCorePrimeCount - 1;
        if (uint8_t* at = archive.Consume(1))
            *at = static_cast<uint8_t>(index);
        uint32_t count = static_cast<uint32_t>(m_entries.size());
        ArchivePackedU32(count, archive);
        for (auto& [id, fixup] : m_entries) {
            uint32_t key = id;
            ArchiveU32(key, archive);
            ArchiveU32(fixup.iteration, archive);
            ArchiveU32(fixup.format, archive);
            ArchiveU32(fixup.time, archive);
        }
        return !archive.HasError();
    }

    m_entries.clear();
    const uint8_t* at = archive.Consume(1);
    if (!at)
        return false;
    if (*at >= kCorePrimeCount) {
        archive.SetError(E_FAIL);
        return false;
    }
    m_bucketCount = g_corePrimes[*at];
    uint32_t count = 0;
    ArchivePackedU32(count, archive);
    if (archive.HasError())
        return false;
    // Each entry is 16 bytes, so 1000 entries need 16000 bytes left; the product is taken in 64
    // bits so it cannot wrap.
    if (uint64_t{count} * kEntryBytes > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        Fixup fixup;
        ArchiveU32(id, archive);
        ArchiveU32(fixup.iteration, archive);
        ArchiveU32(fixup.format, archive);
        ArchiveU32(fixup.time, archive);
        if (archive.HasError())
            return false;
        if (!m_entries.emplace(id, fixup).second) {
            archive.SetError(E_FAIL);
            return false;
        }
    }
    return true;
}

} // namespace kvxfettle

/*
 * A flat list of tag/version pairs, searched linearly. Lookup reads an absent tag as 0, setting
 * never overwrites an existing tag, and Serialize writes or reads a count followed by the pairs.
 */
#include "corelib/CVersionTable.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CArchive.h"

int32_t CVersionTable::IndexOf(uint32_t tag) const noexcept
{
    for (uint32_t i = 0; i < m_pairs.Count(); ++i) {
        if (m_pairs[i].tag == tag)
            return static_cast<int32_t>(i);
    }
    return -1;
}

uint32_t CVersionTable::GetVersion(uint32_t tag) const noexcept
{
    const int32_t i = IndexOf(tag);
    return i < 0 ? 0 : m_pairs[static_cast<uint32_t>(i)].version;
}

bool CVersionTable::SetVersion(uint32_t tag, uint32_t version)
{
    const int32_t i = IndexOf(tag);
    // An existing tag is never changed: with tag 7 at version 2, SetVersion(7, 3) returns false
    // and keeps 2, while SetVersion(7, 2) returns true.
    if (i >= 0)
        return m_pairs[static_cast<uint32_t>(i)].version == version;
    return Add(tag, version);
}

bool CVersionTable::Add(uint32_t tag, uint32_t version)
{
    return m_pairs.Add(CVersionPair{tag, version});
}

bool CVersionTable::Serialize(CArchive& archive)
{
    uint32_t count = m_pairs.Count();
    ArchiveU32(count, archive);
    if (archive.HasError())
        return false;
    if (!archive.IsWriting()) {
        // Each pair takes 8 bytes, so a count that the remaining bytes cannot hold is rejected
        // before Resize. For example, a count of 100 with 40 bytes left fails.
        if (uint64_t(count) * 8 > archive.Remaining()) {
            archive.SetError(E_FAIL);
            return false;
        }
        if (!m_pairs.Resize(count)) {
            archive.SetError(E_OUTOFMEMORY);
            return false;
        }
    }
    // Pairs go from last to first both when writing and when reading, so a read restores the order
    // that was written.
    for (uint32_t i = count; i-- > 0;) {
        ArchiveU32(m_pairs[i].tag, archive);
        ArchiveU32(m_pairs[i].version, archive);
    }
    return !archive.HasError();
}

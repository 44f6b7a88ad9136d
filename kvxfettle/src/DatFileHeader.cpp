/*
 * Builds and maintains the fixed-size header block of a dat file: a byte array filled through
 * `SetField`, using a lock it either borrows or creates itself. The identity is cached in
 * `m_identity` and kept in step with its two header words.
 */
#include "kvxfettle/DatFileHeader.h"

namespace kvxfettle {

DatFileHeader::DatFileHeader(DatLock* lock) : m_lock(lock)
{
    if (!m_lock) {
        m_ownLock = std::make_unique<DatLock>();
        m_lock = m_ownLock.get();
    }
    ResetToNewFile();
}

void DatFileHeader::ResetToNewFile()
{
    // Both identity words are read before the bytes are zeroed, so a reset keeps the file's
    // identity.
    const uint32_t high = Field(kDatHeaderIdentityHigh);
    const uint32_t low = Field(kDatHeaderIdentityLow);
    m_bytes.fill(0);
    SetField(kDatHeaderMagic, kDatMagic);
    SetField(kDatHeaderIdentityHigh, high);
    SetField(kDatHeaderIdentityLow, low);
    SetEngineVersion(0xFFFFFFFF);
    SetGameVersion(0xFFFFFFFF);
    SetStructureSizes();
}

void DatFileHeader::SetStructureSizes()
{
    SetField(kDatHeaderHeaderSize, kDatHeaderSize);
    SetField(kDatHeaderEntrySize, kDatEntrySize);
    SetField(kDatHeaderBlockHeaderSize, kDatBlockHeaderSize);
}

DatIdentity DatFileHeader::GetIdentity()
{
    const uint32_t high = Field(kDatHeaderIdentityHigh);
    // A zero high word counts as no identity, and the cache is only filled while it is still
    // empty.
    if (m_identity.IsEmpty() && high != 0)
        m_identity = DatIdentity::FromHeaderWords(high, Field(kDatHeaderIdentityLow));
    return m_identity;
}

void DatFileHeader::SetIdentity(DatIdentity identity)
{
    m_identity = identity;
    SetField(kDatHeaderIdentityHigh, identity.High());
    SetField(kDatHeaderIdentityLow, identity.Low());
}

} // namespace kvxfettle

#include "corelib/ArchiveVersionHeader.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CVersionContext.h"
#include "corelib/CVersionTable.h"
#include "corelib/LittleEndian.h"

bool ArchiveVersionHeader::Serialize(CArchive& archive)
{
    Forget();
    if (archive.HasError())
        return false;
    m_entryId = archive.PushVersionTable(m_declared);
    CVersionTable* table = m_entryId ? archive.m_versions->FindTable(m_entryId) : nullptr;
    if (!table) {
        archive.SetError(E_FAIL);
        return false;
    }
    const uint32_t start = archive.m_position;
    uint32_t word = kPlaceholder;
    ArchiveU32(word, archive);
    if (archive.HasError())
        return false;
    if (!archive.IsWriting()) {
        if (word == kPlaceholder || (word & kCoreTwoBit)) {
            // A failure is the archive's error, checked below.
            (void)archive.SetVersion(CArchive::kTagCore, 2);
        } else if (word & kTableBit) {
            const uint32_t offset = word & kValueMask;
            const uint32_t after = archive.m_position;
            // The table must not overlap the header word or anything before
            // it, and must start inside the data.
            if (offset < after || offset > archive.m_data.Size()) {
                archive.SetError(E_FAIL);
                return false;
            }
            archive.m_position = offset;
            // A failure is the archive's error, checked below.
            (void)table->Serialize(archive);
            archive.m_position = after;
            m_hasTable = true;
            m_tableOffset = offset;
        } else {
            // A failure is the archive's error, checked below.
            (void)archive.SetVersion(CArchive::kTagCore, word & kValueMask);
        }
    }
    if (archive.HasError())
        return false;
    m_hasHeader = true;
    m_headerPosition = start;
    return true;
}

bool ArchiveVersionHeader::Finish(CArchive& archive)
{
    if (archive.HasError())
        return false;
    return archive.IsWriting() ? FinishWriting(archive) : FinishReading(archive);
}

bool ArchiveVersionHeader::FinishWriting(CArchive& archive)
{
    CVersionTable* table = m_entryId ? archive.m_versions->FindTable(m_entryId) : nullptr;
    const CBuffer& data = archive.m_data;
    if (!m_hasHeader || !table || uint64_t(m_headerPosition) + 4 > data.Size() ||
        LoadLE32(data.Data() + m_headerPosition) != kPlaceholder) {
        archive.SetError(E_FAIL);
        return false;
    }
    uint32_t word;
    if (table->Count() == 1 && table->At(0).tag == CArchive::kTagCore) {
        word = table->At(0).version;
        if (word > kValueMask) {
            archive.SetError(E_FAIL);
            return false;
        }
    } else if (table->Count() >= 2) {
        const uint32_t offset = archive.m_position;
        // The offset must fit the word's 30 bits, or readers would look for
        // the table elsewhere.
        if (offset > kValueMask) {
            archive.SetError(E_FAIL);
            return false;
        }
        if (!table->Serialize(archive))
            return false;
        word = kTableBit | offset;
    } else {
        archive.SetError(E_FAIL);
        return false;
    }
    // Taken only now: appending the table may have moved the storage.
    StoreLE32(archive.m_data.Data() + m_headerPosition, word);
    return true;
}

bool ArchiveVersionHeader::FinishReading(CArchive& archive)
{
    if (!m_hasTable)
        return true;
    if (archive.m_position != m_tableOffset) {
        archive.SetError(E_FAIL);
        return false;
    }
    uint32_t count = 0;
    ArchiveU32(count, archive);
    if (archive.HasError())
        return false;
    if (uint64_t(count) * 8 > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    archive.Consume(count * 8);
    return !archive.HasError();
}

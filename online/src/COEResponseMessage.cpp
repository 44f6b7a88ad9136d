/*
 * Holds a response's context number and result, and each setter marks the message stale.
 * Serialization writes the base message's fields first, then both values as 32-bit fields, and
 * succeeds only if the archive has no error.
 */
#include "online/COEResponseMessage.h"

#include "corelib/ArchiveFields.h"

void COEResponseMessage::SetContextNumber(uint32_t number) noexcept
{
    m_contextNumber = number;
    MarkStale();
}

void COEResponseMessage::SetResult(HRESULT result) noexcept
{
    m_result = result;
    MarkStale();
}

bool COEResponseMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU32(m_contextNumber, archive);
    ArchiveU32(m_result, archive);
    return !archive.HasError();
}

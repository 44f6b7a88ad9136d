/*
 * Request message: the context number follows the base flags byte, and setting it marks the cached
 * payload stale.
 */
#include "online/COERequestMessage.h"

#include "corelib/ArchiveFields.h"

void COERequestMessage::SetContextNumber(uint32_t number) noexcept
{
    m_contextNumber = number;
    MarkStale();
}

bool COERequestMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU32(m_contextNumber, archive);
    return !archive.HasError();
}

/*
 * Implements the connection-result message: setting the status marks the cached payload stale, the
 * status is written after the base fields, and Register adds the type to the factory once.
 */
#include "COEConnectionResultMessage.h"

#include "online/COEMessageFactoryRegistry.h"

#include "corelib/ArchiveFields.h"

void COEConnectionResultMessage::SetStatus(HRESULT status) noexcept
{
    m_status = status;
    MarkStale();
}

bool COEConnectionResultMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU32(m_status, archive);
    return !archive.HasError();
}

void COEConnectionResultMessage::Register()
{
    static const bool registered = COEMessageFactoryRegistry::Instance().Register(
        kType, [] { return static_cast<COEMessage*>(new COEConnectionResultMessage()); });
    (void)registered;
}

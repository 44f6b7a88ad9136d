/*
 * Holds two GUIDs and a text, marking the stamp valid only while the text lacks the
 * invalid-version marker, and rechecks that after loading from an archive.
 */
#include "kvxfettle/VersionStamp.h"

#include "CompatibilityVersion.h"

#include "corelib/ArchiveFields.h"

namespace kvxfettle {

VersionStamp::VersionStamp()
{
    SetText(GetCompatibilityVersion());
}

VersionStamp::VersionStamp(const GUID& guid1, const GUID& guid2, const CoreString& text)
    : m_guid1(guid1), m_guid2(guid2)
{
    SetText(text);
}

void VersionStamp::SetText(const CoreString& text)
{
    m_text = text;
    // The marker found anywhere in the text, not only as a prefix, makes the stamp invalid.
    m_valid = text.View().find(kInvalidCompatibilityVersion) == std::string_view::npos;
}

bool VersionStamp::Serialize(CArchive& archive)
{
    serializeGuid(m_guid1, archive);
    serializeGuid(m_guid2, archive);
    ArchiveString(m_text, archive);
    // Loading overwrites m_text directly, so the validity flag must be recomputed from it.
    if (!archive.IsWriting())
        SetText(m_text);
    return !archive.HasError();
}

} // namespace kvxfettle

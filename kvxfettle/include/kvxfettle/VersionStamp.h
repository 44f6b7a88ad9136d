#pragma once
// What a dat file is: two GUIDs and a version text (record 0xFFFF0003,
// format 1). Body: GUID 1, GUID 2 (u32, u16, u16, 8 bytes each), the text as
// a packed byte count and its bytes without terminator.
//
// In memory also a valid flag: the text does not contain "INVALID_VERSION".
// A new stamp has zero GUIDs and the process's compatibility version text.

#include "corelib/CArchive.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

namespace kvxfettle {

class VersionStamp : public CSerializable {
public:
    VersionStamp();
    VersionStamp(const GUID& guid1, const GUID& guid2, const CoreString& text);

    const GUID& Guid1() const { return m_guid1; }
    const GUID& Guid2() const { return m_guid2; }
    const CoreString& Text() const { return m_text; }
    bool IsValid() const { return m_valid; }

    void SetGuid1(const GUID& guid) { m_guid1 = guid; }
    void SetGuid2(const GUID& guid) { m_guid2 = guid; }
    void SetText(const CoreString& text);

    [[nodiscard]] bool Serialize(CArchive& archive) override;

private:
    GUID m_guid1{};
    GUID m_guid2{};
    CoreString m_text;
    bool m_valid = false;
};

} // namespace kvxfettle

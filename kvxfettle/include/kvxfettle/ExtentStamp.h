#pragma once
// Where a file belongs in an extent set (record 0xFFFF0005, format 1). Body:
// set GUID, u32 index (0 the dat, 1, 2, ... its extension files, 0xFFFFFFFF
// an overlay), u32 count of extents when written. Default: zero GUID, index
// 0, count 1 (an archive of one file).

#include "corelib/CArchive.h"

#include <platform/Types.h>

#include <cstdint>

namespace kvxfettle {

struct ExtentStamp : public CSerializable {
    static constexpr uint32_t kOverlayIndex = 0xFFFFFFFF;

    GUID setGuid{};
    uint32_t index = 0;
    uint32_t count = 1;

    [[nodiscard]] bool Serialize(CArchive& archive) override;

    friend bool operator==(const ExtentStamp& a, const ExtentStamp& b)
    {
        return a.setGuid == b.setGuid && a.index == b.index && a.count == b.count;
    }
};

} // namespace kvxfettle

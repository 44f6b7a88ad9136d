#pragma once
// What the managers keep of a dat's state for a later history check (record
// 0xFFFF0009, read and written with 'PCvt' 1 and 'Iter' 2 whatever the entry's
// format says). Body, in order:
//   header stamp      20 bytes: a GUID and a u32 (the header's 0x3C field)
//   product stamp     GUID
//   version stamp     VersionStamp
//   iterations        IterationSet (numbers, then stamps)
//   fix-ups           FixupMap
//   overlay iterations IterationSet

#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/FixupMap.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/VersionStamp.h"

#include <array>

namespace kvxfettle {

struct IterationLog : public CSerializable {
    std::array<uint8_t, kDatHeaderStampSize> headerStamp{};
    GUID productStamp{};
    VersionStamp versionStamp;
    IterationSet iterations;
    FixupMap fixups;
    IterationSet overlayIterations;

    [[nodiscard]] bool Serialize(CArchive& archive) override;
};

} // namespace kvxfettle

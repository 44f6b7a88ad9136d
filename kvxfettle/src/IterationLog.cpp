#include "kvxfettle/IterationLog.h"

#include "corelib/ArchiveFields.h"

#include <cstring>

namespace kvxfettle {

bool IterationLog::Serialize(CArchive& archive)
{
    // The header stamp's GUID and word, written as the header holds them
    // (both little-endian, as the archive writes them).
    if (uint8_t* at = archive.Consume(kDatHeaderStampSize)) {
        if (archive.IsWriting())
            std::memcpy(at, headerStamp.data(), headerStamp.size());
        else
            std::memcpy(headerStamp.data(), at, headerStamp.size());
    }
    serializeGuid(productStamp, archive);
    versionStamp.Serialize(archive);
    iterations.Serialize(archive);
    if (!archive.IsWriting())
        fixups.Clear();
    fixups.Serialize(archive);
    overlayIterations.Serialize(archive);
    return !archive.HasError();
}

} // namespace kvxfettle

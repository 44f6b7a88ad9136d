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
    // Each failure is the archive's error, which the return below reports.
    (void)versionStamp.Serialize(archive);
    (void)iterations.Serialize(archive); // as above
    if (!archive.IsWriting())
        fixups.Clear();
    (void)fixups.Serialize(archive); // as above
    (void)overlayIterations.Serialize(archive); // as above
    return !archive.HasError();
}

} // namespace kvxfettle

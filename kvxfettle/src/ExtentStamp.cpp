/*
 * Archives an extent stamp as its set GUID, then index and count, returning false on any archive
 * error.
 */
#include "kvxfettle/ExtentStamp.h"

#include "corelib/ArchiveFields.h"

namespace kvxfettle {

bool ExtentStamp::Serialize(CArchive& archive)
{
    serializeGuid(setGuid, archive);
    ArchiveU32(index, archive);
    ArchiveU32(count, archive);
    return !archive.HasError();
}

} // namespace kvxfettle

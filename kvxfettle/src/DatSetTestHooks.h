#pragma once
// The test build's way to give every archive a dat set opens a maximum file
// size (DiskConParams::maximumSize), so that tests reach full files and new
// extension files through the managers with a few MiB of records. The hook
// exists only in the test build of the library (KVXFETTLE_FAILPOINTS); the
// product opens every archive without a maximum below 4 GiB.

#include "kvxfettle/DiskConParams.h"

#include <cstdint>

namespace kvxfettle {

#if defined(KVXFETTLE_FAILPOINTS)
// The maximum the dat set gives every archive it opens from now on;
// DiskConParams::kNoMaximum (the default) for none. An archive refuses a
// maximum below CompoundDiskController::kSmallestMaximumSize.
void SetDatSetMaximumFileSize(uint32_t size);
uint32_t DatSetMaximumFileSize();
#define KVXFETTLE_DATSET_MAXIMUM_SIZE() ::kvxfettle::DatSetMaximumFileSize()
#else
#define KVXFETTLE_DATSET_MAXIMUM_SIZE() (::kvxfettle::DiskConParams::kNoMaximum)
#endif

} // namespace kvxfettle

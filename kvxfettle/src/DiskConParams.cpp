/*
 * Bundles the parameters an archive is opened with. The copy constructor delegates to the full
 * constructor. Assignment copies the same twelve values but puts maximumSize, overlayFolder and
 * made back to kNoMaximum, an empty string and -1. Neither a copy nor an assignment carries a
 * maximum size, overlay folder or made value from its source.
 */
#include "kvxfettle/DiskConParams.h"

namespace kvxfettle {

// maximumSize, overlayFolder and made are not parameters, so they keep the values the class gives
// them by default.
DiskConParams::DiskConParams(const CoreString& name, const CoreWString& folder, uint64_t identity,
    uint32_t flags, uint32_t initialSize, uint32_t blockSize, int32_t engineVersion, int32_t gameVersion,
    uint8_t ignoreGameVersion, const GUID& stampGuid1, const GUID& stampGuid2, const CoreString& stampText)
    : name(name),
      folder(folder),
      identity(identity),
      flags(flags),
      initialSize(initialSize),
      blockSize(blockSize),
      engineVersion(engineVersion),
      gameVersion(gameVersion),
      ignoreGameVersion(ignoreGameVersion),
      stampGuid1(stampGuid1),
      stampGuid2(stampGuid2),
      stampText(stampText)
{
}

// Passes only the twelve constructor parameters, so other's maximumSize, overlayFolder and made
// are not copied.
DiskConParams::DiskConParams(const DiskConParams& other)
    : DiskConParams(other.name, other.folder, other.identity, other.flags, other.initialSize, other.blockSize,
          other.engineVersion, other.gameVersion, other.ignoreGameVersion, other.stampGuid1, other.stampGuid2,
          other.stampText)
{
}

DiskConParams& DiskConParams::operator=(const DiskConParams& other)
{
    name = other.name;
    folder = other.folder;
    identity = other.identity;
    flags = other.flags;
    initialSize = other.initialSize;
    // The target's maximum is reset to none rather than taken from other.
    maximumSize = kNoMaximum;
    blockSize = other.blockSize;
    engineVersion = other.engineVersion;
    gameVersion = other.gameVersion;
    ignoreGameVersion = other.ignoreGameVersion;
    stampGuid1 = other.stampGuid1;
    stampGuid2 = other.stampGuid2;
    stampText = other.stampText;
    overlayFolder = CoreWString();
    // made is reset to -1 whatever either object held.
    made = -1;
    return *this;
}

} // namespace kvxfettle

#pragma once
// The parameter record of DiskCon::InitFile and the result record of
// DiskCon::GetInfo.
//
// The constructor takes every field but the maximum size, the overlay
// folder and the made file's descriptor. A copy copies every field but those
// three: the maximum size is 0xFFFFFFFF again, the overlay folder empty and
// the descriptor -1, so a caller cannot hand an overlay folder to a compound
// controller (which works on a copy), nor a descriptor to any. A simple
// controller keeps the maximum size of the record it is given, which is how
// tests make a small file count as full.

#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <cstdint>

namespace kvxfettle {

struct DiskConParams {
    static constexpr uint32_t kNoMaximum = 0xFFFFFFFF;
    static constexpr int32_t kAnyVersion = -1;

    CoreString name; // file name of the dat without folder
    CoreWString folder; // folder of the file
    uint64_t identity = 0; // out: the file's identity; in: that of a file to create
    uint32_t flags = 0; // open flags (DatOpenFlags.h)
    uint32_t initialSize = 0; // file size of a new file
    uint32_t maximumSize = kNoMaximum; // largest size a file may reach
    uint32_t blockSize = 0; // block size of a new file
    int32_t engineVersion = kAnyVersion; // engine datpack version the executable supports
    int32_t gameVersion = kAnyVersion; // game datpack version the executable supports
    uint8_t ignoreGameVersion = 0; // non-zero: the game version is not compared
    GUID stampGuid1{}; // default first GUID of the version stamp
    GUID stampGuid2{}; // default second GUID
    CoreString stampText; // default version text
    CoreWString overlayFolder; // filled by the compound controller in its own copy
    // The file this process made under a temporary name and renamed, still
    // open and locked through this descriptor: opened through it, never by
    // its name (RawFile::RawOpen). -1: by name. Set by the compound
    // controller on the record it hands a simple one.
    int made = -1;

    DiskConParams() = default;
    DiskConParams(const CoreString& name, const CoreWString& folder, uint64_t identity, uint32_t flags,
        uint32_t initialSize, uint32_t blockSize, int32_t engineVersion, int32_t gameVersion,
        uint8_t ignoreGameVersion, const GUID& stampGuid1, const GUID& stampGuid2,
        const CoreString& stampText);
    DiskConParams(const DiskConParams& other);
    DiskConParams& operator=(const DiskConParams& other);
};

} // namespace kvxfettle

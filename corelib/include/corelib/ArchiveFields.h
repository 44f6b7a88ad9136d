#pragma once
// The archive's field routines: each writes the value when the archive is
// writing and reads it otherwise, at the current position, with no alignment
// and no gaps. They report through the archive's error state; in error they
// do nothing, and a failed read leaves the value as it was.
//
// Byte layout (all integers little-endian):
//
//   field            routine             bytes
//   bool             ArchiveBool         1: 0 or 1 (reading another byte records E_FAIL; it counts as true)
//   16-bit value     ArchiveU16          2
//   32-bit value     ArchiveU32          4 (also HRESULT and 32-bit time)
//   64-bit, double   ArchiveU64/Double   8, raw
//   packed count     ArchivePackedU32    1, 2 or 4 (below)
//   narrow string    ArchiveString       packed byte count, the bytes, no terminator
//   wide string      ArchiveWString      packed count of UTF-16 units, each unit as 2 bytes
//   byte buffer      ArchiveBuffer       u32 length, the bytes
//   GUID             serializeGuid       u32 Data1, u16 Data2, u16 Data3, the 8 bytes of Data4
//
// Packed count (0 to 0x3FFFFFFF):
//   below 0x80        1 byte:  the value                         (0x7F   -> 7F)
//   0x80 to 0x3FFF    2 bytes: 0x80 | bits 8-13, bits 0-7         (300    -> 81 2C)
//   0x4000 and above  4 bytes: 0xC0 | bits 24-29, bits 16-23,     (70000  -> C0 01 70 11)
//                              bits 0-15 as a little-endian u16
// Writing a larger value records E_FAIL.

#include "corelib/CArchive.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <cstdint>

inline constexpr uint32_t kArchivePackedMax = 0x3FFFFFFF;

void ArchiveBool(bool& value, CArchive& archive);
void ArchiveU16(uint16_t& value, CArchive& archive);
void ArchiveU32(uint32_t& value, CArchive& archive);
void ArchiveU32(int32_t& value, CArchive& archive);
void ArchiveU64(uint64_t& value, CArchive& archive);
void ArchiveU64(int64_t& value, CArchive& archive);
void ArchiveDouble(double& value, CArchive& archive);
void ArchivePackedU32(uint32_t& value, CArchive& archive);

// Reading: a count above the remaining bytes records E_FAIL before anything
// is allocated; count 0 gives the shared empty string; otherwise a new
// string of exactly count characters.
void ArchiveString(CoreString& value, CArchive& archive);
void ArchiveWString(CoreWString& value, CArchive& archive);

// Reading: a length above the remaining bytes records E_FAIL. A destination
// holding fewer bytes than the length must be writable (else E_FAIL) and is
// resized to exactly the length; the bytes are copied in and the destination
// becomes a view of exactly length bytes.
void ArchiveBuffer(CBuffer& value, CArchive& archive);

void serializeGuid(GUID& value, CArchive& archive);

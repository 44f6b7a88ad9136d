#pragma once
// Byte layout of the first 1024 bytes of every dat file (a dat, its extension
// files and its overlay), little-endian:
//
//   offset  size  content
//      0    256   text area, never read or written (zeros in a new file)
//    256      5   close marker 00 50 4C 00 00, written by every close
//    261     59   reserved
//    320    104   header (field offsets below are relative to 320)
//    424    600   unused; the data area starts at 1024
//
// The header (every field a little-endian u32 unless noted; offsets inside
// the header, absolute file offsets in brackets):
//
//   0x00 [320] magic 0x5442
//   0x04 [324] block size: smallest block or fragment, 0 or a multiple of 4
//   0x08 [328] file size: end of the used area
//   0x0C [332] identity, high word      0x10 [336] identity, low word
//   0x14 [340] free head: variant 111 first free block; variant 112 the
//              free-map block, 0 for none, 0xFFFFFFFF on disk while the free
//              map in memory has unsaved changes
//   0x18 [344] free tail (variant 111)
//   0x1C [348] free count: free blocks (111) or free extents (112)
//   0x20 [352] root offset of the directory
//   0x24, 0x28 reserved, zero
//   0x2C [364] journal marker: non-zero while a journal is pending
//   0x30 [368] header value, kept for the controller's callers
//   0x34 [372] engine datpack version: the storage variant, 111 or 112
//   0x38 [376] game datpack version
//   0x3C [380] header stamp, 20 bytes
//   0x50 [400] header size 104    0x54 [404] entry size 32
//   0x58 [408] block-header size 8
//   0x5C [412] free bytes: sum of (size - 8) over free blocks or extents
//   0x60 [416] free head size: size of the first free block (111) or of the
//              free-map block (112)
//   0x64 [420] root size of the directory

#include "corelib/LittleEndian.h"

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kDatCloseMarkerOffset = 256;
inline constexpr uint8_t kDatCloseMarker[5] = {0x00, 0x50, 0x4C, 0x00, 0x00};
inline constexpr uint32_t kDatHeaderOffset = 320;
inline constexpr uint32_t kDatHeaderSize = 104;
inline constexpr uint32_t kDatPrologueSize = 424; // text area through the end of the header
inline constexpr uint32_t kDatDataStart = 1024;
// File offsets are 32-bit: no byte of a dat lies at or past this offset.
inline constexpr uint64_t kDatOffsetLimit = uint64_t{UINT32_MAX} + 1;

inline constexpr uint32_t kDatMagic = 0x5442;
inline constexpr uint32_t kDatEntrySize = 32;
inline constexpr uint32_t kDatBlockHeaderSize = 8;
inline constexpr uint32_t kDatHeaderStampSize = 20;
inline constexpr uint32_t kDatVersion111 = 111;
inline constexpr uint32_t kDatVersion112 = 112;
// Free head of a variant-112 file on disk while its free map is unsaved.
inline constexpr uint32_t kDatFreeMapDirty = 0xFFFFFFFF;

// Header fields (offsets inside the header).
inline constexpr uint32_t kDatHeaderMagic = 0x00;
inline constexpr uint32_t kDatHeaderBlockSize = 0x04;
inline constexpr uint32_t kDatHeaderFileSize = 0x08;
inline constexpr uint32_t kDatHeaderIdentityHigh = 0x0C;
inline constexpr uint32_t kDatHeaderIdentityLow = 0x10;
inline constexpr uint32_t kDatHeaderFreeHead = 0x14;
inline constexpr uint32_t kDatHeaderFreeTail = 0x18;
inline constexpr uint32_t kDatHeaderFreeCount = 0x1C;
inline constexpr uint32_t kDatHeaderRootOffset = 0x20;
inline constexpr uint32_t kDatHeaderReserved1 = 0x24;
inline constexpr uint32_t kDatHeaderReserved2 = 0x28;
inline constexpr uint32_t kDatHeaderJournalMarker = 0x2C;
inline constexpr uint32_t kDatHeaderValue = 0x30;
inline constexpr uint32_t kDatHeaderEngineVersion = 0x34;
inline constexpr uint32_t kDatHeaderGameVersion = 0x38;
inline constexpr uint32_t kDatHeaderStamp = 0x3C;
inline constexpr uint32_t kDatHeaderHeaderSize = 0x50;
inline constexpr uint32_t kDatHeaderEntrySize = 0x54;
inline constexpr uint32_t kDatHeaderBlockHeaderSize = 0x58;
inline constexpr uint32_t kDatHeaderFreeBytes = 0x5C;
inline constexpr uint32_t kDatHeaderFreeHeadSize = 0x60;
inline constexpr uint32_t kDatHeaderRootSize = 0x64;

// Absolute file offset of the journal marker: 364.
inline constexpr uint32_t kDatJournalMarkerOffset = kDatHeaderOffset + kDatHeaderJournalMarker;

} // namespace kvxfettle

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
// The file layer needs only the header fields named here; the block files
// define the rest of the header.

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kDatCloseMarkerOffset = 256;
inline constexpr uint8_t kDatCloseMarker[5] = {0x00, 0x50, 0x4C, 0x00, 0x00};
inline constexpr uint32_t kDatHeaderOffset = 320;
inline constexpr uint32_t kDatHeaderSize = 104;
inline constexpr uint32_t kDatPrologueSize = 424; // text area through the end of the header
inline constexpr uint32_t kDatDataStart = 1024;

// Header fields used by the file layer (offsets inside the header).
inline constexpr uint32_t kDatHeaderMagic = 0x00;
inline constexpr uint32_t kDatHeaderFileSize = 0x08;
inline constexpr uint32_t kDatHeaderFreeHead = 0x14;
inline constexpr uint32_t kDatHeaderJournalMarker = 0x2C;

// Absolute file offset of the journal marker: 364.
inline constexpr uint32_t kDatJournalMarkerOffset = kDatHeaderOffset + kDatHeaderJournalMarker;

inline uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t LoadLe64(const uint8_t* p)
{
    return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}

inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void StoreLe64(uint8_t* p, uint64_t v)
{
    StoreLe32(p, static_cast<uint32_t>(v));
    StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

} // namespace kvxfettle

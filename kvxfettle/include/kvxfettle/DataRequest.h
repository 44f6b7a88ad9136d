#pragma once
// The request of DiskCon::LoadData and DiskCon::SaveData: a mode word whose
// bits 0-2 select the operation (higher bits are options), a payload position
// for range reads and in-place writes, and a working buffer the controller
// may use.
//
// LoadData modes:
//   0x2        entry only: find the entry; no lock, no bytes read
//   0x1        raw: the stored payload unchanged, not decompressed
//   0x1 + 0x8  raw range: the buffer's payload length of stored bytes from
//              payload position `start`
//   0x1 + 0x4  raw into the caller's buffer as it is sized: its first bytes
//   0x10       the scratch buffer holds the compressed bytes
//
// SaveData modes (bits 0-2):
//   1  store unchanged, uncompressed
//   2  compress when that helps (RecordEncoding.h), else store unchanged
//   3  already compressed: store unchanged, marked compressed
//   4  compressed: store it decompressed
//   5  entry only: new time, iteration and format, the stored payload kept
//      (a new id is stored as in mode 1)
//   6  in place: write into the stored record at payload position `start`
//   0, 7 refused
// SaveData options:
//   0x8   give the stored form back in the caller's buffer
//   0x10  write even over a newer stored record (no iteration guard)
//   0x20  do not check a compressed payload
//   0x40  the scratch buffer is the working copy

#include "kvxfettle/RecordBuffer.h"

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kLoadRaw = 0x1;
inline constexpr uint32_t kLoadEntryOnly = 0x2;
inline constexpr uint32_t kLoadCallerSized = 0x4;
inline constexpr uint32_t kLoadRange = 0x8;
inline constexpr uint32_t kLoadScratch = 0x10;

inline constexpr uint32_t kSaveModeMask = 0x7;
inline constexpr uint32_t kSaveStore = 1;
inline constexpr uint32_t kSaveCompress = 2;
inline constexpr uint32_t kSaveCompressed = 3;
inline constexpr uint32_t kSaveDecompress = 4;
inline constexpr uint32_t kSaveEntryOnly = 5;
inline constexpr uint32_t kSaveInPlace = 6;
inline constexpr uint32_t kSaveReturnStored = 0x8;
inline constexpr uint32_t kSaveNoIterationGuard = 0x10;
inline constexpr uint32_t kSaveNoCompressedCheck = 0x20;
inline constexpr uint32_t kSaveScratch = 0x40;

struct DataRequest {
    uint32_t mode = 0;
    uint32_t start = 0;
    RecordBuffer* scratch = nullptr;

    DataRequest() = default;
    explicit DataRequest(uint32_t mode, uint32_t start = 0, RecordBuffer* scratch = nullptr)
        : mode(mode), start(start), scratch(scratch)
    {
    }
};

} // namespace kvxfettle

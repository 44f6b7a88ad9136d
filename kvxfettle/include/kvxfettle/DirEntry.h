#pragma once
// One entry of a dat file's directory: where and how the record of one data
// id is stored. Stored form, 32 bytes, little-endian:
//
//   offset  size  field
//      0      2   flags: bit 0 the payload is compressed, bit 1 the record is
//                 a fragment list (clear: a block chain); other bits zero
//      2      2   format: version of the record's content format
//      4      4   data id, the key (0 is never a valid id)
//      8      4   offset of the record's first block or fragment
//     12      4   payload length as stored (after compression); in a request,
//                 0xFFFFFFFE asks to change the entry only
//     16      4   time of the last write, seconds since 1970-01-01 UTC
//     20      4   iteration (signed) of the patch that last wrote the record
//     24      4   size of the record's first block or fragment
//     28      4   reserved, zero
//
// Callers see a 40-byte form: these fields and two more words, zero from the
// directory (a compound archive puts the index of the file in the first).

#include "kvxfettle/BlockPtr.h"

#include <cstdint>

namespace kvxfettle {

struct DirEntry {
    static constexpr uint32_t kStoredSize = 32;
    static constexpr uint16_t kCompressedFlag = 0x1;
    static constexpr uint16_t kFragmentListFlag = 0x2;
    // Payload length of a request that changes time, iteration and format only.
    static constexpr uint32_t kEntryOnly = 0xFFFFFFFE;

    uint16_t flags = 0;
    uint16_t format = 0;
    uint32_t dataId = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t time = 0;
    int32_t iteration = 0;
    uint32_t firstBlockSize = 0;
    uint32_t reserved = 0;
    // The two words of the caller's form.
    uint32_t fileIndex = 0;
    uint32_t spare = 0;

    static DirEntry Load(const uint8_t* bytes);
    // Writes the 32-byte stored form; the reserved word is written as zero.
    void Store(uint8_t* bytes) const;

    bool IsCompressed() const { return (flags & kCompressedFlag) != 0; }
    bool IsFragmentList() const { return (flags & kFragmentListFlag) != 0; }
    // The record's place: first block or fragment and the kind from bit 1.
    BlockPtr Place() const
    {
        return {firstBlockSize, offset, IsFragmentList() ? kFragmentList : kBlockChain, 0};
    }
    // Takes offset, first size and kind (flag bit 1) from a place just written.
    void SetPlace(const BlockPtr& place);

    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

} // namespace kvxfettle

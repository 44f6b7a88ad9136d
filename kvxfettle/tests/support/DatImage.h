#pragma once
// A dat file built byte by byte in memory, for tests: written from the
// documented byte layout alone, never with the code under test, so that a
// writer and a reader that agree on a wrong layout are caught.
//
// Layout (little-endian): [0, 256) text, [256, 261) close marker, the
// 104-byte header at 320, the data area from 1024. Blocks start with a block
// header (u32 next size, u32 next offset, bit 0 of the offset = free mark).

#include "TestFiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvxfettle_test {

class DatImage {
public:
    // `fileSize` zero bytes with a header: magic 0x5442, the block size, file
    // size, engine version, header/entry/block-header sizes 104/32/8.
    DatImage(uint32_t fileSize, uint32_t engineVersion, uint32_t blockSize);

    uint32_t Get(DatField field) const;
    void Set(DatField field, uint32_t value);
    Bytes& bytes() { return m_bytes; }
    const Bytes& bytes() const { return m_bytes; }
    void Save(const std::string& path) const { WriteAll(path, m_bytes); }

    void PutBlockHeader(uint32_t at, uint32_t nextSize, uint32_t nextOffset);

    // A record as a block chain over `blocks`, in chain order: the first
    // block holds the payload's last bytes, each block is filled (size - 8)
    // except the last, which holds the payload's first bytes and ends the
    // chain with (0, 0).
    void PutChain(const std::vector<Extent>& blocks, const Bytes& payload);
    // A record as a fragment list: fragment 0 = (k, 0), the first payload
    // part, the k descriptors in its last 8k bytes; fragments 1..k continue.
    void PutFragments(const std::vector<Extent>& fragments, const Bytes& payload);
    // A variant-111 free list in the given order, with its header fields.
    void PutFreeList(const std::vector<Extent>& blocks);
    // A variant-112 free map in `block` listing `extents` (in offset order),
    // with its header fields.
    void PutFreeMap(Extent block, const std::vector<Extent>& extents);

private:
    void Put32(size_t at, uint32_t value);

    Bytes m_bytes;
};

// Each (size, offset) as two little-endian words: block headers, fragment
// descriptors, free-map pairs.
Bytes PairBytes(const std::vector<Extent>& pairs);

// A 32-byte directory entry.
Bytes DirEntryBytes(
    uint16_t flags, uint16_t format, uint32_t id, uint32_t offset, uint32_t length, uint32_t firstBlockSize);
// A leaf node body (2452 bytes): child places zero, the count, the entries.
Bytes LeafNodeBody(const std::vector<Bytes>& entries);
// An internal node body: the child places (one more than the entries), the
// count, the entries.
Bytes InternalNodeBody(const std::vector<Extent>& children, const std::vector<Bytes>& entries);

// The minimal archive of the format notes, block size 0, size 0x100000:
// root node at 1024 (size 2460) with entries for 0x01000001 ("hello" at 3484,
// size 16, format 1) and 0xFFFF0001 (an empty iteration set of 8 zero bytes
// at 3500, size 16, format 2); identity high 0x01030000, low 0.
// Version 111: free list of the one block at 3516. Version 112: entries flag
// bit 1, a 32-byte free-map block at 3516 and the free extent from 3548.
struct MinimalDat {
    static constexpr uint32_t kSize = 0x100000;
    static constexpr uint32_t kRootOffset = 1024;
    static constexpr uint32_t kRootSize = 2460;
    static constexpr uint32_t kHelloOffset = 3484;
    static constexpr uint32_t kIterationsOffset = 3500;
    static constexpr uint32_t kFreeStart = 3516;

    DatImage image;
    Bytes rootBody;

    explicit MinimalDat(uint32_t engineVersion);
};

} // namespace kvxfettle_test

#pragma once
// Helpers of the directory tests: a dat file with its directory, as the
// controller keeps them, and entries and payloads made from an id.

#include "BlockTestUtil.h"
#include "DatTreeCheck.h"

#include "kvxfettle/DatDirectory.h"
#include "kvxfettle/DirEntry.h"

#include <string>
#include <vector>

namespace kvxfettle_test {

// The entry a writer hands in for `id` (time, iteration and format given).
kvxfettle::DirEntry EntryFor(uint32_t id, int32_t iteration = 1, uint16_t format = 1, uint32_t time = 1000);
// The payload stored for `id` at its `version`-th write.
Bytes PayloadFor(uint32_t id, uint32_t version = 0, uint32_t length = 40);
// from, from + step, ... up to `to`.
std::vector<uint32_t> IdRange(uint32_t from, uint32_t to, uint32_t step = 10);

// A variant-111 file, byte by byte: root [1000] at 1024 over two leaves of
// 30 entries each (ids 1-30 and 1001-1030) whose records are empty (no
// storage); the left leaf's block is `leftSize` bytes. `markLeftChild` puts
// the free mark on the root's first child place.
DatImage TwoLevelImage(uint32_t leftSize = 2460, Extent* leftOut = nullptr, bool markLeftChild = false);

uint32_t EndOf(Extent extent);

// The little-endian word of a file image at `at`, read or set.
uint32_t Word(const Bytes& file, uint32_t at);
void SetWord(Bytes& file, uint32_t at, uint32_t value);

struct DirDat {
    std::string path;
    DatUnderTest dat;
    kvxfettle::DatDirectory dir{dat.holder};

    explicit DirDat(std::string file) : path(std::move(file)) { }

    // A new file (writable) with an empty directory.
    int32_t Create(uint32_t version, uint32_t blockSize = 0, uint32_t fileSize = 0x100000);
    // Opens the file and its directory; the cache starts empty.
    int32_t Open(uint32_t flags = kvxfettle::kDatOpenWritable);
    // Flushes directory, header and file, and closes.
    void Close();

    int32_t Insert(uint32_t id, const Bytes& payload, int32_t iteration = 1);
    int32_t Insert(uint32_t id) { return Insert(id, PayloadFor(id)); }
    // Update through FindEntryNode, as the controller does.
    int32_t Update(uint32_t id, const Bytes& payload, int32_t iteration = 1);
    // The stored payload of `id`, read through the block file.
    Bytes Load(uint32_t id);
    // The size of the largest free block or extent (0 when the free space
    // cannot be listed); `total`: the free bytes in all.
    uint32_t LargestFreeBlock(uint64_t* total = nullptr);

    // Flushes everything and checks the file with the independent checker.
    TreeCheckResult Check(bool coverage = true);
    kvxfettle::BlockFile& file() { return dat.file(); }
};

} // namespace kvxfettle_test

/*
 * Helpers for tests of a single dat's directory tree. DirDat pairs the dat file with its
 * directory: Create and Open bring both up, while Close and Check flush the directory, then the
 * header, then the file before the bytes are used again. Check hands the bytes read back from disk
 * to CheckDatTree. TwoLevelImage builds a file image by hand with a root over two leaves, and the
 * free functions make entries, payloads and id ranges and read or write little-endian words.
 */
#include "DirectoryTestUtil.h"

#include "kvxfettle/DatErrors.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kvxfettle;

namespace kvxfettle_test {

DirEntry EntryFor(uint32_t id, int32_t iteration, uint16_t format, uint32_t time)
{
    DirEntry entry;
    entry.dataId = id;
    entry.format = format;
    entry.iteration = iteration;
    entry.time = time;
    return entry;
}

Bytes PayloadFor(uint32_t id, uint32_t version, uint32_t length)
{
    // The seed id*7919+version wraps modulo 2^32.
    return Pattern(length, id * 7919u + version);
}

std::vector<uint32_t> IdRange(uint32_t from, uint32_t to, uint32_t step)
{
    std::vector<uint32_t> ids;
    // The range includes to: IdRange(10, 30, 10) gives 10, 20, 30.
    for (uint32_t id = from; id <= to; id += step)
        ids.push_back(id);
    return ids;
}

uint32_t EndOf(Extent extent)
{
    return static_cast<uint32_t>(extent.End());
}

DatImage TwoLevelImage(uint32_t leftSize, Extent* leftOut, bool markLeftChild)
{
    constexpr uint32_t kSize = 0x10000;
    DatImage image(kSize, 111, 0);
    std::vector<Bytes> left;
    std::vector<Bytes> right;
    // Left holds ids 1..30 and right holds 1001..1030, split by the key 1000 in the root.
    for (uint32_t i = 1; i <= 30; ++i) {
        left.push_back(DirEntryBytes(0, 1, i, 0, 0, 0));
        right.push_back(DirEntryBytes(0, 1, 1000 + i, 0, 0, 0));
    }
    // Extent takes size, then offset. The root spans 1024..3484 and each leaf follows the previous
    // node; with leftSize 2460 the leaves end at 5944 and 8404, and the free list takes the
    // remaining 57132 bytes.
    const Extent root{2460, 1024};
    const Extent leftLeaf{leftSize, EndOf(root)};
    const Extent rightLeaf{2460, EndOf(leftLeaf)};
    Bytes body = InternalNodeBody({leftLeaf, rightLeaf}, {DirEntryBytes(0, 1, 1000, 0, 0, 0)});
    if (markLeftChild)
        PutLe32(body, 4, leftLeaf.offset | 1);
    image.PutChain({root}, body);
    image.PutChain({leftLeaf}, LeafNodeBody(left));
    image.PutChain({rightLeaf}, LeafNodeBody(right));
    image.PutFreeList({{kSize - EndOf(rightLeaf), EndOf(rightLeaf)}});
    image.Set(DatField::RootOffset, root.offset);
    image.Set(DatField::RootSize, root.size);
    if (leftOut)
        *leftOut = leftLeaf;
    return image;
}

int32_t DirDat::Create(uint32_t version, uint32_t blockSize, uint32_t fileSize)
{
    if (const int32_t rc = dat.Create(path, version, blockSize, fileSize, kDatOpenWritable); rc != kDiskOk)
        return rc;
    return dir.CreateDirectory(dat.header);
}

int32_t DirDat::Open(uint32_t flags)
{
    // Clearing first keeps nodes cached from an earlier open out of the new tree. The code of the
    // first failing step is returned.
    dir.ClearNodeCache();
    if (const int32_t rc = dat.Open(path, flags); rc != kDiskOk)
        return rc;
    return dir.OpenDirectory(dat.header);
}

void DirDat::Close()
{
    // With no holder nothing is written, so Close may follow a failed Open or another Close. The
    // directory is flushed before the header is written and the file flushed.
    if (dat.holder) {
        EXPECT_EQ(dir.FlushDirectory(), kDiskOk);
        EXPECT_EQ(file().WriteHeader(), kDiskOk);
        EXPECT_EQ(file().Flush(true), kDiskOk);
    }
    dir.ClearNodeCache();
    dat.holder.Reset();
}

int32_t DirDat::Insert(uint32_t id, const Bytes& payload, int32_t iteration)
{
    RecordBuffer buffer = BufferOf(payload);
    return dir.InsertRecord(EntryFor(id, iteration), buffer);
}

int32_t DirDat::Update(uint32_t id, const Bytes& payload, int32_t iteration)
{
    DirNode* node = dir.FindEntryNode(id);
    if (!node)
        return kDiskErrFailed;
    RecordBuffer buffer = BufferOf(payload);
    return dir.UpdateRecord(node, EntryFor(id, iteration), buffer);
}

uint32_t Word(const Bytes& file, uint32_t at)
{
    // Reads 4 bytes at at, so the caller keeps at + 4 within file.
    return LoadLE32(file.data() + at);
}

void SetWord(Bytes& file, uint32_t at, uint32_t value)
{
    StoreLE32(file.data() + at, value);
}

uint32_t DirDat::LargestFreeBlock(uint64_t* total)
{
    std::vector<kvxfettle::BlockExtent> free;
    uint64_t bytes = 0;
    if (file().ListFreeBlocks(free, bytes) != kvxfettle::kDiskOk)
        return 0;
    if (total)
        *total = bytes;
    uint32_t largest = 0;
    for (const kvxfettle::BlockExtent& block : free)
        largest = std::max(largest, block.size);
    return largest;
}

Bytes DirDat::Load(uint32_t id)
{
    DirEntry entry;
    if (!dir.FindEntry(id, entry))
        return {};
    Bytes payload;
    EXPECT_EQ(ReadThrough(file(), entry.Place(), entry.length, payload), kDiskOk);
    return payload;
}

TreeCheckResult DirDat::Check(bool coverage)
{
    // Same flush order as Close, so CheckDatTree sees on disk the tree the directory holds in
    // memory.
    EXPECT_EQ(dir.FlushDirectory(), kDiskOk);
    EXPECT_EQ(file().WriteHeader(), kDiskOk);
    EXPECT_EQ(file().Flush(true), kDiskOk);
    return CheckDatTree(ReadAll(path), {coverage, true});
}

} // namespace kvxfettle_test

// Damaged files: every operation ends with an error code, never a read
// outside the file, a wild allocation, a crash or an endless walk (the
// sanitizer build runs these too).
#include "BlockTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

class DamageTest : public BlockFileTest {
protected:
    // Runs every record operation on `place` and the free-space operations;
    // each must fail (or, for a write, may find room elsewhere).
    void ExpectRecordFails(BlockPtr place, uint32_t length)
    {
        Bytes read;
        EXPECT_NE(ReadThrough(t.file(), place, length, read), kDiskOk);
        Bytes whole(length);
        EXPECT_NE(t.file().ReadRange(whole, 0, place, length), kDiskOk);
        EXPECT_NE(t.file().WriteRange(whole, 0, place, length), kDiskOk);
        std::vector<BlockExtent> blocks;
        EXPECT_NE(t.file().ListRecordBlocks(place, blocks), kDiskOk);
        EXPECT_NE(t.file().FreeRecord(place), kDiskOk);
    }
};

TEST_F(DamageTest, TruncatedFile)
{
    for (const uint32_t version : {111u, 112u}) {
        SCOPED_TRACE(version);
        const uint32_t kind = version == 112 ? kFragmentList : kBlockChain;
        Bytes bytes = MinimalDat(version).image.bytes();
        // Cut inside the "hello" record: its header says 1 MiB, which a
        // writable opening refuses (growth would start from there).
        bytes.resize(3490);
        WriteAll(path, bytes);
        EXPECT_EQ(t.Open(path, kDatOpenWritable), kDiskErrShortFile);
        EXPECT_FALSE(t.holder);
        OpenBytes(bytes, kDatOpenReadOnly);
        Bytes read;
        EXPECT_EQ(ReadThrough(t.file(), {16, MinimalDat::kHelloOffset, kind, 0}, 5, read), kDiskErrRead);
        EXPECT_NE(t.file().CheckFreeSpace(), kDiskOk);
        std::vector<BlockExtent> free;
        uint64_t total = 0;
        EXPECT_NE(t.file().ListFreeBlocks(free, total), kDiskOk);
        RecordBuffer buffer = BufferOf(Pattern(100, 1));
        BlockPtr place;
        EXPECT_NE(t.file().WriteRecord(buffer, place, 0), kDiskOk);
        // The root node still lies inside what is left.
        RecordBuffer node(kNodeBodySize);
        BlockPtr root{MinimalDat::kRootSize, MinimalDat::kRootOffset, kind, 0};
        EXPECT_EQ(t.file().ReadRecord(node, root, 0), kDiskOk);
        t.holder.Reset();

        // Cut inside the root node, and shorter than a header.
        bytes.resize(2000);
        OpenBytes(bytes, kDatOpenReadOnly);
        EXPECT_EQ(t.file().ReadRecord(node, root, 0), kDiskErrRead);
        t.holder.Reset();
        bytes.resize(400);
        WriteAll(path, bytes);
        EXPECT_EQ(t.Open(path, kDatOpenWritable), kDiskErrRead);
        EXPECT_FALSE(t.holder);
    }
}

TEST_F(DamageTest, ChainPointingPastTheEnd)
{
    struct Case {
        const char* name;
        uint32_t nextSize;
        uint32_t nextOffset;
    };
    const Case cases[] = {
        {"offset past the end", 16, 0x7FFFFFF0},
        {"block running past the end", 0x200, kFileSize - 0x100},
        {"huge size", 0xFFFFFFF0, 2000},
        {"into the prologue", 16, 400},
        {"too small for a header", 4, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatImage image(kFileSize, 111, 0);
        image.PutChain({{16, 1024}}, Pattern(8, 1));
        image.PutBlockHeader(1024, c.nextSize, c.nextOffset);
        image.PutFreeList({{kFileSize - 2048, 2048}});
        OpenImage(image);
        ExpectRecordFails({16, 1024, kBlockChain, 0}, 20);
        // The first block itself out of the file.
        ExpectRecordFails({16, kFileSize - 8, kBlockChain, 0}, 20);
    }
}

TEST_F(DamageTest, LoopedChain)
{
    for (const uint32_t blockSize : {0u, 108u}) {
        SCOPED_TRACE(blockSize);
        // A -> B -> A: a payload longer than both never ends.
        const uint32_t size = blockSize == 0 ? 8 : 108; // 8: blocks that carry nothing
        DatImage image(kFileSize, 111, blockSize);
        image.PutBlockHeader(1024, size, 1200);
        image.PutBlockHeader(1200, size, 1024);
        image.PutFreeList({{kFileSize - 2048, 2048}});
        OpenImage(image);
        ExpectRecordFails({size, 1024, kBlockChain, 0}, 10000);
        // Rewriting over the looped chain stops at the loop as well.
        OpenImage(image);
        RecordBuffer buffer = BufferOf(Pattern(300, 2));
        BlockPtr place{size, 1024, kBlockChain, 0};
        EXPECT_EQ(t.file().RewriteRecord(buffer, place), kDiskErrRead);
    }
    // In a variant-112 file too (chains written before an upgrade).
    DatImage image(kFileSize, 112, 0);
    image.PutBlockHeader(1024, 108, 1200);
    image.PutBlockHeader(1200, 108, 1024);
    OpenImage(image);
    ExpectRecordFails({108, 1024, kBlockChain, 0}, 10000);
}

TEST_F(DamageTest, LoopedFreeList)
{
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{100, 2000}, {100, 3000}});
    image.PutBlockHeader(3000, 100, 2000 | 1); // the tail links back to the head
    OpenImage(image);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskErrBadData);
    std::vector<BlockExtent> free;
    uint64_t total = 0;
    EXPECT_EQ(t.file().ListFreeBlocks(free, total), kDiskErrBadData);
    // Taking blocks is bounded by the count: it runs out, it does not loop.
    RecordBuffer buffer = BufferOf(Pattern(1000, 1));
    BlockPtr place;
    EXPECT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskErrShortFile);

    // Upgrading a looped list stops too.
    t.holder.Reset();
    image.Save(path);
    EXPECT_EQ(t.Open(path, kDatOpenWritable | kDatOpenUpgrade), kDiskErrRead);
    EXPECT_FALSE(t.holder);
}

TEST_F(DamageTest, FreeListThroughARecord)
{
    // The free head links on without the free mark: a record block there.
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{100, 2000}, {100, 3000}});
    image.PutBlockHeader(2000, 100, 3000);
    OpenImage(image);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskErrBadData);
    RecordBuffer buffer = BufferOf(Pattern(10, 1));
    BlockPtr place;
    EXPECT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskErrBadData);
}

TEST_F(DamageTest, DamagedFreeMap)
{
    struct Case {
        const char* name;
        Extent block;
        std::vector<Extent> extents;
        uint32_t countDelta;
    };
    const Case cases[] = {
        {"extent past the end", {32, 1024}, {{100, kFileSize - 50}}, 0},
        {"extent over the map block", {48, 1024}, {{100, 1050}}, 0},
        {"overlapping extents", {48, 1024}, {{100, 2000}, {100, 2050}}, 0},
        {"extent too small for a header", {32, 1024}, {{4, 2000}}, 0},
        {"totals differ from the header", {32, 1024}, {{100, 2000}}, 1},
        {"map block past the end", {0x10000, kFileSize - 0x100}, {}, 0},
        {"huge map block", {0xFFFFFF00, 1024}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatImage image(kFileSize, 112, 0);
        if (c.block.End() <= kFileSize) {
            image.PutFreeMap(c.block, c.extents);
        } else {
            image.Set(DatField::FreeHead, c.block.offset);
            image.Set(DatField::FreeHeadSize, c.block.size);
            image.Set(DatField::FreeCount, 1);
        }
        image.Set(DatField::FreeCount, image.Get(DatField::FreeCount) + c.countDelta);
        OpenImage(image);
        const uint32_t count = t.header.FreeCount();
        EXPECT_EQ(t.file().CheckFreeSpace(), kDiskErrRead);
        EXPECT_EQ(t.header.FreeCount(), count); // the header keeps what it said
        RecordBuffer buffer = BufferOf(Pattern(10, 1));
        BlockPtr place;
        EXPECT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskErrRead);
        EXPECT_EQ(t.file().Grow(0x1000), kDiskErrRead);
    }
}

TEST_F(DamageTest, DamagedFragmentList)
{
    struct Case {
        const char* name;
        uint32_t k;
        Extent descriptor;
    };
    const Case cases[] = {
        {"huge count", 0x7FFFFFFF, {100, 3000}},
        {"descriptors larger than the fragment", 13, {100, 3000}},
        {"fragment past the end", 1, {100, kFileSize - 50}},
        {"fragment in the prologue", 1, {100, 300}},
        {"fragment too small", 1, {0, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatImage image(kFileSize, 112, 0);
        image.PutBlockHeader(2000, c.k, 0);
        image.PutBlockHeader(2000 + 100 - 8, c.descriptor.size, c.descriptor.offset);
        OpenImage(image);
        ExpectRecordFails({100, 2000, kFragmentList, 0}, 200);
    }
}

TEST_F(DamageTest, DamagedHeaderValues)
{
    struct Case {
        const char* name;
        DatField field;
        uint32_t value;
        int32_t writableError; // not 0: only a read-only open is allowed
    };
    const Case cases[] = {
        {"file size far past the end", DatField::FileSize, 0xFFFFFFF0, kDiskErrShortFile},
        {"file size inside the prologue", DatField::FileSize, 100, kDiskErrBadData},
        {"huge block size", DatField::BlockSize, 0xFFFFFFFC, kDiskErrBadData},
        {"odd block size", DatField::BlockSize, 7, kDiskErrBadData},
        {"free head past the end", DatField::FreeHead, 0x7FFFFFF0, kDiskOk},
        {"huge free head size", DatField::FreeHeadSize, 0xFFFFFFF0, kDiskOk},
    };
    for (const uint32_t version : {111u, 112u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << version << ": " << c.name);
            MinimalDat dat(version);
            dat.image.Set(c.field, c.value);
            if (c.writableError == kDiskOk) {
                OpenImage(dat.image);
            } else {
                OpenImage(dat.image, kDatOpenReadOnly);
                t.holder.Reset();
                EXPECT_EQ(t.Open(path, kDatOpenWritable), c.writableError);
                EXPECT_FALSE(t.holder);
                ASSERT_EQ(t.Open(path, kDatOpenReadOnly), kDiskOk);
            }
            // Whatever each call answers, it answers: no crash, no hang.
            t.file().CheckFreeSpace();
            std::vector<BlockExtent> free;
            uint64_t total = 0;
            t.file().ListFreeBlocks(free, total);
            RecordBuffer buffer = BufferOf(Pattern(3000, 1));
            BlockPtr place;
            if (t.file().WriteRecord(buffer, place, 0) == kDiskOk) {
                Bytes read;
                EXPECT_EQ(ReadThrough(t.file(), place, 3000, read), kDiskOk);
                EXPECT_EQ(read, Pattern(3000, 1));
            }
            int32_t error = 0;
            // On a damaged file only crashes and hangs count, not the verdict.
            (void)t.file().EnsureSpaceForWrite(100000, 0x01000001, 0, error);
            t.file().Flush(true);
        }
    }
}

// Random damage to files the code wrote: open, check, list, read, write,
// free and close must all come back (with whatever code) under the sanitizer.
TEST_F(DamageTest, RandomlyDamagedFilesNeverCrashOrHang)
{
    for (const uint32_t version : {111u, 112u}) {
        const std::string source = dir.File("source.dat");
        std::vector<std::pair<BlockPtr, uint32_t>> records;
        {
            DatUnderTest w;
            ASSERT_EQ(w.Create(source, version, version == 111 ? 0 : 64, 0x20000, kDatOpenWritable), kDiskOk);
            for (uint32_t i = 0; i < 40; ++i) {
                const uint32_t length = 1 + (i * 733) % 3000;
                RecordBuffer buffer = BufferOf(Pattern(length, i));
                BlockPtr place;
                ASSERT_EQ(w.file().WriteRecord(buffer, place, 0), kDiskOk);
                records.push_back({place, length});
            }
            for (uint32_t i = 0; i < 40; i += 3)
                ASSERT_EQ(w.file().FreeRecord(records[i].first), kDiskOk);
            ASSERT_EQ(w.file().WriteHeader(), kDiskOk);
        }
        const Bytes original = ReadAll(source);
        std::mt19937 random(version);
        for (int round = 0; round < 100; ++round) {
            Bytes bytes = original;
            const int hits = 1 + static_cast<int>(random() % 8);
            for (int h = 0; h < hits; ++h) {
                // Half of the damage goes to the header, half to the data.
                const size_t at =
                    random() % 2 ? 320 + random() % 104 : 1024 + random() % (bytes.size() - 1024);
                bytes[at] = static_cast<uint8_t>(random());
            }
            if (random() % 10 == 0)
                bytes.resize(1024 + random() % (bytes.size() - 1024));
            WriteAll(path, bytes);
            DatUnderTest d;
            if (d.Open(path, kDatOpenWritable | (random() % 2 ? kDatOpenUpgrade : 0)) != kDiskOk)
                continue;
            d.file().CheckFreeSpace();
            std::vector<BlockExtent> list;
            uint64_t total = 0;
            d.file().ListFreeBlocks(list, total);
            for (const auto& [place, length] : records) {
                Bytes read;
                ReadThrough(d.file(), place, length, read);
                (void)d.file().ListRecordBlocks(place, list); // a damaged chain fails, never crashes
            }
            RecordBuffer buffer = BufferOf(Pattern(500, static_cast<uint32_t>(round)));
            BlockPtr place = records[1].first;
            d.file().WriteRecord(buffer, place, 0);
            d.file().FreeRecord(records[2].first);
            d.file().Flush(true);
        }
    }
}

} // namespace

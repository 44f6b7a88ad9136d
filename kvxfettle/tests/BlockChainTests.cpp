// Block chains and the variant-111 free list, at byte level: the layout of
// chains, reuse and release of blocks, the growth rule.
#include "BlockTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

std::vector<Extent> FreeList(BlockFile& file)
{
    std::vector<BlockExtent> list;
    uint64_t total = 0;
    EXPECT_EQ(file.ListFreeBlocks(list, total), kDiskOk);
    std::vector<Extent> out;
    for (const BlockExtent& e : list)
        out.push_back(ExtentOf(e));
    return out;
}

class ChainTest : public BlockFileTest { };

// Block size 108, three 108-byte free blocks, then the rest of the file.
DatImage ThreeSmallBlocks()
{
    DatImage image(kFileSize, 111, 108);
    image.PutFreeList({{108, 1024}, {108, 1132}, {108, 1240}, {kFileSize - 1348, 1348}});
    return image;
}

TEST_F(ChainTest, ThreeBlockChainHoldsThePayloadBackwards)
{
    OpenImage(ThreeSmallBlocks());
    const Bytes payload = Pattern(250, 1);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.size, 108u);
    EXPECT_EQ(place.offset, 1024u);
    EXPECT_EQ(place.count, 3u);
    EXPECT_EQ(PayloadOf(buffer), payload); // the head room trick leaves the buffer as it was

    const Bytes file = ReadAll(path);
    EXPECT_EQ(Slice(file, 1024, 8), PairBytes({{108, 1132}}));
    EXPECT_EQ(Slice(file, 1032, 100), Slice(payload, 150, 100));
    EXPECT_EQ(Slice(file, 1132, 8), PairBytes({{108, 1240}}));
    EXPECT_EQ(Slice(file, 1140, 100), Slice(payload, 50, 100));
    EXPECT_EQ(Slice(file, 1240, 8), PairBytes({{0, 0}}));
    EXPECT_EQ(Slice(file, 1248, 50), Slice(payload, 0, 50));
    EXPECT_EQ(Slice(file, 1298, 50), Bytes(50, 0));
    EXPECT_EQ(FreeList(t.file()), (std::vector<Extent>{{kFileSize - 1348, 1348}}));

    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 250, read), kDiskOk);
    EXPECT_EQ(read, payload);
    const BlockCheckResult check = Check({RefOf(place, 250)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(ChainTest, HandBuiltChainReadsBack)
{
    DatImage image(kFileSize, 111, 108);
    const Bytes payload = Pattern(250, 2);
    // Blocks out of file order: the reader follows the headers.
    image.PutChain({{108, 1240}, {108, 1024}, {108, 1132}}, payload);
    image.PutFreeList({{kFileSize - 1348, 1348}});
    OpenImage(image);
    Bytes read;
    BlockPtr place{108, 1240, kBlockChain, 0};
    ASSERT_EQ(ReadThrough(t.file(), place, 250, read), kDiskOk);
    EXPECT_EQ(read, payload);
    RecordBuffer buffer(250);
    ASSERT_EQ(t.file().ReadRecord(buffer, place, 250), kDiskOk);
    EXPECT_EQ(place.count, 3u);
    std::vector<BlockExtent> blocks;
    ASSERT_EQ(t.file().ListRecordBlocks(place, blocks), kDiskOk);
    EXPECT_EQ(blocks, (std::vector<BlockExtent>{{108, 1240}, {108, 1024}, {108, 1132}}));
}

TEST_F(ChainTest, RewriteWithAShorterPayloadKeepsTwoBlocksAndFreesTheThird)
{
    OpenImage(ThreeSmallBlocks());
    RecordBuffer buffer = BufferOf(Pattern(250, 1));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);

    const Bytes shorter = Pattern(120, 3);
    RecordBuffer again = BufferOf(shorter);
    ASSERT_EQ(t.file().RewriteRecord(again, place), kDiskOk);
    EXPECT_EQ(place.offset, 1024u);
    EXPECT_EQ(place.count, 2u);
    const Bytes file = ReadAll(path);
    EXPECT_EQ(Slice(file, 1024, 8), PairBytes({{108, 1132}}));
    EXPECT_EQ(Slice(file, 1032, 100), Slice(shorter, 20, 100));
    EXPECT_EQ(Slice(file, 1132, 8), PairBytes({{0, 0}})); // the second block ends the chain
    EXPECT_EQ(Slice(file, 1140, 20), Slice(shorter, 0, 20));
    // The third block ends where the free head starts: it joins it.
    EXPECT_EQ(FreeList(t.file()), (std::vector<Extent>{{kFileSize - 1240, 1240}}));
    EXPECT_EQ(t.header.FreeCount(), 1u);
    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 120, read), kDiskOk);
    EXPECT_EQ(read, shorter);
    const BlockCheckResult check = Check({RefOf(place, 120)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(ChainTest, RewriteWithALongerPayloadContinuesFromTheFreeHead)
{
    OpenImage(ThreeSmallBlocks());
    RecordBuffer buffer = BufferOf(Pattern(90, 1));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.count, 1u);
    const Bytes longer = Pattern(300, 4);
    RecordBuffer again = BufferOf(longer);
    ASSERT_EQ(t.file().RewriteRecord(again, place), kDiskOk);
    EXPECT_EQ(place.offset, 1024u);
    EXPECT_EQ(place.count, 3u);
    std::vector<BlockExtent> blocks;
    ASSERT_EQ(t.file().ListRecordBlocks(place, blocks), kDiskOk);
    EXPECT_EQ(blocks, (std::vector<BlockExtent>{{108, 1024}, {108, 1132}, {108, 1240}}));
    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 300, read), kDiskOk);
    EXPECT_EQ(read, longer);
    const BlockCheckResult check = Check({RefOf(place, 300)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(ChainTest, FreshFileStoresEachRecordInOneBlockCutFromTheFreeHead)
{
    ASSERT_EQ(t.Create(path, 111, 108, kFileSize, kDatOpenWritable), kDiskOk);
    struct Case {
        uint32_t length;
        uint32_t size; // 8 + length, at least the block size, rounded up to 4
        uint32_t offset;
    };
    const Case cases[] = {
        {250, 260, 1024}, {40, 108, 1284}, {1, 108, 1392}, {101, 112, 1500}, {5000, 5008, 1612}};
    std::vector<RecordRef> refs;
    for (const Case& c : cases) {
        const Bytes payload = Pattern(c.length, c.length);
        RecordBuffer buffer = BufferOf(payload);
        BlockPtr place;
        ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
        EXPECT_EQ(place.size, c.size);
        EXPECT_EQ(place.offset, c.offset);
        EXPECT_EQ(place.count, 1u);
        EXPECT_EQ(t.header.FreeHead(), c.offset + c.size);
        const Bytes file = ReadAll(path);
        EXPECT_EQ(Slice(file, c.offset, 8), PairBytes({{0, 0}}));
        EXPECT_EQ(Slice(file, c.offset + 8, c.length), payload);
        refs.push_back(RefOf(place, c.length));
    }
    const BlockCheckResult check = Check(refs);
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(ChainTest, EmptyFreeListRefusesAWrite)
{
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({});
    OpenImage(image);
    RecordBuffer buffer = BufferOf(Pattern(10, 1));
    BlockPtr place;
    EXPECT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskErrShortFile);
    EXPECT_EQ(place.offset, 0u);
}

TEST_F(ChainTest, EmptyPayloadHasNoBlocksAndFreesTheOldChain)
{
    OpenImage(ThreeSmallBlocks());
    RecordBuffer empty;
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(empty, place, 0), kDiskOk);
    EXPECT_EQ(place.size, 0u);
    EXPECT_EQ(place.offset, 0u);
    EXPECT_EQ(place.count, 0u);
    EXPECT_EQ(t.header.FreeCount(), 4u);

    RecordBuffer buffer = BufferOf(Pattern(250, 1));
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    ASSERT_EQ(t.file().WriteRecord(empty, place, 0), kDiskOk);
    EXPECT_EQ(place.offset, 0u);
    // All three blocks came back: two at the tail, the third joined the head.
    EXPECT_EQ(FreeList(t.file()), (std::vector<Extent>{{kFileSize - 1240, 1240}, {108, 1024}, {108, 1132}}));
    Bytes read;
    EXPECT_EQ(ReadThrough(t.file(), place, 0, read), kDiskOk);
    const BlockCheckResult check = Check({});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

// Releasing a one-block record into free lists of different shapes.
TEST_F(ChainTest, ReleaseLinksOrMergesAsTheFreeListLies)
{
    struct Case {
        const char* name;
        std::vector<Extent> freeList;
        bool zeroTail; // the header's tail cleared (a list that keeps no tail)
        Extent released;
        std::vector<Extent> after;
        uint32_t count;
    };
    const Case cases[] = {
        {"behind the head: joins it, count kept", {{200, 1024}, {kFileSize - 2000, 2000}}, false, {100, 1224},
            {{300, 1024}, {kFileSize - 2000, 2000}}, 2},
        {"before the head: takes over its link", {{200, 1124}, {kFileSize - 2000, 2000}}, false, {100, 1024},
            {{300, 1024}, {kFileSize - 2000, 2000}}, 2},
        {"elsewhere: appended at the tail", {{100, 2000}, {kFileSize - 3000, 3000}}, false, {100, 1024},
            {{100, 2000}, {kFileSize - 3000, 3000}, {100, 1024}}, 3},
        {"no tail: becomes the head", {{100, 2000}}, true, {100, 1024}, {{100, 1024}, {100, 2000}}, 2},
        {"empty list: the only block", {}, false, {100, 1024}, {{100, 1024}}, 1},
        {"the free head itself: nothing", {{100, 1024}, {kFileSize - 2000, 2000}}, false, {100, 1024},
            {{100, 1024}, {kFileSize - 2000, 2000}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatImage image(kFileSize, 111, 0);
        image.PutFreeList(c.freeList);
        if (c.zeroTail)
            image.Set(DatField::FreeTail, 0);
        const uint32_t bytesBefore = image.Get(DatField::FreeBytes);
        const bool alreadyFree = !c.freeList.empty() && c.freeList.front() == c.released;
        if (!alreadyFree)
            image.PutChain({c.released}, Pattern(c.released.size - 8, 5));
        OpenImage(image);
        ASSERT_EQ(t.file().FreeRecord({c.released.size, c.released.offset, kBlockChain, 0}), kDiskOk);
        EXPECT_EQ(FreeList(t.file()), c.after);
        EXPECT_EQ(t.header.FreeCount(), c.count);
        EXPECT_EQ(t.header.FreeBytes(),
            bytesBefore + (alreadyFree ? 0 : c.released.size - 8 + 8 * (c.count == c.freeList.size())));
        EXPECT_EQ(t.file().CheckFreeSpace(), c.zeroTail ? kDiskErrBadData : kDiskOk);
    }
}

TEST_F(ChainTest, HeadMergeKeepsTheCountAndAddsTheWholeBlock)
{
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{200, 1024}, {kFileSize - 1324, 1324}});
    image.PutChain({{100, 1224}}, Pattern(92, 1));
    OpenImage(image);
    const uint32_t before = t.header.FreeBytes();
    ASSERT_EQ(t.file().FreeRecord({100, 1224, kBlockChain, 0}), kDiskOk);
    EXPECT_EQ(t.header.FreeCount(), 2u);
    EXPECT_EQ(t.header.FreeBytes(), before + 100);
    EXPECT_EQ(t.header.FreeHeadSize(), 300u);
    const BlockCheckResult check = Check({});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

// Free blocks A and B side by side, A first in the list: a small record cut
// from A leaves a surplus that ends where B, the new head, begins, so the
// surplus takes over B's link and B's header lies inside the larger free
// block. A second record fills that block and writes over B's header. The
// state the batch began with still walks A -> B, so B's header is live there.
// A record F lies between them and the last free block C, far enough away
// that a large third record written into C sends what a journaled file
// holds back for its run (the first two records) to the file.
class MergedNeighbourTest : public ChainTest {
protected:
    static constexpr uint32_t kSize = 0x40000;
    static constexpr Extent kA{256, 1024};
    static constexpr Extent kB{256, 1280};
    static constexpr Extent kF{0x20000 - 1536, 1536};
    static constexpr Extent kC{kSize - 0x20000, 0x20000};

    static DatImage Image()
    {
        DatImage image(kSize, 111, 64);
        image.PutFreeList({kA, kB, kC});
        image.PutChain({kF}, Pattern(kF.size - 8, 9));
        return image;
    }
    static RecordRef RecordF() { return RefOf({kF.size, kF.offset, kBlockChain, 0}, kF.size - 8); }

    // The three records; the second covers B's header.
    void WriteRecords()
    {
        RecordBuffer first = BufferOf(Pattern(50, 1));
        BlockPtr place;
        ASSERT_EQ(t.file().WriteRecord(first, place, 0), kDiskOk);
        ASSERT_EQ(place.offset, kA.offset);
        ASSERT_EQ(t.header.FreeHead(), 1088u) << "the surplus of A took over B's link";
        ASSERT_EQ(t.header.FreeHeadSize(), 448u);
        RecordBuffer second = BufferOf(Pattern(400, 2));
        place = BlockPtr();
        ASSERT_EQ(t.file().WriteRecord(second, place, 0), kDiskOk);
        ASSERT_EQ(place.offset, 1088u);
        ASSERT_EQ(place.size, 448u);
        RecordBuffer third = BufferOf(Pattern(70000, 3));
        place = BlockPtr();
        ASSERT_EQ(t.file().WriteRecord(third, place, 0), kDiskOk);
        ASSERT_EQ(place.offset, kC.offset);
    }
};

TEST_F(MergedNeighbourTest, BetweenCommitsTheFileOnDiskKeepsTheCommittedList)
{
    // Journaled, what the file holds between two commits is the committed
    // state: only space no committed structure reads may be written early.
    const DatImage image = Image();
    OpenImage(image, kDatOpenWritable | kDatOpenJournaled);
    ASSERT_NO_FATAL_FAILURE(WriteRecords());
    const Bytes onDisk = ReadAll(path);
    ASSERT_NE(Slice(onDisk, kA.offset + 8, 50), Slice(image.bytes(), kA.offset + 8, 50))
        << "the first record went to the file";
    EXPECT_EQ(Slice(onDisk, kB.offset, 8), Slice(image.bytes(), kB.offset, 8)) << "B's header";
    const BlockCheckResult check = CheckDatBlocks(onDisk, {RecordF()});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(MergedNeighbourTest, AnUndoPutsBackTheHeaderOfTheMergedBlock)
{
    for (const uint32_t flags : {kDatOpenWritable, kDatOpenWritable | kDatOpenJournaled}) {
        SCOPED_TRACE(flags);
        OpenImage(Image(), flags);
        const std::vector<Extent> before = FreeList(t.file());
        t.file().BeginUndo();
        ASSERT_NO_FATAL_FAILURE(WriteRecords());
        ASSERT_EQ(t.file().RollBack(), kDiskOk);
        EXPECT_EQ(FreeList(t.file()), before);
        const BlockCheckResult check = Check({RecordF()});
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
}

TEST_F(ChainTest, BlockSizeZeroOrFourNeverLeavesAFreeBlockSmallerThanItsHeader)
{
    // A free head that the record nearly fills, then a record right behind it:
    // a surplus of 0 or 4 bytes stays with the record instead of becoming a
    // block whose header would land on the next record.
    struct Case {
        uint32_t blockSize;
        uint32_t headSize;
        uint32_t length;
    };
    const Case cases[] = {{0, 24, 16}, {4, 28, 16}, {0, 28, 16}, {4, 24, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block size " << c.blockSize << ", head " << c.headSize);
        DatImage image(kFileSize, 111, c.blockSize);
        const uint32_t next = 1024 + c.headSize;
        const Bytes neighbour = Pattern(992, 7);
        image.PutChain({{1000, next}}, neighbour);
        image.PutFreeList({{c.headSize, 1024}, {kFileSize - next - 1000, next + 1000}});
        OpenImage(image);
        RecordBuffer buffer = BufferOf(Pattern(c.length, 8));
        BlockPtr place;
        ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
        EXPECT_EQ(place.size, c.headSize);
        EXPECT_EQ(t.header.FreeCount(), 1u);
        Bytes read;
        ASSERT_EQ(ReadThrough(t.file(), {1000, next, kBlockChain, 0}, 992, read), kDiskOk);
        EXPECT_EQ(read, neighbour);
        const BlockCheckResult check =
            Check({RefOf(place, c.length), RefOf({1000, next, kBlockChain, 0}, 992)});
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
}

TEST_F(ChainTest, SmallFreeBlocksCarryALongPayloadAsAChain)
{
    // Block size 0: a record takes the free head whatever its size, and fills
    // each block before going on to the next.
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{16, 1024}, {40, 2000}, {24, 3000}, {kFileSize - 4000, 4000}});
    OpenImage(image);
    WriteExpecting(Pattern(200, 9), 0, {{16, 1024}, {40, 2000}, {24, 3000}, {152, 4000}});
}

TEST_F(ChainTest, RangesReadAndWriteInPlace)
{
    OpenImage(ThreeSmallBlocks());
    Bytes model = Pattern(250, 1);
    RecordBuffer buffer = BufferOf(model);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // Inside the first, middle and last block, across each boundary, all.
    ExerciseRanges(t.file(), place, model,
        {{200, 30}, {60, 20}, {0, 10}, {140, 20}, {40, 20}, {0, 250}, {45, 160}, {249, 1}});
    Bytes piece(10);
    EXPECT_EQ(t.file().ReadRange(piece, 245, place, 250), kDiskErrRead); // past the end
    EXPECT_EQ(t.file().WriteRange(piece, 245, place, 250), kDiskErrWrite);
    EXPECT_EQ(t.file().ReadRange(piece, 0, {108, 1024 | kFreeMark, kBlockChain, 0}, 250), kDiskErrRead);
    EXPECT_EQ(t.file().WriteRange(piece, 0, {108, 1024 | kFreeMark, kBlockChain, 0}, 250), kDiskErrWrite);
    // Taken as longer than it is, the chain ends early.
    EXPECT_EQ(t.file().ReadRange(piece, 0, place, 400), kDiskErrShortFile);
}

TEST_F(ChainTest, ReadingAFreeBlockAsARecordFails)
{
    OpenImage(ThreeSmallBlocks());
    Bytes read;
    // The first free block links on with the free mark.
    EXPECT_EQ(ReadThrough(t.file(), {108, 1024, kBlockChain, 0}, 150, read), kDiskErrRead);
    EXPECT_EQ(ReadThrough(t.file(), {108, 1024 | kFreeMark, kBlockChain, 0}, 50, read), kDiskErrRead);
    // A fragment list is not a chain.
    EXPECT_EQ(ReadThrough(t.file(), {108, 1024, kFragmentList, 0}, 50, read), kDiskErrRead);
    std::vector<BlockExtent> blocks;
    EXPECT_EQ(t.file().ListRecordBlocks({108, 1024, kFragmentList, 0}, blocks), kDiskErrRead);
}

TEST_F(ChainTest, ShortBufferIsRefusedBeforeReading)
{
    OpenImage(ThreeSmallBlocks());
    RecordBuffer buffer = BufferOf(Pattern(250, 1));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    RecordBuffer small(100);
    EXPECT_EQ(t.file().ReadRecord(small, place, 250), kDiskErrRead);
    EXPECT_EQ(small.bytes.size(), 108u);
}

TEST_F(ChainTest, FreeSpaceCheckFindsAWrongTotalOrTail)
{
    OpenImage(ThreeSmallBlocks());
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskOk);
    t.header.SetFreeBytes(t.header.FreeBytes() + 4);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskErrBadData);
    t.header.SetFreeBytes(t.header.FreeBytes() - 4);
    t.header.SetFreeTail(1240);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskErrBadData);
}

TEST_F(ChainTest, SequentialBuildPlaceholderStoresNothing)
{
    ASSERT_EQ(t.Create(path, 111, 0, kFileSize, kDatOpenWritable | kDatOpenSequentialBuild), kDiskOk);
    const uint32_t fileSize = t.header.FileSize();
    RecordBuffer buffer(100);
    buffer.firstWord = RecordBuffer::kPlaceholder;
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.size, 108u);
    EXPECT_EQ(place.offset, 0xFFFFFFFFu);
    EXPECT_EQ(t.header.FileSize(), fileSize);
    EXPECT_EQ(t.file().FreeRecord(place), kDiskOk);
    EXPECT_EQ(t.header.FileSize(), fileSize);
}

TEST_F(ChainTest, SequentialBuildKeepsOnlyTheTailFree)
{
    ASSERT_EQ(t.Create(path, 111, 64, kFileSize, kDatOpenWritable | kDatOpenSequentialBuild), kDiskOk);
    BlockPtr first;
    BlockPtr second;
    RecordBuffer a = BufferOf(Pattern(100, 1));
    RecordBuffer b = BufferOf(Pattern(300, 2));
    ASSERT_EQ(t.file().WriteRecord(a, first, 0), kDiskOk);
    ASSERT_EQ(t.file().WriteRecord(b, second, 0), kDiskOk);
    EXPECT_EQ(second.offset, first.offset + first.size);
    // Freeing a record that is not at the tail would cut the file short; it
    // stays where it is.
    const uint32_t fileSize = t.header.FileSize();
    ASSERT_EQ(t.file().FreeRecord(first), kDiskOk);
    EXPECT_EQ(t.header.FileSize(), fileSize);
    EXPECT_EQ(t.header.FreeCount(), 1u);
    EXPECT_EQ(uint64_t{t.header.FreeHead()} + t.header.FreeHeadSize(), fileSize);
    ASSERT_EQ(t.file().Close(), kDiskOk);
    t.holder.Reset();
    ASSERT_EQ(t.Open(path, kDatOpenReadOnly), kDiskOk);
    EXPECT_EQ(t.header.FileSize(), second.offset + second.size);
    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), second, 300, read), kDiskOk);
    EXPECT_EQ(read, Pattern(300, 2));
}

TEST_F(ChainTest, GrowAddsTheNewBytesToFreeSpace)
{
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{100, 2000}});
    image.PutChain({{976, 1024}}, Pattern(968, 1));
    image.PutChain({{kFileSize - 2100, 2100}}, Pattern(kFileSize - 2108, 2));
    OpenImage(image);
    ASSERT_EQ(t.file().Grow(0x1000), kDiskOk);
    EXPECT_EQ(t.header.FileSize(), kFileSize + 0x1000);
    EXPECT_EQ(FreeList(t.file()), (std::vector<Extent>{{100, 2000}, {0x1000, kFileSize}}));
    EXPECT_EQ(t.file().File().PhysicalSize(), uint64_t{kFileSize} + 0x1000);
    EXPECT_EQ(t.file().Grow(4), kDiskErrWrite); // no room for a block header
    EXPECT_EQ(t.file().Grow(0xFFFFFFF0), kDiskErrWrite); // past 4 GiB
    const BlockCheckResult check = Check({RefOf({976, 1024, kBlockChain, 0}, 968),
        RefOf({kFileSize - 2100, 2100, kBlockChain, 0}, kFileSize - 2108)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(ChainTest, SpaceForAWriteGrowsInWholeMegabytes)
{
    // 1000 payload bytes with block size 0 need 1000 + 50 * 2452 free bytes;
    // with 10000 free the file grows by the shortfall plus 1 MiB, rounded
    // down to whole MiB: exactly 1 MiB.
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{10008, kFileSize - 10008}});
    image.PutChain({{kFileSize - 10008 - 1024, 1024}}, Pattern(kFileSize - 10008 - 1032, 1));
    OpenImage(image);
    int32_t error = -1;
    EXPECT_TRUE(t.file().EnsureSpaceForWrite(1000, 0x01000001, 0, error));
    EXPECT_EQ(error, kDiskOk);
    EXPECT_EQ(t.header.FileSize(), kFileSize + 0x100000);
    EXPECT_EQ(t.header.FreeBytes(), 10000u + 0x100000);
    // Now there is room: nothing more grows.
    EXPECT_TRUE(t.file().EnsureSpaceForWrite(1000, 0x01000001, 0, error));
    EXPECT_EQ(t.header.FileSize(), kFileSize + 0x100000);
}

TEST_F(ChainTest, SpaceForAWriteHonoursTheMaximumAndTheWritableFlag)
{
    DatImage image(kFileSize, 111, 0);
    image.PutFreeList({{10008, kFileSize - 10008}});
    image.PutChain({{kFileSize - 10008 - 1024, 1024}}, Pattern(kFileSize - 10008 - 1032, 1));
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t dataId;
        uint32_t maximum;
        bool result;
        int32_t error;
        uint32_t growth;
    };
    const Case cases[] = {
        {"no maximum", kDatOpenWritable, 0x01000001, 0, true, kDiskOk, 0x100000},
        {"room for it", kDatOpenWritable, 0x01000001, 64 << 20, true, kDiskOk, 0x100000},
        // Less than the reserve left above the 8 MiB kept for reserved records.
        {"ordinary id near the maximum", kDatOpenWritable, 0x01000001, kFileSize + 0x800000, false,
            kDiskErrWrite, 0},
        {"reserved id may use the last 8 MiB", kDatOpenWritable, 0xFFFF0001, kFileSize + 0x800000, true,
            kDiskOk, 0x100000},
        {"growth past the maximum", kDatOpenWritable, 0xFFFF0001, kFileSize + 0x1000, false, kDiskErrWrite,
            0},
        {"not writable", 0, 0x01000001, 0, false, kDiskOk, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenImage(image, c.flags);
        int32_t error = -1;
        EXPECT_EQ(t.file().EnsureSpaceForWrite(1000, c.dataId, c.maximum, error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(t.header.FileSize(), kFileSize + c.growth);
    }
}

} // namespace

// Fragment lists and the variant-112 free map, at byte level: allocation
// with and without a fragment limit, saving the map, ranges, growth.
#include "BlockTestUtil.h"

#include "BlockFileV112.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Fixture for byte-level checks of the variant-112 free map; its helper cross-checks the listed
// free extents against the totals the header keeps.
class FreeMapTest : public BlockFileTest {
protected:
    // Lists the free extents as (size, offset) pairs and, as a side check, asserts that the
    // listing's byte total and count agree with the header's free-byte and free-count words.
    std::vector<Extent> FreeExtents()
    {
        std::vector<BlockExtent> list;
        uint64_t total = 0;
        EXPECT_EQ(t.file().ListFreeBlocks(list, total), kDiskOk);
        uint64_t sum = 0;
        std::vector<Extent> out;
        for (const BlockExtent& e : list) {
            out.push_back(ExtentOf(e));
            // Each extent counts toward the free total less 8 bytes, so the 76-byte remainder in
            // the first test adds 68.
            sum += e.size - 8;
        }
        EXPECT_EQ(total, sum);
        EXPECT_EQ(total, t.header.FreeBytes());
        EXPECT_EQ(list.size(), t.header.FreeCount());
        return out;
    }
};

// Block size 64 with free extents of 1000, 600 and 300 bytes.
DatImage ThreeExtents()
{
    DatImage image(kFileSize, 112, 64);
    // The map block is 64 bytes at offset 1024; extents are given as (size, offset), so the
    // largest, 1000 bytes, sits at 2000.
    image.PutFreeMap({64, 1024}, {{1000, 2000}, {600, 4000}, {300, 6000}});
    return image;
}

TEST_F(FreeMapTest, LargePayloadTakesTheLargestExtentsFirst)
{
    OpenImage(ThreeExtents());
    const Bytes payload = Pattern(1800, 1);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.kind, kFragmentList);
    // Fragment 0 is the largest extent, taken whole.
    EXPECT_EQ(place.size, 1000u);
    EXPECT_EQ(place.offset, 2000u);
    EXPECT_EQ(place.count, 3u);
    // The 300-byte extent fits the rest (224 bytes) and is split.
    EXPECT_EQ(FreeExtents(), (std::vector<Extent>{{76, 6224}}));

    const Bytes file = ReadAll(path);
    // Fragment 0's head carries the number of further fragments, here 2; a one-fragment record has
    // the head (0, 0).
    EXPECT_EQ(Slice(file, 2000, 8), PairBytes({{2, 0}}));
    // 976 = 1000 - 8 for the head - 16 for the two 8-byte descriptors kept at the end of fragment
    // 0.
    EXPECT_EQ(Slice(file, 2008, 976), Slice(payload, 0, 976));
    EXPECT_EQ(Slice(file, 2984, 16), PairBytes({{600, 4000}, {224, 6000}})); // fragment 0 ends with them
    EXPECT_EQ(Slice(file, 4000, 600), Slice(payload, 976, 600));
    // Later fragments carry only payload: 1800 - 976 - 600 = 224 bytes land in the 300-byte
    // extent, leaving the 76 bytes at 6224 free.
    EXPECT_EQ(Slice(file, 6000, 224), Slice(payload, 1576, 224));

    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 1800, read), kDiskOk);
    EXPECT_EQ(read, payload);
    EXPECT_EQ(ReadPayload(ReadAll(path), RefOf(place, 1800)), payload);
    std::vector<BlockExtent> fragments;
    ASSERT_EQ(t.file().ListRecordBlocks(place, fragments), kDiskOk);
    EXPECT_EQ(fragments, (std::vector<BlockExtent>{{1000, 2000}, {600, 4000}, {224, 6000}}));
    const BlockCheckResult check = Check({RefOf(place, 1800)}, false);
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(FreeMapTest, PayloadLargerThanAllExtentsGrowsTheFileForTheRest)
{
    OpenImage(ThreeExtents());
    const Bytes payload = Pattern(2500, 2);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // Fragment 0 now keeps 24 bytes for three descriptors and holds 968 bytes; 968 + 600 + 300 =
    // 1868, so the last 632 bytes need a fourth fragment.
    EXPECT_EQ(place.count, 4u);
    std::vector<BlockExtent> fragments;
    ASSERT_EQ(t.file().ListRecordBlocks(place, fragments), kDiskOk);
    EXPECT_EQ(
        fragments, (std::vector<BlockExtent>{{1000, 2000}, {600, 4000}, {300, 6000}, {632, kFileSize}}));
    // The growth fragment has no head, so the file grows by exactly the 632 bytes left over.
    EXPECT_EQ(t.header.FileSize(), kFileSize + 632);
    EXPECT_TRUE(FreeExtents().empty());
    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 2500, read), kDiskOk);
    EXPECT_EQ(read, payload);
}

TEST_F(FreeMapTest, FragmentLimitOfOneGrowsAndStoresInOneFragment)
{
    OpenImage(ThreeExtents());
    const Bytes payload = Pattern(1500, 3);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 1), kDiskOk);
    // 1508 = 8 for the head + 1500 payload. With one fragment allowed, no extent (1000 at most)
    // can hold it, so the file grows and all three extents stay free.
    EXPECT_EQ(place.size, 1508u);
    EXPECT_EQ(place.offset, kFileSize);
    EXPECT_EQ(place.count, 1u);
    EXPECT_EQ(t.header.FileSize(), kFileSize + 1508);
    EXPECT_EQ(FreeExtents(), (std::vector<Extent>{{1000, 2000}, {600, 4000}, {300, 6000}}));
    // One fragment is the head (0, 0) and the payload: a one-block chain.
    const Bytes file = ReadAll(path);
    EXPECT_EQ(Slice(file, kFileSize, 8), PairBytes({{0, 0}}));
    EXPECT_EQ(Slice(file, kFileSize + 8, 1500), payload);
}

TEST_F(FreeMapTest, DefaultLimitIsTheBlockSizeOverEight)
{
    // Block size 16: at most two fragments, so the third piece comes from
    // growth once fragment 0 and 1 are taken.
    DatImage image(kFileSize, 112, 16);
    image.PutFreeMap({64, 1024}, {{1000, 2000}, {600, 4000}, {300, 6000}});
    OpenImage(image);
    RecordBuffer buffer = BufferOf(Pattern(1800, 4));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // 16 / 8 = 2 fragments. Fragment 0 keeps 8 for its head and 8 for one descriptor, holding 984
    // of the 1800 bytes and leaving 816 for the only other fragment.
    EXPECT_EQ(place.count, 2u);
    EXPECT_EQ(place.size, 1000u);
    Bytes read;
    ASSERT_EQ(ReadThrough(t.file(), place, 1800, read), kDiskOk);
    EXPECT_EQ(read, Pattern(1800, 4));
    // A larger maximum than the default is cut to the default.
    RecordBuffer again = BufferOf(Pattern(2000, 5));
    // A limit of 5 exceeds the default of 2, so the record still gets at most two fragments.
    ASSERT_EQ(t.file().WriteRecord(again, place, 5), kDiskOk);
    EXPECT_LE(place.count, 2u);
}

TEST_F(FreeMapTest, MapBlockIsReusedWhileItFitsAndMovedWhenItDoesNot)
{
    DatImage image(kFileSize, 112, 0);
    // Block size 0; the map block is 48 bytes at 1024 and lists two 100-byte extents.
    image.PutFreeMap({48, 1024}, {{100, 2000}, {100, 3000}});
    for (uint32_t at : {4000u, 5000u, 6000u})
        image.PutFragments({{100, at}}, Pattern(92, at));
    OpenImage(image);

    // 3 extents need 40 bytes: the 48-byte block is kept.
    ASSERT_EQ(t.file().FreeRecord({100, 4000, kFragmentList, 0}), kDiskOk);
    ASSERT_EQ(t.file().Flush(true), kDiskOk);
    Bytes file = ReadAll(path);
    // The map block is a (0, 0) head, one pair per extent and a closing (0, 0): 8 + 3 * 8 + 8 = 40
    // bytes, within the 48 available.
    EXPECT_EQ(Slice(file, 1024, 40), PairBytes({{0, 0}, {100, 2000}, {100, 3000}, {100, 4000}, {0, 0}}));
    EXPECT_EQ(t.header.FreeHead(), 1024u);
    EXPECT_EQ(t.header.FreeHeadSize(), 48u);

    // 5 extents need 56: the old block is freed (a sixth extent) and a new
    // one of 8 * 6 + 8016 bytes is made; no extent is that large, so the file
    // grows for it.
    ASSERT_EQ(t.file().FreeRecord({100, 5000, kFragmentList, 0}), kDiskOk);
    ASSERT_EQ(t.file().FreeRecord({100, 6000, kFragmentList, 0}), kDiskOk);
    ASSERT_EQ(t.file().Flush(true), kDiskOk);
    // Five extents need 8 + 5 * 8 + 8 = 56 bytes, more than 48, so the map moves to the old end of
    // the file.
    EXPECT_EQ(t.header.FreeHead(), kFileSize);
    EXPECT_EQ(t.header.FreeHeadSize(), 8064u);
    EXPECT_EQ(t.header.FileSize(), kFileSize + 8064);
    file = ReadAll(path);
    // The header's on-disk copy at byte 320 holds the map's offset at 0x14, so the saved word must
    // match the header in memory.
    EXPECT_EQ(Le32(file, 320 + 0x14), kFileSize);
    EXPECT_EQ(Slice(file, kFileSize, 64),
        PairBytes(
            {{0, 0}, {48, 1024}, {100, 2000}, {100, 3000}, {100, 4000}, {100, 5000}, {100, 6000}, {0, 0}}));
    // Block check run on the raw file bytes after the flush, independent of the open file's state.
    const BlockCheckResult check = CheckDatBlocks(file, {}, {false});
    EXPECT_TRUE(check.Clean()) << check.Text();

    // Dropping the open file and reopening it proves the saved map reads back: six extents, the
    // old 48-byte block among them.
    t.holder.Reset();
    ASSERT_EQ(t.Open(path, kDatOpenWritable), kDiskOk);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskOk);
    EXPECT_EQ(FreeExtents().size(), 6u);
}

TEST_F(FreeMapTest, NoMapBlockMeansNothingFreeUntilSpaceIsFreedOrGrown)
{
    DatImage image(kFileSize, 112, 0);
    // A single record covers everything from 1024 to the end of the file, so no extent is free and
    // no map block exists.
    image.PutFragments({{kFileSize - 1024, 1024}}, Pattern(kFileSize - 1032, 1));
    OpenImage(image);
    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskOk);
    EXPECT_TRUE(FreeExtents().empty());
    // A write finds nothing and grows the file.
    RecordBuffer buffer = BufferOf(Pattern(100, 2));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // With nothing free, the record is placed where the file grew, at its old end.
    EXPECT_EQ(place.offset, kFileSize);
    EXPECT_TRUE(FreeExtents().empty());
    ASSERT_EQ(t.file().FreeRecord({kFileSize - 1024, 1024, kFragmentList, 0}), kDiskOk);
    // Freeing the big record yields the only extent; the grown record after it is live, so nothing
    // merges.
    EXPECT_EQ(FreeExtents(), (std::vector<Extent>{{kFileSize - 1024, 1024}}));
    const BlockCheckResult check = Check({RefOf(place, 100)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST_F(FreeMapTest, ReleasedExtentsMergeWithEveryNeighbour)
{
    DatImage image(kFileSize, 112, 0);
    image.PutFreeMap({32, 1024}, {{100, 2000}});
    image.PutFragments({{100, 2100}}, Pattern(92, 1)); // touches the extent before it
    image.PutFragments({{100, 2300}}, Pattern(92, 2)); // apart
    OpenImage(image);
    ASSERT_EQ(t.file().FreeRecord({100, 2100, kFragmentList, 0}), kDiskOk);
    // 2000 + 100 = 2100, so the freed block joins the extent before it to give 200 bytes.
    EXPECT_EQ(FreeExtents(), (std::vector<Extent>{{200, 2000}}));
    ASSERT_EQ(t.file().FreeRecord({100, 2300, kFragmentList, 0}), kDiskOk);
    // The merged extent ends at 2200, short of 2300, so this block stays a separate extent.
    EXPECT_EQ(FreeExtents(), (std::vector<Extent>{{200, 2000}, {100, 2300}}));
    // Growth at the end merges with free space that ends there.
    ASSERT_EQ(t.file().FreeRecord({0, 0, kFragmentList, 0}), kDiskOk);
    ASSERT_EQ(t.file().Grow(0x1000), kDiskOk);
    EXPECT_EQ(t.header.FileSize(), kFileSize + 0x1000);
    // The 0x1000 grown bytes appear as the last extent, starting at the old end.
    EXPECT_EQ(FreeExtents().back(), (Extent{0x1000, kFileSize}));
}

TEST_F(FreeMapTest, BlockSizeZeroOrFourNeverLeavesAnExtentSmallerThanAHeader)
{
    struct Case {
        uint32_t blockSize;
        uint32_t extent;
        uint32_t length;
        uint32_t fragment; // what the record gets
    };
    // wanted = 8 + 16 = 24: a surplus of 4 stays with the record; one of 8
    // or more is split off.
    const Case cases[] = {
        {0, 28, 16, 28}, {4, 28, 16, 28}, {0, 24, 16, 24}, {4, 32, 16, 24}, {0, 40, 16, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block size " << c.blockSize << ", extent " << c.extent);
        DatImage image(kFileSize, 112, c.blockSize);
        image.PutFreeMap({32, 1024}, {{c.extent, 2000}});
        OpenImage(image);
        RecordBuffer buffer = BufferOf(Pattern(c.length, 1));
        BlockPtr place;
        ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
        EXPECT_EQ(place.offset, 2000u);
        EXPECT_EQ(place.size, c.fragment);
        for (const Extent& e : FreeExtents())
            EXPECT_GE(e.size, 8u);
        const BlockCheckResult check = Check({RefOf(place, c.length)}, false);
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
}

TEST_F(FreeMapTest, FragmentZeroAlwaysHasRoomForTheDescriptors)
{
    // Block size 0 sets no fragment limit. With only small extents free, the
    // list stops taking them once fragment 0 could not describe one more,
    // and the file grows for the rest.
    DatImage image(kFileSize, 112, 0);
    std::vector<Extent> extents;
    for (uint32_t i = 0; i < 20; ++i)
        extents.push_back({16, 2000 + 32 * i});
    // A 256-byte map block holds 8 + 20 * 8 + 8 = 176 bytes of pairs.
    image.PutFreeMap({256, 1024}, extents);
    OpenImage(image);
    // The first 16-byte extent becomes fragment 0: 8 for its head and 8 for one descriptor, with
    // no room for payload or a second descriptor, so all 100 bytes go to a growth fragment.
    WriteExpecting(Pattern(100, 3), 0, {{16, 2000}, {100, kFileSize}});
}

TEST_F(FreeMapTest, RangesOfAFragmentList)
{
    OpenImage(ThreeExtents());
    Bytes model = Pattern(1800, 1);
    RecordBuffer buffer = BufferOf(model);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // Fragment 0 holds [0, 976), fragment 1 [976, 1576), fragment 2 the rest.
    ExerciseRanges(t.file(), place, model,
        {{0, 10}, {970, 10}, {1000, 500}, {1570, 20}, {1700, 100}, {0, 1800}, {1799, 1}, {5, 1790}});
    Bytes piece(10);
    // 1795 + 10 = 1805 runs past the 1800-byte record, so both the read and the write are refused.
    EXPECT_EQ(t.file().ReadRange(piece, 1795, place, 1800), kDiskErrRead);
    EXPECT_EQ(t.file().WriteRange(piece, 1795, place, 1800), kDiskErrWrite);
    // Read through the holder as the controller does.
    ASSERT_EQ(t.holder.ReadRange(piece, 970, place, 1800), kDiskOk);
    EXPECT_EQ(piece, Slice(model, 970, 10));
    // A prefix read of the record stops where the buffer ends.
    RecordBuffer prefix(1000);
    // A 1000-byte buffer reads fragment 0's 976 bytes and the first 24 of fragment 1.
    ASSERT_EQ(t.file().ReadRecord(prefix, place, 1000), kDiskOk);
    EXPECT_EQ(PayloadOf(prefix), Slice(model, 0, 1000));
}

TEST_F(FreeMapTest, RewriteStoresANodeInPlace)
{
    ASSERT_EQ(t.Create(path, 112, 0, kFileSize, kDatOpenWritable), kDiskOk);
    RecordBuffer node = BufferOf(Bytes(kNodeBodySize, 0));
    BlockPtr place;
    // A limit of 1 stores the node as a single fragment, which the rewrite can overwrite in place.
    ASSERT_EQ(t.file().WriteRecord(node, place, 1), kDiskOk);
    EXPECT_EQ(place.count, 1u);
    const BlockPtr before = place;
    const Bytes body = Pattern(kNodeBodySize, 5);
    RecordBuffer changed = BufferOf(body);
    ASSERT_EQ(t.file().RewriteRecord(changed, place), kDiskOk);
    EXPECT_EQ(place.offset, before.offset);
    EXPECT_EQ(place.size, before.size);
    const Bytes file = ReadAll(path);
    // The one-fragment head is (0, 0), followed directly by the new body.
    EXPECT_EQ(Slice(file, place.offset, 8), PairBytes({{0, 0}}));
    EXPECT_EQ(Slice(file, place.offset + 8, kNodeBodySize), body);
    RecordBuffer read(kNodeBodySize);
    ASSERT_EQ(t.file().ReadRecord(read, place, 0), kDiskOk);
    EXPECT_EQ(PayloadOf(read), body);
    // Empty payload: the place (0, 0), no fragment.
    RecordBuffer empty;
    BlockPtr nothing;
    ASSERT_EQ(t.file().WriteRecord(empty, nothing, 0), kDiskOk);
    // An empty payload takes no space: its place is offset 0 with no fragments.
    EXPECT_EQ(nothing.offset, 0u);
    EXPECT_EQ(nothing.count, 0u);
    Bytes none;
    EXPECT_EQ(ReadThrough(t.file(), nothing, 0, none), kDiskOk);
    // Freeing the empty place is accepted and frees nothing.
    EXPECT_EQ(t.file().FreeRecord(nothing), kDiskOk);
}

TEST_F(FreeMapTest, FlushSavesTheMapAndClearsTheUnsavedMark)
{
    ASSERT_EQ(t.Create(path, 112, 64, kFileSize, kDatOpenWritable), kDiskOk);
    // The cast reaches the variant-112 dirty-state queries.
    auto* file = dynamic_cast<BlockFileV112*>(&t.file());
    ASSERT_NE(file, nullptr);
    // A freshly created file starts with its free map unsaved.
    EXPECT_TRUE(file->IsFreeMapDirty());
    EXPECT_TRUE(file->NeedsFlush());
    // Flush(false) saves the map and clears every unsaved mark.
    ASSERT_EQ(file->Flush(false), kDiskOk);
    EXPECT_FALSE(file->IsFreeMapDirty());
    EXPECT_FALSE(file->NeedsFlush());
    EXPECT_FALSE(file->IsHeaderDirty());
    RecordBuffer buffer = BufferOf(Pattern(10, 1));
    BlockPtr place;
    // A write changes the free totals, so the header is marked dirty again.
    ASSERT_EQ(file->WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_TRUE(file->NeedsFlush());
    EXPECT_TRUE(file->IsHeaderDirty());
}

} // namespace

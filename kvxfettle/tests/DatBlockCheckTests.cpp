// The structural checker of the test support library must see the faults
// it is there for, or the tests that rely on it prove nothing.
#include "DatBlockCheck.h"
#include "DatImage.h"

#include <gtest/gtest.h>

using namespace kvxfettle_test;

namespace {

// A size of 16384 bytes, so the free extent after the record in Whole111 is 16384 - 1124 = 15260
// bytes and ends exactly at the file's end.
constexpr uint32_t kSmallFileSize = 0x4000;

// Matches a fragment of any problem message, so the tests do not depend on the full wording; a
// result with no problems never matches.
bool Mentions(const BlockCheckResult& result, const std::string& words)
{
    for (const std::string& problem : result.problems) {
        if (problem.find(words) != std::string::npos)
            return true;
    }
    return false;
}

// Variant 111: a record [1024, 1124), free from 1124.
DatImage Whole111()
{
    DatImage image(kSmallFileSize, 111, 0);
    image.PutChain({{100, 1024}}, Bytes(92, 7));
    image.PutFreeList({{kSmallFileSize - 1124, 1124}});
    return image;
}

TEST(DatBlockCheck, WholeFilesAreClean)
{
    const DatImage image = Whole111();
    const BlockCheckResult result = CheckDatBlocks(image.bytes(), {{100, 1024, kChainRecord, 92, "r"}});
    EXPECT_TRUE(result.Clean()) << result.Text();
    EXPECT_EQ(result.freeSpace, (std::vector<Extent>{{kSmallFileSize - 1124, 1124}}));

    DatImage mapped(kSmallFileSize, 112, 0);
    // Fragments cover [1024, 1174), and the free map's own block covers [1174, 1206), so the free
    // extent after it is 16384 - 1206 = 15178 bytes and every byte from 1024 on has an owner.
    mapped.PutFragments({{100, 1024}, {50, 1124}}, Bytes(124, 1));
    mapped.PutFreeMap({32, 1174}, {{kSmallFileSize - 1206, 1206}});
    const BlockCheckResult clean = CheckDatBlocks(mapped.bytes(), {{100, 1024, kFragmentRecord, 124, "r"}});
    EXPECT_TRUE(clean.Clean()) << clean.Text();
    // Reassembles the 124 payload bytes across both fragments, which shows the fragment list is
    // read in order.
    EXPECT_EQ(ReadPayload(mapped.bytes(), {100, 1024, kFragmentRecord, 124, "r"}), Bytes(124, 1));
}

TEST(DatBlockCheck, FindsOverlapsLeaksAndWrongTotals)
{
    const DatImage image = Whole111();
    // A record that claims part of the free block.
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(),
                             {{100, 1024, kChainRecord, 92, "r"}, {16, 2000, kChainRecord, 8, "intruder"}}),
        "overlaps"));
    // The record forgotten: its bytes belong to nothing.
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}), "belong to nothing"));
    // With the option given as false, the image with the forgotten record checks clean, so the
    // problem above comes only from that check.
    EXPECT_TRUE(CheckDatBlocks(image.bytes(), {}, {false}).Clean());
    DatImage wrong = Whole111();
    // One byte less than the 15260 the free list adds up to.
    wrong.Set(DatField::FreeBytes, wrong.Get(DatField::FreeBytes) - 1);
    EXPECT_TRUE(Mentions(CheckDatBlocks(wrong.bytes(), {{100, 1024, kChainRecord, 92, "r"}}), "header says"));
    wrong = Whole111();
    // Points the header tail at the record at 1024 instead of the free block at 1124.
    wrong.Set(DatField::FreeTail, 1024);
    EXPECT_TRUE(Mentions(CheckDatBlocks(wrong.bytes(), {{100, 1024, kChainRecord, 92, "r"}}), "header tail"));
}

TEST(DatBlockCheck, FindsDamagedChainsAndFreeLists)
{
    DatImage image = Whole111();
    image.PutBlockHeader(1024, 100, 1124 | 1); // the record runs into free space
    // Claiming 200 payload bytes, more than 92, makes the checker follow the link into the block
    // carrying the free mark (the low bit).
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {{100, 1024, kChainRecord, 200, "r"}}), "free mark"));
    image = Whole111();
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {{100, 1024, kChainRecord, 300, "r"}}), "short"));
    // 16334 + 100 = 16434 runs past the 16384-byte file.
    EXPECT_TRUE(Mentions(
        CheckDatBlocks(image.bytes(), {{100, kSmallFileSize - 50, kChainRecord, 10, "r"}}), "outside"));
    image.PutBlockHeader(1024, 8, 1024); // an empty block that loops on itself
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {{8, 1024, kChainRecord, 300, "r"}}), "loops"));
    image = Whole111();
    // The free block's link names its own offset.
    image.PutBlockHeader(1124, kSmallFileSize - 1124, 1124 | 1);
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}), "loops"));
    image = Whole111();
    image.PutBlockHeader(1124, 100, 1024); // no free mark
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}), "without the free mark"));
}

TEST(DatBlockCheck, FindsDamagedFreeMapsAndFragmentLists)
{
    DatImage image(kSmallFileSize, 112, 0);
    // 2000 + 100 = 2100, so the two extents touch.
    image.PutFreeMap({48, 1024}, {{100, 2000}, {100, 2100}});
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}, {false}), "touching"));
    image = DatImage(kSmallFileSize, 112, 0);
    image.PutFreeMap({48, 1024}, {{100, 3000}, {100, 2000}});
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}, {false}), "out of order"));
    // A free head of all ones is reported as free space not saved.
    image.Set(DatField::FreeHead, 0xFFFFFFFF);
    EXPECT_TRUE(Mentions(CheckDatBlocks(image.bytes(), {}, {false}), "not saved"));
    image = DatImage(kSmallFileSize, 112, 0);
    image.PutBlockHeader(2000, 20, 0); // 20 descriptors in 100 bytes
    EXPECT_TRUE(Mentions(
        CheckDatBlocks(image.bytes(), {{100, 2000, kFragmentRecord, 50, "r"}}, {false}), "does not fit"));
    // One descriptor, then a 100-byte block, cannot hold the 500 bytes the record claims.
    image.PutBlockHeader(2000, 1, 0);
    image.PutBlockHeader(2092, 100, 3000);
    EXPECT_TRUE(
        Mentions(CheckDatBlocks(image.bytes(), {{100, 2000, kFragmentRecord, 500, "r"}}, {false}), "hold"));
}

} // namespace

// The tree checker of the test support library must see the faults it is
// there for, or the directory tests that rely on it prove nothing.
#include "DirectoryTestUtil.h"

#include <gtest/gtest.h>

using namespace kvxfettle_test;

namespace {

// Extent lists its size first and its offset second, so the three nodes of TwoLevelImage lie end
// to end: the root at 1024, the left leaf at 1024 + 2460 = 3484 and the right leaf at 3484 + 2460
// = 5944.
constexpr Extent kRoot{2460, 1024};
constexpr Extent kLeft{2460, 3484};
constexpr Extent kRight{2460, 5944};

// Matches a phrase anywhere in any problem text, so the cases below name a few telling words
// rather than whole messages.
bool Mentions(const TreeCheckResult& result, const std::string& words)
{
    for (const std::string& problem : result.problems) {
        if (problem.find(words) != std::string::npos)
            return true;
    }
    return false;
}

Bytes NodeBody(const DatImage& image, Extent place)
{
    // Reads the node's body through its chain at `place`, at the fixed node body size.
    return ReadPayload(image.bytes(), {place.size, place.offset, kChainRecord, kNodeBodySize, "node"})
        .value();
}

// Changes the body of the node at `place` with `edit`.
DatImage Edited(Extent place, const std::function<void(Bytes&)>& edit)
{
    DatImage image = TwoLevelImage();
    Bytes body = NodeBody(image, place);
    edit(body);
    // Writes the body back at the same place, so only the content differs from TwoLevelImage while
    // the layout and free list stay as built.
    image.PutChain({place}, body);
    return image;
}

void PutEntry(Bytes& body, uint32_t slot, const Bytes& entry)
{
    // Entries are 32 bytes each and start at byte 500 of a node body; the word at 496 holds the
    // entry count.
    std::copy(entry.begin(), entry.end(), body.begin() + 500 + 32 * slot);
}

TEST(DatTreeCheck, HandBuiltTreeIsClean)
{
    const TreeCheckResult result = CheckDatTree(TwoLevelImage().bytes());
    EXPECT_TRUE(result.Clean()) << result.Text();
    // One separator in the root and 30 entries in each leaf, 61 entries in all.
    EXPECT_EQ(result.CountsByLevel(), (std::vector<std::vector<uint32_t>>{{1}, {30, 30}}));
    EXPECT_EQ(result.root, kRoot);
    EXPECT_EQ(result.entries.size(), 61u);
    EXPECT_EQ(result.nodes[1].place, kLeft);
    // The space right after the right leaf, from EndOf(kRight), is on the free list; the node
    // space is not.
    EXPECT_TRUE(result.IsFree({100, EndOf(kRight)}));
    EXPECT_FALSE(result.IsFree(kLeft));
}

TEST(DatTreeCheck, FindsOrderAndCountFaults)
{
    struct Case {
        const char* name;
        Extent node;
        std::function<void(Bytes&)> edit;
        const char* words;
    };
    const Case cases[] = {
        {"swapped ids", kLeft,
            [](Bytes& b) {
                // The third argument of DirEntryBytes is the id, so slots 3 and 4 now hold ids 5
                // and 4, in descending order.
                PutEntry(b, 3, DirEntryBytes(0, 1, 5, 0, 0, 0));
                PutEntry(b, 4, DirEntryBytes(0, 1, 4, 0, 0, 0));
            },
            "out of order"},
        {"equal ids", kLeft, [](Bytes& b) { PutEntry(b, 4, DirEntryBytes(0, 1, 4, 0, 0, 0)); },
            "out of order"},
        {"id above the separator", kLeft,
            [](Bytes& b) { PutEntry(b, 29, DirEntryBytes(0, 1, 1000, 0, 0, 0)); }, "out of order"},
        {"id 0", kLeft, [](Bytes& b) { PutEntry(b, 0, DirEntryBytes(0, 1, 0, 0, 0, 0)); }, "id 0"},
        {"thin leaf", kLeft,
            [](Bytes& b) {
                // Lowering the count to 29 and clearing slot 29 keeps the unused-slot check quiet,
                // so only the too-few-entries fault is left to report.
                PutLe32(b, 496, 29);
                PutEntry(b, 29, Bytes(32, 0));
            },
            "holds only"},
        {"count 62", kRight, [](Bytes& b) { PutLe32(b, 496, 62); }, "holds 62"},
        {"unused slot", kRight, [](Bytes& b) { PutLe32(b, 496, 29); }, "not cleared"},
        {"child place with the free mark", kRoot, [](Bytes& b) { PutLe32(b, 12, kRight.offset | 1); },
            "bad child place"},
        {"same child twice", kRoot, [](Bytes& b) { PutLe32(b, 12, kLeft.offset); }, "named twice"},
        {"leaf with a child place", kRight, [](Bytes& b) { PutLe32(b, 12, 9999); }, "in use past"},
        {"flags", kLeft, [](Bytes& b) { PutEntry(b, 0, DirEntryBytes(4, 1, 1, 0, 0, 0)); }, "has flags"},
        {"fragment list in 111", kLeft, [](Bytes& b) { PutEntry(b, 0, DirEntryBytes(2, 1, 1, 0, 0, 0)); },
            "fragment list"},
        {"reserved word", kLeft, [](Bytes& b) { PutLe32(b, 500 + 28, 1); }, "reserved"},
        {"record inside a node", kLeft,
            [](Bytes& b) { PutEntry(b, 0, DirEntryBytes(0, 1, 1, kRight.offset, 8, 16)); }, "overlaps"},
    };
    // Each case starts again from a fresh TwoLevelImage, so every fault is seen alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TreeCheckResult result = CheckDatTree(Edited(c.node, c.edit).bytes());
        EXPECT_TRUE(Mentions(result, c.words)) << result.Text();
    }
    // An unused slot is only a fault for the strict check.
    const DatImage stale = Edited(kRight, [](Bytes& b) { PutLe32(b, 496, 29); });
    // The same stale slot under the second option off must not be reported, while the strict
    // default at 99 reports it.
    const TreeCheckResult lax = CheckDatTree(stale.bytes(), {true, false});
    EXPECT_FALSE(Mentions(lax, "not cleared")) << lax.Text();
}

TEST(DatTreeCheck, FindsLeavesAtDifferentDepthsAndLostNodes)
{
    // Root [1000]: a leaf on the left, on the right an internal node of 30
    // entries over 31 leaves of 30 entries.
    constexpr uint32_t kSize = 0x20000;
    DatImage image(kSize, 111, 0);
    std::vector<Bytes> leftEntries;
    for (uint32_t i = 1; i <= 30; ++i)
        leftEntries.push_back(DirEntryBytes(0, 1, i, 0, 0, 0));
    // Nodes are laid out one after another from the end of the root, each 2460 bytes on.
    uint32_t at = EndOf(kRoot);
    const Extent left{2460, at};
    image.PutChain({left}, LeafNodeBody(leftEntries));
    at += 2460;
    const Extent inner{2460, at};
    at += 2460;
    std::vector<Extent> leaves;
    std::vector<Bytes> innerEntries;
    // Leaf j holds ids 10000*j + 1001 to 10000*j + 1030, and separator j is 10000*(j + 1), e.g.
    // leaf 0 holds 1001..1030 under separator 10000 and leaf 1 holds 11001..11030. Every id stays
    // in order under the root separator 1000, so uneven depth is the only fault.
    for (uint32_t j = 0; j <= 30; ++j) {
        std::vector<Bytes> entries;
        for (uint32_t t = 1; t <= 30; ++t)
            entries.push_back(DirEntryBytes(0, 1, 10000 * j + 1000 + t, 0, 0, 0));
        leaves.push_back({2460, at});
        image.PutChain({leaves.back()}, LeafNodeBody(entries));
        at += 2460;
        if (j < 30)
            innerEntries.push_back(DirEntryBytes(0, 1, 10000 * (j + 1), 0, 0, 0));
    }
    image.PutChain({inner}, InternalNodeBody(leaves, innerEntries));
    image.PutChain({kRoot}, InternalNodeBody({left, inner}, {DirEntryBytes(0, 1, 1000, 0, 0, 0)}));
    // The free list covers everything from the last node to the end of the image, so no space is
    // left unaccounted.
    image.PutFreeList({{kSize - at, at}});
    image.Set(DatField::RootOffset, kRoot.offset);
    image.Set(DatField::RootSize, kRoot.size);
    const TreeCheckResult uneven = CheckDatTree(image.bytes());
    EXPECT_TRUE(Mentions(uneven, "is a leaf at depth")) << uneven.Text();
    // The root separator, the left leaf's 30, the inner node's 30 separators and 31 leaves of 30:
    // 961 entries, all still collected despite the fault.
    EXPECT_EQ(uneven.entries.size(), 1u + 30 + 30 + 31 * 30);

    // A node that nothing names any more is leaked space.
    DatImage lost = TwoLevelImage();
    // The root becomes a one-entry leaf, so the two former leaves are still in use yet reached by
    // nothing.
    lost.PutChain({kRoot}, LeafNodeBody({DirEntryBytes(0, 1, 1000, 0, 0, 0)}));
    EXPECT_TRUE(Mentions(CheckDatTree(lost.bytes()), "belong to nothing"));
    // A root that cannot be read.
    DatImage unreadable = TwoLevelImage();
    unreadable.Set(DatField::RootSize, 100);
    // Only some fault is required here, not a particular wording.
    EXPECT_FALSE(CheckDatTree(unreadable.bytes()).Clean());
}

} // namespace

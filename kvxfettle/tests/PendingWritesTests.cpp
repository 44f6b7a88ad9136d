/*
 * Tests PendingWrites, which collects writes at byte offsets into joined ranges. Each test feeds
 * writes through Apply (which calls Merge) and reads the result back through Ranges, ByteCount,
 * RangeCount, Overlay or Patch. The expected range tables list ranges by ascending offset, and
 * ByteCount is checked against the CountOf formula after every change.
 */
#include "kvxfettle/PendingWrites.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using kvxfettle::PendingWrites;

namespace {

struct Write {
    uint32_t offset;
    std::string bytes;
};

struct Range {
    uint32_t offset;
    std::string bytes;
    bool operator==(const Range&) const = default;
};

// Copies each offset and byte vector from Ranges() into a comparable Range, in the order Ranges()
// yields them. The expected tables list those ranges by ascending offset.
std::vector<Range> RangesOf(const PendingWrites& pending)
{
    std::vector<Range> out;
    for (const auto& [offset, bytes] : pending.Ranges())
        out.push_back({offset, std::string(bytes.begin(), bytes.end())});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so failure messages show a range as {offset,
// "bytes"}.
void PrintTo(const Range& range, std::ostream* os)
{
    *os << "{" << range.offset << ", \"" << range.bytes << "\"}";
}

// Merges in the listed order, so a later write's bytes replace an earlier write's bytes where they
// overlap.
void Apply(PendingWrites& pending, const std::vector<Write>& writes)
{
    for (const Write& w : writes)
        pending.Merge(w.offset, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()));
}

struct MergeCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<Range> ranges;
};

// Expected count: 8 + per range (16 + length).
uint64_t CountOf(const std::vector<Range>& ranges)
{
    // One 16-byte range gives 8 + (16 + 16) = 40, the value checked after the two 8-byte writes in
    // ExactCountForTheDocumentedCases.
    uint64_t count = 8;
    for (const Range& r : ranges)
        count += 16 + r.bytes.size();
    return count;
}

TEST(PendingWrites, MergeRules)
{
    // In the spanning case, the write covers 2..22, which overlaps 0..4, 10..14 and 20..24. The
    // result keeps "aa" and "cc" at the edges and leaves 30..34 apart. In the last case the joined
    // range ends exactly at 2^32.
    const MergeCase cases[] = {
        {"adjacent writes join", {{0, "AAAAAAAA"}, {8, "BBBBBBBB"}}, {{0, "AAAAAAAABBBBBBBB"}}},
        {"write inside a range overwrites in place", {{10, "abcdefgh"}, {12, "XY"}}, {{10, "abXYefgh"}}},
        {"write touching the start joins", {{10, "bbbb"}, {6, "aaaa"}}, {{6, "aaaabbbb"}}},
        {"a one-byte gap keeps ranges apart", {{0, "aaaa"}, {5, "bbbb"}}, {{0, "aaaa"}, {5, "bbbb"}}},
        {"write spanning several ranges replaces them all",
            {{0, "aaaa"}, {10, "bbbb"}, {20, "cccc"}, {30, "dddd"}, {2, "XXXXXXXXXXXXXXXXXXXX"}},
            {{0, "aaXXXXXXXXXXXXXXXXXXXXcc"}, {30, "dddd"}}},
        {"write covering a range from before", {{10, "bbbb"}, {8, "XXXXXXXX"}}, {{8, "XXXXXXXX"}}},
        {"write bridging two ranges exactly", {{0, "aa"}, {4, "bb"}, {2, "XX"}}, {{0, "aaXXbb"}}},
        {"newer bytes win over older", {{0, "aaaa"}, {2, "bbbb"}, {1, "c"}}, {{0, "acbbbb"}}},
        {"zero-length write is ignored", {{0, "aa"}, {2, ""}, {9, ""}}, {{0, "aa"}}},
        {"range ending at 4 GiB", {{0xFFFFFFFC, "wxyz"}, {0xFFFFFFFA, "uv"}}, {{0xFFFFFFFA, "uvwxyz"}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PendingWrites pending;
        Apply(pending, c.writes);
        EXPECT_EQ(RangesOf(pending), c.ranges);
        EXPECT_EQ(pending.ByteCount(), CountOf(c.ranges));
    }
}

TEST(PendingWrites, ExactCountForTheDocumentedCases)
{
    PendingWrites pending;
    EXPECT_EQ(pending.ByteCount(), 8u);
    Apply(pending, {{0, std::string(8, 'a')}, {8, std::string(8, 'b')}});
    EXPECT_EQ(pending.RangeCount(), 1u);
    EXPECT_EQ(pending.ByteCount(), 40u);
    // The write lands on 3..5 inside the existing range 0..16, so the count stays 40.
    Apply(pending, {{3, "zz"}});
    EXPECT_EQ(pending.ByteCount(), 40u);
    pending.Clear();
    EXPECT_TRUE(pending.Empty());
    EXPECT_EQ(pending.ByteCount(), 8u);
}

TEST(PendingWrites, OverlayCopiesOnlyTheOverlappingBytes)
{
    PendingWrites pending;
    Apply(pending, {{100, "ABCD"}, {106, "EF"}, {200, "Z"}});
    std::string target(8, '.');
    // The target spans 102..110. It takes "CD" from 102..104 and "EF" from 106..108, and the gap
    // bytes keep their dots.
    pending.Overlay(target.data(), 8, 102);
    EXPECT_EQ(target, "CD..EF..");
    std::string before(4, '.');
    // The span 96..100 ends where the range starts, so nothing is copied.
    pending.Overlay(before.data(), 4, 96);
    EXPECT_EQ(before, "....");
    std::string tail(4, '.');
    pending.Overlay(tail.data(), 4, 99);
    EXPECT_EQ(tail, ".ABC");
}

TEST(PendingWrites, PatchReplacesOnlyPendingBytes)
{
    PendingWrites pending;
    Apply(pending, {{360, "abcdef"}, {367, "gh"}});
    const char marker[4] = {'1', '2', '3', '4'};
    // The patch spans 364..368. Offsets 364 and 365 become "12". Offset 366 is not pending, so '3'
    // is dropped and no range is created. Offset 367 becomes '4'.
    pending.Patch(marker, 4, 364);
    EXPECT_EQ(RangesOf(pending), (std::vector<Range>{{360, "abcd12"}, {367, "4h"}}));
    EXPECT_EQ(pending.ByteCount(), CountOf(RangesOf(pending)));
}

TEST(PendingWrites, SequentialAppendsOfTenMegabytesStayOneRange)
{
    // 160 Ki appends of 64 bytes: copying the range on every append would
    // move terabytes and run into the test's time-out.
    constexpr uint32_t kChunk = 64;
    constexpr uint32_t kTotal = 10u << 20;
    std::vector<uint8_t> chunk(kChunk);
    PendingWrites pending;
    for (uint32_t offset = 0; offset < kTotal; offset += kChunk) {
        std::memset(chunk.data(), static_cast<int>(offset / kChunk), kChunk);
        pending.Merge(1024 + offset, chunk.data(), kChunk);
    }
    ASSERT_EQ(pending.RangeCount(), 1u);
    EXPECT_EQ(pending.ByteCount(), 8u + 16u + kTotal);
    const std::vector<uint8_t>& bytes = pending.Ranges().at(1024);
    EXPECT_EQ(bytes[0], 0);
    // The last chunk's index is 163839, and memset keeps only its low byte, 0xFF.
    EXPECT_EQ(bytes[kTotal - 1], static_cast<uint8_t>((kTotal - 1) / kChunk));
}

} // namespace

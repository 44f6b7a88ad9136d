#include "corelib/ChecksumUpdate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// The seed the dat journal uses: the published eexec key and constants.
ChecksumState JournalSeed()
{
    return ChecksumState{55665, 52845, 22719, 0};
}

uint32_t SumOf(const std::vector<uint8_t>& bytes)
{
    ChecksumState state = JournalSeed();
    ChecksumUpdate(state, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return state.sum;
}

TEST(ChecksumUpdate, KnownJournalSums)
{
    // An empty journal: only the 8-byte logical size, here 0.
    EXPECT_EQ(SumOf(std::vector<uint8_t>(8, 0)), 1156u);

    // Logical size 0x1000 and one 4-byte record "ABCD" at 0x400.
    const std::vector<uint8_t> journal = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // logical size
        0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // length, reserved
        0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D'}; // offset, data
    EXPECT_EQ(SumOf(journal), 3655u);
}

TEST(ChecksumUpdate, NoBytesLeaveTheStateAlone)
{
    ChecksumState state = JournalSeed();
    ChecksumUpdate(state, nullptr, 0);
    EXPECT_EQ(state.r, 55665);
    EXPECT_EQ(state.sum, 0u);
}

TEST(ChecksumUpdate, SplitCallsEqualOneCall)
{
    std::vector<uint8_t> bytes(1000);
    std::iota(bytes.begin(), bytes.end(), uint8_t{7});
    ChecksumState whole = JournalSeed();
    ChecksumUpdate(whole, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (uint32_t split : {0u, 1u, 499u, 999u, 1000u}) {
        ChecksumState parts = JournalSeed();
        ChecksumUpdate(parts, bytes.data(), split);
        ChecksumUpdate(parts, bytes.data() + split, static_cast<uint32_t>(bytes.size()) - split);
        EXPECT_EQ(parts.sum, whole.sum) << "split at " << split;
        EXPECT_EQ(parts.r, whole.r) << "split at " << split;
    }
}

TEST(ChecksumUpdate, StepFollowsTheFormulaWithOtherConstants)
{
    // One byte by hand: r = 0x1234, b = 0x56: c = 0x12 ^ 0x56 = 0x44;
    // r' = (0x44 + 0x1234) * 3 + 5 mod 2^16 = 0x376D.
    ChecksumState state{0x1234, 3, 5, 10};
    const uint8_t b = 0x56;
    ChecksumUpdate(state, &b, 1);
    EXPECT_EQ(state.sum, 10u + 0x44u);
    EXPECT_EQ(state.r, 0x376D);
}

} // namespace

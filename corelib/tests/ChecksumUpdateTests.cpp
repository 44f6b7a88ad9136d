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

std::vector<uint8_t> Repeat(uint8_t value, size_t count)
{
    return std::vector<uint8_t>(count, value);
}

std::vector<uint8_t> Rising(size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

std::vector<uint8_t> Text(const char* text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

TEST(ChecksumUpdate, MatchesSumsWorkedOutByTheByteFormula)
{
    // Worked out apart from this code, one byte at a time with the plain
    // formula in arbitrary-precision integers: c = (r >> 8) ^ b; sum += c
    // (mod 2^32); r = ((c + r) * c1 + c2) mod 2^16. Large constants make
    // every product exceed the range of a signed 32-bit int.
    struct Case {
        const char* what;
        ChecksumState seed;
        std::vector<uint8_t> bytes;
        uint16_t r;
        uint32_t sum;
    };
    const ChecksumState allOnes{0xFFFF, 0xFFFF, 0xFFFF, 0};
    const std::vector<Case> cases = {
        {"journal seed, one zero byte", JournalSeed(), Repeat(0x00, 1), 54849, 217},
        {"journal seed, one 0xFF byte", JournalSeed(), Repeat(0xFF, 1), 32778, 38},
        {"journal seed, text", JournalSeed(), Text("The quick brown fox"), 42132, 2890},
        {"journal seed, 256 rising bytes", JournalSeed(), Rising(256), 37390, 34217},
        {"journal seed, 4096 bytes 0xFF", JournalSeed(), Repeat(0xFF, 4096), 18599, 519546},
        {"all-ones constants", allOnes, {0xFF, 0x00, 0x80, 0x7F}, 65534, 255},
        {"the sum wraps at 2^32", ChecksumState{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFF00u}, Repeat(0xFF, 4), 65025,
            254},
        {"zero constants", ChecksumState{0, 0, 0, 5}, {1, 2, 3}, 0, 11},
    };
    for (const Case& c : cases) {
        ChecksumState state = c.seed;
        ChecksumUpdate(state, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(state.r, c.r) << c.what;
        EXPECT_EQ(state.sum, c.sum) << c.what;
        EXPECT_EQ(state.c1, c.seed.c1) << c.what;
        EXPECT_EQ(state.c2, c.seed.c2) << c.what;
    }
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

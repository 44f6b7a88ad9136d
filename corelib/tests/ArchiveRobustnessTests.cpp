// Replays the checked-in seed corpus, every truncation of it, seeded random
// mutations of it and seeded random bytes through every archive reader. Each
// input is handed over in a heap block of exactly its size, so a read past
// the end shows up in the AddressSanitizer build.

#include "ArchiveHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::filesystem::path CorpusDir()
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "corelib" / "tests" / "corpus" / "archive";
}

std::map<std::string, Bytes> LoadCorpus()
{
    std::map<std::string, Bytes> corpus;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir())) {
        std::ifstream in(entry.path(), std::ios::binary);
        corpus[entry.path().filename().string()] =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

// Runs one input from an exactly sized heap copy.
bool RunExact(const Bytes& input)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
    std::copy(input.begin(), input.end(), exact.get());
    return ArchiveLoadOne(exact.get(), input.size());
}

TEST(ArchiveRobustness, SeedCorpusGivesTheExpectedVerdicts)
{
    const std::map<std::string, bool> expected = {
        {"cache_three_records.bin", true},
        {"cache_empty.bin", true},
        {"core_only_header.bin", true},
        {"mgic_placeholder.bin", true},
        {"bit30_and_bit31.bin", true},
        {"version_mismatch.bin", false},
        {"offset_inside_header.bin", false},
        {"offset_past_end.bin", false},
        {"huge_table_count.bin", false},
        {"huge_string_count.bin", false},
        {"wide_count_past_end.bin", false},
        {"body_into_table.bin", false},
        {"field_walk.bin", false},
    };
    const auto corpus = LoadCorpus();
    ASSERT_EQ(corpus.size(), expected.size()) << "corpus folder: " << CorpusDir();
    for (const auto& [name, bytes] : corpus) {
        ASSERT_TRUE(expected.count(name)) << name << " has no expected verdict";
        EXPECT_EQ(RunExact(bytes), expected.at(name)) << name;
    }
}

TEST(ArchiveRobustness, EveryTruncationOfTheCorpus)
{
    for (const auto& [name, bytes] : LoadCorpus()) {
        const bool hasTable = bytes.size() >= 4 && (bytes[3] & 0xC0) == 0x80;
        for (size_t length = 0; length < bytes.size(); ++length) {
            const bool accepted = RunExact(Bytes(bytes.begin(), bytes.begin() + length));
            // A table sits at the end, so no strict prefix of such an archive can be complete.
            if (hasTable) {
                EXPECT_FALSE(accepted) << name << " cut to " << length;
            }
        }
    }
}

TEST(ArchiveRobustness, SeededMutationsOfTheCorpus)
{
    std::mt19937 random(0x5EED2024);
    const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
    int accepted = 0;
    for (const auto& [name, bytes] : LoadCorpus()) {
        for (int round = 0; round < 300; ++round) {
            Bytes input = bytes;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits && !input.empty(); ++e) {
                const size_t at = random() % input.size();
                switch (random() % 5) {
                case 0: input[at] = static_cast<uint8_t>(random()); break;
                case 1: input[at] = interesting[random() % sizeof interesting]; break;
                case 2: input[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 3: input.erase(input.begin() + static_cast<long>(at)); break;
                default:
                    input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
                    break;
                }
            }
            accepted += RunExact(input) ? 1 : 0;
        }
    }
    // Some mutations leave a valid archive (a changed digest character, say).
    EXPECT_GT(accepted, 0);
}

TEST(ArchiveRobustness, SeededRandomInputs)
{
    std::mt19937 random(0xA5C11);
    const Bytes headers[] = {{}, {0x02, 0, 0, 0}, {0x63, 0x69, 0x67, 0x4D}, {0x08, 0, 0, 0x80}};
    for (int round = 0; round < 3000; ++round) {
        Bytes input = headers[round % 4];
        const size_t length = random() % 200;
        for (size_t i = 0; i < length; ++i)
            input.push_back(static_cast<uint8_t>(random()));
        RunExact(input);
    }
}

} // namespace

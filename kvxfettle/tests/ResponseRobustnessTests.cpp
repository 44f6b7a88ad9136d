// The server response reader against damaged and mutated responses: every
// refusal leaves the caller's response untouched, nothing crashes, and a
// response that is read keeps its invariants. The seed corpus
// (tests/corpus/responses, written by hand from the wire form) is the
// fuzz target's too.

#include "ManagerTestUtil.h"

#include "kvxfettle/DatIterationMessages.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include <sys/mman.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace fs = std::filesystem;

namespace {

// A response that must stay as it was after a refusal.
IterationResponse Sentinel()
{
    IterationResponse r;
    r.byteCount = 4242;
    r.downloads = {{1, 2}};
    return r;
}

bool IsSentinel(const IterationResponse& r)
{
    return r.byteCount == 4242 && r.downloads.size() == 1 && r.values.empty() && r.records.empty();
}

// What every response read must satisfy.
void ExpectConsistent(const IterationResponse& r)
{
    // Every download key has its value (duplicated keys share one entry).
    std::set<ItemKey> keys(r.downloads.begin(), r.downloads.end());
    EXPECT_EQ(r.values.size(), keys.size());
    EXPECT_TRUE(std::is_sorted(r.downloads.begin(), r.downloads.end()));
    EXPECT_TRUE(std::is_sorted(r.records.begin(), r.records.end()));
    for (const auto& [key, ids] : r.dataIds)
        EXPECT_FALSE(ids.empty());
}

std::vector<std::pair<std::string, Bytes>> Seeds()
{
    std::vector<std::pair<std::string, Bytes>> seeds;
    for (const auto& item : fs::directory_iterator(fs::path(KVXFETTLE_RESPONSE_CORPUS)))
        seeds.emplace_back(item.path().filename().string(), ReadAll(item.path().string()));
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

ResponseSpec Good()
{
    ResponseSpec spec;
    spec.downloads = {{kGeneral, {12}}, {kEnglish, {3}}};
    spec.extraKeys = {{kCell, {7}}, {kGeneral, {13}}};
    spec.extraValues = {5, 6}; // general 13, cell 7
    spec.dataIds = {{1, 2}, {}};
    spec.values = {10, 20, 30};
    return spec;
}

TEST(ResponseRobustness, SeedsAreRead)
{
    const auto seeds = Seeds();
    ASSERT_GE(seeds.size(), 5u);
    for (const auto& [name, bytes] : seeds) {
        SCOPED_TRACE(name);
        IterationResponse r;
        ASSERT_TRUE(ReadIterationResponse(bytes, r));
        ExpectConsistent(r);
        if (name == "records_and_ids.bin" || name == "compressed.bin") {
            EXPECT_EQ(r.byteCount, 300u);
            EXPECT_EQ(r.downloads.size(), 2u);
            ASSERT_EQ(r.records.size(), 1u);
            EXPECT_EQ(r.records[0], (ItemKey{static_cast<int64_t>(kGeneral), 12}));
            EXPECT_EQ(r.dataIds.at(ItemKey{static_cast<int64_t>(kCell), 7}), (std::set<uint32_t>{1, 4, 101}));
            EXPECT_EQ(r.extraValues.at(ItemKey{static_cast<int64_t>(kEnglish), 3}), 3);
        }
    }
    IterationResponse r;
    ASSERT_TRUE(ReadIterationResponse(ResponseBytes(Good()), r));
    EXPECT_EQ(r.byteCount, 60u);
}

TEST(ResponseRobustness, DamagedResponsesAreRefused)
{
    std::vector<std::pair<std::string, Bytes>> rows;
    rows.push_back({"empty", {}});
    rows.push_back({"one byte", {0}});
    rows.push_back({"three bytes", {0x10, 0, 0}});
    const Bytes good = ResponseBytes(Good());
    {
        // A compressed response claiming more than 256 MiB: not inflated.
        uLongf bound = compressBound(static_cast<uLong>(good.size()));
        Bytes packed(4 + bound);
        ASSERT_EQ(compress(packed.data() + 4, &bound, good.data(), static_cast<uLong>(good.size())), Z_OK);
        packed.resize(4 + bound);
        IterationResponse r;
        uint32_t length = static_cast<uint32_t>(good.size());
        std::memcpy(packed.data(), &length, 4);
        ASSERT_TRUE(ReadIterationResponse(packed, r)) << "the well-formed compressed response";
        for (const uint32_t huge : {kMaxResponseLength + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            std::memcpy(packed.data(), &huge, 4);
            rows.push_back({"L " + std::to_string(huge), packed});
        }
    }
    for (size_t cut = 0; cut < good.size(); ++cut)
        rows.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
    const auto variant = [&rows](const std::string& name, auto change) {
        ResponseSpec spec = Good();
        change(spec);
        rows.push_back({name, ResponseBytes(spec)});
    };
    variant("value count + 1", [](ResponseSpec& s) { s.values.push_back(1); });
    variant("value count - 1", [](ResponseSpec& s) { s.values.pop_back(); });
    variant("extra values + 1", [](ResponseSpec& s) { s.extraValues.push_back(1); });
    variant("extra values - 1", [](ResponseSpec& s) { s.extraValues.pop_back(); });
    for (const uint8_t index : {13, 22, 23, 200})
        variant("prime index " + std::to_string(index), [index](ResponseSpec& s) { s.primeIndex = index; });
    variant("message 184", [](ResponseSpec& s) { s.messageType = 184; });
    variant("message 0", [](ResponseSpec& s) { s.messageType = 0; });
    {
        // The packed entry count of the first set map beyond the bytes left;
        // an iteration set count above 500000.
        ResponseSpec spec = Good();
        spec.values = {};
        spec.downloads = {{kGeneral, {12}}};
        spec.extraKeys = {};
        spec.extraValues = {};
        spec.dataIds = {};
        spec.values = {1};
        Bytes bytes = ResponseBytes(spec);
        // Body: flags, u32 1, u32 value, then the prime index and the count.
        const Bytes marker = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01};
        auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
        ASSERT_NE(at, bytes.end());
        const size_t countAt = static_cast<size_t>(at - bytes.begin()) + 9;
        Bytes many = bytes;
        many[countAt] = 0x7F;
        rows.push_back({"packed count beyond the bytes", many});
        Bytes bigSet = bytes;
        const uint32_t numbers = IterationSet::kMaxNumbers + 1;
        std::memcpy(bigSet.data() + countAt + 1 + 8, &numbers, 4);
        rows.push_back({"iteration set above 500000", bigSet});
    }
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        IterationResponse r = Sentinel();
        EXPECT_FALSE(ReadIterationResponse(bytes, r));
        EXPECT_TRUE(IsSentinel(r));
    }
}

// A response of n bytes is taken as compressed when n x 10 > L. With n above
// 429496729, n x 10 overflows 32 bits (here to 4): a reader that computed it
// in 32 bits would read the [L][zlib] form as a plain archive and refuse it.
// The bytes past the zlib stream are zero pages that are never written.
TEST(ResponseRobustness, LengthTimesTenOverflowing32Bits)
{
    constexpr size_t kSize = 429496730; // x 10 = 2^32 + 4
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "inflates to message 184" : "inflates to a good response");
        ResponseSpec spec = Good();
        if (damaged)
            spec.messageType = 184;
        const Bytes plain = ResponseBytes(spec);
        ASSERT_GT(plain.size(), 4u);
        uLongf bound = compressBound(static_cast<uLong>(plain.size()));
        Bytes packed(bound);
        ASSERT_EQ(compress(packed.data(), &bound, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
        void* map =
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        auto* bytes = static_cast<uint8_t*>(map);
        const uint32_t length = static_cast<uint32_t>(plain.size());
        std::memcpy(bytes, &length, 4);
        std::memcpy(bytes + 4, packed.data(), bound);
        IterationResponse r = Sentinel();
        const bool read = ReadIterationResponse(std::span<const uint8_t>(bytes, kSize), r);
        munmap(map, kSize);
        if (damaged) {
            EXPECT_FALSE(read);
            EXPECT_TRUE(IsSentinel(r));
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(r.byteCount, 60u);
            ExpectConsistent(r);
        }
    }
}

TEST(ResponseRobustness, SeededMutationsNeverCrash)
{
    const char* seedText = std::getenv("KVXFETTLE_RESPONSE_SEED");
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0)) : 0x185185;
    std::printf("response mutation seed 0x%x (KVXFETTLE_RESPONSE_SEED replays it)\n", seed);
    std::mt19937 random(seed);
    auto seeds = Seeds();
    seeds.emplace_back("good", ResponseBytes(Good()));
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const auto& [name, original] = seeds[static_cast<size_t>(i) % seeds.size()];
        Bytes bytes = original;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; ++c)
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        SCOPED_TRACE(name + " mutation " + std::to_string(i));
        IterationResponse r = Sentinel();
        if (ReadIterationResponse(bytes, r)) {
            ExpectConsistent(r);
        } else {
            ++refused;
            EXPECT_TRUE(IsSentinel(r));
        }
    }
    EXPECT_GT(refused, 150);
}

} // namespace

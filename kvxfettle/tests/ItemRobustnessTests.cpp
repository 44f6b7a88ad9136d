// Damaged forward-patch items: every damage the operator's builder makes,
// the small item cut at every length and seeded mutations of the corpus
// items are refused as corrupt without touching the dat, and the corpus
// the fuzz target starts from reads cleanly.

#include "ItemTestUtil.h"

#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int64_t kRobustValue = 0x0BADC0FFEE0DDF00;

class ItemRobustness : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
    }

    void SetUp() override
    {
        datFolder = dir.File("dat");
        std::filesystem::create_directories(datFolder);
        ASSERT_NO_FATAL_FAILURE(BuildItemArchive(datFolder));
        image = FolderImage(datFolder);
    }

    // Applies every item to one opening of the archive; each must be
    // refused as corrupt. The files stay byte-identical.
    void ExpectAllRefused(const std::vector<std::pair<std::string, Bytes>>& items, int64_t value)
    {
        auto con = OpenCompound(datFolder, kItemDatName, kArchiveFlags);
        ASSERT_NE(con, nullptr);
        for (const auto& [what, item] : items) {
            Bytes data = item;
            uint32_t handBack = 0x55;
            EXPECT_EQ(
                ApplyItem({static_cast<int64_t>(kItemDatIdentity), 9}, data, value, *con, &handBack, nullptr),
                E_KVXFETTLE_CORRUPT_DATA)
                << what;
            EXPECT_EQ(handBack, 0x55u) << what;
        }
        ASSERT_TRUE(con->CloseFile());
        EXPECT_TRUE(FolderImage(datFolder) == image);
        EXPECT_EQ(CheckFiles(datFolder, kItemDatFiles), "");
    }

    ScratchDir dir;
    std::string datFolder;
    std::map<std::string, Bytes> image;
};

ItemSpec Damaged(const std::string& name, const std::string& damage, int64_t keyValue = -1)
{
    ItemSpec item;
    item.name = name;
    item.handBack = 3;
    item.purge = {1, 2};
    item.records = {{4, Bytes(30, 0x41), 1}, {5, Bytes(10, 0x42), 2}};
    item.damage = damage;
    item.keyValue = keyValue;
    return item;
}

TEST_F(ItemRobustness, EveryDamageOfTheBuilderIsRefused)
{
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"cut0", R"({"cut": 0})"},
        {"cut7", R"({"cut": 7})"},
        {"cut8", R"({"cut": 8})"},
        {"cut9", R"({"cut": 9})"},
        {"cutLast", R"({"cut": 165})"},
        {"nPlusOne", R"({"container_length": 159})"},
        {"nZero", R"({"container_length": 0})"},
        {"nHuge", R"({"container_length": 4294967295})"},
        {"packedMax", R"({"packed_count": 1073741823})"},
        {"packedThree", R"({"packed_count": 3})"},
        {"mPastEnd", R"({"record_length": {"0": 200}})"},
        {"mHuge", R"({"record_length": {"1": 4294967295}})"},
        {"mZero", R"({"record_length": {"0": 0}})"},
        {"lPastEnd", R"({"record_L": {"0": 39}})"},
        {"lHuge", R"({"record_L": {"1": 4294967295}})"},
        {"lSeven", R"({"record_L": {"0": 7}})"},
        {"lZero", R"({"record_L": {"1": 0}})"},
        {"flag2", R"({"record_flag": {"0": 2}})"},
        {"flag255", R"({"record_flag": {"1": 255}})"},
        {"purgeCountOnePastTheBytes", R"({"purge_count": 34})"},
        {"purgeCountHuge", R"({"purge_count": 4294967295})"},
        {"purgeCountQuarter", R"({"purge_count": 1073741824})"},
    };
    std::vector<ItemSpec> specs;
    for (const auto& [name, damage] : damages) {
        specs.push_back(Damaged(name, damage));
        specs.push_back(Damaged(name + "Enciphered", damage, kRobustValue));
    }
    specs.push_back(Damaged("good", "{}"));
    const auto items = BuildItems(dir.File("items"), specs);
    // The undamaged item is 166 bytes (N = 158): the cut and N cases above are sized
    // from it.
    ASSERT_EQ(items.at("good").size(), 166u);

    std::vector<std::pair<std::string, Bytes>> plain;
    std::vector<std::pair<std::string, Bytes>> enciphered;
    for (const auto& [name, damage] : damages) {
        plain.emplace_back(name, items.at(name));
        enciphered.emplace_back(name, items.at(name + "Enciphered"));
    }
    ExpectAllRefused(plain, -1);
    ExpectAllRefused(enciphered, kRobustValue);
}

TEST_F(ItemRobustness, TheSmallItemCutAtEveryLength)
{
    ItemSpec small;
    small.name = "small";
    small.purge = {7};
    small.records = {{0x01000003, {'A', 'B', 'C', 'D'}, 7}};
    const auto items = BuildItems(dir.File("items"), {small});
    const Bytes& whole = items.at("small");
    std::vector<std::pair<std::string, Bytes>> cuts;
    for (size_t n = 0; n < whole.size(); ++n)
        cuts.emplace_back("cut at " + std::to_string(n), Bytes(whole.begin(), whole.begin() + n));
    ExpectAllRefused(cuts, -1);

    Bytes data = whole;
    CountedPtr<ItemMessage> message;
    EXPECT_EQ(LoadItemMessage(-1, message, data), S_OK) << "the whole item reads";
}

// The seed corpus of the fuzz target: every item reads.
std::vector<std::pair<std::string, Bytes>> Corpus()
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    std::vector<std::pair<std::string, Bytes>> corpus;
    if (!source)
        return corpus;
    for (const auto& entry :
        std::filesystem::directory_iterator(std::string(source) + "/kvxfettle/tests/corpus/items"))
        corpus.emplace_back(entry.path().filename().string(), ReadAll(entry.path().string()));
    std::sort(corpus.begin(), corpus.end());
    return corpus;
}

TEST_F(ItemRobustness, TheCorpusReads)
{
    const auto corpus = Corpus();
    ASSERT_GE(corpus.size(), 3u);
    for (const auto& [name, item] : corpus) {
        Bytes data = item;
        CountedPtr<ItemMessage> message;
        EXPECT_EQ(LoadItemMessage(-1, message, data), S_OK) << name;
    }
}

TEST_F(ItemRobustness, SeededMutationsOfTheCorpus)
{
    const auto corpus = Corpus();
    ASSERT_FALSE(corpus.empty());
    std::mt19937 random(20040913);
    std::vector<std::pair<std::string, Bytes>> refused;
    size_t parsed = 0;
    for (int i = 0; i < 300; ++i) {
        const auto& [name, original] = corpus[i % corpus.size()];
        Bytes item = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !item.empty(); ++e) {
            const size_t at = random() % item.size();
            switch (random() % 4) {
            case 0: item[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            case 1: item[at] = static_cast<uint8_t>(random()); break;
            case 2: item.resize(at); break;
            default: {
                // A count or length word set to an extreme.
                const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x3FFFFFFF, 0xFFFFFFF0};
                const uint32_t value = extremes[random() % std::size(extremes)];
                for (size_t k = 0; k < 4 && at + k < item.size(); ++k)
                    item[at + k] = static_cast<uint8_t>(value >> (8 * k));
            }
            }
        }
        Bytes data = item;
        CountedPtr<ItemMessage> message;
        const HRESULT hr = LoadItemMessage(-1, message, data);
        ASSERT_TRUE(hr == S_OK || hr == E_KVXFETTLE_CORRUPT_DATA) << name << " mutation " << i;
        if (hr == S_OK) {
            // A change inside a payload still parses: items carry no digest.
            ++parsed;
        } else {
            refused.emplace_back(name + " mutation " + std::to_string(i), item);
        }
    }
    EXPECT_GT(refused.size(), 150u);
    ExpectAllRefused(refused, -1);
    RecordProperty("parsed", static_cast<int>(parsed));
}

} // namespace

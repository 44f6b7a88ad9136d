// The lookaside store: item names and keys, the item file format against the
// operator's builder, old and foreign files, and names that try to leave
// the store's folder.

#include "ItemTestUtil.h"

#include "kvxfettle/LookasideStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// The identity registered as "client_general.dat" in SetUp. Its decimal form, 73183493944770560
// (0x0104 × 2^48), is the name an item of it gets when no dat name is registered.
constexpr int64_t kRegistered = 0x0104000000000000;

// Each test gets a fresh scratch folder, maps that register one dat, and a store whose Init points
// it at install/bindat.
class Lookaside : public ::testing::Test {
protected:
    // Both maps are filled so that naming and parsing work in both directions. The folder must
    // exist after Init, because later tests compare FolderImage of it.
    void SetUp() override
    {
        maps.nameOfIdentity[kRegistered] = "client_general.dat";
        maps.identityOfName["client_general.dat"] = kRegistered;
        folder = dir.File("install/bindat");
        ASSERT_TRUE(store.Init(CoreWString(std::u16string_view(U16(folder)))));
        ASSERT_TRUE(std::filesystem::is_directory(folder));
    }

    // Used to plant files in the store's folder by hand, bypassing SaveItem.
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    ScratchDir dir;
    DatNameMaps maps;
    // Built from maps, so it must be declared after maps: members are initialised in declaration
    // order.
    ForwardPatchingLookasideManager store{maps};
    std::string folder;
};

// The keys ListItems gives, in its order.
std::vector<ItemKey> ListedKeys(const ForwardPatchingLookasideManager& store)
{
    std::vector<StoredItem> items;
    // EXPECT rather than ASSERT, so a failed listing still returns the keys gathered so far and
    // the caller's comparison reports the difference.
    EXPECT_TRUE(store.ListItems(items));
    std::vector<ItemKey> keys;
    for (const StoredItem& item : items)
        keys.push_back(item.key);
    return keys;
}

// Gives predictable bytes: the seed plus 13 per index, cut to a byte. For example, Data(3, 1) is
// {1, 14, 27}. Different seeds give files with different contents.
Bytes Data(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// A registered name is the dat name, a dash and the iteration; the path adds ".bin". Without maps
// the identity is written in decimal, and a store with maps still parses that number form back to
// the same key.
TEST_F(Lookaside, NamesOfRegisteredAndUnregisteredDatsParseBack)
{
    const ItemKey key{kRegistered, 12};
    EXPECT_EQ(store.ItemName(key), "client_general.dat-12");
    EXPECT_EQ(store.ItemPath(key), folder + "/client_general.dat-12.bin");
    EXPECT_EQ(store.ParseItemName("client_general.dat-12"), key);

    DatNameMaps none;
    ForwardPatchingLookasideManager bare(none);
    EXPECT_EQ(bare.ItemName(key), "73183493944770560-12");
    EXPECT_EQ(bare.ParseItemName("73183493944770560-12"), key);
    EXPECT_EQ(store.ParseItemName("73183493944770560-12"), key);
}

TEST_F(Lookaside, ParsesNamesAsTheTableSays)
{
    struct Case {
        const char* name;
        ItemKey key;
        bool valid;
    };
    // Each row gives the key ParseItemName must return and whether it is valid. Negative
    // identities and iterations can be valid, but iteration 0 and the identity one below
    // 0x0100000000000000 are not. An unknown or empty name gives {0, 0}, while a known dat name
    // with a bad iteration keeps the identity.
    const Case cases[] = {
        {"-2-5", {-2, 5}, true},
        {"72057594037927936-1", {0x0100000000000000, 1}, true},
        {"72057594037927935-1", {0x00FFFFFFFFFFFFFF, 1}, false},
        {"72057594037927936-0", {0x0100000000000000, 0}, false},
        {"72057594037927936--7", {0x0100000000000000, -7}, true},
        {"client_general.dat-0", {kRegistered, 0}, false},
        {"client_general.dat-x", {kRegistered, 0}, false},
        {"client_general.dat-2147483647", {kRegistered, 2147483647}, true},
        {"other.dat-3", {0, 0}, false},
        {"", {0, 0}, false},
        {"-", {0, 0}, false},
    };
    // The key and its validity are checked separately, and the row's name is streamed into any
    // failure.
    for (const Case& c : cases) {
        const ItemKey key = store.ParseItemName(c.name);
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(key.IsValid(), c.valid) << c.name;
    }
}

TEST_F(Lookaside, InvalidKeysAreNeitherStoredNorListed)
{
    const Bytes data = Data(10, 1);
    // These three keys are invalid in the parse table. Both the save path and the open path must
    // refuse them.
    for (const ItemKey key : {ItemKey{0x00FFFFFFFFFFFFFF, 3}, ItemKey{kRegistered, 0}, ItemKey{0, 0}}) {
        EXPECT_FALSE(store.SaveItem(key, data));
        EXPECT_FALSE(store.OpenOrCreateItem(key));
    }
    // An empty folder shows that no partial file was left behind by a refused key.
    EXPECT_TRUE(FolderImage(folder).empty());

    // Files under such names (another program's, or older ones) stay.
    WriteAll(Path("72057594037927935-3.bin"), Data(30, 2));
    WriteAll(Path("72057594037927936-0.bin"), Data(30, 3));
    WriteAll(Path("notanitem.bin"), Data(30, 4));
    // After one real save, the listing holds only that key while the folder holds four files.
    // Foreign files are skipped by listing but left on disk.
    ASSERT_TRUE(store.SaveItem({kRegistered, 4}, data));
    EXPECT_EQ(ListedKeys(store), (std::vector<ItemKey>{{kRegistered, 4}}));
    EXPECT_EQ(FolderImage(folder).size(), 4u);
}

TEST_F(Lookaside, SavedItemsLoadListAndDelete)
{
    const Bytes data = Data(1000, 5);
    const ItemKey a{kRegistered, 12};
    const ItemKey b{0x0203000000000001, -3};
    ASSERT_TRUE(store.SaveItem(a, data));
    // Empty data is accepted and loads back as empty.
    ASSERT_TRUE(store.SaveItem(b, {}));

    // state starts at 0, so the check below shows that LoadItem wrote kItemStateComplete.
    int64_t state = 0;
    Bytes read;
    ASSERT_TRUE(store.LoadItem(store.ItemPath(a), &state, &read));
    EXPECT_EQ(state, kItemStateComplete);
    EXPECT_EQ(read, data);
    ASSERT_TRUE(store.LoadCompleteItem(store.ItemPath(b), read));
    EXPECT_TRUE(read.empty());
    // Asking for nothing still checks the header.
    EXPECT_TRUE(store.LoadItem(store.ItemPath(a), nullptr, nullptr));

    std::vector<ItemKey> listed = ListedKeys(store);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<ItemKey>{a, b}));

    // The first delete succeeds; the second has nothing to remove and fails. The load after it
    // fails because the file is gone.
    EXPECT_TRUE(store.DeleteItem(a));
    EXPECT_FALSE(store.DeleteItem(a));
    EXPECT_FALSE(store.LoadItem(store.ItemPath(a), nullptr, nullptr));
}

// A key stored under the dat's name, under its number (saved before the
// dat was registered) and under another spelling of the iteration is one
// item with three files, the one its name gives first; deleting it takes
// them all, and DeleteItem of the key takes both of its names.
TEST_F(Lookaside, AKeyUnderSeveralNamesIsListedOnceWithAllItsFiles)
{
    const ItemKey key{kRegistered, 12};
    const ItemKey other{kRegistered, 13};
    // Three spellings of key 12 (number form, "012" and "12") and one file of key 13.
    for (const char* name : {"73183493944770560-12.bin", "client_general.dat-012.bin",
             "client_general.dat-12.bin", "client_general.dat-13.bin"})
        WriteAll(Path(name), Data(20, 1));
    std::vector<StoredItem> items;
    ASSERT_TRUE(store.ListItems(items));
    // The three spellings of 12 collapse into one entry, giving two items.
    ASSERT_EQ(items.size(), 2u);
    const auto twelve =
        std::find_if(items.begin(), items.end(), [&](const StoredItem& i) { return i.key == key; });
    ASSERT_NE(twelve, items.end());
    ASSERT_EQ(twelve->paths.size(), 3u);
    // The path ItemPath gives comes first. The other two are compared sorted, since their order is
    // not checked.
    EXPECT_EQ(twelve->paths.front(), store.ItemPath(key));
    std::vector<std::string> sorted = twelve->paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
        (std::vector<std::string>{Path("73183493944770560-12.bin"), Path("client_general.dat-012.bin"),
            Path("client_general.dat-12.bin")}));

    EXPECT_TRUE(store.DeleteItemFiles(*twelve));
    EXPECT_EQ(ListedKeys(store), (std::vector<ItemKey>{other}));
    // Calling DeleteItemFiles again on the same entry, after its files are gone, still returns
    // true.
    EXPECT_TRUE(store.DeleteItemFiles(*twelve)) << "nothing left is not a failure";

    // A file of 13 under the number form: DeleteItem removes it together with the named one,
    // leaving nothing listed.
    WriteAll(Path("73183493944770560-13.bin"), Data(20, 2));
    EXPECT_TRUE(store.DeleteItem(other));
    EXPECT_TRUE(ListedKeys(store).empty());
    EXPECT_FALSE(store.DeleteItem(other));
}

TEST_F(Lookaside, ItemValuesDefaultToNoValue)
{
    const ItemKey key{kRegistered, 2};
    EXPECT_EQ(store.ItemValue(key), kNoItemValue);
    // PutItemValue overwrites, so after 77 and then -1 the value is -1. Key 3 was never put and
    // stays kNoItemValue.
    EXPECT_TRUE(store.PutItemValue(key, 77));
    EXPECT_TRUE(store.PutItemValue(key, -1));
    EXPECT_EQ(store.ItemValue(key), -1);
    EXPECT_EQ(store.ItemValue({kRegistered, 3}), kNoItemValue);
}

TEST_F(Lookaside, FilesWithoutTheCurrentHeader)
{
    struct Case {
        const char* what;
        const char* name;
        Bytes bytes;
        bool loads;
        Bytes data;
    };
    // Version 0: four zero bytes, then the rest of the file (21 bytes here) is the data.
    Bytes versionZero = {0, 0, 0, 0};
    const Bytes rest = Data(21, 6);
    versionZero.insert(versionZero.end(), rest.begin(), rest.end());
    Bytes old;
    // A header as the test writes it: LE32 version, LE64 state, LE32 length N, then N data bytes,
    // 16 bytes before the data. This one is version 20030819 with state -2 and N 3.
    AppendLe32(old, 20030819);
    AppendLe64(old, static_cast<uint64_t>(-2));
    AppendLe32(old, 3);
    old.insert(old.end(), {1, 2, 3});
    Bytes unknown;
    AppendLe32(unknown, 20040914);
    AppendLe64(unknown, static_cast<uint64_t>(-2));
    AppendLe32(unknown, 0);
    Bytes longClaim;
    // Version 20040913 claims N = 0xFFFFFFFF but is followed by a single byte.
    AppendLe32(longClaim, 20040913);
    AppendLe64(longClaim, static_cast<uint64_t>(-2));
    AppendLe32(longClaim, 0xFFFFFFFF);
    longClaim.push_back(9);
    Bytes oneShort = longClaim;
    // The length field sits at offset 4 + 8 = 12. Setting it to 2 claims one byte more than the
    // single byte present.
    PutLe32(oneShort, 12, 2);

    // Names without a lowercase ".bin" ending are read whole as complete data; ".BIN" is treated
    // as having a header. Every header that is old, unknown, too short or over-long fails to load.
    const Case cases[] = {
        {"no .bin ending: all data", "client_general.dat-7.dat", Data(40, 7), true, Data(40, 7)},
        {"no .bin ending, empty", "plain", {}, true, {}},
        {".BIN in capitals has a header", "upper.BIN", Data(40, 8), false, {}},
        {"version 0: the rest is data", "client_general.dat-8.bin", versionZero, true, rest},
        {"version 20030819", "client_general.dat-9.bin", old, false, {}},
        {"unknown version", "u.bin", unknown, false, {}},
        {"three bytes", "short.bin", {0xD1, 0xCC, 0x31}, false, {}},
        {"N of 4 GiB - 1 over one byte", "long.bin", longClaim, false, {}},
        {"N one past the end", "oneshort.bin", oneShort, false, {}},
    };
    for (const Case& c : cases) {
        WriteAll(Path(c.name), c.bytes);
        int64_t state = 0;
        Bytes data;
        // The state and data are only checked for rows that load.
        EXPECT_EQ(store.LoadItem(Path(c.name), &state, &data), c.loads) << c.what;
        if (c.loads) {
            EXPECT_EQ(state, kItemStateComplete) << c.what;
            EXPECT_EQ(data, c.data) << c.what;
        }
    }
    // The old file is listed by its name, though it cannot be loaded.
    const std::vector<ItemKey> listed = ListedKeys(store);
    EXPECT_NE(std::find(listed.begin(), listed.end(), ItemKey{kRegistered, 9}), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), ItemKey{kRegistered, 8}), listed.end());
}

TEST_F(Lookaside, SavingOverAnOldFileMakesItLoadable)
{
    const ItemKey key{kRegistered, 9};
    Bytes old;
    AppendLe32(old, 20030819);
    AppendLe64(old, static_cast<uint64_t>(-2));
    AppendLe32(old, 3);
    old.insert(old.end(), {1, 2, 3});
    WriteAll(store.ItemPath(key), old);
    // The old-version file is refused before anything is saved over it.
    ASSERT_FALSE(store.LoadItem(store.ItemPath(key), nullptr, nullptr));

    const Bytes data = Data(50, 9);
    ASSERT_TRUE(store.SaveItem(key, data));
    Bytes read;
    ASSERT_TRUE(store.LoadCompleteItem(store.ItemPath(key), read));
    EXPECT_EQ(read, data);
    // After SaveItem, the first four bytes hold the current version, so the file loads.
    EXPECT_EQ(Le32(ReadAll(store.ItemPath(key)), 0), kLookasideVersion);

    // An unknown version is not extended but replaced.
    Bytes unknown(40, 0xEE);
    WriteAll(store.ItemPath(key), unknown);
    ASSERT_TRUE(store.SaveItem(key, data));
    // 40 bytes of 0xEE form an unknown version. After the save the file is exactly 16 + 50 = 66
    // bytes: a fresh header and the data.
    EXPECT_EQ(ReadAll(store.ItemPath(key)).size(), 16 + data.size());
}

TEST_F(Lookaside, AShorterItemOverALongerOneReadsExactlyItsBytes)
{
    const ItemKey key{kRegistered, 5};
    ASSERT_TRUE(store.SaveItem(key, Data(500, 1)));
    const Bytes shorter = Data(20, 2);
    ASSERT_TRUE(store.SaveItem(key, shorter));
    // 500 bytes and then 20: the file stays 516 bytes long. The header's length makes the load
    // return just the 20 new bytes.
    EXPECT_EQ(ReadAll(store.ItemPath(key)).size(), 16 + 500u); // the old tail stays
    Bytes read;
    ASSERT_TRUE(store.LoadCompleteItem(store.ItemPath(key), read));
    EXPECT_EQ(read, shorter);
}

TEST_F(Lookaside, DataOf4GiBIsRefusedBeforeAnythingIsWritten)
{
    const uint8_t byte = 0;
    // Never read: the length alone is refused.
    const std::span<const uint8_t> huge(&byte, size_t{1} << 32);
    EXPECT_FALSE(store.SaveItem({kRegistered, 1}, huge));
    // An empty folder shows the refusal came before any file was created.
    EXPECT_TRUE(FolderImage(folder).empty());
}

TEST_F(Lookaside, NamesThatTryToLeaveTheFolderAreRefused)
{
    WriteAll(dir.File("install/keep"), Data(3, 1));
    // A snapshot of the whole scratch tree, including a file outside bindat, to prove nothing
    // outside is touched.
    const auto before = FolderImage(dir.File(""));
    // Names with a slash, "..", or an absolute path all parse to invalid keys, and saving under
    // them fails.
    for (const char* name : {"../x-3", "a/b-1", "client_general.dat/../../x-1", "/tmp/x-1", "..-1"}) {
        const ItemKey key = store.ParseItemName(name);
        EXPECT_FALSE(key.IsValid()) << name;
        EXPECT_FALSE(store.SaveItem(key, Data(8, 2))) << name;
    }
    EXPECT_EQ(FolderImage(dir.File("")), before);

    // A valid key read from the front of a longer text: the file name is
    // rebuilt from the key, never taken from the text.
    const ItemKey key = store.ParseItemName("72057594037927936-3/../../x");
    ASSERT_TRUE(key.IsValid());
    ASSERT_TRUE(store.SaveItem(key, Data(8, 3)));
    auto after = FolderImage(dir.File(""));
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.count("install/bindat/72057594037927936-3.bin"), 1u);
}

TEST_F(Lookaside, TheFileEqualsTheBuildersLookasideFile)
{
    const std::string work = dir.File("builder");
    std::filesystem::create_directories(work);
    // The builder writes the item "one" together with its lookaside form as one.bin in the work
    // folder.
    ASSERT_NO_FATAL_FAILURE(RunItemBuilder(work, R"({"items": [{"name": "one", "identity": 72339069014638592,
        "hand_back": 9, "purge": [16777300], "records": [{"id": 16777217, "size": 70}], "lookaside": {}}]})"));
    const Bytes item = BuiltItem(work, "one");
    const ItemKey key{kRegistered, 12};
    ASSERT_TRUE(store.SaveItem(key, item));
    // The file SaveItem writes must equal the builder's one.bin byte for byte, so the header and
    // data layout must match the builder's.
    EXPECT_EQ(ReadAll(store.ItemPath(key)), ReadAll(work + "/one.bin"));
}

TEST(LookasideVersions, TableOfEachVersion)
{
    struct Case {
        uint32_t version;
        bool known;
        uint32_t lookaside, core, directory;
    };
    const Case cases[] = {{0, true, 0, 0, 0}, {20030819, true, 20030819, 1, 1},
        {20040913, true, 20040913, 2, 2}, {20040912, false, 0, 0, 0}, {0xFFFFFFFF, false, 0, 0, 0}};
    // Known versions fill exactly three entries. Unknown ones, including 20040912 just below a
    // known version, return false and leave the table empty, so every tag reads 0.
    for (const Case& c : cases) {
        CVersionTable table;
        EXPECT_EQ(LookasideVersionTable(c.version, table), c.known) << c.version;
        EXPECT_EQ(table.Count(), c.known ? 3u : 0u);
        EXPECT_EQ(table.GetVersion(0x4C6B5672), c.lookaside) << c.version; // 'LkVr'
        EXPECT_EQ(table.GetVersion(0x436F7265), c.core) << c.version; // 'Core'
        EXPECT_EQ(table.GetVersion(0x43445672), c.directory) << c.version; // 'CDVr'
    }
}

} // namespace

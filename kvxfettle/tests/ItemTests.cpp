// Forward-patch items: items from the operator's builder applied to a
// two-file archive (purge, records, iteration, flush), enciphered items and
// refused values, the byte format against hand-written bytes, the other
// messages of the item family, and the iteration conversion.

#include "ItemTestUtil.h"

#include "kvxfettle/DatKind.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/RecordEncoding.h"

#include "online/COEMessageFactoryRegistry.h"

#include "corelib/CBuffer.h"
#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int64_t kValue = 0x5A17C0DE12345678;

Bytes Payload(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 7));
    return bytes;
}

// Text that compresses well, so the builder's compressed form is kept.
Bytes Compressible(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>('a' + (i / 16) % 4);
    return bytes;
}

class Items : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table); // false when another suite installed one first
    }

    void SetUp() override
    {
        datFolder = dir.File("dat");
        itemFolder = dir.File("items");
        std::filesystem::create_directories(datFolder);
        ASSERT_NO_FATAL_FAILURE(BuildItemArchive(datFolder));
    }

    // The main item of these tests: purges 2 and 102, writes 4 (new), 1
    // (over the old record) and 103 (in the extension file).
    ItemSpec MainItem(const std::string& name, int64_t keyValue = -1) const
    {
        ItemSpec item;
        item.name = name;
        item.handBack = 0xFEEDF00D;
        item.first = {0x01000000, 7};
        item.purge = {2, 102};
        item.records = {{4, Payload(40, 1), 3}, {1, Payload(300, 2), 2}, {103, Payload(0, 3), 0xFFFF}};
        item.keyValue = keyValue;
        return item;
    }

    // Opens the archive, applies, closes.
    HRESULT Apply(const Bytes& item, int64_t value, int32_t iteration, uint32_t* handBack = nullptr,
        const std::set<uint32_t>* filter = nullptr, uint32_t flags = kArchiveFlags)
    {
        auto con = OpenCompound(datFolder, kItemDatName, flags);
        EXPECT_NE(con, nullptr);
        if (!con)
            return E_FAIL;
        Bytes data = item;
        const HRESULT hr = ApplyItem(
            {static_cast<int64_t>(kItemDatIdentity), iteration}, data, value, *con, handBack, filter);
        EXPECT_TRUE(con->CloseFile());
        return hr;
    }

    std::string Check() const { return CheckFiles(datFolder, kItemDatFiles); }

    ScratchDir dir;
    std::string datFolder;
    std::string itemFolder;
};

TEST_F(Items, APlainItemIsAppliedWhole)
{
    const auto items = BuildItems(itemFolder, {MainItem("plain")});
    const LogicalDat before = LogicalOf(datFolder);
    uint32_t handBack = 0;
    ASSERT_EQ(Apply(items.at("plain"), -1, 5, &handBack), S_OK);
    EXPECT_EQ(handBack, 0xFEEDF00Du);

    const LogicalDat after = LogicalOf(datFolder);
    LogicalDat expected = before;
    expected.records.erase(2);
    expected.records.erase(102);
    expected.records[4] = {5, 3, false, Payload(40, 1)};
    expected.records[1] = {5, 2, false, Payload(300, 2)};
    expected.records[103] = {5, 0xFFFF, false, {}};
    EXPECT_EQ(after.records, expected.records) << Describe(after);
    EXPECT_EQ(after.iterations, (std::vector<int32_t>{5}));
    ASSERT_EQ(after.stamps.size(), 1u);
    EXPECT_EQ(after.stamps[0].iteration, 5);
    EXPECT_EQ(after.stamps[0].stamp, ~uint64_t{0}) << "the item value is the stamp";
    // The record of the extension file stayed there.
    EXPECT_EQ(Check(), "");
}

TEST_F(Items, AnEncipheredItemGivesTheSameContentAsThePlainOne)
{
    const auto items = BuildItems(itemFolder, {MainItem("plain"), MainItem("enciphered", kValue)});
    EXPECT_NE(items.at("plain"), items.at("enciphered"));
    ASSERT_EQ(Apply(items.at("enciphered"), kValue, 5), S_OK);
    const LogicalDat enciphered = LogicalOf(datFolder);

    ScratchDir other;
    datFolder = other.File("");
    ASSERT_NO_FATAL_FAILURE(BuildItemArchive(datFolder));
    ASSERT_EQ(Apply(items.at("plain"), -1, 5), S_OK);
    const LogicalDat plain = LogicalOf(datFolder);
    EXPECT_EQ(enciphered.records, plain.records);
    EXPECT_EQ(enciphered.iterations, plain.iterations);
    ASSERT_EQ(enciphered.stamps.size(), 1u);
    EXPECT_EQ(enciphered.stamps[0].stamp, static_cast<uint64_t>(kValue));
}

TEST_F(Items, RefusedValuesAndWrongKeysChangeNothing)
{
    struct Case {
        const char* what;
        int64_t enciphered; // the builder's key value
        int64_t applied;
    };
    const Case cases[] = {
        {"-2, enciphered under -2", -2, -2},
        {"0, enciphered under 0", 0, 0},
        {"-10, enciphered under -10", -10, -10},
        {"-5, plain", -1, -5},
        {"another value", kValue, kValue ^ 0xFE},
        {"a value one apart (beyond the low bit of a byte)", kValue, kValue + 2},
        {"plain item read as enciphered", -1, kValue},
    };
    std::vector<ItemSpec> specs;
    for (size_t i = 0; i < std::size(cases); ++i)
        specs.push_back(MainItem("c" + std::to_string(i), cases[i].enciphered));
    const auto items = BuildItems(itemFolder, specs);
    const auto image = FolderImage(datFolder);
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t handBack = 0x77;
        EXPECT_EQ(Apply(items.at("c" + std::to_string(i)), cases[i].applied, 5, &handBack),
            E_KVXFETTLE_CORRUPT_DATA)
            << cases[i].what;
        EXPECT_EQ(handBack, 0x77u) << cases[i].what;
        EXPECT_TRUE(FolderImage(datFolder) == image) << cases[i].what;
    }
}

TEST_F(Items, RefusedValuesAreRefusedBeforeDecryption)
{
    for (const int64_t value : {int64_t{0}, int64_t{-2}, int64_t{-10}}) {
        // Bytes that would decipher without complaint under any key: the
        // refusal must come from the value alone.
        Bytes data(64, 0);
        const Bytes original = data;
        CountedPtr<ItemMessage> message;
        EXPECT_EQ(LoadItemMessage(value, message, data), E_KVXFETTLE_CORRUPT_DATA) << value;
        EXPECT_EQ(data, original) << value << ": deciphered although refused";
        EXPECT_FALSE(message);
    }
    for (const int64_t value : {int64_t{-11}, int64_t{1}, INT64_MIN, INT64_MAX})
        EXPECT_FALSE(IsRefusedItemValue(value)) << value;
}

TEST_F(Items, AnIterationTheDatHoldsIsNotAppliedAgain)
{
    const auto items = BuildItems(itemFolder, {MainItem("plain")});
    ASSERT_EQ(Apply(items.at("plain"), -1, 5), S_OK);
    const auto image = FolderImage(datFolder);
    uint32_t handBack = 0;
    EXPECT_EQ(Apply(items.at("plain"), -1, 5, &handBack), S_FALSE);
    EXPECT_EQ(handBack, 0xFEEDF00Du);
    EXPECT_TRUE(FolderImage(datFolder) == image);
}

TEST_F(Items, PurgesOfAbsentOrNewerRecordsDoNotFail)
{
    ItemSpec newer;
    newer.name = "newer";
    newer.records = {{3, Payload(20, 4), 1}};
    ItemSpec purge;
    purge.name = "purge";
    purge.purge = {3, 999, 0xFFFFFFFF};
    const auto items = BuildItems(itemFolder, {newer, purge});
    ASSERT_EQ(Apply(items.at("newer"), -1, 10), S_OK);
    ASSERT_EQ(Apply(items.at("purge"), -1, 5), S_OK);
    const LogicalDat after = LogicalOf(datFolder);
    ASSERT_EQ(after.records.count(3), 1u) << "a record newer than the iteration stays";
    EXPECT_EQ(after.records.at(3).iteration, 10);
    EXPECT_EQ(after.iterations, (std::vector<int32_t>{5, 10}));
    EXPECT_EQ(Check(), "");
}

TEST_F(Items, ReadOnlyDatsRefuseThePurgeAndTheWrites)
{
    ItemSpec purge;
    purge.name = "purge";
    purge.purge = {1};
    ItemSpec records;
    records.name = "records";
    records.records = {{4, Payload(10, 1)}};
    ItemSpec nothing;
    nothing.name = "nothing";
    const auto items = BuildItems(itemFolder, {purge, records, nothing});
    const auto image = FolderImage(datFolder);
    const uint32_t readOnly = kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations | kDatOpenShared;
    EXPECT_EQ(Apply(items.at("purge"), -1, 5, nullptr, nullptr, readOnly), E_KVXFETTLE_PURGE_FAILED);
    EXPECT_EQ(Apply(items.at("records"), -1, 5, nullptr, nullptr, readOnly), E_KVXFETTLE_SAVE_FAILED);
    EXPECT_EQ(Apply(items.at("nothing"), -1, 5, nullptr, nullptr, readOnly), E_KVXFETTLE_SAVE_FAILED);
    EXPECT_TRUE(FolderImage(datFolder) == image);
}

TEST_F(Items, TheFilterSelectsRecords)
{
    const auto items = BuildItems(itemFolder, {MainItem("plain")});
    const LogicalDat before = LogicalOf(datFolder);

    const std::set<uint32_t> none = {5, 6, 2};
    ASSERT_EQ(Apply(items.at("plain"), -1, 5, nullptr, &none), S_OK);
    LogicalDat after = LogicalOf(datFolder);
    LogicalDat expected = before;
    expected.records.erase(2);
    expected.records.erase(102);
    EXPECT_EQ(after.records, expected.records) << "only the purge";
    EXPECT_EQ(after.iterations, (std::vector<int32_t>{5}));

    const std::set<uint32_t> some = {4, 103};
    ASSERT_EQ(Apply(items.at("plain"), -1, 6, nullptr, &some), S_OK);
    after = LogicalOf(datFolder);
    expected.records[4] = {6, 3, false, Payload(40, 1)};
    expected.records[103] = {6, 0xFFFF, false, {}};
    EXPECT_EQ(after.records, expected.records) << Describe(after);
    EXPECT_EQ(after.iterations, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(Check(), "");
}

TEST_F(Items, CompressedRecordsFollowTheKindFlag)
{
    const Bytes text = Compressible(5000);
    ItemSpec item;
    item.name = "compressed";
    item.records = {{4, text, 1, true}};
    const auto items = BuildItems(itemFolder, {item});

    const int32_t kind = FindDatKind(DatIdentity(kItemDatIdentity));
    ASSERT_GE(kind, 0);
    ASSERT_EQ(DatKindAt(kind)->flags & kDatKindFlagKeepCompressed, kDatKindFlagKeepCompressed);
    for (const bool keep : {true, false}) {
        ScratchDir other;
        datFolder = other.File("");
        ASSERT_NO_FATAL_FAILURE(BuildItemArchive(datFolder));
        ASSERT_TRUE(SetDatKindFlags(kind, keep ? kDatKindFlagKeepCompressed : 0));
        const HRESULT hr = Apply(items.at("compressed"), -1, 5);
        ASSERT_TRUE(SetDatKindFlags(kind, kDatKindFlagKeepCompressed));
        ASSERT_EQ(hr, S_OK);

        auto con = OpenCompound(datFolder, kItemDatName, kArchiveFlags);
        ASSERT_NE(con, nullptr);
        const std::optional<Bytes> stored = Load(*con, 4, kLoadRaw);
        ASSERT_TRUE(stored.has_value());
        // The item's record bytes: u32 length of the text, its zlib stream.
        const Bytes& itemBytes = items.at("compressed");
        if (keep) {
            EXPECT_NE(con->IsDataCompressed(4), 0u);
            EXPECT_TRUE(std::search(itemBytes.begin(), itemBytes.end(), stored->begin(), stored->end()) !=
                itemBytes.end())
                << "stored as it came";
            EXPECT_EQ(Le32(*stored, 0), text.size());
        } else {
            EXPECT_EQ(con->IsDataCompressed(4), 0u);
            EXPECT_EQ(*stored, text) << "stored decompressed";
        }
        EXPECT_EQ(Load(*con, 4), text);
        EXPECT_TRUE(con->CloseFile());
        EXPECT_EQ(Check(), "");
    }
}

// A record flagged compressed promises a payload that expands to the
// length it announces. Where the dat keeps records compressed (every kind
// does) it is stored as it came: the promise is checked before anything is
// saved, and an item that breaks it is refused with no byte changed. The
// plain reading answered S_OK and the record then failed every read. Each
// broken promise as the first, a middle and the last record of the item,
// beside good records and the item's purges; both kind flags.
TEST_F(Items, ARecordFlaggedCompressedThatDoesNotExpandRefusesTheItem)
{
    // A whole zlib stream of 2000 bytes, announcing `announced`.
    auto stream = [](uint32_t announced) {
        RecordBuffer text(2000);
        const Bytes plain = Compressible(2000);
        std::copy(plain.begin(), plain.end(), text.Payload());
        RecordBuffer packed;
        EXPECT_TRUE(CompressRecord(text, packed));
        Bytes bytes(packed.Payload(), packed.Payload() + packed.PayloadLength());
        StoreLE32(bytes.data(), announced);
        return bytes;
    };
    Bytes noStream(40, 0xA5);
    StoreLE32(noStream.data(), 1000);
    Bytes cutStream = stream(2000);
    cutStream.resize(cutStream.size() / 2);
    const struct {
        const char* what;
        Bytes payload;
    } broken[] = {
        {"plain bytes flagged compressed", Bytes(300, 0x41)}, // announces 0x41414141
        {"a length and no stream", noStream},
        {"a stream short of its length", stream(3000)},
        {"a stream longer than its length", stream(1000)},
        {"a stream cut short", cutStream},
        {"an announced length of 0", stream(0)},
        {"the smallest payload, 16 bytes", Bytes(16, 0x10)},
    };
    std::vector<ItemSpec> specs;
    for (size_t b = 0; b < std::size(broken); ++b) {
        for (const size_t at : {0u, 1u, 3u}) {
            ItemSpec item = MainItem("broken-" + std::to_string(b) + "-" + std::to_string(at));
            item.records.insert(item.records.begin() + static_cast<std::ptrdiff_t>(at),
                RecordSpec{50, broken[b].payload, 2, false});
            item.damage = R"({"record_flag": {")" + std::to_string(at) + R"(": 1}})";
            specs.push_back(item);
        }
    }
    const auto items = BuildItems(itemFolder, specs);
    const int32_t kind = FindDatKind(DatIdentity(kItemDatIdentity));
    ASSERT_GE(kind, 0);
    const auto image = FolderImage(datFolder);
    for (size_t b = 0; b < std::size(broken); ++b) {
        for (const size_t at : {0u, 1u, 3u}) {
            for (const bool keep : {true, false}) {
                SCOPED_TRACE(std::string(broken[b].what) + ", record " + std::to_string(at) +
                    (keep ? ", kept compressed" : ", stored expanded"));
                ASSERT_TRUE(SetDatKindFlags(kind, keep ? kDatKindFlagKeepCompressed : 0));
                const HRESULT hr =
                    Apply(items.at("broken-" + std::to_string(b) + "-" + std::to_string(at)), -1, 5);
                ASSERT_TRUE(SetDatKindFlags(kind, kDatKindFlagKeepCompressed));
                EXPECT_EQ(hr, E_KVXFETTLE_SAVE_FAILED);
                EXPECT_TRUE(FolderImage(datFolder) == image) << "a refused item changed a byte";
            }
        }
    }
    // The same item with the record as a good compressed one applies.
    ItemSpec good = MainItem("good");
    good.records.insert(good.records.begin(), RecordSpec{50, Compressible(2000), 2, true});
    const auto goodItems = BuildItems(itemFolder + "-good", {good});
    ASSERT_EQ(Apply(goodItems.at("good"), -1, 5), S_OK);
    auto con = OpenCompound(datFolder, kItemDatName, kArchiveFlags);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(Load(*con, 50), Compressible(2000));
    EXPECT_TRUE(con->CloseFile());
}

TEST_F(Items, IdsOutsideEveryRangeTakeTheTypeOfTheIdentity)
{
    std::vector<ItemSpec> specs;
    for (const uint64_t top : {1, 2, 3, 4}) {
        ItemSpec item;
        item.name = "top" + std::to_string(top);
        item.identity = top << 56 | 0x0003000000000000;
        item.first = {0x01000000, 0x03000000};
        item.purge = {0xFFFF0000, 0xFFFFFFFF, 0};
        specs.push_back(item);
    }
    const auto items = BuildItems(itemFolder, specs);
    const std::map<uint64_t, uint32_t> typeOfTop = {{1, 62}, {2, 17}, {3, 32}, {4, 0}};
    for (const auto& [top, type] : typeOfTop) {
        Bytes data = items.at("top" + std::to_string(top));
        CountedPtr<ItemMessage> message;
        ASSERT_EQ(LoadItemMessage(-1, message, data), S_OK);
        EXPECT_EQ(
            message->forward.firstList, (std::vector<ForwardDataId>{{82, 0x01000000}, {type, 0x03000000}}))
            << top;
        EXPECT_EQ(message->forward.purgeList,
            (std::vector<ForwardDataId>{{type, 0xFFFF0000}, {type, 0xFFFFFFFF}, {type, 0}}))
            << top;
    }
}

// The item as its byte layout describes it, written out by hand.
Bytes HandWrittenItem()
{
    const Bytes record = {
        0x00, // flags byte
        0, 0, 0, 0, 0, 0, 0, 0, // u64
        0, 0, 0, 0, // u32
        0x03, 0x00, 0x00, 0x01, // data id 0x01000003
        0, 0, 0, 0, // u32
        0x00, // not compressed
        0x07, 0x00, 0x00, 0x00, // format 7
        0x0C, 0x00, 0x00, 0x00, // L = 12: head room (L and 4 reserved bytes) and 4 payload bytes
        0x00, 0x00, 0x00, 0x00, // reserved
        'A', 'B', 'C', 'D', // payload
    };
    Bytes message = {
        0x00, // flags byte
        0x04, 0x03, 0x02, 0x01, // hand-back 0x01020304
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, // identity 0x0103000000000000
        0x00, 0x00, 0x00, 0x00, // u32
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, // first list: 0x01000001
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, // purge list: 0x01000002
        0x01, // packed record count
        0xB5, 0x00, 0x00, 0x00, // tag 181
        0x26, 0x00, 0x00, 0x00, // M = 38
    };
    message.insert(message.end(), record.begin(), record.end());
    Bytes item = {0xB5, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00}; // tag 181, N = 80
    item.insert(item.end(), message.begin(), message.end());
    return item;
}

TEST_F(Items, BuilderAndReaderMatchHandWrittenBytes)
{
    ItemSpec item;
    item.name = "small";
    item.identity = 0x0103000000000000;
    item.handBack = 0x01020304;
    item.first = {0x01000001};
    item.purge = {0x01000002};
    item.records = {{0x01000003, {'A', 'B', 'C', 'D'}, 7}};
    const auto items = BuildItems(itemFolder, {item});
    const Bytes hand = HandWrittenItem();
    EXPECT_EQ(items.at("small"), hand);

    Bytes data = hand;
    CountedPtr<ItemMessage> message;
    ASSERT_EQ(LoadItemMessage(-1, message, data), S_OK);
    EXPECT_EQ(message->handBack, 0x01020304u);
    EXPECT_EQ(message->forward.identity, 0x0103000000000000u);
    ASSERT_EQ(message->records.size(), 1u);
    const ItemRecordMessage& record = *message->records[0];
    EXPECT_EQ(record.dataId, 0x01000003u);
    EXPECT_EQ(record.format, 7u);
    EXPECT_FALSE(record.compressed);
    EXPECT_EQ(record.bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 'D'}));
}

TEST_F(Items, ItemKeysComeFromTheSharedValues)
{
    std::filesystem::create_directories(itemFolder);
    ASSERT_NO_FATAL_FAILURE(RunItemBuilder(itemFolder, SpecJson({}, {kValue, 1, -11})));
    std::set<std::string> keys;
    for (const int64_t value : {kValue, int64_t{1}, int64_t{-11}}) {
        CountedPtr<CCipherContext> context = BuildItemKey(value);
        ASSERT_TRUE(context);
        CBuffer key;
        ASSERT_TRUE(context->GetKey(key, false));
        ASSERT_EQ(key.Size(), 24u);
        std::string hex;
        for (uint32_t i = 0; i < key.Size(); ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", key.Data()[i]);
            hex += pair;
        }
        const Bytes file = ReadAll(itemFolder + "/key_" + std::to_string(value) + ".hex");
        EXPECT_EQ(hex, std::string(file.begin(), file.end())) << value;
        keys.insert(hex);
    }
    EXPECT_EQ(keys.size(), 3u) << "different values give different keys";
}

// ---- the other messages of the family, through the factory ----

CountedPtr<COEMessage> Read(uint32_t type, const Bytes& body)
{
    RegisterItemMessages();
    CountedPtr<COEMessage> message;
    const uint32_t result = COEMessageFactoryRegistry::Instance().CreateFromArchive(type,
        CBuffer(body.data(), static_cast<uint32_t>(body.size())),
        COEMessageFactoryRegistry::kOptionDeserializeNow, message);
    return result == COEMessageFactoryRegistry::kCreated ? message : nullptr;
}

// The item loop at the size limit: with every file full for ordinary
// records and the archive closed and reopened, an item is applied (into a
// new extension file), and an item with a record no file can hold fails
// every time without leaving a file or a record behind, so that patching
// goes on with the next.
TEST_F(Items, AnArchiveAtTheSizeLimitTakesItemsAfterAReopen)
{
    constexpr uint32_t kMax = CompoundDiskController::kSmallestMaximumSize;
    const std::string folder = dir.File("full");
    std::filesystem::create_directories(folder);
    {
        auto con = CreateSmallArchive(folder, kItemDatName, kItemDatIdentity);
        ASSERT_NE(con, nullptr);
        ASSERT_NE(FillUntil(*con, 2), 0u);
        ASSERT_TRUE(con->CloseFile());
    }
    ItemSpec fits;
    fits.name = "fits";
    for (uint32_t r = 0; r < 60; ++r)
        fits.records.push_back({5000 + r, Payload(20000, static_cast<uint8_t>(r)), 2});
    ItemSpec huge;
    huge.name = "huge";
    huge.records = {{6000, Payload(0x100000, 9), 2}};
    const auto items = BuildItems(itemFolder, {fits, huge});

    auto apply = [&](const std::string& name, int32_t iteration) {
        auto con = OpenCompound(folder, kItemDatName, kArchiveFlags, nullptr, kMax);
        EXPECT_NE(con, nullptr);
        if (!con)
            return E_FAIL;
        Bytes data = items.at(name);
        const HRESULT hr =
            ApplyItem({static_cast<int64_t>(kItemDatIdentity), iteration}, data, -1, *con, nullptr, nullptr);
        EXPECT_TRUE(con->CloseFile());
        return hr;
    };
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(apply("huge", 7), E_KVXFETTLE_SAVE_FAILED) << attempt;
    EXPECT_EQ(apply("fits", 8), S_OK);
    EXPECT_EQ(apply("fits", 8), S_FALSE);

    const LogicalDat after = LogicalOf(folder);
    EXPECT_EQ(after.iterations, (std::vector<int32_t>{1, 8})) << "1 from the archive's making";
    EXPECT_FALSE(after.records.contains(6000));
    for (uint32_t r = 0; r < 60; ++r)
        EXPECT_EQ(after.records.at(5000 + r).bytes, Payload(20000, static_cast<uint8_t>(r)));
    const ExtentStamp stamp = StampOf(folder, kItemDatName);
    EXPECT_EQ(stamp.count, 3u) << "1.2 MB of records needed a third file";
    std::vector<std::string> files = kItemDatFiles;
    files.push_back("client_general_aux_2.datx");
    EXPECT_FALSE(std::filesystem::exists(folder + "/client_general_aux_3.datx"));
    EXPECT_EQ(CheckFiles(folder, files), "");
}

TEST(ItemFamily, FixedFieldMessagesReadHandWrittenBytes)
{
    struct Case {
        uint32_t type;
        Bytes body;
        uint32_t words[3];
        uint16_t half;
    };
    const Case cases[] = {
        {37, {0x00}, {}, 0},
        {245, {0x00}, {}, 0},
        {180, {0x00, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 0xFFFFFFFF}, 0},
        {239, {0x00, 5, 0, 0, 0, 6, 0, 0, 0, 0x34, 0x12}, {5, 6, 0}, 0x1234},
        {312, {0x00, 0x78, 0x56, 0x34, 0x12}, {0x12345678, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        CountedPtr<COEMessage> message = Read(c.type, c.body);
        ASSERT_TRUE(message) << c.type;
        auto* fixed = dynamic_cast<FixedFieldsMessage*>(message.Get());
        ASSERT_NE(fixed, nullptr) << c.type;
        EXPECT_EQ(fixed->words[0], c.words[0]) << c.type;
        EXPECT_EQ(fixed->words[1], c.words[1]) << c.type;
        EXPECT_EQ(fixed->words[2], c.words[2]) << c.type;
        EXPECT_EQ(fixed->half, c.half) << c.type;
        if (c.body.size() > 1) {
            EXPECT_FALSE(Read(c.type, Bytes(c.body.begin(), c.body.end() - 1))) << c.type << " cut short";
        }
        EXPECT_FALSE(Read(c.type, {})) << c.type << " without its flags byte";
    }
}

TEST(ItemFamily, ListMessagesReadHandWrittenBytesAndCheckTheirCounts)
{
    const Bytes values = {0x00, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0};
    CountedPtr<COEMessage> message = Read(221, values);
    ASSERT_TRUE(message);
    auto* list = dynamic_cast<ValueListMessage*>(message.Get());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->words[0], 1u);
    EXPECT_EQ(list->words[1], 2u);
    EXPECT_EQ(list->values, (std::vector<uint32_t>{9, 10}));
    for (const uint32_t count : {3u, 0x40000000u, 0xFFFFFFFFu}) {
        Bytes damaged = values;
        PutLe32(damaged, 9, count);
        EXPECT_FALSE(Read(221, damaged)) << count;
    }

    Bytes forward = {0x00, 0x21, 0, 0, 0, 1, 0, 0, 0}; // u32 0x21, one entry
    AppendLe64(forward, 0x0203000000000001);
    AppendLe32(forward, 4);
    AppendLe32(forward, 1);
    AppendLe32(forward, 0xFFFF0001);
    AppendLe32(forward, 2);
    AppendLe32(forward, 0x01000005);
    AppendLe32(forward, 0x99000000);
    AppendLe64(forward, 0x1122334455667788);
    message = Read(112, forward);
    ASSERT_TRUE(message);
    auto* entries = dynamic_cast<ForwardDataListMessage*>(message.Get());
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->word, 0x21u);
    ASSERT_EQ(entries->entries.size(), 1u);
    const auto& entry = entries->entries[0];
    EXPECT_EQ(entry.forward.identity, 0x0203000000000001u);
    EXPECT_EQ(entry.forward.value, 4u);
    EXPECT_EQ(entry.forward.firstList, (std::vector<ForwardDataId>{{17, 0xFFFF0001}}));
    EXPECT_EQ(entry.forward.purgeList, (std::vector<ForwardDataId>{{82, 0x01000005}, {100, 0x99000000}}));
    EXPECT_EQ(entry.value, 0x1122334455667788u);
    for (const std::pair<size_t, uint32_t>& damage :
        {std::pair<size_t, uint32_t>{5, 2}, {5, 0xFFFFFFFF}, {21, 2}, {29, 3}, {29, 0x40000000}}) {
        Bytes damaged = forward;
        PutLe32(damaged, damage.first, damage.second);
        EXPECT_FALSE(Read(112, damaged)) << damage.first << " " << damage.second;
    }
}

// ---- the iteration conversion ----

std::vector<IterationStamp> List(std::initializer_list<std::pair<int32_t, uint64_t>> entries)
{
    std::vector<IterationStamp> list;
    for (const auto& [iteration, stamp] : entries)
        list.push_back({iteration, 0, stamp});
    return list;
}

TEST(IterationConversion, SyntheticRows)
{
    constexpr uint64_t kX = 0x0104000000000000;
    const IterationConversionTable table({
        {0x0999000000000000, List({{1, 0}, {2, 0xA2}}), List({{1, 0}, {2, 0xB2}})},
        {kX, List({{1, 0}, {2, 0xA2}, {3, 0xA3}}), List({{1, 0x0}, {2, 0xB2}, {3, 0xB3}})},
        {kX, List({{2, 0xA2}, {3, 0xA3}}), List({{2, 0xC2}, {3, 0xC3}})},
    });
    struct Case {
        const char* what;
        uint64_t identity;
        std::vector<IterationStamp> list;
        bool converted;
        std::vector<IterationStamp> expected;
    };
    const Case cases[] = {
        {"the whole list A", kX, List({{1, 0}, {2, 0xA2}, {3, 0xA3}}), true,
            List({{1, 0}, {2, 0xB2}, {3, 0xB3}})},
        // The list ends with newer entries: they are skipped until the
        // first match; then the first m entries take B's tail where the
        // iteration numbers agree.
        {"newer entries after list A's last", kX, List({{1, 0}, {2, 0xA2}, {3, 0xA3}, {4, 0x44}, {5, 0x55}}),
            true, List({{1, 0}, {2, 0xB2}, {3, 0xB3}, {4, 0x44}, {5, 0x55}})},
        {"a tail of two: m = 2 copies into the first two", kX, List({{2, 0xA2}, {3, 0xA3}}), true,
            List({{2, 0xB2}, {3, 0xB3}})},
        {"numbers that do not agree are kept", kX, List({{7, 0x77}, {3, 0xA3}}), true,
            List({{7, 0x77}, {3, 0xA3}})},
        {"no stamp matches", kX, List({{2, 0xEE}, {3, 0xFF}}), false, List({{2, 0xEE}, {3, 0xFF}})},
        {"an empty list", kX, {}, false, {}},
        {"an identity without rows", 0x0555000000000000, List({{2, 0xA2}}), false, List({{2, 0xA2}})},
        {"the first row of the identity whose m > 0 wins", 0x0999000000000000, List({{2, 0xA2}}), true,
            List({{2, 0xB2}})},
    };
    for (const Case& c : cases) {
        std::vector<IterationStamp> list = c.list;
        EXPECT_EQ(ConvertIterations(table, c.identity, list), c.converted) << c.what;
        EXPECT_EQ(list, c.expected) << c.what;
    }
}

TEST(IterationConversion, TheFirstMatchingRowWinsOverALaterOne)
{
    constexpr uint64_t kX = 0x0203000000000001;
    const IterationConversionTable table({
        {kX, List({{1, 0x11}}), List({{1, 0x21}})}, // m = 0 for the list below
        {kX, List({{1, 0}, {2, 0xA2}}), List({{1, 0}, {2, 0xB2}})},
        {kX, List({{1, 0}, {2, 0xA2}}), List({{1, 0}, {2, 0xC2}})},
    });
    std::vector<IterationStamp> list = List({{1, 0}, {2, 0xA2}});
    ASSERT_TRUE(ConvertIterations(table, kX, list));
    EXPECT_EQ(list, List({{1, 0}, {2, 0xB2}}));
}

TEST(IterationConversion, TheBuiltInTableHasTwelveRowsOfTheDocumentedShape)
{
    const IterationConversionTable table;
    const std::pair<uint64_t, int32_t> rows[] = {{0x0104000000000000, 3377}, {0x0203000000000001, 4010},
        {0x0101000000000000, 2561}, {0x0103000000000000, 3571}, {0x0108000000000000, 4349},
        {0x0303000000001004, 1043}, {0x0303000000001001, 1106}, {0x0303000000001003, 808},
        {0x020A000000000001, 411}, {0x0102000000000000, 2643}, {0x0107000000000000, 2780},
        {0x0109000000000000, 7929}};
    ASSERT_EQ(table.Rows().size(), 12u);
    for (size_t r = 0; r < 12; ++r) {
        const IterationConversionRow& row = table.Rows()[r];
        EXPECT_EQ(row.identity, rows[r].first);
        const int32_t first = rows[r].second;
        ASSERT_EQ(row.a.size(), size_t(first + 10));
        ASSERT_EQ(row.b.size(), row.a.size());
        size_t differing = 0;
        for (size_t k = 0; k < row.a.size(); ++k) {
            EXPECT_EQ(row.a[k].iteration, int32_t(k + 1));
            EXPECT_EQ(row.b[k].iteration, int32_t(k + 1));
            if (row.a[k].iteration < first) {
                EXPECT_EQ(row.a[k].stamp, 0u);
                EXPECT_EQ(row.b[k].stamp, 0u);
            }
            differing += row.a[k].stamp != row.b[k].stamp;
        }
        if (row.identity == 0x020A000000000001) {
            EXPECT_EQ(differing, 1u);
            EXPECT_NE(row.a.back().stamp, row.b.back().stamp);
        } else {
            EXPECT_EQ(differing, 11u) << r;
        }
        // A dat that reports list A is converted to list B.
        std::vector<IterationStamp> list = row.a;
        EXPECT_TRUE(ConvertIterations(table, row.identity, list));
        EXPECT_EQ(list, row.b);
    }
}

TEST(IterationConversion, StampTextsMustHaveTheirForm)
{
    const char* good[] = {"1:0x00000000000000FF", "1:0xFFFFFFFFFFFFFFFF"};
    std::vector<IterationStamp> list;
    ASSERT_TRUE(IterationConversionTable::ParseList(3, good, list));
    EXPECT_EQ(list, List({{1, 0}, {2, 0}, {3, 0xFF}, {4, ~uint64_t{0}}}));
    for (const char* bad : {"2:0x00000000000000FF", "x", "1:", "1-0x1"}) {
        const char* texts[] = {bad};
        std::vector<IterationStamp> unchanged = List({{9, 9}});
        EXPECT_FALSE(IterationConversionTable::ParseList(1, texts, unchanged)) << bad;
        EXPECT_EQ(unchanged, List({{9, 9}})) << bad;
    }
}

} // namespace

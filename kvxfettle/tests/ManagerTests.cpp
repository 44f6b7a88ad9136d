// The two managers through the loaded library, on an install of four dats
// built by the test: which dats an initialisation keeps, the iteration list
// and the response, the history stamp, the forward store and the patch-time
// commit worker.

#include "ControllerTestUtil.h"
#include "ItemTestUtil.h"

#include "ManagerTestUtil.h"
#include "testsupport/ChildProcess.h"

#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/FixupMap.h"
#include "kvxfettle/IterationLog.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/SimpleDiskController.h"
#include "kvxfettle/VersionStamp.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

const uint8_t kStamp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kNoStamp[16] = {};

std::string Hex(const Bytes& bytes)
{
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", b);
        out += two;
    }
    return out;
}

// Runs python3 with the arguments; the test fails unless it exits with 0.
void RunPython(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::ProcessResult result = testsupport::RunProcess(argv);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
}

// Runs the operator's codec (tests/operator/datiter.py) with the arguments.
void RunCodec(const std::vector<std::string>& args)
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::vector<std::string> argv = {std::string(source) + "/tests/operator/datiter.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunPython(argv);
}

// A manager released when the test ends.
struct Manager {
    explicit Manager(bool forward) : m(Library::Get().Make(forward)) { }
    ~Manager()
    {
        if (m)
            m->Release();
    }
    IForwardPatchingManager* operator->() const { return m; }
    IForwardPatchingManager* m;
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir.File("install");
        BuildInstall(folder);
        wideFolder = U16(folder);
    }

    // True when the dat can be opened for writing now (no manager holds it).
    bool OpensForWriting(const char* name)
    {
        auto con = NewController();
        DiskConParams p =
            DatParams(folder, name, kDatOpenWritable | kDatOpenJournaled, DiskConParams::kAnyVersion);
        const bool ok = con->InitFile(p, nullptr);
        if (ok)
            (void)con->CloseFile();
        return ok;
    }

    // The manager's iteration state as the operator's codec decodes it (JSON).
    std::string StateJson(IForwardPatchingManager* manager)
    {
        IOEBuffer* list = nullptr;
        EXPECT_EQ(manager->GetIterationList(&list), S_OK);
        if (!list)
            return std::string();
        WriteAll(dir.File("state.bin"), Bytes(list->GetData(), list->GetData() + list->GetSize()));
        list->Release();
        RunCodec({"decode", dir.File("state.bin"), dir.File("state.json")});
        return ReadText(dir.File("state.json"));
    }

    std::vector<int32_t> HistoryOf(const char* name)
    {
        auto con = OpenDat(folder, name, kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
        IterationSet set;
        EXPECT_TRUE(con->GetIterations(set)) << name;
        return set.Numbers();
    }

    ScratchDir dir;
    std::string folder;
    std::u16string wideFolder;
};

TEST_F(ManagerTest, SelectionKeepsTheLanguageAndTheOtherKinds)
{
    struct Row {
        const char* name;
        bool byKind;
        const char* filter;
        uint32_t kind;
        std::vector<const char*> closed; // dats left to others
        std::vector<const char*> kept;
    };
    const Row rows[] = {
        {"English", false, "English", 0, {"client_local_DE.dat"},
            {"client_general.dat", "client_cell.dat", "client_local_English.dat"}},
        {"english, other case", false, "eNGLISH", 0, {"client_local_DE.dat"}, {"client_local_English.dat"}},
        {"null filter", false, nullptr, 0, {}, {"client_local_DE.dat", "client_local_English.dat"}},
        {"empty filter", false, "", 0, {}, {"client_local_DE.dat", "client_local_English.dat"}},
        {"kind of DE", true, nullptr, 2, {"client_local_English.dat"},
            {"client_local_DE.dat", "client_cell.dat"}},
        {"unknown kind", true, nullptr, 77, {"client_local_English.dat", "client_local_DE.dat"},
            {"client_general.dat", "client_cell.dat"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Manager manager(false);
        const HRESULT hr = row.byKind ? manager->InitWithKind(wideFolder.c_str(), row.kind, 0)
                                      : manager->Init(wideFolder.c_str(), row.filter, 0, kNoStamp);
        ASSERT_EQ(hr, S_OK);
        for (const char* name : row.closed)
            EXPECT_TRUE(OpensForWriting(name)) << name << " still held";
        for (const char* name : row.kept)
            EXPECT_FALSE(OpensForWriting(name)) << name << " not kept";
    }
}

TEST_F(ManagerTest, EmptyFolderGivesAStateWithTwoEmptyLists)
{
    const std::string empty = dir.File("empty");
    std::filesystem::create_directories(empty);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "patch-time");
        Manager manager(forward);
        ASSERT_EQ(manager->Init(U16(empty).c_str(), "English", 1, kNoStamp), S_OK);
        IOEBuffer* list = nullptr;
        ASSERT_EQ(manager->GetIterationList(&list), S_OK);
        ASSERT_NE(list, nullptr);
        const Bytes bytes(list->GetData(), list->GetData() + list->GetSize());
        list->Release();
        const uint8_t flags = forward ? 2 : 3; // high detail; bit 0 for the patch-time manager
        const Bytes expected = {
            0x21, 0x00, 0x00, 0x80, // header word: a version table at offset 33
            0xEC, 0x00, 0x00, 0x00, // message 236
            0x15, 0x00, 0x00, 0x00, // its body, 21 bytes:
            0x00, // flags byte
            0x00, 0x00, 0x00, 0x00, // kind value
            0x00, 0x00, 0x00, 0x00, // the unset word
            0x00, 0x00, 0x00, 0x00, // no histories
            0x00, 0x00, 0x00, 0x00, // no stored iterations
            flags, 0x00, 0x00, 0x00, //
            0x02, 0x00, 0x00, 0x00, // version table: two entries, the last declared first
            0x50, 0x58, 0x56, 0x4B, 0x81, 0x04, 0x75, 0x00, // 'KVXP' hashString("nimra")
            0x56, 0x58, 0x56, 0x4B, 0x05, 0x00, 0x00, 0x00, // 'KVXV' 5
        };
        EXPECT_EQ(Hex(bytes), Hex(expected));
        EXPECT_EQ(manager->GetIterationList(nullptr), E_FAIL);
    }
}

// The state of a fixture install (the general and the cell dat, one stored
// item) against bytes written by hand from the wire form, and the operator's
// codec decoding them.
TEST_F(ManagerTest, IterationListOfTwoDatsAndAStoredItem)
{
    std::filesystem::remove(folder + "/client_local_English.dat");
    std::filesystem::remove(folder + "/client_local_DE.dat");
    {
        auto con = OpenDat(
            folder, "client_general.dat", kDatOpenWritable | kDatOpenJournaled | kDatOpenTrackIterations);
        const uint64_t stamp = 0x1122334455667788ull;
        ASSERT_TRUE(con->AddIteration(5, &stamp));
        ASSERT_TRUE(con->AddIteration(6, nullptr));
        ASSERT_TRUE(con->AddIteration(7, nullptr));
        ASSERT_TRUE(con->AddIteration(8, nullptr));
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    WriteAll(folder + "/bindat/client_cell.dat-9.bin", Bytes{0xD1, 0xCC, 0x31, 0x01});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    IOEBuffer* list = nullptr;
    ASSERT_EQ(manager->GetIterationList(&list), S_OK);
    const Bytes bytes(list->GetData(), list->GetData() + list->GetSize());
    list->Release();
    const Bytes expected = {
        0x69, 0x00, 0x00, 0x80, // header word: a version table at offset 105
        0xEC, 0x00, 0x00, 0x00, // message 236
        0x5D, 0x00, 0x00, 0x00, // its body, 93 bytes:
        0x00, // flags byte
        0x00, 0x00, 0x00, 0x00, // kind value: no sub-kind-3 dat
        0x00, 0x00, 0x00, 0x00, // the unset word
        0x02, 0x00, 0x00, 0x00, // two histories, by identity:
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, // general
        0x04, 0x00, 0x00, 0x00, // four numbers: 5 to 8 as one run
        0xFC, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, //
        0x01, 0x00, 0x00, 0x00, // one stamp: 5, 0x1122334455667788
        0x05, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, // cell
        0x00, 0x00, 0x00, 0x00, // no numbers
        0x00, 0x00, 0x00, 0x00, // no stamps
        0x01, 0x00, 0x00, 0x00, // one dat with stored iterations:
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, // cell
        0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, // 9
        0x00, 0x00, 0x00, 0x00, // no stamps
        0x01, 0x00, 0x00, 0x00, // flags: the patch-time manager
        0x02, 0x00, 0x00, 0x00, // version table
        0x50, 0x58, 0x56, 0x4B, 0x81, 0x04, 0x75, 0x00, // 'KVXP' hashString("nimra")
        0x56, 0x58, 0x56, 0x4B, 0x05, 0x00, 0x00, 0x00, // 'KVXV' 5
    };
    EXPECT_EQ(Hex(bytes), Hex(expected));

    WriteAll(dir.File("state.bin"), bytes);
    RunCodec({"decode", dir.File("state.bin"), dir.File("state.json")});
    const std::string expectedJson = "{\"flags\": 1, \"flags_byte\": 0, \"kind\": 0, \"unused\": 0,"
                                     " \"versions\": {\"KVXP\": 7668865, \"KVXV\": 5},"
                                     " \"histories\": [{\"identity\": " +
        std::to_string(kGeneral) +
        ", \"numbers\": [5, 6, 7, 8], \"stamps\": [{\"iteration\": 5, \"stamp\": 1234605616436508552}]},"
        " {\"identity\": " +
        std::to_string(kCell) +
        ", \"numbers\": [], \"stamps\": []}], \"stored\": [{\"identity\": " + std::to_string(kCell) +
        ", \"numbers\": [9], \"stamps\": []}]}";
    WriteAll(dir.File("expected.json"), Bytes(expectedJson.begin(), expectedJson.end()));
    // Compared as JSON values, not as text.
    RunPython({"-c",
        "import json, sys; a, b = (json.load(open(p)) for p in sys.argv[1:]); "
        "sys.exit(0 if a == b else print(a, '\\n', b) or 1)",
        dir.File("state.json"), dir.File("expected.json")});
}

TEST_F(ManagerTest, ResponseBuildsTheListNamesAndValues)
{
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec spec;
    spec.downloads = {{kGeneral, {12}}, {kEnglish, {3, 4}}};
    spec.extraKeys = {{kCell, {7}}};
    spec.extraValues = {77};
    spec.dataIds = {{}}; // cell 7 is only recorded
    spec.values = {500, 0, 40}; // general 12, English 3, English 4 (sorted by identity)
    TestBuffer response(ResponseBytes(spec));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(manager->GetIterationCount(&count), S_OK);
    ASSERT_EQ(count, 2u); // the value-0 download is left out
    uint32_t bytes = 0;
    ASSERT_EQ(manager->GetPatchByteCount(&bytes), S_OK);
    EXPECT_EQ(bytes, 540u);
    char name[64];
    ASSERT_EQ(manager->GetIterationName(0, name, sizeof name), S_OK);
    EXPECT_STREQ(name, "client_general.dat-12");
    EXPECT_EQ(manager->GetIterationValue(0), 500u);
    ASSERT_EQ(manager->GetIterationName(1, name, sizeof name), S_OK);
    EXPECT_STREQ(name, "client_local_English.dat-4");
    EXPECT_EQ(manager->GetIterationValue(1), 40u);
    // Bounds: exactly the length fails, one more fits; index = count fails.
    const uint32_t length = static_cast<uint32_t>(std::strlen("client_general.dat-12"));
    char small[64] = "untouched";
    EXPECT_EQ(manager->GetIterationName(0, small, length), E_FAIL);
    EXPECT_STREQ(small, "untouched");
    EXPECT_EQ(manager->GetIterationName(0, small, length + 1), S_OK);
    EXPECT_EQ(manager->GetIterationName(2, name, sizeof name), E_FAIL);
    EXPECT_EQ(manager->GetIterationValue(2), 0u);
    EXPECT_EQ(manager->GetIterationValue(0xFFFFFFFFu), 0u);
}

TEST_F(ManagerTest, BadResponsesLeaveTheListAsItWas)
{
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec good;
    good.downloads = {{kGeneral, {12}}};
    good.values = {100};
    TestBuffer first(ResponseBytes(good));
    ASSERT_EQ(manager->LoadIterationResponse(&first), S_OK);

    struct Row {
        const char* name;
        Bytes bytes;
    };
    std::vector<Row> rows;
    {
        ResponseSpec s = good;
        s.messageType = 184;
        rows.push_back({"message 184", ResponseBytes(s)});
    }
    {
        ResponseSpec s = good;
        s.values = {100, 1};
        rows.push_back({"value count + 1", ResponseBytes(s)});
    }
    {
        ResponseSpec s = good;
        s.values = {};
        rows.push_back({"value count - 1", ResponseBytes(s)});
    }
    {
        ResponseSpec s = good;
        s.extraKeys = {{kCell, {7}}};
        s.dataIds = {{}};
        rows.push_back({"extra values - 1", ResponseBytes(s)});
        s.extraValues = {1, 2};
        rows.push_back({"extra values + 1", ResponseBytes(s)});
    }
    for (uint8_t index : {13, 22, 23, 255}) {
        ResponseSpec s = good;
        s.primeIndex = index;
        rows.push_back({"prime index", ResponseBytes(s)});
    }
    rows.push_back({"empty", {}});
    rows.push_back({"three bytes", {1, 2, 3}});
    rows.push_back({"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}});
    const Bytes full = ResponseBytes(good);
    for (size_t cut = 0; cut < full.size(); ++cut)
        rows.push_back({"cut", Bytes(full.begin(), full.begin() + cut)});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(row.bytes.size()));
        TestBuffer response(row.bytes);
        EXPECT_EQ(manager->LoadIterationResponse(&response), E_FAIL);
        uint32_t count = 0, bytes = 0;
        ASSERT_EQ(manager->GetIterationCount(&count), S_OK);
        ASSERT_EQ(manager->GetPatchByteCount(&bytes), S_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(bytes, 100u);
    }
}

TEST_F(ManagerTest, CompressedAndUnstampedResponsesAreRead)
{
    ResponseSpec spec;
    spec.downloads = {{kEnglish, {3}}};
    spec.values = {0};
    for (const bool declare : {true, false}) {
        SCOPED_TRACE(declare ? "with 'Iter'" : "without 'Iter'");
        spec.declareIter = declare;
        const Bytes plain = ResponseBytes(spec);
        uLongf bound = compressBound(static_cast<uLong>(plain.size()));
        Bytes packed(4 + bound);
        ASSERT_EQ(compress(packed.data() + 4, &bound, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
        packed.resize(4 + bound);
        const uint32_t length = static_cast<uint32_t>(plain.size());
        std::memcpy(packed.data(), &length, 4);
        for (const Bytes& bytes : {plain, packed}) {
            Manager manager(false);
            ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
            TestBuffer response(bytes);
            ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
            uint32_t count = 9, total = 9;
            ASSERT_EQ(manager->GetIterationCount(&count), S_OK);
            ASSERT_EQ(manager->GetPatchByteCount(&total), S_OK);
            EXPECT_EQ(count, 0u); // every value 0: nothing to download
            EXPECT_EQ(total, 0u);
        }
    }
}

TEST_F(ManagerTest, HistoryStampIsWrittenOnceAndAZeroStampRefuses)
{
    {
        // No stamp: nothing is written.
        const auto before = ReadAll(folder + "/client_general.dat");
        Manager manager(true);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        ASSERT_EQ(sink.Calls().size(), 1u); // done before the call returned
        EXPECT_EQ(sink.Calls()[0].kind, 'D');
        EXPECT_EQ(sink.Calls()[0].result, S_OK);
        manager->Shutdown();
        EXPECT_EQ(ReadAll(folder + "/client_general.dat"), before);
    }
    {
        Manager manager(true);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kStamp), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        EXPECT_EQ(manager->WriteHistory(nullptr, nullptr), E_POINTER);
    }
    auto con = OpenDat(folder, "client_cell.dat", kDatOpenReadOnly | kDatOpenJournaled);
    GUID stamp{};
    ASSERT_TRUE(con->ReadProductStamp(stamp));
    EXPECT_EQ(std::memcmp(&stamp, kStamp, 16), 0);
    (void)con->CloseFile();
    con.reset();
    const auto stamped = ReadAll(folder + "/client_cell.dat");
    {
        Manager manager(true);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kStamp), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
    }
    EXPECT_EQ(ReadAll(folder + "/client_cell.dat"), stamped);
    // The DE dat (not kept) was never written.
    {
        auto de = OpenDat(folder, "client_local_DE.dat", kDatOpenReadOnly | kDatOpenJournaled);
        EXPECT_FALSE(de->ReadProductStamp(stamp));
    }
    // A product record of 16 zero bytes: the dat cannot be patched.
    {
        auto cell = OpenDat(folder, "client_cell.dat", kDatOpenWritable | kDatOpenJournaled);
        ASSERT_TRUE(cell->WriteProductStamp(GUID{}));
        ASSERT_TRUE(cell->Flush(true));
        ASSERT_TRUE(cell->CloseFile());
    }
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kStamp), S_OK);
    IOEBuffer* list = nullptr;
    EXPECT_EQ(manager->GetIterationList(&list), E_FAIL);
    EXPECT_EQ(list, nullptr);
}

// The remaining rows of the history check, each on a fresh install: a
// conversion record for the product stamp (with and without fix-ups), a dat
// that opens read-only, and a dat whose set matches a row of the shared
// conversion table.
TEST_F(ManagerTest, HistoryConversionReadOnlyAndConversionTableRows)
{
    const GUID otherStamp = NumberedGuid(77);
    const std::array<uint8_t, kDatHeaderStampSize> headerStamp = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
        0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 9, 0, 0, 0};
    // Row 0x0103000000000000 of the conversion table (first iteration 3571):
    // the last three stamps of its lists A and B.
    const IterationStamp a[] = {
        {3579, 0, 0xA555CFB2246B2446ull}, {3580, 0, 0x6CE7A78F85A3ED40ull}, {3581, 0, 0xAF51545FA344960Cull}};
    // (The word of a stamp is not stored: read back it is 0.)
    const IterationStamp b[] = {
        {3579, 0, 0x7F43C36814DA1E4Full}, {3580, 0, 0x2AC493E457AE318Cull}, {3581, 0, 0xCB0CA4A92468294Dull}};

    const auto withController = [this](const char* name, auto body) {
        auto con = OpenDat(folder, name, kDatOpenWritable | kDatOpenJournaled | kDatOpenTrackIterations);
        body(*con);
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    };
    // A conversion record whose product is S, on a dat stamped with another
    // product; before it, fix-ups and overlay iterations that the record
    // either replaces or (without fix-ups of its own) removes.
    const auto convertedDat = [&](bool withFixups) {
        withController("client_cell.dat", [&](DiskCon& con) {
            FixupMap oldFixups;
            oldFixups.Entries()[2] = {1, 1, 50};
            ASSERT_TRUE(con.WriteFixups(oldFixups));
            IterationSet oldOverlay;
            oldOverlay.AddIteration(1, IterationSet::kNoStamp);
            ASSERT_TRUE(con.WriteOverlayIterations(oldOverlay));
            ASSERT_TRUE(con.WriteProductStamp(otherStamp));
            IterationLog log;
            log.headerStamp = headerStamp;
            std::memcpy(&log.productStamp, kStamp, 16);
            log.versionStamp = VersionStamp(NumberedGuid(41), NumberedGuid(42), CoreString("v-converted"));
            log.iterations.AddIteration(4, IterationSet::kNoStamp);
            log.iterations.AddIteration(6, 0x66);
            log.iterations.SortUnique();
            if (withFixups) {
                log.fixups.Entries()[3] = {6, 1, 60};
                log.overlayIterations.AddIteration(5, IterationSet::kNoStamp);
            }
            ASSERT_TRUE(con.WriteIterationLog(log));
        });
    };
    const auto checkConverted = [&](bool withFixups) {
        auto con = OpenDat(
            folder, "client_cell.dat", kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
        std::array<uint8_t, kDatHeaderStampSize> header{};
        ASSERT_TRUE(con->GetHeaderStamp(header.data()));
        EXPECT_EQ(header, headerStamp);
        EXPECT_EQ(con->GetVersionStamp().Guid1(), NumberedGuid(41));
        EXPECT_EQ(con->GetVersionStamp().Guid2(), NumberedGuid(42));
        EXPECT_EQ(std::string(con->GetVersionStamp().Text().View()), "v-converted");
        IterationSet set;
        ASSERT_TRUE(con->GetIterations(set));
        EXPECT_EQ(set.Numbers(), std::vector<int32_t>({4, 6}));
        ASSERT_EQ(set.Stamps().size(), 1u);
        EXPECT_EQ(set.Stamps()[0].stamp, 0x66u);
        GUID product{};
        ASSERT_TRUE(con->ReadProductStamp(product));
        EXPECT_EQ(std::memcmp(&product, kStamp, 16), 0);
        EXPECT_EQ(con->GetDataLength(0xFFFF0009), -1) << "the conversion record stays";
        if (withFixups) {
            FixupMap fixups;
            ASSERT_TRUE(con->ReadFixups(fixups));
            ASSERT_EQ(fixups.Entries().size(), 1u);
            EXPECT_EQ(fixups.Entries().at(3), (Fixup{6, 1, 60}));
            IterationSet overlay;
            ASSERT_TRUE(con->ReadOverlayIterations(overlay));
            EXPECT_EQ(overlay.Numbers(), std::vector<int32_t>({5}));
        } else {
            EXPECT_EQ(con->GetDataLength(0xFFFF0006), -1) << "the old fix-ups stay";
            EXPECT_EQ(con->GetDataLength(0xFFFF0007), -1) << "the old overlay iterations stay";
        }
    };

    struct Row {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> check; // after Init with S and WriteHistory
    };
    const Row rows[] = {
        {"conversion record with fix-ups", [&] { convertedDat(true); }, [&] { checkConverted(true); }},
        {"conversion record without fix-ups", [&] { convertedDat(false); }, [&] { checkConverted(false); }},
        {"conversion table row",
            [&] {
                withController("client_general.dat", [&](DiskCon& con) {
                    ASSERT_TRUE(con.AddIteration(2, nullptr));
                    for (const IterationStamp& stamp : a)
                        ASSERT_TRUE(con.AddIteration(stamp.iteration, &stamp.stamp));
                });
            },
            [&] {
                auto con = OpenDat(folder, "client_general.dat",
                    kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
                IterationSet set;
                ASSERT_TRUE(con->GetIterations(set));
                EXPECT_EQ(set.Numbers(), std::vector<int32_t>({2, 3579, 3580, 3581}));
                EXPECT_EQ(set.Stamps(), std::vector<IterationStamp>(std::begin(b), std::end(b)));
            }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(folder);
        BuildInstall(folder);
        row.setUp();
        {
            Manager manager(false);
            ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kStamp), S_OK);
            // The state the server sees: the record's set for a converted
            // dat; for the table row the converted stamps but the last, with
            // the numbers below the first stamp.
            const std::string json = StateJson(manager.m);
            if (std::string(row.name) == "conversion table row") {
                EXPECT_NE(
                    json.find(
                        "\"numbers\": [\n    2,\n    3579,\n    3580\n   ],\n   \"stamps\": [\n    {\n     "
                        "\"iteration\": 3579,\n     \"stamp\": " +
                        std::to_string(b[0].stamp)),
                    std::string::npos)
                    << json;
                EXPECT_NE(json.find("\"stamp\": " + std::to_string(b[1].stamp)), std::string::npos) << json;
                EXPECT_EQ(json.find("\"stamp\": " + std::to_string(b[2].stamp)), std::string::npos) << json;
            } else {
                EXPECT_NE(json.find("\"numbers\": [\n    4,\n    6\n   ]"), std::string::npos) << json;
            }
            RecordingSink sink;
            ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
            ASSERT_TRUE(sink.WaitDone());
            EXPECT_EQ(sink.Calls().back().result, S_OK);
            manager->Shutdown();
        }
        row.check();
        EXPECT_EQ(CheckFiles(folder, {"client_general.dat", "client_cell.dat"}), "");
    }

    // A dat that opens only read-only (another writer holds it) is never
    // written, though it has no product record to be stamped with.
    std::filesystem::remove_all(folder);
    BuildInstall(folder);
    auto holder = OpenDat(folder, "client_cell.dat", kDatOpenWritable | kDatOpenJournaled);
    const Bytes before = ReadAll(folder + "/client_cell.dat");
    {
        Manager manager(true);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kStamp), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        manager->Shutdown();
    }
    EXPECT_EQ(ReadAll(folder + "/client_cell.dat"), before);
    ASSERT_TRUE(holder->CloseFile());
    holder.reset();
    auto cell = OpenDat(folder, "client_cell.dat", kDatOpenReadOnly | kDatOpenJournaled);
    GUID product{};
    EXPECT_FALSE(cell->ReadProductStamp(product));
}

TEST_F(ManagerTest, ForwardManagerStoresItems)
{
    Manager manager(true);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    TestBuffer data(Bytes{1, 2, 3, 4, 5});
    uint32_t stored = 0;
    ASSERT_EQ(manager->StoreForwardIteration("client_general.dat-12", &data, &stored), S_OK);
    EXPECT_EQ(stored, 1u);
    const Bytes file = ReadAll(folder + "/bindat/client_general.dat-12.bin");
    ASSERT_EQ(file.size(), 4u + 8u + 4u + 5u);
    // Complete: state -2.
    EXPECT_EQ(file[4], 0xFE);
    // Iteration 0: refused, nothing written, out untouched.
    stored = 7;
    EXPECT_EQ(
        manager->StoreForwardIteration("client_general.dat-0", &data, &stored), E_KVXFETTLE_SAVE_FAILED);
    EXPECT_EQ(stored, 7u);
    EXPECT_FALSE(Exists(folder + "/bindat/client_general.dat-0.bin"));
    // The stored item is listed in the next state.
    IOEBuffer* list = nullptr;
    ASSERT_EQ(manager->GetIterationList(&list), S_OK);
    list->Release();
}

TEST_F(ManagerTest, PatchtimeCommitRunsOnItsWorker)
{
    {
        Manager manager(false);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
        EXPECT_EQ(manager->WriteHistory(nullptr, nullptr), E_POINTER);
        uint32_t count = 9;
        EXPECT_EQ(manager->GetIterationCount(&count), S_OK); // no worker
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        ASSERT_TRUE(sink.WaitDone());
        const auto calls = sink.Calls();
        ASSERT_EQ(calls.size(), 1u); // nothing to do: no begin
        EXPECT_EQ(calls[0].kind, 'D');
        EXPECT_EQ(calls[0].result, S_OK);
        EXPECT_FALSE(pthread_equal(calls[0].thread, pthread_self()));
        EXPECT_EQ(manager->GetIterationCount(&count), S_OK);
        EXPECT_EQ(count, 0u);
    }
    // Records, with the worker held in its first status.
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec spec;
    spec.extraKeys = {{kCell, {7}}, {kGeneral, {5}}};
    spec.extraValues = {0x1234, 0x55}; // general 5, cell 7 (sorted)
    spec.dataIds = {{}, {}};
    TestBuffer response(ResponseBytes(spec));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    RecordingSink sink;
    sink.HoldStatus();
    ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
    ASSERT_TRUE(sink.WaitHeld());
    uint32_t value = 0;
    char name[64];
    TestBuffer data(Bytes{1});
    EXPECT_EQ(manager->GetIterationCount(&value), E_PENDING);
    EXPECT_EQ(manager->GetPatchByteCount(&value), E_PENDING);
    EXPECT_EQ(manager->GetIterationName(0, name, sizeof name), E_PENDING);
    EXPECT_EQ(manager->StoreForwardIteration("client_cell.dat-8", &data, nullptr), E_PENDING);
    EXPECT_EQ(manager->WriteHistory(&sink, nullptr), E_PENDING);
    sink.ReleaseHeld();
    ASSERT_TRUE(sink.WaitDone());
    const auto calls = sink.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, 'B');
    EXPECT_EQ(calls[0].a, 2u);
    EXPECT_EQ(calls[1].kind, 'S');
    EXPECT_EQ(calls[2].kind, 'S');
    EXPECT_EQ(calls[2].a, 2u);
    EXPECT_EQ(calls[3].kind, 'D');
    EXPECT_EQ(calls[3].result, S_OK);
    EXPECT_EQ(manager->GetIterationCount(&value), S_OK);
    EXPECT_EQ(value, 0u);
    manager->Shutdown();
    EXPECT_EQ(HistoryOf("client_cell.dat"), std::vector<int32_t>({7}));
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>({5}));
    EXPECT_EQ(sink.Refs(), 1u); // the worker gave its reference back
}

TEST_F(ManagerTest, PatchtimeStoreWithoutItemValueIsRefused)
{
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    const Bytes before = ReadAll(folder + "/client_general.dat");
    TestBuffer garbage(Bytes(64, 0x5A));
    uint32_t out = 0;
    EXPECT_EQ(
        manager->StoreForwardIteration("client_general.dat-12", &garbage, &out), E_KVXFETTLE_CORRUPT_DATA);
    EXPECT_EQ(manager->StoreForwardIteration("client_general.dat-12", nullptr, &out), E_POINTER);
    TestBuffer empty(Bytes{});
    EXPECT_EQ(manager->StoreForwardIteration("client_general.dat-12", &empty, &out), E_POINTER);
    manager->Shutdown();
    EXPECT_EQ(ReadAll(folder + "/client_general.dat"), before);
}

TEST_F(ManagerTest, OperatorCodecReadsTheStateAndWritesResponses)
{
    // A stored item of English iteration 9 and a high-detail patch-time state.
    WriteAll(folder + "/bindat/client_local_English.dat-9.bin", Bytes{0xD1, 0xCC, 0x31, 0x01});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 1, kNoStamp), S_OK);
    const std::string json = StateJson(manager.m);
    for (const uint64_t identity : {kGeneral, kCell, kEnglish})
        EXPECT_NE(json.find("\"identity\": " + std::to_string(identity)), std::string::npos) << json;
    EXPECT_EQ(json.find("\"identity\": " + std::to_string(kGerman)), std::string::npos) << json;
    EXPECT_NE(json.find("\"flags\": 3"), std::string::npos) << json;
    EXPECT_NE(json.find("\"kind\": 1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"numbers\": [\n    9\n   ]"), std::string::npos) << json;
    manager->Shutdown(); // the dats are free for the managers below

    // Responses from the operator's encoder: plain, compressed, without stamps.
    const std::string spec = "{\"downloads\": [{\"identity\": " + std::to_string(kGeneral) +
        ", \"iteration\": 12, \"value\": 0}], \"extras\": [{\"identity\": " + std::to_string(kEnglish) +
        ", \"iteration\": 9, \"value\": -1, \"ids\": [1, 2], \"size\": 700}, {\"identity\": " +
        std::to_string(kCell) + ", \"iteration\": 7, \"value\": 5, \"ids\": []}]";
    for (const std::string& extra : {std::string(), std::string(", \"compress\": true"),
             std::string(", \"iter_version\": 0"), std::string(", \"message_id\": 184")}) {
        SCOPED_TRACE(extra);
        {
            std::string text = spec + extra + "}";
            WriteAll(dir.File("spec.json"), Bytes(text.begin(), text.end()));
        }
        RunCodec({"encode", dir.File("spec.json"), dir.File("response.bin")});
        Manager fresh(false);
        ASSERT_EQ(fresh->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
        TestBuffer response(ReadAll(dir.File("response.bin")));
        const HRESULT hr = fresh->LoadIterationResponse(&response);
        uint32_t count = 0, bytes = 0;
        ASSERT_EQ(fresh->GetIterationCount(&count), S_OK);
        ASSERT_EQ(fresh->GetPatchByteCount(&bytes), S_OK);
        if (extra.find("184") != std::string::npos) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(count, 1u); // general 12 has value 0; English 9 is downloaded
        EXPECT_EQ(bytes, 700u);
        char name[64];
        ASSERT_EQ(fresh->GetIterationName(0, name, sizeof name), S_OK);
        EXPECT_STREQ(name, "client_local_English.dat-9");
        EXPECT_EQ(fresh->GetIterationValue(0), 700u);
    }
}

// Stored items of the general dat: a response that lists them with value 0
// (applied from bindat, not downloaded) and data ids 1 and 4.
class StoredItemTest : public ManagerTest {
protected:
    ItemSpec Item(const std::string& name, int64_t state) const
    {
        ItemSpec item;
        item.name = name;
        item.purge = {2};
        item.records = {{4, Bytes(40, 0x44), 3}, {1, Bytes(30, 0x11), 2}};
        if (refusedRecord)
            item.records = {{1, Bytes(30, 0x11), 2}, {4, Bytes(40, 0x44), 0}}; // format 0: no dat takes it
        item.damage = "{}";
        item.lookaside = true;
        (void)state;
        return item;
    }

    // A stored file of general iteration `iteration` in state `state`,
    // named `file` in bindat (empty: client_general.dat-<n>.bin).
    struct StoredFile {
        int32_t iteration;
        int64_t state;
        std::string file;
    };

    // General 12 as it is downloaded: the bare item (a stored item wraps it).
    Bytes BareItem() const
    {
        ItemSpec bare = Item("bare12", -2);
        bare.lookaside = false;
        return BuildItems(dir.File("bare"), {bare}).at("bare12");
    }

    // Builds the items (state per item) into bindat as client_general.dat-<n>.bin.
    void Store(const std::vector<std::pair<int32_t, int64_t>>& iterations)
    {
        std::vector<StoredFile> files;
        for (const auto& [iteration, state] : iterations)
            files.push_back({iteration, state, ""});
        StoreFiles(files);
    }

    void StoreFiles(const std::vector<StoredFile>& files)
    {
        const std::string items = dir.File("items");
        std::filesystem::remove_all(items);
        std::filesystem::create_directories(items);
        std::string json = "{\"items\": [";
        for (size_t i = 0; i < files.size(); ++i) {
            ItemSpec item = Item("file" + std::to_string(i), files[i].state);
            std::string one = SpecJson({item});
            // One item object of the builder input, with its lookaside state.
            const size_t open = one.find('[') + 1;
            std::string object = one.substr(open, one.rfind(']', one.find("\"key_of\"")) - open);
            const std::string marker = "\"lookaside\": {}";
            object.replace(object.find(marker), marker.size(),
                "\"lookaside\": {\"state\": " + std::to_string(files[i].state) + "}");
            json += (i ? ", " : "") + object;
        }
        json += "], \"key_of\": []}";
        RunItemBuilder(items, json);
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string name = files[i].file.empty()
                ? "client_general.dat-" + std::to_string(files[i].iteration) + ".bin"
                : files[i].file;
            std::filesystem::copy_file(
                items + "/file" + std::to_string(i) + ".bin", folder + "/bindat/" + name);
        }
    }

    // The name a general item has while the dat is not registered.
    static std::string NumberName(int32_t iteration)
    {
        return std::to_string(static_cast<int64_t>(kGeneral)) + "-" + std::to_string(iteration) + ".bin";
    }

    // The text of the state's stored list when it holds one general iteration.
    static std::string StoredGeneral(int32_t iteration)
    {
        return "\"stored\": [\n  {\n   \"identity\": " + std::to_string(kGeneral) +
            ",\n   \"numbers\": [\n    " + std::to_string(iteration) + "\n   ]";
    }

    // Runs the commit of `manager` (its response loaded) and returns what
    // `sink` heard. The manager's worker holds the sink until it is
    // collected: the sink must outlive the manager's next query or Shutdown.
    static std::vector<RecordingSink::Call> Commit(IForwardPatchingManager* manager, RecordingSink& sink)
    {
        EXPECT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        EXPECT_TRUE(sink.WaitDone());
        return sink.Calls();
    }

    // What the sink hears of a commit of one purge entry and one stored item
    // that succeeds: begin (2), two steps, done with S_OK.
    static void ExpectTwoStepsDone(const std::vector<RecordingSink::Call>& calls)
    {
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].kind, 'B');
        EXPECT_EQ(calls[0].a, 2u);
        EXPECT_EQ(calls[2].kind, 'S');
        EXPECT_EQ(calls[2].a, 2u);
        EXPECT_EQ(calls[3].kind, 'D');
        EXPECT_EQ(calls[3].result, S_OK);
    }

    // The dat's records after general 12 was applied: 4 and 1 written, 2
    // purged, 3 kept.
    void ExpectTwelveApplied() const
    {
        auto con = OpenDat(folder, "client_general.dat", kDatOpenReadOnly | kDatOpenJournaled);
        EXPECT_EQ(Load(*con, 4), Bytes(40, 0x44));
        EXPECT_EQ(Load(*con, 1), Bytes(30, 0x11));
        EXPECT_FALSE(Load(*con, 2).has_value()) << "purged";
        EXPECT_TRUE(Load(*con, 3).has_value());
    }

    // The items' second record has format 0.
    bool refusedRecord = false;

    Bytes Response(const std::vector<int32_t>& iterations) const
    {
        ResponseSpec spec;
        spec.extraKeys = {{kGeneral, iterations}};
        for (size_t i = 0; i < iterations.size(); ++i) {
            spec.extraValues.push_back(-1); // plain items
            spec.dataIds.push_back({1, 4});
            spec.values.push_back(0); // stored: nothing to download
        }
        return ResponseBytes(spec);
    }
};

TEST_F(StoredItemTest, CommitAppliesACompleteItemAndDeletesIt)
{
    Store({{12, -2}});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    TestBuffer response(Response({12}));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    uint32_t count = 9;
    ASSERT_EQ(manager->GetIterationCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    RecordingSink sink;
    ExpectTwoStepsDone(Commit(manager.m, sink)); // a purge step, a store step
    EXPECT_EQ(manager->GetIterationCount(&count), S_OK); // the worker is collected
    manager->Shutdown();
    EXPECT_FALSE(Exists(folder + "/bindat/client_general.dat-12.bin"));
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>({12}));
    ExpectTwelveApplied();
}

// A downloaded item that is sound but whose key the response gave no extra
// value: refused as corrupt, the dat and bindat untouched.
TEST_F(StoredItemTest, DownloadedItemWithoutItemValueIsRefused)
{
    const Bytes item = BareItem();
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec spec;
    spec.downloads = {{kGeneral, {12}}};
    spec.values = {static_cast<uint32_t>(item.size())};
    TestBuffer response(ResponseBytes(spec));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    const Bytes before = ReadAll(folder + "/client_general.dat");
    TestBuffer data(item);
    uint32_t out = 0;
    EXPECT_EQ(manager->StoreForwardIteration("client_general.dat-12", &data, &out), E_KVXFETTLE_CORRUPT_DATA);
    manager->Shutdown();
    EXPECT_EQ(ReadAll(folder + "/client_general.dat"), before);
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>());
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/bindat"));
}

TEST_F(StoredItemTest, AnIncompleteItemIsNotAppliedButDeleted)
{
    Store({{12, 0}, {14, -2}});
    const Bytes before = ReadAll(folder + "/client_general.dat");
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    // The state reports the complete item only: the server is to send 12
    // again rather than leave it to a commit that can only refuse it.
    const std::string json = StateJson(manager.m);
    EXPECT_NE(json.find(StoredGeneral(14)), std::string::npos) << json;
    std::filesystem::remove(folder + "/bindat/client_general.dat-14.bin");
    TestBuffer response(Response({12}));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    RecordingSink sink;
    ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.Calls().back().result, E_KVXFETTLE_CORRUPT_DATA);
    manager->Shutdown();
    EXPECT_FALSE(Exists(folder + "/bindat/client_general.dat-12.bin"));
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>());
    auto con = OpenDat(folder, "client_general.dat", kDatOpenReadOnly | kDatOpenJournaled);
    EXPECT_FALSE(Load(*con, 4).has_value());
}

// Items found under the dat's number (stored while the dat was not
// registered) or under both names: reported once, applied once from a
// complete file, every file deleted, the commit a success.
TEST_F(StoredItemTest, AnItemUnderItsNumberOrUnderBothNamesIsAppliedOnceAndGone)
{
    struct Row {
        const char* what;
        std::vector<StoredFile> files;
    };
    const Row rows[] = {
        {"under its number", {{12, -2, NumberName(12)}}},
        {"under both names", {{12, -2, ""}, {12, -2, NumberName(12)}}},
        {"under both names, cut short under the dat's", {{12, 0, ""}, {12, -2, NumberName(12)}}},
        {"under both names, cut short under the number", {{12, -2, ""}, {12, 0, NumberName(12)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(folder);
        BuildInstall(folder);
        StoreFiles(row.files);
        Manager manager(false);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
        const std::string json = StateJson(manager.m);
        EXPECT_NE(json.find(StoredGeneral(12)), std::string::npos) << json;
        TestBuffer response(Response({12}));
        ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
        RecordingSink sink;
        ExpectTwoStepsDone(Commit(manager.m, sink)); // a purge step, a store step
        EXPECT_TRUE(std::filesystem::is_empty(folder + "/bindat"));
        // Nothing is reported as stored any more.
        EXPECT_NE(StateJson(manager.m).find("\"stored\": []"), std::string::npos);
        manager->Shutdown();
        EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>({12}));
        ExpectTwelveApplied();
    }
}

// A save cut short under the dat's number is not reported as stored either.
TEST_F(StoredItemTest, AnItemCutShortUnderItsNumberIsNotReported)
{
    StoreFiles({{12, 0, NumberName(12)}, {14, -2, NumberName(14)}});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    const std::string json = StateJson(manager.m);
    EXPECT_NE(json.find(StoredGeneral(14)), std::string::npos) << json;
}

// A save of 12 cut short in bindat, and the server sends 12 again in the same
// exchange: it is written into the dat, and the commit, which finds the
// interrupted file, deletes it and counts its step done.
TEST_F(StoredItemTest, AnInterruptedItemOfAnIterationTheDatHoldsIsDeletedAndDone)
{
    StoreFiles({{12, 0, ""}});
    const Bytes item = BareItem();
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec spec;
    spec.extraKeys = {{kGeneral, {12}}};
    spec.extraValues = {-1};
    spec.dataIds = {{1, 4}};
    spec.values = {static_cast<uint32_t>(item.size())};
    TestBuffer response(ResponseBytes(spec));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(manager->GetIterationCount(&count), S_OK);
    ASSERT_EQ(count, 1u) << "sent again";
    TestBuffer data(item);
    ASSERT_EQ(manager->StoreForwardIteration("client_general.dat-12", &data, nullptr), S_OK);
    RecordingSink sink;
    ExpectTwoStepsDone(Commit(manager.m, sink)); // a purge step, the interrupted item's step
    manager->Shutdown();
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/bindat"));
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>({12}));
    ExpectTwelveApplied();
}

// A stored item with a record the dat refuses (format 0, after a record it
// takes) fails its step and changes nothing: its purge and the record before
// the refused one are not committed by the Shutdown that follows. The item
// stays for the next run.
TEST_F(StoredItemTest, AStoredItemWithARefusedRecordChangesNothing)
{
    refusedRecord = true;
    Store({{12, -2}});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    TestBuffer response(Response({12}));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    RecordingSink sink;
    const auto calls = Commit(manager.m, sink);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, 'D');
    EXPECT_EQ(calls.back().result, E_KVXFETTLE_SAVE_FAILED);
    manager->Shutdown();
    EXPECT_TRUE(Exists(folder + "/bindat/client_general.dat-12.bin"));
    EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>());
    auto con = OpenDat(folder, "client_general.dat", kDatOpenReadOnly | kDatOpenJournaled);
    for (const uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 100)) << id << " as built";
    EXPECT_FALSE(Load(*con, 4).has_value());
}

TEST_F(StoredItemTest, PatchtimeShutdownInTheStorePhaseAborts)
{
    Store({{12, -2}, {13, -2}});
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    TestBuffer response(Response({12, 13}));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    RecordingSink sink;
    sink.HoldStatus(3); // two purge steps, then the first stored item
    ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
    ASSERT_TRUE(sink.WaitHeld());
    std::thread shutdown([&manager] { manager->Shutdown(); });
    // Shutdown waits for the held worker; let it go once the stop is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.ReleaseHeld();
    shutdown.join();
    const auto calls = sink.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, 'D');
    EXPECT_EQ(calls.back().result, E_ABORT);
    // One item was applied and deleted, the other stays for the next run.
    size_t left = 0;
    for (int32_t n : {12, 13})
        left += Exists(folder + "/bindat/client_general.dat-" + std::to_string(n) + ".bin") ? 1 : 0;
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(HistoryOf("client_general.dat").size(), 1u);
}

TEST_F(StoredItemTest, PurgeOfAHeldIterationAndOfADatNotOpen)
{
    // The dat holds 12 already: nothing is purged, the step still counts;
    // an entry of a dat that is not open (DE) is skipped and counted.
    {
        auto con = OpenDat(
            folder, "client_general.dat", kDatOpenWritable | kDatOpenJournaled | kDatOpenTrackIterations);
        const uint64_t stamp = 1;
        ASSERT_TRUE(con->AddIteration(12, &stamp));
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    Manager manager(false);
    ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
    ResponseSpec spec;
    spec.extraKeys = {{kGeneral, {12}}, {kGerman, {3}}};
    spec.extraValues = {-1, -1};
    spec.dataIds = {{2}, {1}};
    spec.values = {100, 100};
    TestBuffer response(ResponseBytes(spec));
    ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
    RecordingSink sink;
    ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    const auto calls = sink.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].a, 2u);
    EXPECT_EQ(calls[2].a, 2u);
    EXPECT_EQ(calls[3].result, S_OK);
    manager->Shutdown();
    auto con = OpenDat(folder, "client_general.dat", kDatOpenReadOnly | kDatOpenJournaled);
    EXPECT_TRUE(Load(*con, 2).has_value()) << "purged although the dat holds the iteration";
}

// The commit killed (SIGKILL) while its worker reports step k: every file
// still opens and checks clean, and a rerun reaches the uncrashed end.
TEST_F(StoredItemTest, KilledAtEachCommitStepARerunReachesTheSameEnd)
{
    for (const uint32_t step : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        std::filesystem::remove_all(folder);
        BuildInstall(folder);
        std::filesystem::remove_all(dir.File("items"));
        Store({{12, -2}, {13, -2}});
        const Bytes responseBytes = Response({12, 13});
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            IForwardPatchingManager* manager = Library::Get().Make(false);
            if (!manager || FAILED(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp)))
                _exit(2);
            TestBuffer response(responseBytes);
            RecordingSink sink;
            sink.HoldStatus(step);
            if (FAILED(manager->LoadIterationResponse(&response)) ||
                FAILED(manager->WriteHistory(&sink, nullptr)))
                _exit(3);
            if (!sink.WaitHeld())
                _exit(4);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        const ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(got, 1) << "the child ended early, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(CheckFiles(folder, {"client_general.dat"}), "");

        Manager manager(false);
        ASSERT_EQ(manager->Init(wideFolder.c_str(), "English", 0, kNoStamp), S_OK);
        TestBuffer response(responseBytes);
        ASSERT_EQ(manager->LoadIterationResponse(&response), S_OK);
        RecordingSink sink;
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        ASSERT_TRUE(sink.WaitDone());
        EXPECT_EQ(sink.Calls().back().result, S_OK);
        manager->Shutdown();
        EXPECT_EQ(HistoryOf("client_general.dat"), std::vector<int32_t>({12, 13}));
        EXPECT_FALSE(Exists(folder + "/bindat/client_general.dat-12.bin"));
        EXPECT_FALSE(Exists(folder + "/bindat/client_general.dat-13.bin"));
        auto con = OpenDat(folder, "client_general.dat", kDatOpenReadOnly | kDatOpenJournaled);
        EXPECT_EQ(Load(*con, 4), Bytes(40, 0x44));
        EXPECT_EQ(Load(*con, 1), Bytes(30, 0x11));
        EXPECT_FALSE(Load(*con, 2).has_value());
        EXPECT_EQ(CheckFiles(folder, {"client_general.dat"}), "");
    }
}

} // namespace

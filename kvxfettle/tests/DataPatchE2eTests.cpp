// A whole data patch through the command-line patcher with the real dat
// library: a child process `<prog>/rundll32 <prog>/libfettle.so,Patch ...`
// (copies of rundll32, libfettle.so and libKVXFettle.so in a folder of the
// test's) against the operator, whose patch server answers the data check
// from the reported iteration state (`dat_iterations`) and serves items built
// by tests/operator/build_items.py. The install holds the compound general
// dat (with its extension file), cell, English and DE.

#include "ItemTestUtil.h"
#include "ManagerTestUtil.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kvxfettle;
using namespace kvxfettle_test;
using testsupport::JsonValue;
using testsupport::OperatorRequest;

namespace {

// The product stamp of the file check, "{01020304-0506-0708-090A-0B0C0D0E0F10}".
const char* const kStampText = "{01020304-0506-0708-090A-0B0C0D0E0F10}";
GUID Stamp()
{
    GUID stamp{};
    stamp.Data1 = 0x01020304;
    stamp.Data2 = 0x0506;
    stamp.Data3 = 0x0708;
    for (uint8_t i = 0; i < 8; ++i)
        stamp.Data4[i] = static_cast<uint8_t>(9 + i);
    return stamp;
}

// The scenario's iterations and their items.
constexpr int32_t kGeneralIteration = 12;
constexpr int32_t kEnglishIteration = 3;
constexpr int32_t kCellIteration = 7;
constexpr int64_t kGeneralValue = 0x1122334455667788; // enciphered under this value
constexpr int64_t kCellValue = 77;
const std::vector<uint32_t> kGeneralIds = {3, 8, 101};
const std::vector<uint32_t> kGeneralPurge = {2, 102}; // 102 lives in the extension file
const std::vector<uint32_t> kEnglishIds = {1, 9}; // the item's record 2 is left out
constexpr uint32_t kLeftOut = 2;
const char* const kGeneralItem = "client_general.dat-12";
const char* const kEnglishItem = "client_local_English.dat-3";

const std::vector<std::string> kGeneralFiles = {"client_general.dat", "client_general_aux_1.datx"};
const std::vector<std::string> kAllFiles = {"client_general.dat", "client_general_aux_1.datx",
    "client_cell.dat", "client_local_English.dat", "client_local_DE.dat"};

std::string HexIdentity(uint64_t identity)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(identity));
    return text;
}

std::string JsonList(const std::vector<uint32_t>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A dat of the install: records 1..3 (100 bytes) at iteration 1, journaled
// and tracked, version 112.
void MakeSingleDat(const std::string& folder, const char* name, uint64_t identity)
{
    auto con = NewController();
    DiskConParams p =
        DatParams(folder, name, kCreateFlags | kDatOpenJournaled | kDatOpenTrackIterations, 112);
    p.identity = identity;
    ASSERT_TRUE(con->InitFile(p, nullptr)) << name;
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 100), 1)) << name;
    ASSERT_TRUE(con->Flush(true));
    ASSERT_TRUE(con->CloseFile());
}

// The records of one file opened on its own (read-only): id -> bytes.
std::map<uint32_t, Bytes> RecordsOfFile(const std::string& folder, const std::string& name)
{
    std::map<uint32_t, Bytes> records;
    auto con = OpenDat(folder, name.c_str(), kDatOpenReadOnly | kDatOpenJournaled);
    std::vector<DirEntry> entries;
    EXPECT_TRUE(con->GetMembers(entries, 0)) << name;
    for (const DirEntry& entry : entries) {
        if (entry.dataId < 0xFFFF0000u)
            records[entry.dataId] = Load(*con, entry.dataId).value_or(Bytes{});
    }
    EXPECT_TRUE(con->CloseFile());
    return records;
}

// A short text of records (id, size, checksum) for readable comparisons.
std::string Summary(const std::map<uint32_t, Bytes>& records)
{
    std::string text;
    for (const auto& [id, bytes] : records) {
        uint32_t sum = 0;
        for (const uint8_t b : bytes)
            sum = sum * 31 + b;
        text += std::to_string(id) + ":" + std::to_string(bytes.size()) + ":" + std::to_string(sum) + " ";
    }
    return text;
}

std::optional<GUID> ProductStampOf(const std::string& folder, const char* name)
{
    auto con = OpenCompound(folder, name, kArchiveFlags);
    if (!con)
        return std::nullopt;
    GUID stamp{};
    const bool read = con->ReadProductStamp(stamp);
    EXPECT_TRUE(con->CloseFile());
    return read ? std::optional<GUID>(stamp) : std::nullopt;
}

// The scenario's changes for one run.
struct Scenario {
    std::string switches; // extra keys of dat_iterations, e.g. R"(, "bucket_index": 22)"
    int64_t generalValue = kGeneralValue; // the item value the server sends for general 12
    std::string generalItem = kGeneralItem; // the served file of general 12
    uint32_t generalDelayMs = 0; // delay of the general item's GET
};

class DataPatchE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = testsupport::MakeScratchFolder("eld-datapatch");
        for (const char* name :
            {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            fs::create_directories(s_root / name);
            setenv(name, (s_root / name).c_str(), 1);
        }
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY", "no_proxy", "NO_PROXY", "COREONLINEINI"})
            unsetenv(name);
        s_prog = s_root / "prog";
        fs::create_directories(s_prog);
        for (const char* file : {ELD_RUNDLL32, ELD_FETTLE_LIBRARY, KVXFETTLE_LIBRARY_PATH})
            fs::copy_file(file, s_prog / fs::path(file).filename());
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    void SetUp() override
    {
        m_oldCwd = fs::current_path();
        Prepare();
    }
    void TearDown() override
    {
        m_operator.reset();
        fs::current_path(m_oldCwd);
    }

    // A new install, its items and a current folder of its own (the patcher
    // reads ./launcher.ini).
    void Prepare()
    {
        m_operator.reset();
        m_dir = s_root / ("case" + std::to_string(++s_counter));
        fs::create_directories(m_dir / "cwd");
        fs::current_path(m_dir / "cwd");
        m_install = (m_dir / "install").string();
        m_data = m_install + "/data";
        fs::create_directories(m_data);
        fs::create_directories(m_install + "/bindat");
        WriteText(m_install + "/gamedata.ini", "[datafiles]\ndatfilePath=data\n");
        BuildArchive(m_data, "client_general", 2, NumberedGuid(7));
        MakeSingleDat(m_data, "client_cell.dat", kCell);
        MakeSingleDat(m_data, "client_local_English.dat", kEnglish);
        MakeSingleDat(m_data, "client_local_DE.dat", kGerman);
        m_german = ReadAll(m_data + "/client_local_DE.dat");
        m_before = RecordsNow();

        // The items, and the served folder with them under their item names.
        m_items = (m_dir / "items").string();
        m_served = (m_dir / "served").string();
        fs::create_directories(m_served);
        m_built = BuildItems(m_items, Items());
        for (const char* name : {kGeneralItem, kEnglishItem})
            fs::copy_file(m_items + "/" + name + ".item", m_served + "/" + name);
    }

    static void WriteText(const std::string& path, const std::string& text)
    {
        WriteAll(path, Bytes(text.begin(), text.end()));
    }

    // General 12 (enciphered): replaces 3 and 101 (extension file), adds 8,
    // purges 2 and 102. English 3 (plain): records 1, 2 and 9; the server's
    // ids leave 2 out. Plus the damaged variants of general 12.
    static std::vector<ItemSpec> Items()
    {
        ItemSpec general;
        general.name = kGeneralItem;
        general.identity = kGeneral;
        general.purge = kGeneralPurge;
        general.keyValue = kGeneralValue;
        general.records = {{101, RecordPayload(101, 12, 300), 2}, {3, RecordPayload(3, 12, 250), 2},
            {8, RecordPayload(8, 12, 400), 5, true}}; // text: compresses
        ItemSpec english;
        english.name = kEnglishItem;
        english.identity = kEnglish;
        english.records = {{1, RecordPayload(1, 3, 90), 4}, {kLeftOut, RecordPayload(2, 3, 80), 4},
            {9, RecordPayload(9, 3, 60), 4}};
        ItemSpec cut = general;
        cut.name = "general-cut";
        cut.damage = R"({"cut": 200})";
        return {general, english, cut};
    }

    std::map<std::string, std::map<uint32_t, Bytes>> RecordsNow() const
    {
        std::map<std::string, std::map<uint32_t, Bytes>> all;
        for (const std::string& name : kAllFiles)
            all[name] = RecordsOfFile(m_data, name);
        return all;
    }
    std::map<std::string, Bytes> DatImage() const
    {
        std::map<std::string, Bytes> image;
        for (const std::string& name : kAllFiles)
            image[name] = ReadAll(m_data + "/" + name);
        return image;
    }

    void StartOperator(const Scenario& s = {})
    {
        m_operator.reset();
        fs::remove(m_served + "/" + kGeneralItem);
        fs::copy_file(m_items + "/" + s.generalItem + ".item", m_served + "/" + kGeneralItem);
        const std::string iterations = R"([{"identity": ")" + HexIdentity(kGeneral) + R"(", "iteration": )" +
            std::to_string(kGeneralIteration) + R"(, "kind": "download", "item": )" +
            JsonValue::Quote(m_served + "/" + kGeneralItem) + R"(, "value": )" +
            std::to_string(s.generalValue) + R"(, "ids": )" + JsonList(kGeneralIds) + R"(}, {"identity": ")" +
            HexIdentity(kEnglish) + R"(", "iteration": )" + std::to_string(kEnglishIteration) +
            R"(, "kind": "download", "item": )" + JsonValue::Quote(m_served + "/" + kEnglishItem) +
            R"(, "value": -1, "ids": )" + JsonList(kEnglishIds) + R"(}, {"identity": ")" +
            HexIdentity(kCell) + R"(", "iteration": )" + std::to_string(kCellIteration) +
            R"(, "kind": "record", "value": )" + std::to_string(kCellValue) + "}]";
        std::string itemFaults;
        if (s.generalDelayMs != 0)
            itemFaults = R"(, "faults": [{"path": "/items/)" + std::string(kGeneralItem) +
                R"(", "delay_ms": )" + std::to_string(s.generalDelayMs) + "}]";
        const std::string scenario =
            std::string(R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", )") +
            R"("file_check": {"": {"check_stamp": ")" + kStampText +
            R"("}}, "data_check": {"": {"file_servers": "{base}/items", "dat_iterations": {"iterations": )" +
            iterations + s.switches + R"(}}}}, {"prefix": "/items/", "service": "static", "root": )" +
            JsonValue::Quote(m_served) + itemFaults + "}]}";
        m_operator = std::make_unique<testsupport::TestOperator>(scenario);
    }

    std::vector<std::string> Argv(bool noApply = false) const
    {
        std::vector<std::string> argv = {(s_prog / "rundll32").string(),
            (s_prog / "libfettle.so").string() + ",Patch", "127.0.0.1:" + std::to_string(m_operator->Port()),
            "-app", m_install, "-temp", m_install + "/temp", "-backup", m_install + "/backup", "-forward",
            m_install + "/forward", "-language", "English"};
        if (noApply)
            argv.push_back("-noapply");
        return argv;
    }

    testsupport::ProcessResult Run(bool noApply = false) const
    {
        return testsupport::RunProcess(Argv(noApply), {}, std::chrono::seconds(60));
    }

    std::vector<std::string> ItemGets() const
    {
        std::vector<std::string> gets;
        for (const OperatorRequest& request : m_operator->Journal())
            if (request.method == "GET" && request.path.rfind("/items/", 0) == 0)
                gets.push_back(request.path);
        return gets;
    }

    // The end state of a complete patch.
    void ExpectPatched()
    {
        const auto general = LogicalOf(m_data, "client_general.dat");
        const auto english = LogicalOf(m_data, "client_local_English.dat");
        const auto cell = LogicalOf(m_data, "client_cell.dat");
        const ItemSpec generalItem = Items()[0];
        const ItemSpec englishItem = Items()[1];

        // General: the item's records, the old ones it replaced and purged gone.
        std::map<uint32_t, Bytes> expected = {
            {1, m_before["client_general.dat"][1]}, {103, m_before["client_general_aux_1.datx"][103]}};
        for (const RecordSpec& record : generalItem.records)
            expected[record.id] = record.payload;
        std::map<uint32_t, Bytes> seen;
        for (const auto& [id, record] : general.records)
            seen[id] = record.bytes;
        EXPECT_EQ(Summary(seen), Summary(expected)) << Describe(general);
        for (const std::string& file : kGeneralFiles) {
            for (const auto& [id, bytes] : RecordsOfFile(m_data, file)) {
                EXPECT_TRUE(expected.contains(id)) << file << " still holds " << id;
                EXPECT_TRUE(!expected.contains(id) || bytes == expected[id])
                    << file << " holds an old copy of " << id;
            }
        }
        EXPECT_EQ(general.iterations, std::vector<int32_t>({kGeneralIteration})) << Describe(general);

        // English: the item's records but the one the ids leave out.
        expected = m_before["client_local_English.dat"];
        for (const RecordSpec& record : englishItem.records)
            if (record.id != kLeftOut)
                expected[record.id] = record.payload;
        seen.clear();
        for (const auto& [id, record] : english.records)
            seen[id] = record.bytes;
        EXPECT_EQ(Summary(seen), Summary(expected)) << Describe(english);
        EXPECT_EQ(english.iterations, std::vector<int32_t>({kEnglishIteration})) << Describe(english);

        // Cell: records unchanged, iteration 7 recorded with its value.
        seen.clear();
        for (const auto& [id, record] : cell.records)
            seen[id] = record.bytes;
        EXPECT_EQ(Summary(seen), Summary(m_before["client_cell.dat"]));
        EXPECT_EQ(cell.iterations, std::vector<int32_t>({kCellIteration})) << Describe(cell);
        bool valued = false;
        for (const IterationStamp& stamp : cell.stamps)
            valued |= stamp.iteration == kCellIteration && stamp.stamp == static_cast<uint64_t>(kCellValue);
        EXPECT_TRUE(valued) << Describe(cell);

        for (const char* name : {"client_general.dat", "client_cell.dat", "client_local_English.dat"}) {
            const std::optional<GUID> stamp = ProductStampOf(m_data, name);
            EXPECT_TRUE(stamp && *stamp == Stamp()) << name;
        }
        EXPECT_TRUE(ReadAll(m_data + "/client_local_DE.dat") == m_german);
        EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");
        EXPECT_TRUE(fs::is_empty(m_install + "/bindat"));
        EXPECT_TRUE(!fs::exists(m_install + "/forward") || fs::is_empty(m_install + "/forward"));
    }

    // No data record and no iteration set changed since the start.
    void ExpectNoDataChanged()
    {
        const auto now = RecordsNow();
        for (const std::string& name : kAllFiles)
            EXPECT_EQ(Summary(now.at(name)), Summary(m_before.at(name))) << name;
        for (const char* name : {"client_general.dat", "client_cell.dat", "client_local_English.dat"})
            EXPECT_TRUE(LogicalOf(m_data, name).iterations.empty()) << name;
        EXPECT_TRUE(ReadAll(m_data + "/client_local_DE.dat") == m_german);
        EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");
    }

    static inline fs::path s_root;
    static inline fs::path s_prog;
    static inline int s_counter = 0;
    fs::path m_dir;
    fs::path m_oldCwd;
    std::string m_install;
    std::string m_data;
    std::string m_items;
    std::string m_served;
    std::map<std::string, Bytes> m_built;
    std::map<std::string, std::map<uint32_t, Bytes>> m_before;
    Bytes m_german;
    std::unique_ptr<testsupport::TestOperator> m_operator;
};

TEST_F(DataPatchE2e, AWholePatchThenNothingToPatch)
{
    StartOperator();
    const testsupport::ProcessResult r = Run();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(Holds(r.output, "Data patching complete.\n")) << r.output;
    EXPECT_TRUE(r.output.ends_with("All patching complete.\n")) << r.output;

    // The journal: certificate, file check, data check, the two item GETs.
    const std::vector<OperatorRequest> journal = m_operator->Journal();
    ASSERT_EQ(journal.size(), 5u);
    EXPECT_EQ(journal[0].decoded["kind"].AsString(), "initial");
    EXPECT_NE(journal[1].decoded["message"].Find("file_check"), nullptr);
    const JsonValue& check = journal[2].decoded["message"]["data_check"];
    ASSERT_NE(check.Find("state"), nullptr) << check.Find("state_error");
    std::set<std::string> reported;
    for (const JsonValue& entry : check["state"]["histories"].AsArray())
        reported.insert(entry["identity"].AsString());
    EXPECT_EQ(
        reported, (std::set<std::string>{HexIdentity(kGeneral), HexIdentity(kCell), HexIdentity(kEnglish)}));
    EXPECT_EQ(check["state"]["flags"].AsInt() & 1, 1) << "the patch-time manager";
    EXPECT_EQ(journal[2].decoded["reply"]["message"]["result"].AsInt(), 0);
    std::set<std::string> gets;
    for (size_t i = 3; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].method, "GET");
        gets.insert(journal[i].path);
    }
    EXPECT_EQ(gets,
        (std::set<std::string>{
            std::string("/items/") + kGeneralItem, std::string("/items/") + kEnglishItem}));
    ExpectPatched();

    // Nothing left to patch: no item GET, every dat file byte-identical.
    const std::map<std::string, Bytes> image = DatImage();
    StartOperator();
    const testsupport::ProcessResult again = Run();
    EXPECT_EQ(again.exitStatus, 0) << again.output;
    EXPECT_TRUE(again.output.ends_with("All patching complete.\n")) << again.output;
    EXPECT_TRUE(ItemGets().empty());
    EXPECT_TRUE(DatImage() == image);

    // Both logs in the test's data folder.
    for (const char* log : {"KVXFettle.log", "Fettle.log"})
        EXPECT_TRUE(fs::exists(s_root / "XDG_DATA_HOME" / "Eldavorn" / log)) << log;
}

TEST_F(DataPatchE2e, ForwardRunStoresItemsTheNextRunCommitsThem)
{
    StartOperator();
    const testsupport::ProcessResult forward = Run(true);
    EXPECT_EQ(forward.exitStatus, 0) << forward.output;
    EXPECT_TRUE(Holds(forward.output, "Downloading data:\n")) << forward.output;
    EXPECT_EQ(ItemGets().size(), 2u);
    std::set<std::string> stored;
    for (const auto& entry : fs::directory_iterator(m_install + "/bindat"))
        stored.insert(entry.path().filename().string());
    EXPECT_EQ(stored,
        (std::set<std::string>{std::string(kGeneralItem) + ".bin", std::string(kEnglishItem) + ".bin"}));
    ExpectNoDataChanged();

    StartOperator();
    const testsupport::ProcessResult r = Run();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(r.output.ends_with("All patching complete.\n")) << r.output;
    EXPECT_TRUE(ItemGets().empty()) << "applied from the store";
    ExpectPatched();
}

TEST_F(DataPatchE2e, HostileReplyChangesNothing)
{
    const struct {
        const char* name;
        const char* switches;
    } cases[] = {
        {"cut short", R"(, "truncate": 40)"},
        {"garbage", R"(, "garbage": true)"},
        {"a huge L", R"(, "claimed_length": 4294967295)"},
        {"a value-count mismatch", R"(, "value_count_delta": 1)"},
        {"bucket index 22", R"(, "bucket_index": 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare();
        const std::map<std::string, Bytes> image = DatImage();
        Scenario scenario;
        scenario.switches = c.switches;
        StartOperator(scenario);
        const testsupport::ProcessResult r = Run();
        EXPECT_NE(r.exitStatus, 0) << r.output;
        EXPECT_TRUE(Holds(r.output, "Failed to check data")) << r.output;
        EXPECT_TRUE(ItemGets().empty());
        EXPECT_TRUE(DatImage() == image);
    }
}

TEST_F(DataPatchE2e, ABadItemFailsItsIterationAndARerunRecovers)
{
    const struct {
        const char* name;
        Scenario scenario;
    } cases[] = {
        // (DES ignores the low bit of each key byte: the values differ more.)
        {"enciphered under another value", {"", 0x0102030405060708}},
        {"cut short", {"", kGeneralValue, "general-cut"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare();
        StartOperator(c.scenario);
        const testsupport::ProcessResult r = Run();
        EXPECT_TRUE(Holds(r.output, "Data patching failed")) << r.output;
        EXPECT_TRUE(LogicalOf(m_data, "client_general.dat").iterations.empty()) << "general 12 not recorded";
        EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");

        StartOperator();
        const testsupport::ProcessResult again = Run();
        EXPECT_EQ(again.exitStatus, 0) << again.output;
        EXPECT_TRUE(again.output.ends_with("All patching complete.\n")) << again.output;
        ExpectPatched();
    }
}

TEST_F(DataPatchE2e, KilledAtTheFirstItemGetARerunCompletes)
{
    Scenario slow;
    slow.generalDelayMs = 2000; // the kill comes while the first item is on its way
    StartOperator(slow);
    {
        testsupport::ProcessSetup setup;
        setup.killWhenDestroyed = true;
        testsupport::ChildProcess child(Argv(), setup);
        ASSERT_TRUE(child.Started());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ItemGets().empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool requested = !ItemGets().empty();
        child.Kill();
        const std::string output = child.Finish();
        ASSERT_TRUE(requested) << output;
        const int status = child.WaitStatus();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
    }
    // Every file opens (no -7) and checks clean before the rerun.
    for (const std::string& name : {std::string("client_general.dat"), std::string("client_cell.dat"),
             std::string("client_local_English.dat")}) {
        int32_t error = 0;
        EXPECT_NE(OpenCompound(m_data, name.c_str(), kArchiveFlags, &error), nullptr) << name << " " << error;
    }
    EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");

    StartOperator();
    const testsupport::ProcessResult r = Run();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(r.output.ends_with("All patching complete.\n")) << r.output;
    ExpectPatched();
}

} // namespace

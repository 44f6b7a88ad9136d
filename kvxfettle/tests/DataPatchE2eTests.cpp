// A whole data patch through the command-line patcher with the real dat
// library: a child process `<prog>/rundll32 <prog>/libfettle.so,Patch ...`
// (copies of rundll32, libfettle.so and libKVXFettle.so in a folder of the
// test's) against the operator, whose patch server answers the data check
// from the reported iteration state (`dat_iterations`) and serves items built
// by tests/operator/build_items.py. The install holds the compound general
// dat (with its extension file), cell, English and DE.

#include "DataPatchScenario.h"
#include "ManagerTestUtil.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

using Changes = DataPatchScenario::Changes;

// Every regular file below `folder` (by its path relative to it) with its
// bytes; none when the folder is not there.
std::map<std::string, Bytes> FilesBelow(const fs::path& folder)
{
    std::map<std::string, Bytes> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = ReadAll(entry.path().string());
    return files;
}
constexpr const char* kGeneralItem = DataPatchScenario::kGeneralItem;
constexpr const char* kEnglishItem = DataPatchScenario::kEnglishItem;
const std::vector<std::string>& kAllFiles = DataPatchScenario::kAllFiles;

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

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

    // A new install with its items, and a current folder of its own (the
    // patcher reads ./launcher.ini).
    void Prepare()
    {
        m_operator.reset();
        m_dir = s_root / ("case" + std::to_string(++s_counter));
        fs::create_directories(m_dir / "cwd");
        fs::current_path(m_dir / "cwd");
        m_install = (m_dir / "install").string();
        m_scenario = DataPatchScenario();
        ASSERT_NO_FATAL_FAILURE(m_scenario.Build(m_install, m_dir.string()));
    }

    // The operator of DataPatchScenario::OperatorScenario.
    void StartOperator(const Changes& changes = {}, uint32_t generalDelayMs = 0)
    {
        m_operator.reset();
        m_operator =
            std::make_unique<testsupport::TestOperator>(m_scenario.OperatorScenario(changes, generalDelayMs));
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

    // A run; `killAt` names a kill point of the patch client (ELD_TEST_KILL_AT);
    // `inChild` runs in the child before the patcher starts.
    testsupport::ProcessResult Run(
        bool noApply = false, const std::string& killAt = "", std::function<bool()> inChild = {}) const
    {
        testsupport::ProcessSetup setup;
        setup.inChild = std::move(inChild);
        if (!killAt.empty())
            setup.extraEnvironment.push_back("ELD_TEST_KILL_AT=" + killAt);
        // In the ASan build: the host loads libraries with thread-local data,
        // and the sanitizer's bookkeeping of such blocks can make up a range
        // from where the heap puts one and die in its leak check at exit
        // ("Tracer caught signal 11"; see corelib's CrashReportTests). Without
        // a sanitizer the variable is read by no one.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setup.extraEnvironment.push_back(std::string("ASAN_OPTIONS=") +
            (asan && *asan ? std::string(asan) + ":" : "") + "intercept_tls_get_addr=0");
        return testsupport::RunProcess(Argv(noApply), setup, {}, std::chrono::seconds(60));
    }

    // Lets every user search each folder from `to` up to the root, as a
    // shared place's folders are.
    static void OpenTheWayTo(const fs::path& to)
    {
        for (fs::path at = to; at != at.root_path(); at = at.parent_path()) {
            struct stat info { };
            if (stat(at.c_str(), &info) == 0 && !(info.st_mode & S_IXOTH))
                chmod(at.c_str(), (info.st_mode & 07777) | 0711);
        }
    }

    // The files left in the forward folder.
    std::set<std::string> ForwardFiles() const
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(m_install + "/forward", ignored))
            if (entry.is_regular_file())
                files.insert(entry.path().filename().string());
        return files;
    }

    std::vector<std::string> ItemGets() const
    {
        std::vector<std::string> gets;
        for (const OperatorRequest& request : m_operator->Journal())
            if (request.method == "GET" && request.path.rfind("/items/", 0) == 0)
                gets.push_back(request.path);
        return gets;
    }

    static inline fs::path s_root;
    static inline fs::path s_prog;
    static inline int s_counter = 0;
    fs::path m_dir;
    fs::path m_oldCwd;
    std::string m_install;
    DataPatchScenario m_scenario;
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
    m_scenario.ExpectPatched();

    // Nothing left to patch: no item GET, every dat file byte-identical.
    const std::map<std::string, Bytes> image = m_scenario.DatImage();
    StartOperator();
    const testsupport::ProcessResult again = Run();
    EXPECT_EQ(again.exitStatus, 0) << again.output;
    EXPECT_TRUE(again.output.ends_with("All patching complete.\n")) << again.output;
    EXPECT_TRUE(ItemGets().empty());
    EXPECT_TRUE(m_scenario.DatImage() == image);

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
    for (const auto& entry : fs::directory_iterator(m_install + "/bindat")) {
        stored.insert(entry.path().filename().string());
        // A complete item: u32 version, i64 state -2, then the item data.
        const Bytes bytes = ReadAll(entry.path().string());
        ASSERT_GE(bytes.size(), 16u);
        EXPECT_EQ(Le32(bytes, 4), 0xFFFFFFFEu) << entry.path();
        EXPECT_EQ(Le32(bytes, 8), 0xFFFFFFFFu) << entry.path();
        const std::string item = entry.path().stem().string();
        EXPECT_TRUE(m_scenario.Built().contains(item) &&
            Slice(bytes, 16, bytes.size() - 16) == m_scenario.Built().at(item))
            << "the downloaded item as it came: " << item;
    }
    EXPECT_EQ(stored,
        (std::set<std::string>{std::string(kGeneralItem) + ".bin", std::string(kEnglishItem) + ".bin"}));
    m_scenario.ExpectNoDataChanged();

    StartOperator();
    const testsupport::ProcessResult r = Run();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(r.output.ends_with("All patching complete.\n")) << r.output;
    EXPECT_TRUE(ItemGets().empty()) << "applied from the store";
    m_scenario.ExpectPatched();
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
        const std::map<std::string, Bytes> image = m_scenario.DatImage();
        Changes changes;
        changes.switches = c.switches;
        StartOperator(changes);
        const testsupport::ProcessResult r = Run();
        EXPECT_NE(r.exitStatus, 0) << r.output;
        EXPECT_TRUE(Holds(r.output, "Failed to check data")) << r.output;
        EXPECT_TRUE(ItemGets().empty());
        EXPECT_TRUE(m_scenario.DatImage() == image);
    }
}

TEST_F(DataPatchE2e, ABadItemFailsItsIterationAndARerunRecovers)
{
    const struct {
        const char* name;
        Changes changes;
    } cases[] = {
        // (DES ignores the low bit of each key byte: the values differ more.)
        {"enciphered under another value", {"", 0x0102030405060708}},
        {"cut short", {"", DataPatchScenario::kGeneralValue, DataPatchScenario::kGeneralCut}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare();
        StartOperator(c.changes);
        const testsupport::ProcessResult r = Run();
        EXPECT_TRUE(Holds(r.output, "Data patching failed")) << r.output;
        EXPECT_TRUE(LogicalOf(m_scenario.Data(), "client_general.dat").iterations.empty())
            << "general 12 not recorded";
        EXPECT_EQ(CheckFiles(m_scenario.Data(), kAllFiles), "");

        StartOperator();
        const testsupport::ProcessResult again = Run();
        EXPECT_EQ(again.exitStatus, 0) << again.output;
        EXPECT_TRUE(again.output.ends_with("All patching complete.\n")) << again.output;
        m_scenario.ExpectPatched();
    }
}

// A general item whose last record no dat takes (format 0, after records
// of both general files): the run fails with the dat library's "could not
// be stored", and the general files keep every record and their history:
// the purges and the records before the refused one are not written, run
// after run. The sound item then patches.
TEST_F(DataPatchE2e, AnItemWithARecordNoDatTakesChangesNothing)
{
    Changes refused;
    refused.generalItem = DataPatchScenario::kGeneralRefused;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        StartOperator(refused);
        const testsupport::ProcessResult r = Run();
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Data patching failed result code: 0x81930005\n")) << r.output;
        m_scenario.ExpectRecordsAsBuilt({"client_general.dat", "client_general_aux_1.datx"});
        EXPECT_TRUE(LogicalOf(m_scenario.Data(), "client_general.dat").iterations.empty());
        EXPECT_EQ(CheckFiles(m_scenario.Data(), kAllFiles), "");
    }
    StartOperator();
    const testsupport::ProcessResult again = Run();
    EXPECT_EQ(again.exitStatus, 0) << again.output;
    m_scenario.ExpectPatched();
}

// Killed right after the dat library stored the first iteration: no file of
// a stored iteration is left in the forward folder (the server never lists
// that iteration again, so no run would take it away), and a rerun
// completes and leaves the folder empty. In both kinds of run: the
// patch-time one writes the item into its dat, the forward one into bindat.
TEST_F(DataPatchE2e, KilledRightAfterAStoredIterationNoSpentItemIsLeft)
{
    for (const bool noApply : {false, true}) {
        SCOPED_TRACE(noApply ? "forward run" : "patch-time run");
        Prepare();
        StartOperator();
        const testsupport::ProcessResult killed = Run(noApply, "iteration-stored");
        ASSERT_EQ(killed.exitStatus, 128 + SIGKILL) << killed.output;
        EXPECT_EQ(CheckFiles(m_scenario.Data(), kAllFiles), "");
        // The stored iteration: recorded in its dat, or kept in bindat.
        std::set<std::string> stored;
        for (const char* item : {kGeneralItem, kEnglishItem}) {
            const std::string name(item);
            const std::string dat = name.substr(0, name.rfind('-'));
            const int32_t number = std::stoi(name.substr(name.rfind('-') + 1));
            const std::vector<int32_t> recorded = LogicalOf(m_scenario.Data(), dat.c_str()).iterations;
            if (std::find(recorded.begin(), recorded.end(), number) != recorded.end() ||
                fs::exists(m_install + "/bindat/" + name + ".bin"))
                stored.insert(name);
        }
        ASSERT_EQ(stored.size(), 1u) << "the kill comes after the first store";
        for (const std::string& left : ForwardFiles())
            EXPECT_FALSE(stored.contains(left)) << left << " is stored and still in the forward folder";

        StartOperator();
        const testsupport::ProcessResult again = Run(noApply);
        EXPECT_EQ(again.exitStatus, 0) << again.output;
        EXPECT_TRUE(ForwardFiles().empty());
        if (!noApply) {
            m_scenario.ExpectPatched();
        }
    }
}

TEST_F(DataPatchE2e, KilledAtTheFirstItemGetARerunCompletes)
{
    StartOperator({}, 2000); // the kill comes while general 12 is on its way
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
        EXPECT_NE(OpenCompound(m_scenario.Data(), name.c_str(), kArchiveFlags, &error), nullptr)
            << name << " " << error;
    }
    EXPECT_EQ(CheckFiles(m_scenario.Data(), kAllFiles), "");

    StartOperator();
    const testsupport::ProcessResult r = Run();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(r.output.ends_with("All patching complete.\n")) << r.output;
    m_scenario.ExpectPatched();
}

// A dat set that falls back to read-only part way (client_local_English.dat,
// opened after general and cell, cannot be opened for writing: its block
// size or its file size damaged, or another process holding it shared)
// writes nothing: the dats it opened writable before are opened again
// read-only, so the commit purges nothing and every store is refused. The
// run fails ("could not be stored", exit 1) with every dat byte-identical;
// once the lock is gone a run patches.
TEST_F(DataPatchE2e, ADatSetThatFallsBackToReadOnlyWritesNothing)
{
    const struct {
        const char* what;
        uint32_t field; // header word of English to damage; 0: lock it
        uint32_t value;
    } rows[] = {
        {"a damaged block size", kDatHeaderBlockSize, 0x80000000},
        {"a file size past the end", kDatHeaderFileSize, 0x7FFFFFF0},
        {"another process's shared lock", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        const std::string english = m_scenario.Data() + "/client_local_English.dat";
        const Bytes built = ReadAll(english);
        if (row.field != 0) {
            Bytes damaged = built;
            PutLe32(damaged, kDatHeaderOffset + row.field, row.value);
            WriteAll(english, damaged);
        }
        const std::map<std::string, Bytes> image = m_scenario.DatImage();
        StartOperator();
        testsupport::ProcessResult r;
        {
            std::optional<testsupport::FileLockHolder> lock;
            if (row.field == 0) {
                lock.emplace(english, testsupport::FileLockHolder::Mode::Shared);
                ASSERT_TRUE(lock->Locked());
            }
            r = Run();
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Data patching failed result code: 0x81930005\n")) << r.output;
        EXPECT_TRUE(m_scenario.DatImage() == image) << "every dat byte-identical";
        WriteAll(english, built);
        m_scenario.ExpectNoDataChanged();
        if (row.field != 0)
            continue;
        // Nothing is left behind that a run without the fault would trip over.
        StartOperator();
        const testsupport::ProcessResult again = Run();
        EXPECT_EQ(again.exitStatus, 0) << again.output;
        m_scenario.ExpectPatched();
    }
}

// An item that never comes (a 404) fails its iteration and the run; the old
// records of that iteration's ids stay, as they go only in the commit that
// stores its new ones. General 12 comes first: missing, no dat loses a
// record; English 3 missing, general is patched and English keeps its old
// records and its history, and the next run patches.
TEST_F(DataPatchE2e, AMissingItemLeavesItsIterationsOldRecords)
{
    for (const char* item : {kGeneralItem, kEnglishItem}) {
        SCOPED_TRACE(item);
        Prepare();
        Changes changes;
        changes.missingItem = item;
        StartOperator(changes);
        const testsupport::ProcessResult r = Run();
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Data patching failed result code: 0x80044194\n")) << r.output;
        const bool generalMissing = std::string(item) == kGeneralItem;
        m_scenario.ExpectRecordsAsBuilt({"client_local_English.dat"});
        EXPECT_TRUE(LogicalOf(m_scenario.Data(), "client_local_English.dat").iterations.empty());
        const std::vector<int32_t> general = LogicalOf(m_scenario.Data(), "client_general.dat").iterations;
        if (generalMissing) {
            m_scenario.ExpectRecordsAsBuilt({"client_general.dat", "client_general_aux_1.datx"});
            EXPECT_TRUE(general.empty());
        } else {
            EXPECT_EQ(general, std::vector<int32_t>({DataPatchScenario::kGeneralIteration}));
        }
        EXPECT_EQ(CheckFiles(m_scenario.Data(), kAllFiles), "");
        if (generalMissing)
            continue;
        // English 3 comes again and is applied over its old records.
        StartOperator();
        const testsupport::ProcessResult again = Run();
        EXPECT_EQ(again.exitStatus, 0) << again.output;
        m_scenario.ExpectPatched();
    }
}

// The records of one dat file opened on its own, read-only: id -> bytes
// (reserved ids left out).
std::map<uint32_t, Bytes> DataRecordsOf(const std::string& folder, const char* name)
{
    std::map<uint32_t, Bytes> records;
    auto con = OpenDat(folder, name, kDatOpenReadOnly | kDatOpenJournaled);
    if (!con)
        return records;
    std::vector<DirEntry> entries;
    (void)con->GetMembers(entries, 0);
    for (const DirEntry& e : entries) {
        if (e.dataId < 0xFFFF0000u)
            records[e.dataId] = Load(*con, e.dataId).value_or(Bytes{});
    }
    return records;
}

// Record 1's entry in the dat `name` names record `victim`'s block, or (0)
// the free-map block: its offset and first-block words, found by its id,
// offset and length words side by side. Uses gtest assertions.
void NameAnotherBlock(const std::string& data, const char* name, uint32_t victim)
{
    const std::string path = data + "/" + name;
    std::vector<DirEntry> entries;
    {
        auto con = OpenDat(data, name, kDatOpenReadOnly | kDatOpenJournaled);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(con->GetMembers(entries, 0));
    }
    auto find = [&](uint32_t id) {
        return *std::find_if(
            entries.begin(), entries.end(), [&](const DirEntry& e) { return e.dataId == id; });
    };
    const DirEntry one = find(1);
    Bytes bytes = ReadAll(path);
    DirEntry named;
    if (victim != 0) {
        named = find(victim);
    } else {
        named.offset = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderFreeHead);
        named.firstBlockSize = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderFreeHeadSize);
    }
    int hits = 0;
    for (size_t at = kDatDataStart; at + 32 <= bytes.size(); ++at) {
        if (LoadLE32(bytes.data() + at + 4) == 1 && LoadLE32(bytes.data() + at + 8) == one.offset &&
            LoadLE32(bytes.data() + at + 12) == one.length) {
            PutLe32(bytes, at + 8, named.offset);
            PutLe32(bytes, at + 24, named.firstBlockSize);
            ++hits;
        }
    }
    ASSERT_EQ(hits, 1);
    WriteAll(path, bytes);
}

// A damaged word in English's files, then a whole run: the run reports
// success only with English patched and its record 3 (which the item does
// not touch) as it was; otherwise it fails.
// - English has an overlay (as a launch with createOverlay leaves it) whose
//   root size word is 0: it opens neither writable nor read-only with error
//   -1, and the dat set passes the archive over with S_OK.
// - English record 1's entry names record 3's block (both 100 bytes): the
//   item's new record 1 frees that block, and its new record 9 goes there.
// - English record 1's entry names the free-map block: the item's new record
//   1 frees it, its new record 9 goes there, and the map is written over it.
TEST_F(DataPatchE2e, ADamagedWordOfADatNeverEndsInASuccessThatLostOrSkippedIt)
{
    const char* english = "client_local_English.dat";
    const struct {
        const char* what;
        std::function<void(const std::string&)> damage;
    } rows[] = {
        {"an overlay with its root size 0",
            [&](const std::string& data) {
                auto con = NewCompound();
                DiskConParams p = CompoundParams(data, english, kArchiveFlags | kDatOpenCreateOverlay);
                p.identity = 0;
                int32_t rc = 0;
                ASSERT_TRUE(con->InitFile(p, &rc)) << rc;
                ASSERT_TRUE(con->HasOverlay());
                ASSERT_TRUE(con->CloseFile());
                const std::string overlay = data + "/" + english + ".ovl";
                Bytes bytes = ReadAll(overlay);
                PutLe32(bytes, kDatHeaderOffset + kDatHeaderRootSize, 0);
                WriteAll(overlay, bytes);
            }},
        {"record 1's entry naming record 3's block",
            [&](const std::string& data) { NameAnotherBlock(data, english, 3); }},
        {"record 1's entry naming the free-map block",
            [&](const std::string& data) { NameAnotherBlock(data, english, 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        ASSERT_NO_FATAL_FAILURE(row.damage(m_scenario.Data()));
        const Bytes three = DataRecordsOf(m_scenario.Data(), english).at(3);
        StartOperator();
        const testsupport::ProcessResult r = Run();
        const std::map<uint32_t, Bytes> after = DataRecordsOf(m_scenario.Data(), english);
        const bool nineBack = after.count(9) && after.at(9) == RecordPayload(9, 3, 60);
        const bool oneBack = after.count(1) && after.at(1) == RecordPayload(1, 3, 90);
        const bool patched = nineBack && oneBack;
        const bool threeKept = after.count(3) && after.at(3) == three;
        const size_t said = r.output.rfind("Data patching");
        std::printf("[%s] exit %d (%s), English %s, its record 3 %s\n", row.what, r.exitStatus,
            said == std::string::npos ? "" : r.output.substr(said, r.output.find('\n', said) - said).c_str(),
            patched ? "patched"
                    : (std::string("not patched: new record 1 ") + (oneBack ? "reads back" : "LOST") +
                          ", new record 9 " + (nineBack ? "reads back" : "LOST"))
                          .c_str(),
            threeKept ? "kept" : "CHANGED");
        if (r.exitStatus == 0) {
            EXPECT_TRUE(patched) << "the run reported success with English unpatched\n" << r.output;
            EXPECT_TRUE(threeKept) << "the run reported success and English record 3 changed";
        }
    }
}

// Root runs the command-line patcher on the player's installation (an
// elevated run): the dat library opens the dats, gamedata.ini and the
// folder it names by their paths, so the player's link at a dat file, at the
// data folder, or a datfilePath naming a folder of root's would have root
// write root's own dats (a link at the data folder is the same door as
// the one at a dat). The library works as the player in such a run:
// with a plant, the data patch fails and root's dats never change; without
// one, the player's dats are patched and nothing of root's is left in the
// installation.
TEST_F(DataPatchE2e, AnElevatedRunPatchesThePlayersDatsAsThePlayerAndNoneOfRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t player = 65534;
    const struct {
        const char* what;
        int plant; // 0: none
    } rows[] = {{"no plant", 0}, {"the player's link at a dat file", 1},
        {"gamedata.ini naming a folder of root's", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        const fs::path victim = m_dir / "victim"; // root's copy of the dats
        fs::create_directories(victim);
        chmod(m_dir.c_str(), 0755);
        chmod(s_root.c_str(), 0755);
        for (const std::string& name : kAllFiles)
            fs::copy_file(m_install + "/data/" + name, victim / name);
        for (const auto& entry : fs::recursive_directory_iterator(m_install))
            ASSERT_EQ(lchown(entry.path().c_str(), player, player), 0);
        ASSERT_EQ(lchown(m_install.c_str(), player, player), 0);
        const auto image = [&] {
            std::map<std::string, Bytes> files;
            for (const auto& entry : fs::directory_iterator(victim))
                files[entry.path().filename().string()] = ReadAll(entry.path().string());
            return files;
        };
        const std::map<std::string, Bytes> before = image();
        ASSERT_TRUE(testsupport::AsUser(player, [&] {
            switch (row.plant) {
            case 1:
                return unlink((m_install + "/data/client_local_English.dat").c_str()) == 0 &&
                    symlink((victim / "client_local_English.dat").c_str(),
                        (m_install + "/data/client_local_English.dat").c_str()) == 0;
            case 2: {
                const std::string settings = "[datafiles]\ndatfilePath=" + victim.string() + "\n";
                WriteAll(m_install + "/gamedata.ini", Bytes(settings.begin(), settings.end()));
                return true;
            }
            default: return true;
            }
        }));
        StartOperator();
        const testsupport::ProcessResult r = Run();
        EXPECT_TRUE(image() == before) << "root's dats changed\n" << r.output;
        std::vector<std::string> rootOwned;
        for (const auto& entry : fs::recursive_directory_iterator(m_install)) {
            struct stat st { };
            if (lstat(entry.path().c_str(), &st) == 0 && st.st_uid == 0)
                rootOwned.push_back(entry.path().string());
        }
        EXPECT_EQ(rootOwned, std::vector<std::string>()) << "nothing of root's in the player's installation";
        if (row.plant == 0) {
            EXPECT_EQ(r.exitStatus, 0) << r.output;
            EXPECT_TRUE(Holds(r.output, "Data patching complete.\n")) << r.output;
            m_scenario.ExpectPatched();
        } else {
            EXPECT_EQ(r.exitStatus, 1) << r.output;
        }
    }
}

// The installation lies in a folder all may write (not sticky), or below a
// folder of ours there: another local user renames the folder the run held
// aside and puts a link to root's other installation at its name while the
// run works (stopped once it holds its folders for the data check). The
// dat library then works in the installation the run held, never where the
// link leads: root's other dats never change.
TEST_F(DataPatchE2e, AFolderSwappedForALinkOnceHeldNeverTakesTheDataPatchElsewhere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t other = 65534;
    const struct {
        const char* what;
        const char* app; // below m_dir/open
        const char* swapped; // the name renamed aside and linked
    } rows[] = {{"the installation's own name", "game", "game"}, {"a folder on the way", "way/game", "way"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        const fs::path open = m_dir / "open";
        const fs::path victims = m_dir / "victims"; // root's, with root's other installation
        fs::create_directories(open);
        OpenTheWayTo(open);
        chmod(open.c_str(), 0777);
        const fs::path app = open / row.app;
        fs::create_directories(app.parent_path());
        fs::rename(m_install, app);
        m_install = app.string();
        fs::create_directories(victims);
        fs::copy(app, victims / "game", fs::copy_options::recursive);
        const std::map<std::string, Bytes> before = FilesBelow(victims);
        StartOperator();
        const fs::path swapped = open / row.swapped;
        const fs::path target = std::string(row.swapped) == "way" ? victims : victims / "game";
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {"ELD_TEST_STOP_AT=folders-held:1"};
        std::vector<std::string> argv = Argv();
        argv.push_back("-dataonly");
        testsupport::ChildProcess child(argv, setup);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(testsupport::WaitUntilStopped(child.Pid(), std::chrono::seconds(30))) << child.Finish();
        ASSERT_TRUE(testsupport::AsUser(other, [&] {
            const std::string moved = swapped.string() + ".moved";
            return rename(swapped.c_str(), moved.c_str()) == 0 &&
                symlink(target.c_str(), swapped.c_str()) == 0;
        }));
        kill(child.Pid(), SIGCONT);
        const std::string output = child.Finish();
        EXPECT_TRUE(FilesBelow(victims) == before) << "root's other installation changed\n" << output;
        EXPECT_EQ(testsupport::ExitStatusOf(child.WaitStatus()), 0) << output;
        EXPECT_TRUE(Holds(output, "Data patching complete.\n")) << output;
    }
}

// Without /proc (a container or chroot that mounts none) the run cannot
// give the dat library the installation it holds: it refuses, naming the
// folder and why, and no dat changes, rather than say the dats are missing
// or let the library reach the folder by its path again.
TEST_F(DataPatchE2e, WithoutProcTheDataPatchIsRefusedNamingTheFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a file system of its own at /proc";
    const std::map<std::string, Bytes> image = m_scenario.DatImage();
    StartOperator();
    const testsupport::ProcessResult r = Run(false, "", [] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    });
    if (r.exitStatus == 120)
        GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_FALSE(Holds(r.output, "Data patching complete.")) << r.output;
    EXPECT_TRUE(m_scenario.DatImage() == image);
    const Bytes log = ReadAll((s_root / "XDG_DATA_HOME" / "Eldavorn" / "Fettle.log").string());
    EXPECT_TRUE(Holds(std::string(log.begin(), log.end()),
        "Refusing the data check of <" + m_install +
            ">: the held folder cannot be reached as /proc/self/fd/"))
        << r.output;
    EXPECT_TRUE(ItemGets().empty()) << r.output;
}

// gamedata.ini may name the dat folder by a full path, or one climbing out
// of the installation: the dat library then works in a folder outside the
// one the run holds. Run as root on root's installation, such a folder in a
// shared place that another local user made, put a link at, or that others
// may write, is refused naming it, and nothing there changes; a folder of
// root's named by its full path still serves.
TEST_F(DataPatchE2e, ADatFolderOutsideTheInstallationIsRootsOwnOrRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t other = 65534;
    enum Plant {
        kNone,
        kTheirFolder,
        kTheirLink,
        kOpenToAll,
        kClimbsOut
    };
    const struct {
        const char* what;
        Plant plant;
    } rows[] = {{"root's own folder named by its full path", kNone},
        {"another user's folder in a shared place", kTheirFolder},
        {"another user's link in a shared place to root's other dats", kTheirLink},
        {"root's folder there that others may write", kOpenToAll},
        {"a folder above the installation", kClimbsOut}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        const fs::path open = m_dir / "open"; // a shared place (as /tmp)
        const fs::path victim = m_dir / "victim"; // root's other dats
        fs::create_directories(open);
        chmod(open.c_str(), 01777);
        OpenTheWayTo(m_dir);
        fs::copy(m_install + "/data", victim);
        const fs::path named = row.plant == kClimbsOut ? m_dir / "data" : open / "dats";
        std::string setting = named.string();
        switch (row.plant) {
        case kNone: setting = m_install + "/data"; break;
        case kTheirFolder:
            fs::copy(m_install + "/data", named);
            for (const auto& entry : fs::recursive_directory_iterator(named))
                ASSERT_EQ(lchown(entry.path().c_str(), other, other), 0);
            ASSERT_EQ(lchown(named.c_str(), other, other), 0);
            break;
        case kTheirLink:
            ASSERT_TRUE(
                testsupport::AsUser(other, [&] { return symlink(victim.c_str(), named.c_str()) == 0; }));
            break;
        case kOpenToAll:
            fs::copy(m_install + "/data", named);
            chmod(named.c_str(), 0777);
            break;
        case kClimbsOut:
            fs::copy(m_install + "/data", named);
            setting = "../data";
            break;
        }
        const std::string settings = "[datafiles]\ndatfilePath=" + setting + "\n";
        WriteAll(m_install + "/gamedata.ini", Bytes(settings.begin(), settings.end()));
        const std::map<std::string, Bytes> victimBefore = FilesBelow(victim);
        const std::map<std::string, Bytes> namedBefore = FilesBelow(named);
        StartOperator();
        const testsupport::ProcessResult r = Run();
        EXPECT_TRUE(FilesBelow(victim) == victimBefore) << "root's other dats changed\n" << r.output;
        if (row.plant == kNone) {
            EXPECT_EQ(r.exitStatus, 0) << r.output;
            m_scenario.ExpectPatched();
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(FilesBelow(named) == namedBefore) << "the dats there changed\n" << r.output;
        EXPECT_TRUE(ItemGets().empty()) << r.output;
        const Bytes log = ReadAll((s_root / "XDG_DATA_HOME" / "Eldavorn" / "KVXFettle.log").string());
        EXPECT_TRUE(Holds(std::string(log.begin(), log.end()), "Refusing the dat folder <")) << r.output;
        EXPECT_TRUE(Holds(std::string(log.begin(), log.end()), named.filename().string() + "> that"))
            << r.output;
    }
}

// Root runs the data patch with the player's HOME and XDG_DATA_HOME kept
// (as sudo setups do), and gamedata.ini puts the overlays in %HOME%. On
// root's installation the overlay folder is the player's, not the run's:
// the dat set is refused naming it. On the player's installation (an
// elevated run) the patch completes, the overlays and both logs (the
// client's and the dat library's, which starts its log as root) made as the
// player. Either way nothing of root's is left in a folder the player owns.
TEST_F(DataPatchE2e, OverlaysInThePlayersHomeKeptAreThePlayersOrRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t player = 65534;
    const struct {
        const char* what;
        bool playersInstallation;
    } rows[] = {{"root's installation", false}, {"the player's installation (an elevated run)", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        const fs::path home = m_dir / "player";
        fs::create_directories(home / "ovl");
        fs::create_directories(home / "data");
        OpenTheWayTo(m_dir);
        const std::string settings =
            "[datafiles]\ndatfilePath=data\noverlayPath=%HOME%/ovl\ncreateOverlay=1\n";
        WriteAll(m_install + "/gamedata.ini", Bytes(settings.begin(), settings.end()));
        std::vector<fs::path> players = {home};
        if (row.playersInstallation)
            players.push_back(m_install);
        for (const fs::path& top : players) {
            for (const auto& entry : fs::recursive_directory_iterator(top))
                ASSERT_EQ(lchown(entry.path().c_str(), player, player), 0);
            ASSERT_EQ(lchown(top.c_str(), player, player), 0);
        }
        const std::map<std::string, Bytes> image = m_scenario.DatImage();
        const std::string oldHome = std::getenv("HOME");
        const std::string oldData = std::getenv("XDG_DATA_HOME");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        StartOperator();
        const testsupport::ProcessResult r = Run();
        setenv("HOME", oldHome.c_str(), 1);
        setenv("XDG_DATA_HOME", oldData.c_str(), 1);
        std::vector<std::string> notTheirs;
        for (const fs::path& top : players) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                struct stat st { };
                if (lstat(entry.path().c_str(), &st) == 0 && st.st_uid != player)
                    notTheirs.push_back(entry.path().string());
            }
        }
        EXPECT_EQ(notTheirs, std::vector<std::string>()) << "nothing of root's in the player's folders\n"
                                                         << r.output;
        for (const char* log : {"KVXFettle.log", "Fettle.log"})
            EXPECT_TRUE(fs::exists(home / "data" / "Eldavorn" / log)) << log;
        if (row.playersInstallation) {
            EXPECT_EQ(r.exitStatus, 0) << r.output;
            EXPECT_TRUE(Holds(r.output, "Data patching complete.\n")) << r.output;
            EXPECT_FALSE(fs::is_empty(home / "ovl")) << "the overlays the settings ask for";
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(m_scenario.DatImage() == image);
        const Bytes log = ReadAll((home / "data" / "Eldavorn" / "KVXFettle.log").string());
        EXPECT_TRUE(
            Holds(std::string(log.begin(), log.end()), "Refusing the dat folder <" + (home / "ovl").string()))
            << r.output;
    }
}

// The installation named on the command line is not there when the data
// check holds its folders, in a shared place (sticky, as /tmp): another local
// user makes a folder of theirs at its name, with dats, before the dat
// library looks. The library never works in it: the check reads none of
// their dats (it did: the server was told their state), and none changes.
TEST_F(DataPatchE2e, AnInstallationPlantedAfterTheCheckFoundNoneIsNeverPatched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t other = 65534;
    const fs::path open = m_dir / "open";
    fs::create_directories(open);
    OpenTheWayTo(open);
    chmod(open.c_str(), 01777);
    const fs::path theirs = open / "stash"; // what they will put there
    fs::rename(m_install, theirs);
    for (const auto& entry : fs::recursive_directory_iterator(theirs))
        ASSERT_EQ(lchown(entry.path().c_str(), other, other), 0);
    ASSERT_EQ(lchown(theirs.c_str(), other, other), 0);
    m_install = (open / "game").string();
    const std::map<std::string, Bytes> before = FilesBelow(theirs);
    StartOperator();
    testsupport::ProcessSetup setup;
    setup.extraEnvironment = {"ELD_TEST_STOP_AT=folders-held:1"};
    std::vector<std::string> argv = Argv();
    argv.push_back("-dataonly");
    testsupport::ChildProcess child(argv, setup);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(testsupport::WaitUntilStopped(child.Pid(), std::chrono::seconds(30))) << child.Finish();
    ASSERT_TRUE(testsupport::AsUser(other, [&] { return rename(theirs.c_str(), m_install.c_str()) == 0; }));
    kill(child.Pid(), SIGCONT);
    const std::string output = child.Finish();
    EXPECT_TRUE(FilesBelow(m_install) == before) << "their dats changed\n" << output;
    EXPECT_FALSE(Holds(output, "Data patching complete.")) << output;
    EXPECT_FALSE(Holds(output, "bytes to download")) << "the check read their dats\n" << output;
    const Bytes log = ReadAll((s_root / "XDG_DATA_HOME" / "Eldavorn" / "Fettle.log").string());
    EXPECT_TRUE(Holds(std::string(log.begin(), log.end()),
        "patching manager in <" + m_install + ">: the folder is not there"))
        << output;
}

} // namespace

// The managers killed at every failpoint of a data patch. A child process
// runs the patch client's call sequence (Init, GetIterationList,
// LoadIterationResponse, the iteration names and values, WriteHistory and
// its commit, StoreForwardIteration of each download, Shutdown) on the
// forward or the patch-time manager of the failpoint build, against the
// operator's `dat_iterations` answer (tests/operator/datiter.py answer), and
// is killed with SIGKILL at one failpoint. After every kill: each dat file
// opens and checks clean, every recorded iteration has all its records with
// their bytes, every complete stored item that is gone has its iteration
// recorded, and no incomplete item was applied. Runs without a kill then
// reach the logical content of the uncrashed runs.
//
// The scenario: run A (forward manager, as with -noapply) stores general 12
// (enciphered; ids in both files of the compound general dat) and English 3
// (plain; the ids leave one record out) in bindat; run B (patch-time
// manager), after the server published general 13 (plain, a download) and
// cell 7 (record only), commits the stored items and applies general 13.
//
// The table kills once at every named point; then KVXFETTLE_CRASH_SOAK_KILLS
// (default 12, 6 under the sanitizers) kills at events drawn from a seed,
// printed, and replayed from
// KVXFETTLE_CRASH_SOAK_SEED. The long soak is a documented command
// (docs/dat-storage.md), not part of CI.
//
// The growth soak: the general dat, opened through the dat set with a
// maximum file size of the test build (9 MiB: about 900 KiB of records a
// file), takes 16 items of about 300 KiB (new records, a record rewritten
// larger, a purge) and grows through at least three extension files, killed
// again and again at seeded journal and extension-file points, each run
// going on from what the last kill left. After every kill the archive opens
// read-only and writable, datcheck finds every file clean and no record of a
// recorded iteration is lost; the end is the uncrashed run's.

#include "ControllerTestUtil.h"
#include "ItemTestUtil.h"
#include "ManagerTestUtil.h"

#include "DatSetTestHooks.h"
#include "JournalFailpoint.h"
#include "LookasideFailpoint.h"
#include "ManagerFailpoint.h"
#include "testsupport/ChildProcess.h"

#include "kvxfettle/DatManagers.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/IterationSet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace fs = std::filesystem;

namespace {

const uint8_t kProductStamp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int64_t kGeneralValue = 0x1122334455667788; // general 12 is enciphered under it
constexpr int64_t kCellValue = 77;

// One iteration of the scenario: its item (none for a record) and the data
// ids the server sends with it.
struct Iteration {
    const char* name; // the manager's iteration name, also the item file's
    uint64_t identity;
    int32_t iteration;
    bool record; // recorded only
    int64_t value;
    std::vector<uint32_t> ids;
    std::vector<RecordSpec> records;
    std::vector<uint32_t> purge;
};

const std::vector<Iteration>& Scenario()
{
    static const std::vector<Iteration> iterations = {
        // Record 101 and the purged 102 live in the extension file.
        {"client_general.dat-12", kGeneral, 12, false, kGeneralValue, {3, 8, 101},
            {{101, RecordPayload(101, 12, 3000), 2}, {3, RecordPayload(3, 12, 250), 2},
                {8, RecordPayload(8, 12, 400), 5, true}},
            {2, 102}},
        {"client_local_English.dat-3", kEnglish, 3, false, -1, {1, 9},
            {{1, RecordPayload(1, 3, 90), 4}, {2, RecordPayload(2, 3, 80), 4},
                {9, RecordPayload(9, 3, 60), 4}},
            {}},
        {"client_general.dat-13", kGeneral, 13, false, -1, {5, 103},
            {{5, RecordPayload(5, 13, 700), 2}, {103, RecordPayload(103, 13, 2500), 2}}, {1}},
        {"client_cell.dat-7", kCell, 7, true, kCellValue, {}, {}, {}},
    };
    return iterations;
}

// Run A publishes the first two iterations; run B all four.
constexpr size_t kRunAIterations = 2;

const std::vector<std::string> kDatNames = {
    "client_general.dat", "client_cell.dat", "client_local_English.dat", "client_local_DE.dat"};
const std::vector<std::string> kAllFiles = {"client_general.dat", "client_general_aux_1.datx",
    "client_cell.dat", "client_local_English.dat", "client_local_DE.dat"};

const char* DatOf(uint64_t identity)
{
    return identity == kGeneral ? "client_general.dat"
        : identity == kCell     ? "client_cell.dat"
        : identity == kEnglish  ? "client_local_English.dat"
                                : "client_local_DE.dat";
}

std::string HexIdentity(uint64_t identity)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(identity));
    return text;
}

// ---- the kill points ----

// Every failpoint passage is an event: a source, its point and (for the
// journal) its count.
enum Source : uint32_t {
    kJournal = 1,
    kLookaside = 2,
    kManager = 3,
};
uint32_t EventCode(Source source, uint32_t point, uint32_t count = 0)
{
    return source << 24 | point << 16 | (count & 0xFFFF);
}

std::string EventText(uint32_t code)
{
    static const char* const kJournalPoints[] = {"BeforeJournalWrite", "AfterDirectWrite", "AfterDirectSync",
        "AfterJournalSync", "AfterMarkerSet", "AfterRangeApplied", "AfterMarkerClear", "BetweenArchiveFiles",
        "ExtensionFileCreated", "ExtensionFileWritten", "ExtensionFileAdded", "OverlayMade",
        "OverlayRenamed"};
    static const char* const kManagerPoints[] = {
        "AfterPurgePhase", "AfterRecordIterations", "AfterApplyItem", "AfterItemFlush"};
    const uint32_t source = code >> 24;
    const uint32_t point = (code >> 16) & 0xFF;
    const uint32_t count = code & 0xFFFF;
    if (source == kJournal && point < std::size(kJournalPoints))
        return std::string(kJournalPoints[point]) + " " + std::to_string(count);
    if (source == kManager && point < std::size(kManagerPoints))
        return kManagerPoints[point];
    if (source == kLookaside)
        return "inside SaveItem";
    return "event " + std::to_string(code);
}

// The child's state: events seen, the one to die at, where the census goes.
uint64_t g_events = 0;
uint64_t g_killAt = 0;
int g_censusFd = -1;

void Event(uint32_t code)
{
    ++g_events;
    if (g_censusFd >= 0)
        (void)!::write(g_censusFd, &code, sizeof code);
    if (g_events == g_killAt)
        ::raise(SIGKILL);
}

void OnJournal(JournalFailpoint point, uint32_t count)
{
    Event(EventCode(kJournal, static_cast<uint32_t>(point), count));
}
void OnLookaside()
{
    Event(EventCode(kLookaside, 0));
}
void OnManager(ManagerFailpoint point)
{
    Event(EventCode(kManager, static_cast<uint32_t>(point)));
}

// Runs `body` in a child process with every failpoint hook set, killed at
// its `killAt`th failpoint passage (0: never); with `census`, the child's
// events go there. The child exits with `body`'s result, which must be 0.
// True when it was killed.
bool RunKillable(
    uint64_t killAt, std::vector<uint32_t>* census, const std::function<int()>& body, const char* what)
{
    int events[2] = {-1, -1};
    if (census && ::pipe(events) != 0) {
        ADD_FAILURE() << "pipe";
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork";
        return false;
    }
    if (child == 0) {
        if (census) {
            ::close(events[0]);
            g_censusFd = events[1];
        }
        g_events = 0;
        g_killAt = killAt;
        SetJournalFailpointHook(OnJournal);
        SetLookasideFailpointHook(OnLookaside);
        SetManagerFailpointHook(OnManager);
        ::_exit(body());
    }
    if (census) {
        ::close(events[1]);
        uint32_t code = 0;
        while (::read(events[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code))
            census->push_back(code);
        ::close(events[0]);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "waitpid";
        return false;
    }
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_NE(killAt, 0u) << what << " died of signal " << WTERMSIG(status);
        return true;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << what << " failed at step " << WEXITSTATUS(status);
    return false;
}

// ---- the client ----

enum class Pass {
    A, // forward manager, the first two iterations
    B, // patch-time manager, all four
};

// The patch client's call sequence; an exit code other than 0 says which
// step failed.
int RunClient(Pass run, const std::string& folder, const Bytes& expectedState, const Bytes& responseBytes,
    const std::string& items)
{
    void* made = nullptr;
    if (FAILED(CreateDatManager(run == Pass::A ? IID_IForwardPatchingManager : IID_IPatchtimeManager, &made)))
        return 10;
    auto* manager = static_cast<IForwardPatchingManager*>(made);
    if (FAILED(manager->Init(U16(folder).c_str(), "English", 0, kProductStamp)))
        return 11;
    IOEBuffer* list = nullptr;
    if (FAILED(manager->GetIterationList(&list)))
        return 12;
    const Bytes state(list->GetData(), list->GetData() + list->GetSize());
    list->Release();
    if (state != expectedState)
        return 13; // the answer was made for another state
    TestBuffer response(responseBytes);
    if (FAILED(manager->LoadIterationResponse(&response)))
        return 14;
    uint32_t count = 0;
    if (FAILED(manager->GetIterationCount(&count)))
        return 15;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        char name[260] = {};
        if (FAILED(manager->GetIterationName(i, name, sizeof name)))
            return 16;
        names.emplace_back(name);
        (void)manager->GetIterationValue(i);
    }
    RecordingSink sink;
    if (FAILED(manager->WriteHistory(&sink, nullptr)) || !sink.WaitDone())
        return 17;
    // The commit's own failure does not stop the downloads (as in the client).
    for (const std::string& name : names) {
        TestBuffer data(ReadAll(items + "/" + name + ".item"));
        if (FAILED(manager->StoreForwardIteration(name.c_str(), &data, nullptr)))
            return 18;
    }
    (void)manager->Shutdown();
    manager->Release();
    return 0;
}

// ---- what the tests look at ----

struct DatView {
    LogicalDat logical;
    std::optional<GUID> product;
    friend bool operator==(const DatView&, const DatView&) = default;
};
using InstallView = std::map<std::string, DatView>;

std::optional<GUID> ProductStampOf(const std::string& folder, const std::string& name)
{
    auto con = OpenDat(folder, name.c_str(), kDatOpenReadOnly | kDatOpenJournaled);
    GUID stamp{};
    if (!con || !con->ReadProductStamp(stamp))
        return std::nullopt;
    return stamp;
}

// Every dat's records, iteration set and product stamp (record times and
// set GUIDs aside), with the names of the items left in bindat.
struct Outcome {
    InstallView dats;
    std::set<std::string> bindat;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome OutcomeOf(const std::string& folder)
{
    Outcome outcome;
    for (const std::string& name : kDatNames) {
        DatView& view = outcome.dats[name];
        view.logical = LogicalOf(folder, name.c_str());
        view.product = ProductStampOf(folder, name);
    }
    for (const auto& entry : fs::directory_iterator(folder + "/bindat"))
        outcome.bindat.insert(entry.path().filename().string());
    return outcome;
}

std::string Describe(const Outcome& outcome)
{
    std::string text;
    for (const auto& [name, view] : outcome.dats)
        text += name + (view.product ? " stamped\n" : " not stamped\n") + Describe(view.logical) + "\n";
    text += "bindat:";
    for (const std::string& item : outcome.bindat)
        text += " " + item;
    return text;
}

// A stored item and whether its state was "complete" (-2).
std::map<std::string, bool> StoredItems(const std::string& folder)
{
    std::map<std::string, bool> items;
    for (const auto& entry : fs::directory_iterator(folder + "/bindat")) {
        const Bytes bytes = ReadAll(entry.path().string());
        int64_t state = 0;
        if (bytes.size() >= 12)
            std::memcpy(&state, bytes.data() + 4, 8);
        std::string name = entry.path().filename().string();
        name.resize(name.size() - 4); // ".bin"
        items[name] = state == -2;
    }
    return items;
}

class CrashSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_items = dir.File("items");
        fs::create_directories(m_items);
        std::vector<ItemSpec> specs;
        for (const Iteration& it : Scenario()) {
            if (it.record)
                continue;
            ItemSpec spec;
            spec.name = it.name;
            spec.identity = it.identity;
            spec.records = it.records;
            spec.purge = it.purge;
            spec.keyValue = it.value;
            specs.push_back(spec);
        }
        (void)BuildItems(m_items, specs);
        for (const Pass run : {Pass::A, Pass::B})
            WriteAnswer(run);
        m_reference = dir.File("reference");
        BuildScenarioInstall(m_reference);
        ASSERT_NO_FATAL_FAILURE(Census(Pass::A, m_eventsA));
        ASSERT_NO_FATAL_FAILURE(Census(Pass::B, m_eventsB));
        m_uncrashed = OutcomeOf(m_reference);
        BuildScenarioInstall(dir.File("install"));
        for (const std::string& name : kDatNames)
            m_install[name] = LogicalOf(dir.File("install"), name.c_str());
        ASSERT_TRUE(m_uncrashed.bindat.empty()) << Describe(m_uncrashed);
        ASSERT_EQ(
            m_uncrashed.dats.at("client_general.dat").logical.iterations, std::vector<int32_t>({12, 13}));
        ASSERT_EQ(m_uncrashed.dats.at("client_cell.dat").logical.iterations, std::vector<int32_t>({7}));
    }

    // The install: the compound general dat (records 1..3 in client_general.dat,
    // 101..103 in its extension file), cell, English and DE (records 1..3),
    // an empty bindat.
    void BuildScenarioInstall(const std::string& folder)
    {
        fs::remove_all(folder);
        BuildInstall(folder);
        fs::remove(folder + "/client_general.dat");
        BuildItemArchive(folder);
    }

    // The operator's dat_iterations object of a run.
    void WriteAnswer(Pass run)
    {
        const size_t count = run == Pass::A ? kRunAIterations : Scenario().size();
        std::string text = "{\"iterations\": [";
        for (size_t i = 0; i < count; ++i) {
            const Iteration& it = Scenario()[i];
            text += std::string(i ? ", " : "") + "{\"identity\": \"" + HexIdentity(it.identity) +
                "\", \"iteration\": " + std::to_string(it.iteration) + ", \"kind\": \"" +
                (it.record ? "record" : "download") + "\", \"value\": " + std::to_string(it.value);
            if (!it.record) {
                text += ", \"item\": \"items/" + std::string(it.name) + ".item\", \"ids\": [";
                for (size_t k = 0; k < it.ids.size(); ++k)
                    text += (k ? ", " : "") + std::to_string(it.ids[k]);
                text += "]";
            }
            text += "}";
        }
        text += "]}";
        WriteAll(AnswerPath(run), Bytes(text.begin(), text.end()));
    }
    std::string AnswerPath(Pass run) const
    {
        return dir.File(run == Pass::A ? "answer-a.json" : "answer-b.json");
    }

    // The state the run's manager reports for the install now (taken by a
    // manager of this process, closed again) and the operator's answer to it;
    // `empty` tells whether the answer lists nothing at all.
    void Exchange(Pass run, const std::string& folder, Bytes& state, Bytes& response, bool* empty = nullptr)
    {
        void* made = nullptr;
        ASSERT_EQ(
            CreateDatManager(run == Pass::A ? IID_IForwardPatchingManager : IID_IPatchtimeManager, &made),
            S_OK);
        auto* manager = static_cast<IForwardPatchingManager*>(made);
        ASSERT_EQ(manager->Init(U16(folder).c_str(), "English", 0, kProductStamp), S_OK);
        IOEBuffer* list = nullptr;
        ASSERT_EQ(manager->GetIterationList(&list), S_OK);
        state.assign(list->GetData(), list->GetData() + list->GetSize());
        list->Release();
        (void)manager->Shutdown();
        manager->Release();
        WriteAll(dir.File("state.bin"), state);
        const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        const testsupport::ProcessResult result =
            testsupport::RunProcess({"/usr/bin/python3", std::string(source) + "/tests/operator/datiter.py",
                "answer", dir.File("state.bin"), AnswerPath(run), dir.File("response.bin")});
        ASSERT_EQ(result.exitStatus, 0) << result.output;
        response = ReadAll(dir.File("response.bin"));
        if (empty) {
            const std::string& plan = result.output;
            *empty = plan.find("\"downloads\": []") != std::string::npos &&
                plan.find("\"records\": []") != std::string::npos &&
                plan.find("\"stored\": []") != std::string::npos;
        }
    }

    // Runs the client in a child, killed at its `killAt`th event (0: never);
    // with `census`, the child's events go there. True when it was killed.
    bool RunChild(
        Pass run, const std::string& folder, uint64_t killAt, std::vector<uint32_t>* census = nullptr)
    {
        Bytes state, response;
        Exchange(run, folder, state, response);
        if (::testing::Test::HasFatalFailure())
            return false;
        return RunKillable(
            killAt, census, [&] { return RunClient(run, folder, state, response, m_items); }, "the client");
    }

    void Census(Pass run, std::vector<uint32_t>& events)
    {
        EXPECT_FALSE(RunChild(run, m_reference, 0, &events));
        ASSERT_FALSE(events.empty());
    }

    // Every id the install or the scenario gives the dat `name` reads as the
    // newest recorded iteration that wrote or purged it left it (the
    // install counts as recorded), or as a later iteration not recorded yet
    // leaves it (records without their iteration): never older.
    void ExpectNewestRecorded(DiskCon& con, const std::string& name, const std::vector<int32_t>& recorded)
    {
        auto isRecorded = [&](int32_t iteration) {
            return iteration == 0 || std::find(recorded.begin(), recorded.end(), iteration) != recorded.end();
        };
        // Per id, in iteration order: the iteration and what it leaves.
        std::map<uint32_t, std::vector<std::pair<int32_t, std::optional<Bytes>>>> touches;
        for (const auto& [id, record] : m_install.at(name).records)
            touches[id].emplace_back(0, record.bytes);
        for (const Iteration& it : Scenario()) {
            if (DatOf(it.identity) != name)
                continue;
            // An item's application removes the old records of its ids (the
            // server's) and its purges in the commit that stores its records.
            for (const uint32_t id : it.ids)
                touches[id].emplace_back(it.iteration, std::nullopt);
            for (const uint32_t id : it.purge)
                touches[id].emplace_back(it.iteration, std::nullopt);
            for (const RecordSpec& record : it.records) {
                if (std::find(it.ids.begin(), it.ids.end(), record.id) != it.ids.end())
                    touches[record.id].emplace_back(it.iteration, record.payload);
            }
        }
        for (const auto& [id, list] : touches) {
            size_t newest = 0;
            for (size_t k = 0; k < list.size(); ++k)
                newest = isRecorded(list[k].first) ? k : newest;
            const std::optional<Bytes> seen = Load(con, id);
            bool allowed = false;
            for (size_t k = newest; k < list.size(); ++k)
                allowed = allowed || seen == list[k].second;
            EXPECT_TRUE(allowed) << name << " record " << id << " reads "
                                 << (seen ? std::to_string(seen->size()) + " bytes" : "absent")
                                 << ", not as iteration " << list[newest].first << " or a later one left it";
        }
    }

    // What must hold right after a kill, before anything else opens the dats.
    void CheckKilledState(const std::string& folder, const std::map<std::string, bool>& storedBefore)
    {
        std::map<std::string, std::vector<int32_t>> recorded;
        for (const std::string& name : kDatNames) {
            int32_t error = 0;
            auto con = OpenCompound(folder, name.c_str(), kArchiveFlags, &error);
            ASSERT_NE(con, nullptr) << name << " does not open: " << error;
            IterationSet set;
            EXPECT_TRUE(con->GetIterations(set));
            set.SortUnique();
            recorded[name] = set.Numbers();
            ExpectNewestRecorded(*con, name, set.Numbers());
            EXPECT_TRUE(con->CloseFile());
        }
        EXPECT_EQ(CheckFiles(folder, kAllFiles), "");
        const std::map<std::string, bool> storedAfter = StoredItems(folder);
        for (const auto& [name, complete] : storedBefore) {
            const Iteration* it = nullptr;
            for (const Iteration& candidate : Scenario())
                it = candidate.name == name ? &candidate : it;
            ASSERT_NE(it, nullptr) << name;
            const auto& numbers = recorded[DatOf(it->identity)];
            const bool isRecorded = std::find(numbers.begin(), numbers.end(), it->iteration) != numbers.end();
            if (complete && !storedAfter.contains(name)) {
                EXPECT_TRUE(isRecorded) << name << " was deleted before its iteration was durable";
            }
            if (!complete) {
                EXPECT_FALSE(isRecorded) << name << " was applied though incomplete";
            }
        }
    }

    // Kills run `run` at its `killAt`th event, checks the state, then runs
    // without a kill until the operator has nothing more to send, and
    // compares with the uncrashed runs.
    void KillAndRecover(Pass run, uint64_t killAt, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::string folder = dir.File("work");
        BuildScenarioInstall(folder);
        if (run == Pass::B) {
            EXPECT_FALSE(RunChild(Pass::A, folder, 0));
        }
        const std::map<std::string, bool> storedBefore = StoredItems(folder);
        ASSERT_TRUE(RunChild(run, folder, killAt)) << "the client was not killed";
        ASSERT_NO_FATAL_FAILURE(CheckKilledState(folder, storedBefore));
        if (run == Pass::A) {
            EXPECT_FALSE(RunChild(Pass::A, folder, 0));
        }
        // An item cut short in bindat is refused and deleted by one commit;
        // the server sends it again to the next.
        bool empty = false;
        for (int pass = 0; pass < 3 && !empty; ++pass) {
            EXPECT_FALSE(RunChild(Pass::B, folder, 0));
            Bytes state, response;
            ASSERT_NO_FATAL_FAILURE(Exchange(Pass::B, folder, state, response, &empty));
        }
        EXPECT_TRUE(empty) << "the operator still has iterations to send";
        const Outcome outcome = OutcomeOf(folder);
        // A kill after the forced flush and before DeleteItem leaves the item
        // in bindat with its iteration recorded: the server never lists that
        // iteration again, so the item stays (harmless; not logical content).
        for (const std::string& left : outcome.bindat) {
            bool recorded = false;
            for (const Iteration& it : Scenario()) {
                if (left != std::string(it.name) + ".bin")
                    continue;
                const auto& numbers = outcome.dats.at(DatOf(it.identity)).logical.iterations;
                recorded = std::find(numbers.begin(), numbers.end(), it.iteration) != numbers.end();
            }
            EXPECT_TRUE(recorded) << left << " is left in bindat without its iteration recorded";
        }
        EXPECT_TRUE(outcome.dats == m_uncrashed.dats) << "after the reruns:\n"
                                                      << Describe(outcome) << "\nuncrashed:\n"
                                                      << Describe(m_uncrashed);
        EXPECT_EQ(CheckFiles(folder, kAllFiles), "");
    }

    // The ordinal (1-based) of the first event of run B matching `match`
    // from the event `from` on; 0 when there is none.
    static uint64_t Find(
        const std::vector<uint32_t>& events, const std::function<bool(uint32_t)>& match, uint64_t from = 1)
    {
        for (uint64_t i = from; i <= events.size(); ++i) {
            if (match(events[i - 1]))
                return i;
        }
        return 0;
    }

    ScratchDir dir;
    std::string m_items;
    std::string m_reference;
    std::vector<uint32_t> m_eventsA;
    std::vector<uint32_t> m_eventsB;
    Outcome m_uncrashed;
    std::map<std::string, LogicalDat> m_install; // each dat as the install has it
};

// The number of seeded kills: `variable` when set, else `normal`, and half
// of it under the sanitizers (which are there for memory faults and run
// each kill several times slower; the seed differs from run to run).
uint64_t SoakKills(const char* variable, uint64_t normal)
{
    if (const char* text = std::getenv(variable))
        return std::strtoull(text, nullptr, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return normal / 2;
#else
    return normal;
#endif
}

bool IsPoint(uint32_t code, Source source, uint32_t point)
{
    return code >> 24 == source && ((code >> 16) & 0xFF) == point;
}

TEST_F(CrashSoak, EveryPointOnce)
{
    struct Kill {
        std::string what;
        Pass run;
        uint64_t at;
    };
    std::vector<Kill> kills;
    const auto manager = [](ManagerFailpoint point) {
        return [point](uint32_t code) { return IsPoint(code, kManager, static_cast<uint32_t>(point)); };
    };
    const auto journal = [](JournalFailpoint point) {
        return [point](uint32_t code) { return IsPoint(code, kJournal, static_cast<uint32_t>(point)); };
    };
    // The journal's points at the commit of the first stored item's forced
    // flush (the first commit after ApplyItem).
    const uint64_t applied = Find(m_eventsB, manager(ManagerFailpoint::AfterApplyItem));
    ASSERT_NE(applied, 0u);
    for (const JournalFailpoint point : {JournalFailpoint::BeforeJournalWrite,
             JournalFailpoint::AfterJournalSync, JournalFailpoint::AfterMarkerSet,
             JournalFailpoint::AfterRangeApplied, JournalFailpoint::AfterMarkerClear})
        kills.push_back({"item commit, " + EventText(EventCode(kJournal, static_cast<uint32_t>(point))),
            Pass::B, Find(m_eventsB, journal(point), applied)});
    // Between the general dat's two files in the first commit of an opening
    // that renews its set GUID: run A's product stamp, and in run B the
    // forced flush after the first stored item.
    kills.push_back({"between the general dat's files, run A's first commit", Pass::A,
        Find(m_eventsA, journal(JournalFailpoint::BetweenArchiveFiles))});
    kills.push_back({"between the general dat's files, run B's first item commit", Pass::B,
        Find(m_eventsB, journal(JournalFailpoint::BetweenArchiveFiles), applied)});
    kills.push_back(
        {"after the purge phase", Pass::B, Find(m_eventsB, manager(ManagerFailpoint::AfterPurgePhase))});
    for (uint64_t at = Find(m_eventsB, manager(ManagerFailpoint::AfterRecordIterations)); at != 0;
         at = Find(m_eventsB, manager(ManagerFailpoint::AfterRecordIterations), at + 1))
        kills.push_back({"after RecordIterations (event " + std::to_string(at) + ")", Pass::B, at});
    kills.push_back({"after ApplyItem, before the forced flush", Pass::B, applied});
    kills.push_back({"after the forced flush, before DeleteItem", Pass::B,
        Find(m_eventsB, manager(ManagerFailpoint::AfterItemFlush))});
    kills.push_back({"inside SaveItem", Pass::A,
        Find(m_eventsA, [](uint32_t code) { return IsPoint(code, kLookaside, 0); })});
    ASSERT_GE(kills.size(), 12u);
    for (const Kill& kill : kills) {
        ASSERT_NE(kill.at, 0u) << kill.what << ": the uncrashed runs never reach it";
        KillAndRecover(kill.run, kill.at, kill.what);
    }
}

TEST_F(CrashSoak, KillsAtSeededPoints)
{
    uint64_t seed = std::random_device{}();
    if (const char* text = std::getenv("KVXFETTLE_CRASH_SOAK_SEED"))
        seed = std::strtoull(text, nullptr, 0);
    const uint64_t kills = SoakKills("KVXFETTLE_CRASH_SOAK_KILLS", 12);
    std::cout << "crash soak: seed " << seed << " (replay: KVXFETTLE_CRASH_SOAK_SEED=" << seed << "), "
              << kills << " kills over " << m_eventsA.size() << " + " << m_eventsB.size() << " events"
              << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<uint64_t> draw(1, m_eventsA.size() + m_eventsB.size());
    for (uint64_t k = 0; k < kills; ++k) {
        const uint64_t n = draw(random);
        const bool inA = n <= m_eventsA.size();
        const uint64_t at = inA ? n : n - m_eventsA.size();
        const uint32_t code = inA ? m_eventsA[at - 1] : m_eventsB[at - 1];
        KillAndRecover(inA ? Pass::A : Pass::B, at,
            "seed " + std::to_string(seed) + " kill " + std::to_string(k + 1) + ": run " + (inA ? "A" : "B") +
                " event " + std::to_string(at) + " (" + EventText(code) + ")");
        if (HasFailure())
            break;
    }
}

// ---- the growth soak ----

constexpr uint32_t kGrowthItems = 16;
constexpr int32_t kGrowthFirst = 12;
constexpr uint32_t kGrowthRecords = 9; // new records an item
constexpr uint32_t kGrowthLength = 30000;
const char* const kGrowthDat = "client_general.dat";

// Item k (iteration kGrowthFirst + k): records 1000 (k + 1) + r, r = 1 ... 9;
// the first record of item k - 1 rewritten larger, that of item k - 2
// rewritten larger again (a record that moves twice); the second record of
// item k - 2 purged.
ItemSpec GrowthItem(uint32_t k)
{
    ItemSpec item;
    item.name = "general-" + std::to_string(kGrowthFirst + static_cast<int32_t>(k));
    item.identity = kGeneral;
    const auto iteration = static_cast<uint32_t>(kGrowthFirst) + k;
    for (uint32_t r = 1; r <= kGrowthRecords; ++r) {
        const uint32_t id = 1000 * (k + 1) + r;
        item.records.push_back({id, RecordPayload(id, iteration, kGrowthLength), 2});
    }
    if (k >= 1)
        item.records.push_back(
            {1000 * k + 1, RecordPayload(1000 * k + 1, iteration, kGrowthLength + 9000), 2});
    if (k >= 2)
        item.records.push_back(
            {1000 * (k - 1) + 1, RecordPayload(1000 * (k - 1) + 1, iteration, kGrowthLength + 18000), 2});
    if (k >= 2)
        item.purge.push_back(1000 * (k - 1) + 2);
    return item;
}

// The records after the first `applied` items, by the items alone.
std::map<uint32_t, Bytes> GrowthModel(uint32_t applied)
{
    std::map<uint32_t, Bytes> records;
    for (uint32_t k = 0; k < applied; ++k) {
        const ItemSpec item = GrowthItem(k);
        for (const uint32_t id : item.purge)
            records.erase(id);
        for (const RecordSpec& record : item.records)
            records[record.id] = record.payload;
    }
    return records;
}

class GrowthSoak : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
    }

    void SetUp() override
    {
        std::vector<ItemSpec> specs;
        for (uint32_t k = 0; k < kGrowthItems; ++k)
            specs.push_back(GrowthItem(k));
        m_items = BuildItems(dir.File("items"), specs);
        ASSERT_EQ(m_items.size(), kGrowthItems);
    }

    // The general dat as the install has it: records 1..3, no extension file.
    void Fresh(const std::string& folder)
    {
        fs::remove_all(folder);
        fs::create_directories(folder);
        CreateInstallDat(folder, kGrowthDat, kGeneral);
    }

    // In a child: the dat set opens the general dat at the test maximum and
    // every item is applied in order (those recorded already answer
    // S_FALSE), killed at the `killAt`th failpoint passage (0: never). The
    // events it passed go to `census` when given. True when it was killed.
    bool Run(const std::string& folder, uint64_t killAt, std::vector<uint32_t>* census = nullptr)
    {
        return RunKillable(
            killAt, census,
            [&] {
                SetDatSetMaximumFileSize(CompoundDiskController::kSmallestMaximumSize);
                DatSet set;
                if (!set.Open(CoreWString(U16(folder)), false, "client_*.dat"))
                    return 20;
                HRESULT error = S_OK;
                std::unique_ptr<CompoundDiskController> con = set.OpenNext(error);
                if (!con || set.IsReadOnly())
                    return 21;
                for (uint32_t k = 0; k < kGrowthItems; ++k) {
                    std::vector<uint8_t> data = m_items.at(GrowthItem(k).name);
                    const HRESULT hr =
                        ApplyItem({static_cast<int64_t>(kGeneral), kGrowthFirst + static_cast<int32_t>(k)},
                            data, -1, *con, nullptr, nullptr);
                    if (hr != S_OK && hr != S_FALSE)
                        return static_cast<int>(30 + k);
                }
                return con->CloseFile() ? 0 : 22;
            },
            "the growth run");
    }

    // The files of the general dat's archive on disk.
    static std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> names{kGrowthDat};
        for (uint32_t k = 1; fs::exists(folder + "/client_general_aux_" + std::to_string(k) + ".datx"); ++k)
            names.push_back("client_general_aux_" + std::to_string(k) + ".datx");
        return names;
    }

    // After a kill: the archive opens read-only and writable, every file is
    // clean, and every record reads as the newest recorded item that wrote
    // it left it; the records the next item touches may show either state,
    // and one that was moved may have its new copy behind the old one until
    // the archive's next change. The items applied.
    uint32_t CheckAfterKill(const std::string& folder, const std::string& what)
    {
        SCOPED_TRACE(what);
        int32_t error = 0;
        EXPECT_NE(OpenCompound(folder, kGrowthDat, kArchiveFlags | kDatOpenReadOnly, &error,
                      CompoundDiskController::kSmallestMaximumSize),
            nullptr)
            << "read-only: " << error;
        auto con = OpenCompound(
            folder, kGrowthDat, kArchiveFlags, &error, CompoundDiskController::kSmallestMaximumSize);
        if (!con) {
            ADD_FAILURE() << "the archive does not open: " << error;
            return 0;
        }
        IterationSet set;
        EXPECT_TRUE(con->GetIterations(set));
        set.SortUnique();
        uint32_t applied = 0;
        while (applied < kGrowthItems &&
            std::find(set.Numbers().begin(), set.Numbers().end(),
                kGrowthFirst + static_cast<int32_t>(applied)) != set.Numbers().end())
            ++applied;
        const std::map<uint32_t, Bytes> before = GrowthModel(applied);
        const std::map<uint32_t, Bytes> next = GrowthModel(std::min(applied + 1, kGrowthItems));
        for (const auto& [id, payload] : before) {
            const std::optional<Bytes> seen = Load(*con, id);
            const auto then = next.find(id);
            if (then == next.end()) // purged by the next item
                EXPECT_TRUE(!seen || *seen == payload) << "record " << id;
            else if (then->second != payload) // rewritten (and maybe moved) by it: never lost
                EXPECT_TRUE(seen && (*seen == payload || *seen == then->second)) << "record " << id;
            else
                EXPECT_EQ(seen, payload) << "record " << id << " of " << applied << " recorded items";
        }
        // The records the next item writes (a killed run may have written
        // them already, and the next one may move them).
        std::set<uint32_t> moving;
        for (const auto& [id, payload] : next) {
            const auto was = before.find(id);
            if (was == before.end()) {
                const std::optional<Bytes> seen = Load(*con, id);
                EXPECT_TRUE(!seen || *seen == payload) << "record " << id << " of the next item";
            }
            if (was == before.end() || was->second != payload)
                moving.insert(id);
        }
        EXPECT_TRUE(con->CloseFile());
        con.reset();
        EXPECT_EQ(CheckFiles(folder, Files(folder), moving), "");
        for (const std::string& name : Files(folder))
            EXPECT_FALSE(fs::exists(folder + "/" + name + ".new")) << name;
        return applied;
    }

    ScratchDir dir;
    std::map<std::string, Bytes> m_items;
};

TEST_F(GrowthSoak, AnArchiveKilledWhileItGrowsThroughExtensionFilesLosesNothing)
{
    const std::string reference = dir.File("reference");
    Fresh(reference);
    std::vector<uint32_t> events;
    EXPECT_FALSE(Run(reference, 0, &events));
    ASSERT_FALSE(::testing::Test::HasFailure());
    const LogicalDat uncrashed = LogicalOf(reference, kGrowthDat);
    ASSERT_EQ(uncrashed.iterations.size(), kGrowthItems + 0u);
    const std::vector<std::string> files = Files(reference);
    ASSERT_GE(files.size(), 4u) << "the dat grows through at least three extension files";
    const uint64_t births =
        static_cast<uint64_t>(std::count_if(events.begin(), events.end(), [](uint32_t code) {
            return IsPoint(code, kJournal, static_cast<uint32_t>(JournalFailpoint::ExtensionFileCreated));
        }));
    EXPECT_EQ(births, files.size() - 1);

    uint64_t seed = std::random_device{}();
    if (const char* text = std::getenv("KVXFETTLE_CRASH_SOAK_SEED"))
        seed = std::strtoull(text, nullptr, 0);
    const uint64_t kills = SoakKills("KVXFETTLE_GROWTH_SOAK_KILLS", 12);
    std::cout << "growth soak: seed " << seed << " (replay: KVXFETTLE_CRASH_SOAK_SEED=" << seed << "), up to "
              << kills << " kills over " << events.size() << " events" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    // Each run goes on from where the last kill left it, so kills drawn
    // from twice the average share of the events reach the end in about
    // `kills` runs.
    std::uniform_int_distribution<uint64_t> draw(
        1, std::max<uint64_t>(1, 2 * events.size() / std::max<uint64_t>(kills, 1)));
    const std::string work = dir.File("work");
    Fresh(work);
    uint64_t done = 0;
    std::vector<uint32_t> progress; // items recorded after each kill
    for (; done < kills; ++done) {
        const uint64_t at = draw(random);
        if (!Run(work, at))
            break; // the run reached the end first
        const uint32_t applied = CheckAfterKill(work,
            "seed " + std::to_string(seed) + " kill " + std::to_string(done + 1) + " at event " +
                std::to_string(at));
        if (HasFailure())
            break;
        progress.push_back(applied);
    }
    EXPECT_FALSE(Run(work, 0));
    const LogicalDat after = LogicalOf(work, kGrowthDat);
    EXPECT_EQ(after.records, uncrashed.records) << Describe(after);
    EXPECT_EQ(after.iterations, uncrashed.iterations);
    EXPECT_GE(Files(work).size(), 4u);
    const ExtentStamp first = StampOf(work, kGrowthDat);
    EXPECT_EQ(first.count, Files(work).size()) << "x.dat counts every file after the last run";
    EXPECT_EQ(CheckFiles(work, Files(work)), "");
    std::cout << "growth soak: " << done << " kills (items recorded after each:";
    for (const uint32_t applied : progress)
        std::cout << " " << applied;
    std::cout << "), " << Files(work).size() << " files" << std::endl;
}

} // namespace

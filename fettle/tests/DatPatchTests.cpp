// The data check and dat patching through a host that loads a copy of
// libfettle.so from a temporary install folder with the stand-in dat
// library (standins/) beside it, against the operator's patch server and a
// static file server on loopback; time-dependent cases on the test clock.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"
#include "standins/StandInControl.h"

#include "fettle/IFettle.h"
#include "kvxfettle/DatFileFettleExport.h"

#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::FettleEnvironment;
using fettle_test::FettleTestHost;
using fettle_test::ReadAll;
using fettle_test::SinkCall;
using fettle_test::WriteText;
using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

// Registering at static initialisation gives gtest an environment it owns and sets up before any
// test here; the pointer is kept only so that the call runs.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FettleEnvironment());

constexpr HRESULT kMissingLanguageDat = static_cast<HRESULT>(0x81930001);
constexpr HRESULT kCorruptData = static_cast<HRESULT>(0x81930003);
constexpr HRESULT kSaveFailed = static_cast<HRESULT>(0x81930005);
// The static route answers this way when an iteration file is not in the served folder, as in the
// "a file the server lacks" row.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80044194); // HTTP 404
// CheckDatFiles returns this when the dat library is missing from beside the client; the log line
// checked with it carries the matching module-not-found text.
constexpr HRESULT kModNotFound = static_cast<HRESULT>(0x8007007E);

// Widens each char to one char16_t with no decoding, so the result is right only for ASCII text.
// Every use here is ASCII: URLs and product codes such as "R3", which becomes u"R3".
std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class DatPatch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_install = FettleEnvironment::Root() / "install";
        s_library = FettleTestHost::InstallCopy(s_install);
        fs::copy_file(ELD_STANDIN_KVXFETTLE, StandInPath(), fs::copy_options::overwrite_existing);
    }
    static fs::path StandInPath() { return s_install / "libKVXFettle.so"; }

    void SetUp() override
    {
        m_oldCwd = fs::current_path();
        // The counter is shared by every test in the process, so each gets a distinct folder
        // (dat-case-0, dat-case-1, ...). Served files and forward folders from earlier tests are
        // therefore never seen.
        m_dir = FettleEnvironment::Root() / ("dat-case-" + std::to_string(s_counter++));
        fs::create_directories(m_dir / "app");
        fs::create_directories(m_dir / "served");
        fs::current_path(m_dir);
        const fs::path log = FettleEnvironment::LogPath();
        // The log file is shared and only grows, so its current size marks where this test's lines
        // begin; NewLog cuts at that offset.
        m_logStart = fs::exists(log) ? fs::file_size(log) : 0;
        m_host = std::make_unique<FettleTestHost>(s_library);
        ASSERT_TRUE(m_host->IsLoaded());
        // Time-dependent cases move this fake clock through m_host->Time(); without it, timeouts
        // would need real minutes.
        ASSERT_TRUE(m_host->InstallFakeTime());
        // The same path gives the handle the client's library holds.
        m_standIn = dlopen(StandInPath().c_str(), RTLD_NOW);
        ASSERT_NE(m_standIn, nullptr) << dlerror();
        auto control = reinterpret_cast<standin::ControlFn>(dlsym(m_standIn, standin::kControlExport));
        ASSERT_NE(control, nullptr);
        m_control = control();
    }
    void TearDown() override
    {
        // The checks for null cover a SetUp that stopped at a failed ASSERT before setting these
        // fields.
        if (m_control)
            m_control->JoinThreads();
        m_host.reset();
        if (m_standIn)
            dlclose(m_standIn);
        fs::current_path(m_oldCwd);
    }

    // Returns only the text appended since m_logStart. If the log is now shorter than the offset,
    // it returns the whole log instead of letting substr throw.
    std::string NewLog() const
    {
        const std::string all = ReadAll(FettleEnvironment::LogPath());
        return all.size() >= m_logStart ? all.substr(m_logStart) : all;
    }
    bool Logged(const std::string& text) const { return NewLog().find(text) != std::string::npos; }
    // A line of the new log ends with text (the logger puts its stamp first).
    bool LoggedLine(const std::string& text) const
    {
        // Scans line by line, drops trailing carriage returns and compares the line's end with
        // text. For "<stamp> Checking for data patches.\r\n", the '\r' is trimmed and the suffix
        // matches. A final line without '\n' ends at the log's size, and start then passes the
        // size, which ends the loop.
        const std::string log = NewLog();
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos)
                end = log.size();
            size_t last = end;
            while (last > start && log[last - 1] == '\r')
                --last;
            // The length test comes first, so last - text.size() never goes below start.
            if (last - start >= text.size() && log.compare(last - text.size(), text.size(), text) == 0)
                return true;
            start = end + 1;
        }
        return false;
    }

    // The stand-in's script with two iterations served by the operator.
    standin::Script TwoIterations()
    {
        // A fresh script each call; tests adjust fields of it before Reset.
        standin::Script script;
        // The first name has a subfolder to show that nested iteration paths are fetched and
        // stored as listed. The sizes 5 and 3 match "hello" and "abc" written below, and the byte
        // count 8 is their sum.
        script.iterations = {{"it/0001.bin", 5}, {"0002.bin", 3}};
        // The blob holds a zero and 0xFF, so the request's hex "01020300ff" shows every byte is
        // carried, none dropped or sign-extended.
        script.blob = {1, 2, 3, 0, 0xFF};
        script.byteCount = 8;
        fs::create_directories(m_dir / "served" / "it");
        WriteText(m_dir / "served" / "it" / "0001.bin", "hello");
        WriteText(m_dir / "served" / "0002.bin", "abc");
        return script;
    }

    // The operator with the given data_check value for NIMRA and a static
    // route for the iteration files.
    void StartOperator(const std::string& reply)
    {
        // Builds the operator's JSON config as text: /stateless2 answers data checks for NIMRA
        // with reply, and /data/ serves the case's served folder. The path goes through
        // JsonValue::Quote so that quotes or backslashes in it keep the JSON valid.
        m_operator = std::make_unique<TestOperator>(
            R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", "data_check": {"NIMRA": )" +
            reply + R"(}}, {"prefix": "/data/", "service": "static", "root": )" +
            JsonValue::Quote((m_dir / "served").string()) + "}]}");
    }
    static std::string Reply(const std::string& extra = "")
    {
        return R"({"file_servers": "{base}/data", "data": "a0b1c2", "file_count": 2, "unlock_count": 1,
                   "empty_count": 4)" +
            extra + "}";
    }

    // The EXPECTs record failures without leaving the function, since it returns a value. If no
    // fettle object was made, the client goes back unconfigured. With connect, it waits until the
    // results sink has seen OnConnectionResult, whatever that result is.
    FettleTestHost::Client Connected(bool connect = true)
    {
        FettleTestHost::Client client = m_host->MakeClient();
        EXPECT_NE(client.fettle, nullptr);
        if (!client.fettle)
            return client;
        // Every product here is NIMRA unless a test switches the code after connecting.
        client->SetProductCode(u"NIMRA");
        EXPECT_EQ(client->SetApplicationDirectory((m_dir / "app").u16string().c_str()), S_OK);
        if (connect) {
            // Connect only starts the call; its result reaches the sink only while the host is
            // pumped, hence PumpUntil.
            EXPECT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
            EXPECT_TRUE(FettleTestHost::PumpUntil(
                client.fettle, [&] { return !client.results->CallsNamed("OnConnectionResult").empty(); }));
        }
        return client;
    }

    // Counts the check results already seen, so a repeat check on one client waits for a new one.
    // It returns that newest result, or an empty SinkCall if none came before PumpUntil gave up.
    // forward 1 asks for a forward check, which shows in the request's "forward" flag.
    SinkCall Check(const FettleTestHost::Client& client, uint32_t forward = 0)
    {
        const size_t before = client.results->CallsNamed("OnCheckDatFilesResult").size();
        EXPECT_EQ(client->CheckDatFiles(forward, 0), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(client.fettle,
            [&] { return client.results->CallsNamed("OnCheckDatFilesResult").size() > before; }));
        const auto results = client.results->CallsNamed("OnCheckDatFilesResult");
        return results.size() > before ? results.back() : SinkCall{};
    }

    // WaitForPatch takes the last OnPatchDatFilesResult, and an earlier one already satisfies its
    // wait. Each test therefore calls Patch at most once per client after a result has arrived.
    SinkCall Patch(const FettleTestHost::Client& client)
    {
        EXPECT_EQ(client->PatchDatFiles(), OEC_S_ASYNCCALLPENDING);
        return WaitForPatch(client);
    }
    static SinkCall WaitForPatch(const FettleTestHost::Client& client)
    {
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return !client.results->CallsNamed("OnPatchDatFilesResult").empty(); }));
        const auto results = client.results->CallsNamed("OnPatchDatFilesResult");
        return results.empty() ? SinkCall{} : results.back();
    }

    // Walks the operator's journal in order and keeps the data_check object of each decoded
    // request whose message has one. Undecoded requests and other messages are skipped, so back()
    // is the latest data check.
    std::vector<JsonValue> DataCheckRequests() const
    {
        std::vector<JsonValue> found;
        for (const OperatorRequest& request : m_operator->Journal()) {
            const JsonValue* message = request.decoded.IsNull() ? nullptr : request.decoded.Find("message");
            if (message && !message->IsNull() && message->Find("data_check"))
                found.push_back((*message)["data_check"]);
        }
        return found;
    }
    // Keeps the GETs whose path starts with "/data/" (rfind at 0 is a prefix test), that is, the
    // iteration downloads from the static route, in journal order.
    std::vector<std::string> DataGets() const
    {
        std::vector<std::string> paths;
        for (const OperatorRequest& request : m_operator->Journal())
            if (request.method == "GET" && request.path.rfind("/data/", 0) == 0)
                paths.push_back(request.path);
        return paths;
    }
    std::vector<standin::Call> CallsTo(uint32_t slot) const
    {
        std::vector<standin::Call> calls;
        for (const standin::Call& call : m_control->Snapshot().calls)
            if (call.slot == slot)
                calls.push_back(call);
        return calls;
    }
    fs::path Forward() const { return m_dir / "app" / "forward"; }

    // Inline statics are shared by all tests of the suite and set once in SetUpTestSuite.
    static inline fs::path s_install;
    static inline fs::path s_library;
    static inline int s_counter = 0;
    fs::path m_dir;
    fs::path m_oldCwd;
    // Byte offset into the shared log; DataCheckOutcomes moves it forward for each row.
    uintmax_t m_logStart = 0;
    std::unique_ptr<FettleTestHost> m_host;
    std::unique_ptr<TestOperator> m_operator;
    void* m_standIn = nullptr;
    standin::Control* m_control = nullptr;
};

TEST_F(DatPatch, CommitReportedFromTheStandInsThreadInTheMainExchange)
{
    // The script is set before the client loads the library, so the manager made during the check
    // follows it.
    m_control->Reset(TwoIterations());
    StartOperator(Reply());
    FettleTestHost::Client client = Connected();

    const SinkCall check = Check(client);
    EXPECT_EQ(check.result, S_OK);
    EXPECT_EQ(check.texts[0], Wide(m_operator->BaseUrl() + "/data")) << "the text as sent";
    EXPECT_EQ(check.numbers[0], 2u);
    EXPECT_EQ(check.numbers[1], 8u) << "the stand-in's byte count (slot 8)";
    EXPECT_EQ(check.numbers[2], 1u);
    EXPECT_EQ(check.numbers[3], 4u);
    EXPECT_TRUE(LoggedLine("Checking for data patches."));
    EXPECT_TRUE(LoggedLine("Loading data patch dll."));
    EXPECT_TRUE(LoggedLine("Response received from patchserver."));
    EXPECT_TRUE(LoggedLine("Prepared to patch 8 bytes of data."));
    const auto requests = DataCheckRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["product"].AsString(), "NIMRA");
    EXPECT_EQ(requests[0]["data"].AsString(), "01020300ff") << "the stand-in's blob, byte-identical";
    EXPECT_EQ(requests[0]["version"].AsInt(), 9);
    EXPECT_FALSE(requests[0]["forward"].AsBool());
    const auto loads = CallsTo(12);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].bytes, (std::vector<uint8_t>{0xa0, 0xb1, 0xc2}));
    // The patch-time manager's id as four words, initialised with the
    // folder and the language.
    const auto words = kvxfettle::ToIdWords(kvxfettle::IID_IPatchtimeManager);
    // The manager was created with the patch-time id, not the forward one, because this check was
    // not a forward check.
    EXPECT_EQ(m_control->Snapshot().createdWith, std::vector<uint32_t>(words.begin(), words.end()));
    const auto inits = CallsTo(16);
    ASSERT_EQ(inits.size(), 1u);
    // The init text joins the application folder and the language with "|". No SetLanguage was
    // called, so the language is "english".
    EXPECT_EQ(inits[0].text, (m_dir / "app").string() + "|english");
    EXPECT_EQ(inits[0].bytes.size(), 16u);

    // Two iterations stored and 8 bytes fetched, which is 5 + 3 from TwoIterations.
    const SinkCall patched = Patch(client);
    EXPECT_EQ(patched.result, S_OK);
    EXPECT_EQ(patched.numbers[0], 2u);
    EXPECT_EQ(patched.numbers[1], 8u);
    EXPECT_TRUE(LoggedLine("Patching data..."));
    EXPECT_TRUE(LoggedLine("Data patching complete. 2 iterations applied, 8 bytes downloaded"));
    std::vector<std::string> gets = DataGets();
    std::sort(gets.begin(), gets.end()); // two transfers run at once
    EXPECT_EQ(gets, (std::vector<std::string>{"/data/0002.bin", "/data/it/0001.bin"}));
    // The stores follow the listed order even though the downloads ran at once: "it/0001.bin" with
    // "hello", then "0002.bin" with "abc".
    const auto stores = CallsTo(10);
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0].text, "it/0001.bin");
    EXPECT_EQ(std::string(stores[0].bytes.begin(), stores[0].bytes.end()), "hello");
    EXPECT_EQ(stores[1].text, "0002.bin");
    EXPECT_EQ(std::string(stores[1].bytes.begin(), stores[1].bytes.end()), "abc");
    // Stored iterations are removed from the forward folder.
    EXPECT_FALSE(fs::exists(Forward() / "it" / "0001.bin"));
    EXPECT_FALSE(fs::exists(Forward() / "0002.bin"));
    // The stand-in reported from its own thread; the host heard it on its.
    EXPECT_GT(m_control->Snapshot().commitThreadReports, 0u);
    for (const char* name :
        {"OnApplyForwardIterationsBegin", "OnApplyForwardIterationStatus", "OnApplyForwardIterationsDone"}) {
        const auto calls = client.events->CallsNamed(name);
        ASSERT_FALSE(calls.empty()) << name;
        for (const SinkCall& call : calls)
            EXPECT_EQ(call.thread, gettid()) << name;
    }

    // Shutdown releases the manager and the library.
    EXPECT_EQ(client->Shutdown(), S_OK);
    EXPECT_EQ(m_control->Snapshot().liveManagers, 0);
}

// The data check's reply through to the host's report: the forward mode a
// check leaves, a failure reported with the server's own text and counts,
// the manager's byte count whatever its call returns, and the log lines.
TEST_F(DatPatch, DataCheckOutcomes)
{
    // This row's server failure comes back to the host unchanged, while the row with the other
    // server code expects kCorruptData instead.
    constexpr HRESULT kRefused = static_cast<HRESULT>(0x80004005);
    // The server list has an empty entry between commas; the report's text must equal it with only
    // {base} replaced, empty entry included.
    constexpr const char* kServers = "{base}/data,,{base}/more";
    // The closing brace is left off so that each row appends "}" or its extra fields and then "}".
    const std::string reply = R"({"file_servers": ")" + std::string(kServers) +
        R"(", "data": "a0b1c2", "file_count": 2, "byte_count": 7, "unlock_count": 1, "empty_count": 4)";
    const std::string none =
        R"({"file_servers": "{base}/data", "data": "00", "file_count": 0, "byte_count": 0})";
    struct Row {
        const char* what;
        // Each check in order: 'f' a forward data check, 'd' a data check,
        // 'p' a file check without forward patches. The last is looked at.
        const char* checks;
        std::string reply; // the operator's data_check value for every data check
        HRESULT result;
        uint32_t bytes; // the report's byte count
        const char* log; // a line the check logs
        // Whether one manager stays alive after the last check, ready for PatchDatFiles. Rows with
        // false also expect PatchDatFiles to be refused.
        bool keepsManager = true;
        // A change applied to the TwoIterations script before Reset, for rows that test the
        // manager's side.
        std::function<void(standin::Script&)> script = nullptr;
    } rows[] = {
        {"a forward check with nothing to fetch", "f", none, S_FALSE, 8,
            "Prepared to patch 8 bytes of data."},
        {"a check after a forward check is in forward mode", "fd", none, S_FALSE, 8,
            "Prepared to patch 8 bytes of data."},
        {"a file check ends the forward mode", "fpd", none, S_OK, 8, "Prepared to patch 8 bytes of data."},
        {"a check with files to fetch, after a forward check", "fd", reply + "}", S_OK, 8,
            "Prepared to patch 8 bytes of data."},
        {"the manager's count of 0 replaces the server's", "d", reply + "}", S_OK, 0,
            "No data patching necessary.", true, [](standin::Script& script) { script.byteCount = 0; }},
        {"a failed byte-count call that writes nothing leaves the server's count", "d", reply + "}", S_OK, 7,
            "Prepared to patch 7 bytes of data.", true,
            [](standin::Script& script) {
                script.byteCountResult = E_FAIL;
                script.byteCountWritten = false;
            }},
        {"a failed byte-count call that writes its count", "d", reply + "}", S_OK, 8,
            "Prepared to patch 8 bytes of data.", true,
            [](standin::Script& script) { script.byteCountResult = E_FAIL; }},
        {"a count past 2 GiB reads as the unsigned it is", "d", reply + "}", S_OK, 3000000000u,
            "Prepared to patch 3000000000 bytes of data.", true,
            [](standin::Script& script) { script.byteCount = 3000000000u; }},
        {"the largest count", "d", reply + "}", S_OK, 4294967295u,
            "Prepared to patch 4294967295 bytes of data.", true,
            [](standin::Script& script) { script.byteCount = 4294967295u; }},
        {"the server's failure with its text and counts", "d", reply + R"(, "result": "0x80004005"})",
            kRefused, 7, "Patchserver returned error: 0x80004005", false},
        {"the server's missing-data answer", "d", reply + R"(, "result": "0x8D5C03E9"})", kCorruptData, 7,
            "Patchserver returned error: 0x81930003", false},
        {"a blob the manager refuses", "d", reply + "}", kCorruptData, 7,
            "The dat manager refused the reply: 0x81930003", false,
            [](standin::Script& script) { script.loadResult = kCorruptData; }},
    };
    // One product per row: "R<row>" gets the row's data-check reply and a
    // file check that selects nothing.
    std::string dataChecks;
    // Each row gets its own product so that one operator can serve every row's reply.
    std::string fileChecks;
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Builds a JSON member name with a comma before all but the first: i = 0 gives "R0": and i
        // = 1 gives , "R1": .
        const std::string product = (i ? ", \"R" : "\"R") + std::to_string(i) + "\": ";
        dataChecks += product + rows[i].reply;
        // The file check for each product lists no entries, so a 'p' step changes nothing on disk
        // while it ends forward mode.
        fileChecks += product + R"({"file_servers": "{base}/data/", "entries": []})";
    }
    // This operator has no /data/ route; rows only check and never download.
    m_operator = std::make_unique<TestOperator>(
        R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", "data_check": {)" + dataChecks +
        R"(}, "file_check": {)" + fileChecks + "}}]}");
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh TwoIterations script, and Reset runs before the client
        // connects and loads the library.
        standin::Script script = TwoIterations();
        if (row.script)
            row.script(script);
        m_control->Reset(script);
        // Moves the fixture's log offset so that LoggedLine sees only this row's lines.
        m_logStart =
            fs::exists(FettleEnvironment::LogPath()) ? fs::file_size(FettleEnvironment::LogPath()) : 0;
        FettleTestHost::Client client = Connected();
        // Connected set NIMRA, which this operator does not serve; the checks that follow ask for
        // the row's own product.
        client->SetProductCode(Wide("R" + std::to_string(i)).c_str());
        SinkCall report;
        // 'p' pumps until a product-check result exists, and one result is enough because every
        // row has a fresh client. 'f' and 'd' call Check with forward 1 or 0. Only the last
        // check's report is kept.
        for (const char* check = row.checks; *check; ++check) {
            if (*check == 'p') {
                EXPECT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
                EXPECT_TRUE(FettleTestHost::PumpUntil(client.fettle,
                    [&] { return !client.results->CallsNamed("OnCheckProductResult").empty(); }));
                continue;
            }
            report = Check(client, *check == 'f' ? 1 : 0);
        }
        EXPECT_EQ(report.result, row.result);
        EXPECT_FALSE(report.nullText);
        // Rows whose reply is built from reply carry the server list and the counts 2, 1 and 4;
        // rows built from none expect "{base}/data" and zeros.
        const bool full = row.reply.find(kServers) != std::string::npos;
        std::string servers = full ? kServers : "{base}/data";
        // Replaces every six-character "{base}" with the operator's URL, e.g.
        // "{base}/data,,{base}/more" becomes "<url>/data,,<url>/more".
        for (size_t at; (at = servers.find("{base}")) != std::string::npos;)
            servers.replace(at, 6, m_operator->BaseUrl());
        EXPECT_EQ(report.texts[0], Wide(servers)) << "the text as sent";
        EXPECT_EQ(report.numbers[0], full ? 2u : 0u);
        EXPECT_EQ(report.numbers[1], row.bytes);
        EXPECT_EQ(report.numbers[2], full ? 1u : 0u);
        EXPECT_EQ(report.numbers[3], full ? 4u : 0u);
        EXPECT_TRUE(LoggedLine(row.log)) << NewLog();
        EXPECT_EQ(m_control->Snapshot().liveManagers, row.keepsManager ? 1 : 0);
        // The last request and manager follow the last check's own flag.
        const bool forward = row.checks[std::strlen(row.checks) - 1] == 'f';
        EXPECT_EQ(DataCheckRequests().back()["forward"].AsBool(), forward);
        const auto words = kvxfettle::ToIdWords(
            forward ? kvxfettle::IID_IForwardPatchingManager : kvxfettle::IID_IPatchtimeManager);
        EXPECT_EQ(m_control->Snapshot().createdWith, std::vector<uint32_t>(words.begin(), words.end()));
        // With no manager kept, PatchDatFiles is refused at once.
        if (!row.keepsManager) {
            EXPECT_EQ(client->PatchDatFiles(), E_UNEXPECTED);
        }
        EXPECT_EQ(client->Shutdown(), S_OK);
    }
}

TEST_F(DatPatch, RefusalsBeforeAnyRequest)
{
    m_control->Reset(TwoIterations());
    StartOperator(Reply());
    {
        // The braces destroy this unconnected client before the connected one is made. With no
        // Connect, CheckDatFiles refuses at once with not-connected.
        FettleTestHost::Client idle = Connected(false);
        EXPECT_EQ(idle->CheckDatFiles(0, 0), OEC_E_NOTCONNECTED);
    }

    FettleTestHost::Client client = Connected();
    // PatchDatFiles without a check.
    EXPECT_EQ(client->PatchDatFiles(), E_UNEXPECTED);
    // Logged matches anywhere in the new log, not just a line's end.
    EXPECT_TRUE(Logged("Not prepared to patch data."));

    // [fettle] PatchIterationData=false, then without the key, in the
    // settings file Initialize names, or without one in "coreonline.ini" as
    // the settings reader finds it: the file COREONLINEINI names, or the
    // current folder (the program's folder: fettle_cli).
    struct IniRow {
        // Each row puts the flag where one lookup finds it: the file given to Initialize, the file
        // the COREONLINEINI variable names, or coreonline.ini in the current folder.
        const char* where;
        fs::path file;
        bool named; // given to Initialize
        bool redirected; // named by COREONLINEINI
    } const iniRows[] = {
        {"named by the host", m_dir / "host settings.ini", true, false},
        {"named by COREONLINEINI", m_dir / "elsewhere" / "settings.ini", false, true},
        {"in the current folder", m_dir / "coreonline.ini", false, false},
    };
    // The number of data_check requests the journal should hold so far; it grows only when a check
    // goes through.
    size_t requests = 0;
    for (const IniRow& row : iniRows) {
        SCOPED_TRACE(row.where);
        fs::create_directories(row.file.parent_path());
        WriteText(row.file, "[fettle]\nPatchIterationData=false\n");
        // The variable is set only for a redirected row, and only while this row's loop body runs.
        std::unique_ptr<fettle_test::ScopedVariable> redirect;
        if (row.redirected)
            redirect = std::make_unique<fettle_test::ScopedVariable>("COREONLINEINI", row.file.string());
        // Initializing again makes the host read its settings anew, from the named file or, given
        // null, wherever the reader looks.
        ASSERT_EQ(client->Initialize(client.results, client.events,
                      row.named ? row.file.u16string().c_str() : nullptr, nullptr),
            S_OK);
        // The refusal message is searched from this offset, so an identical line from an earlier
        // row cannot satisfy this one.
        const size_t lines = NewLog().size();
        EXPECT_EQ(client->CheckDatFiles(0, 0), E_UNEXPECTED);
        EXPECT_NE(
            NewLog().find(
                "CheckDatFiles() was called, but the PatchIterationData flag in the config file is false.",
                lines),
            std::string::npos);
        // A short pump lets any request that was sent reach the journal before it is counted.
        FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(50));
        EXPECT_EQ(DataCheckRequests().size(), requests) << "no request";
        // The same file without the key lets the check go ahead.
        WriteText(row.file, "[fettle]\nOther=1\n");
        EXPECT_EQ(Check(client).result, S_OK) << "absent: the check proceeds";
        EXPECT_EQ(DataCheckRequests().size(), ++requests);
        // The file is removed so the next row's lookup cannot find it instead of its own.
        fs::remove(row.file);
    }

    // The stand-in's Init fails for a missing language dat: returned at once.
    standin::Script missing = TwoIterations();
    missing.initResult = kMissingLanguageDat;
    m_control->Reset(missing);
    // The language set here shows in the logged dat name, client_local_English.dat.
    client->SetLanguage(u"English");
    EXPECT_EQ(client->CheckDatFiles(0, 0), kMissingLanguageDat);
    EXPECT_TRUE(LoggedLine("Could not init the patchtime manager"));
    EXPECT_TRUE(LoggedLine("Failed to create a patchtime patching manager in <" + (m_dir / "app").string() +
        ">: error 0x81930001 Missing client_local_English.dat"))
        << NewLog();
    EXPECT_EQ(m_control->Snapshot().liveManagers, 0);
    // The manager gives no iteration list: returned at once, the manager released.
    standin::Script noList = TwoIterations();
    noList.listResult = E_FAIL;
    m_control->Reset(noList);
    EXPECT_EQ(client->CheckDatFiles(0, 0), E_FAIL);
    EXPECT_TRUE(LoggedLine("Failed to get data iteration list from .dat files in <" +
        (m_dir / "app").string() + ">: error 0x80004005"));
    EXPECT_EQ(m_control->Snapshot().liveManagers, 0);
    // Neither early failure sent a data_check request.
    EXPECT_EQ(DataCheckRequests().size(), requests);

    // A manager that cannot count its iterations: PatchDatFiles returns its
    // failure and releases it.
    standin::Script noCount = TwoIterations();
    // A failed iteration count does not show at check time: the check still succeeds, and the
    // failure comes back from PatchDatFiles.
    noCount.countResult = kCorruptData;
    m_control->Reset(noCount);
    EXPECT_EQ(Check(client).result, S_OK);
    EXPECT_EQ(client->PatchDatFiles(), kCorruptData);
    EXPECT_TRUE(LoggedLine("Could not get the number of data patches needed."));
    EXPECT_EQ(m_control->Snapshot().liveManagers, 0);
    // The manager was released, so nothing is prepared and a further PatchDatFiles is refused.
    EXPECT_EQ(client->PatchDatFiles(), E_UNEXPECTED);

    // A second PatchDatFiles after one check.
    m_control->Reset(TwoIterations());
    // A fresh script and check prepare one patch; after that patch the preparation is spent, hence
    // the refusal that follows.
    EXPECT_EQ(Check(client).result, S_OK);
    EXPECT_EQ(Patch(client).result, S_OK);
    EXPECT_EQ(client->PatchDatFiles(), E_UNEXPECTED);
}

TEST_F(DatPatch, AnOutdatedDatLibraryWaitsForTheFilePatch)
{
    m_control->Reset(TwoIterations());
    constexpr const char* kMd5New = "22af645d1859cb5ca6da0c484f1f37ea"; // "new"
    // The new library is served from files/<digest>/, the folder and digest its file_check entry
    // names.
    fs::create_directories(m_dir / "served" / "files" / kMd5New);
    WriteText(m_dir / "served" / "files" / kMd5New / "libKVXFettle.so", "new");
    // The file check lists libKVXFettle.so with another digest, so after CheckProduct the dat
    // library is due for replacement.
    m_operator = std::make_unique<TestOperator>(
        R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", "data_check": {"NIMRA": )" +
        Reply() +
        R"(}, "file_check": {"NIMRA": {"file_servers": "{base}/data/", "entries": [{"name": "libKVXFettle.so",
            "targetDigest": ")" +
        kMd5New + R"(", "downloadDigest": ")" + kMd5New +
        R"(", "folder": "files", "size": 3}]}}}, {"prefix": "/data/", "service": "static", "root": )" +
        JsonValue::Quote((m_dir / "served").string()) + "}]}");
    FettleTestHost::Client client = Connected();
    EXPECT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnCheckProductResult").empty(); }));
    // Until PatchProduct runs, the data check is refused at once with the obsolete-library code
    // and sends no request.
    EXPECT_EQ(client->CheckDatFiles(0, 0), PATCH_E_OBSOLETE_KVXFETTLE);
    EXPECT_TRUE(LoggedLine("File patching must be completed before data patching."));
    EXPECT_TRUE(DataCheckRequests().empty());
    EXPECT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnPatchProductResult").empty(); }));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult").back().result, S_OK);
    // Once the file patch has reported success, the same client's data check goes through.
    EXPECT_EQ(Check(client).result, S_OK);
}

TEST_F(DatPatch, TheLibraryIsLoadedOnlyFromBesideTheClient)
{
    m_control->Reset(TwoIterations());
    StartOperator(Reply());
    FettleTestHost::Client client = Connected();
    // Decoys where a search would look: the current folder and a folder on
    // LD_LIBRARY_PATH.
    fs::copy_file(ELD_DECOY_KVXFETTLE, m_dir / "libKVXFettle.so");
    // A second decoy goes in a folder that LD_LIBRARY_PATH will name.
    fs::create_directories(m_dir / "libpath");
    fs::copy_file(ELD_DECOY_KVXFETTLE, m_dir / "libpath" / "libKVXFettle.so");
    // The old value is kept apart from whether it was set at all, so an unset variable is unset
    // again afterwards and not left empty.
    const char* oldPath = getenv("LD_LIBRARY_PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("LD_LIBRARY_PATH", (m_dir / "libpath").c_str(), 1);
    const fs::path aside = s_install / "libKVXFettle.so.aside";
    fs::rename(StandInPath(), aside);
    const HRESULT hr = client->CheckDatFiles(0, 0);
    fs::rename(aside, StandInPath());
    if (oldPath)
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    // The missing installed library gives module-not-found, and no decoy is used in its place.
    EXPECT_EQ(hr, kModNotFound);
    EXPECT_TRUE(LoggedLine("Trying to load the kvx patch client. file: " + StandInPath().string() +
        " error: The specified module could not be found."))
        << NewLog();
    EXPECT_FALSE(fs::exists(m_dir / "decoy-loaded"));
    EXPECT_FALSE(fs::exists(m_dir / "libpath" / "decoy-loaded"));
    // With the library back the check proceeds.
    EXPECT_EQ(Check(client).result, S_OK);
}

TEST_F(DatPatch, JobOutcomes)
{
    struct Row {
        const char* what;
        std::vector<standin::Iteration> iterations;
        std::string refuse;
        bool blob;
        HRESULT result;
        uint32_t stored;
        HRESULT commit = S_OK;
    } rows[] = {
        {"no iterations", {}, "", true, S_OK, 0},
        {"a refused store", {{"a.bin", 1}, {"b.bin", 1}, {"c.bin", 1}}, "b.bin", true, kSaveFailed, 1},
        {"a file the server lacks", {{"a.bin", 1}, {"missing.bin", 1}}, "", true, kNotFound, 1},
        {"a name leaving the folder", {{"a.bin", 1}, {"../x", 1}}, "", true, E_INVALIDARG, 0},
        {"an absolute name", {{"/abs/x", 1}}, "", true, E_INVALIDARG, 0},
        {"an iteration listed twice", {{"a.bin", 1}, {"b.bin", 1}, {"a.bin", 1}}, "", true, E_INVALIDARG, 0},
        {"two names of one file", {{"d/a.bin", 1}, {"d\\a.bin", 1}}, "", true, E_INVALIDARG, 0},
        // Names that some file systems take for one file: letter case,
        // Unicode forms, trailing dots; and a name that is no UTF-8 (its
        // bytes would reach the file system as U+FFFD).
        {"two names in another letter case", {{"d/a.bin", 1}, {"D/A.BIN", 1}}, "", true, E_INVALIDARG, 0},
        {"two names in other Unicode forms", {{"caf\xC3\xA9.bin", 1}, {"cafe\xCC\x81.bin", 1}}, "", true,
            E_INVALIDARG, 0},
        {"a trailing dot", {{"a.bin", 1}, {"a.bin.", 1}}, "", true, E_INVALIDARG, 0},
        {"a name that is no UTF-8", {{"\xFF.bin", 1}}, "", true, E_INVALIDARG, 0},
        // The commit's failure reaches the host in the done event and as an
        // error, and ends the job with its code: no downloaded iteration is
        // stored after it (they come after what the commit could not apply).
        {"a failed commit", {{"a.bin", 1}, {"b.bin", 1}}, "", true, static_cast<HRESULT>(0x81930004), 0,
            static_cast<HRESULT>(0x81930004)},
        // Last: it replaces the operator with one that sends no blob.
        {"a reply without a blob", {{"a.bin", 1}}, "", false, E_FAIL, 0},
    };
    // Only a, b and c are served, so missing.bin gets the server's not-found answer.
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        WriteText(m_dir / "served" / name, "x");
    // Every row but the last shares this reply, with a one-byte blob and file_count 1, whatever
    // the row's iterations.
    StartOperator(R"({"file_servers": "{base}/data", "data": "00", "file_count": 1})");
    // The blob-less reply comes from a second product.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        standin::Script script;
        script.iterations = row.iterations;
        script.refuseStore = row.refuse;
        script.refuseResult = kSaveFailed;
        script.commitResult = row.commit;
        m_control->Reset(script);
        // The replacement operator has no /data/ route and stays for good, which is why this row
        // must come last.
        if (!row.blob) {
            m_operator = std::make_unique<TestOperator>(
                R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", "data_check": {"NIMRA": {"file_servers": "{base}/data", "file_count": 1}}}]})");
        }
        // Clears the forward folder so files from an earlier row cannot pass or fail this row's
        // file checks.
        fs::remove_all(Forward());
        FettleTestHost::Client client = Connected();
        EXPECT_EQ(Check(client).result, S_OK);
        const size_t getsBefore = DataGets().size();
        const SinkCall patched = Patch(client);
        EXPECT_EQ(patched.result, row.result);
        EXPECT_EQ(patched.numbers[0], row.stored);
        // The commit runs once, except when names are rejected before the job starts or the reply
        // had no blob.
        EXPECT_EQ(CallsTo(13).size(), row.result == E_INVALIDARG || !row.blob ? 0u : 1u) << "the commit";
        if (row.result == E_INVALIDARG) {
            EXPECT_EQ(DataGets().size(), getsBefore) << "no download";
            // A name such as "../x" must not create a file beside the forward folder, at app/x, or
            // in the case folder.
            EXPECT_FALSE(fs::exists(m_dir / "app" / "x"));
            EXPECT_FALSE(fs::exists(m_dir / "x"));
            const auto errors = client.events->CallsNamed("OnError");
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back().result, E_INVALIDARG);
        }
        if (!row.refuse.empty()) {
            const auto errors = client.events->CallsNamed("OnError");
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back().result, kSaveFailed);
            EXPECT_EQ(errors.back().operation, 4u);
            // The refused file's name is carried in both the first and third texts of the error.
            EXPECT_EQ(errors.back().texts[0], u"b.bin");
            EXPECT_EQ(errors.back().texts[2], u"b.bin");
            const auto ends = client.events->CallsNamed("OnPatchEnd");
            ASSERT_FALSE(ends.empty());
            EXPECT_EQ(ends.back().result, kSaveFailed);
            EXPECT_TRUE(fs::exists(Forward() / "b.bin")) << "the refused file stays";
            EXPECT_EQ(ReadAll(Forward() / "b.bin"), "x") << "as it was downloaded";
            EXPECT_FALSE(fs::exists(Forward() / "a.bin")) << "the stored one went";
        }
        // A failed commit is reported twice: in the done event and as the first OnError, before
        // any other error.
        if (FAILED(row.commit)) {
            const auto done = client.events->CallsNamed("OnApplyForwardIterationsDone");
            ASSERT_FALSE(done.empty());
            EXPECT_EQ(done.back().result, row.commit);
            const auto errors = client.events->CallsNamed("OnError");
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front().result, row.commit);
            EXPECT_EQ(errors.front().operation, 0u);
            // No iteration is stored once the commit has failed.
            EXPECT_TRUE(CallsTo(10).empty()) << "an iteration stored after the failed commit";
        }
        // The not-found row is picked out by its description; its last download-complete event
        // must carry a failure.
        if (std::string(row.what) == "a file the server lacks") {
            const auto completes = client.events->CallsNamed("OnDownloadComplete");
            ASSERT_FALSE(completes.empty());
            EXPECT_TRUE(FAILED(completes.back().result));
        }
        m_control->JoinThreads();
    }
}

TEST_F(DatPatch, CommitPendingIsAborted)
{
    standin::Script script = TwoIterations();
    // The commit stays pending until the test calls CommitNow.
    script.commit = standin::CommitMode::OnRequest;
    m_control->Reset(script);
    StartOperator(Reply());
    FettleTestHost::Client client = Connected();
    EXPECT_EQ(Check(client).result, S_OK);
    EXPECT_EQ(client->PatchDatFiles(), OEC_S_ASYNCCALLPENDING);
    EXPECT_TRUE(
        FettleTestHost::PumpUntil(client.fettle, [&] { return m_control->Snapshot().pendingCommits == 1; }));
    // While a job runs, both the data check and the product check are refused at once.
    EXPECT_EQ(client->CheckDatFiles(0, 0), E_UNEXPECTED) << "while a job runs";
    EXPECT_EQ(client->CheckProduct(0), E_UNEXPECTED) << "while a job runs";
    EXPECT_TRUE(LoggedLine("There is already a patch operation in progress."));
    client->AbortPatch();
    // Aborting ends the job with E_ABORT even though the commit never reported.
    EXPECT_EQ(WaitForPatch(client).result, E_ABORT);
    EXPECT_EQ(client->Shutdown(), S_OK);
    client.ReleaseClient();
    // A done report after the client let go touches nothing freed.
    m_control->CommitNow(S_OK);
}

// A file server that sends an iteration longer than the data check listed
// it, or without end, or trickling just above the floor, or lying in its
// headers: the iteration file holds at most its listed bytes at every
// moment, the job ends with a clear failure in bounded time (a deadline on
// the clock the test moves), nothing is stored, and the file goes.
TEST_F(DatPatch, AnIterationGetsAtMostItsListedBytesInBoundedTime)
{
    // Settings in the current folder with no retry delay and 2-second connect and low-speed
    // limits, which keep the slow row short on the fake clock.
    WriteText(m_dir / "launcher.ini",
        "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\nConnectTimeoutSeconds=2\nLowSpeedSeconds=2\n");
    // fault is the JSON object placed in the static route's faults array, or empty for none. clock
    // tells whether the loop moves the fake clock.
    const struct {
        const char* what;
        const char* served; // a.bin's bytes; it is listed with 5
        const char* fault;
        HRESULT result;
        bool clock;
    } rows[] = {
        {"longer than listed", "hello, and more", "", static_cast<HRESULT>(0x8004303F), false},
        {"a length past the list", "hello", R"({"pad": 1})", static_cast<HRESULT>(0x8004303F), false},
        {"endless", "hello", R"({"endless": "chunked"})", static_cast<HRESULT>(0x8004303F), false},
        {"a part unasked", "hello", R"({"content_range": "bytes 0-4/5"})", static_cast<HRESULT>(0x80043021),
            false},
        {"compressed", "hello", R"({"gzip_bomb": 1073741824, "framing": "chunked"})",
            static_cast<HRESULT>(0x8004303D), false},
        // 2 + 2 + 1 seconds of the clock for each of four attempts.
        {"trickling just above the floor", "hello", R"({"endless": "chunked", "rate": 150})",
            static_cast<HRESULT>(0x8004301C), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        standin::Script script;
        script.iterations = {{"a.bin", 5}};
        script.blob = {1};
        m_control->Reset(script);
        // "hello, and more" is 15 bytes against the 5 listed for a.bin.
        WriteText(m_dir / "served" / "a.bin", row.served);
        // An empty fault gives an empty faults array, so the route serves the file as it is.
        m_operator = std::make_unique<TestOperator>(
            R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", "data_check": {"NIMRA": )" +
            Reply() + R"(}}, {"prefix": "/data/", "service": "static", "root": )" +
            JsonValue::Quote((m_dir / "served").string()) + R"(, "faults": [)" + row.fault + "]}]}");
        fs::remove_all(Forward());
        FettleTestHost::Client client = Connected();
        EXPECT_EQ(Check(client).result, S_OK);
        // Real time bounds the loop, whatever the fake clock does.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client->PatchDatFiles(), OEC_S_ASYNCCALLPENDING);
        // The largest size of a.bin seen at any poll while the download runs, not just at the end.
        uintmax_t most = 0;
        while (client.results->CallsNamed("OnPatchDatFilesResult").empty() &&
            std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(20));
            // Each 20 ms pump moves the fake clock 2 seconds, which drives the slow row's
            // timeouts.
            if (row.clock)
                m_host->Time().AdvanceSeconds(2);
            // The error_code overloads do not throw if the file appears or goes between calls.
            std::error_code error;
            if (fs::exists(Forward() / "a.bin", error))
                most = std::max(most, fs::file_size(Forward() / "a.bin", error));
        }
        const auto results = client.results->CallsNamed("OnPatchDatFilesResult");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back().result, row.result);
        // Nothing was stored in any row, and the partial file is gone once the job ends.
        EXPECT_EQ(results.back().numbers[0], 0u) << "nothing stored";
        EXPECT_LE(most, 5u) << "bytes on disk";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(fs::exists(Forward() / "a.bin"));
        m_control->JoinThreads();
    }
}

TEST_F(DatPatch, ASilentCommitEndsAfterTenMinutesOfTheClock)
{
    standin::Script script = TwoIterations();
    // The commit never reports, so only the host's own deadline can end the job.
    script.commit = standin::CommitMode::Never;
    m_control->Reset(script);
    StartOperator(Reply());
    FettleTestHost::Client client = Connected();
    EXPECT_EQ(Check(client).result, S_OK);
    EXPECT_EQ(client->PatchDatFiles(), OEC_S_ASYNCCALLPENDING);
    EXPECT_TRUE(
        FettleTestHost::PumpUntil(client.fettle, [&] { return m_control->Snapshot().pendingCommits == 1; }));
    // Just under ten minutes: still waiting.
    m_host->Time().AdvanceSeconds(599);
    // The pump lets the host notice the clock before the check that no result has come yet.
    FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(100));
    EXPECT_TRUE(client.results->CallsNamed("OnPatchDatFilesResult").empty());
    // Two more seconds bring the total to 601, past ten minutes, and the job ends with E_FAIL.
    m_host->Time().AdvanceSeconds(2);
    EXPECT_EQ(WaitForPatch(client).result, E_FAIL);
    EXPECT_EQ(client->Shutdown(), S_OK);
}

} // namespace

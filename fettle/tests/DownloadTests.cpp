// The download queue of a patch job on the test clock: retries on the same
// server after the configured delay, alternate servers, the minimum-speed
// rule, an abort while a retry is pending, servers that stall (silent,
// trickling, never answering; the patch server too) with one-second limits,
// and hostile bodies (longer than listed, endless, trickling just above the
// floor past their deadline, lying lengths, parts and encodings), of files
// and of the patch server's replies.
// The operator's journal shows which server got each request; the test
// moves the fake clock between pumps.

#include "FilePatchFixture.h"

#include "testsupport/LoopbackPorts.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

using fettle_test::FettleTestHost;
using fettle_test::FilePatch;
using fettle_test::Files;
namespace fs = std::filesystem;
using fettle_test::ReadAll;
using fettle_test::SinkCall;
using fettle_test::WriteText;
using testsupport::ClosedPort;
using testsupport::UnansweredPort;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

constexpr HRESULT kCouldNotConnect = static_cast<HRESULT>(0x80043007);

class Downloads : public FilePatch {
protected:
    void SetUp() override
    {
        FilePatch::SetUp();
        if (!m_host->InstallFakeTime())
            GTEST_SKIP() << "built without test hooks";
    }

    // GET requests of the journal whose path starts with prefix.
    size_t Requests(const std::string& prefix) const
    {
        size_t count = 0;
        for (const testsupport::OperatorRequest& request : m_operator->Journal())
            if (request.path.rfind(prefix, 0) == 0)
                ++count;
        return count;
    }

    bool Finished(const FettleTestHost::Client& client) const
    {
        return !client.results->CallsNamed("OnPatchProductResult").empty();
    }

    // Pumps for a while of real time without moving the fake clock.
    void Settle(const FettleTestHost::Client& client, int milliseconds = 300)
    {
        FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(milliseconds));
    }

    // PatchProduct, then pumping until the job ends (at most wait); the time
    // that took.
    std::chrono::steady_clock::duration TimedPatch(
        const FettleTestHost::Client& client, std::chrono::seconds wait)
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return Finished(client); }, wait));
        return std::chrono::steady_clock::now() - start;
    }

    std::string Closed() const { return "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/files0/"; }
};

TEST_F(Downloads, AClosedPortIsRetriedThreeTimesThenTheNextServerAndTheEmptyPieceIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"file_servers": ")" + Closed() + R"(,,{base}/files0/",
        "files": [{"name": "a.txt", "content": "fetched", "old": "old"}]})"));
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, S_OK);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "fetched");
    EXPECT_EQ(Requests("/files0/"), 1u);
    EXPECT_NE(NewLog().find("Download failed: error 0x80043007, Switching to an alternate URL."),
        std::string::npos);
}

TEST_F(Downloads, TheDefaultDelayHoldsEachRetryAndTheFourthFailureIsFinal)
{
    WriteText(m_dir / "launcher.ini", "[Fettle]\n");
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"file_servers": ")" + Closed() + R"(",
        "files": [{"name": "a.txt", "content": "never", "old": "old"}]})"));
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    for (int retry = 0; retry < 3; ++retry) {
        Settle(client);
        m_host->Time().AdvanceSeconds(19.5);
        Settle(client);
        EXPECT_FALSE(Finished(client)) << "retry " << retry << " came before its delay";
        m_host->Time().AdvanceSeconds(1);
    }
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return Finished(client); }));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, kCouldNotConnect);
    EXPECT_NE(
        NewLog().find("Download failed: error 0x80043007. No alternate URLs. Sorry."), std::string::npos);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old");
}

TEST_F(Downloads, AServerErrorSwitchesToTheSecondServerWhereItIsFinal)
{
    for (const bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails ? "500 on both" : "500 on the first");
        m_operator.reset();
        fs::remove_all(m_dir / "fixture");
        fs::remove_all(App());
        ASSERT_NO_FATAL_FAILURE(Generate(std::string(R"({"servers": 2, "files": [
            {"name": "a.txt", "content": "second", "old": "old a", "faults": [{"status": 500})") +
            (secondFails ? R"(, {"status": 500, "server": 1})" : "") + "]}]}"));
        FettleTestHost::Client client = Checked();
        const SinkCall result = Patched(client);
        EXPECT_EQ(result.result, secondFails ? static_cast<HRESULT>(0x800441F4) : S_OK);
        EXPECT_EQ(ReadAll(App() / "a.txt"), secondFails ? "old a" : "second");
        EXPECT_EQ(Requests("/files0/"), 1u);
        EXPECT_EQ(Requests("/files1/"), 1u);
        const std::string log = NewLog();
        EXPECT_NE(
            log.find("Download failed: error 0x800441f4, Switching to an alternate URL."), std::string::npos);
        EXPECT_EQ(
            log.find("HTTP status 500, error 0x800441f4. No alternate URLs. Sorry.") != std::string::npos,
            secondFails);
        client.ReleaseClient();
    }
}

// The delay before the next server is tried after a 500 on the first, as
// FileServerTimeoutRetryDelaySeconds gives it: a plain number is taken, a
// negative one gives the default, and a longer one, however long, is held to
// five minutes (the settings reader's own numbers wrap at 2^32: 4294967297
// would be one second, 99999999999 some 38 years).
TEST_F(Downloads, TheRetryDelayIsTakenAsWrittenUpToFiveMinutes)
{
    const struct {
        const char* text;
        double seconds;
    } rows[] = {{"7", 7}, {"-5", 20}, {"4294967297", 300}, {"99999999999", 300}};
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"servers": 2,
        "files": [{"name": "a.txt", "content": "second", "old": "old", "faults": [{"status": 500}]}]})"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        WriteText(
            m_dir / "launcher.ini", std::string("[Fettle]\nFileServerTimeoutRetryDelaySeconds=") + row.text);
        WriteText(App() / "a.txt", "old");
        FettleTestHost::Client client = Checked();
        const size_t before = Requests("/files1/");
        const size_t logged = NewLog().size();
        ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle,
            [&] { return NewLog().find("Switching to an alternate URL.", logged) != std::string::npos; }));
        m_host->Time().AdvanceSeconds(row.seconds - 0.5);
        Settle(client);
        EXPECT_EQ(Requests("/files1/"), before) << "the next server before the delay";
        m_host->Time().AdvanceSeconds(1);
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return Finished(client); }));
        EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, S_OK);
        EXPECT_EQ(Requests("/files1/"), before + 1);
        client.ReleaseClient();
    }
}

struct SpeedRow {
    const char* name;
    int servers;
    const char* ini; // FileServerMinimumBytesPerSecond, or "" for none
    const char* logged; // expected in the log
    bool switched;
};

class MinimumSpeed : public Downloads, public ::testing::WithParamInterface<SpeedRow> { };

TEST_P(MinimumSpeed, ASlowDownloadIsKeptAndMaySwitchServers)
{
    const SpeedRow& row = GetParam();
    WriteText(m_dir / "launcher.ini",
        std::string("[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\n") +
            (*row.ini ? std::string("FileServerMinimumBytesPerSecond=") + row.ini + "\n" : ""));
    ASSERT_NO_FATAL_FAILURE(
        Generate(R"({"servers": )" + std::to_string(row.servers) + R"(, "minimum_speed": 1000000,
        "files": [{"name": "slow1.txt", "content": "s1", "faults": [{"delay_ms": 1200}]},
                  {"name": "slow2.txt", "content": "s22", "faults": [{"delay_ms": 1200}]},
                  {"name": "later.txt", "content": "later file"}]})"));
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    // One second of the fake clock per pump while the operator holds the
    // slow replies.
    for (int i = 0; i < 200 && !Finished(client); ++i) {
        Settle(client, 20);
        m_host->Time().AdvanceSeconds(1);
    }
    ASSERT_TRUE(Finished(client));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, S_OK);
    EXPECT_EQ(ReadAll(App() / "slow1.txt"), "s1") << "the slow file is kept";
    const std::string log = NewLog();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Switching to an alternate URL.") != std::string::npos, row.switched);
    if (row.switched) {
        EXPECT_EQ(Requests("/files1/"), 1u) << "the later download goes to the next server";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MinimumSpeed,
    ::testing::Values(SpeedRow{"AnotherServerLeft", 2, "", "minimum BPS: 1000000. Switching", true},
        SpeedRow{"OneServer", 1, "", "minimum BPS: 1000000.", false},
        SpeedRow{"IniAboveTheReply", 1, "2000000", "minimum BPS: 1000000.", false},
        SpeedRow{"IniBelowTheReply", 1, "500000", "minimum BPS: 500000.", false}),
    [](const ::testing::TestParamInfo<SpeedRow>& info) { return std::string(info.param.name); });

TEST_F(Downloads, AThrottleSetDuringAJobHoldsTheRunningTransferUntilTheTickMoves)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "big.bin", "size": 65536, "seed": 4, "old": "old",
        "faults": [{"delay_ms": 300}]}]})"));
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    client->SetDownloadThrottle(1000);
    EXPECT_EQ(client->GetDownloadThrottle(), 1000u);
    Settle(client, 1000);
    EXPECT_FALSE(Finished(client)) << "the transfer pauses while the tick is held";
    EXPECT_EQ(ReadAll(App() / "big.bin"), "old");
    for (int i = 0; i < 400 && !Finished(client); ++i) {
        m_host->Time().AdvanceSeconds(1);
        Settle(client, 5);
    }
    ASSERT_TRUE(Finished(client));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, S_OK);
    EXPECT_EQ(ReadAll(App() / "big.bin"), ReadAll(m_dir / "fixture/after/big.bin"));
}

TEST_F(Downloads, AbortWhileARetryIsPendingEndsAtOnce)
{
    WriteText(m_dir / "launcher.ini", "[Fettle]\n");
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"file_servers": ")" + Closed() + R"(",
        "files": [{"name": "a.txt", "content": "never", "old": "old"}]})"));
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    Settle(client);
    ASSERT_FALSE(Finished(client));
    client->AbortPatch();
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return Finished(client); }, std::chrono::seconds(3)));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, E_ABORT);
}

struct StallRow {
    const char* name;
    const char* fault; // the file's fault, "" for none
    int minimumSpeed;
    bool unansweredServer; // the file server never answers a connection attempt
};

class StalledServer : public Downloads, public ::testing::WithParamInterface<StallRow> { };

// With one-second limits, each of the four attempts on the one server (the
// first and three retries of a time-out) ends within the limit plus the
// few seconds libcurl averages a speed over; then the job ends with the
// time-out, and the host hears it through its events.
TEST_P(StalledServer, EndsTheJobWithTheTimeOutWithinTheConfiguredLimits)
{
    const StallRow& row = GetParam();
    WriteText(m_dir / "launcher.ini",
        "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\nConnectTimeoutSeconds=1\nLowSpeedSeconds=1\n");
    UnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    const std::string servers = row.unansweredServer
        ? R"("file_servers": "http://127.0.0.1:)" + std::to_string(unanswered.Port()) + R"(/files0/", )"
        : std::string();
    const std::string faults = *row.fault ? std::string(R"(, "faults": [)") + row.fault + "]" : std::string();
    ASSERT_NO_FATAL_FAILURE(
        Generate("{" + servers + R"("minimum_speed": )" + std::to_string(row.minimumSpeed) +
            R"(, "files": [{"name": "a.txt", "content": "never in time", "old": "old")" + faults + "}]}"));
    FettleTestHost::Client client = Checked();
    const auto elapsed = TimedPatch(client, std::chrono::seconds(60));
    ASSERT_TRUE(Finished(client));
    EXPECT_LT(elapsed, std::chrono::seconds(4 * (1 + 6) + 4));
    constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x8004301C);
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, kTimedOut);
    bool heard = false;
    for (const SinkCall& call : client.events->CallsNamed("OnDownloadComplete"))
        heard |= call.result == kTimedOut;
    EXPECT_TRUE(heard) << "the host's event sink hears the time-out";
    if (!row.unansweredServer) {
        EXPECT_EQ(Requests("/files0/"), 4u);
    }
    EXPECT_NE(
        NewLog().find("Download failed: error 0x8004301c. No alternate URLs. Sorry."), std::string::npos);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old");
    EXPECT_TRUE(Files(App() / "temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledServer,
    ::testing::Values(StallRow{"Silent", R"({"silent": true})", 0, false},
        StallRow{"TricklingBelowTheMinimumSpeed", R"({"rate": 1})", 1000, false},
        StallRow{"NeverAnsweringTheConnection", "", 0, true}),
    [](const ::testing::TestParamInfo<StallRow>& info) { return std::string(info.param.name); });

struct TrickleRow {
    const char* name;
    const char* fault; // the first transfer's fault
    int content; // bytes of the file
    int lowSpeedSeconds;
    size_t requests; // GETs of the file until it arrived
};

class Trickle : public Downloads, public ::testing::WithParamInterface<TrickleRow> { };

// The check reply asks for no minimum speed. A byte every two seconds never
// leaves a stretch of LowSpeedSeconds without one, yet it is a stall: the
// transfer ends within the limit (plus the few seconds libcurl averages a
// speed over) and the retry fetches the file. A steady sender above the
// stall floor finishes in one transfer that outlasts the window.
TEST_P(Trickle, TheStallFloorHoldsWhateverTheReplysMinimumSpeed)
{
    const TrickleRow& row = GetParam();
    WriteText(m_dir / "launcher.ini",
        "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\nConnectTimeoutSeconds=2\nLowSpeedSeconds=" +
            std::to_string(row.lowSpeedSeconds) + "\n");
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"minimum_speed": 0, "files": [{"name": "a.bin", "size": )" +
        std::to_string(row.content) + R"(, "seed": 3, "old": "old", "faults": [)" + row.fault + "]}]}"));
    FettleTestHost::Client client = Checked();
    const auto elapsed = TimedPatch(client, std::chrono::seconds(40));
    ASSERT_TRUE(Finished(client));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, S_OK);
    EXPECT_EQ(ReadAll(App() / "a.bin"), ReadAll(m_dir / "fixture/after/a.bin"));
    EXPECT_EQ(Requests("/files0/"), row.requests);
    EXPECT_LT(elapsed, std::chrono::seconds(row.lowSpeedSeconds + 8));
}

INSTANTIATE_TEST_SUITE_P(Rows, Trickle,
    ::testing::Values(
        TrickleRow{"OneByteEveryTwoSecondsIsStalled", R"({"rate": 0.5, "times": 1})", 100, 3, 2},
        TrickleRow{"ASteadyFifteenHundredBytesASecondCompletes", R"({"rate": 1500})", 4500, 2, 1}),
    [](const ::testing::TestParamInfo<TrickleRow>& info) { return std::string(info.param.name); });

// The patch server's own requests end the same way: a connection whose
// first request is never answered fails after its three attempts; a check
// whose request is never answered fails the check.
TEST_F(Downloads, ASilentPatchServerFailsTheConnectionOrTheCheckWithinTheConfiguredLimits)
{
    WriteText(m_dir / "launcher.ini", "[Fettle]\nConnectTimeoutSeconds=1\nLowSpeedSeconds=1\n");
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "check" : "connect");
        m_operator.reset();
        fs::remove_all(m_dir / "fixture");
        fs::remove_all(App());
        // Connecting takes one request; a check is the next.
        ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "a.txt", "content": "new", "old": "old"}]})",
            connected ? R"("faults": [{"delay_ms": 1, "times": 1}, {"silent": true}], )"
                      : R"("faults": [{"silent": true}], )"));
        FettleTestHost::Client client = m_host->MakeClient();
        client->SetProductCode(u"NIMRA");
        ASSERT_EQ(client->SetApplicationDirectory(App().u16string().c_str()), S_OK);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        // The reposts come after five seconds of the fake clock.
        auto pumpUntil = [&](const char* call) {
            for (int i = 0; i < 600 && client.results->CallsNamed(call).empty(); ++i) {
                Settle(client, 50);
                m_host->Time().AdvanceSeconds(1);
            }
            return !client.results->CallsNamed(call).empty();
        };
        ASSERT_TRUE(pumpUntil("OnConnectionResult"));
        const HRESULT connection = client.results->CallsNamed("OnConnectionResult")[0].result;
        if (!connected) {
            EXPECT_EQ(connection, OEC_E_CONNECTIONFAILED);
        } else {
            ASSERT_EQ(connection, S_OK);
            ASSERT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
            ASSERT_TRUE(pumpUntil("OnCheckProductResult"));
            EXPECT_TRUE(FAILED(client.results->CallsNamed("OnCheckProductResult")[0].result));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 * 2 + 10));
        EXPECT_EQ(Requests("/stateless2"), connected ? 4u : 3u);
        client.ReleaseClient();
    }
}

// A patch server that trickles its reply (a byte every two seconds) is
// stalled too: the first attempt to connect ends within the limit and the
// repost connects.
TEST_F(Downloads, ATricklingPatchServerIsStalledAndThePostRepeated)
{
    WriteText(m_dir / "launcher.ini", "[Fettle]\nConnectTimeoutSeconds=2\nLowSpeedSeconds=3\n");
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "a.txt", "content": "new", "old": "old"}]})",
        R"("faults": [{"rate": 0.5, "times": 1}], )"));
    FettleTestHost::Client client = m_host->MakeClient();
    client->SetProductCode(u"NIMRA");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    // The repost comes after five seconds of the fake clock.
    for (int i = 0; i < 600 && client.results->CallsNamed("OnConnectionResult").empty(); ++i) {
        Settle(client, 50);
        m_host->Time().AdvanceSeconds(1);
    }
    ASSERT_FALSE(client.results->CallsNamed("OnConnectionResult").empty());
    EXPECT_EQ(client.results->CallsNamed("OnConnectionResult")[0].result, S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 + 8));
    EXPECT_EQ(Requests("/stateless2"), 2u);
    client.ReleaseClient();
}

} // namespace

namespace {

struct HostileRow {
    const char* name;
    const char* fault; // the file's fault
    HRESULT result; // the job's
    const char* logged; // a line of the log, "" for none
    bool clock; // the test moves the clock (a deadline)
    size_t requests; // GETs of the file
};

class HostileFileServer : public Downloads, public ::testing::WithParamInterface<HostileRow> { };

constexpr HRESULT kTooLong = static_cast<HRESULT>(0x8004303F);
constexpr HRESULT kCoded = static_cast<HRESULT>(0x8004303D);
constexpr HRESULT kPartUnasked = static_cast<HRESULT>(0x80043021);
constexpr HRESULT kTimedOutTransfer = static_cast<HRESULT>(0x8004301C);
constexpr HRESULT kHeadersTooLong = static_cast<HRESULT>(0x80043038);
// What a hostile reply may add to the test process's memory at most: far
// below what an endless reply brings in a second over loopback.
constexpr uint64_t kMemoryGrowthBound = 48ull << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif

// The resident memory of this process, in bytes (0 when unknown).
uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// A file server that sends more than the list says, or never ends, or
// trickles just above the stall floor, or lies in its headers: the download
// holds at most the listed bytes on disk at every moment, the job ends with
// a clear failure in bounded time (a deadline on the clock the test moves),
// and the installed file stays the old one.
TEST_P(HostileFileServer, AFileGetsAtMostItsListedBytesInBoundedTime)
{
    const HostileRow& row = GetParam();
    WriteText(m_dir / "launcher.ini",
        "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\nConnectTimeoutSeconds=2\nLowSpeedSeconds=2\n");
    constexpr uint64_t kListed = 5000;
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"minimum_speed": 0, "files": [{"name": "a.bin", "size": )" +
        std::to_string(kListed) + R"(, "seed": 5, "old": "old", "faults": [)" + row.fault + "]}]}"));
    FettleTestHost::Client client = Checked();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    uintmax_t most = 0;
    const uint64_t memoryBefore = ResidentBytes();
    uint64_t memoryMost = memoryBefore;
    while (!Finished(client) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        Settle(client, 20);
        if (row.clock)
            m_host->Time().AdvanceSeconds(2);
        std::error_code error;
        for (const auto& item : fs::recursive_directory_iterator(App() / "temp", error))
            if (item.is_regular_file(error)) {
                // A file the download removes while it is looked at has no size.
                const uintmax_t size = item.file_size(error);
                if (!error)
                    most = std::max(most, size);
            }
        memoryMost = std::max(memoryMost, ResidentBytes());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(Finished(client));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, row.result);
    EXPECT_LE(most, kListed) << "bytes on disk";
    // Nothing of the reply is kept past its bounds: its headers (and
    // trailers) as little as its body.
    EXPECT_LT(memoryMost - memoryBefore, kMemoryGrowthBound) << "bytes of memory";
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_EQ(Requests("/files0/"), row.requests);
    if (*row.logged) {
        EXPECT_NE(NewLog().find(row.logged), std::string::npos) << NewLog();
    }
    EXPECT_EQ(ReadAll(App() / "a.bin"), "old");
    EXPECT_TRUE(Files(App() / "temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileFileServer,
    ::testing::Values(HostileRow{"ALengthPastTheList", R"({"pad": 1})", kTooLong,
                          "sent more than the 5000 bytes listed", false, 1},
        HostileRow{"ALengthThatSaysMore", R"({"length": 6000})", kTooLong,
            "sent more than the 5000 bytes listed", false, 1},
        HostileRow{"ALengthThatSaysLess", R"({"length": 100})", PATCH_E_HASH, "did not match the patch list",
            false, 1},
        HostileRow{"EndlessUnderAHugeLength", R"({"endless": "length"})", kTooLong, "", false, 1},
        HostileRow{"EndlessChunked", R"({"endless": "chunked"})", kTooLong,
            "sent more than the 5000 bytes listed", false, 1},
        HostileRow{"EndlessToTheClose", R"({"endless": "close"})", kTooLong,
            "sent more than the 5000 bytes listed", false, 1},
        HostileRow{"APartUnasked", R"({"content_range": "bytes 0-4999/5000"})", kPartUnasked, "", false, 1},
        HostileRow{"AnEndlessPartUnasked", R"({"content_range": "bytes 0-99/100", "endless": "close"})",
            kPartUnasked, "", false, 1},
        HostileRow{"CompressedUnderItsLength", R"({"gzip_bomb": 1073741824})", kTooLong, "", false, 1},
        HostileRow{
            "CompressedChunked", R"({"gzip_bomb": 1073741824, "framing": "chunked"})", kCoded, "", false, 1},
        // A coded body shorter than the list is refused by its coding, never
        // taken for the file.
        HostileRow{"CompressedWithinTheList", R"({"gzip_bomb": 1048576})", kCoded, "", false, 1},
        // A redirect is never followed, and its body is bounded as any.
        HostileRow{"ARedirect", R"({"redirect": "/files0/elsewhere.bin", "status": 302})",
            static_cast<HRESULT>(0x8004412E), "", false, 1},
        // Just above the floor of 100 bytes a second, and endless: each of
        // the four attempts (a time-out is retried three times) ends at its
        // deadline, 2 + 2 + 5000 / 100 seconds of the clock.
        HostileRow{"TricklingJustAboveTheFloor", R"({"endless": "chunked", "rate": 150})", kTimedOutTransfer,
            "did not end within 54 seconds, the time its 5000 bytes may take", true, 4},
        // Header lines without end: in the head, in 1xx heads before it, or
        // as trailers after a chunked body (which libcurl alone keeps in
        // memory as they come); each ends at 300 KiB of header lines.
        HostileRow{"EndlessTrailers", R"({"endless": "trailers"})", kHeadersTooLong, "", false, 1},
        HostileRow{"EndlessHeaders", R"({"endless": "headers"})", kHeadersTooLong, "", false, 1},
        HostileRow{
            "EndlessInformationalReplies", R"({"endless": "informational"})", kHeadersTooLong, "", false, 1},
        // Header lines trickling just above the floor: no body ever moves,
        // and each attempt ends at its deadline.
        HostileRow{"TricklingHeaders", R"({"endless": "headers", "rate": 150})", kTimedOutTransfer,
            "did not end within 54 seconds", true, 4}),
    [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct HostileReplyRow {
    const char* name;
    const char* fault; // the replies'
    bool clock; // the test moves the clock (the reply's deadline)
    HRESULT connection = OEC_E_CONNECTIONFAILED;
    size_t posts = 3;
    // What the test process's memory may grow by: a reply may fill its
    // 64 MiB (the endless one does), no more. Under AddressSanitizer the
    // buffers a growing reply let go stay resident in its quarantine (up to
    // another 64 MiB on the way to the bound).
    uint64_t memory = (64ull << 20) * (kSanitizedMemory ? 2 : 1) + kMemoryGrowthBound;
};

class HostilePatchServer : public Downloads, public ::testing::WithParamInterface<HostileReplyRow> { };

// The patch server's replies (the lists come in them) are bounded as well:
// at most 64 MiB in memory, a body never coded or partial, and a minute of
// the clock for the whole reply, however it trickles. Each of the three
// posts of a connection ends so, and the connection fails in bounded time
// (an endless reply only once, as 64 MiB take a while: the repost connects).
TEST_P(HostilePatchServer, AReplyIsBoundedInBytesAndTime)
{
    const HostileReplyRow& row = GetParam();
    WriteText(m_dir / "launcher.ini", "[Fettle]\nConnectTimeoutSeconds=2\nLowSpeedSeconds=2\n");
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "a.txt", "content": "new", "old": "old"}]})",
        std::string(R"("faults": [)") + row.fault + "], "));
    FettleTestHost::Client client = m_host->MakeClient();
    client->SetProductCode(u"NIMRA");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    const uint64_t memoryBefore = ResidentBytes();
    uint64_t memoryMost = memoryBefore;
    // The reposts come after five seconds of the clock.
    for (int i = 0; i < 1000 && client.results->CallsNamed("OnConnectionResult").empty(); ++i) {
        Settle(client, 20);
        m_host->Time().AdvanceSeconds(row.clock ? 2 : 0.5);
        memoryMost = std::max(memoryMost, ResidentBytes());
    }
    EXPECT_LT(memoryMost - memoryBefore, row.memory) << "bytes of memory";
    ASSERT_FALSE(client.results->CallsNamed("OnConnectionResult").empty());
    EXPECT_EQ(client.results->CallsNamed("OnConnectionResult")[0].result, row.connection);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(Requests("/stateless2"), row.posts);
    client.ReleaseClient();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePatchServer,
    ::testing::Values(HostileReplyRow{"EndlessOnce", R"({"endless": "chunked", "times": 1})", false, S_OK, 2},
        HostileReplyRow{"ALengthPastTheMemoryBound", R"({"length": 1000000000})", false},
        HostileReplyRow{"Compressed", R"({"gzip_bomb": 1073741824, "framing": "chunked"})", false},
        HostileReplyRow{"APartUnasked", R"({"content_range": "bytes 0-9/10"})", false},
        HostileReplyRow{"TricklingJustAboveTheFloor", R"({"endless": "chunked", "rate": 150})", true},
        // Trailers are no body: they fill no memory (libcurl would keep
        // them all).
        HostileReplyRow{
            "EndlessTrailers", R"({"endless": "trailers"})", false, OEC_E_CONNECTIONFAILED, 3, 16ull << 20}),
    [](const ::testing::TestParamInfo<HostileReplyRow>& info) { return std::string(info.param.name); });

} // namespace

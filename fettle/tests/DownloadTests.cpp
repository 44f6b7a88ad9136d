// The download queue of a patch job on the test clock: retries on the same
// server after the configured delay, alternate servers, the minimum-speed
// rule and an abort while a retry is pending. The operator's journal shows
// which server got each request; the test moves the fake clock between
// pumps.

#include "FilePatchFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

using fettle_test::FettleTestHost;
using fettle_test::FilePatch;
namespace fs = std::filesystem;
using fettle_test::ReadAll;
using fettle_test::SinkCall;
using fettle_test::WriteText;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

constexpr HRESULT kCouldNotConnect = static_cast<HRESULT>(0x80043007);

// A loopback port that nothing listens on (bound, noted and closed again).
uint16_t ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
}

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

} // namespace

// CHttpClient against the test operator on loopback: results and sink calls,
// memory and file bodies, the rate limit on an injected millisecond clock,
// transfers started from a sink, proxies (through the operator's recording
// proxy), refused schemes and libcurl's global set-up.

#include "OnlineTestSupport.h"

#include "online/CHttpClient.h"
#include "online/ResultCodes.h"

#include "testsupport/LoopbackPorts.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using online_test::TempDir;
using testsupport::ClosedPort;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

CoreWString W(const std::string& text)
{
    return CoreWString::FromCodePage(text.c_str(), kCodePageUtf8);
}

std::string Narrow(const char16_t* text)
{
    return CoreWString(text).ToNarrow(kCodePageUtf8).Data();
}

// Everything a transfer told its sink, in order.
class RecordingSink final : public IHttpRequestSink {
public:
    void OnStart(const char16_t* url) override
    {
        events.push_back("start");
        startUrl = Narrow(url);
    }
    void OnProgressOf(uint32_t, uint32_t) override { events.push_back("progress-of"); }
    void OnProgress(uint32_t received) override { progress.push_back(received); }
    void OnError(HRESULT result) override
    {
        events.push_back("error");
        error = result;
    }
    void OnComplete(HRESULT result, const CBuffer* body) override
    {
        events.push_back("complete");
        completed = result;
        bodyBytes.assign(reinterpret_cast<const char*>(body->Data()), body->Size());
        terminated = body->Size() == 0 || body->Data()[body->Size()] == 0;
        if (onComplete)
            onComplete();
    }

    std::vector<std::string> events;
    std::vector<uint32_t> progress;
    std::string startUrl;
    std::optional<HRESULT> error;
    std::optional<HRESULT> completed;
    std::string bodyBytes;
    bool terminated = false;
    std::function<void()> onComplete;
};

// The millisecond clock of the rate limit, set by the test.
class TestTicks final : public CTimerSource {
public:
    bool QueryFrequency(uint64_t*) override { return false; }
    uint64_t QueryCounter() override { return 0; }
    uint32_t TimeGetTime() override { return ms; }
    uint32_t ms = 1000;
};

// Pumps until done() holds (at most 60 s of real time: a guard against a
// hang, long enough for a loaded machine), waiting on the
// network between pumps. With ticks, a pause is skipped by moving the clock.
bool PumpUntil(CHttpClient& client, const std::function<bool()>& done, TestTicks* ticks = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        const HRESULT hr = client.UseTime();
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        if (done())
            break;
        if (ticks && client.PauseRemaining())
            ticks->ms += client.PauseRemaining();
        else
            client.Wait(10);
    }
    return true;
}

// Clears the proxy variables for one test and puts them back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name))
                m_saved[name] = value;
            unsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (const char* name : kNames) {
            unsetenv(name);
            auto found = m_saved.find(name);
            if (found != m_saved.end())
                setenv(name, found->second.c_str(), 1);
        }
    }
    void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
        "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    std::map<std::string, std::string> m_saved;
};

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        const auto files = s_dir->Path() / "files";
        std::filesystem::create_directories(files);
        std::vector<uint8_t> five(5000);
        for (size_t i = 0; i < five.size(); ++i)
            five[i] = static_cast<uint8_t>(i * 7 + 3);
        online_test::WriteFile(files / "five.bin", five);
        online_test::WriteFile(files / "a b.txt", {'b', 'l', 'a', 'n', 'k'});
        online_test::WriteFile(files / "empty.bin", {});
        const std::string root = "\"" + files.string() + "\"";
        // The operator serves the files directly and, for requests in
        // absolute form, as an HTTP proxy without credentials; the second
        // one is a proxy that wants them.
        s_operator = new TestOperator(R"({"proxy": {}, "routes": [
            {"prefix": "/files/", "service": "static", "root": )" +
            root + R"(},
            {"prefix": "/faulty/", "service": "static", "root": )" +
            root + R"(, "faults": [
                {"path": "/faulty/five.bin", "method": "GET", "status": 500, "times": 1},
                {"path": "/faulty/moved.bin", "status": 302, "body": "elsewhere"},
                {"path": "/faulty/cut.bin", "truncate": 1000},
                {"path": "/faulty/reset.bin", "reset": true},
                {"path": "/faulty/gone.bin", "drop": true},
                {"path": "/faulty/slow.bin", "rate": 20000},
                {"path": "/faulty/late.bin", "delay_ms": 3000},
                {"path": "/faulty/silent.bin", "silent": true},
                {"path": "/faulty/crawl.bin", "rate": 100}]},
            {"prefix": "/unsized/", "service": "static", "root": )" +
            root + R"(, "faults": [{"length": "none"}]},
            {"prefix": "/claims/", "service": "static", "root": )" +
            root + R"(, "faults": [
                {"path": "/claims/4294967295.bin", "length": 4294967295},
                {"path": "/claims/4294967296.bin", "length": 4294967296},
                {"path": "/claims/9223372036854775807.bin", "length": 9223372036854775807},
                {"path": "/claims/10001.bin", "length": 10001}]}]})");
        s_proxy = new TestOperator(R"({"proxy": {"user": "pat ch", "password": "se:cret"}, "routes": [
            {"prefix": "/files/", "service": "static", "root": )" +
            root + R"(}]})");
        std::filesystem::copy_file(files / "five.bin", files / "cut.bin");
        std::filesystem::copy_file(files / "five.bin", files / "reset.bin");
        std::filesystem::copy_file(files / "five.bin", files / "gone.bin");
        std::filesystem::copy_file(files / "five.bin", files / "moved.bin");
        std::filesystem::copy_file(files / "five.bin", files / "late.bin");
        std::filesystem::copy_file(files / "five.bin", files / "silent.bin");
        std::filesystem::copy_file(files / "five.bin", files / "crawl.bin");
        std::vector<uint8_t> slow(6000, 'x');
        online_test::WriteFile(files / "slow.bin", slow);
        for (const char* claim : {"4294967295", "4294967296", "9223372036854775807", "10001"})
            std::filesystem::copy_file(files / "a b.txt", files / (std::string(claim) + ".bin"));
        // Large bodies: 10 and 40 MiB of seeded bytes, and one of 10000.
        for (const auto& [name, size] : {std::pair<const char*, size_t>{"ten.bin", 10u << 20},
                 {"forty.bin", 40u << 20}, {"cap.bin", 10000}}) {
            std::vector<uint8_t> bytes(size);
            uint32_t seed = static_cast<uint32_t>(size);
            for (uint8_t& byte : bytes) {
                seed = seed * 1664525u + 1013904223u;
                byte = static_cast<uint8_t>(seed >> 24);
            }
            online_test::WriteFile(files / name, bytes);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_proxy;
        delete s_operator;
        delete s_dir;
        s_proxy = s_operator = nullptr;
        s_dir = nullptr;
    }

    static std::string Url(const std::string& path) { return s_operator->Url(path); }
    static std::string FileText(const std::string& name)
    {
        const auto bytes = online_test::ReadFile(s_dir->Path() / "files" / name);
        return std::string(bytes.begin(), bytes.end());
    }
    // The journal lines of one operator whose target ends in the suffix.
    static std::vector<OperatorRequest> Seen(const TestOperator& op, const std::string& suffix)
    {
        std::vector<OperatorRequest> found;
        for (OperatorRequest& request : op.Journal()) {
            if (request.target.size() >= suffix.size() &&
                request.target.compare(request.target.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(std::move(request));
        }
        return found;
    }

    ProxyEnvironment m_environment;
    static TempDir* s_dir;
    static TestOperator* s_operator;
    static TestOperator* s_proxy;
};

TempDir* HttpClientTest::s_dir = nullptr;
TestOperator* HttpClientTest::s_operator = nullptr;
TestOperator* HttpClientTest::s_proxy = nullptr;

TEST_F(HttpClientTest, DeliversMemoryBodiesWithAHiddenTerminator)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    const std::string url = Url("/files/five.bin");
    ASSERT_EQ(client->Download(&sink, W(url), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"start", "complete"}));
    EXPECT_EQ(sink.startUrl, url);
    EXPECT_EQ(sink.bodyBytes, FileText("five.bin"));
    EXPECT_TRUE(sink.terminated);
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), 5000u);
    EXPECT_EQ(client->TransferCount(), 0u);
    EXPECT_EQ(client->UseTime(), S_FALSE); // idle
}

TEST_F(HttpClientTest, FailedTransfersReportErrorThenComplete)
{
    struct Case {
        const char* path;
        HRESULT expected;
    };
    const HRESULT notFound = OES_E_HTTP_STATUS_NOT_FOUND;
    for (const Case& c : {
             Case{"/files/missing.bin", notFound}, // 0x80044194
             Case{"/faulty/five.bin", OES_E_HTTP_STATUS_SERVER_ERROR},
             Case{"/faulty/moved.bin", OES_E_HTTP_STATUS_REDIRECT}, // not followed: no success
             Case{"/faulty/cut.bin", HResultFromTransferError(18)}, // CURLE_PARTIAL_FILE
             Case{"/faulty/reset.bin", HResultFromTransferError(56)}, // CURLE_RECV_ERROR
             Case{"/faulty/gone.bin", HResultFromTransferError(52)}, // CURLE_GOT_NOTHING
             Case{"/files/empty.bin", E_FAIL}, // an empty body in memory
         }) {
        SCOPED_TRACE(c.path);
        auto client = MakeCounted<CHttpClient>();
        RecordingSink sink;
        ASSERT_EQ(client->Download(&sink, W(Url(c.path)), nullptr), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        ASSERT_TRUE(sink.error.has_value());
        EXPECT_EQ(*sink.error, c.expected) << std::hex << *sink.error;
        EXPECT_EQ(*sink.completed, c.expected);
        ASSERT_GE(sink.events.size(), 2u);
        EXPECT_EQ(sink.events[sink.events.size() - 2], "error");
        EXPECT_EQ(sink.events.back(), "complete");
        if (c.expected == notFound) {
            EXPECT_EQ(sink.bodyBytes, "not found: /files/missing.bin\n"); // the body received comes along
        }
    }
}

TEST_F(HttpClientTest, WritesFileBodiesAndAcceptsEmptyOnes)
{
    TempDir dir;
    for (const char* name : {"five.bin", "empty.bin"}) {
        SCOPED_TRACE(name);
        const auto path = dir.Path() / name;
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        auto client = MakeCounted<CHttpClient>();
        RecordingSink sink;
        ASSERT_EQ(client->Download(&sink, W(Url(std::string("/files/") + name)), file), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        std::fclose(file);
        EXPECT_EQ(*sink.completed, S_OK);
        EXPECT_FALSE(sink.error.has_value());
        EXPECT_TRUE(sink.bodyBytes.empty()); // nothing in memory
        const auto written = online_test::ReadFile(path);
        EXPECT_EQ(std::string(written.begin(), written.end()), FileText(name));
    }
}

TEST_F(HttpClientTest, AFailingFileWriteFailsTheTransfer)
{
    TempDir dir;
    const auto path = dir.Path() / "read-only-handle";
    online_test::WriteFile(path, {'x'});
    FILE* file = std::fopen(path.c_str(), "rb"); // every fwrite fails
    ASSERT_NE(file, nullptr);
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/files/five.bin")), file), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    std::fclose(file);
    EXPECT_EQ(*sink.completed, HResultFromTransferError(23)); // CURLE_WRITE_ERROR
    EXPECT_EQ(sink.error, sink.completed);
}

TEST_F(HttpClientTest, SendsBlanksAsPercent20AndHeaderLinesAsUtf8)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    const std::vector<CoreWString> headers = {W("X-Player: Zo\xc3\xab"), W("X-Second: 2")};
    ASSERT_EQ(client->Download(&sink, W(Url("/files/a b.txt")), nullptr, headers), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
    EXPECT_EQ(sink.bodyBytes, "blank");
    const auto seen = Seen(*s_operator, "/files/a%20b.txt");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("X-Player"), std::optional<std::string>("Zo\xc3\xab"));
    EXPECT_EQ(seen[0].Header("X-Second"), std::optional<std::string>("2"));
}

TEST_F(HttpClientTest, PostsTheBodyBytes)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    const std::vector<uint8_t> bytes = {0, 1, 2, 0xff, 'p', 'o', 's', 't'};
    ASSERT_EQ(client->Post(&sink, W(Url("/files/post-target")), online_test::BufferOf(bytes)), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, OES_E_HTTP_STATUS_BAD_METHOD); // the static files take no POST
    const auto seen = Seen(*s_operator, "/files/post-target");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, std::string(bytes.begin(), bytes.end()));
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttp)
{
    TempDir dir;
    online_test::WriteFile(dir.Path() / "local.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    for (const std::string& url :
        {"file://" + (dir.Path() / "local.txt").string(), std::string("ftp://127.0.0.1/x"),
            std::string("gopher://127.0.0.1/"), std::string("no-scheme")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(
            client->Download(&sink, W(url), nullptr), HResultFromTransferError(1)); // unsupported protocol
        EXPECT_EQ(client->Post(&sink, W(url), CBuffer()), HResultFromTransferError(1));
    }
    EXPECT_EQ(client->TransferCount(), 0u);
    EXPECT_EQ(client->UseTime(), S_FALSE);
    EXPECT_TRUE(sink.events.empty()); // a transfer that never started is only a return code
    // Letter case does not matter for the ones that are allowed.
    ASSERT_EQ(client->Download(&sink, W("HTTP" + Url("/files/a b.txt").substr(4)), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
}

TEST_F(HttpClientTest, AClosedPortFailsWithCouldNotConnect)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    ASSERT_EQ(client->Download(&sink, W(url), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(sink.error, std::optional<HRESULT>(MakeHResult(0x80043007u)));
    EXPECT_EQ(*sink.completed, MakeHResult(0x80043007u));
}

TEST_F(HttpClientTest, TimesTransfersOutWhenAsked)
{
    auto client = MakeCounted<CHttpClient>();
    client->SetTimeout(300);
    RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->Download(&sink, W(Url("/faulty/late.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, HResultFromTransferError(28)); // CURLE_OPERATION_TIMEDOUT
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Servers that stall: each limit ends the transfer with the time-out soon
// after it passes, and a transfer that keeps moving is left alone.
TEST_F(HttpClientTest, StalledConnectionsAndTransfersFailWithTheTimeOut)
{
    testsupport::UnansweredPort unanswered;
    ASSERT_NE(unanswered.Port(), 0);
    const struct {
        const char* name;
        std::string url;
        uint32_t connectMs, stallMs, lowSpeedBytes;
        HRESULT result;
    } rows[] = {
        {"never connects", "http://127.0.0.1:" + std::to_string(unanswered.Port()) + "/x", 400, 0, 0,
            HResultFromTransferError(28)},
        {"silent", Url("/faulty/silent.bin"), 0, 400, 0, HResultFromTransferError(28)},
        {"silent after a POST", Url("/faulty/silent.bin"), 0, 400, 0, HResultFromTransferError(28)},
        {"crawls below the limit", Url("/faulty/crawl.bin"), 0, 0, 1000, HResultFromTransferError(28)},
        {"crawls above the stall limit", Url("/faulty/slow.bin"), 0, 400, 0, S_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = MakeCounted<CHttpClient>();
        client->SetConnectTimeout(row.connectMs);
        client->SetStallTimeout(row.stallMs);
        client->SetLowSpeedLimit(row.lowSpeedBytes, 1);
        RecordingSink sink;
        const auto start = std::chrono::steady_clock::now();
        if (std::string(row.name).find("POST") != std::string::npos)
            ASSERT_EQ(client->Post(&sink, W(row.url), online_test::BufferOf(std::string(20000, 'p'))), S_OK);
        else
            ASSERT_EQ(client->Download(&sink, W(row.url), nullptr), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(*sink.completed, row.result) << std::hex << *sink.completed;
        if (FAILED(row.result)) {
            EXPECT_EQ(sink.error, sink.completed);
            // The limit (libcurl's timers may round a little down), and for
            // the low speed the seconds libcurl averages over.
            EXPECT_LT(elapsed, std::chrono::milliseconds(row.lowSpeedBytes ? 8000 : 2500));
            EXPECT_GE(elapsed, std::chrono::milliseconds(row.lowSpeedBytes ? 800 : 320));
        }
    }
}

TEST_F(HttpClientTest, ATransferHeldForTheRateLimitIsNotStalled)
{
    TestTicks ticks; // stands still: the pause never ends by itself
    auto client = MakeCounted<CHttpClient>(&ticks);
    client->SetMaxBytesPerSecond(1024);
    client->SetStallTimeout(200);
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/files/five.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return !sink.progress.empty(); }));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
        (void)client->UseTime();
        client->Wait(10);
    }
    EXPECT_FALSE(sink.completed.has_value()) << "held for 600 ms without failing";
    ASSERT_TRUE(PumpUntil(
        *client, [&] { return sink.completed.has_value(); }, &ticks));
    EXPECT_EQ(*sink.completed, S_OK);
    EXPECT_EQ(sink.bodyBytes, FileText("five.bin"));
}

TEST_F(HttpClientTest, ReportsProgressOfASlowSender)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/faulty/slow.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
    EXPECT_EQ(sink.bodyBytes, std::string(6000, 'x'));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"start", "complete"}));
    // 2000 bytes a tenth of a second: the body comes in several pieces.
    EXPECT_GE(sink.progress.size(), 3u);
    for (size_t i = 1; i < sink.progress.size(); ++i)
        EXPECT_GT(sink.progress[i], sink.progress[i - 1]);
}

TEST_F(HttpClientTest, TheRateLimitPausesTheWholeClientOnItsClock)
{
    TestTicks ticks;
    auto client = MakeCounted<CHttpClient>(&ticks);
    client->SetMaxBytesPerSecond(10000);
    RecordingSink first;
    const uint32_t startedAt = ticks.ms;
    ASSERT_EQ(client->Download(&first, W(Url("/files/five.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(
        *client, [&] { return first.completed.has_value(); }, &ticks));
    EXPECT_EQ(*first.completed, S_OK);
    EXPECT_EQ(first.bodyBytes, FileText("five.bin"));
    ASSERT_FALSE(first.progress.empty());
    EXPECT_EQ(first.progress.back(), 5000u);
    // 5000 bytes at 10000 a second: the client is paused until 500 ms after
    // the first piece arrived, however the body was cut into pieces.
    const uint32_t pauseEnd = ticks.ms + client->PauseRemaining();
    EXPECT_EQ(pauseEnd, startedAt + 500);
    RecordingSink second;
    ASSERT_EQ(client->Download(&second, W(Url("/files/a b.txt")), nullptr), S_OK);
    for (uint32_t at : {ticks.ms, (ticks.ms + pauseEnd) / 2, pauseEnd - 1}) {
        ticks.ms = at;
        EXPECT_EQ(client->UseTime(), S_FALSE) << at;
        client->Wait(20); // however often it is pumped, the injected clock decides
    }
    EXPECT_TRUE(second.events.empty());
    EXPECT_EQ(client->StartedCount(), 1u); // not yet performed
    ticks.ms = pauseEnd;
    EXPECT_EQ(client->UseTime(), S_OK); // the pause is over; the new transfer runs
    ASSERT_TRUE(PumpUntil(
        *client, [&] { return second.completed.has_value(); }, &ticks));
    EXPECT_EQ(*second.completed, S_OK);
    EXPECT_EQ(second.bodyBytes, "blank");
}

// Over four simulated seconds the bytes delivered stay within 10% of the
// limit, in total and in every two-second window, and a pump takes about one
// piece (libcurl is not left to read ahead during a pause).
TEST_F(HttpClientTest, TheRateLimitHoldsOverSeconds)
{
    for (uint32_t limit : {4u << 10, 64u << 10, 512u << 10}) {
        SCOPED_TRACE(limit);
        TestTicks ticks;
        auto client = MakeCounted<CHttpClient>(&ticks);
        client->SetMaxBytesPerSecond(limit);
        RecordingSink sink;
        ASSERT_EQ(client->Download(&sink, W(Url("/files/ten.bin")), nullptr), S_OK);
        struct Piece {
            uint32_t ms;
            uint32_t bytes;
        };
        std::vector<Piece> pieces;
        const uint32_t start = ticks.ms;
        constexpr uint32_t kSpan = 4000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ticks.ms - start < kSpan && !sink.completed) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            ASSERT_TRUE(SUCCEEDED(client->UseTime()));
            for (size_t i = pieces.size(); i < sink.progress.size(); ++i)
                pieces.push_back({ticks.ms - start, sink.progress[i] - (i ? sink.progress[i - 1] : 0)});
            if (const uint32_t pause = client->PauseRemaining())
                ticks.ms += std::min(pause, 10u); // simulated time passes only while paused
            else
                client->Wait(10);
        }
        EXPECT_FALSE(sink.completed.has_value());
        client->CancelTransfers(&sink);
        ASSERT_FALSE(pieces.empty());
        // One pump takes one piece (of at most 16 KiB) and what is owed for
        // less than a millisecond, not whatever libcurl could read.
        const uint64_t perMillisecond = std::max(16384u, limit / 10) + limit / 1000;
        uint64_t total = 0;
        uint64_t sameMillisecond = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            total += pieces[i].bytes;
            sameMillisecond = (i && pieces[i - 1].ms == pieces[i].ms ? sameMillisecond : 0) + pieces[i].bytes;
            EXPECT_LE(sameMillisecond, perMillisecond) << "at " << pieces[i].ms << " ms";
        }
        const double expected = limit * (kSpan / 1000.0);
        EXPECT_NEAR(double(total), expected, expected / 10);
        for (const Piece& from : pieces) {
            if (from.ms + 2000 > kSpan)
                break;
            uint64_t window = 0;
            for (const Piece& piece : pieces) {
                if (piece.ms >= from.ms && piece.ms < from.ms + 2000)
                    window += piece.bytes;
            }
            EXPECT_NEAR(double(window), 2.0 * limit, 0.2 * limit) << "window from " << from.ms;
        }
    }
}

// While paused, Wait sleeps instead of returning at once for a socket that
// has data: the pump neither spins nor reads, and a throttled download costs
// little CPU time.
TEST_F(HttpClientTest, APausedClientSleepsInWait)
{
    TestTicks ticks; // stands still: the pause never ends
    auto client = MakeCounted<CHttpClient>(&ticks);
    client->SetMaxBytesPerSecond(1024);
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/files/ten.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return !sink.progress.empty(); }));
    ASSERT_GT(client->PauseRemaining(), 0u);
    const uint32_t received = sink.progress.back();
    EXPECT_LE(received, 1024u);

    auto cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = cpu();
    int pumps = 0;
    while (std::chrono::steady_clock::now() - wallStart < std::chrono::milliseconds(300)) {
        EXPECT_EQ(client->UseTime(), S_FALSE);
        client->Wait(10);
        ++pumps;
    }
    const auto cpuUsed = cpu() - cpuStart;
    EXPECT_LE(pumps, 31); // at most one per 10 ms
    // A spinning pump would use about all of the 300 ms; a sleeping one a few
    // milliseconds, more under a sanitizer on a loaded machine.
    EXPECT_LT(cpuUsed, std::chrono::milliseconds(100));
    EXPECT_EQ(sink.progress.back(), received);
    EXPECT_FALSE(sink.completed.has_value());

    // On the real clock at 16 KiB/s for a second: no more than the limit
    // arrives, and the pump wakes for the pieces and its own time-outs only,
    // never in a loop. (Counted, not timed: CPU time and the bytes a loaded
    // machine manages to deliver vary; the rate itself is checked on the
    // simulated clock above.)
    auto throttled = MakeCounted<CHttpClient>();
    throttled->SetMaxBytesPerSecond(16 << 10);
    RecordingSink slow;
    ASSERT_EQ(throttled->Download(&slow, W(Url("/files/ten.bin")), nullptr), S_OK);
    const auto realStart = std::chrono::steady_clock::now();
    int realPumps = 0;
    while (std::chrono::steady_clock::now() - realStart < std::chrono::seconds(1)) {
        ASSERT_TRUE(SUCCEEDED(throttled->UseTime()));
        throttled->Wait(100);
        ++realPumps;
    }
    const auto elapsed = std::chrono::steady_clock::now() - realStart;
    ASSERT_FALSE(slow.progress.empty());
    const double allowed = 16384.0 * (1.0 + std::chrono::duration<double>(elapsed).count()) + 16384.0;
    EXPECT_LE(double(slow.progress.back()), allowed);
    EXPECT_LE(size_t(realPumps), 12 + 2 * slow.progress.size());
}

// Memory bodies are byte-exact, get their storage once when the reply says
// how long they are, and by doubling when it does not.
TEST_F(HttpClientTest, MemoryBodiesGrowInFewSteps)
{
    struct Case {
        const char* path;
        const char* file;
        bool sized;
    };
    for (const Case& c :
        {Case{"/files/ten.bin", "ten.bin", true}, Case{"/files/forty.bin", "forty.bin", true},
            Case{"/unsized/ten.bin", "ten.bin", false}, Case{"/unsized/forty.bin", "forty.bin", false}}) {
        SCOPED_TRACE(c.path);
        auto client = MakeCounted<CHttpClient>();
        RecordingSink sink;
        ASSERT_EQ(client->Download(&sink, W(Url(c.path)), nullptr), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        EXPECT_EQ(*sink.completed, S_OK);
        const std::string expected = FileText(c.file);
        EXPECT_EQ(sink.bodyBytes.size(), expected.size());
        EXPECT_TRUE(sink.bodyBytes == expected);
        EXPECT_TRUE(sink.terminated);
        if (c.sized) {
            EXPECT_EQ(client->BodyAllocations(), 1u);
        } else {
            EXPECT_GE(client->BodyAllocations(), 1u);
            EXPECT_LE(client->BodyAllocations(), std::bit_width(expected.size())); // log2 of the size
        }
    }
}

// The memory cap, from the reply's Content-Length before anything is
// allocated, or as the body grows when there is none; a length the body does
// not keep to still fails the transfer.
TEST_F(HttpClientTest, MemoryBodiesBeyondTheCapAreRefused)
{
    struct Case {
        const char* path;
        uint32_t cap; // 0: the default
        HRESULT expected;
        uint64_t allocations;
    };
    const HRESULT cut = HResultFromTransferError(18); // CURLE_PARTIAL_FILE
    for (const Case& c : {
             Case{"/files/cap.bin", 10000, S_OK, 1}, // exactly the cap
             Case{"/files/cap.bin", 10001, S_OK, 1},
             Case{"/files/cap.bin", 9999, E_OUTOFMEMORY, 0}, // one past it
             Case{"/files/cap.bin", 1, E_OUTOFMEMORY, 0},
             Case{"/unsized/cap.bin", 10000, S_OK, 0}, // counted below
             Case{"/unsized/cap.bin", 9999, E_OUTOFMEMORY, 0},
             Case{"/claims/10001.bin", 10000, E_OUTOFMEMORY, 0},
             Case{"/claims/10001.bin", 10001, cut, 1}, // allowed, but only 5 bytes come
             Case{"/claims/4294967295.bin", 0, E_OUTOFMEMORY, 0}, // past 4 GiB - 2
             Case{"/claims/4294967296.bin", 0, E_OUTOFMEMORY, 0},
             Case{"/claims/9223372036854775807.bin", 0, E_OUTOFMEMORY, 0},
         }) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
        auto client = MakeCounted<CHttpClient>();
        if (c.cap)
            client->SetMaxMemoryBody(c.cap);
        RecordingSink sink;
        ASSERT_EQ(client->Download(&sink, W(Url(c.path)), nullptr), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        EXPECT_EQ(*sink.completed, c.expected) << std::hex << *sink.completed;
        if (std::string(c.path).starts_with("/unsized/")) {
            EXPECT_LE(client->BodyAllocations(), std::bit_width(10000u));
        } else {
            EXPECT_EQ(client->BodyAllocations(), c.allocations);
        }
        if (c.expected == E_OUTOFMEMORY) {
            // Refused before the sink heard of any body.
            EXPECT_EQ(sink.events, (std::vector<std::string>{"error", "complete"}));
            EXPECT_TRUE(sink.bodyBytes.empty());
        } else if (c.expected == S_OK) {
            EXPECT_EQ(sink.bodyBytes, FileText("cap.bin"));
        }
    }
}

TEST_F(HttpClientTest, ATransferStartedInOnCompleteRunsInTheSameUseTime)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink first;
    RecordingSink second;
    first.onComplete = [&] {
        ASSERT_EQ(client->Download(&second, W(Url("/files/five.bin")), nullptr), S_OK);
    };
    ASSERT_EQ(client->Download(&first, W(Url("/files/a b.txt")), nullptr), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!first.completed && std::chrono::steady_clock::now() < deadline) {
        (void)client->UseTime(); // the transfer's outcome is checked through its sink
        if (!first.completed)
            client->Wait(10);
    }
    ASSERT_TRUE(first.completed.has_value());
    // The call that delivered the first transfer also performed the second:
    // libcurl runs it (or it has already finished), nothing waits for a
    // later pump to be started.
    EXPECT_EQ(client->StartedCount(), 0u);
    EXPECT_TRUE(client->RunningCount() == 1u || second.completed.has_value());
    ASSERT_TRUE(PumpUntil(*client, [&] { return second.completed.has_value(); }));
    EXPECT_EQ(*second.completed, S_OK);
    EXPECT_EQ(second.bodyBytes, FileText("five.bin"));
}

TEST_F(HttpClientTest, CancelledTransfersNeverReachTheirSink)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink cancelled;
    RecordingSink kept;
    ASSERT_EQ(client->Download(&cancelled, W(Url("/files/five.bin")), nullptr), S_OK);
    ASSERT_EQ(client->Download(&kept, W(Url("/files/a b.txt")), nullptr), S_OK);
    EXPECT_EQ(client->CancelTransfers(&cancelled), 1u);
    ASSERT_TRUE(PumpUntil(*client, [&] { return kept.completed.has_value(); }));
    EXPECT_EQ(*kept.completed, S_OK);
    EXPECT_TRUE(cancelled.events.empty());
    EXPECT_EQ(client->TransferCount(), 0u);
    // A client destroyed with a transfer running does not call its sink.
    RecordingSink abandoned;
    ASSERT_EQ(client->Download(&abandoned, W(Url("/faulty/slow.bin")), nullptr), S_OK);
    (void)client->UseTime(); // only starts the transfer; the test is about the sink
    client = nullptr;
    EXPECT_EQ(std::count(abandoned.events.begin(), abandoned.events.end(), "complete"), 0);
}

TEST_F(HttpClientTest, ModeZeroTakesTheProxyFromTheEnvironment)
{
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
        SCOPED_TRACE(variable);
        ProxyEnvironment environment;
        environment.Set(variable, s_operator->BaseUrl());
        auto client = MakeCounted<CHttpClient>();
        EXPECT_EQ(client->GetProxyMode(), CHttpClient::kProxyUndecided);
        RecordingSink sink;
        const std::string path = std::string("/files/five.bin?via=") + variable;
        ASSERT_EQ(client->Download(&sink, W("http://files.invalid" + path), nullptr), S_OK);
        ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
        EXPECT_EQ(*sink.completed, S_OK);
        EXPECT_EQ(sink.bodyBytes, FileText("five.bin"));
        EXPECT_EQ(client->GetProxyMode(), CHttpClient::kProxyNamed);
        const auto seen = Seen(*s_operator, path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].proxy, "files.invalid");
    }
}

TEST_F(HttpClientTest, ModeZeroWithoutEnvironmentProxiesGoesDirect)
{
    auto client = MakeCounted<CHttpClient>();
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/files/five.bin?direct")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
    EXPECT_EQ(client->GetProxyMode(), CHttpClient::kProxyNone);
    const auto seen = Seen(*s_operator, "/files/five.bin?direct");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy, "");
}

TEST_F(HttpClientTest, ModeOneIgnoresEnvironmentProxies)
{
    // The environment names the proxy that wants credentials: a request that
    // went there would be refused (407) and journalled by it.
    m_environment.Set("http_proxy", s_proxy->BaseUrl());
    m_environment.Set("all_proxy", s_proxy->BaseUrl());
    auto client = MakeCounted<CHttpClient>();
    client->SetProxy(CHttpClient::kProxyNone, CoreWString(), CoreWString());
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W(Url("/files/five.bin?mode-one")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_EQ(*sink.completed, S_OK);
    const auto seen = Seen(*s_operator, "/files/five.bin?mode-one");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy, "");
    EXPECT_TRUE(Seen(*s_proxy, "mode-one").empty());
}

TEST_F(HttpClientTest, ANamedProxyGetsTheCredentialsAndTheBypassListHolds)
{
    auto client = MakeCounted<CHttpClient>();
    client->SetProxy(CHttpClient::kProxyNamed, W(s_proxy->BaseUrl()), W("bypass.invalid; <local>"));
    client->SetProxyCredentials(W("pat ch"), W("se:cret"));
    RecordingSink proxied;
    ASSERT_EQ(client->Download(&proxied, W("http://files.invalid/files/five.bin?named"), nullptr), S_OK);
    RecordingSink bypassed;
    ASSERT_EQ(client->Download(&bypassed, W(Url("/files/five.bin?bypassed")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return proxied.completed && bypassed.completed; }));
    EXPECT_EQ(*proxied.completed, S_OK);
    EXPECT_EQ(*bypassed.completed, S_OK);
    const auto seen = Seen(*s_proxy, "/files/five.bin?named");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy, "files.invalid");
    // "pat ch:se:cret" in base64.
    EXPECT_EQ(
        seen[0].Header("Proxy-Authorization"), std::optional<std::string>("Basic cGF0IGNoOnNlOmNyZXQ="));
    // 127.0.0.1 is this machine ("<local>"): not through the proxy.
    EXPECT_TRUE(Seen(*s_proxy, "bypassed").empty());
    ASSERT_EQ(Seen(*s_operator, "/files/five.bin?bypassed").size(), 1u);
}

TEST_F(HttpClientTest, HttpsThroughANamedProxyTunnels)
{
    auto client = MakeCounted<CHttpClient>();
    client->SetProxy(CHttpClient::kProxyNamed, W(s_operator->BaseUrl()), CoreWString());
    RecordingSink sink;
    ASSERT_EQ(client->Download(&sink, W("https://tunnel.invalid/files/five.bin"), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*client, [&] { return sink.completed.has_value(); }));
    EXPECT_TRUE(FAILED(*sink.completed)); // the operator does not open tunnels
    const auto seen = Seen(*s_operator, "tunnel.invalid:443");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
}

TEST_F(HttpClientTest, ClientsShareOneBalancedGlobalSetUp)
{
    EXPECT_EQ(httpGlobalUsers(), 0u);
    auto first = MakeCounted<CHttpClient>();
    auto second = MakeCounted<CHttpClient>();
    EXPECT_EQ(httpGlobalUsers(), 2u);
    RecordingSink a;
    RecordingSink b;
    ASSERT_EQ(first->Download(&a, W(Url("/files/five.bin")), nullptr), S_OK);
    ASSERT_EQ(second->Download(&b, W(Url("/files/a b.txt")), nullptr), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!a.completed || !b.completed) && std::chrono::steady_clock::now() < deadline) {
        // The transfers' outcomes are checked through their sinks.
        (void)first->UseTime();
        (void)second->UseTime();
        first->Wait(5);
    }
    EXPECT_EQ(a.completed, std::optional<HRESULT>(S_OK));
    EXPECT_EQ(b.completed, std::optional<HRESULT>(S_OK));
    first = nullptr;
    EXPECT_EQ(httpGlobalUsers(), 1u);
    RecordingSink c;
    ASSERT_EQ(second->Download(&c, W(Url("/files/five.bin")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*second, [&] { return c.completed.has_value(); }));
    EXPECT_EQ(*c.completed, S_OK);
    second = nullptr;
    EXPECT_EQ(httpGlobalUsers(), 0u); // curl_global_cleanup has run

    // The module's global client: shared and counted by its users.
    EXPECT_EQ(destroyGlobalHttpClient(), E_UNEXPECTED);
    EXPECT_FALSE(getGlobalHttpClient());
    ASSERT_EQ(createGlobalHttpClient(), S_OK);
    ASSERT_EQ(createGlobalHttpClient(), S_OK);
    CountedPtr<CHttpClient> global = getGlobalHttpClient();
    ASSERT_TRUE(global);
    EXPECT_EQ(httpGlobalUsers(), 1u);
    EXPECT_EQ(destroyGlobalHttpClient(), S_OK);
    EXPECT_EQ(getGlobalHttpClient(), global); // one user left
    EXPECT_EQ(destroyGlobalHttpClient(), S_OK);
    EXPECT_FALSE(getGlobalHttpClient());
    RecordingSink d; // still usable by whoever holds it
    ASSERT_EQ(global->Download(&d, W(Url("/files/a b.txt")), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil(*global, [&] { return d.completed.has_value(); }));
    EXPECT_EQ(*d.completed, S_OK);
    global = nullptr;
    EXPECT_EQ(httpGlobalUsers(), 0u);
    // And made again after the last one went.
    ASSERT_EQ(createGlobalHttpClient(), S_OK);
    EXPECT_EQ(httpGlobalUsers(), 1u);
    EXPECT_EQ(destroyGlobalHttpClient(), S_OK);
    EXPECT_EQ(httpGlobalUsers(), 0u);
}

} // namespace

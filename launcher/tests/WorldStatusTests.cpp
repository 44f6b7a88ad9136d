// The world-status polling of Config against the test operator over
// loopback: what each start, tick and stop sends, the poll interval, the
// bulk request byte for byte, what failed or hostile replies do, and a
// status server that never answers. Ticks are delivered as timer events; no
// test waits for a poll timer (only the silent server's cases wait for a
// shortened request time-out).

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "ShortRequestTimeouts.h"
#include "TestApplication.h"
#include "WorldStatusPollingTestAccess.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GlsSoap.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::OperatorRequest;

const std::string kThreeWorlds =
    R"([{"name": "Alpha", "order": 1}, {"name": "Beta", "order": 2}, {"name": "Gamma", "order": 3}])";

GameServicesScenario ThreeWorlds()
{
    GameServicesScenario scenario;
    scenario.worlds = kThreeWorlds;
    return scenario;
}

class WorldStatus : public ::testing::Test {
protected:
    // Starts the operator with `scenario`; "WorldQueue.PollTimer" is set to
    // `pollTimer` unless it is null. The default's ten minutes never pass in
    // a case: every poll a case counts is a tick it sends itself, so a slow
    // machine adds none.
    void Start(const GameServicesScenario& scenario = ThreeWorlds(), const char* pollTimer = "600")
    {
        TestApplication();
        m_services = std::make_unique<GameServicesFixture>(scenario);
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        if (pollTimer != nullptr)
            Config::SetValue(QStringLiteral("WorldQueue.PollTimer"), QString::fromLatin1(pollTimer), false);
        Config* config = Config::GetInstance();
        QObject::connect(config, &Config::onWorldStatusIsUpToDate, config, [this](int i) { m_updates << i; });
        QObject::connect(config, &Config::onWorldStatusUpdateFailed, config, [this] { ++m_failures; });
    }

    void TearDown() override
    {
        Config::StopWorldStatusPolling();
        m_services.reset();
    }

    std::vector<OperatorRequest> StatusRequests() const
    {
        std::vector<OperatorRequest> found;
        for (const OperatorRequest& request : m_services->Operator().Journal()) {
            if (request.route == "/status/" || request.route == GameServicesFixture::kDataCenterPath) {
                if (request.method == "GET" || request.body.find("GetDatacenterStatus") != std::string::npos)
                    found.push_back(request);
            }
        }
        return found;
    }

    // Waits until the operator has `count` status requests and the updates
    // and failures reach the given counts, then lets a moment pass so that
    // anything extra would show.
    void Settle(size_t count, int updates = -1, int failures = -1)
    {
        EXPECT_TRUE(WaitUntil([&] {
            return StatusRequests().size() >= count && (updates < 0 || m_updates.size() >= updates) &&
                (failures < 0 || m_failures >= failures);
        })) << StatusRequests().size()
            << " requests, " << m_updates.size() << " updates";
        WaitUntil([] { return false; }, 150);
        EXPECT_EQ(StatusRequests().size(), count);
    }

    static void Tick(int timerId)
    {
        QTimerEvent event(timerId);
        QCoreApplication::sendEvent(Config::GetInstance(), &event);
    }

    static int LiveTimers()
    {
        return QAbstractEventDispatcher::instance()->registeredTimers(Config::GetInstance()).size();
    }

    std::unique_ptr<GameServicesFixture> m_services;
    QList<int> m_updates;
    int m_failures = 0;
    ScriptedPrompter m_prompter; // fails the test on an assertion box
};

TEST_F(WorldStatus, StartTickStop)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Config::StartWorldStatusPolling();
    EXPECT_EQ(WorldStatusPollingTestAccess::IntervalMs(), 600000);
    EXPECT_EQ(LiveTimers(), 1);
    Settle(3, 3);
    std::vector<std::string> paths;
    for (const OperatorRequest& request : StatusRequests())
        paths.push_back(request.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/status/Alpha", "/status/Beta", "/status/Gamma"}));

    m_updates.clear();
    Tick(WorldStatusPollingTestAccess::TimerId());
    Settle(6, 3);
    std::sort(m_updates.begin(), m_updates.end());
    EXPECT_EQ(m_updates, (QList<int>{0, 1, 2}));

    // Started again while on: nothing new.
    Config::StartWorldStatusPolling();
    Settle(6);
    EXPECT_EQ(LiveTimers(), 1);

    Config::StopWorldStatusPolling();
    Tick(WorldStatusPollingTestAccess::TimerId());
    Settle(6);
    EXPECT_EQ(WorldStatusPollingTestAccess::TimerId(), -1);
    EXPECT_EQ(LiveTimers(), 0);
    EXPECT_EQ(m_failures, 0);
}

TEST_F(WorldStatus, StopStartCyclesLeaveOneTimer)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Config::StartWorldStatusPolling();
    for (int i = 0; i < 5; ++i) {
        Config::StopWorldStatusPolling();
        EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0) << "a stop ends what is under way";
        Config::StartWorldStatusPolling();
    }
    EXPECT_EQ(LiveTimers(), 1);
    // Only the last start's requests are answered; the ones a stop ended
    // report nothing, not even a failure.
    ASSERT_TRUE(WaitUntil([&] { return m_updates.size() >= 3; }));
    WaitUntil([] { return false; }, 150);
    EXPECT_EQ(m_updates.size(), 3);
    EXPECT_EQ(m_failures, 0);
    const size_t sent = StatusRequests().size();
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, 18u);
    // A tick of a timer that is not the current one (as one left from an
    // earlier start would be) ends that timer and sends nothing.
    const int stray = Config::GetInstance()->startTimer(60000);
    ASSERT_NE(stray, WorldStatusPollingTestAccess::TimerId());
    EXPECT_EQ(LiveTimers(), 2);
    Tick(stray);
    Settle(sent);
    EXPECT_EQ(LiveTimers(), 1);
    EXPECT_TRUE(WorldStatusPollingTestAccess::TimerId() > 0);
}

TEST_F(WorldStatus, IntervalTable)
{
    struct Row {
        const char* value; // null: the key is missing
        int intervalMs; // -1: no timer
    };
    const Row rows[] = {{nullptr, 5000}, {"0", 5000}, {"x", 5000}, {"1", 1000}, {"30", 30000}, {"-1", -1},
        {"99999999", 2147483647}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "missing" : row.value);
        m_updates.clear();
        ASSERT_NO_FATAL_FAILURE(Start(ThreeWorlds(), row.value));
        Config::StartWorldStatusPolling();
        EXPECT_EQ(WorldStatusPollingTestAccess::IntervalMs(), row.intervalMs);
        EXPECT_EQ(LiveTimers(), row.intervalMs < 0 ? 0 : 1);
        // Stopped at once, so a short interval's tick on a slow machine
        // fetches nothing more; the stop ends the first fetch's requests.
        Config::StopWorldStatusPolling();
        EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0);
        WaitUntil([] { return false; }, 150);
        EXPECT_LE(StatusRequests().size(), 3u);
        EXPECT_EQ(m_failures, 0);
        m_services.reset();
    }
}

TEST_F(WorldStatus, BulkRequestByteForByte)
{
    GameServicesScenario scenario = ThreeWorlds();
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    // "TRUE" is not "true": per-world requests.
    Config::SetValue(QStringLiteral("DataCenterBrowser.BatchWorldStatus"), QStringLiteral("TRUE"), false);
    Config::GetInstance()->FetchWorldStatus(-1);
    Settle(3, 3);
    EXPECT_EQ(StatusRequests().back().method, "GET");

    m_updates.clear();
    Config::SetValue(QStringLiteral("DataCenterBrowser.BatchWorldStatus"), QStringLiteral("true"), false);
    Config::SetValue(QStringLiteral("DataCenter.GameName"), QStringLiteral("Nimra é & Friends"), false);
    Config::StartWorldStatusPolling();
    Settle(4);
    Tick(WorldStatusPollingTestAccess::TimerId());
    Settle(5);
    const OperatorRequest bulk = StatusRequests().back();
    EXPECT_EQ(bulk.method, "POST");
    EXPECT_EQ(bulk.path, GameServicesFixture::kDataCenterPath);
    const std::string expected =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:gls=\"http://www.nimra.example/SE/GLS\">  <soapenv:Header/>  "
        "<soapenv:Body>    <gls:GetDatacenterStatus>      <gls:game>Nimra "
        "\xC3\xA9 &amp; Friends</gls:game>    </gls:GetDatacenterStatus>  "
        "</soapenv:Body></soapenv:Envelope>";
    EXPECT_EQ(bulk.body, expected);
    EXPECT_TRUE(HeadersInOrder(bulk, {"POST", "Host", "User-Agent", "Content-Type", "Content-Length"}));
    EXPECT_EQ(bulk.Header("POST").value_or(""), "/Service.asmx HTTP/1.1");
    EXPECT_EQ(bulk.Header("User-Agent").value_or(""), "User Agent");
    EXPECT_EQ(bulk.Header("Content-Type").value_or(""), "text/xml; charset=utf-8");
    EXPECT_EQ(bulk.Header("Content-Length").value_or(""), std::to_string(expected.size()));
    EXPECT_FALSE(bulk.Header("SOAPAction").has_value());
    // The operator answers only its own game name: an empty bulk reply still
    // counts as a bulk update.
    EXPECT_TRUE(WaitUntil([&] { return m_updates.size() >= 2; }));
    EXPECT_EQ(m_updates, (QList<int>{-1, -1}));
}

TEST_F(WorldStatus, NetworkFailuresReportOnce)
{
    GameServicesScenario scenario = ThreeWorlds();
    scenario.statusFaults =
        R"([{"path": "/status/Alpha", "reset": true}, {"path": "/status/Beta", "status": 500}])";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    MessageRecorder messages;
    Config::GetInstance()->FetchWorldStatus(-1);
    // The network layer may send a GET again once after a reset; each world
    // still ends in one reply.
    EXPECT_TRUE(WaitUntil([&] { return m_failures >= 2 && m_updates.size() >= 1; }));
    WaitUntil([] { return false; }, 150);
    std::set<std::string> paths;
    for (const OperatorRequest& request : StatusRequests())
        paths.insert(request.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/status/Alpha", "/status/Beta", "/status/Gamma"}));
    EXPECT_EQ(m_failures, 2);
    EXPECT_EQ(m_updates, (QList<int>{2}));
    const QStringList warnings = messages.Texts(QtWarningMsg);
    EXPECT_EQ(
        warnings
            .filter(QStringLiteral("Config::onGetWorldStatusError - error getting the world status!  err:"))
            .size(),
        2)
        << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(messages.Texts(QtCriticalMsg).filter(QStringLiteral("error getting world status!")).size(), 2);
    EXPECT_EQ(messages.Texts(QtCriticalMsg).filter(QStringLiteral("\terror:")).size(), 2);
}

TEST_F(WorldStatus, UnusableRepliesChangeNothing)
{
    struct Row {
        const char* name;
        std::string world; // Alpha's scenario entry
        std::string faults;
    };
    const std::string expansion = EntityExpansionBody("Status");
    std::string quoted;
    for (char c : expansion) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (c == '\n')
            quoted += "\\n";
        else
            quoted += c;
    }
    const Row rows[] = {
        {"unknown world", R"({"name": "Alpha", "status": {"name": "Nowhere"}})", "[]"},
        {"truncate", R"({"name": "Alpha"})", R"([{"truncate": 20}])"},
        {"garbage", R"({"name": "Alpha"})", R"([{"garbage": true}])"},
        {"pad 2 MiB", R"({"name": "Alpha"})", R"([{"pad": 2097152}])"},
        {"endless", R"({"name": "Alpha"})", R"([{"endless": "chunked"}])"},
        {"entity expansion", R"({"name": "Alpha", "status_document": ")" + quoted + R"("})", "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GameServicesScenario scenario;
        scenario.worlds = "[" + row.world + "]";
        scenario.statusFaults = row.faults;
        m_updates.clear();
        m_failures = 0;
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
        ASSERT_EQ(response->GetWorldCount(), 1);
        Config::GetInstance()->FetchWorldStatus(0);
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        // The reply has been handled once a failure came or the body was read.
        Settle(1);
        WaitUntil([&] { return m_failures > 0; }, 1000);
        EXPECT_LT(QDateTime::currentMSecsSinceEpoch() - started, 5000);
        EXPECT_TRUE(m_updates.isEmpty());
        EXPECT_FALSE(response->GetWorld(0).m_status.m_bValidStatus);
        EXPECT_FALSE(response->GetWorld(0).m_status.m_bUp);
        m_services.reset();
    }
}

// A status server that takes requests and never answers: each world has at
// most one request out, however many ticks pass; each ends at its time-out
// as a failed update, the next tick asks again, and a stop ends the ones
// under way at once, on the server's side too.
TEST_F(WorldStatus, ASilentServerGetsOneRequestPerWorldUntilItsTimeOut)
{
    constexpr int kTimeoutMs = 1000;
    GameServicesScenario scenario = ThreeWorlds();
    scenario.statusFaults =
        R"([{"path": "/status/Alpha", "silent": true}, {"path": "/status/Beta", "silent": true}])";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    const ShortRequestTimeouts timeouts(kTimeoutMs);
    MessageRecorder messages;
    const auto sentTo = [this](const char* world) {
        const std::string path = std::string("/status/") + world;
        const std::vector<OperatorRequest> requests = StatusRequests();
        return std::count_if(requests.begin(), requests.end(),
            [&](const OperatorRequest& request) { return request.path == path; });
    };
    QElapsedTimer clock;
    clock.start();
    Config::StartWorldStatusPolling();
    ASSERT_TRUE(WaitUntil([&] { return StatusRequests().size() >= 3 && m_updates.size() >= 1; }));
    for (int tick = 0; tick < 3; ++tick) {
        Tick(WorldStatusPollingTestAccess::TimerId());
        ASSERT_TRUE(WaitUntil([&] { return m_updates.size() >= tick + 2; }));
    }
    EXPECT_EQ(sentTo("Alpha"), 1);
    EXPECT_EQ(sentTo("Beta"), 1);
    EXPECT_EQ(sentTo("Gamma"), 4) << "an answering world is asked at every tick";
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 2);
    EXPECT_EQ(m_failures, 0);

    ASSERT_TRUE(WaitUntil([&] { return m_failures >= 2; }, 5000));
    EXPECT_GE(clock.elapsed(), kTimeoutMs * 9 / 10) << "not before the time-out";
    EXPECT_EQ(m_failures, 2);
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0);
    EXPECT_EQ(messages.Texts(QtCriticalMsg)
                  .filter(QStringLiteral("\terror: ") + request_bounds::TimedOutText())
                  .size(),
        2);
    Tick(WorldStatusPollingTestAccess::TimerId());
    ASSERT_TRUE(WaitUntil([&] { return sentTo("Alpha") == 2 && sentTo("Beta") == 2; }));

    // Stopped with two requests under way: they end now, unreported, and
    // the server sees their connections close.
    Config::StopWorldStatusPolling();
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0);
    QNetworkAccessManager probe;
    const auto inFlightSeen = [&] {
        std::unique_ptr<QNetworkReply> reply(probe.get(
            QNetworkRequest(QUrl(QString::fromStdString(m_services->Operator().Url("/status/Gamma"))))));
        WaitUntil([&] { return reply->isFinished(); });
        return m_services->Operator().Journal().back().inFlight;
    };
    EXPECT_TRUE(WaitUntil([&] { return inFlightSeen() == 1; }, 2000)) << "the silent requests are still open";
    EXPECT_EQ(m_failures, 2);
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(WorldStatus, ASilentServerGetsOneBulkRequestAtATime)
{
    GameServicesScenario scenario = ThreeWorlds();
    // The bulk request is the only one to the service without a SOAPAction.
    scenario.dataCenterFaults = R"([{"action": "", "silent": true}])";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    Config::SetValue(QStringLiteral("DataCenterBrowser.BatchWorldStatus"), QStringLiteral("true"), false);
    const ShortRequestTimeouts timeouts(1000);
    Config::StartWorldStatusPolling();
    ASSERT_TRUE(WaitUntil([&] { return StatusRequests().size() >= 1; }));
    Tick(WorldStatusPollingTestAccess::TimerId());
    Tick(WorldStatusPollingTestAccess::TimerId());
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_failures >= 1; }, 5000));
    Settle(1);
    Tick(WorldStatusPollingTestAccess::TimerId());
    Settle(2);
    EXPECT_EQ(StatusRequests().back().method, "POST");
    Config::StopWorldStatusPolling();
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0);
    WaitUntil([] { return false; }, 150);
    EXPECT_EQ(m_failures, 1);
    EXPECT_TRUE(m_updates.isEmpty());
}

// A data-centre reply may name thousands of worlds (about 4,400 fit its
// bound): a round asks about the first Config::kMaxStatusWorlds of them, at
// most Config::kMaxStatusRequestsInFlight at a time, each world once, and a
// stop drops those still waiting.
TEST_F(WorldStatus, AReplyNamingThousandsOfWorldsIsAskedAboutAFewAtATime)
{
    constexpr int kWorlds = 1000;
    GameServicesScenario scenario;
    scenario.worlds = "[";
    for (int i = 0; i < kWorlds; ++i)
        scenario.worlds += std::string(i > 0 ? ", " : "") + R"({"name": "W)" + std::to_string(i) +
            R"(", "order": )" + std::to_string(i) + "}";
    scenario.worlds += "]";
    // Each answer takes a moment, so that requests would overlap.
    scenario.statusFaults = R"([{"delay_ms": 20}])";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    MessageRecorder messages;
    const auto statusRequests = [&] {
        std::vector<OperatorRequest> found;
        for (const OperatorRequest& request : StatusRequests())
            if (request.route == "/status/")
                found.push_back(request);
        return found;
    };
    int mostUnderWay = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
        [&] { mostUnderWay = qMax(mostUnderWay, WorldStatusPollingTestAccess::RequestsUnderWay()); });
    sampler.start(1);

    Config::StartWorldStatusPolling();
    mostUnderWay = qMax(mostUnderWay, WorldStatusPollingTestAccess::RequestsUnderWay());
    ASSERT_TRUE(WaitUntil([&] { return m_updates.size() >= Config::kMaxStatusWorlds; }, 60000))
        << m_updates.size() << " updates";
    WaitUntil([] { return false; }, 200);
    const std::vector<OperatorRequest> sent = statusRequests();
    EXPECT_EQ(sent.size(), static_cast<size_t>(Config::kMaxStatusWorlds));
    std::set<std::string> paths;
    int64_t mostInFlight = 0;
    for (const OperatorRequest& request : sent) {
        paths.insert(request.path);
        mostInFlight = std::max(mostInFlight, request.inFlight);
    }
    EXPECT_EQ(paths.size(), sent.size()) << "each world once";
    EXPECT_TRUE(paths.count("/status/W0") == 1 && paths.count("/status/W255") == 1);
    EXPECT_EQ(paths.count("/status/W256"), 0u);
    EXPECT_LE(mostUnderWay, Config::kMaxStatusRequestsInFlight);
    EXPECT_LE(mostInFlight, Config::kMaxStatusRequestsInFlight);
    EXPECT_TRUE(messages.Contains(QtWarningMsg,
        QStringLiteral(
            "Config::FetchWorldStatus - the data centre names 1000 worlds; the status of the first 256 "
            "is fetched")));

    // A tick while the round is under way, then a stop: the waiting worlds
    // are dropped, the ones under way end unreported.
    Tick(WorldStatusPollingTestAccess::TimerId());
    EXPECT_LE(WorldStatusPollingTestAccess::RequestsUnderWay(), Config::kMaxStatusRequestsInFlight);
    Config::StopWorldStatusPolling();
    EXPECT_EQ(WorldStatusPollingTestAccess::RequestsUnderWay(), 0);
    // Requests sent before the stop may still reach the operator.
    WaitUntil([] { return false; }, 300);
    const size_t afterStop = statusRequests().size();
    EXPECT_LE(afterStop, sent.size() + Config::kMaxStatusRequestsInFlight);
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(statusRequests().size(), afterStop) << "nothing is sent after the stop";
}

TEST_F(WorldStatus, OnlyWebAddressesAreFetched)
{
    GameServicesScenario scenario;
    scenario.worlds = R"([{"name": "Alpha", "status_server_url": "file:///etc/hostname"},
        {"name": "Beta", "status_server_url": "data:text/xml,%3CStatus/%3E"}, {"name": "Gamma"}])";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    MessageRecorder messages;
    Config::GetInstance()->FetchWorldStatus(-1);
    Settle(1, 1);
    EXPECT_EQ(StatusRequests().front().path, "/status/Gamma");
    EXPECT_EQ(m_updates, (QList<int>{2}));
    EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QStringLiteral("not a web address")).size(), 2);
}

// Last in the program: the assertion asks the application to quit, and that
// request outlives the case.
TEST_F(WorldStatus, ZzIndexOutsideTheListAsserts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    m_prompter.ExpectErrorBoxes(1);
    Config::GetInstance()->FetchWorldStatus(3);
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes().front().title, QStringLiteral("Error"));
    Settle(0);
}

} // namespace

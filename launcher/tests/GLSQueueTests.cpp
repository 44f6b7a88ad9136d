// The login queue against the test operator's login-queue service over real
// loopback sockets: the take-a-number form as the service receives it, the
// reading of its reply with every failure text, the place in line, the
// re-takes, the world-status updates that bring the turn, the process-wide
// queue index, and where the ticket must never show up. No test waits for
// the queue timer: the tests read its state and call the slot its timeout
// would call. The world statuses are fetched from the operator's status
// route, or written here, and read with ParseWorldStatus.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "TrustTestCa.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "services/GameClientStarter.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::JsonValue;
using testsupport::OperatorRequest;

namespace {

const std::string kTlsDir = TrustTestCa::FixtureDir().toStdString();
const QString kNetworkFailure = QStringLiteral("Error taking a number in the queue!\n\n");
const QString kUnparsed = QStringLiteral("Could not parse response");
const QString kUnreadable = QStringLiteral("Failed to read number taken response [err: ");
const QString kWait = QStringLiteral("You must wait before logging in to this world...");
const QString kReady = QStringLiteral("ready");

const std::string kQueueUrl = "{base}/queues/alpha";
const std::string kServiceKeys = R"(, "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx", )"
                                 R"("WorldQueue.LoginQueue.RefreshSeconds": "1")";
const std::string kTemplateKey = R"(, "WorldQueue.TakeANumber.Parameters": "sub={0}&ticket={1}&queue={2}")";

// World 0 "Alpha" runs one queue and serves 0x12 by its status; world 1
// "Beta" runs none.
const std::string kWorlds = R"([
    {"name": "Alpha", "order": 1, "status": {"queueurls": ["{base}/queues/alpha"],
        "loginservers": ["10.0.0.1:9000"], "nowservingqueuenumber": 18}},
    {"name": "Beta", "order": 2, "status": {"loginservers": ["10.0.0.2:9000", "10.0.0.3:9000"]}}])";

GameServicesScenario QueueScenario(const std::string& loginQueue = "{}", const std::string& faults = "[]")
{
    GameServicesScenario scenario;
    scenario.worlds = kWorlds;
    scenario.launcherConfig = kServiceKeys + kTemplateKey;
    scenario.loginQueue = loginQueue;
    scenario.loginQueueFaults = faults;
    return scenario;
}

// What the starter reported, one text per signal, in order: "progress <step>:
// text", "launched <ok>: text", "ready", "queue: line1|line2|line3".
class QueueLog {
public:
    explicit QueueLog(GameClientStarter& starter)
    {
        QObject::connect(&starter, &GameClientStarter::ReportProgress, &m_context,
            [this](const QString& text, qint32 step, qint32 steps) {
                m_events << QStringLiteral("progress %1 %2: %3").arg(step).arg(steps).arg(text);
            });
        QObject::connect(
            &starter, &GameClientStarter::ClientLaunched, &m_context, [this](bool ok, const QString& text) {
                m_events << QStringLiteral("launched %1: %2").arg(ok).arg(text);
                ++m_outcomes;
            });
        QObject::connect(&starter, &GameClientStarter::ReadyToLaunchClient, &m_context, [this] {
            m_events << kReady;
            ++m_outcomes;
        });
        QObject::connect(&starter, &GameClientStarter::ReportLoginQueueStatus, &m_context,
            [this](const QString& a, const QString& b, const QString& c) {
                m_events << QStringLiteral("queue: %1|%2|%3").arg(a, b, c);
                ++m_outcomes;
            });
        QObject::connect(&starter, &GameClientStarter::AuthenticationComplete, &m_context,
            [this](bool) { ++m_authentications; });
    }

    const QStringList& Events() const { return m_events; }
    void Clear() { m_events.clear(); }
    // Ready, a queue status or a failure: how a take ends.
    int Outcomes() const { return m_outcomes; }
    QString Last() const { return m_events.isEmpty() ? QString() : m_events.last(); }
    int Count(const QString& event) const { return m_events.count(event); }
    int Authentications() const { return m_authentications; }

    // Runs the event loop until one more take ended.
    bool WaitForOutcome(int before) const
    {
        return WaitUntil([&] { return m_outcomes > before; });
    }

private:
    QObject m_context;
    QStringList m_events;
    int m_outcomes = 0;
    int m_authentications = 0;
};

QString Failure(const QString& text)
{
    return QStringLiteral("progress -1 5: ") + text;
}

QString Launched(const QString& text)
{
    return QStringLiteral("launched 0: ") + text;
}

QString Position(const QString& first, qint64 position)
{
    return QStringLiteral("queue: %1|Position %2|").arg(first).arg(position);
}

// Percent-encoding as a form value: only ALPHA DIGIT "-._~" stay.
std::string Percent(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A one-world status document as the status route writes it.
QByteArray StatusDocument(const QString& world, const QString& nowServing, const QStringList& queues,
    const QStringList& logins = {QStringLiteral("10.0.0.1:9000")})
{
    QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Status>\n  <name>%1</name>\n")
                       .arg(world);
    body += QStringLiteral("  <nowservingqueuenumber>%1</nowservingqueuenumber>\n").arg(nowServing);
    body += QStringLiteral("  <loginservers>%1</loginservers>\n").arg(logins.join(QLatin1Char(';')));
    if (!queues.isEmpty())
        body += QStringLiteral("  <queueurls>%1</queueurls>\n").arg(queues.join(QLatin1Char(';')));
    body += QStringLiteral("  <allow_billing_role>NIMRA_TEST_PRODUCT</allow_billing_role>\n</Status>\n");
    return body.toUtf8();
}

// The operator, a logged-in starter with "sub1" chosen, and its record.
struct Session {
    explicit Session(const GameServicesScenario& scenario, const std::string& tlsDir = std::string())
        : services(scenario, tlsDir), log(starter)
    {
    }

    // Logs in, chooses the subscription and reads the statuses of `worlds`.
    void Prepare(
        const QString& subscription = QStringLiteral("sub1"), const std::vector<int>& worlds = {0, 1})
    {
        ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
        starter.StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
        ASSERT_TRUE(WaitUntil([&] { return log.Authentications() > 0; }));
        ASSERT_TRUE(starter.m_bAuthenticated) << log.Events().join(" | ").toStdString();
        ASSERT_TRUE(starter.OnChooseSubscription(subscription));
        for (int world : worlds)
            ASSERT_TRUE(services.ApplyWorldStatus(world)) << services.Error().toStdString();
        log.Clear();
    }

    // StartLoginQueue for `world`, waiting for the take's outcome. The queue
    // timer counts as run out: it must not take a number on its own while
    // the test waits.
    void Start(int world)
    {
        NotThroughYet();
        starter.m_loginQueueTimer.stop();
        const int before = log.Outcomes();
        starter.StartLoginQueue(world);
        ASSERT_TRUE(log.WaitForOutcome(before)) << log.Events().join(" | ").toStdString();
    }

    // The take the queue timer's timeout makes, waiting for its outcome.
    void Retake()
    {
        NotThroughYet();
        starter.m_loginQueueTimer.stop();
        const int before = log.Outcomes();
        starter.DoStartClient_TakeANumber();
        ASSERT_TRUE(log.WaitForOutcome(before)) << log.Events().join(" | ").toStdString();
    }

    // Cases that read one reply after another take again after a turn, which
    // the product never does (the login-queue phase is satisfied by then).
    // Ready stays ready until a Reset and makes every later reply count for
    // nothing, so each such take starts not through.
    void NotThroughYet() { starter.m_bReadyToLaunch = false; }

    std::vector<OperatorRequest> Takes()
    {
        return GameServicesFixture::RequestsTo(services.Operator(), GameServicesFixture::kLoginQueuePath);
    }

    std::string QueueUrl() { return services.Operator().Url("/queues/alpha"); }

    GameServicesFixture services;
    GameClientStarter starter;
    QueueLog log;
};

class GLSQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        GameClientStarter::s_nQueueIndex = -1;
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
};

// --- Taking a number and waiting in line -------------------------------------------------

TEST_F(GLSQueue, InLineUntilTheQueueServesTheNumber)
{
    // QueueNumber 1A, NowServingNumber 10, +8 per take.
    Session session(
        QueueScenario(R"({"queue_number": 26, "now_serving": 16, "step": 8, "context_number": 42})"));
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    auto& [services, starter, log] = session;
    EXPECT_EQ(starter.m_loginQueueTimer.interval(), 1000);

    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    EXPECT_EQ(
        log.Events(), (QStringList{QStringLiteral("progress 3 5: Take a number"), Position(kWait, 10)}));
    EXPECT_TRUE(starter.m_loginQueueTimer.isActive());
    EXPECT_TRUE(starter.m_loginQueueTimer.isSingleShot());
    EXPECT_EQ(starter.m_loginQueueTimer.interval(), 1000);
    EXPECT_EQ(starter.m_nQueueNumber, 0x1Au);
    EXPECT_EQ(starter.m_nContextNumber, 42u);
    EXPECT_FALSE(starter.m_bReadyToLaunch);
    EXPECT_EQ(starter.m_urlQueueServer.toString().toStdString(), session.QueueUrl());
    EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("10.0.0.1:9000"));
    // In line, the status updates of the chosen world reach the starter: its
    // status serves 0x12, eight below the number.
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    EXPECT_EQ(log.Last(), Position(QString(), 8));

    log.Clear();
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    EXPECT_EQ(log.Events(), (QStringList{QStringLiteral("progress 3 5: Take a number"), Position(kWait, 2)}));
    EXPECT_TRUE(starter.m_loginQueueTimer.isActive());
    // A second in-line reply adds no second status connection.
    log.Clear();
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    EXPECT_EQ(log.Events(), QStringList{Position(QString(), 8)});

    log.Clear();
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    EXPECT_EQ(log.Events(), (QStringList{QStringLiteral("progress 3 5: Take a number"), kReady}));
    EXPECT_TRUE(starter.m_bReadyToLaunch);
    EXPECT_FALSE(starter.m_loginQueueTimer.isActive());

    const std::vector<OperatorRequest> takes = session.Takes();
    ASSERT_EQ(takes.size(), 3u);
    for (const OperatorRequest& take : takes) {
        EXPECT_EQ(take.decoded["ticket"].AsString(), starter.m_strTicket.toStdString());
        EXPECT_EQ(take.decoded["subscription"].AsString(), "sub1");
        EXPECT_EQ(take.decoded["queue"].AsString(), session.QueueUrl());
        EXPECT_TRUE(take.decoded["accepted"].AsBool());
    }
}

TEST_F(GLSQueue, ReTakesSendTheCurrentTicket)
{
    GameServicesScenario scenario = QueueScenario();
    scenario.accounts = R"([{"user": "player", "password": "secret", "tickets": ["T-1", "T-2", "T-3"],
        "subscriptions": [{"name": "sub1"}]}])";
    Session session(scenario);
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    auto& [services, starter, log] = session;
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    // A refresh the player could not see any more (the refresh is stopped in
    // line) would hand over a new ticket: the re-take sends the ticket held now.
    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(WaitUntil([&] { return !starter.m_bRefreshInFlight; }));
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("T-2"));
    ASSERT_TRUE(WaitUntil([&] { return session.Takes().size() == 2; }));
    const std::vector<OperatorRequest> takes = session.Takes();
    EXPECT_EQ(takes[0].decoded["ticket"].AsString(), "T-1");
    EXPECT_EQ(takes[1].decoded["ticket"].AsString(), "T-2");
    EXPECT_TRUE(takes[1].decoded["accepted"].AsBool());
}

TEST_F(GLSQueue, FormBodyAndHeaders)
{
    GameServicesScenario scenario = QueueScenario();
    scenario.launcherConfig = kServiceKeys; // the template is set below
    scenario.accounts = R"([{"user": "player", "password": "secret", "tickets": ["T+1/=&%\u00e9"],
        "subscriptions": [{"name": "A B&C=D"}]}])";
    scenario.worlds = R"([{"name": "Alpha", "status": {"queueurls": ["{base}/queues/alpha?x=1&y=a b"],
        "loginservers": ["10.0.0.1:9000"]}}])";
    Session session(scenario);
    ASSERT_NO_FATAL_FAILURE(session.Prepare(QStringLiteral("A B&C=D"), {0}));
    auto& [services, starter, log] = session;
    // The queue's address goes out in QUrl's default formatting (the blank
    // decoded), then encoded as a form value.
    const std::string queue = services.Operator().Url("/queues/alpha?x=1&y=a b");
    ASSERT_EQ(starter.m_urlQueueServer.toString().toStdString(), std::string()) << "no take yet";

    // No template: an empty body, sent all the same.
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    EXPECT_EQ(starter.m_urlQueueServer.toString().toStdString(), queue);
    Config::SetValue(QStringLiteral("WorldQueue.TakeANumber.Parameters"),
        QStringLiteral("sub={0}&ticket={1}&queue={2}"), false);
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    // Without "{2}" the queue's address is not sent.
    Config::SetValue(
        QStringLiteral("WorldQueue.TakeANumber.Parameters"), QStringLiteral("sub={0}&ticket={1}"), false);
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    // Each value replaces the placeholders the one before left: a "{1}" that
    // came with the subscription would be filled (it never does, encoded).
    Config::SetValue(
        QStringLiteral("WorldQueue.TakeANumber.Parameters"), QStringLiteral("{1}{0}{1}{{2}}{3}"), false);
    ASSERT_NO_FATAL_FAILURE(session.Retake());

    const std::vector<OperatorRequest> takes = session.Takes();
    ASSERT_EQ(takes.size(), 4u);
    const std::string ticket = Percent("T+1/=&%\xc3\xa9");
    EXPECT_EQ(ticket, "T%2B1%2F%3D%26%25%C3%A9");
    const std::vector<std::string> bodies = {"",
        "sub=A%20B%26C%3DD&ticket=" + ticket + "&queue=" + Percent(queue),
        "sub=A%20B%26C%3DD&ticket=" + ticket,
        ticket + "A%20B%26C%3DD" + ticket + "{" + Percent(queue) + "}{3}"};
    for (size_t i = 0; i < takes.size(); ++i) {
        SCOPED_TRACE(i);
        const OperatorRequest& post = takes[i];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, GameServicesFixture::kLoginQueuePath);
        EXPECT_EQ(post.body, bodies[i]);
        ASSERT_FALSE(post.headers.empty());
        EXPECT_EQ(post.headers[0],
            (std::pair<std::string, std::string>("POST", "/GLS.AuthServer/LoginQueue.aspx HTTP/1.1")));
        EXPECT_TRUE(HeadersInOrder(post, {"POST", "Host", "User-Agent", "Content-Type"}));
        EXPECT_EQ(post.Header("Host"), "127.0.0.1");
        EXPECT_EQ(post.Header("User-Agent"), "Qt Launcher");
        EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
        ASSERT_EQ(post.HeaderValues("Content-Length").size(), 1u);
        EXPECT_EQ(post.Header("Content-Length"), std::to_string(bodies[i].size()));
        EXPECT_FALSE(post.Header("SOAPAction").has_value());
    }
    EXPECT_EQ(starter.m_baTakeANumberRequest.toStdString(), bodies[3]);
    // The service reads back exactly what the launcher meant.
    EXPECT_EQ(takes[1].decoded["subscription"].AsString(), "A B&C=D");
    EXPECT_EQ(takes[1].decoded["ticket"].AsString(), "T+1/=&%\xc3\xa9");
    EXPECT_EQ(takes[1].decoded["queue"].AsString(), queue);
    EXPECT_TRUE(takes[1].decoded["accepted"].AsBool());
    EXPECT_FALSE(takes[0].decoded["accepted"].AsBool()) << "an empty body names no ticket";
}

TEST_F(GLSQueue, WorldWithoutQueueAndTheTurnOnTheFirstReply)
{
    {
        Session session(QueueScenario());
        ASSERT_NO_FATAL_FAILURE(session.Prepare());
        auto& [services, starter, log] = session;

        // Beta runs no queue: ready before the call returns, no request.
        starter.StartLoginQueue(1);
        EXPECT_EQ(log.Events(), (QStringList{QStringLiteral("progress 3 5: Take a number"), kReady}));
        EXPECT_TRUE(starter.m_bReadyToLaunch);
        EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("10.0.0.2:9000"));
        EXPECT_TRUE(starter.m_urlQueueServer.isEmpty());
        EXPECT_EQ(GameClientStarter::s_nQueueIndex, -1) << "no queue, no draw";
        EXPECT_TRUE(session.Takes().empty());
    }

    // The number equals the one served: ready on the reply, no timer.
    Session equal(QueueScenario(R"({"takes": [{"queue_number": 16, "now_serving": 16}]})"));
    ASSERT_NO_FATAL_FAILURE(equal.Prepare());
    ASSERT_NO_FATAL_FAILURE(equal.Start(0));
    EXPECT_EQ(equal.log.Events(), (QStringList{QStringLiteral("progress 3 5: Take a number"), kReady}));
    EXPECT_TRUE(equal.starter.m_bReadyToLaunch);
    EXPECT_FALSE(equal.starter.m_loginQueueTimer.isActive());
    EXPECT_EQ(equal.starter.m_nQueueNumber, 16u);
    EXPECT_EQ(equal.Takes().size(), 1u);
}

// Every way a take fails, each a real exchange with the operator.
TEST_F(GLSQueue, FailuresEndInAdmitFailure)
{
    enum class Match {
        Exact,
        Prefix,
        Any
    };
    struct Case {
        const char* name;
        std::string loginQueue;
        std::string faults;
        QString text; // the whole text, its start, or (Any) nothing in particular
        Match match;
        bool withUrl = true;
    };
    const std::string entity = JsonValue::Quote(EntityExpansionBody("TakeANumberResponse"));
    const Case cases[] = {
        {"HTTP 500", "{}", R"([{"status": 500}])", kNetworkFailure, Match::Prefix},
        {"no service address", "{}", "[]", kNetworkFailure, Match::Prefix, false},
        {"not XML", "{}", R"([{"status": 200, "body": "not xml"}])", kUnreadable, Match::Prefix},
        {"empty body", "{}", R"([{"status": 200, "body": ""}])", kUnreadable, Match::Prefix},
        {"command in another case", R"({"takes": [{"command": "takeanumber"}]})", "[]", kUnparsed,
            Match::Exact},
        {"command missing", R"({"takes": [{"command": null}]})", "[]", kUnparsed, Match::Exact},
        {"HResult empty", R"({"takes": [{"hresult": ""}]})", "[]", kUnparsed, Match::Exact},
        {"HResult missing", R"({"takes": [{"hresult": null}]})", "[]", kUnparsed, Match::Exact},
        {"HResult garbled", R"({"takes": [{"hresult": "8000400G"}]})", "[]", kUnparsed, Match::Exact},
        {"HResult past 32 bits", R"({"takes": [{"hresult": "100000000"}]})", "[]", kUnparsed, Match::Exact},
        {"HResult 80004005", R"({"takes": [{"hresult": "80004005"}]})", "[]",
            QStringLiteral("Failed to queue for server (80004005)\n"), Match::Exact},
        {"HResult 80000000", R"({"takes": [{"hresult": "80000000"}]})", "[]",
            QStringLiteral("Failed to queue for server (80000000)\n"), Match::Exact},
        {"QueueNumber garbled", R"({"takes": [{"queue_number": "zz"}]})", "[]", kUnparsed, Match::Exact},
        {"QueueNumber empty", R"({"takes": [{"queue_number": ""}]})", "[]", kUnparsed, Match::Exact},
        {"QueueNumber past 32 bits", R"({"takes": [{"queue_number": "100000000"}]})", "[]", kUnparsed,
            Match::Exact},
        {"NowServingNumber missing", R"({"takes": [{"now_serving": null}]})", "[]", kUnparsed, Match::Exact},
        {"truncated", "{}", R"([{"truncate": 30}])", QString(), Match::Any},
        {"garbage", "{}", R"([{"garbage": true}])", QString(), Match::Any},
        {"too large", "{}", R"([{"pad": 2097152}])",
            kNetworkFailure + QStringLiteral("The server's reply is too large"), Match::Exact},
        {"entity expansion", "{}", R"([{"status": 200, "body": )" + entity + "}]",
            kUnreadable + QStringLiteral("Document type declarations are not accepted]"), Match::Prefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameServicesScenario scenario = QueueScenario(c.loginQueue, c.faults);
        if (!c.withUrl)
            scenario.launcherConfig = kTemplateKey;
        Session session(scenario);
        ASSERT_NO_FATAL_FAILURE(session.Prepare());
        ASSERT_NO_FATAL_FAILURE(session.Start(0));
        const QStringList& events = session.log.Events();
        ASSERT_EQ(events.size(), 3) << events.join(" | ").toStdString();
        EXPECT_EQ(events[0], QStringLiteral("progress 3 5: Take a number"));
        ASSERT_TRUE(events[1].startsWith(Failure(QString())));
        const QString text = events[1].mid(Failure(QString()).size());
        EXPECT_EQ(events[2], Launched(text));
        EXPECT_FALSE(session.starter.m_bReadyToLaunch);
        EXPECT_FALSE(session.starter.m_loginQueueTimer.isActive());
        switch (c.match) {
        case Match::Exact: EXPECT_EQ(text, c.text); break;
        case Match::Prefix:
            EXPECT_TRUE(text.startsWith(c.text)) << text.toStdString();
            EXPECT_GT(text.size(), c.text.size()) << "the reason follows";
            break;
        case Match::Any: EXPECT_FALSE(text.isEmpty()); break;
        }
        if (c.text == kUnreadable && c.faults.find("not xml") != std::string::npos) {
            EXPECT_TRUE(text.contains(QStringLiteral("][line: 1][col: "))) << text.toStdString();
        }
        if (std::string(c.name) == "HTTP 500") {
            EXPECT_TRUE(text.contains(QStringLiteral("Internal Server Error"))) << text.toStdString();
        }
        EXPECT_EQ(session.Takes().size(), c.withUrl ? 1u : 0u);
    }
}

// The reply's numbers at their extremes, and the fields it may lack.
TEST_F(GLSQueue, ReplyNumbersAndLayout)
{
    struct Case {
        const char* take; // the override of the service's reply
        QString outcome; // the last event of the take
    };
    const Case cases[] = {
        {R"({"result_wrapper": false})", Position(kWait, 10)}, // fields under the document element
        {R"({"queue_number": "1a", "now_serving": "10"})", Position(kWait, 10)},
        {R"({"queue_number": "7FFFFFFF", "now_serving": "0"})", Position(kWait, 2147483647)},
        {R"({"queue_number": "0", "now_serving": "FFFFFFFF"})", Position(kWait, 1)}, // wraps around
        {R"({"queue_number": "80000000", "now_serving": "0"})", kReady}, // signed difference below 0
        {R"({"queue_number": "FFFFFFFF", "now_serving": "FFFFFFFF"})", kReady},
        {R"({"queue_number": "0", "now_serving": "0"})", kReady},
        {R"({"queue_number": "11", "now_serving": "10"})", Position(kWait, 1)},
        {R"({"hresult": "1"})", Position(kWait, 10)}, // a success code other than 0
        {R"({"hresult": "7FFFFFFF"})", Position(kWait, 10)},
        {R"({"queue_number": "zz"})", Launched(kUnparsed)},
    };
    std::string takes = "[";
    for (const Case& c : cases)
        takes += std::string(takes.size() > 1 ? ", " : "") + c.take;
    takes += "]";
    // Every take is served 0x10 unless overridden (step 0).
    Session session(QueueScenario(R"({"step": 0, "takes": )" + takes + "}"));
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    auto& [services, starter, log] = session;
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].take);
        if (i > 0) {
            ASSERT_NO_FATAL_FAILURE(session.Retake());
        }
        EXPECT_EQ(log.Last(), cases[i].outcome);
    }
    // A garbled number is a failure and keeps the number last read.
    EXPECT_EQ(starter.m_nQueueNumber, 0x1Au);
    EXPECT_EQ(session.Takes().back().decoded["take"].AsInt(), 10);
}

TEST_F(GLSQueue, QueueIndexIsKeptForTheProcess)
{
    GameServicesScenario scenario = QueueScenario();
    scenario.worlds = R"([
        {"name": "Four", "status": {"queueurls": ["{base}/q/a0", "{base}/q/a1", "{base}/q/a2", "{base}/q/a3"],
            "loginservers": ["a0:1", "a1:1", "a2:1", "a3:1"]}},
        {"name": "Other", "status": {"queueurls": ["{base}/q/b0", "{base}/q/b1", "{base}/q/b2", "{base}/q/b3"],
            "loginservers": ["b0:1", "b1:1", "b2:1", "b3:1"]}},
        {"name": "Short", "status": {"queueurls": ["{base}/q/c0", "{base}/q/c1"],
            "loginservers": ["c0:1", "c1:1"]}},
        {"name": "Single", "status": {"queueurls": ["{base}/q/d0"], "loginservers": ["d0:1"]}}])";
    Session session(scenario);
    ASSERT_NO_FATAL_FAILURE(session.Prepare(QStringLiteral("sub1"), {0, 1, 2, 3}));
    auto& [services, starter, log] = session;
    auto queue = [&](const char* name) {
        return QString::fromStdString(services.Operator().Url("/q/")) + name;
    };

    // Drawn on the first take that finds a queue, then kept for every take
    // and every world.
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    const int drawn = GameClientStarter::s_nQueueIndex;
    ASSERT_GE(drawn, 0);
    ASSERT_LT(drawn, 4);
    EXPECT_EQ(starter.m_urlQueueServer.toString(), queue("a") + QString::number(drawn));
    EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("a%1:1").arg(drawn));
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    ASSERT_NO_FATAL_FAILURE(session.Start(1));
    EXPECT_EQ(GameClientStarter::s_nQueueIndex, drawn);
    EXPECT_EQ(starter.m_urlQueueServer.toString(), queue("b") + QString::number(drawn));
    EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("b%1:1").arg(drawn));

    // A kept index the world's list does not reach is drawn again.
    for (int kept : {3, 2}) {
        SCOPED_TRACE(kept);
        GameClientStarter::s_nQueueIndex = kept;
        ASSERT_NO_FATAL_FAILURE(session.Start(2));
        const int index = GameClientStarter::s_nQueueIndex;
        ASSERT_TRUE(index == 0 || index == 1) << index;
        EXPECT_EQ(starter.m_urlQueueServer.toString(), queue("c") + QString::number(index));
        EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("c%1:1").arg(index));
    }
    GameClientStarter::s_nQueueIndex = 1;
    ASSERT_NO_FATAL_FAILURE(session.Start(2));
    EXPECT_EQ(GameClientStarter::s_nQueueIndex, 1) << "an index the list reaches is kept";
    ASSERT_NO_FATAL_FAILURE(session.Start(3));
    EXPECT_EQ(GameClientStarter::s_nQueueIndex, 0);
    EXPECT_EQ(starter.m_strLoginServer, QStringLiteral("d0:1"));

    const std::vector<OperatorRequest> takes = session.Takes();
    ASSERT_EQ(takes.size(), 7u);
    EXPECT_EQ(takes[0].decoded["queue"].AsString(), takes[1].decoded["queue"].AsString());
    EXPECT_EQ(takes[6].decoded["queue"].AsString(), services.Operator().Url("/q/d0"));
}

TEST_F(GLSQueue, WorldStatusUpdatesWhileInLine)
{
    {
        Session session(QueueScenario());
        ASSERT_NO_FATAL_FAILURE(session.Prepare());
        auto& [services, starter, log] = session;
        GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
        ASSERT_NE(response, nullptr);
        const QString queue = QString::fromStdString(session.QueueUrl());
        Config* config = Config::GetInstance();

        ASSERT_NO_FATAL_FAILURE(session.Start(0)); // number 0x1A, in line
        ASSERT_EQ(log.Last(), Position(kWait, 10));
        log.Clear();

        // Another world's update is ignored; -1 (all worlds) is handled.
        ASSERT_EQ(response->ParseWorldStatus(
                      StatusDocument(QStringLiteral("Alpha"), QStringLiteral("19"), {queue})),
            0);
        emit config->onWorldStatusIsUpToDate(1);
        EXPECT_TRUE(log.Events().isEmpty());
        emit config->onWorldStatusIsUpToDate(-1);
        EXPECT_EQ(log.Events(), QStringList{Position(QString(), 1)});
        // The status says a number below: still in line, first line untouched.
        ASSERT_EQ(
            response->ParseWorldStatus(StatusDocument(QStringLiteral("Alpha"), QStringLiteral("0"), {queue})),
            0);
        emit config->onWorldStatusIsUpToDate(0);
        EXPECT_EQ(log.Last(), Position(QString(), 26));
        EXPECT_FALSE(starter.m_bReadyToLaunch);
        EXPECT_TRUE(starter.m_loginQueueTimer.isActive());

        // Served at or above the number, compared unsigned: FFFFFFF0 is far
        // above 1A (the signed difference would say 42 to go).
        ASSERT_EQ(response->ParseWorldStatus(
                      StatusDocument(QStringLiteral("Alpha"), QStringLiteral("FFFFFFF0"), {queue})),
            0);
        log.Clear();
        emit config->onWorldStatusIsUpToDate(0);
        EXPECT_EQ(log.Events(), QStringList{kReady});
        EXPECT_TRUE(starter.m_bReadyToLaunch);
        EXPECT_FALSE(starter.m_loginQueueTimer.isActive()) << "the turn came: no re-take";
        // The status connection is dropped once ready.
        emit config->onWorldStatusIsUpToDate(0);
        emit config->onWorldStatusIsUpToDate(-1);
        EXPECT_EQ(log.Events(), QStringList{kReady});
    }

    // Exactly the number served, and the queue switched off, bring the turn too.
    struct Case {
        const char* name;
        QString nowServing;
        bool queueOn;
    };
    const Case turns[] = {
        {"served exactly", QStringLiteral("1A"), true},
        {"queue switched off", QStringLiteral("0"), false},
    };
    for (const Case& c : turns) {
        SCOPED_TRACE(c.name);
        Session again(QueueScenario());
        ASSERT_NO_FATAL_FAILURE(again.Prepare());
        ASSERT_NO_FATAL_FAILURE(again.Start(0));
        GLSDataCenterServerResponse* current = Config::GetGLSDataCenterResponse();
        const QString base = QString::fromStdString(again.QueueUrl());
        ASSERT_EQ(current->ParseWorldStatus(StatusDocument(
                      QStringLiteral("Alpha"), c.nowServing, c.queueOn ? QStringList{base} : QStringList())),
            0);
        again.log.Clear();
        emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
        EXPECT_EQ(again.log.Events(), QStringList{kReady});
        EXPECT_TRUE(again.starter.m_bReadyToLaunch);
        EXPECT_FALSE(again.starter.m_loginQueueTimer.isActive());
    }
}

// Ready stays ready until a Reset: a take still out when a status update
// lets the player through changes nothing with its reply, whatever it says,
// and a status update after a reply let the player through adds nothing.
TEST_F(GLSQueue, NothingAfterTheTurnChangesIt)
{
    const struct Case {
        const char* name;
        const char* secondTake;
    } cases[] = {
        {"the late reply lets through too", R"({"queue_number": 0})"},
        {"the late reply puts the player in line", R"({})"},
        {"the late reply is a refusal", R"({"hresult": "80004005"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(QueueScenario(std::string(R"({"takes": [{}, )") + c.secondTake + "]}"));
        ASSERT_NO_FATAL_FAILURE(session.Prepare());
        auto& [services, starter, log] = session;
        ASSERT_NO_FATAL_FAILURE(session.Start(0)); // number 0x1A, in line
        ASSERT_EQ(log.Last(), Position(kWait, 10));

        // The queue timer's re-take is under way ...
        starter.m_loginQueueTimer.stop();
        starter.DoStartClient_TakeANumber();
        const QList<QNetworkReply*> replies = starter.m_networkManager.findChildren<QNetworkReply*>();
        ASSERT_FALSE(replies.isEmpty());
        bool handled = false; // set once the starter has read the reply
        QObject::connect(replies.last(), &QNetworkReply::finished, [&handled] { handled = true; });
        // ... when the world's status serves the number.
        ASSERT_EQ(Config::GetGLSDataCenterResponse()->ParseWorldStatus(StatusDocument(QStringLiteral("Alpha"),
                      QStringLiteral("1A"), {QString::fromStdString(session.QueueUrl())})),
            0);
        log.Clear();
        emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
        EXPECT_EQ(log.Events(), QStringList{kReady});

        ASSERT_TRUE(WaitUntil([&] { return handled; }));
        EXPECT_EQ(session.Takes().size(), 2u);
        EXPECT_EQ(log.Events(), QStringList{kReady}) << log.Events().join(" | ").toStdString();
        EXPECT_TRUE(starter.m_bReadyToLaunch);
        EXPECT_FALSE(starter.m_loginQueueTimer.isActive());
        EXPECT_EQ(starter.m_nQueueNumber, 0x1Au);
    }

    // The reply lets the player through while the status updates are still
    // followed: the next update only ends that.
    Session session(QueueScenario(R"({"takes": [{}, {"queue_number": 0}]})"));
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    auto& [services, starter, log] = session;
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    ASSERT_NO_FATAL_FAILURE(session.Retake());
    ASSERT_EQ(log.Last(), kReady);
    ASSERT_EQ(Config::GetGLSDataCenterResponse()->ParseWorldStatus(StatusDocument(QStringLiteral("Alpha"),
                  QStringLiteral("1A"), {QString::fromStdString(session.QueueUrl())})),
        0);
    log.Clear();
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    emit Config::GetInstance()->onWorldStatusIsUpToDate(-1);
    EXPECT_TRUE(log.Events().isEmpty()) << log.Events().join(" | ").toStdString();
    EXPECT_TRUE(starter.m_bReadyToLaunch);
    EXPECT_FALSE(starter.m_loginQueueTimer.isActive());
}

TEST_F(GLSQueue, UntrustedHttpsQueueIsANetworkError)
{
    GameServicesScenario scenario = QueueScenario();
    scenario.tlsCert = "untrusted-server";
    scenario.launcherConfig =
        kTemplateKey + R"(, "WorldQueue.LoginQueue.URL": "{https_base}/GLS.AuthServer/LoginQueue.aspx")";
    Session session(scenario, kTlsDir);
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    MessageRecorder messages;
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    const QStringList& events = session.log.Events();
    ASSERT_EQ(events.size(), 3) << events.join(" | ").toStdString();
    EXPECT_TRUE(events[1].startsWith(Failure(kNetworkFailure))) << events[1].toStdString();
    EXPECT_GT(events[1].size(), Failure(kNetworkFailure).size());
    EXPECT_FALSE(session.starter.m_bReadyToLaunch);
    EXPECT_FALSE(messages.Texts(QtWarningMsg).filter(QStringLiteral("SSL Error")).isEmpty());
    EXPECT_TRUE(session.Takes().empty()) << "the handshake failed: nothing reached the service";
}

TEST_F(GLSQueue, TicketStaysOutOfLogsAndTexts)
{
    const QString ticket = QStringLiteral("TKT-QUEUE-SECRET");
    GameServicesScenario scenario = QueueScenario(R"({"takes": [{}, {"hresult": "80004005"}]})");
    scenario.accounts = R"([{"user": "player", "password": "secret", "tickets": ["TKT-QUEUE-SECRET"],
        "subscriptions": [{"name": "sub1"}]}])";
    Session session(scenario);
    QStringList all;
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        MessageRecorder messages;
        ASSERT_NO_FATAL_FAILURE(session.Prepare());
        ASSERT_EQ(session.starter.m_strTicket, ticket);
        ASSERT_NO_FATAL_FAILURE(session.Start(0)); // in line
        ASSERT_NO_FATAL_FAILURE(session.Retake()); // refused
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            all << messages.Texts(type);
        // The seven reply fields go to the debug log.
        EXPECT_FALSE(messages.Texts(QtDebugMsg).filter(QStringLiteral("NowServingNumber")).isEmpty());
    }
    QLoggingCategory::setFilterRules(QString());
    all << session.log.Events();
    ASSERT_TRUE(all.join('\n').contains(QStringLiteral("Failed to queue for server")));
    for (const QString& text : all)
        EXPECT_FALSE(text.contains(QStringLiteral("QUEUE-SECRET"))) << text.toStdString();
    ASSERT_EQ(session.Takes().size(), 2u);
    EXPECT_EQ(session.Takes()[0].decoded["ticket"].AsString(), ticket.toStdString());
}

// A take or a status update fired after a Reset finds no world and does
// nothing; a take whose reply arrives after a Reset is dropped.
TEST_F(GLSQueue, NothingRunsAfterAReset)
{
    Session session(QueueScenario(R"({"takes": [{}, {"queue_number": 0}]})"));
    ASSERT_NO_FATAL_FAILURE(session.Prepare());
    auto& [services, starter, log] = session;
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    EXPECT_TRUE(starter.m_loginQueueTimer.isActive());

    // A re-take under way when the player logs out: its reply (the turn)
    // must not make the next session ready.
    starter.DoStartClient_TakeANumber();
    starter.Reset();
    log.Clear();
    ASSERT_TRUE(WaitUntil([&] { return session.Takes().size() == 2; }));
    WaitUntil([] { return false; }, 100);
    EXPECT_TRUE(log.Events().isEmpty()) << log.Events().join(" | ").toStdString();
    EXPECT_FALSE(starter.m_bReadyToLaunch);

    // The timer left over from the wait runs out: nothing is taken.
    starter.DoStartClient_TakeANumber();
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    EXPECT_TRUE(log.Events().isEmpty());
    EXPECT_EQ(session.Takes().size(), 2u);
}

// --- Assertions: last in the program, by direct calls only (the assertion's
// quit request outlives the case) ---------------------------------------------------------

TEST(GLSQueueAssertions, BrokenWorldStatusStopsTheTake)
{
    TestApplication();
    GameServicesScenario scenario = QueueScenario();
    scenario.worlds = std::string(kWorlds).replace(kWorlds.rfind(']'), 1,
        R"(, {"name": "Lopsided", "status": {"queueurls": ["{base}/q/a", "{base}/q/b"],
            "loginservers": ["10.0.0.9:9000"]}}])");
    Session session(scenario);
    ASSERT_NO_FATAL_FAILURE(session.Prepare(QStringLiteral("sub1"), {0, 2}));
    auto& [services, starter, log] = session;
    // In line for world 0 first: after the first assertion no event loop
    // runs any more (its quit request ends every loop until the program ends).
    ASSERT_NO_FATAL_FAILURE(session.Start(0));
    ASSERT_EQ(log.Last(), Position(kWait, 10));
    starter.m_loginQueueTimer.stop();
    ScriptedPrompter prompter;
    const QString take = QStringLiteral("progress 3 5: Take a number");

    struct Case {
        const char* name;
        int world;
    };
    const Case cases[] = {
        {"no valid status", 1}, // Beta's status was never read
        {"fewer login servers than queues", 2},
        {"no such world", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t boxes = prompter.Boxes().size();
        prompter.ExpectErrorBoxes(1);
        log.Clear();
        starter.m_strLoginServer.clear();
        starter.StartLoginQueue(c.world);
        ASSERT_EQ(prompter.Boxes().size(), boxes + 1);
        EXPECT_EQ(prompter.Boxes().back().title, QStringLiteral("Error"));
        EXPECT_EQ(log.Events(), QStringList{take});
        EXPECT_FALSE(starter.m_bReadyToLaunch);
        EXPECT_TRUE(starter.m_strLoginServer.isEmpty());
    }
    EXPECT_EQ(session.Takes().size(), 1u) << "only world 0's take was sent";

    // Back in line for world 0, whose status then turns invalid.
    starter.m_nWorldIndex = 0;
    Config::GetGLSDataCenterResponse()->AccessWorld(0).m_status.m_bValidStatus = false;
    log.Clear();
    prompter.ExpectErrorBoxes(1);
    const size_t boxes = prompter.Boxes().size();
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    EXPECT_EQ(prompter.Boxes().size(), boxes + 1);
    EXPECT_TRUE(log.Events().isEmpty());
    EXPECT_FALSE(starter.m_bReadyToLaunch);

    // An update for all worlds when no world is chosen any more.
    starter.m_nWorldIndex = -1;
    prompter.ExpectErrorBoxes(1);
    emit Config::GetInstance()->onWorldStatusIsUpToDate(-1);
    EXPECT_EQ(prompter.Boxes().size(), boxes + 2);
    EXPECT_TRUE(log.Events().isEmpty());
}

} // namespace

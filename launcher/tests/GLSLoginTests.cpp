// The game client starter's login and ticket refresh against the test
// operator's login service over real loopback sockets (HTTP, and HTTPS with
// the test certificates): the requests as the service receives them, the
// reply reading, every failure text, the refresh timer and its hand-over to
// the login queue, and where the password and the ticket must never show up.
// No test waits for a timer: the tests read a timer's state and call the slot
// its timeout would call.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "TrustTestCa.h"
#include "core/Config.h"
#include "core/LauncherLog.h"
#include "core/UserSettings.h"
#include "services/GameClientStarter.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

// Passed as the TLS directory to the fixtures and operators that serve HTTPS, so they can load the
// test certificates.
const std::string kTlsDir = TrustTestCa::FixtureDir().toStdString();
// The SOAPAction header value includes the double quotes themselves, so WithAction must compare
// against these constants with the quotes in place.
const std::string kLoginAction = "\"http://www.nimra.example/SE/GLS/LoginAccount\"";
const std::string kRefreshAction = "\"http://www.nimra.example/SE/GLS/RefreshTicket\"";
// Compared with EXPECT_EQ, so the two spaces after the first sentence and the line break must
// match exactly; the same text also covers a reply whose envelope uses another prefix.
const QString kWrongCredentials = QStringLiteral(
    "The username and/or password provided is incorrect.  Please try again.\nUsername and password are case "
    "sensitive.");
// Reported for every failed RefreshTicket in these tests, both when the service answers with a
// fault and when the TLS handshake fails.
const QString kRefreshFailed = QStringLiteral("Error refreshing authentication ticket");

// Both strings go through JsonValue::Quote, and `extra` is pasted before the closing brace, so it
// must start with a comma, as kOneSubscription does.
std::string Account(const std::string& user, const std::string& password, const std::string& extra = "")
{
    return "{\"user\": " + JsonValue::Quote(user) + ", \"password\": " + JsonValue::Quote(password) + extra +
        "}";
}

// One account "player"/"secret" with the given JSON members added.
GameServicesScenario WithAccount(const std::string& extra)
{
    GameServicesScenario scenario;
    scenario.accounts = "[" + Account("player", "secret", extra) + "]";
    return scenario;
}

// Starts with a comma so it can be passed as `extra`; most success cases need this one
// subscription to pass the subscription check.
const std::string kOneSubscription = R"(, "subscriptions": [{"name": "sub1", "description": "One"}])";

// The starter's signals as texts, in the order they came.
class SignalLog {
public:
    // Each handler appends to m_events in arrival order; the ReportProgress and ClientLaunched
    // texts also go to m_texts for the secret checks, while AuthenticationComplete is only
    // counted.
    explicit SignalLog(GameClientStarter& starter) : m_starter(starter)
    {
        // m_context is the connection context: when the SignalLog is destroyed its connections go
        // with it, so a starter that outlives its log never calls these lambdas.
        QObject::connect(&starter, &GameClientStarter::ReportProgress, &m_context,
            [this](const QString& text, qint32 step, qint32 steps) {
                // For a failure at step -1 of 5 this gives "progress -1 5: <text>", which is the
                // form Failure builds.
                m_events << QStringLiteral("progress %1 %2: %3").arg(step).arg(steps).arg(text);
                m_texts << text;
            });
        QObject::connect(
            &starter, &GameClientStarter::ClientLaunched, &m_context, [this](bool ok, const QString& text) {
                // The bool is formatted as an integer, so a failed launch reads "launched 0: ...",
                // matching Launched.
                m_events << QStringLiteral("launched %1: %2").arg(ok).arg(text);
                m_texts << text;
            });
        QObject::connect(&starter, &GameClientStarter::AuthenticationComplete, &m_context, [this](bool ok) {
            m_events << QStringLiteral("authenticated %1").arg(ok);
            ++m_authentications;
        });
    }

    QStringList Events() const { return m_events; }
    // Every text of ReportProgress and ClientLaunched.
    QStringList Texts() const { return m_texts; }
    int Authentications() const { return m_authentications; }
    // Only the events are cleared; m_texts and the authentication count keep growing, which
    // WaitForAuthentication allows because it compares with the count at its call.
    void Clear() { m_events.clear(); }
    int Count(const QString& event) const { return m_events.count(event); }

    // Runs the event loop until one more AuthenticationComplete came.
    bool WaitForAuthentication(int timeoutMs = 10000)
    {
        // Taking the count at the call means completions from earlier logins cannot satisfy this
        // wait.
        const int before = m_authentications;
        return WaitUntil([&] { return m_authentications > before; }, timeoutMs);
    }
    // Runs the event loop until the refresh request in flight was handled.
    bool WaitForRefresh()
    {
        // Reads the starter's in-flight flag directly; OnTicketRefreshTimeout sets it, as
        // RefreshTicketOnTheWireAndTheNextTicket checks.
        return WaitUntil([&] { return !m_starter.m_bRefreshInFlight; });
    }

private:
    // The starter must outlive this log; in Session it is declared before `log`, so it is built
    // before it and destroyed after it.
    GameClientStarter& m_starter;
    QObject m_context;
    QStringList m_events;
    QStringList m_texts;
    int m_authentications = 0;
};

// The event that a failure report produces: step -1 of 5, followed by the text.
QString Failure(const QString& text)
{
    return QStringLiteral("progress -1 5: ") + text;
}

QString Launched(const QString& text)
{
    // The failed launch that every failure emits right after its progress report, with the same
    // text.
    return QStringLiteral("launched 0: ") + text;
}

// The three reports every login emits before its outcome: the start, the request being sent and
// the reply being read.
const QStringList kLoginSteps = {QStringLiteral("progress 0 5: Beginning launch process"),
    QStringLiteral("progress 1 5: Login Account"), QStringLiteral("progress 1 5: Read Response")};

// Callers pass already escaped values; the layout and line breaks are compared byte for byte with
// what the starter sends.
std::string LoginBody(const std::string& user, const std::string& password)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "  <soap:Body>\n"
           "    <LoginAccount xmlns=\"http://www.nimra.example/SE/GLS\">\n"
           "      <username>" +
        user + "</username>\n      <password>" + password +
        "</password>\n"
        "      <additionalInfo></additionalInfo>\n"
        "    </LoginAccount>\n"
        "  </soap:Body>\n"
        "</soap:Envelope>\n";
}

// Unlike LoginBody it has no XML declaration line; the ticket must be passed already escaped.
std::string RefreshBody(const std::string& ticket)
{
    return "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "  <soap:Body>\n"
           "    <RefreshTicket xmlns=\"http://www.nimra.example/SE/GLS\">\n"
           "      <ticket>" +
        ticket +
        "</ticket>\n"
        "    </RefreshTicket>\n"
        "  </soap:Body>\n"
        "</soap:Envelope>\n";
}

// The requests of one SOAP action among `requests`.
std::vector<OperatorRequest> WithAction(
    const std::vector<OperatorRequest>& requests, const std::string& action)
{
    // Keeps the requests in their input order, so index 0 is the earliest one of that action.
    std::vector<OperatorRequest> found;
    for (const OperatorRequest& request : requests) {
        if (request.Header("SOAPAction") == action)
            found.push_back(request);
    }
    return found;
}

// The operator's game services, a starter and the record of its signals.
struct Session {
    // Members are built in declaration order: the services are listening before the starter
    // exists, and `log` receives an already constructed starter.
    explicit Session(const GameServicesScenario& scenario, const std::string& tlsDir = std::string())
        : services(scenario, tlsDir), log(starter)
    {
    }
    GameServicesFixture services;
    GameClientStarter starter;
    SignalLog log;
};

class GLSLogin : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }

    // Logs in and waits for the outcome.
    static void Login(GameClientStarter& starter, SignalLog& log,
        const QString& user = QStringLiteral("player"), const QString& password = QStringLiteral("secret"))
    {
        starter.StartClient_GLS(user, password);
        // ASSERT_TRUE in a void helper only returns from the helper, so callers that must stop on
        // it wrap the call in ASSERT_NO_FATAL_FAILURE, as the tests do for LogIn.
        ASSERT_TRUE(log.WaitForAuthentication());
    }

    // Logs the session's player in, which must work.
    static void LogIn(Session& session)
    {
        ASSERT_TRUE(session.services.Ready()) << session.services.Error().toStdString();
        Login(session.starter, session.log);
        // On failure the whole event list is printed, so the reported reason for the failed login
        // shows up.
        ASSERT_TRUE(session.starter.m_bAuthenticated) << session.log.Events().join(" | ").toStdString();
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
};

// --- LoginAccount ----------------------------------------------------------------

TEST_F(GLSLogin, LoginAccountRequestOnTheWire)
{
    GameServicesScenario scenario;
    // The name and password hold XML special characters, so the test can see exactly how the
    // starter escapes them.
    scenario.accounts = "[" + Account("a&b", "p<w\"d'x", kOneSubscription) + "]";
    GameServicesFixture special(scenario);
    ASSERT_TRUE(special.Ready()) << special.Error().toStdString();
    GameClientStarter starter;
    SignalLog log(starter);
    Login(starter, log, QStringLiteral("a&b"), QStringLiteral("p<w\"d'x"));
    EXPECT_TRUE(starter.m_bAuthenticated) << log.Events().join(" | ").toStdString();

    const std::vector<OperatorRequest> requests = special.LoginRequests();
    ASSERT_EQ(requests.size(), 1u);
    const OperatorRequest& post = requests[0];
    // & becomes &amp;, < becomes &lt; and " becomes &quot;, while the apostrophe stays as it is:
    // "p<w\"d'x" is sent as "p&lt;w&quot;d'x".
    const std::string expected = LoginBody("a&amp;b", "p&lt;w&quot;d'x");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, GameServicesFixture::kLoginPath);
    EXPECT_EQ(post.body, expected);
    // Ten line breaks, one for each line from the XML declaration to the closing envelope, so a
    // change to LoginBody's layout is caught here and does not only surface as a body mismatch.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 10);
    ASSERT_FALSE(post.headers.empty());
    // The first header entry is the request line, split into the method and the rest.
    EXPECT_EQ(post.headers[0],
        (std::pair<std::string, std::string>("POST", "/GLS.AuthServer/Service.asmx HTTP/1.1")));
    // Qt places Content-Length itself; its value is checked below.
    EXPECT_TRUE(HeadersInOrder(post, {"POST", "Host", "User-Agent", "Content-Type", "SOAPAction"}));
    EXPECT_EQ(post.Header("Host"), "127.0.0.1");
    EXPECT_EQ(post.Header("User-Agent"), "User Agent");
    EXPECT_EQ(post.Header("Content-Type"), "text/xml; charset=utf-8");
    // Exactly one Content-Length, whose value must equal the byte length of the expected body.
    ASSERT_EQ(post.HeaderValues("Content-Length").size(), 1u);
    EXPECT_EQ(post.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(post.Header("SOAPAction"), kLoginAction);
    // The operator's decoded view turns the name back into "a&b" and marks the login as accepted.
    EXPECT_EQ(post.decoded["username"].AsString(), "a&b");
    EXPECT_TRUE(post.decoded["accepted"].AsBool());
}

TEST_F(GLSLogin, SuccessKeepsTicketSubscriptionsAndArmsTheRefresh)
{
    // Six subscriptions exercise the filter: one for another game, a duplicated name, an expired
    // one and a banned one.
    GameServicesScenario scenario = WithAccount(R"(, "tickets": ["T-100"], "subscriptions": [
        {"name": "main", "description": "Main", "product_tokens": ["P2", "P1", "P3"],
         "customer_service_tokens": ["C1", "C0"], "expiration_date": "12/31/2030", "auto_renew": "FALSE",
         "billing_system_time": "1/2/2030 10:00:00", "additional_info": "info"},
        {"name": "foreign", "game": "OTHER"},
        {"name": "dup", "description": "first"},
        {"name": "dup", "description": "second"},
        {"name": "lapsed", "status": "Expired"},
        {"name": "banned", "status": "Banned"}])");
    // A 30-minute refresh interval, plus token lists with empty items and spaces that show how the
    // values are split.
    scenario.launcherConfig =
        R"(, "DataCenter.TicketRefreshInterval": "30", "Subscription.FreeToPlay": "true",
        "ConvertedTokenList": "a,,b, c", "VIPTokenList": "V1,", "Activate.Account.BuyNow": "TrUe")";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    // Seeds an earlier account name, so the test can see the login move "player" to the front.
    UserSettings::MakeAccountMostRecent(QStringLiteral("older"));

    GameClientStarter starter;
    SignalLog log(starter);
    Login(starter, log);
    // A successful login reports exactly the three steps and then AuthenticationComplete(true),
    // with no failure or launch event in between.
    EXPECT_EQ(log.Events(), kLoginSteps + QStringList{QStringLiteral("authenticated 1")});
    EXPECT_TRUE(starter.m_bAuthenticated);
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("T-100"));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"player", "older"}));

    // Six entries, minus the foreign one and one of the two "dup" entries, leave four: main, dup,
    // lapsed and banned.
    EXPECT_EQ(starter.m_subscriptions.size(), 4) << "foreign dropped, dup once";
    GameSubscription main;
    ASSERT_TRUE(starter.FindSubscription(QStringLiteral("main"), main));
    // The scenario gives "main" no game, yet the stored subscription carries the game name that
    // the check accepts.
    EXPECT_EQ(main.Game, QStringLiteral("NIMRA"));
    EXPECT_EQ(main.Description, QStringLiteral("Main"));
    // Token lists keep the order in which the service sent them and are not sorted.
    EXPECT_EQ(main.ProductTokens, (QStringList{"P2", "P1", "P3"}));
    EXPECT_EQ(main.CustomerServiceTokens, (QStringList{"C1", "C0"}));
    EXPECT_EQ(main.ExpirationDate, QStringLiteral("12/31/2030"));
    EXPECT_EQ(main.AutoRenew, QStringLiteral("FALSE"));
    EXPECT_EQ(main.BillingSystemTime, QStringLiteral("1/2/2030 10:00:00"));
    EXPECT_EQ(main.AdditionalInfo, QStringLiteral("info"));
    EXPECT_EQ(main.Status, QStringLiteral("Active"));
    EXPECT_EQ(main.VIPStatus, QStringLiteral("Active"));
    EXPECT_TRUE(main.FreeToPlayActive); // the rule applies to every status but "Banned"
    GameSubscription found;
    EXPECT_FALSE(starter.FindSubscription(QStringLiteral("foreign"), found));
    EXPECT_FALSE(starter.FindSubscription(QStringLiteral("MAIN"), found)); // names compare exactly
    ASSERT_TRUE(starter.FindSubscription(QStringLiteral("dup"), found));
    // Of the two "dup" entries, the later one is kept.
    EXPECT_EQ(found.Description, QStringLiteral("second"));
    ASSERT_TRUE(starter.FindSubscription(QStringLiteral("lapsed"), found));
    // The scenario's status "Expired" ends up in VIPStatus while Status still reads Active; in
    // these cases only "Banned" changes Status.
    EXPECT_EQ(found.Status, QStringLiteral("Active"));
    EXPECT_EQ(found.VIPStatus, QStringLiteral("Expired"));
    EXPECT_TRUE(found.FreeToPlayActive);
    ASSERT_TRUE(starter.FindSubscription(QStringLiteral("banned"), found));
    EXPECT_EQ(found.Status, QStringLiteral("Banned"));
    EXPECT_EQ(found.VIPStatus, QStringLiteral("Banned"));
    EXPECT_FALSE(found.FreeToPlayActive);

    // "a,,b, c" is split on commas, the empty item is dropped and the leading space of " c" is
    // kept; "V1," likewise loses its empty tail.
    EXPECT_EQ(starter.m_convertedTokens, (QSet<QString>{"a", "b", " c"}));
    EXPECT_EQ(starter.m_vipTokens, (QSet<QString>{"V1"}));
    // The value "TrUe" counts as true, so it is read without regard to case; VIPDisplay was not
    // configured and stays false.
    EXPECT_TRUE(starter.m_bBuyNow);
    EXPECT_FALSE(starter.m_bVIPDisplay);
    EXPECT_TRUE(starter.m_bFreeToPlay);

    EXPECT_TRUE(starter.m_ticketRefreshTimer.isActive());
    EXPECT_TRUE(starter.m_ticketRefreshTimer.isSingleShot());
    // 30 minutes × 60 000 ms = 1 800 000 ms; the timer is single-shot, so after each expiry the
    // refresh must arm it again.
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 1800000);
    EXPECT_EQ(starter.m_loginQueueTimer.interval(), 20000); // the built-in 20 s
}

// Every failure is a real exchange and ends the same way: the text in the
// status line, a failed launch, then AuthenticationComplete(false).
TEST_F(GLSLogin, FailuresEndInAdmitFailureThenAuthenticationComplete)
{
    // Each case is one scenario and one password; the text is checked exactly, or by prefix when
    // only the start of the text is fixed.
    struct Case {
        const char* name;
        GameServicesScenario scenario;
        QString password;
        QString text; // exact; or a prefix when `prefixOnly`
        bool prefixOnly;
        QString otherwise; // a second accepted prefix ("" none)
    };
    // Network failures start with this prefix and then carry the transport's reason.
    const QString network = QStringLiteral("Error logging in!\n  ");
    // Parse failures carry the parser's error after this prefix; for most of them a position
    // follows too, which is checked below.
    const QString unreadable = QStringLiteral("Failed to read authentication response [err: ");
    // Injects the given faults into the login replies of an otherwise valid account, so only the
    // fault decides the outcome.
    auto faults = [](const std::string& json) {
        GameServicesScenario scenario = WithAccount(kOneSubscription);
        scenario.loginFaults = json;
        return scenario;
    };
    GameServicesScenario otherPrefix = WithAccount(kOneSubscription + R"(, "reply_prefix": "s")");
    // The only subscription belongs to another game; the interval is configured so the test can
    // show that the refresh timer still stays unarmed.
    GameServicesScenario otherGame = WithAccount(R"(, "subscriptions": [{"name": "x", "game": "OTHER"}])");
    otherGame.launcherConfig = R"(, "DataCenter.TicketRefreshInterval": "30")";
    // Cut-short and random replies accept two prefixes, since they may fail either in transfer or
    // in parsing; both padded cases must give the exact too-large text with nothing after it.
    const Case cases[] = {
        {"connection dropped", faults(R"([{"drop": true}])"), "secret", network, true, ""},
        {"HTTP 200, not XML", faults(R"([{"status": 200, "body": "not xml"}])"), "secret", unreadable + "",
            true, ""},
        {"wrong password: a SOAP fault with HTTP 500", WithAccount(kOneSubscription), "Secret",
            kWrongCredentials, false, ""},
        {"envelope under another prefix", otherPrefix, "secret", kWrongCredentials, false, ""},
        {"only a subscription of another game", otherGame, "secret",
            QStringLiteral("No subscription for NIMRA found"), false, ""},
        // A redirect is a failed request, not a reply to read (nor followed).
        {"redirected with 307", faults(R"([{"status": 307, "redirect": "{base}/elsewhere"}])"), "secret",
            network + QStringLiteral("Error transferring "), true, ""},
        {"cut short after 40 bytes", faults(R"([{"truncate": 40}])"), "secret", network, true, unreadable},
        {"random bytes", faults(R"([{"garbage": true}])"), "secret", network, true, unreadable},
        {"padded past 1 MiB", faults(R"([{"pad": 2097152}])"), "secret",
            network + QStringLiteral("The server's reply is too large"), false, ""},
        {"padded just past 1 MiB", faults(R"([{"pad": 1048576}])"), "secret",
            network + QStringLiteral("The server's reply is too large"), false, ""},
        {"nested entities",
            faults("[{\"status\": 200, \"body\": " + JsonValue::Quote(EntityExpansionBody("lolz")) + "}]"),
            "secret", unreadable + QStringLiteral("Document type declarations are not accepted]"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameServicesFixture services(c.scenario);
        ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
        GameClientStarter starter;
        SignalLog log(starter);
        QElapsedTimer clock;
        clock.start();
        starter.StartClient_GLS(QStringLiteral("player"), c.password);
        ASSERT_TRUE(log.WaitForAuthentication());
        // Every failure must arrive well inside 5 s, so none of them waits on a long timeout.
        EXPECT_LT(clock.elapsed(), 5000);
        // Anything still queued would show as a second report.
        WaitUntil([] { return false; }, 50);

        const QStringList events = log.Events();
        // Six events: the three login steps, the failure, the failed launch and
        // AuthenticationComplete(false); any duplicate report would make it seven.
        ASSERT_EQ(events.size(), 6) << events.join(" | ").toStdString();
        EXPECT_EQ(events.mid(0, 3), kLoginSteps);
        ASSERT_TRUE(events[3].startsWith(QStringLiteral("progress -1 5: "))) << events[3].toStdString();
        // 15 is the length of "progress -1 5: ", so this is the reported text alone.
        const QString text = events[3].mid(15);
        if (c.prefixOnly) {
            EXPECT_TRUE(text.startsWith(c.text) || (!c.otherwise.isEmpty() && text.startsWith(c.otherwise)))
                << text.toStdString();
            // A prefix-only case must add a reason after the prefix, not stop at it.
            EXPECT_GT(text.size(), c.text.size()) << "a failure without its reason";
        } else {
            EXPECT_EQ(text, c.text);
        }
        // Parse errors other than the refused document type must also carry the "][line: "
        // position part.
        if (text.startsWith(unreadable) && !text.contains(QStringLiteral("Document type"))) {
            EXPECT_TRUE(text.contains(QStringLiteral("][line: "))) << text.toStdString();
        }
        EXPECT_EQ(events[4], Launched(text));
        EXPECT_EQ(events[5], QStringLiteral("authenticated 0"));
        EXPECT_FALSE(starter.m_bAuthenticated);
        // The subscription check fails after the reply was read, so the ticket from the reply is
        // kept, but the refresh timer is never armed and its interval stays 0.
        if (QString::fromUtf8(c.name).startsWith(QStringLiteral("only a subscription"))) {
            EXPECT_EQ(starter.m_strTicket, QStringLiteral("TICKET-1")); // kept, as the reply held it
            EXPECT_FALSE(starter.m_ticketRefreshTimer.isActive());
            EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 0);
        }
    }
}

// The reply cap at its edge: a reply of exactly 1 MiB is read, one byte more
// is refused; an empty reply is not XML.
TEST_F(GLSLogin, RepliesUpToTheCapAreRead)
{
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><LoginAccountResponse "
        "xmlns=\"http://www.nimra.example/SE/GLS\"><LoginAccountResult><Ticket>CAP</Ticket><Subscriptions>"
        "<GameSubscription><Game>NIMRA</Game><Name>s</Name></GameSubscription></Subscriptions>"
        "</LoginAccountResult></LoginAccountResponse></soap:Body></soap:Envelope>";
    struct Case {
        size_t size;
        QString outcome; // "" for success
    };
    const Case cases[] = {
        {1048576, ""},
        {1048577, QStringLiteral("Error logging in!\n  The server's reply is too large")},
        {0, QStringLiteral("Failed to read authentication response [err: *")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Pads the valid reply with spaces to exactly `c.size` bytes; the empty case is built
        // apart because c.size - reply.size() would wrap around for size 0.
        std::string body = c.size == 0 ? std::string() : reply + std::string(c.size - reply.size(), ' ');
        ASSERT_EQ(body.size(), c.size);
        GameServicesScenario scenario = WithAccount(kOneSubscription);
        scenario.loginFaults = "[{\"status\": 200, \"body\": " + JsonValue::Quote(body) + "}]";
        GameServicesFixture services(scenario);
        ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
        GameClientStarter starter;
        SignalLog log(starter);
        Login(starter, log);
        if (c.outcome.isEmpty()) {
            EXPECT_TRUE(starter.m_bAuthenticated) << log.Events().join(" | ").toStdString();
            EXPECT_EQ(starter.m_strTicket, QStringLiteral("CAP"));
        } else if (c.outcome.endsWith(QLatin1Char('*'))) {
            // A trailing '*' marks a prefix: the failure must be present whatever follows it.
            EXPECT_TRUE(log.Events().join('\n').contains(Failure(c.outcome.chopped(1))));
        } else {
            // An exact text must appear exactly once.
            EXPECT_EQ(log.Count(Failure(c.outcome)), 1) << log.Events().join(" | ").toStdString();
        }
    }
}

TEST_F(GLSLogin, SubscriptionMustMatchBothGameNames)
{
    GameServicesFixture services(WithAccount(kOneSubscription));
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    // With the configured game name changed, the only subscription no longer matches, and the
    // failure text names the configured game.
    Config::SetValue(QStringLiteral("GameName"), QStringLiteral("Elsewhere"), true);
    GameClientStarter starter;
    SignalLog log(starter);
    Login(starter, log);
    EXPECT_EQ(log.Count(Failure(QStringLiteral("No subscription for Elsewhere found"))), 1)
        << log.Events().join(" | ").toStdString();
    // A failed check leaves no subscriptions stored.
    EXPECT_TRUE(starter.m_subscriptions.isEmpty());
}

// The subscription refresh repeats LoginAccount without a reset: a failure
// then still reports the earlier login as valid.
TEST_F(GLSLogin, FailedSubscriptionRefreshKeepsTheLogin)
{
    Session session(WithAccount(kOneSubscription));
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    ASSERT_TRUE(starter.m_bAuthenticated);
    log.Clear();
    // StartClient_LoginAccount resends the stored credentials, so changing m_strPassword makes the
    // second LoginAccount fail.
    starter.m_strPassword = QStringLiteral("changed elsewhere"); // the service now answers with a fault
    starter.StartClient_LoginAccount();
    ASSERT_TRUE(log.WaitForAuthentication());
    // The failure and the failed launch are reported, yet AuthenticationComplete still says true,
    // because the earlier login state was never reset.
    EXPECT_EQ(log.Events(),
        (QStringList{"progress 1 5: Login Account", "progress 1 5: Read Response", Failure(kWrongCredentials),
            Launched(kWrongCredentials), "authenticated 1"}));
    EXPECT_TRUE(starter.m_bAuthenticated);
    // The subscription from the first login is still held.
    EXPECT_EQ(starter.m_subscriptions.size(), 1);
    EXPECT_EQ(WithAction(services.LoginRequests(), kLoginAction).size(), 2u);
}

TEST_F(GLSLogin, StarterStateResetAndReportingSlots)
{
    GameServicesScenario scenario = WithAccount(kOneSubscription);
    scenario.launcherConfig = R"(, "DataCenter.TicketRefreshInterval": "30", "ConvertedTokenList": "a",
        "Activate.Account.VIPDisplay": "true")";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();

    GameClientStarter starter;
    // A new starter has no world (-1), no login and an unarmed refresh timer; both timers are
    // single-shot and owned by the starter.
    EXPECT_EQ(starter.m_nWorldIndex, -1);
    EXPECT_FALSE(starter.m_bAuthenticated);
    EXPECT_FALSE(starter.m_bSubscriptionSelected);
    EXPECT_FALSE(starter.m_bReadyToLaunch);
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 0);
    EXPECT_TRUE(starter.m_ticketRefreshTimer.isSingleShot());
    EXPECT_TRUE(starter.m_loginQueueTimer.isSingleShot());
    EXPECT_EQ(starter.m_ticketRefreshTimer.parent(), &starter);
    EXPECT_EQ(starter.m_loginQueueTimer.parent(), &starter);
    EXPECT_TRUE(starter.m_mainWindow.isNull());

    SignalLog log(starter);
    Login(starter, log);
    ASSERT_TRUE(starter.m_bAuthenticated);
    // Sets state that Reset must clear, and a context number that it must keep.
    starter.m_nWorldIndex = 0;
    starter.m_bSubscriptionSelected = true;
    starter.m_nContextNumber = 7;
    // Reset clears the world, the flags, the ticket, the credentials, the stored request and the
    // subscriptions, but leaves the running timer, the configured tokens and display flag, the
    // context number and m_domReply as they were.
    starter.Reset();
    EXPECT_EQ(starter.m_nWorldIndex, -1);
    EXPECT_FALSE(starter.m_bAuthenticated);
    EXPECT_FALSE(starter.m_bSubscriptionSelected);
    EXPECT_TRUE(starter.m_strTicket.isEmpty());
    EXPECT_TRUE(starter.m_strUserName.isEmpty());
    EXPECT_TRUE(starter.m_strPassword.isEmpty());
    EXPECT_TRUE(starter.m_baAuthRequest.isEmpty());
    EXPECT_TRUE(starter.m_subscriptions.isEmpty());
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 1800000); // timers are left alone
    EXPECT_TRUE(starter.m_ticketRefreshTimer.isActive());
    EXPECT_EQ(starter.m_convertedTokens, (QSet<QString>{"a"}));
    EXPECT_TRUE(starter.m_bVIPDisplay);
    EXPECT_EQ(starter.m_nContextNumber, 7u);
    EXPECT_FALSE(starter.m_domReply.isNull());

    // OnGLSResponse ignores its argument and logs in with the stored credentials.
    starter.m_strUserName = QStringLiteral("player");
    starter.m_strPassword = QStringLiteral("secret");
    log.Clear();
    starter.OnGLSResponse(nullptr);
    ASSERT_TRUE(log.WaitForAuthentication());
    EXPECT_EQ(log.Events().last(), QStringLiteral("authenticated 1"));
    const std::vector<OperatorRequest> logins = WithAction(services.LoginRequests(), kLoginAction);
    ASSERT_EQ(logins.size(), 2u);
    // Same stored credentials, so the second body matches the first byte for byte.
    EXPECT_EQ(logins[1].body, logins[0].body);

    {
        MessageRecorder messages;
        log.Clear();
        // An empty error text still yields both reports, each with the empty text.
        starter.OnGLSErrorResponse(QString());
        EXPECT_EQ(log.Events(), (QStringList{Failure(""), Launched("")}));
        // The warnings are the empty text first and the method name second, in that order.
        EXPECT_EQ(messages.Texts(QtWarningMsg), (QStringList{"", "GameClientStarter::OnGLSErrorResponse"}));
        // Two critical lines: a line break alone, then the text.
        EXPECT_EQ(messages.Texts(QtCriticalMsg),
            (QStringList{
                QStringLiteral("\n"), QStringLiteral("GameClientStart::AdmitFailure - strError: \n")}));
    }
    {
        MessageRecorder messages;
        log.Clear();
        // Invoked by name through the meta-object, which also checks that the slot is registered
        // under that name.
        ASSERT_TRUE(QMetaObject::invokeMethod(&starter, "OnWorldStatusUpdateFailed"));
        const QString text = QStringLiteral("Failed to update world status!");
        EXPECT_EQ(log.Events(), (QStringList{Failure(text), Launched(text)}));
        // The logged line names StartClient_WorldStatusUpdateFailed, not the slot's own name.
        EXPECT_TRUE(messages.Contains(QtWarningMsg,
            QStringLiteral(
                "GameClientStarter::StartClient_WorldStatusUpdateFailed - Failed to update world status!")));
    }
    EXPECT_TRUE(starter.m_bAuthenticated); // reporting changes nothing
}

// --- Ticket refresh -----------------------------------------------------------------

TEST_F(GLSLogin, TicketRefreshIntervalFromTheConfiguration)
{
    struct Case {
        std::vector<std::pair<QString, QString>> values;
        int minutes;
    };
    const QString interval = QStringLiteral("DataCenter.TicketRefreshInterval");
    const QString lifetime = QStringLiteral("GameClient.Arg.glsticketlifetime");
    const QString filename = QStringLiteral("GameClient.Filename");
    // The configured interval wins when it is set and not 0; otherwise the value is half the
    // ticket lifetime in whole minutes: 3600 s gives 30, 7199 s gives 59 (7199 / 120, truncated),
    // 120 gives 1 and 119 gives 0.
    const Case cases[] = {
        {{}, 0},
        {{{interval, "30"}}, 30},
        {{{interval, "30"}, {lifetime, "7200"}}, 30},
        {{{interval, "0"}, {lifetime, "3600"}}, 30},
        {{{lifetime, "3600"}}, 30},
        {{{lifetime, "7199"}}, 59},
        {{{lifetime, "120"}}, 1},
        {{{lifetime, "119"}}, 0},
        {{{lifetime, "x"}}, 0},
        {{{lifetime, "x"}, {filename, "client --glsticketlifetime 7200"}}, 0}, // a present key wins
        {{{filename, "client --glsticketlifetime 7200"}}, 60},
        {{{filename, "  client   --glsticketlifetime   7200  -x"}}, 60},
        {{{filename, "client --glsticketlifetime"}}, 0},
        {{{filename, "client --GLSTICKETLIFETIME 7200"}}, 0},
        {{{filename, "client"}}, 0},
    };
    // A lifetime key that is present but not a number gives 0 and is not replaced by the file
    // name; only without the key is "--glsticketlifetime <seconds>" read from GameClient.Filename,
    // case-sensitively and with any spacing, and without a value it gives 0.
    for (const Case& c : cases) {
        // A fresh configuration for each case, so no key leaks into the next one.
        TempConfig config;
        std::string trace;
        for (const auto& [key, value] : c.values) {
            Config::SetValue(key, value, false);
            trace += key.toStdString() + "=" + value.toStdString() + " ";
        }
        // Traces the case's keys, since the cases have no names.
        SCOPED_TRACE(trace);
        EXPECT_EQ(GameClientStarter::GetTicketRefreshInterval(), c.minutes);
    }
}

// The account's tickets are handed out in the listed order, first to the login and then to each
// refresh; the interval is set to 30 minutes.
GameServicesScenario RefreshScenario(const std::string& tickets)
{
    GameServicesScenario scenario = WithAccount(", \"tickets\": " + tickets + kOneSubscription);
    scenario.launcherConfig = R"(, "DataCenter.TicketRefreshInterval": "30")";
    return scenario;
}

TEST_F(GLSLogin, RefreshTicketOnTheWireAndTheNextTicket)
{
    // Both tickets hold XML special characters, so the two refresh bodies show the escaping.
    Session session(RefreshScenario(R"(["T&1", "T<2"])"));
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    ASSERT_EQ(starter.m_strTicket, QStringLiteral("T&1"));
    log.Clear();

    // Calls the timer's slot directly: it sends the refresh, marks it as in flight and stops the
    // timer while keeping its 30-minute interval.
    starter.OnTicketRefreshTimeout();
    EXPECT_TRUE(starter.m_bRefreshInFlight);
    EXPECT_FALSE(starter.m_ticketRefreshTimer.isActive());
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 1800000);
    ASSERT_TRUE(log.WaitForRefresh());
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("T<2"));
    // A successful refresh emits no signal at all.
    EXPECT_TRUE(log.Events().isEmpty()) << log.Events().join(" | ").toStdString();
    // No world chosen: the timer runs again with its interval.
    EXPECT_TRUE(starter.m_ticketRefreshTimer.isActive());
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 1800000);

    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(log.WaitForRefresh());
    // Once the two listed tickets are used up, the service answers with its own numbered ticket.
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("TICKET-3"));

    const std::vector<OperatorRequest> refreshes = WithAction(services.LoginRequests(), kRefreshAction);
    ASSERT_EQ(refreshes.size(), 2u);
    const OperatorRequest& first = refreshes[0];
    const std::string expected = RefreshBody("T&amp;1");
    EXPECT_EQ(first.body, expected);
    // Seven line breaks, one for each line of RefreshBody.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 7);
    EXPECT_EQ(first.headers[0],
        (std::pair<std::string, std::string>("POST", "/GLS.AuthServer/Service.asmx HTTP/1.1")));
    EXPECT_TRUE(HeadersInOrder(first, {"POST", "Host", "User-Agent", "Content-Type", "SOAPAction"}));
    EXPECT_EQ(first.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(first.Header("User-Agent"), "User Agent");
    EXPECT_EQ(refreshes[1].body, RefreshBody("T&lt;2"));
    EXPECT_TRUE(refreshes[1].decoded["accepted"].AsBool());
}

TEST_F(GLSLogin, QueueWaitsForTheRefreshInFlight)
{
    Session session(RefreshScenario("[]"));
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    const QString take = QStringLiteral("progress 3 5: Take a number");
    // World 0 has a valid status and no login queue: the take goes through.
    ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();

    starter.OnTicketRefreshTimeout();
    // The queue starts while the refresh is in flight: the world is stored, but the number is not
    // taken yet.
    starter.StartLoginQueue(0);
    EXPECT_EQ(starter.m_nWorldIndex, 0);
    EXPECT_EQ(log.Count(take), 0);
    ASSERT_TRUE(log.WaitForRefresh());
    // Once the refresh is handled, the deferred take runs exactly once, after the new ticket was
    // stored.
    EXPECT_EQ(log.Count(take), 1);
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("TICKET-2"));
    EXPECT_FALSE(starter.m_ticketRefreshTimer.isActive());
    // Handed over: the timer no longer reaches the refresh.
    EXPECT_FALSE(QObject::disconnect(&starter.m_ticketRefreshTimer, &QTimer::timeout, &starter,
        &GameClientStarter::OnTicketRefreshTimeout));
    // Runs the event loop briefly so that a second, late take would be counted.
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(log.Count(take), 1);

    // Without a refresh in flight the number is taken at once.
    GameClientStarter second;
    SignalLog secondLog(second);
    Login(second, secondLog);
    ASSERT_TRUE(second.m_ticketRefreshTimer.isActive());
    // Without a refresh in flight the take happens at once, and the timer is stopped with its
    // interval kept.
    second.StartLoginQueue(0);
    EXPECT_EQ(secondLog.Count(take), 1);
    EXPECT_FALSE(second.m_ticketRefreshTimer.isActive());
    EXPECT_EQ(second.m_ticketRefreshTimer.interval(), 1800000);

    // A take left over from before a Reset finds no world and does nothing.
    second.Reset();
    secondLog.Clear();
    // Reset set the world index back to -1, so a late take finds no world and reports nothing.
    second.DoStartClient_TakeANumber();
    EXPECT_TRUE(secondLog.Events().isEmpty());
}

TEST_F(GLSLogin, FailedRefreshKeepsTheTicketAndFreesTheQueue)
{
    Session session(RefreshScenario("[]"));
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    log.Clear();

    starter.m_strTicket = QStringLiteral("NOT-ISSUED"); // the service refuses it with a fault
    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(log.WaitForRefresh());
    // The fault is reported as a failure and a failed launch; the ticket stays as it was, and the
    // timer is not armed again.
    EXPECT_EQ(log.Events(), (QStringList{Failure(kRefreshFailed), Launched(kRefreshFailed)}));
    EXPECT_EQ(starter.m_strTicket, QStringLiteral("NOT-ISSUED"));
    EXPECT_FALSE(starter.m_ticketRefreshTimer.isActive());
    EXPECT_EQ(starter.m_ticketRefreshTimer.interval(), 1800000);

    ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();
    // The failed refresh no longer holds back the queue: the number is taken right away.
    starter.StartLoginQueue(0);
    EXPECT_EQ(log.Count(QStringLiteral("progress 3 5: Take a number")), 1);

    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(log.WaitForRefresh());
    const std::vector<OperatorRequest> refreshes = WithAction(services.LoginRequests(), kRefreshAction);
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[1].body, RefreshBody("NOT-ISSUED"));
    // The second refresh resends the same ticket and again gets a fault with HTTP 500.
    EXPECT_EQ(refreshes[1].status, 500);
}

TEST_F(GLSLogin, EmptyTicketAndResetStopTheRefresh)
{
    // The refresh hands out an empty ticket as the second one.
    Session session(RefreshScenario(R"(["T1", ""])"));
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    log.Clear();

    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(log.WaitForRefresh());
    // An empty ticket is stored and is not reported as a failure.
    EXPECT_TRUE(starter.m_strTicket.isEmpty());
    EXPECT_TRUE(log.Events().isEmpty());
    const size_t requests = services.LoginRequests().size();
    // With an empty ticket the timeout sends nothing and never sets the in-flight flag.
    starter.OnTicketRefreshTimeout();
    EXPECT_FALSE(starter.m_bRefreshInFlight);
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(services.LoginRequests().size(), requests) << "an empty ticket is not refreshed";

    // A reply to a refresh sent before a Reset is dropped without a report.
    GameClientStarter second;
    SignalLog secondLog(second);
    Login(second, secondLog);
    secondLog.Clear();
    // Reset while the refresh is in flight: its reply must not report anything, store a ticket or
    // arm the timer again.
    second.OnTicketRefreshTimeout();
    second.Reset();
    ASSERT_TRUE(secondLog.WaitForRefresh());
    WaitUntil([] { return false; }, 50);
    EXPECT_TRUE(secondLog.Events().isEmpty()) << secondLog.Events().join(" | ").toStdString();
    EXPECT_TRUE(second.m_strTicket.isEmpty());
    EXPECT_FALSE(second.m_ticketRefreshTimer.isActive());

    // ...also when a new login has set another ticket since.
    GameClientStarter third;
    SignalLog thirdLog(third);
    Login(third, thirdLog);
    third.OnTicketRefreshTimeout();
    // A new login while the old refresh is still in flight; the stale refresh reply must not
    // report a failure against the new ticket.
    third.StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    // Waits until the refresh is handled and the second authentication has completed.
    ASSERT_TRUE(WaitUntil([&] { return !third.m_bRefreshInFlight && thirdLog.Authentications() == 2; }));
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(thirdLog.Count(Failure(kRefreshFailed)), 0);
    EXPECT_TRUE(third.m_bAuthenticated);
}

// A subscription refresh sent while a RefreshTicket is in flight: each reply
// reaches only its own handler.
TEST_F(GLSLogin, LoginAndRefreshInFlightTogether)
{
    // Each fault entry applies once; the refresh, as the second request, gets the 300 ms delay.
    GameServicesScenario scenario = RefreshScenario("[]");
    // The refresh (the second request) is answered last.
    scenario.loginFaults = R"([{"delay_ms": 1, "times": 1}, {"delay_ms": 300, "times": 1}])";
    Session session(scenario);
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    log.Clear();

    starter.OnTicketRefreshTimeout();
    starter.StartClient_LoginAccount();
    // Both replies must be handled: the refresh flag is cleared and a second
    // AuthenticationComplete has come.
    ASSERT_TRUE(WaitUntil([&] { return !starter.m_bRefreshInFlight && log.Authentications() == 2; }));
    WaitUntil([] { return false; }, 100);
    // Only the login's reports appear: the refresh reply was not read as a login, nor the login
    // reply as a refresh.
    EXPECT_EQ(log.Events(),
        (QStringList{"progress 1 5: Login Account", "progress 1 5: Read Response", "authenticated 1"}));
    EXPECT_EQ(starter.m_subscriptions.size(), 1);
    EXPECT_FALSE(starter.m_strTicket.isEmpty());
    EXPECT_TRUE(starter.m_ticketRefreshTimer.isActive());
}

// --- TLS and plain HTTP ----------------------------------------------------------------

TEST_F(GLSLogin, LoginOverHttpsAndPlainHttp)
{
    // The test CA is held for the whole test; only the "server" certificate is expected to pass
    // the handshake.
    TrustTestCa trust;
    struct Case {
        const char* name;
        std::string cert;
        bool ok;
    };
    const Case cases[] = {
        {"trusted certificate", "server", true},
        {"untrusted certificate", "untrusted-server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameServicesScenario scenario = WithAccount(kOneSubscription);
        scenario.tlsCert = c.cert;
        // Points the login service at the operator's HTTPS base instead of plain HTTP.
        scenario.authServer = "{https_base}/GLS.AuthServer/Service.asmx";
        GameServicesFixture services(scenario, kTlsDir);
        ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
        GameClientStarter starter;
        SignalLog log(starter);
        MessageRecorder messages;
        Login(starter, log);
        EXPECT_EQ(starter.m_bAuthenticated, c.ok) << log.Events().join(" | ").toStdString();
        const std::vector<OperatorRequest> requests = services.LoginRequests();
        // HTTPS logins, whether they succeed or fail, never log the plain-HTTP warning.
        EXPECT_TRUE(messages.Texts(QtWarningMsg).filter(QStringLiteral("without encryption")).isEmpty());
        if (c.ok) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].scheme, "https");
            continue;
        }
        EXPECT_TRUE(requests.empty()) << "the request never got past the handshake";
        const QStringList events = log.Events();
        ASSERT_EQ(events.size(), 6) << events.join(" | ").toStdString();
        EXPECT_TRUE(events[3].startsWith(Failure(QStringLiteral("Error logging in!\n  "))))
            << events[3].toStdString();
        EXPECT_GT(events[3].size(), Failure(QStringLiteral("Error logging in!\n  ")).size());
        // The SSL error path logs both its own failure line and an SSL error status line.
        EXPECT_TRUE(messages.Contains(
            QtWarningMsg, QStringLiteral("GameClientStarter::OnLoginAccountSSLError - Failed to login!")));
        EXPECT_FALSE(messages.Texts(QtWarningMsg).filter(QStringLiteral("STATUS: SSL Error")).isEmpty());
    }

    // Plain HTTP works and says once that the login is not encrypted.
    GameServicesFixture services(WithAccount(R"(, "tickets": ["TKT-PLAIN"])" + kOneSubscription));
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    GameClientStarter starter;
    SignalLog log(starter);
    MessageRecorder messages;
    Login(starter, log);
    EXPECT_TRUE(starter.m_bAuthenticated);
    // Exactly one warning, naming the host but neither the password nor the ticket.
    const QStringList warnings = messages.Texts(QtWarningMsg).filter(QStringLiteral("without encryption"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(warnings[0].contains(QStringLiteral("secret")));
    EXPECT_FALSE(warnings[0].contains(QStringLiteral("TKT-PLAIN")));
}

TEST_F(GLSLogin, RefreshGoesToTheCurrentDataCentreReply)
{
    TrustTestCa trust;
    Session session(RefreshScenario("[]"), kTlsDir);
    ASSERT_NO_FATAL_FAILURE(LogIn(session));
    auto& [services, starter, log] = session;
    log.Clear();

    // A renewed data-centre reply names a login service whose certificate is
    // not trusted.
    GameServicesScenario renewed = RefreshScenario("[]");
    renewed.tlsCert = "untrusted-server";
    renewed.authServer = "{https_base}/GLS.AuthServer/Service.asmx";
    TestOperator other(GameServicesScenarioJson(renewed, kTlsDir));
    // The fixture now serves the renewed reply, which names the other operator's login service.
    ASSERT_TRUE(services.ApplyDataCenterReply(other)) << services.Error().toStdString();

    // The refresh follows the renewed reply; the handshake with the untrusted service fails, so
    // the refresh failure is reported.
    starter.OnTicketRefreshTimeout();
    ASSERT_TRUE(log.WaitForRefresh());
    EXPECT_EQ(log.Events(), (QStringList{Failure(kRefreshFailed), Launched(kRefreshFailed)}));
    // Nothing reaches the other operator past the handshake, and the original service gets no
    // refresh either, so the old address was not used.
    EXPECT_TRUE(GameServicesFixture::RequestsTo(other, GameServicesFixture::kLoginPath).empty());
    EXPECT_TRUE(WithAction(services.LoginRequests(), kRefreshAction).empty());
}

// The TLS errors of the game services are never ignored in the launcher.
TEST_F(GLSLogin, NoSourceIgnoresTlsErrors)
{
    // Scans every .cpp and .h file below the source root named by ELD_LAUNCHER_SOURCE_DIR.
    QDirIterator it(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << it.filePath().toStdString();
        // This file names the call in its own check, so it is skipped.
        if (it.filePath().endsWith(QStringLiteral("GLSLoginTests.cpp")))
            continue;
        ++files;
        EXPECT_FALSE(file.readAll().contains("ignoreSslErrors")) << it.filePath().toStdString();
    }
    // More than 20 files must have been read, so a wrong or empty directory cannot let the test
    // pass with nothing scanned.
    EXPECT_GT(files, 20);
}

// --- Secrets ---------------------------------------------------------------------------------

// Sends this process's stderr to a file for its lifetime.
class StderrToFile {
public:
    explicit StderrToFile(const QString& path)
    {
        // Flushes first, so output buffered before the switch still goes to the old stderr.
        fflush(stderr);
        // Keeps a duplicate of the current stderr for the destructor to restore.
        m_saved = dup(2);
        // Opened for the owner only (0600) and truncated, so each run starts from an empty file.
        const int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // After dup2, descriptor 2 refers to the file, so the extra descriptor can be closed;
            // if open failed, stderr is left unchanged.
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrToFile()
    {
        // Flushes what was written to the file before descriptor 2 is pointed back.
        fflush(stderr);
        // If dup failed there is nothing to restore.
        if (m_saved >= 0) {
            dup2(m_saved, 2);
            close(m_saved);
        }
    }
    // Not copyable: two copies would restore and close the same saved descriptor.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int m_saved = -1;
};

TEST_F(GLSLogin, PasswordAndTicketStayOutOfLogsAndTexts)
{
    const QString password = QStringLiteral("pa&ss<w\u00f6rd \"1\"");
    // The form the password takes in the LoginAccount body.
    const QString escaped = QStringLiteral("pa&amp;ss&lt;w\u00f6rd &quot;1&quot;");
    const QStringList tickets{"TKT-SECRET-1", "TKT-SECRET-2", "TKT-SECRET-3"};
    GameServicesScenario scenario;
    scenario.accounts = "[" +
        Account("player", password.toStdString(),
            R"(, "tickets": ["TKT-SECRET-1", "TKT-SECRET-2", "TKT-SECRET-3"])" + kOneSubscription) +
        "]";
    scenario.launcherConfig = R"(, "DataCenter.TicketRefreshInterval": "30")";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    // The stderr file lives in the install's temporary root, next to the launcher log.
    const QString stderrPath = services.Install().Root() + QStringLiteral("/stderr.txt");

    GameClientStarter starter;
    SignalLog log(starter);
    {
        // Enables debug output in every category, so the checks also cover debug messages.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        initLogOutput(); // the launcher log in the temporary data folder
        StderrToFile redirect(stderrPath);
        MessageRecorder messages(MessageRecorder::Forward::Yes);

        Login(starter, log, QStringLiteral("player"), password);
        ASSERT_TRUE(starter.m_bAuthenticated);
        // A refresh, so that the second ticket also passes through the logging.
        starter.OnTicketRefreshTimeout();
        ASSERT_TRUE(log.WaitForRefresh());
        EXPECT_EQ(starter.m_strTicket, QStringLiteral("TKT-SECRET-2"));
        GameClientStarter wrong;
        SignalLog wrongLog(wrong);
        Login(wrong, wrongLog, QStringLiteral("player"), QStringLiteral("pa&ss<w\u00f6rd \"2\""));
        EXPECT_FALSE(wrong.m_bAuthenticated);

        QStringList all;
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            all << messages.Texts(type);
        // Without debug messages the absence checks below would pass trivially.
        EXPECT_FALSE(messages.Texts(QtDebugMsg).isEmpty()) << "debug messages were recorded";
        // The masking placeholder must appear somewhere, which shows that the hiding of secrets
        // ran.
        EXPECT_TRUE(all.join('\n').contains(QStringLiteral("[hidden]")));
        for (const QString& text : all) {
            EXPECT_FALSE(text.contains(password)) << text.toStdString();
            EXPECT_FALSE(text.contains(escaped)) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("w\u00f6rd"))) << text.toStdString();
            for (const QString& ticket : tickets)
                EXPECT_FALSE(text.contains(ticket)) << text.toStdString();
        }
        // Status and launch texts must not carry the password fragment or any ticket either.
        for (const QString& text : log.Texts() + wrongLog.Texts()) {
            EXPECT_FALSE(text.contains(QStringLiteral("w\u00f6rd"))) << text.toStdString();
            for (const QString& ticket : tickets)
                EXPECT_FALSE(text.contains(ticket)) << text.toStdString();
        }
    }
    // Puts back Qt's default message handler and filter rules after the block, so later tests do
    // not write into this test's files.
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());

    const QByteArray logFile =
        services.Install().ReadFile(services.Install().LogDir() + QStringLiteral("/NimraLauncher.log"));
    // A known log line must be present, or the absence checks below could pass on an empty file.
    EXPECT_TRUE(logFile.contains("GameClientStarter::OnLoginAccountRequestDone - User Name: "))
        << "the log was written";
    const QByteArray err = services.Install().ReadFile(stderrPath);
    for (const QByteArray& where : {logFile, err}) {
        EXPECT_FALSE(where.contains(password.toUtf8()));
        EXPECT_FALSE(where.contains(escaped.toUtf8()));
        EXPECT_FALSE(where.contains(QStringLiteral("w\u00f6rd").toUtf8()));
        for (const QString& ticket : tickets)
            EXPECT_FALSE(where.contains(ticket.toUtf8()));
    }
    // Message boxes shown through the prompter must not carry the password fragment either.
    for (const ScriptedPrompter::Box& box : m_prompter.Boxes())
        EXPECT_FALSE(box.text.contains(QStringLiteral("w\u00f6rd")));

    // In the operator's journal the password stands only in LoginAccount bodies.
    const std::string rawPassword = password.toStdString();
    const std::string escapedPassword = escaped.toStdString();
    // The escaped password may appear only in LoginAccount bodies, the raw password in no body,
    // and the fragment, as raw UTF-8 bytes, in no target or header.
    for (const OperatorRequest& request : services.Operator().Journal()) {
        const bool inBody = request.body.find(escapedPassword) != std::string::npos;
        if (inBody) {
            EXPECT_EQ(request.Header("SOAPAction"), kLoginAction);
        }
        EXPECT_EQ(request.body.find(rawPassword), std::string::npos);
        EXPECT_EQ(request.target.find("w\xc3\xb6rd"), std::string::npos);
        for (const auto& header : request.headers)
            EXPECT_EQ(header.second.find("w\xc3\xb6rd"), std::string::npos) << header.first;
        // Every request that the operator decoded with a username must carry "player".
        if (!request.decoded.IsNull() && request.decoded.Find("username") != nullptr) {
            EXPECT_EQ(request.decoded["username"].AsString(), "player");
        }
    }
}

} // namespace

// The transfer service's client and its four requests against the test
// operator's transfer service over real loopback sockets (HTTP, and HTTPS
// with the test certificates): the requests as the service receives them
// (headers and envelopes compared to hand-written golden files), the reading
// of every reply element, the transport failures, the redirect bounds, and
// the login ticket kept out of the log.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TransferTestSupport.h"
#include "TrustTestCa.h"
#include "core/GlsSoap.h"
#include "core/LocaleManager.h"
#include "core/RequestBounds.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"
#include "transfer/CorvaneTransferRequests.h"
#include "transfer/CorvaneTransferService.h"

#include <QLoggingCategory>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

const std::string kPath = "/CorvaneTransferService.svc";
// Directory of the test certificate files; Start builds "<dir>/<name>.pem" and "<dir>/<name>.key"
// from it when a scenario asks for the HTTPS listener.
const std::string kTlsDir = TrustTestCa::FixtureDir().toStdString();
// One text for every refused redirect: a redirect to itself, a loop, another host, HTTPS to HTTP,
// or one hop past the limit all report exactly this single failure.
const QString kRedirectFailed = QStringLiteral("Network request failed, redirection URL was invalid!");

// Builds the SOAPAction header value by appending the operation to the service namespace and
// wrapping the whole in literal double quotes, which the header keeps.
std::string Action(const std::string& operation)
{
    return "\"http://www.nimra.example/CorvaneTransferService/" + operation + "\"";
}

// Everything a request reported, as texts in the order it came.
class Events {
public:
    // Forgets what was seen and stops listening to earlier requests.
    void Reset()
    {
        // Destroying the old context object makes Qt drop every connection made with it as
        // context. Lambdas watching requests from an earlier scenario therefore stop writing into
        // m_list, even if those requests are still alive.
        m_context = std::make_unique<QObject>();
        m_list.clear();
        m_configurations.clear();
    }
    void Watch(CorvaneTransferServiceRequest* request)
    {
        // Every request kind reports failures through the base signal, so this connection is made
        // for each one. qobject_cast below returns null for the other kinds, so a request gets
        // only its own success signals.
        QObject::connect(request, &CorvaneTransferServiceRequest::AdmitFailure, m_context.get(),
            [this](const QString& text) { m_list << QStringLiteral("failure: ") + text; });
        if (auto* r = qobject_cast<GetTransferConfigurationRequest*>(request))
            QObject::connect(r, &GetTransferConfigurationRequest::ConfigurationReceived, m_context.get(),
                [this](const QString& xml) {
                    // Only the word goes into the ordered list, which keeps List comparisons
                    // short. The full document is kept in m_configurations, so tests can compare
                    // it exactly.
                    m_list << QStringLiteral("configuration");
                    m_configurations << xml;
                });
        if (auto* r = qobject_cast<GetAllCharactersRequest*>(request))
            QObject::connect(r, &GetAllCharactersRequest::CharacterDataReceived, m_context.get(),
                [this] { m_list << QStringLiteral("characters"); });
        if (auto* r = qobject_cast<GetPointBalanceRequest*>(request)) {
            QObject::connect(r, &GetPointBalanceRequest::PointBalanceReceived, m_context.get(),
                [this](int points, int tokens) {
                    // Points come first, then tokens. For example, points 1500 and tokens 3 give
                    // "balance 1500 3". Tests treat any event starting with "balance" as the
                    // balance request's end signal.
                    m_list << QStringLiteral("balance %1 %2").arg(points).arg(tokens);
                });
            QObject::connect(r, &GetPointBalanceRequest::AccountEmailReceived, m_context.get(),
                [this](const QString& email) { m_list << QStringLiteral("email ") + email; });
        }
        if (auto* r = qobject_cast<MigrateRequest*>(request))
            QObject::connect(r, &MigrateRequest::MigrationQueued, m_context.get(),
                [this](bool queued) { m_list << QStringLiteral("queued %1").arg(queued); });
    }
    const QStringList& List() const { return m_list; }
    const QStringList& Configurations() const { return m_configurations; }
    // Counts the events that begin with `prefix`. For example, after "email x" and "balance 0 7",
    // Count("balance") is 1 and Count("email") is 1.
    int Count(const QString& prefix) const
    {
        int count = 0;
        for (const QString& event : m_list)
            count += event.startsWith(prefix) ? 1 : 0;
        return count;
    }

private:
    // Created at construction so Watch has a context even before the first Reset; Start calls
    // Reset anyway at the beginning of every scenario.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    QStringList m_list;
    QStringList m_configurations;
};

// Each test calls Start one or more times. Each call gives a fresh operator, Config and service
// instance; Send then drives one request through the real network stack.
class TransferServiceTest : public ::testing::Test {
protected:
    // The operator with `transfer` (JSON) as game.transfer and `faults` on the
    // service's route; `tlsCert` ("server", "untrusted-server") adds the
    // HTTPS listener and `overTls` puts the service URL there; `noUrl`
    // leaves "ShardTransfer.ServiceURL" out; `path` is the URL's path.
    void Start(const std::string& transfer = "{}", const std::string& faults = "[]",
        const std::string& tlsCert = "", bool overTls = false, bool noUrl = false,
        const std::string& path = kPath)
    {
        // A scenario replaces the one before: its operator, Config and events.
        m_events.Reset();
        // The previous operator is destroyed before the new one is built, so two never exist at
        // the same time.
        m_operator.reset();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        // Stays empty for plain HTTP. Otherwise it holds a "tls" JSON member with a trailing ", ",
        // so it can be placed directly in front of "routes".
        std::string tls;
        if (!tlsCert.empty())
            tls = "\"tls\": {\"cert\": " + JsonValue::Quote(kTlsDir + "/" + tlsCert + ".pem") +
                ", \"key\": " + JsonValue::Quote(kTlsDir + "/" + tlsCert + ".key") + "}, ";
        // A single route under kPath goes to the transfer service with the scenario's faults.
        // game.transfer carries the reply data the service answers with.
        m_operator = std::make_unique<TestOperator>("{" + tls + "\"routes\": [{\"prefix\": " +
            JsonValue::Quote(kPath) + ", \"service\": \"transfer\", \"faults\": " + faults +
            "}], \"game\": {\"name\": \"NIMRA\", \"transfer\": " + transfer + "}}");
        // overTls selects the HTTPS listener, which exists only when tlsCert was given. `path`
        // lets redirect tests start at another path, such as kPath + "/old".
        const std::string url = overTls ? m_operator->TlsUrl(path) : m_operator->Url(path);
        // With noUrl the Config gets no entries at all. WithoutAServiceUrlNothingIsSent relies on
        // this to get the "Invalid URL []!" failure.
        const QByteArray entries = noUrl
            ? QByteArray()
            : "<add key=\"ShardTransfer.ServiceURL\" value=\"" + QByteArray::fromStdString(url) + "\"/>";
        // A new Config for every scenario: it reads its file once.
        m_config.reset();
        // The previous TempConfig was reset first, so the old and new temporary configs never
        // coexist.
        m_config = std::make_unique<TempConfig>();
        ASSERT_TRUE(m_config->Load(entries));
        // A fixed locale keeps the envelopes stable. The escaping test expects the migrate order's
        // language to decode as "en".
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
        // Runs after the new Config is loaded. A second CreateInstance replaces the first instance
        // (tested at the end), so every scenario works with its own service object.
        CorvaneTransferService::CreateInstance();
    }

    // Sends `request` and runs the event loop until `done` holds, then a
    // little longer so that a second report would be seen.
    void Send(CorvaneTransferServiceRequest* request, const std::function<bool()>& done)
    {
        // Connecting before sending means no report can arrive unheard. On timeout, the events
        // seen so far are printed to explain the wait.
        m_events.Watch(request);
        request->SendRequest();
        // The extra 100 ms after `done` lets a duplicate or late report show up in the list, so
        // exact-list comparisons can catch it.
        EXPECT_TRUE(WaitUntil(done)) << m_events.List().join(QStringLiteral(" | ")).toStdString();
        (void)WaitUntil([] { return false; }, 100);
    }
    // Exact match against a whole event text, not a prefix; use Count for prefixes.
    bool Has(const QString& event) const { return m_events.List().contains(event); }
    // Used as the `done` condition when the request is expected to report at least once. Events
    // accumulate within a scenario, so later sends in the same scenario need a stronger condition.
    bool Any() const { return !m_events.List().isEmpty(); }

    // Only the requests whose path is kPath. Redirect tests use Journal instead, to see every path
    // that was hit.
    std::vector<OperatorRequest> Requests() const
    {
        return GameServicesFixture::RequestsTo(*m_operator, kPath);
    }

    // Lists the character names in stored order from m_world. The world must be one of the fixture
    // configuration's, solo1 or solo2; otherwise value() yields a null world.
    QStringList Characters(const char* world) const
    {
        QStringList names;
        for (const CharacterInfo* character :
            m_world->GetWorlds().value(QString::fromLatin1(world))->GetCharacters())
            names << character->GetName();
        return names;
    }

    // Initialised first by declaration order, through the comma expression. RegisterTransferTypes
    // therefore runs before m_install, m_world and the other members are constructed.
    bool m_application = (RegisterTransferTypes(), true);
    // An install without a game binary. Start asserts it is valid before doing anything else.
    TempInstall m_install{TempInstall::Binary::None};
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<TestOperator> m_operator;
    // The solo1/solo2 configuration that the character requests store into.
    // CharacterAndBalanceRepliesInEitherOrder reloads it so a round starts with no characters.
    std::unique_ptr<ShardTransferConfig> m_world = LoadTransferConfig(QStringLiteral("config_one_group.xml"));
    Events m_events;
};

// A world of the solo configuration with `characters` (JSON list).
std::string World(const std::string& name, const std::string& accountData, const std::string& characters)
{
    // has_account_data is sent as a string, so tests can vary its spelling, for example "TRUE" or
    // "false".
    return "{\"shard\": " + JsonValue::Quote(name) +
        ", \"has_account_data\": " + JsonValue::Quote(accountData) + ", \"characters\": " + characters + "}";
}

std::string Character(const std::string& name, const std::string& iid)
{
    // Every character is marked not deleted and shares one save time; only the name and Iid vary.
    return "{\"name\": " + JsonValue::Quote(name) + ", \"iid\": " + JsonValue::Quote(iid) +
        ", \"deleted\": \"false\", \"saved\": \"2026-03-01T10:00:00\"}";
}

// --- The requests on the wire ---------------------------------------------------------

TEST_F(TransferServiceTest, EachRequestIsAPostWithTheSixHeadersAndItsGoldenEnvelope)
{
    // Gives the configuration request a minimal document so it gets a reply and reports.
    Start(R"({"configuration": "<transferconfiguration/>"})");
    // The order with two characters and account data. Its envelope must carry both Iids in
    // insertion order and account_data "true".
    ShardTransferChoices two;
    two.SetSourceShard(m_world->GetWorlds().value(QStringLiteral("solo1")));
    two.SetDestShard(m_world->GetWorlds().value(QStringLiteral("solo2")));
    std::unique_ptr<CharacterInfo> first = MakeCharacter(QStringLiteral("Ivo"), QStringLiteral("2001"));
    std::unique_ptr<CharacterInfo> second = MakeCharacter(QStringLiteral("Una"), QStringLiteral("2002"));
    two.AddCharacter(first.get());
    two.AddCharacter(second.get());
    two.SetTransferAccountData(true);
    // The same worlds with no characters and account data never set. It decodes to an empty iids
    // array and a null account_data.
    ShardTransferChoices none;
    none.SetSourceShard(m_world->GetWorlds().value(QStringLiteral("solo1")));
    none.SetDestShard(m_world->GetWorlds().value(QStringLiteral("solo2")));

    struct Case {
        std::function<CorvaneTransferServiceRequest*()> make;
        const char* golden;
        std::string operation;
    };
    const QString ticket = QStringLiteral("TICKET-XYZ");
    // The order matters: the i-th case must be the i-th request the operator records. The checks
    // after the loop read Requests()[3] as the two-character migrate and Requests()[4] as the
    // empty one.
    const std::vector<Case> cases = {
        {[] { return new GetTransferConfigurationRequest(); }, "envelope_configuration.xml",
            "GetTransferConfiguration"},
        {[this] { return new GetAllCharactersRequest(QStringLiteral("sub1"), m_world.get()); },
            "envelope_characters.xml", "GetAllCharacters"},
        {[] { return new GetPointBalanceRequest(QStringLiteral("sub1")); }, "envelope_balance.xml",
            "GetPointBalance"},
        {[&] { return new MigrateRequest(&two, QStringLiteral("sub1"), QStringLiteral("Jörg"), ticket); },
            "envelope_migrate_two.xml", "Migrate"},
        {[&] { return new MigrateRequest(&none, QStringLiteral("sub1"), QStringLiteral("player"), ticket); },
            "envelope_migrate_none.xml", "Migrate"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].golden);
        // Owns the request for one iteration, so it is deleted before the next case is sent.
        std::unique_ptr<CorvaneTransferServiceRequest> request(cases[i].make());
        // Events accumulate across iterations because Start is not called again, so Any() is
        // already true after the first case. The request count is what waits for this case's
        // request.
        Send(request.get(), [&] { return Requests().size() == i + 1 && Any(); });
        ASSERT_EQ(Requests().size(), i + 1);
        const OperatorRequest sent = Requests()[i];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, kPath);
        // Collected only for the failure message of the order check below.
        std::string names;
        for (const auto& header : sent.headers)
            names += header.first + " ";
        // The network layer writes "Content-Length" itself, after the raw
        // headers, whatever their order: its value is checked below.
        EXPECT_TRUE(HeadersInOrder(sent, {"POST", "Host", "User-Agent", "Content-Type", "SOAPAction"}))
            << names;
        // The recorded request line carries the absolute service URL followed by the protocol
        // version.
        EXPECT_EQ(sent.Header("POST"), m_operator->Url(kPath) + " HTTP/1.1");
        // The host is the loopback address without a port.
        EXPECT_EQ(sent.Header("Host"), "127.0.0.1");
        EXPECT_EQ(sent.Header("User-Agent"), "Corvane Launcher");
        EXPECT_EQ(sent.Header("Content-Type"), "text/xml; charset=utf-8");
        // There must be exactly one Content-Length header, and it must equal the body's byte
        // count.
        EXPECT_EQ(
            sent.HeaderValues("Content-Length"), std::vector<std::string>{std::to_string(sent.body.size())});
        EXPECT_EQ(sent.Header("SOAPAction"), Action(cases[i].operation));
        // The envelope must match the golden file exactly as text. This pins element order,
        // namespaces and whitespace.
        EXPECT_EQ(QString::fromStdString(sent.body), TransferFixture(QString::fromLatin1(cases[i].golden)));
        EXPECT_EQ(sent.decoded["operation"].AsString(), cases[i].operation);
    }
    // "Jörg" is four characters and five bytes.
    const OperatorRequest migrate = Requests()[3];
    // Decoding the UTF-8 body shrinks it by one unit, the extra byte of the ö. A body sent in any
    // single-byte encoding would have equal lengths and fail here.
    EXPECT_EQ(QString::fromStdString(migrate.body).size() + 1, static_cast<int>(migrate.body.size()));
    EXPECT_EQ(migrate.decoded["account"].AsString(), "Jörg");
    EXPECT_EQ(migrate.decoded["account_data"].AsString(), "true");
    ASSERT_EQ(migrate.decoded["iids"].AsArray().size(), 2u);
    EXPECT_EQ(migrate.decoded["iids"][0].AsString(), "2001");
    EXPECT_EQ(migrate.decoded["iids"][1].AsString(), "2002");
    // With no account-data choice made, the element decodes as null rather than "false".
    EXPECT_TRUE(Requests()[4].decoded["account_data"].IsNull());
    EXPECT_TRUE(Requests()[4].decoded["iids"].AsArray().empty());
}

TEST_F(TransferServiceTest, ValuesWithMarkupAreEscapedAndReadBackAsTheyWere)
{
    Start();
    // "]]>" closes an XML CDATA section. A value wrapped in one instead of escaped would end early
    // and corrupt the envelope.
    const QString hostile = QStringLiteral("]]>");
    ShardTransferConfig config;
    // The server names are written with entities. After reading they are "w&1" and "w<2", which is
    // how they are looked up below.
    config.FromXML(
        QStringLiteral("<transferconfiguration><servergroups><servergroup name=\"G\"><servers>"
                       "<server name=\"w&amp;1\" display=\"a\"/><server name=\"w&lt;2\" display=\"b\"/>"
                       "</servers><perms><cantransferto><servergroupref name=\"G\" pointcost=\"1\"/>"
                       "</cantransferto></perms></servergroup></servergroups></transferconfiguration>"));
    ShardTransferChoices choices;
    choices.SetSourceShard(config.GetWorlds().value(QStringLiteral("w&1")));
    choices.SetDestShard(config.GetWorlds().value(QStringLiteral("w<2")));
    std::unique_ptr<CharacterInfo> first = MakeCharacter(QStringLiteral("a"), QStringLiteral("I&1"));
    // An Iid that combines angle brackets with the CDATA terminator, giving "<2>]]>".
    std::unique_ptr<CharacterInfo> second =
        MakeCharacter(QStringLiteral("b"), QStringLiteral("<2>") + hostile);
    choices.AddCharacter(first.get());
    choices.AddCharacter(second.get());

    // A subscription holding all three markup hazards: &, < and ]]>.
    GetAllCharactersRequest characters(QStringLiteral("a&b<c]]>d"), m_world.get());
    Send(&characters, [&] { return Has(QStringLiteral("characters")); });
    MigrateRequest migrate(
        &choices, QStringLiteral("S&<]]>"), QStringLiteral("A&B<C]]>"), QStringLiteral("T&<]]>"));
    // Still in the same scenario, so waiting for "queued 1" ensures this second request, not the
    // first, has answered.
    Send(&migrate, [&] { return Has(QStringLiteral("queued 1")); });

    // Exactly two requests: one per Send, with no retries.
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(QString::fromStdString(Requests()[0].body),
        TransferFixture(QStringLiteral("envelope_characters_escaped.xml")));
    EXPECT_EQ(QString::fromStdString(Requests()[1].body),
        TransferFixture(QStringLiteral("envelope_migrate_escaped.xml")));
    // The operator decodes the escaped envelope back to the original text, so escaping loses
    // nothing.
    EXPECT_EQ(Requests()[0].decoded["subscription"].AsString(), "a&b<c]]>d");
    const JsonValue order = Requests()[1].decoded;
    EXPECT_EQ(order["account"].AsString(), "A&B<C]]>");
    EXPECT_EQ(order["ticket"].AsString(), "T&<]]>");
    EXPECT_EQ(order["subscription"].AsString(), "S&<]]>");
    EXPECT_EQ(order["source"].AsString(), "w&1");
    EXPECT_EQ(order["target"].AsString(), "w<2");
    // Follows from the en_US locale set in Start.
    EXPECT_EQ(order["language"].AsString(), "en");
    ASSERT_EQ(order["iids"].AsArray().size(), 2u);
    EXPECT_EQ(order["iids"][0].AsString(), "I&1");
    EXPECT_EQ(order["iids"][1].AsString(), "<2>]]>");
}

// --- Replies ------------------------------------------------------------------

TEST_F(TransferServiceTest, TheConfigurationArrivesWholeOnceInEveryForm)
{
    // The exact text the operator serves. The request must hand it over unchanged, whatever form
    // the reply takes.
    const QString text = TransferFixture(QStringLiteral("config_one_group.xml"));
    // The operator's configuration_sections setting: 0, 1 or 3. Each must still produce one report
    // carrying the whole text.
    for (int sections : {0, 1, 3}) {
        SCOPED_TRACE(sections);
        Start("{\"configuration\": " + JsonValue::Quote(text.toStdString()) +
            ", \"configuration_sections\": " + std::to_string(sections) + "}");
        GetTransferConfigurationRequest request;
        Send(&request, [&] { return Any(); });
        // Exactly one event, so a configuration split into sections is not reported once per
        // section.
        EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("configuration")});
        ASSERT_EQ(m_events.Configurations().size(), 1);
        EXPECT_EQ(m_events.Configurations()[0], text);
        ShardTransferConfig read;
        read.FromXML(m_events.Configurations()[0]);
        // Parsing the received text gives the same configuration as m_world, which was loaded from
        // the same fixture.
        EXPECT_EQ(read.ToString(), m_world->ToString());
    }
}

TEST_F(TransferServiceTest, AReplyWithoutAConfigurationIsAFailure)
{
    const QStringList missing{
        QStringLiteral("failure: The transfer service sent no transfer configuration.")};
    // Three replies with no usable document: an empty configuration element, an empty raw body,
    // and an envelope whose Body is empty.
    for (const char* transfer :
        {R"({"configuration": ""})", R"({"raw": {"GetTransferConfiguration": ""}})",
            R"({"raw": {"GetTransferConfiguration": "<s:Envelope xmlns:s=\"x\"><s:Body/></s:Envelope>"}})"}) {
        SCOPED_TRACE(transfer);
        Start(transfer);
        GetTransferConfigurationRequest request;
        Send(&request, [&] { return Any(); });
        EXPECT_EQ(m_events.List(), missing);
    }
}

TEST_F(TransferServiceTest, CharactersThatComeBeforeTheConfigurationWaitForIt)
{
    Start(
        "{\"characters\": {\"sub1\": [" + World("solo1", "true", "[" + Character("Ivo", "1") + "]") + "]}}");
    // Captures messages without forwarding them, so the wait below can watch for the debug message
    // that the reply is being parsed.
    MessageRecorder messages(MessageRecorder::Forward::No);
    ShardTransferConfig unread;
    // A configuration with no worlds yet; the reply arrives before there is anywhere to store
    // characters.
    GetAllCharactersRequest request(QStringLiteral("sub1"), &unread);
    m_events.Watch(&request);
    request.SendRequest();
    // Once this debug message appears, the reply has been received and handed to the reader, so
    // the empty list below is not just the network being slow.
    ASSERT_TRUE(messages.WaitForStart(QtDebugMsg, QStringLiteral("GetAllCharactersRequest::ParseReply> ")));
    EXPECT_TRUE(m_events.List().isEmpty()) << "nothing is reported before the worlds are known";

    // Reading the configuration lets the held reply be applied. The end signal comes synchronously
    // inside FromXML, so the check on the next line needs no wait.
    unread.FromXML(TransferFixture(QStringLiteral("config_one_group.xml")));
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("characters")});
    QStringList names;
    for (const CharacterInfo* character : unread.GetWorlds().value(QStringLiteral("solo1"))->GetCharacters())
        names << character->GetName();
    EXPECT_EQ(names, QStringList{QStringLiteral("Ivo")});
    EXPECT_TRUE(unread.GetWorlds().value(QStringLiteral("solo1"))->HasAccountData());

    // A later configuration document does not read the reply again.
    unread.FromXML(TransferFixture(QStringLiteral("config_one_group.xml")));
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("characters")});
    // No second request was made to get the characters again.
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(TransferServiceTest, CharactersAreStoredPerWorldThenTheEndSignalComes)
{
    // Uppercase "TRUE" is still read as having account data.
    const std::string solo1 =
        World("solo1", "TRUE", "[" + Character("Ivo", "1") + ", " + Character("Una", "2") + "]");
    const std::string solo1Again = World("solo1", "false", "[" + Character("Zed", "3") + "]");
    // The entry without an Iid is not stored: solo2 ends with only Ada.
    const std::string solo2 =
        World("solo2", "true", "[" + Character("Ada", "4") + ", {\"name\": \"NoIid\"}]");
    const std::string unknown = World("elsewhere", "true", "[" + Character("Lost", "5") + "]");
    // The order is solo1, unknown, solo2, then solo1 again. Characters for solo1 accumulate across
    // both of its elements, and the unknown world is skipped without ending the read.
    Start(
        "{\"characters\": {\"sub1\": [" + solo1 + ", " + unknown + ", " + solo2 + ", " + solo1Again + "]}}");
    // Counts Updated signals from the configuration while the reply is applied.
    QSignalSpy updated(m_world.get(), &ShardTransferConfig::Updated);
    GetAllCharactersRequest request(QStringLiteral("sub1"), m_world.get());
    Send(&request, [&] { return Any(); });

    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("characters")});
    EXPECT_EQ(Characters("solo1"),
        (QStringList{QStringLiteral("Ivo"), QStringLiteral("Una"), QStringLiteral("Zed")}));
    EXPECT_EQ(Characters("solo2"), QStringList{QStringLiteral("Ada")});
    // The later element for solo1 said "false".
    EXPECT_FALSE(m_world->GetWorlds().value(QStringLiteral("solo1"))->HasAccountData());
    EXPECT_TRUE(m_world->GetWorlds().value(QStringLiteral("solo2"))->HasAccountData());
    // Worked count: solo1 appears twice and solo2 once, so three known elements at two signals
    // each make 6.
    EXPECT_EQ(updated.count(), 6); // two per known world element; none for "elsewhere"
    EXPECT_EQ(Requests()[0].decoded["subscription"].AsString(), "sub1");
}

TEST_F(TransferServiceTest, CharacterRepliesWithoutData)
{
    struct Case {
        const char* name;
        std::string transfer;
        QStringList events;
    };
    // A HasError text of "False" is still treated as an error text and reported before the end
    // signal.
    const QString falseText = QStringLiteral("failure: FAILURE retreiving characters.  ERROR: False");
    const std::vector<Case> cases = {
        {"empty body", R"({"raw": {"GetAllCharacters": ""}})", {QStringLiteral("characters")}},
        {"another subscription's data", R"({"characters": {"sub2": [{"shard": "solo1"}]}})",
            {QStringLiteral("characters")}},
        {"HasError False", R"({"characters_has_error": "False"})", {falseText, QStringLiteral("characters")}},
        // An empty element has no text to judge.
        {"HasError empty", R"({"characters_has_error": ""})", {QStringLiteral("characters")}},
        {"document type",
            R"({"raw": {"GetAllCharacters": "<!DOCTYPE r [<!ENTITY e \"x\">]><r><HasError>&e;</HasError></r>"}})",
            {QStringLiteral("characters")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.transfer);
        MessageRecorder messages(MessageRecorder::Forward::No);
        GetAllCharactersRequest request(QStringLiteral("sub1"), m_world.get());
        Send(&request, [&] { return Has(QStringLiteral("characters")); });
        EXPECT_EQ(m_events.List(), c.events);
        // Replies without data are normal, so they must not produce warnings.
        EXPECT_TRUE(messages.Texts(QtWarningMsg).isEmpty())
            << messages.Texts(QtWarningMsg).join('\n').toStdString();
        EXPECT_TRUE(m_world->GetWorlds().value(QStringLiteral("solo1"))->GetCharacters().isEmpty());
    }
}

TEST_F(TransferServiceTest, MalformedRepliesUseWhatWasReadAndStillEnd)
{
    // Spliced into the JSON string unquoted, so its quotes are JSON-escaped by hand. The envelope
    // stops inside an unclosed "<broken" after solo2's character.
    const std::string cut =
        "<s:Envelope xmlns:s=\\\"x\\\"><s:Body><CharactersOnShard><Shard><Name>solo1</Name></Shard>"
        "<Character><Name>Ivo</Name><Iid>1</Iid></Character></CharactersOnShard>"
        "<CharactersOnShard><Shard><Name>solo2</Name></Shard><Character><Name>Ada</Name><Iid>4</Iid>"
        "</Character><broken";
    // TokenBalance is present but PointBalance is not, and "<oops>" is never closed before "</a>".
    const std::string balance =
        "<a><AccountEmailAddress>p@x</AccountEmailAddress><TokenBalance>7</TokenBalance><oops></a>";
    // The Migrate reply says "true" and then breaks with an unclosed "<b>".
    Start("{\"raw\": {\"GetAllCharacters\": \"" + cut +
        "\", \"GetPointBalance\": " + JsonValue::Quote(balance) +
        ", \"Migrate\": \"<a><SuccessfullyQueued>true</SuccessfullyQueued><b></a>\"}}");
    GetAllCharactersRequest characters(QStringLiteral("sub1"), m_world.get());
    Send(&characters, [&] { return Has(QStringLiteral("characters")); });
    GetPointBalanceRequest points(QStringLiteral("sub1"));
    Send(&points, [&] { return m_events.Count(QStringLiteral("balance")) > 0; });
    MigrateRequest migrate(nullptr, QStringLiteral("sub1"), QStringLiteral("p"), QStringLiteral("t"));
    Send(&migrate, [&] { return Has(QStringLiteral("queued 1")); });

    // Points default to 0 when absent, giving "balance 0 7". No failure events appear, although
    // all three replies are malformed.
    EXPECT_EQ(m_events.List(),
        (QStringList{QStringLiteral("characters"), QStringLiteral("email p@x"), QStringLiteral("balance 0 7"),
            QStringLiteral("queued 1")}));
    // The closed element was stored; the one the reply never closed was not.
    EXPECT_EQ(Characters("solo1"), QStringList{QStringLiteral("Ivo")});
    EXPECT_TRUE(Characters("solo2").isEmpty());
}

TEST_F(TransferServiceTest, PointBalanceReplies)
{
    struct Case {
        const char* name;
        std::string balance;
        QStringList events;
    };
    const std::vector<Case> cases = {
        {"all four", R"({"points": "1500", "tokens": "3", "email": "p@example.org"})",
            {QStringLiteral("email p@example.org"), QStringLiteral("balance 1500 3")}},
        {"only tokens", R"({"points": null, "tokens": "3"})", {QStringLiteral("balance 0 3")}},
        {"a fraction", R"({"points": "2.5", "tokens": "1"})",
            {QStringLiteral("failure: Failed to parse Point Balance [2.5]"), QStringLiteral("balance 0 1")}},
        {"token past 32 bits", R"({"points": "2147483647", "tokens": "2147483648"})",
            {QStringLiteral("failure: Failed to parse Token Balance [2147483648]"),
                QStringLiteral("balance 2147483647 0")}},
        {"negative and zero", R"({"points": "-2147483648", "tokens": "0"})",
            {QStringLiteral("balance -2147483648 0")}},
        {"HasError False", R"({"has_error": "False"})",
            {QStringLiteral("failure: False"), QStringLiteral("balance 0 0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("{\"point_balance\": " + c.balance + "}");
        // The account key is sent as the "key" element, checked after the events.
        GetPointBalanceRequest request(QStringLiteral("key1"));
        Send(&request, [&] { return m_events.Count(QStringLiteral("balance")) > 0; });
        EXPECT_EQ(m_events.List(), c.events);
        EXPECT_EQ(Requests()[0].decoded["key"].AsString(), "key1");
    }
}

TEST_F(TransferServiceTest, MigrateReplies)
{
    struct Case {
        const char* name;
        std::string migrate;
        QStringList events;
    };
    const std::vector<Case> cases = {
        {"queued", R"({"queued": "true"})", {QStringLiteral("queued 1")}},
        {"not queued", R"({"queued": "false"})",
            {QStringLiteral("queued 0"), QStringLiteral("failure: Failed to queue transfer.")}},
        // An order the reply does not say was queued was not.
        {"no answer", R"({"queued": null})", {QStringLiteral("failure: Failed to queue transfer.")}},
        {"HasError", R"({"has_error": "busy", "queued": "TRUE"})",
            {QStringLiteral("failure: busy"), QStringLiteral("queued 0"),
                QStringLiteral("failure: Failed to queue transfer.")}},
        {"HasError and no answer", R"({"has_error": "busy", "queued": null})",
            {QStringLiteral("failure: busy")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("{\"migrate\": " + c.migrate + "}");
        MigrateRequest request(nullptr, QStringLiteral("sub1"), QStringLiteral("p"), QStringLiteral("t"));
        // Waits until the expected number of events arrived, because some cases report two or
        // three times.
        Send(&request, [&] { return Requests().size() == 1 && m_events.List().size() >= c.events.size(); });
        EXPECT_EQ(m_events.List(), c.events);
    }
}

TEST_F(TransferServiceTest, CharacterAndBalanceRepliesInEitherOrder)
{
    for (const char* slow : {"GetAllCharacters", "GetPointBalance"}) {
        SCOPED_TRACE(slow);
        // A fresh configuration each round, so Ivo from the previous round does not make the final
        // check pass.
        m_world = LoadTransferConfig(QStringLiteral("config_one_group.xml"));
        const std::string action = Action(slow);
        // The fault matches by path only, so the first request is held back.
        Start("{\"characters\": {\"sub1\": [" + World("solo1", "true", "[" + Character("Ivo", "1") + "]") +
                "]}, \"point_balance\": {\"points\": \"9\"}}",
            "[{\"delay_ms\": 1000, \"times\": 1}]");
        auto characters = std::make_unique<GetAllCharactersRequest>(QStringLiteral("sub1"), m_world.get());
        auto balance = std::make_unique<GetPointBalanceRequest>(QStringLiteral("sub1"));
        m_events.Watch(characters.get());
        m_events.Watch(balance.get());
        if (std::string(slow) == "GetAllCharacters") {
            characters->SendRequest();
            (void)WaitUntil([&] { return Requests().size() == 1; });
            balance->SendRequest();
        } else {
            balance->SendRequest();
            (void)WaitUntil([&] { return Requests().size() == 1; });
            characters->SendRequest();
        }
        // One event per request; the balance reply has points 9 and no tokens.
        ASSERT_TRUE(WaitUntil([&] { return m_events.List().size() == 2; }));
        const QString fast = std::string(slow) == "GetAllCharacters" ? QStringLiteral("balance 9 0")
                                                                     : QStringLiteral("characters");
        // The request sent second but not delayed reports first. The two replies are handled
        // independently of their order.
        EXPECT_EQ(m_events.List().first(), fast);
        EXPECT_EQ(Characters("solo1"), QStringList{QStringLiteral("Ivo")});
    }
}

// --- Failures -------------------------------------------------------------------

TEST_F(TransferServiceTest, AnHttpErrorWithASoapFaultIsOneFailureAndIsNotParsed)
{
    // The fault body also holds a PointBalance. The single failure event shows that an error
    // status stops the body from being read.
    const std::string fault =
        "<s:Envelope xmlns:s=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><s:Body>"
        "<s:Fault><faultcode>s:Server</faultcode><faultstring>down</faultstring></s:Fault>"
        "<PointBalance>5</PointBalance></s:Body></s:Envelope>";
    Start("{}", "[{\"status\": 500, \"body\": \"" + fault + "\"}]");
    GetPointBalanceRequest request(QStringLiteral("sub1"));
    Send(&request, [&] { return Any(); });
    // Exactly one event: no balance end signal follows the transport failure.
    ASSERT_EQ(m_events.List().size(), 1) << m_events.List().join('|').toStdString();
    EXPECT_TRUE(m_events.List()[0].startsWith(
        QStringLiteral("failure: Network request failed [HTTP Response Code:500]")))
        << m_events.List()[0].toStdString();
}

TEST_F(TransferServiceTest, AReplyPastTheCapFailsWithTheBoundedReadersText)
{
    // Padding the reply by the transfer service's maximum byte count pushes it past the cap,
    // whatever the reply data's own size.
    Start("{\"characters\": {\"sub1\": [" + World("solo1", "true", "[" + Character("Ivo", "1") + "]") + "]}}",
        "[{\"pad\": " +
            std::to_string(request_bounds::BoundsOf(request_bounds::RequestKind::TransferService).maxBytes) +
            "}]");
    GetAllCharactersRequest request(QStringLiteral("sub1"), m_world.get());
    Send(&request, [&] { return Any(); });
    // Only the bounded reader's failure is reported; the character end signal does not come.
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("failure: ") + request_bounds::TooLargeText()});
    // Nothing read before the cap was hit is stored.
    EXPECT_TRUE(Characters("solo1").isEmpty());
}

TEST_F(TransferServiceTest, WithoutAServiceUrlNothingIsSent)
{
    // noUrl: the config has no service URL.
    Start("{}", "[]", "", false, true);
    GetTransferConfigurationRequest request;
    Send(&request, [&] { return Any(); });
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("failure: Invalid URL []!")});
    // Nothing reached the operator at all.
    EXPECT_TRUE(m_operator->Journal().empty());
}

TEST_F(TransferServiceTest, ARelativeRedirectIsFollowedAndKeptForTheNextRequest)
{
    // The start path is kPath + "/old". Resolving "../CorvaneTransferService.svc" against it goes
    // up from the "…svc/" directory to the root, which gives kPath.
    Start("{\"point_balance\": {\"points\": \"4\"}}",
        "[{\"path\": \"/CorvaneTransferService.svc/old\", \"redirect\": \"../CorvaneTransferService.svc\", "
        "\"status\": 302}]",
        "", false, false, kPath + "/old");
    GetPointBalanceRequest first(QStringLiteral("sub1"));
    Send(&first, [&] { return Any(); });
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("balance 4 0")});
    GetPointBalanceRequest second(QStringLiteral("sub1"));
    Send(&second, [&] { return m_events.List().size() == 2; });

    // Journal includes every path, unlike Requests, which shows only kPath.
    const std::vector<OperatorRequest> sent = m_operator->Journal();
    // Three requests: the old path, the redirected resend, then the second request sent straight
    // to kPath without a redirect.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, kPath + "/old");
    EXPECT_EQ(sent[1].path, kPath);
    EXPECT_EQ(sent[2].path, kPath);
    // Sent again with its headers made for the new address and a new envelope.
    EXPECT_EQ(sent[1].Header("POST"), m_operator->Url(kPath) + " HTTP/1.1");
    // The resent body is identical to the first one.
    EXPECT_EQ(sent[1].body, sent[0].body);
    // The redirect target is kept as the service URL, which is why the second request skips the
    // old path.
    EXPECT_EQ(CorvaneTransferService::GetServiceURL(), QUrl(QString::fromStdString(m_operator->Url(kPath))));
}

TEST_F(TransferServiceTest, RedirectsThatAreRefused)
{
    struct Case {
        const char* name;
        std::string faults;
        std::string tlsCert;
        bool overTls;
        size_t requests; // that reached the operator
    };
    // Counts that reached the operator. Each refused target is asked once. The loop alternates
    // between two paths until the redirect limit stops it after six requests.
    const std::vector<Case> cases = {
        {"to itself", R"([{"redirect": "{base}/CorvaneTransferService.svc", "status": 302}])", "", false, 1},
        {"a loop",
            R"([{"path": "/CorvaneTransferService.svc", "redirect": "/CorvaneTransferService.svc/b", "status": 301},
                       {"path": "/CorvaneTransferService.svc/b", "redirect": "/CorvaneTransferService.svc", "status": 301}])",
            "", false, 6},
        {"another host",
            R"([{"redirect": "http://transfer.invalid/CorvaneTransferService.svc", "status": 302}])", "",
            false, 1},
        {"https to http", R"([{"redirect": "{http_base}/CorvaneTransferService.svc", "status": 302}])",
            "server", true, 1},
    };
    // Trusts the test CA for this scope, so the "https to http" case fails on the downgrade rather
    // than on the certificate.
    TrustTestCa trust;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("{}", c.faults, c.tlsCert, c.overTls);
        GetPointBalanceRequest request(QStringLiteral("sub1"));
        Send(&request, [&] { return Any(); });
        EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("failure: ") + kRedirectFailed});
        // Checks how many requests reached the operator before the redirect was refused.
        EXPECT_EQ(m_operator->Journal().size(), c.requests);
    }
}

// A chain of `hops` redirects, /svc/r1 -> /svc/r2 -> ... -> the service path.
std::string RedirectChain(int hops)
{
    // Example for hops = 2: kPath/r1 redirects to kPath/r2, and kPath/r2 redirects to kPath.
    std::string faults = "[";
    for (int hop = 1; hop <= hops; ++hop) {
        // Only the last hop points at the service path itself; earlier hops point at the next
        // numbered path.
        const std::string next = hop == hops ? kPath : kPath + "/r" + std::to_string(hop + 1);
        // Every element after the first is preceded by ", ", so the list stays valid JSON.
        faults += std::string(hop > 1 ? ", " : "") +
            "{\"path\": " + JsonValue::Quote(kPath + "/r" + std::to_string(hop)) +
            ", \"redirect\": " + JsonValue::Quote(next) + ", \"status\": 302}";
    }
    return faults + "]";
}

TEST_F(TransferServiceTest, FiveRedirectsAreFollowedAndTheSixthIsNot)
{
    struct Case {
        int hops;
        QStringList events;
    };
    // One hop, exactly kMaxRedirects hops, and one hop more. Only the last of these must fail.
    const std::vector<Case> cases = {
        {1, {QStringLiteral("balance 6 0")}},
        {CorvaneTransferServiceRequest::kMaxRedirects, {QStringLiteral("balance 6 0")}},
        {CorvaneTransferServiceRequest::kMaxRedirects + 1, {QStringLiteral("failure: ") + kRedirectFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hops);
        // Each scenario starts at kPath/r1, the head of the chain.
        Start("{\"point_balance\": {\"points\": \"6\"}}", RedirectChain(c.hops), "", false, false,
            kPath + "/r1");
        GetPointBalanceRequest request(QStringLiteral("sub1"));
        Send(&request, [&] { return Any(); });
        // Below the limit, the redirect chain ends at the service and its balance of 6. One hop
        // past the limit gives only the redirect failure.
        EXPECT_EQ(m_events.List(), c.events);
        // Every hop was asked; past the limit the last target never was.
        EXPECT_EQ(m_operator->Journal().size(),
            static_cast<size_t>(std::min(c.hops, CorvaneTransferServiceRequest::kMaxRedirects) + 1));
    }
}

TEST_F(TransferServiceTest, TlsWithTheTrustedAndTheUntrustedCertificate)
{
    // The CA is trusted only while this object lives. The "untrusted-server" certificate is not
    // signed by it.
    TrustTestCa trust;
    Start("{\"point_balance\": {\"points\": \"8\"}}", "[]", "server", true);
    GetPointBalanceRequest trusted(QStringLiteral("sub1"));
    Send(&trusted, [&] { return Any(); });
    EXPECT_EQ(m_events.List(), QStringList{QStringLiteral("balance 8 0")});
    // The trusted case really went over HTTPS.
    EXPECT_EQ(m_operator->Journal().at(0).scheme, "https");

    Start("{\"point_balance\": {\"points\": \"8\"}}", "[]", "untrusted-server", true);
    GetPointBalanceRequest untrusted(QStringLiteral("sub1"));
    // The untrusted certificate produces two events, so the wait is for both.
    Send(&untrusted, [&] { return m_events.List().size() >= 2; });
    ASSERT_EQ(m_events.List().size(), 2) << m_events.List().join('|').toStdString();
    // The TLS error is reported first, then the network failure with an empty response code.
    EXPECT_EQ(m_events.List()[0], QStringLiteral("failure: SSL Error"));
    EXPECT_TRUE(m_events.List()[1].startsWith(
        QStringLiteral("failure: Network request failed [HTTP Response Code:]")))
        << m_events.List()[1].toStdString();
    // The handshake failed before any HTTP request was recorded.
    EXPECT_TRUE(m_operator->Journal().empty());
}

// --- The ticket and the instance --------------------------------------------

TEST_F(TransferServiceTest, TheTicketNeverReachesTheLog)
{
    // A queued answer, so the request completes normally while its messages are captured.
    Start("{\"raw\": {\"Migrate\": \"<a><SuccessfullyQueued>true</SuccessfullyQueued></a>\"}}");
    // Enables every debug category, so the envelope log message is actually emitted and checked.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    {
        MessageRecorder messages(MessageRecorder::Forward::No);
        // Empty choices are enough: only the ticket matters here.
        ShardTransferChoices choices;
        MigrateRequest request(
            &choices, QStringLiteral("sub1"), QStringLiteral("p"), QStringLiteral("TICKET-42"));
        Send(&request, [&] { return m_events.Count(QStringLiteral("queued")) > 0; });
        QStringList all;
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            all << messages.Texts(type);
        bool envelopeLogged = false;
        for (const QString& text : all) {
            EXPECT_FALSE(text.contains(QStringLiteral("TICKET-42"))) << text.toStdString();
            // The envelope log must show the ticket element masked with asterisks.
            if (text.startsWith(QStringLiteral("MigrateRequest::CreateEnvelope> ")))
                envelopeLogged = text.contains(QStringLiteral("<dat:GlsTicket>********</dat:GlsTicket>"));
        }
        // Makes the ticket check meaningful: the envelope was logged, and logged masked.
        EXPECT_TRUE(envelopeLogged);
    }
    // Restores the default logging rules for later tests.
    QLoggingCategory::setFilterRules(QString());
    // The operator still received the real ticket, so masking applies only to the log.
    EXPECT_EQ(m_operator->Journal().at(0).decoded["ticket"].AsString(), "TICKET-42");
}

TEST_F(TransferServiceTest, CreatingASecondInstanceDestroysTheFirst)
{
    Start();
    // A QPointer turns null when its object is destroyed, which is what the check on the first
    // instance relies on.
    QPointer<CorvaneTransferService> first = CorvaneTransferService::GetInstance();
    ASSERT_NE(first, nullptr);
    CorvaneTransferService::CreateInstance();
    EXPECT_NE(CorvaneTransferService::GetInstance(), first.data());
    // The first instance is deleted through a deferred delete, so it is destroyed only once posted
    // DeferredDelete events are processed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // The replacement instance provides a network access manager.
    EXPECT_NE(CorvaneTransferService::GetNetworkAccessManager(), nullptr);
}

} // namespace

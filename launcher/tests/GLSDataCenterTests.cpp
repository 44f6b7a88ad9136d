// The data-centre client against the test operator on loopback, over real
// sockets: the GetDatacenters request as the service receives it, the
// configuration fetch and merge, the signals in their order, the failures,
// a repeated run, and HTTPS with a trusted and an untrusted certificate.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "TrustTestCa.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "services/GLSDataCenterServer.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

const std::string kServicePath = "/GLS.DataCenterServer/Service.asmx";
const std::string kTlsDir = ELD_TLS_FIXTURE_DIR;
// A game name with a letter of two UTF-8 bytes and a character XML escapes.
const QString kGameName = QStringLiteral("Nimra \u00e9 & Friends");

// The request body exactly as the service must receive it, written out by
// hand: one line, no declaration, the game name escaped.
const std::string kExpectedBody =
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "  <soap:Body>    <GetDatacenters xmlns=\"http://www.nimra.example/SE/GLS\">"
    "      <game>Nimra \xc3\xa9 &amp; Friends</game>    </GetDatacenters>  </soap:Body></soap:Envelope>";

// What one scenario varies.
struct ScenarioParts {
    std::string serviceFaults = "[]";
    std::string configFaults = "[]";
    bool configRoute = true;
    std::string configUrl = "{base}/config/launcher.config";
    std::string tlsCert; // "" for no HTTPS listener; else the fixture's base name
    bool serviceOverHttp = false; // with tlsCert: the service is still asked over plain HTTP
    std::string launcherConfigExtra; // more members of the copy, each starting with a comma
};

ScenarioParts ServiceFaults(const std::string& faults)
{
    ScenarioParts parts;
    parts.serviceFaults = faults;
    return parts;
}

ScenarioParts ConfigFaults(const std::string& faults)
{
    ScenarioParts parts;
    parts.configFaults = faults;
    return parts;
}

ScenarioParts NoConfigRoute()
{
    ScenarioParts parts;
    parts.configRoute = false;
    return parts;
}

ScenarioParts ConfigUrl(const std::string& url)
{
    ScenarioParts parts;
    parts.configUrl = url;
    return parts;
}

std::string Scenario(const ScenarioParts& parts)
{
    std::string routes = "{\"prefix\": \"" + kServicePath +
        "\", \"service\": \"datacenter\", \"faults\": " + parts.serviceFaults + "}";
    if (parts.configRoute)
        routes += R"(, {"prefix": "/config/launcher.config", "service": "launcher_config", "faults": )" +
            parts.configFaults + "}";
    std::string tls;
    if (!parts.tlsCert.empty())
        tls = "\"tls\": {\"cert\": " + JsonValue::Quote(kTlsDir + "/" + parts.tlsCert + ".pem") +
            ", \"key\": " + JsonValue::Quote(kTlsDir + "/" + parts.tlsCert + ".key") + "}, ";
    return "{" + tls + "\"routes\": [" + routes +
        "], \"game\": {\"name\": " + JsonValue::Quote(kGameName.toStdString()) + R"(, "datacenters": [
          {"name": "Elsewhere", "patch_server": "elsewhere.example:1"},
          {"name": "Nimra", "patch_server": "patch.nimra.example:6015",
           "launcher_configuration_server": )" +
        JsonValue::Quote(parts.configUrl) + R"(,
           "worlds": [
             {"name": "Alpha [EN-RP]", "order": 3, "language": "EN", "chat_server_url": "127.0.0.1:2900"},
             {"name": "Beta", "language": "DE"}]}],
        "launcher_config": {
          "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx",
          "Test.FromServer": "server value",
          "Test.Locked": {"value": "server", "authoritative": true})" +
        parts.launcherConfigExtra + "}}}";
}

// A local configuration that points at the operator.
QByteArray LocalEntries(const std::string& serviceUrl, const QString& defaultCenter = QStringLiteral("Nimra"))
{
    return "<add key=\"DataCenter.GameName\" value=\"" + kGameName.toHtmlEscaped().toUtf8() +
        "\"/>\n<add key=\"DataCenter.DefaultCenter\" value=\"" + defaultCenter.toUtf8() +
        "\"/>\n<add key=\"Launcher.DataCenterService.GLS\" value=\"" + QByteArray::fromStdString(serviceUrl) +
        "\"/>\n<add key=\"Test.Locked\" value=\"local\"/>";
}

// What one run of the client reported, in order.
struct RunResult {
    QStringList events;
    bool ended = false; // Response or ErrorResponse came before the time limit
    QString valueAtResponse; // "Test.FromServer" when Response was emitted
    int boxesAtError = -1; // boxes shown before ErrorResponse
};

// Starts `start` from the event loop and runs it until the client reports
// Response or ErrorResponse; then lets anything still queued arrive, so a
// second emission would be seen.
RunResult Drive(GLSDataCenterServer& server, ScriptedPrompter& prompter, const std::function<void()>& start)
{
    RunResult result;
    QEventLoop loop;
    QObject::connect(&server, &GLSDataCenterServer::DatacenterRequestDone, &loop,
        [&] { result.events << QStringLiteral("DatacenterRequestDone"); });
    QObject::connect(
        &server, &GLSDataCenterServer::Response, &loop, [&](GLSDataCenterServerResponse* response) {
            result.events << QStringLiteral("Response");
            EXPECT_EQ(response, server.GetResponse());
            result.valueAtResponse = Config::GetValue(QStringLiteral("Test.FromServer"));
            result.ended = true;
            loop.quit();
        });
    QObject::connect(&server, &GLSDataCenterServer::ErrorResponse, &loop, [&](const QString& error) {
        result.events << QStringLiteral("ErrorResponse: ") + error;
        result.boxesAtError = static_cast<int>(prompter.Boxes().size());
        result.ended = true;
        loop.quit();
    });
    QObject::connect(Config::GetInstance(), &Config::onConfigIsUpToDate, &loop,
        [&] { result.events << QStringLiteral("onConfigIsUpToDate"); });
    QTimer::singleShot(0, &loop, start);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    return result;
}

// One run's parts: the operator with its scenario, a Config whose local file
// points at it, the prompter and the client.
struct Session {
    explicit Session(const ScenarioParts& parts, const std::optional<std::string>& serviceUrl = {},
        const QString& defaultCenter = QStringLiteral("Nimra"))
        : op(Scenario(parts))
    {
        const std::string url =
            parts.tlsCert.empty() || parts.serviceOverHttp ? op.Url(kServicePath) : op.TlsUrl(kServicePath);
        loaded = config.Load(LocalEntries(serviceUrl.value_or(url), defaultCenter));
    }

    // Config::SetupGLSDataCenterUpdates with this client, as the data-centre phase calls it.
    RunResult Setup()
    {
        return Drive(server, prompter, [this] { Config::SetupGLSDataCenterUpdates(&server); });
    }

    TestOperator op;
    TempConfig config;
    bool loaded = false;
    ScriptedPrompter prompter;
    GLSDataCenterServer server;
};

class GLSDataCenter : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
    }

    TempInstall m_install{TempInstall::Binary::None}; // HOME and XDG_* in a temporary folder
};

TEST_F(GLSDataCenter, RequestConfigurationAndSignalsOverRealSockets)
{
    Session session(ScenarioParts{});
    ASSERT_TRUE(session.loaded);
    TestOperator& op = session.op;
    GLSDataCenterServer& server = session.server;

    const RunResult run = session.Setup();
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.events, (QStringList{"DatacenterRequestDone", "Response", "onConfigIsUpToDate"}));
    EXPECT_EQ(run.valueAtResponse, QStringLiteral("server value"));

    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), 2u);
    const OperatorRequest& post = journal[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, kServicePath);
    EXPECT_EQ(post.body, kExpectedBody);
    ASSERT_FALSE(post.headers.empty());
    EXPECT_EQ(post.headers[0], (std::pair<std::string, std::string>("POST", "/Service.asmx")));
    EXPECT_TRUE(HeadersInOrder(post, {"POST", "Host", "User-Agent", "Content-Type", "SOAPAction"}));
    EXPECT_EQ(post.Header("Host"), "127.0.0.1");
    EXPECT_EQ(post.Header("User-Agent"), "User Agent");
    EXPECT_EQ(post.Header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(post.Header("SOAPAction"), "\"http://www.nimra.example/SE/GLS/GetDatacenters\"");
    ASSERT_EQ(post.HeaderValues("Content-Length").size(), 1u);
    EXPECT_EQ(post.Header("Content-Length"), std::to_string(kExpectedBody.size()));
    EXPECT_EQ(kExpectedBody.size(), QString::fromStdString(kExpectedBody).size() + 1u); // "é" counts twice

    const OperatorRequest& get = journal[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/config/launcher.config");
    EXPECT_FALSE(get.Header("POST"));
    EXPECT_FALSE(get.Header("SOAPAction"));

    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response, server.GetResponse());
    EXPECT_TRUE(Config::ConfigIsUpToDate());
    EXPECT_EQ(Config::GetValue(QStringLiteral("WorldQueue.LoginQueue.URL")),
        QString::fromStdString(op.Url("/GLS.AuthServer/LoginQueue.aspx")));
    EXPECT_EQ(Config::GetValue(QStringLiteral("Test.Locked")), QStringLiteral("server"));
    // Over plain HTTP the server copy is not to be trusted with download lists.
    EXPECT_EQ(Config::GetValueOrigin(QStringLiteral("Test.Locked")), Config::ValueOrigin::ServerUnverified);
    EXPECT_EQ(
        Config::GetValueOrigin(QStringLiteral("Test.FromServer")), Config::ValueOrigin::ServerUnverified);
    EXPECT_EQ(
        Config::GetValueOrigin(QStringLiteral("DataCenter.GameName")), Config::ValueOrigin::InstallationFile);
    EXPECT_EQ(response->GetDataCenterName(), QStringLiteral("Nimra"));
    EXPECT_EQ(
        response->GetAuthServerUrl(), QUrl(QString::fromStdString(op.Url("/GLS.AuthServer/Service.asmx"))));
    EXPECT_EQ(response->GetPatchServerUrl().host(), QStringLiteral("patch.nimra.example"));
    EXPECT_EQ(response->GetPatchServerUrl().port(), 6015);
    ASSERT_EQ(response->GetWorldCount(), 2);
    const GLSWorld alpha = response->GetWorld(0);
    EXPECT_EQ(alpha.Name, QStringLiteral("Alpha"));
    EXPECT_EQ(alpha.Qualifiers, QStringLiteral("EN-RP"));
    EXPECT_EQ(alpha.Order, 3);
    EXPECT_EQ(alpha.ChatServerUrl, QStringLiteral("127.0.0.1:2900"));
    EXPECT_EQ(alpha.StatusServerUrl, QUrl(QString::fromStdString(op.Url("/status/Alpha"))));
    EXPECT_EQ(response->GetWorld(1).Language, QStringLiteral("DE"));
}

// A second run on the same object (the configuration viewer repeats it):
// each reply goes to its own step, and Config hears each Response once.
TEST_F(GLSDataCenter, RepeatedRunReadsEachReplyInItsOwnStep)
{
    Session session(ScenarioParts{});
    ASSERT_TRUE(session.loaded);
    TestOperator& op = session.op;
    GLSDataCenterServer& server = session.server;

    const RunResult first = session.Setup();
    EXPECT_EQ(first.events, (QStringList{"DatacenterRequestDone", "Response", "onConfigIsUpToDate"}));
    // From now on Config's connection is older than the test's, so Config
    // hears Response first.
    const QStringList expected{"DatacenterRequestDone", "onConfigIsUpToDate", "Response"};
    GLSDataCenterServerResponse* firstResponse = server.GetResponse();
    const RunResult second = session.Setup();
    EXPECT_EQ(second.events, expected);
    EXPECT_NE(server.GetResponse(), firstResponse);
    EXPECT_EQ(Config::GetGLSDataCenterResponse(), server.GetResponse());
    ASSERT_EQ(op.Journal().size(), 4u);
    EXPECT_EQ(op.Journal()[2].target, kServicePath);
    EXPECT_EQ(op.Journal()[3].target, "/config/launcher.config");

    // A run abandoned for a new one reports nothing of its own.
    const RunResult third = Drive(server, session.prompter, [&] {
        server.Go(kGameName, QUrl(QString::fromStdString(op.Url(kServicePath))));
        server.Go(kGameName, QUrl(QString::fromStdString(op.Url(kServicePath))));
    });
    EXPECT_EQ(third.events, expected);
}

TEST_F(GLSDataCenter, FailuresAreReportedNeverSwallowed)
{
    struct Case {
        const char* name;
        ScenarioParts parts;
        std::optional<std::string> serviceUrl; // in place of the operator's service address
        QString defaultCenter;
        QStringList events; // "*" matches any error text
        std::vector<std::string> targets; // requests the operator received
        int boxes; // "Notice" boxes before the error
    };
    const std::string service = kServicePath;
    const std::string config = "/config/launcher.config";
    const Case cases[] = {
        {"HTTP 500", ServiceFaults(R"([{"status": 500, "body": "boom"}])"), {}, "Nimra", {"ErrorResponse: *"},
            {service}, 0},
        // Qt's HTTP client sends a request once more when the connection
        // closes before any reply.
        {"connection dropped", ServiceFaults(R"([{"drop": true}])"), {}, "Nimra", {"ErrorResponse: *"},
            {service, service}, 0},
        {"empty 200 body", ServiceFaults(R"([{"status": 200, "body": ""}])"), {}, "Nimra",
            {"DatacenterRequestDone", "ErrorResponse: Failed parsing response"}, {service}, 1},
        {"no default data centre in the reply", ScenarioParts(), {}, "Missing",
            {"DatacenterRequestDone", "ErrorResponse: Failed parsing response"}, {service}, 0},
        {"configuration GET 404", NoConfigRoute(), {}, "Nimra", {"DatacenterRequestDone", "ErrorResponse: *"},
            {service, config}, 0},
        // A redirect is a failure, and it is not followed (the operator
        // would have journalled the request for the new address).
        {"service answers 301", ServiceFaults(R"([{"status": 301, "redirect": "{base}/moved"}])"), {},
            "Nimra", {"ErrorResponse: *301*"}, {service}, 0},
        {"configuration answers 302",
            ConfigFaults(R"([{"status": 302, "redirect": "{base}/config/launcher.config?moved"}])"), {},
            "Nimra", {"DatacenterRequestDone", "ErrorResponse: *302*"}, {service, config}, 0},
        {"configuration answers 304", ConfigFaults(R"([{"status": 304}])"), {}, "Nimra",
            {"DatacenterRequestDone", "ErrorResponse: *304*"}, {service, config}, 0},
        {"configuration address is a local file", ConfigUrl("file:///etc/hostname"), {}, "Nimra",
            {"DatacenterRequestDone", "ErrorResponse: *"}, {service}, 0},
        // The shared reply reader: a reply past its cap, and a body with a
        // document type declaration, fail with the reader's text.
        {"GetDatacenters padded past 1 MiB", ServiceFaults(R"([{"pad": 2097152}])"), {}, "Nimra",
            {"ErrorResponse: The server's reply is too large"}, {service}, 0},
        {"configuration with nested entities",
            ConfigFaults("[{\"status\": 200, \"body\": " +
                JsonValue::Quote(EntityExpansionBody("configuration")) + "}]"),
            {}, "Nimra",
            {"DatacenterRequestDone", "ErrorResponse: Document type declarations are not accepted"},
            {service, config}, 0},
        {"configuration cut short", ConfigFaults(R"([{"truncate": 30}])"), {}, "Nimra",
            {"DatacenterRequestDone", "ErrorResponse: *"}, {service, config}, 0},
        {"service address with another scheme", ScenarioParts(), "ftp://127.0.0.1/Service.asmx", "Nimra",
            {"ErrorResponse: *"}, {}, 0},
        {"empty service address", ScenarioParts(), "", "Nimra", {"ErrorResponse: *"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompter fails the test on an assertion box: failures are
        // reported, the launcher is never asked to quit.
        Session session(c.parts, c.serviceUrl, c.defaultCenter);
        ASSERT_TRUE(session.loaded);
        const ScriptedPrompter& prompter = session.prompter;
        MessageRecorder messages;

        QElapsedTimer clock;
        clock.start();
        const RunResult run = session.Setup();
        ASSERT_TRUE(run.ended);
        EXPECT_LT(clock.elapsed(), 5000);
        ASSERT_EQ(run.events.size(), c.events.size()) << run.events.join(" | ").toStdString();
        for (int i = 0; i < c.events.size(); ++i) {
            if (c.events[i].endsWith(QLatin1Char('*'))) {
                // "*" stands for any text; "*301*" for one that holds 301.
                const QStringList parts = c.events[i].split(QLatin1Char('*'));
                EXPECT_TRUE(run.events[i].startsWith(parts[0])) << run.events[i].toStdString();
                EXPECT_TRUE(run.events[i].contains(parts[1])) << run.events[i].toStdString();
                EXPECT_GT(run.events[i].size(), c.events[i].size()) << "an error without a text";
            } else {
                EXPECT_EQ(run.events[i], c.events[i]);
            }
        }
        EXPECT_EQ(run.boxesAtError, c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(prompter.Boxes()[0].icon, QMessageBox::Critical);
            EXPECT_EQ(prompter.Boxes()[0].title, QStringLiteral("Notice"));
            EXPECT_EQ(prompter.Boxes()[0].text, QStringLiteral("The game is currently down"));
        }
        EXPECT_EQ(static_cast<int>(prompter.Boxes().size()), c.boxes);
        EXPECT_FALSE(Config::ConfigIsUpToDate());
        EXPECT_EQ(Config::GetGLSDataCenterResponse(), nullptr);
        // The response object exists exactly when a reply came without a network error.
        EXPECT_EQ(session.server.GetResponse() != nullptr,
            c.events.first() == QStringLiteral("DatacenterRequestDone"));
        std::vector<std::string> targets;
        for (const OperatorRequest& request : session.op.Journal())
            targets.push_back(request.target);
        EXPECT_EQ(targets, c.targets);
        if (c.defaultCenter == QStringLiteral("Missing")) {
            EXPECT_TRUE(messages.Contains(QtCriticalMsg,
                QStringLiteral("FAILED to find data center entry for default data center [ "
                               "\"Missing\" ]")));
        }
    }
}

TEST_F(GLSDataCenter, HttpsWithTrustedCertificateWorks)
{
    TrustTestCa trust;
    ScenarioParts parts;
    parts.tlsCert = "server";
    Session session(parts);
    ASSERT_TRUE(session.loaded);

    const RunResult run = session.Setup();
    EXPECT_EQ(run.events, (QStringList{"DatacenterRequestDone", "Response", "onConfigIsUpToDate"}));
    const std::vector<OperatorRequest> journal = session.op.Journal();
    ASSERT_EQ(journal.size(), 2u);
    // The reply fetched over HTTPS names HTTPS addresses; both requests used it.
    EXPECT_EQ(journal[0].scheme, "https");
    EXPECT_EQ(journal[1].scheme, "https");
    EXPECT_EQ(journal[0].body, kExpectedBody);
    ASSERT_NE(session.server.GetResponse(), nullptr);
    EXPECT_EQ(session.server.GetResponse()->GetAuthServerUrl().scheme(), QStringLiteral("https"));
    EXPECT_EQ(Config::GetValueOrigin(QStringLiteral("Test.Locked")), Config::ValueOrigin::ServerVerified);
    EXPECT_EQ(Config::GetValueOrigin(QStringLiteral("Test.FromServer")), Config::ValueOrigin::ServerVerified);
}

// A server copy fetched over HTTPS, named by a data-centre reply that came
// over plain HTTP, is no better than its weakest step.
TEST_F(GLSDataCenter, ServerCopyIsVerifiedOnlyWhenEveryStepWas)
{
    TrustTestCa trust;
    ScenarioParts parts = ConfigUrl("{https_base}/config/launcher.config");
    parts.tlsCert = "server";
    parts.serviceOverHttp = true;
    Session session(parts);
    ASSERT_TRUE(session.loaded);
    const RunResult run = session.Setup();
    ASSERT_EQ(run.events, (QStringList{"DatacenterRequestDone", "Response", "onConfigIsUpToDate"}));
    const std::vector<OperatorRequest> journal = session.op.Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].scheme, "http");
    EXPECT_EQ(journal[1].scheme, "https");
    EXPECT_EQ(
        Config::GetValueOrigin(QStringLiteral("Test.FromServer")), Config::ValueOrigin::ServerUnverified);
}

// A verified step never vouches for a plain one: the configuration's
// address redirecting from HTTPS to plain HTTP is not followed (nothing is
// merged, the failure is reported), and a verified copy that moves the data
// centre to a plain-HTTP address makes the copy fetched from there an
// unverified one, whose values the authenticated lookups pass over.
TEST_F(GLSDataCenter, AVerifiedStepNeverVouchesForAPlainOne)
{
    TrustTestCa trust;
    {
        SCOPED_TRACE("a redirect from HTTPS to HTTP");
        ScenarioParts parts = ConfigFaults(R"([{"redirect": "{http_base}/config/launcher.config"}])");
        parts.tlsCert = "server";
        Session session(parts);
        ASSERT_TRUE(session.loaded);
        const RunResult run = session.Setup();
        ASSERT_EQ(run.events.size(), 2) << run.events.join(" | ").toStdString();
        EXPECT_TRUE(run.events[1].startsWith(QStringLiteral("ErrorResponse: ")))
            << run.events[1].toStdString();
        EXPECT_FALSE(Config::HasValue(QStringLiteral("Test.FromServer")));
        for (const OperatorRequest& request : session.op.Journal())
            EXPECT_EQ(request.scheme, "https") << request.target;
    }
    SCOPED_TRACE("a verified copy naming a plain data centre");
    ScenarioParts parts;
    parts.tlsCert = "server";
    parts.launcherConfigExtra =
        R"(, "Launcher.DataCenterService.GLS": "{http_base}/GLS.DataCenterServer/Service.asmx")";
    Session session(parts);
    ASSERT_TRUE(session.loaded);
    ASSERT_EQ(
        session.Setup().events, (QStringList{"DatacenterRequestDone", "Response", "onConfigIsUpToDate"}));
    EXPECT_EQ(Config::GetValueOrigin(QStringLiteral("Test.FromServer")), Config::ValueOrigin::ServerVerified);
    const QString moved = Config::GetValue(QStringLiteral("Launcher.DataCenterService.GLS"));
    EXPECT_TRUE(moved.startsWith(QStringLiteral("http://"))) << moved.toStdString();
    const RunResult again =
        Drive(session.server, session.prompter, [&] { session.server.Go(kGameName, QUrl(moved)); });
    ASSERT_TRUE(again.events.contains(QStringLiteral("Response"))) << again.events.join(" | ").toStdString();
    const std::vector<OperatorRequest> journal = session.op.Journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[2].scheme, "http");
    EXPECT_EQ(
        Config::GetValueOrigin(QStringLiteral("Test.FromServer")), Config::ValueOrigin::ServerUnverified);
    EXPECT_TRUE(Config::HasAuthenticatedValue(QStringLiteral("Test.FromServer")))
        << "the verified copy's value still answers";
}

TEST_F(GLSDataCenter, HttpsWithUntrustedCertificateFails)
{
    TrustTestCa trust; // trusts the test CA, which did not sign this certificate
    ScenarioParts parts;
    parts.tlsCert = "untrusted-server";
    Session session(parts);
    ASSERT_TRUE(session.loaded);

    const RunResult run = session.Setup();
    ASSERT_EQ(run.events.size(), 1) << run.events.join(" | ").toStdString();
    EXPECT_TRUE(run.events[0].startsWith(QStringLiteral("ErrorResponse: "))) << run.events[0].toStdString();
    EXPECT_EQ(session.server.GetResponse(), nullptr);
    EXPECT_TRUE(session.op.Journal().empty()); // the request never got past the handshake
}

} // namespace

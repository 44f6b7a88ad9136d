/*
 * Builds the fixture in a fixed order: reset the player settings, require a valid temporary
 * install, start the test operator from the scenario JSON, load a local configuration pointing at
 * the operator, then fetch and apply the data-centre reply. A failing step stores a text in
 * m_error and stops, which Ready reports. The free helpers build scenario JSON and XML bodies,
 * filter the operator's journal and spin nested event loops.
 */
#include "GameServicesFixture.h"

#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/UserSettings.h"
#include "testsupport/JsonValue.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

const QString GameServicesFixture::kGameName = QStringLiteral("NIMRA");
const std::string GameServicesFixture::kDataCenterPath = "/GLS.DataCenterServer/Service.asmx";
const std::string GameServicesFixture::kLoginPath = "/GLS.AuthServer/Service.asmx";
const std::string GameServicesFixture::kLoginQueuePath = "/GLS.AuthServer/LoginQueue.aspx";

std::string GameServicesScenarioJson(const GameServicesScenario& scenario, const std::string& tlsDir)
{
    // Scenario pieces are pasted in unquoted, so each must be valid JSON on its own, and the extra
    // members must start with a comma; only paths and names go through Quote.
    std::string tls;
    if (!scenario.tlsCert.empty()) {
        // For example, tlsCert "server" with tlsDir "/t" names /t/server.pem and /t/server.key.
        // Without a certificate, the tls member is left out.
        const std::string base = tlsDir + "/" + scenario.tlsCert;
        tls = "\"tls\": {\"cert\": " + JsonValue::Quote(base + ".pem") +
            ", \"key\": " + JsonValue::Quote(base + ".key") + "}, ";
    }
    return "{" + tls + "\"routes\": [" +
        "{\"prefix\": " + JsonValue::Quote(GameServicesFixture::kDataCenterPath) +
        ", \"service\": \"datacenter\", \"faults\": " + scenario.dataCenterFaults +
        "}, {\"prefix\": \"/config/launcher.config\", \"service\": \"launcher_config\", \"faults\": " +
        scenario.configFaults +
        "}, {\"prefix\": \"/status/\", \"service\": \"world_status\", \"faults\": " + scenario.statusFaults +
        "}, {\"prefix\": " + JsonValue::Quote(GameServicesFixture::kLoginPath) +
        ", \"service\": \"login\", \"faults\": " + scenario.loginFaults +
        "}, {\"prefix\": " + JsonValue::Quote(GameServicesFixture::kLoginQueuePath) +
        ", \"service\": \"login_queue\", \"faults\": " + scenario.loginQueueFaults + "}" +
        scenario.extraRoutes + "], \"game\": {\"login_queue\": " + scenario.loginQueue + scenario.gameExtra +
        ", \"name\": " + JsonValue::Quote(GameServicesFixture::kGameName.toStdString()) +
        ", \"datacenters\": [{\"name\": \"Nimra\", \"auth_server\": " +
        JsonValue::Quote(scenario.authServer) + ", \"worlds\": " + scenario.worlds +
        scenario.datacenterExtra + "}], \"accounts\": " + scenario.accounts +
        ", \"launcher_config\": {\"GameName\": " +
        JsonValue::Quote(GameServicesFixture::kGameName.toStdString()) +
        ", \"DataCenter.DefaultCenter\": \"Nimra\"" + scenario.launcherConfig + "}}}";
}

// Members are built in declaration order before this body, so m_programSubfolder is set before
// m_config reads it; that order must stay.
GameServicesFixture::GameServicesFixture(const GameServicesScenario& scenario, const std::string& tlsDir)
    : m_programSubfolder(scenario.programSubfolder)
{
    // The settings are reset here and again in the destructor, so no test sees the player settings
    // of another.
    UserSettings::ResetForTest();
    if (!m_install.IsValid()) {
        m_error = m_install.Error();
        return;
    }
    try {
        // An operator that throws, for example on scenario JSON it cannot use, becomes an error
        // text instead of ending the test run.
        m_operator = std::make_unique<TestOperator>(GameServicesScenarioJson(scenario, tlsDir));
    } catch (const std::exception& e) {
        m_error = QStringLiteral("the operator did not start: ") + QString::fromUtf8(e.what());
        return;
    }
    const std::string service =
        scenario.dataCenterOverTls ? m_operator->TlsUrl(kDataCenterPath) : m_operator->Url(kDataCenterPath);
    // The game name and "Nimra" must match the scenario's launcher_config and data-centre name.
    // localConfig comes last, appended to the generated entries.
    const QByteArray entries = "<add key=\"DataCenter.GameName\" value=\"" + kGameName.toUtf8() +
        "\"/>\n<add key=\"DataCenter.DefaultCenter\" value=\"Nimra\"/>\n"
        "<add key=\"Launcher.DataCenterService.GLS\" value=\"" +
        QByteArray::fromStdString(service) + "\"/>\n" + QByteArray::fromStdString(scenario.localConfig);
    if (!m_config.Load(entries)) {
        m_error = QStringLiteral("the local configuration was not read");
        return;
    }
    // The result is not needed: a failure has already set m_error, which Ready reports.
    ApplyDataCenterReply(*m_operator, scenario.dataCenterOverTls);
}

GameServicesFixture::~GameServicesFixture()
{
    UserSettings::ResetForTest();
}

bool GameServicesFixture::ApplyDataCenterReply(TestOperator& from, bool overTls)
{
    // UniqueConnection keeps a repeated call, for example with a second operator, from connecting
    // Config twice.
    QObject::connect(&m_server, &GLSDataCenterServer::Response, Config::GetInstance(),
        &Config::onDataCenterUpdated, Qt::UniqueConnection);
    bool applied = false;
    QString error;
    QEventLoop loop;
    // The lambdas use the loop as their context, so they are disconnected when the loop goes at
    // return, before the locals they capture by reference.
    QObject::connect(Config::GetInstance(), &Config::onConfigIsUpToDate, &loop, [&] {
        applied = true;
        loop.quit();
    });
    QObject::connect(&m_server, &GLSDataCenterServer::ErrorResponse, &loop, [&](const QString& text) {
        error = text.isEmpty() ? QStringLiteral("an error without a text") : text;
        loop.quit();
    });
    const std::string url = overTls ? from.TlsUrl(kDataCenterPath) : from.Url(kDataCenterPath);
    // Go is queued so it starts only once loop.exec is running, and a quick reply or error cannot
    // arrive before the loop listens.
    QTimer::singleShot(0, &loop, [&] { m_server.Go(kGameName, QUrl(QString::fromStdString(url))); });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Not applied with an empty error text means neither signal came within the 10 s.
    if (!applied)
        m_error = QStringLiteral("no data-centre reply applied: ") +
            (error.isEmpty() ? QStringLiteral("timeout") : error);
    return applied;
}

bool GameServicesFixture::ApplyWorldStatus(int index)
{
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    if (response == nullptr || index < 0 || index >= response->GetWorldCount()) {
        m_error = QStringLiteral("no world %1 in the data-centre reply").arg(index);
        return false;
    }
    QNetworkAccessManager manager;
    // The reply belongs to the local manager and is deleted before the manager goes out of scope.
    QNetworkReply* reply = manager.get(QNetworkRequest(response->GetWorld(index).StatusServerUrl));
    if (!WaitUntil([reply] { return reply->isFinished(); })) {
        m_error = QStringLiteral("no status document within 10 s");
        return false;
    }
    const QByteArray body = reply->readAll();
    delete reply;
    // ParseWorldStatus must report this same index, and the world's status must have become valid;
    // either mismatch counts as a failure.
    if (response->ParseWorldStatus(body) != index || !response->GetWorld(index).m_status.m_bValidStatus) {
        m_error = QStringLiteral("the status of world %1 was not read").arg(index);
        return false;
    }
    return true;
}

std::vector<OperatorRequest> GameServicesFixture::LoginRequests() const
{
    return RequestsTo(*m_operator, kLoginPath);
}

std::vector<OperatorRequest> GameServicesFixture::RequestsTo(const TestOperator& op, const std::string& path)
{
    std::vector<OperatorRequest> found;
    // The matching requests are copied in journal order.
    for (const OperatorRequest& request : op.Journal()) {
        if (request.path == path)
            found.push_back(request);
    }
    return found;
}

bool HeadersInOrder(const OperatorRequest& request, const std::vector<std::string>& wanted)
{
    // A greedy in-order match. For example, headers A, X, B hold wanted A, B but not B, A, and an
    // empty wanted list always holds.
    size_t next = 0;
    for (const auto& header : request.headers) {
        if (next < wanted.size() && header.first == wanted[next])
            ++next;
    }
    return next == wanted.size();
}

std::string EntityExpansionBody(const std::string& root)
{
    // lol0 is "lol", and each lolN below holds ten references to lolN-1. So lol1 expands to 10
    // copies and lol9, used in the root element, to 10^9.
    std::string body = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n  <!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        body += "  <!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            body += "&lol" + std::to_string(level - 1) + ";";
        body += "\">\n";
    }
    return body + "]>\n<" + root + ">&lol9;</" + root + ">\n";
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Each round runs a nested loop for 5 ms, so timers and network replies are processed between
    // checks. With a timeout of 0, no round runs.
    while (!done() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // done is asked once more at the end, so a condition that became true during the last round
    // still counts.
    return done();
}

// The game-services road in one process, without the main window's phases:
// the data-centre list and the server copy of the configuration, the login,
// the subscription list on a real main window's tree, the chosen world's
// status, the login queue with its re-takes and the start of the stand-in
// game client, all against the test operator over loopback. The queue's
// re-takes are called directly; nothing waits for a timer.

#include "GameClientStandIn.h"
#include "GameServicesFixture.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "services/GLSDataCenterServer.h"
#include "services/GameClientStarter.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using platform_test::ScopedEnv;
using testsupport::OperatorRequest;

namespace {

const QString kTicket = QStringLiteral("TKT-road-1");

GameServicesScenario RoadScenario()
{
    GameServicesScenario scenario;
    scenario.accounts = R"([{"user": "player", "password": "secret", "tickets": ["TKT-road-1"],
        "subscriptions": [{"name": "Gold Plan", "description": "Gold"}]}])";
    // Two queues, each with its login server; the queue serves the number
    // at the third take.
    scenario.worlds = R"([{"name": "Alpha", "order": 1, "chat_server_url": "chat.example:2900",
        "status": {"queueurls": ["{base}/queues/a", "{base}/queues/b"],
                   "loginservers": ["10.0.0.1:9000", "10.0.0.2:9000"], "nowservingqueuenumber": 0}}])";
    scenario.loginQueue = R"({"queue_number": 26, "now_serving": 16, "step": 8})";
    scenario.launcherConfig = R"(, "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx")"
                              R"(, "WorldQueue.TakeANumber.Parameters": "sub={0}&ticket={1}&queue={2}")";
    return scenario;
}

// The route a journal entry went to, by its path.
std::string Kind(const OperatorRequest& request)
{
    if (request.path == GameServicesFixture::kDataCenterPath)
        return "datacenter " + request.method;
    if (request.path == "/config/launcher.config")
        return "config " + request.method;
    if (request.path == GameServicesFixture::kLoginPath)
        return request.body.find("LoginAccount") != std::string::npos ? "LoginAccount" : "login other";
    if (request.path.rfind("/status/", 0) == 0)
        return "status " + request.method;
    if (request.path == GameServicesFixture::kLoginQueuePath)
        return "TakeANumber";
    return "other " + request.path;
}

TEST(GLSRoad, FromTheDataCentreToTheStartedClient)
{
    TestApplication();
    UserSettings::ResetForTest();
    ScriptedPrompter prompter; // fails the test on an assertion box
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    testsupport::TestOperator op(GameServicesScenarioJson(RoadScenario(), std::string()));
    TempConfig config;
    ASSERT_TRUE(config.Load("<add key=\"DataCenter.GameName\" value=\"NIMRA\"/>\n"
                            "<add key=\"DataCenter.DefaultCenter\" value=\"Nimra\"/>\n"
                            "<add key=\"Launcher.DataCenterService.GLS\" value=\"" +
        QByteArray::fromStdString(op.Url(GameServicesFixture::kDataCenterPath)) +
        "\"/>\n"
        // The game client comes from the installation's own file: the
        // operator speaks plain HTTP, whose copy chooses nothing that runs.
        "<add key=\"GameClient.WIN32.Filename\" value=\"nimraclient\"/>\n"
        "<add key=\"GameClient.WIN32.ArgTemplate\" value=\"-a {SUBSCRIPTION} -h {LOGIN} --glsticketdirect "
        "{GLS} "
        "--chatserver {CHAT} --language {LANG}\"/>"));
    ASSERT_TRUE(GameClientStandIn::InstallAs(config.Dir() + QStringLiteral("/nimraclient")));
    const QString recordPath = install.Root() + QStringLiteral("/record.json");
    ScopedEnv record("ELD_TEST_GAME_CLIENT_RECORD", recordPath.toStdString());
    LocaleManager locales;
    LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    GameClientStarter::s_nQueueIndex = -1;

    // The data-centre list and the server copy of the configuration.
    GLSDataCenterServer server;
    bool upToDate = false;
    QObject::connect(Config::GetInstance(), &Config::onConfigIsUpToDate, &server, [&] { upToDate = true; });
    Config::SetupGLSDataCenterUpdates(&server);
    ASSERT_TRUE(WaitUntil([&] { return upToDate; }));

    // The login, and the sole subscription chosen from the main window's list.
    Patcher patcher(false);
    patcher.m_pUI->setupUi(&patcher);
    GameClientStarter& starter = *patcher.m_pGameClientStarter;
    QStringList launches;
    QObject::connect(&starter, &GameClientStarter::ClientLaunched, &patcher,
        [&](bool ok, const QString& text) { launches << QStringLiteral("%1: %2").arg(ok).arg(text); });
    int authentications = 0;
    QObject::connect(
        &starter, &GameClientStarter::AuthenticationComplete, &patcher, [&](bool) { ++authentications; });
    int ready = 0;
    QObject::connect(&starter, &GameClientStarter::ReadyToLaunchClient, &patcher, [&] { ++ready; });
    starter.StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return authentications > 0; }));
    ASSERT_TRUE(starter.m_bAuthenticated) << launches.join(" | ").toStdString();
    ASSERT_TRUE(starter.PopulateSubscriptionWidget(patcher.m_pUI->treSubscriptions));
    ASSERT_EQ(patcher.m_pUI->treSubscriptions->topLevelItemCount(), 1);
    ASSERT_TRUE(starter.m_bSubscriptionSelected);
    ASSERT_EQ(starter.m_strSubscriptionName, QStringLiteral("Gold Plan"));

    // The chosen world's status, as the polling reads it.
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->GetWorldCount(), 1);
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> status(
        manager.get(QNetworkRequest(response->GetWorld(0).StatusServerUrl)));
    ASSERT_TRUE(WaitUntil([&] { return status->isFinished(); }));
    ASSERT_EQ(response->ParseWorldStatus(status->readAll()), 0);

    // In line: the first take and two re-takes; the third is served.
    starter.StartLoginQueue(0);
    const auto takes = [&] {
        return GameServicesFixture::RequestsTo(op, GameServicesFixture::kLoginQueuePath).size();
    };
    for (size_t take = 1; take <= 3; ++take) {
        if (take > 1) {
            starter.m_loginQueueTimer.stop();
            starter.DoStartClient_TakeANumber();
        }
        // In line the reply restarts the queue timer; the served take lets
        // the player through.
        ASSERT_TRUE(WaitUntil([&] { return take < 3 ? starter.m_loginQueueTimer.isActive() : ready > 0; }))
            << "take " << take << ": " << launches.join(" | ").toStdString();
    }
    starter.m_loginQueueTimer.stop();
    ASSERT_EQ(takes(), 3u);
    ASSERT_EQ(ready, 1);
    ASSERT_TRUE(starter.m_bReadyToLaunch);

    starter.StartClient_LaunchClient(0);
    GameClientStandIn::Record seen;
    ASSERT_TRUE(GameClientStandIn::WaitForRecord(recordPath, seen)) << launches.join(" | ").toStdString();
    EXPECT_EQ(launches, QStringList{QStringLiteral("1: ")});

    // The login server that belongs to the queue the takes posted to.
    const std::vector<OperatorRequest> queueTakes =
        GameServicesFixture::RequestsTo(op, GameServicesFixture::kLoginQueuePath);
    ASSERT_EQ(queueTakes.size(), 3u);
    const std::string body = queueTakes.back().body;
    const bool second = body.find("queues%2Fb") != std::string::npos;
    ASSERT_TRUE(second || body.find("queues%2Fa") != std::string::npos) << body;
    const QString login = second ? QStringLiteral("10.0.0.2:9000") : QStringLiteral("10.0.0.1:9000");
    EXPECT_EQ(seen.arguments,
        (QStringList{QStringLiteral("-a"), QStringLiteral("Gold Plan"), QStringLiteral("-h"), login,
            QStringLiteral("--glsticketdirect"), kTicket, QStringLiteral("--chatserver"),
            QStringLiteral("chat.example:2900"), QStringLiteral("--language"), QStringLiteral("English")}));
    EXPECT_EQ(seen.workingFolder, QFileInfo(config.Dir()).canonicalFilePath());

    std::vector<std::string> journal;
    for (const OperatorRequest& request : op.Journal())
        journal.push_back(Kind(request));
    EXPECT_EQ(journal,
        (std::vector<std::string>{"datacenter POST", "config GET", "LoginAccount", "status GET",
            "TakeANumber", "TakeANumber", "TakeANumber"}));
    UserSettings::ResetForTest();
}

} // namespace

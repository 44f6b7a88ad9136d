// The launcher end to end from its start to a started (stand-in) game
// client, in-process through LauncherMain on a temporary install against the
// test operator over HTTPS (LauncherE2e): the phases and pages in order,
// what the operator was asked, the game client's start, where the password
// and the ticket must never turn up, and the failures on the way.
//
// The only player action is the world's choice on the world page, made once
// the page is shown and the world's row is there and available (signals of
// the page switcher, the tree and the configuration, never a timer). The
// login queue's re-takes are called directly when a reply leaves the player
// in line.

#include "GameClientStandIn.h"
#include "GameServicesFixture.h"
#include "LauncherE2e.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "TrustTestCa.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Phase_GameIsRunning.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/UserSettings.h"
#include "forms/MainPageButton.h"
#include "services/GameClientStarter.h"
#include "testsupport/TestOperator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using platform_test::ScopedEnv;
using testsupport::OperatorRequest;

const QString kPassword = QStringLiteral("pa&ss<w0rd x");
const QString kTicket = QStringLiteral("TKT-e2e-7");

// The data centre over HTTPS with two worlds; "bob" with one subscription;
// W1 with two queues, the number 1A served at the third take (10, 18, 20).
GameServicesScenario Scenario()
{
    GameServicesScenario scenario;
    scenario.tlsCert = "server";
    scenario.dataCenterOverTls = true;
    scenario.accounts = R"([{"user": "bob", "password": "pa&ss<w0rd x", "tickets": ["TKT-e2e-7"],
        "subscriptions": [{"name": "Gold Plan", "description": "Gold"}]}])";
    scenario.worlds = R"([
        {"name": "W1", "order": 1, "chat_server_url": "chat.example:2900",
         "status": {"queueurls": ["{base}/queues/a", "{base}/queues/b"],
                    "loginservers": ["10.0.0.1:9000", "10.0.0.2:9000"], "nowservingqueuenumber": 0}},
        {"name": "W2", "order": 2}])";
    scenario.loginQueue = R"({"queue_number": 26, "now_serving": 16, "step": 8})";
    scenario.launcherConfig = R"(, "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx")"
                              R"(, "WorldQueue.TakeANumber.Parameters": "sub={0}&ticket={1}&queue={2}")"
                              R"(, "WorldQueue.LoginQueue.RefreshSeconds": "1", "WorldQueue.PollTimer": "1")"
                              R"(, "GameClient.WIN32.Filename": "nimraclient")"
                              R"(, "GameClient.WIN32.ArgTemplate": "-a {SUBSCRIPTION} -h {LOGIN} )"
                              R"(--glsticketdirect {GLS} --chatserver {CHAT} --language {LANG}")"
                              R"(, "Legal.en.Titles": "EULA", "Legal.en.FilePaths": "eula.html")";
    return scenario;
}

// The route a journal entry went to.
QString Kind(const OperatorRequest& request)
{
    if (request.path == GameServicesFixture::kLoginPath)
        return request.body.find("LoginAccount") != std::string::npos ? QStringLiteral("LoginAccount")
                                                                      : QStringLiteral("login other");
    if (request.path.rfind("/status/", 0) == 0)
        return QStringLiteral("status");
    if (request.path == GameServicesFixture::kLoginQueuePath)
        return QStringLiteral("TakeANumber");
    return QString::fromStdString(request.method + " " + request.path);
}

QString PhasesAndPages(const LauncherE2e::Run& run)
{
    QStringList parts;
    for (const LauncherE2e::Step& step : run.steps)
        parts << PhaseTypeToString(step.phase).mid(10) + QLatin1Char('@') + QString::number(step.page);
    return parts.join(QLatin1Char(' '));
}

class GameStartE2e : public ::testing::Test {
protected:
    void Prepare(GameServicesScenario scenario = Scenario())
    {
        m_e2e = std::make_unique<LauncherE2e>(std::move(scenario));
        ASSERT_TRUE(m_e2e->Ready()) << m_e2e->Error().toStdString();
        TempInstall& install = m_e2e->Install();
        ASSERT_TRUE(GameClientStandIn::InstallAs(m_e2e->ProgramDir() + QStringLiteral("/nimraclient")));
        ASSERT_TRUE(install.WriteFile(m_e2e->ProgramDir() + QStringLiteral("/eula.html"), "<p>Agree.</p>"));
        // Past the first run, pre-caching off, the launcher
        // closing after the start, the agreement acknowledged already.
        ASSERT_TRUE(m_e2e->SeedSettings("KeepLauncherOpen=false\n"));
        UserSettings::SetAgreementAcknowledged(QStringLiteral("bob"), QStringLiteral("eula.html"),
            QFileInfo(m_e2e->ProgramDir() + QStringLiteral("/eula.html")).lastModified());
        UserSettings::Save();
        UserSettings::ResetForTest();
        m_record = install.Root() + QStringLiteral("/client-record.json");
    }

    // Runs the launcher until its loop ends, as the player who chooses W1.
    LauncherE2e::Run RunToTheEnd(const LauncherE2e::ReadyHook& more = {})
    {
        ScopedEnv record("ELD_TEST_GAME_CLIENT_RECORD", m_record.toStdString());
        ScopedEnv password("CORVANE_PASSWORD", kPassword.toStdString());
        return m_e2e->RunUntil(PhaseType_Count, {QStringLiteral("-username"), QStringLiteral("bob")},
            [this, more](Patcher& patcher) {
                Drive(patcher);
                if (more)
                    more(patcher);
            });
    }

    void Drive(Patcher& patcher)
    {
        Ui_Patcher* ui = patcher.m_pUI;
        GameClientStarter* starter = patcher.m_pGameClientStarter;
        QObject::connect(starter, &GameClientStarter::ReportProgress, &patcher,
            [this](const QString& text) { m_statusTexts << text; });
        QObject::connect(starter, &GameClientStarter::ClientLaunched, &patcher, [this] { ++m_launches; });
        // In line: take the number again at once instead of after the
        // queue timer's second.
        // After a failure nothing is taken again: the run is ending.
        QObject::connect(starter, &GameClientStarter::ClientLaunched, &patcher, [this, starter](bool ok) {
            if (!ok) {
                m_failed = true;
                starter->m_loginQueueTimer.stop();
            }
        });
        QObject::connect(
            starter, &GameClientStarter::ReportLoginQueueStatus, &patcher,
            [this, starter] {
                if (m_failed || !starter->m_loginQueueTimer.isActive())
                    return;
                starter->m_loginQueueTimer.stop();
                starter->DoStartClient_TakeANumber();
            },
            Qt::QueuedConnection);
        // The world's choice, once the page, the row and its status are there.
        const auto choose = [this, ui, &patcher] {
            if (m_chosen || ui->swFlow->currentWidget() != ui->pageWorldSelect)
                return;
            const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
            const int index = response != nullptr ? response->FindWorldIndex(QStringLiteral("W1")) : -1;
            if (index < 0 || !response->GetWorld(index).m_status.IsAvailable())
                return;
            QTreeWidget* tree = ui->treWorldSelection;
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                if (tree->topLevelItem(row)->data(0, Qt::UserRole).toString() != QLatin1String("W1"))
                    continue;
                tree->setCurrentItem(tree->topLevelItem(row));
                if (!ui->launchClientButton->isEnabled())
                    return;
                m_chosen = true;
                m_worldPageWasCurrent =
                    patcher.m_pPhaseManager->GetCurrentPhaseType() == PhaseType_WorldSelect;
                ui->launchClientButton->click();
                return;
            }
        };
        QObject::connect(ui->swFlow, &QStackedWidget::currentChanged, &patcher, choose, Qt::QueuedConnection);
        QObject::connect(ui->treWorldSelection->model(), &QAbstractItemModel::rowsInserted, &patcher, choose,
            Qt::QueuedConnection);
        QObject::connect(ui->treWorldSelection->model(), &QAbstractItemModel::dataChanged, &patcher, choose,
            Qt::QueuedConnection);
        QObject::connect(
            Config::GetInstance(), &Config::onWorldStatusIsUpToDate, &patcher, choose, Qt::QueuedConnection);
    }

    // Ends the loop once the game start has failed (the window stays open).
    static LauncherE2e::ReadyHook EndOnFailedStart(QString* status)
    {
        return [status](Patcher& patcher) {
            QObject::connect(
                patcher.m_pGameClientStarter, &GameClientStarter::ClientLaunched, &patcher,
                [status, &patcher](bool ok) {
                    if (ok)
                        return;
                    *status = patcher.m_pUI->temporaryStatusMessage->text();
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
        };
    }

    QStringList Journal() const
    {
        QStringList kinds;
        for (const OperatorRequest& request : m_e2e->Operator().Journal())
            kinds << Kind(request);
        return kinds;
    }

    TrustTestCa m_trust;
    ScriptedPrompter m_prompter;
    std::unique_ptr<LauncherE2e> m_e2e;
    QString m_record;
    QStringList m_statusTexts;
    int m_launches = 0;
    bool m_chosen = false;
    bool m_failed = false;
    bool m_worldPageWasCurrent = false;
};

TEST_F(GameStartE2e, FromTheStartToTheStartedGameClient)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const LauncherE2e::Run run = RunToTheEnd();

    // 5: the loop ended by itself with 0, without a box.
    EXPECT_FALSE(run.timedOut) << PhasesAndPages(run).toStdString();
    EXPECT_EQ(run.loopResult, 0);
    EXPECT_TRUE(m_prompter.Boxes().empty()) << m_prompter.Boxes().front().text.toStdString();
    EXPECT_TRUE(m_worldPageWasCurrent);

    // 1: the phases, each with its page (0 Init, 2 Download, 3 PreReqs, 9
    // world selection, 10 login queue); the agreements and the sole
    // subscription are passed without a page of their own.
    EXPECT_EQ(PhasesAndPages(run),
        QStringLiteral("Datacenter@3 Download@2 RawDownload@3 PreCache@0 Authentication@0 Subscription@0 "
                       "WorldSelect@9 EULA@9 LoginQueue@10 Launch@0"));

    // 2: what the operator was asked, in order; the status only while the
    // world page was current (between the login and the first take).
    QStringList journal = Journal();
    const int login = journal.indexOf(QStringLiteral("LoginAccount"));
    const int firstTake = journal.indexOf(QStringLiteral("TakeANumber"));
    ASSERT_GE(login, 0) << journal.join(" | ").toStdString();
    ASSERT_GT(firstTake, login);
    QStringList between = journal.mid(login + 1, firstTake - login - 1);
    EXPECT_FALSE(between.isEmpty());
    EXPECT_EQ(between.count(QStringLiteral("status")), between.size()) << between.join(" | ").toStdString();
    QStringList expected = {QStringLiteral("POST /GLS.DataCenterServer/Service.asmx"),
        QStringLiteral("GET /config/launcher.config"),
        QStringLiteral("GET /cdn/1.0.0/en_lowres_download_list.xml"),
        QStringLiteral("GET /cdn/raw_files.xml"), QStringLiteral("GET /cdn/prerequisites.xml"),
        QStringLiteral("LoginAccount")};
    expected += between;
    expected += {QStringLiteral("TakeANumber"), QStringLiteral("TakeANumber"), QStringLiteral("TakeANumber")};
    EXPECT_EQ(journal, expected);

    // 3: one start of the stand-in, with the arguments of the template.
    EXPECT_EQ(m_launches, 1);
    GameClientStandIn::Record seen;
    ASSERT_TRUE(GameClientStandIn::WaitForRecord(m_record, seen, 0));
    const std::vector<OperatorRequest> takes =
        GameServicesFixture::RequestsTo(m_e2e->Operator(), GameServicesFixture::kLoginQueuePath);
    ASSERT_EQ(takes.size(), 3u);
    const bool second = takes.back().body.find("queues%2Fb") != std::string::npos;
    ASSERT_TRUE(second || takes.back().body.find("queues%2Fa") != std::string::npos) << takes.back().body;
    EXPECT_EQ(seen.arguments,
        (QStringList{QStringLiteral("-a"), QStringLiteral("Gold Plan"), QStringLiteral("-h"),
            second ? QStringLiteral("10.0.0.2:9000") : QStringLiteral("10.0.0.1:9000"),
            QStringLiteral("--glsticketdirect"), kTicket, QStringLiteral("--chatserver"),
            QStringLiteral("chat.example:2900"), QStringLiteral("--language"), QStringLiteral("English")}));
    EXPECT_EQ(seen.workingFolder, QFileInfo(m_e2e->ProgramDir()).canonicalFilePath());

    // 4: the password only in the LoginAccount body; the ticket not in the log.
    const TempInstall& install = m_e2e->Install();
    const QString log =
        QString::fromUtf8(install.ReadFile(install.LogDir() + QStringLiteral("/NimraLauncher.log")));
    const QString settings = QString::fromUtf8(install.ReadFile(install.SettingsPath()));
    ASSERT_FALSE(log.isEmpty());
    ASSERT_FALSE(settings.isEmpty());
    EXPECT_FALSE(log.contains(kTicket));
    const std::vector<std::string> lines = m_e2e->Operator().JournalLines();
    const std::vector<OperatorRequest> requests = m_e2e->Operator().Journal();
    ASSERT_EQ(lines.size(), requests.size());
    for (const QString& form : LauncherE2e::SecretForms(kPassword)) {
        SCOPED_TRACE(form.toStdString());
        for (size_t i = 0; i < requests.size(); ++i) {
            if (Kind(requests[i]) != QLatin1String("LoginAccount")) {
                EXPECT_FALSE(QString::fromStdString(lines[i]).contains(form)) << lines[i];
            }
        }
        EXPECT_FALSE(log.contains(form));
        EXPECT_FALSE(run.stderrText.contains(form));
        EXPECT_FALSE(settings.contains(form));
        for (const QString& text : m_statusTexts)
            EXPECT_FALSE(text.contains(form)) << text.toStdString();
        for (const QString& argument : seen.arguments)
            EXPECT_FALSE(argument.contains(form)) << argument.toStdString();
        for (auto it = seen.environment.begin(); it != seen.environment.end(); ++it)
            EXPECT_FALSE(it.value().contains(form)) << it.key().toStdString();
    }
    EXPECT_TRUE(QString::fromStdString(requests.at(login).body).contains(kPassword.toHtmlEscaped()));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(install.SettingsPath()) & (others | QFile::ReadOwner | QFile::WriteOwner),
        QFile::ReadOwner | QFile::WriteOwner);
}

TEST_F(GameStartE2e, AnUntrustedLoginServiceLeavesTheLoginPage)
{
    // The login service on a second operator whose certificate no one vouches for.
    GameServicesScenario untrustedScenario;
    untrustedScenario.tlsCert = "untrusted-server";
    untrustedScenario.accounts = Scenario().accounts;
    testsupport::TestOperator untrusted(
        GameServicesScenarioJson(untrustedScenario, TrustTestCa::FixtureDir().toStdString()));
    GameServicesScenario scenario = Scenario();
    scenario.authServer = untrusted.TlsUrl(GameServicesFixture::kLoginPath);
    ASSERT_NO_FATAL_FAILURE(Prepare(scenario));

    QString status;
    bool loginPage = false;
    const LauncherE2e::Run run = RunToTheEnd([&](Patcher& patcher) {
        QObject::connect(
            patcher.m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, &patcher,
            [&](bool ok) {
                if (ok)
                    return;
                status = patcher.m_pUI->temporaryStatusMessage->text();
                loginPage = patcher.m_pUI->swFlow->currentWidget() == patcher.m_pUI->pageLogin &&
                    patcher.m_pPhaseManager->GetCurrentPhaseType() == PhaseType_Authentication;
                QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    });
    EXPECT_FALSE(run.timedOut) << PhasesAndPages(run).toStdString();
    EXPECT_TRUE(loginPage);
    EXPECT_FALSE(status.isEmpty());
    EXPECT_FALSE(Journal().contains(QStringLiteral("TakeANumber")));
    EXPECT_FALSE(QFileInfo::exists(m_record));
}

TEST_F(GameStartE2e, FailedStartsShowTheBoxAndStartNothing)
{
    const struct {
        const char* name;
        std::string launcherConfig;
        std::string takes;
    } rows[] = {
        {"a program outside the folder", R"(, "GameClient.WIN32.Filename": "../x")", ""},
        {"a refused number", "", R"(, "takes": [{"hresult": "80004005"}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GameServicesScenario scenario = Scenario();
        scenario.launcherConfig += row.launcherConfig;
        if (!row.takes.empty())
            scenario.loginQueue = R"({"queue_number": 26, "now_serving": 16, "step": 8)" + row.takes + "}";
        ASSERT_NO_FATAL_FAILURE(Prepare(scenario));
        const size_t boxesBefore = m_prompter.Boxes().size();
        m_chosen = false;
        m_failed = false;
        QString status;
        const LauncherE2e::Run run = RunToTheEnd(EndOnFailedStart(&status));
        EXPECT_FALSE(run.timedOut) << PhasesAndPages(run).toStdString();
        QStringList boxes;
        for (size_t i = boxesBefore; i < m_prompter.Boxes().size(); ++i)
            boxes << m_prompter.Boxes()[i].text;
        ASSERT_EQ(m_prompter.Boxes().size(), boxesBefore + 1) << boxes.join(" | ").toStdString();
        EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("Failed to launch client"));
        EXPECT_FALSE(QFileInfo::exists(m_record)) << "nothing started";
        EXPECT_FALSE(status.isEmpty()) << "the status line says why";
    }
}

TEST_F(GameStartE2e, AClientThatEndsAtOnceLeavesTheGameIsRunningPage)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // Kept open with one instance: the launcher watches the client it
    // started. The stand-in ends as soon as it has written its record.
    UserSettings::SetKeepLauncherOpen(true);
    UserSettings::SetAllowMultipleInstances(false);
    UserSettings::Save();
    UserSettings::ResetForTest();
    bool runningPage = false;
    bool worldPageAgain = false;
    const LauncherE2e::Run run = RunToTheEnd([&](Patcher& patcher) {
        auto* phase =
            static_cast<Phase_GameIsRunning*>(patcher.m_pPhaseManager->GetPhase(PhaseType_GameIsRunning));
        phase->SetClientAppearTimeout(1000);
        Ui_Patcher* ui = patcher.m_pUI;
        QObject::connect(
            ui->swFlow, &QStackedWidget::currentChanged, &patcher, [&runningPage, &worldPageAgain, ui] {
                if (ui->swFlow->currentWidget() == ui->pageGameIsRunning)
                    runningPage = true;
                // Past the game: the login (the password is still on the
                // page, so it logs in at once) and the world page again.
                if (runningPage && ui->swFlow->currentWidget() == ui->pageWorldSelect) {
                    worldPageAgain = true;
                    QCoreApplication::exit(0);
                }
            });
    });
    EXPECT_FALSE(run.timedOut) << PhasesAndPages(run).toStdString();
    EXPECT_TRUE(runningPage);
    EXPECT_TRUE(worldPageAgain) << PhasesAndPages(run).toStdString();
    EXPECT_EQ(m_launches, 1);
    GameClientStandIn::Record seen;
    EXPECT_TRUE(GameClientStandIn::WaitForRecord(m_record, seen, 0)) << "the stand-in ran";
    const QString steps = PhasesAndPages(run);
    const int running = steps.indexOf(QStringLiteral("GameIsRunning@"));
    ASSERT_GE(running, 0) << steps.toStdString();
    EXPECT_GT(steps.indexOf(QStringLiteral("Authentication@"), running), running) << steps.toStdString();
    EXPECT_TRUE(m_prompter.Boxes().empty());
}

} // namespace

// The launch phases from the start to the login with a real main window, its
// form and phase machine: the data centre and configuration come from the
// test operator, the patch and download flows are scripted (ScriptedFlows).
// Timers are fired, never waited for.

#include "LauncherE2e.h"
#include "MessageRecorder.h"
#include "ScriptedFlows.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Phase_GameIsRunning.h"
#include "app/Phase_PreCache.h"
#include "app/Phase_Update.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/UserSettings.h"
#include "patching/DatPreCacher.h"
#include "services/GLSDataCenterServer.h"
#include "testsupport/PeakMemory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace {

enum Page {
    kInit = 0,
    kGameIsRunning = 1,
    kDownload = 2,
    kPreReqs = 3,
    kPatching = 4,
    kPreCache = 5,
    kLogin = 6
};

class Phases : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        m_oldCurrent = QDir::currentPath();
    }
    void TearDown() override
    {
        m_patcher.reset();
        m_config.reset();
        QDir::setCurrent(m_oldCurrent);
        SetTestArguments({});
        m_e2e.reset();
    }

    // A fresh install against an operator playing `scenario`; `settings`:
    // more [Launcher] lines of the player settings; `arguments`: the command
    // line after "-nosplash". The window starts its phases in Initialize.
    // `configEntries`: more local configuration entries (XML add elements;
    // a later one overrides an earlier one of the same key).
    void Start(const GameServicesScenario& scenario = GameServicesScenario(),
        const QByteArray& settings = QByteArray(), const QStringList& arguments = QStringList(),
        const QByteArray& configEntries = QByteArray())
    {
        m_e2e = std::make_unique<LauncherE2e>(scenario);
        ASSERT_TRUE(m_e2e->Ready()) << m_e2e->Error().toStdString();
        ASSERT_TRUE(m_e2e->SeedSettings(settings));
        if (!configEntries.isEmpty()) {
            ASSERT_TRUE(m_e2e->WriteLocalConfig(configEntries));
        }
        SetTestArguments(QStringList{QStringLiteral("-nosplash")} + arguments);
        QDir::setCurrent(m_e2e->ProgramDir());
        m_config = std::make_unique<Config>(m_e2e->ProgramDir());
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->SetFlowFactory(m_flows.Factory());
        ASSERT_TRUE(m_patcher->Initialize(&TestApplication()));
        m_loadingText = Ui().lblPreReqs->text();
        m_startPage = Ui().swFlow->currentIndex();
        QObject::connect(Ui().swFlow, &QStackedWidget::currentChanged, m_patcher.get(), [this](int page) {
            m_pages << page;
            m_phaseAtPage << Current();
            if (m_onPage)
                m_onPage(page);
        });
    }

    Ui_Patcher& Ui() const { return *m_patcher->m_pUI; }
    PhaseManager& Manager() const { return *m_patcher->m_pPhaseManager; }
    PhaseType Current() const { return Manager().GetCurrentPhaseType(); }
    bool WaitForPhase(PhaseType type)
    {
        return WaitUntil([&] { return Current() == type; });
    }
    // Through the data centre to the download phase, whose flow then completes.
    void ReachRawDownload()
    {
        ASSERT_TRUE(WaitForPhase(PhaseType_Download));
        ASSERT_NE(m_flows.LastDownload(), nullptr);
        m_flows.LastDownload()->Complete();
        ASSERT_EQ(Current(), PhaseType_RawDownload);
    }
    // The texts of the labels the player sees on the page swFlow shows.
    QString ShownPageText() const
    {
        QStringList texts;
        for (const QLabel* label : Ui().swFlow->currentWidget()->findChildren<QLabel*>()) {
            if (label->isVisible())
                texts << label->text();
        }
        return texts.join(QLatin1Char('\n'));
    }
    int DataCentreRequests() const
    {
        return static_cast<int>(
            GameServicesFixture::RequestsTo(m_e2e->Operator(), GameServicesFixture::kDataCenterPath).size());
    }

    ScriptedPrompter m_prompter;
    ScriptedFlows m_flows;
    std::unique_ptr<LauncherE2e> m_e2e;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Patcher> m_patcher;
    QString m_oldCurrent;
    QString m_loadingText;
    int m_startPage = -1;
    QList<int> m_pages;
    QList<PhaseType> m_phaseAtPage;
    std::function<void(int)> m_onPage;
};

TEST_F(Phases, FromTheStartToTheLoginInOrder)
{
    Start();
    EXPECT_EQ(Current(), PhaseType_Datacenter);
    EXPECT_EQ(m_startPage, kPreReqs);
    EXPECT_EQ(m_loadingText, QStringLiteral("Loading launcher configuration"));

    ASSERT_TRUE(WaitForPhase(PhaseType_Download));
    ScriptedDownloadFlow* download = m_flows.LastDownload();
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->goCalls, 1);
    EXPECT_TRUE(m_flows.rawFlows.isEmpty());
    download->Complete();
    ASSERT_EQ(Current(), PhaseType_RawDownload);
    ScriptedRawDownloadFlow* raw = m_flows.LastRaw();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->goCalls, 1);
    raw->Complete();
    // Update ("DisablePatch" absent) and PreCache (off) are passed over.
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_TRUE(m_flows.patchFlows.isEmpty());

    // The login phase shows its page (no account was given).
    EXPECT_EQ(m_pages, (QList<int>{kInit, kDownload, kInit, kPreReqs, kInit, kLogin}));
    EXPECT_EQ(m_phaseAtPage,
        (QList<PhaseType>{PhaseType_Download, PhaseType_Download, PhaseType_RawDownload,
            PhaseType_RawDownload, PhaseType_PreCache, PhaseType_Authentication}));
    // Init and GameIsRunning held (configuration current, several instances allowed).
    EXPECT_TRUE(Manager().IsPhaseSatisfied(PhaseType_Init));
    EXPECT_TRUE(Manager().IsPhaseSatisfied(PhaseType_GameIsRunning));
    EXPECT_EQ(DataCentreRequests(), 1);
}

TEST_F(Phases, DisablePatchIsDecidedAtEveryCurrentConfiguration)
{
    struct Case {
        const char* name;
        std::string config; // launcher_config members
        QStringList arguments;
        bool patches;
    };
    const Case cases[] = {
        {"absent", "", {}, false},
        {"TRUE", R"(, "DisablePatch": "TRUE")", {}, false},
        {"false", R"(, "DisablePatch": "false")", {}, true},
        {"false with -DISABLEPATCH", R"(, "DisablePatch": "false")", {QStringLiteral("-DISABLEPATCH")},
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_flows = ScriptedFlows();
        m_pages.clear();
        GameServicesScenario scenario;
        scenario.launcherConfig = c.config;
        Start(scenario, QByteArray(), c.arguments);
        ReachRawDownload();
        m_flows.LastRaw()->Complete();
        auto* update = static_cast<Phase_Update*>(Manager().GetPhase(PhaseType_Update));
        EXPECT_EQ(update->IsPatchingDisabled(), !c.patches);
        if (c.patches) {
            EXPECT_EQ(Current(), PhaseType_Update);
            ASSERT_EQ(m_flows.patchFlows.size(), 1);
            EXPECT_EQ(m_flows.LastPatch()->goCalls, 1);
            EXPECT_EQ(Ui().swFlow->currentIndex(), kPatching);
            // Decided again when the configuration is announced again.
            Config::SetValue(QStringLiteral("DisablePatch"), QStringLiteral("True"), false);
            emit Config::GetInstance()->onConfigIsUpToDate();
            EXPECT_TRUE(update->IsPatchingDisabled());
            Manager().OnAdvanceToNextPhase();
            EXPECT_EQ(Current(), PhaseType_Authentication);
        } else {
            EXPECT_EQ(Current(), PhaseType_Authentication);
            EXPECT_TRUE(m_flows.patchFlows.isEmpty());
        }
        TearDown();
    }
}

TEST_F(Phases, TheUpdatePhaseEndsWithARunThatHadNothingToPatchAndStaysAfterAFailure)
{
    GameServicesScenario scenario;
    scenario.launcherConfig = R"(, "DisablePatch": "false")";
    Start(scenario);
    ReachRawDownload();
    m_flows.LastRaw()->Complete();
    ASSERT_EQ(Current(), PhaseType_Update);

    QList<bool> completions;
    QObject::connect(
        m_patcher.get(), &Patcher::AllPatchingComplete, m_patcher.get(), [&](bool ok) { completions << ok; });
    m_flows.LastPatch()->Fail(QStringLiteral("x"));
    EXPECT_EQ(completions, QList<bool>{false});
    EXPECT_EQ(Current(), PhaseType_Update);
    ASSERT_EQ(Ui().treOverallProgress->topLevelItemCount(), 1);
    EXPECT_EQ(Ui().treOverallProgress->topLevelItem(0)->text(0), QStringLiteral("Retry"));
    EXPECT_EQ(Ui().patchErrorDetail->text(), QStringLiteral("x"));

    // The retry's run (what the count-down's end does) has nothing to patch.
    m_patcher->Go();
    ASSERT_EQ(m_flows.patchFlows.size(), 2);
    m_flows.LastPatch()->Complete();
    EXPECT_EQ(completions, (QList<bool>{false, true}));
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_TRUE(m_patcher->IsPatchingComplete());
    EXPECT_EQ(m_flows.LastPatch()->disconnectCalls, 1);
}

TEST_F(Phases, LeavingTheDownloadWhileItWorksResetsItAndSkippingRawDownloadsStartsNone)
{
    Start(GameServicesScenario(), QByteArray(), {QStringLiteral("-SkipRawDownload")});
    ASSERT_TRUE(WaitForPhase(PhaseType_Download));
    ScriptedDownloadFlow* download = m_flows.LastDownload();
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(m_patcher->IsDownloadInProgress());

    // The window sets another phase while the download works.
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_Init));
    EXPECT_EQ(download->resetCalls, 1);
    EXPECT_TRUE(m_patcher->IsDownloadFailed());
    Manager().OnAdvanceToNextPhase();
    // Download counts as done; the raw flow is made, never started, and the
    // raw phase is left at once.
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_EQ(m_flows.downloadFlows.size(), 1);
    ASSERT_EQ(m_flows.rawFlows.size(), 1);
    EXPECT_EQ(m_flows.LastRaw()->goCalls, 0);
    EXPECT_EQ(m_pages.count(kDownload), 1);
    EXPECT_TRUE(Ui().btnLanguage->isEnabled());
}

TEST_F(Phases, TheGameIsRunningPhaseWaitsForTheClientToComeAndGo)
{
    Start(GameServicesScenario(), "AllowMultipleInstances=false\n");
    ReachRawDownload();
    m_flows.LastRaw()->Complete();
    ASSERT_EQ(Current(), PhaseType_Authentication);

    // After a game start that keeps the launcher open.
    qint64 client = 0;
    m_patcher->m_gameClientProbe = [&] { return client; };
    m_patcher->m_bClientLaunched = true;
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_GameIsRunning));
    auto* phase = static_cast<Phase_GameIsRunning*>(Manager().GetPhase(PhaseType_GameIsRunning));
    QTimer& tick = phase->Timer();
    EXPECT_TRUE(tick.isActive());
    EXPECT_EQ(tick.interval(), 500);
    EXPECT_FALSE(tick.isSingleShot());
    EXPECT_EQ(Ui().swFlow->currentIndex(), kGameIsRunning);

    auto fire = [&] { QMetaObject::invokeMethod(&tick, "timeout"); };
    fire(); // not seen yet
    EXPECT_EQ(Current(), PhaseType_GameIsRunning);
    EXPECT_TRUE(m_patcher->m_bClientLaunched);
    client = 4242;
    fire(); // seen: the flag is cleared, the phase still waits
    EXPECT_EQ(Current(), PhaseType_GameIsRunning);
    EXPECT_FALSE(m_patcher->m_bClientLaunched);
    fire(); // still running
    EXPECT_EQ(Current(), PhaseType_GameIsRunning);
    client = 0;
    fire(); // gone
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_FALSE(tick.isActive());

    // A client that ends before it is ever seen: once its time to appear
    // has passed, the phase counts it as gone.
    MessageRecorder messages;
    phase->SetClientAppearTimeout(300);
    m_patcher->m_bClientLaunched = true;
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_GameIsRunning));
    fire();
    EXPECT_EQ(Current(), PhaseType_GameIsRunning) << "within its time to appear";
    EXPECT_TRUE(m_patcher->m_bClientLaunched);
    EXPECT_TRUE(WaitUntil([&] { return Current() == PhaseType_Authentication; }, 5000))
        << "the tick went on and found the time passed";
    EXPECT_FALSE(m_patcher->m_bClientLaunched);
    EXPECT_EQ(Ui().swFlow->currentIndex(), kLogin);
    EXPECT_FALSE(tick.isActive());
    EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QStringLiteral("was not seen within")).size(), 1);
}

// The pre-cache phase with the real pre-cacher over a small archive of
// `pages` pages in the program folder, held after its first page.
class PreCachePhase : public Phases {
protected:
    static constexpr int kPages = 3;

    void StartHeld()
    {
        Start(GameServicesScenario(), "PreCache=true\n");
        const long pageSize = sysconf(_SC_PAGESIZE);
        ASSERT_TRUE(m_e2e->Install().WriteFile(m_e2e->ProgramDir() + QStringLiteral("/client_gamelogic.dat"),
            QByteArray(int(kPages * pageSize), 'd')));
        ReachRawDownload();
        m_phase = static_cast<Phase_PreCache*>(Manager().GetPhase(PhaseType_PreCache));
        m_phase->GetPreCacher()->HoldAfterFirstPage();
        QProgressBar* bar = Ui().prgPreCache;
        bar->setRange(0, 100);
        bar->setValue(50);
        m_onPage = [this, bar](int page) {
            if (page == kPreCache)
                m_busyRange = {bar->minimum(), bar->maximum()};
        };
        m_flows.LastRaw()->Complete();
        ASSERT_EQ(Current(), PhaseType_PreCache);
        ASSERT_TRUE(m_phase->GetPreCacher()->WaitUntilHeld(10000));
    }

    Phase_PreCache* m_phase = nullptr;
    QPair<int, int> m_busyRange{-1, -1};
};

TEST_F(PreCachePhase, ShowsItsProgressAndAdvancesWhenItEnds)
{
    StartHeld();
    QProgressBar* bar = Ui().prgPreCache;
    EXPECT_EQ(m_busyRange, qMakePair(0, 0));
    EXPECT_EQ(Ui().swFlow->currentIndex(), kPreCache);
    // The pass's Range reaches the bar (queued from its thread), and so does
    // a Progress report.
    ASSERT_TRUE(WaitUntil([&] { return bar->maximum() == kPages; }));
    emit m_phase->GetPreCacher()->Progress(2);
    EXPECT_EQ(bar->value(), 2);
    EXPECT_EQ(Current(), PhaseType_PreCache);
    EXPECT_FALSE(m_phase->IsSatisfied());

    // The pass ends (finished): done, and the machine advances.
    m_phase->GetPreCacher()->ReleaseHold();
    ASSERT_TRUE(WaitForPhase(PhaseType_Authentication));
    EXPECT_TRUE(m_phase->IsSatisfied());
    EXPECT_EQ(m_phase->GetPreCacher()->PagesRead(), quint64(kPages));
}

TEST_F(PreCachePhase, ClosingTheWindowDuringAPassEndsTheLoopWithZero)
{
    StartHeld();
    EXPECT_EQ(m_phase->GetPreCacher()->PagesRead(), 1u);
    // Closing the last window ends the loop (Qt's quit on the last window).
    QTimer::singleShot(0, m_patcher.get(), [&] { m_patcher->close(); });
    QTimer safety; // only a loop that does not end meets it
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(kLoopNotEnded); });
    safety.start(10000);
    EXPECT_EQ(TestApplication().exec(), 0);
    safety.stop();
    // The held pass stops when the phases go with the window; no abort.
    m_patcher.reset();
    SUCCEED();
}

TEST_F(Phases, PreCachingOffIsPassedOverAtOnce)
{
    Start();
    ReachRawDownload();
    m_flows.LastRaw()->Complete();
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_TRUE(Manager().IsPhaseSatisfied(PhaseType_PreCache));
    EXPECT_FALSE(m_pages.contains(kPreCache));
}

TEST_F(Phases, OnceQuittingTheRestartingPhaseStaysCurrent)
{
    Start();
    ASSERT_TRUE(WaitForPhase(PhaseType_Download));
    m_patcher->SetQuitting();
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Restarting);
    m_flows.LastDownload()->Complete();
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Restarting);
    EXPECT_EQ(Current(), PhaseType_Restarting);
}

TEST_F(Phases, AFailedDataCentreRequestIsRetriedAndTheMachineMovesOn)
{
    GameServicesScenario scenario;
    scenario.dataCenterFaults = R"([{"status": 500, "times": 1}])";
    MessageRecorder messages;
    Start(scenario);
    QTimer& retry = m_patcher->m_dataCenterRetryTimer;
    ASSERT_TRUE(WaitUntil([&] { return retry.isActive(); }));
    EXPECT_EQ(retry.interval(), 30000);
    EXPECT_TRUE(retry.isSingleShot());
    const QString status = ShownPageText();
    EXPECT_TRUE(status.contains(QStringLiteral("Trying again in 30 seconds."))) << status.toStdString();
    EXPECT_EQ(messages.Texts(QtCriticalMsg).filter(QStringLiteral("Patcher::OnDataCenterError> ")).size(), 1);
    // No advance without a reply.
    TestApplication().processEvents();
    EXPECT_EQ(Current(), PhaseType_Datacenter);
    EXPECT_EQ(DataCentreRequests(), 1);

    QMetaObject::invokeMethod(&retry, "timeout");
    ASSERT_TRUE(WaitForPhase(PhaseType_Download));
    EXPECT_EQ(DataCentreRequests(), 2);
    EXPECT_FALSE(retry.isActive());
}

TEST_F(Phases, WithNoServerTheShownPageSaysWhyAndCountsDown)
{
    // Nothing listens on port 1 of the loopback: the connection is refused.
    Start(GameServicesScenario(), QByteArray(), QStringList(),
        "<add key=\"Launcher.DataCenterService.GLS\" "
        "value=\"http://127.0.0.1:1/GLS.DataCenterServer/Service.asmx\" />");
    QTimer& retry = m_patcher->m_dataCenterRetryTimer;
    ASSERT_TRUE(WaitUntil([&] { return retry.isActive(); }));
    EXPECT_EQ(Current(), PhaseType_Datacenter);
    EXPECT_TRUE(m_patcher->isVisible());
    EXPECT_EQ(Ui().swFlow->currentIndex(), kPreReqs);
    QString shown = ShownPageText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Connection refused"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Trying again in 30 seconds."))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Loading launcher configuration"))) << shown.toStdString();
    // The count-down follows the clock.
    EXPECT_TRUE(WaitUntil(
        [&] { return ShownPageText().contains(QStringLiteral("Trying again in 29 seconds.")); }, 5000))
        << ShownPageText().toStdString();

    // The same error on another page with a status line lands there.
    Ui().swFlow->setCurrentWidget(Ui().pageDownload);
    emit m_patcher->m_pDataCenterServer->ErrorResponse(QStringLiteral("Host unreachable"));
    shown = ShownPageText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Host unreachable"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Trying again in"))) << shown.toStdString();
}

// The text of a failed data-centre request comes from the server: Qt's error
// text for an HTTP error holds the status line's reason phrase, and the
// shown page's status label (and the splash screen) take a text whose first
// line holds a known tag for markup. A reason phrase "<img src=...>" then
// makes the label load that picture: a data: address decoded on the GUI
// thread (a 35-byte GIF of a 16000 x 16000 screen: a gigabyte), or any local
// file read whole at each layout (with "/dev/zero", 2 GB and 12 s frozen,
// again at each second of the count-down). The picture door sees none of it.
TEST_F(Phases, AServersReasonPhraseIsShownAsTextNotLoadedAsMarkup)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString large = folder.filePath(QStringLiteral("large"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64{256} * 1024 * 1024)); // sparse
    }
    const struct {
        const char* name;
        QByteArray reason;
    } cases[] = {
        {"a picture in a data: address",
            "<img src=\"data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=\">"},
        {"a local file", "<img src=\"" + large.toUtf8() + "\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A data centre that answers every request with 503 and the reason phrase.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &c] {
                    (void)socket->readAll(); // whatever was asked
                    socket->write(
                        "HTTP/1.1 503 " + c.reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
        const testsupport::PeakMemory peak;
        QElapsedTimer clock;
        clock.start();
        Start(GameServicesScenario(), QByteArray(), QStringList(),
            "<add key=\"Launcher.DataCenterService.GLS\" value=\"http://127.0.0.1:" +
                QByteArray::number(server.serverPort()) + "/GLS.DataCenterServer/Service.asmx\" />");
        QTimer& retry = m_patcher->m_dataCenterRetryTimer;
        ASSERT_TRUE(WaitUntil([&] { return retry.isActive(); }, 60000));
        // The page as the player sees it, painted.
        EXPECT_FALSE(m_patcher->grab().isNull());
        EXPECT_TRUE(ShownPageText().contains(QStringLiteral("server replied")))
            << ShownPageText().toStdString();
        EXPECT_LT(clock.elapsed(), 3000);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
        }
        m_patcher.reset();
        m_config.reset();
    }
}

} // namespace

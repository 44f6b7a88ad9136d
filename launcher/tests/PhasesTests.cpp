// The launch phases from the start to the login with a real main window, its
// form and phase machine: the data centre and configuration come from the
// test operator, the patch and download flows are scripted (ScriptedFlows).
// Timers are fired, never waited for.

#include "LauncherE2e.h"
#include "MessageRecorder.h"
#include "ScriptedFlows.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "core/DatPreCacher.h"
#include "core/Patcher.h"
#include "core/PhaseManager.h"
#include "core/Phase_GameIsRunning.h"
#include "core/Phase_PreCache.h"
#include "core/Phase_Update.h"
#include "core/UIFlow.h"
#include "core/UserSettings.h"
#include "forms/Ui_Patcher.h"
#include "services/GLSDataCenterServer.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

enum Page {
    kInit = 0,
    kGameIsRunning = 1,
    kDownload = 2,
    kPreReqs = 3,
    kPatching = 4,
    kPreCache = 5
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
    void Start(const GameServicesScenario& scenario = GameServicesScenario(),
        const QByteArray& settings = QByteArray(), const QStringList& arguments = QStringList())
    {
        m_e2e = std::make_unique<LauncherE2e>(scenario);
        ASSERT_TRUE(m_e2e->Ready()) << m_e2e->Error().toStdString();
        ASSERT_TRUE(m_e2e->SeedSettings(settings));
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

    EXPECT_EQ(m_pages, (QList<int>{kInit, kDownload, kInit, kPreReqs, kInit}));
    EXPECT_EQ(m_phaseAtPage,
        (QList<PhaseType>{PhaseType_Download, PhaseType_Download, PhaseType_RawDownload,
            PhaseType_RawDownload, PhaseType_PreCache}));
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
}

TEST_F(Phases, PreCachingShowsItsProgressAndAdvancesWhenItEnds)
{
    Start(GameServicesScenario(), "PreCache=true\n");
    ASSERT_TRUE(m_e2e->Install().WriteFile(
        m_e2e->ProgramDir() + QStringLiteral("/client_gamelogic.dat"), QByteArray(3 * 4096, 'd')));
    ReachRawDownload();
    auto* phase = static_cast<Phase_PreCache*>(Manager().GetPhase(PhaseType_PreCache));
    QProgressBar* bar = Ui().prgPreCache;
    bar->setRange(0, 100);
    bar->setValue(50);
    int busyMin = -1;
    int busyMax = -1;
    m_onPage = [&](int page) {
        if (page != kPreCache)
            return;
        busyMin = bar->minimum();
        busyMax = bar->maximum();
        // The pre-cacher's reports reach the bar.
        emit phase->GetPreCacher()->Range(0, 3);
        emit phase->GetPreCacher()->Progress(2);
    };
    m_flows.LastRaw()->Complete();
    EXPECT_EQ(Current(), PhaseType_PreCache);
    EXPECT_EQ(busyMin, 0);
    EXPECT_EQ(busyMax, 0);
    EXPECT_EQ(bar->maximum(), 3);
    EXPECT_EQ(bar->value(), 2);
    EXPECT_EQ(Ui().swFlow->currentIndex(), kPreCache);
    // The pass ends (finished), the phase is done and the machine advances.
    ASSERT_TRUE(WaitForPhase(PhaseType_Authentication));
    EXPECT_TRUE(phase->IsSatisfied());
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
    const QString status = Ui().temporaryStatusMessage->text();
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

} // namespace

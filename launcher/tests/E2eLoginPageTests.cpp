// The launcher end to end up to the login, in-process through LauncherMain
// on a temporary install against the test operator (LauncherE2e): the
// phases and pages in order, what the operator was asked, where the
// password must never turn up, and the data-centre retry; and the whole
// patch run through the update phase (PatchRunSetup: the built client
// library with the stand-in dat library, the generator's case) in a process
// of its own, launcher_e2e_login_page_patch_run, as the client library is
// loaded once per process.

#include "LauncherE2e.h"
#include "PatchRunSetup.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "UserFileRights.h"
#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "services/GLSDataCenterServer.h"
#include "standins/StandInControl.h"
#include "testsupport/PrivateShm.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using platform_test::ScopedEnv;

const QString kPassword = QStringLiteral("pa&ss<w0rd x");

QString PagesAndPhases(const LauncherE2e::Run& run)
{
    QStringList parts;
    for (const LauncherE2e::Step& step : run.steps)
        parts << PhaseTypeToString(step.phase) + QLatin1Char('@') + QString::number(step.page);
    return parts.join(QLatin1Char(' '));
}

const QStringList kExpectedJournal = {
    QStringLiteral("POST /GLS.DataCenterServer/Service.asmx"),
    QStringLiteral("GET /config/launcher.config"),
    QStringLiteral("GET /cdn/1.0.0/en_lowres_download_list.xml"),
    QStringLiteral("GET /cdn/raw_files.xml"),
    QStringLiteral("GET /cdn/prerequisites.xml"),
};

TEST(LoginPageE2e, ReachesTheLoginThroughTheDownloadPhasesAndKeepsThePasswordToItself)
{
    LauncherE2e e2e;
    ASSERT_TRUE(e2e.Ready()) << e2e.Error().toStdString();
    ScriptedPrompter prompter;
    ScopedEnv password("CORVANE_PASSWORD", kPassword.toStdString());

    QString loadingText;
    const LauncherE2e::Run run =
        e2e.RunUntil(PhaseType_Authentication, {QStringLiteral("-username"), QStringLiteral("bob")},
            [&](Patcher& patcher) { loadingText = patcher.m_pUI->lblPreReqs->text(); });
    ASSERT_TRUE(run.reached) << PagesAndPhases(run).toStdString();

    // Pages: 0 Init, 2 Download, 3 PreReqs. Init, GameIsRunning and Update
    // are passed over ("DisablePatch" absent disables patching).
    EXPECT_EQ(PagesAndPhases(run),
        QStringLiteral("PhaseType_Datacenter@3 PhaseType_Download@2 PhaseType_RawDownload@3 "
                       "PhaseType_PreCache@0 PhaseType_Authentication@0"));
    EXPECT_EQ(loadingText, QStringLiteral("Loading launcher configuration"));
    // Nothing but the data centre, its configuration and the three lists:
    // no patch-server contact. With the account and password given the
    // login starts at once, so the run may end after its LoginAccount.
    const QString login = QStringLiteral("POST ") + QString::fromStdString(GameServicesFixture::kLoginPath);
    QStringList summary = e2e.JournalSummary();
    if (summary.size() == kExpectedJournal.size() + 1 && summary.last() == login)
        summary.removeLast();
    EXPECT_EQ(summary, kExpectedJournal);
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(prompter.DialogTitles().isEmpty());

    // The LoginAccount request is the only entry that may hold the password.
    const QStringList journal = [&] {
        QStringList lines;
        const std::vector<std::string> raw = e2e.Operator().JournalLines();
        const std::vector<testsupport::OperatorRequest> requests = e2e.Operator().Journal();
        for (size_t i = 0; i < raw.size() && i < requests.size(); ++i) {
            if (requests[i].path != GameServicesFixture::kLoginPath)
                lines << QString::fromStdString(raw[i]);
        }
        return lines;
    }();
    const QString log = QString::fromUtf8(
        e2e.Install().ReadFile(e2e.Install().LogDir() + QStringLiteral("/NimraLauncher.log")));
    const QString settings = QString::fromUtf8(e2e.Install().ReadFile(e2e.Install().SettingsPath()));
    EXPECT_FALSE(log.isEmpty());
    EXPECT_FALSE(settings.isEmpty());
    for (const QString& form : LauncherE2e::SecretForms(kPassword)) {
        for (const QString& line : journal)
            EXPECT_FALSE(line.contains(form)) << form.toStdString() << " in " << line.toStdString();
        EXPECT_FALSE(log.contains(form)) << form.toStdString();
        EXPECT_FALSE(run.stderrText.contains(form)) << form.toStdString();
        EXPECT_FALSE(settings.contains(form)) << form.toStdString();
    }
    // 0600: only the owner reads the player's settings.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(
        QFile::permissions(e2e.Install().SettingsPath()) & (others | QFile::ReadOwner | QFile::WriteOwner),
        QFile::ReadOwner | QFile::WriteOwner);
}

TEST(LoginPageE2e, AFailedDataCentreRequestIsSentAgainAndTheLoginFollows)
{
    GameServicesScenario scenario;
    scenario.dataCenterFaults = R"([{"status": 500, "times": 1}])";
    LauncherE2e e2e(scenario);
    ASSERT_TRUE(e2e.Ready()) << e2e.Error().toStdString();
    ScriptedPrompter prompter;

    QString statusAtFailure;
    const LauncherE2e::Run run = e2e.RunUntil(PhaseType_Authentication, {}, [&](Patcher& patcher) {
        QObject::connect(patcher.m_pDataCenterServer, &GLSDataCenterServer::ErrorResponse, &patcher, [&] {
            // The page the data-centre phase shows carries the error.
            EXPECT_EQ(patcher.m_pUI->swFlow->currentWidget(), patcher.m_pUI->pagePreReqs);
            statusAtFailure = patcher.m_pUI->lblPreReqs->text();
            // What the timer's end does, without waiting for it.
            EXPECT_TRUE(patcher.m_dataCenterRetryTimer.isActive());
            patcher.m_dataCenterRetryTimer.start(0);
        });
    });
    ASSERT_TRUE(run.reached) << PagesAndPhases(run).toStdString();
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(statusAtFailure.contains(QStringLiteral("Trying again in 30 seconds.")))
        << statusAtFailure.toStdString();
    QStringList expected = kExpectedJournal;
    expected.prepend(kExpectedJournal.first());
    EXPECT_EQ(e2e.JournalSummary(), expected);
}

// Run as root on a player's installation with the player's environment kept
// (as sudo setups keep the XDG folders): the launcher reaches the login, and
// nothing of root's lands in any folder of the player's (the installation,
// the data, configuration, cache, state and documents folders, the runtime
// folder a display may be named in). Root's own folders serve instead, and
// the log says which variable was passed over.
TEST(LoginPageE2e, AnElevatedRunWithAPlayersEnvironmentMakesNothingOfRootsInTheirFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, with another user to be the player";
    constexpr uid_t kPlayer = testsupport::kPlanter;
    LauncherE2e e2e;
    ASSERT_TRUE(e2e.Ready()) << e2e.Error().toStdString();
    ScriptedPrompter prompter;
    const QString player = e2e.Install().Root() + QStringLiteral("/player");
    const struct {
        const char* variable;
        const char* folder;
    } kept[] = {{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"}, {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_RUNTIME_DIR", "runtime"}};
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    // Root's own private temporary folder (the named locks') in this test's.
    ASSERT_TRUE(QDir().mkpath(e2e.Install().Root() + QStringLiteral("/tmp")));
    environment.push_back(
        std::make_unique<ScopedEnv>("TMPDIR", (e2e.Install().Root() + QStringLiteral("/tmp")).toStdString()));
    for (const auto& folder : kept) {
        const QString path = player + QLatin1Char('/') + QLatin1String(folder.folder);
        ASSERT_TRUE(QDir().mkpath(path));
        environment.push_back(std::make_unique<ScopedEnv>(folder.variable, path.toStdString()));
    }
    ASSERT_TRUE(QFile::setPermissions(
        player + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The player's settings, as their own launcher left them.
    ASSERT_TRUE(
        QFile::copy(e2e.Install().SettingsPath(), player + QStringLiteral("/Documents/UserPreferences.ini")));
    for (const QString& folder : {player, e2e.ProgramDir()}) {
        for (const QString& path : EntriesNotOwnedBy(folder, kPlayer)) {
            const QByteArray name = QFile::encodeName(QDir(folder).filePath(path));
            ASSERT_EQ(::lchown(name.constData(), kPlayer, kPlayer), 0) << name.constData();
        }
    }

    const LauncherE2e::Run run = e2e.RunUntil(PhaseType_Authentication);
    ASSERT_TRUE(run.reached) << PagesAndPhases(run).toStdString();
    EXPECT_EQ(EntriesNotOwnedBy(player, kPlayer), QStringList());
    EXPECT_EQ(EntriesNotOwnedBy(e2e.ProgramDir(), kPlayer), QStringList());
    const QString log = QString::fromUtf8(
        e2e.Install().ReadFile(e2e.Install().LogDir() + QStringLiteral("/NimraLauncher.log")));
    EXPECT_TRUE(log.contains(QStringLiteral("Run as root: XDG_DATA_HOME named another user's folder")))
        << log.toStdString();
}

// The whole patch run through the update phase: "DisablePatch" "false", the
// data centre naming the operator's patch server, the generator's case
// served, "AskBeforeDownload" on and answered Yes.
class LoginPageE2ePatchRun : public ::testing::Test {
protected:
    static bool Selected() { return std::getenv("ELD_E2E_PATCH_RUN") != nullptr; }
    void SetUp() override
    {
        if (!Selected())
            GTEST_SKIP() << "runs as launcher_e2e_login_page_patch_run";
        ASSERT_TRUE(m_case.isValid());
        std::string routes;
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::GenerateCase(m_case.path(), PatchRunScenario(), &routes));
        GameServicesScenario scenario;
        scenario.launcherConfig = R"(, "DisablePatch": "false")";
        scenario.datacenterExtra = R"(, "patch_server": "{base}")";
        scenario.extraRoutes = ", " + routes;
        m_e2e = std::make_unique<LauncherE2e>(scenario);
        ASSERT_TRUE(m_e2e->Ready()) << m_e2e->Error().toStdString();
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallLibraries(
            m_e2e->Install(), PatchRunSetup::StandInDatLibrary(), &m_standIn));
        ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallBefore(m_e2e->Install(), m_case.path()));
        ASSERT_TRUE(m_e2e->SeedSettings("AskBeforeDownload=true\n"));
    }
    void TearDown() override
    {
        if (m_standIn != nullptr)
            m_standIn->JoinThreads();
        m_e2e.reset();
    }

    // What one start saw of the update phase.
    struct Updates {
        QList<bool> completions; // AllPatchingComplete's values
        int rowsAtCompletion = -1; // treOverallProgress's rows then
        int pageAtCompletion = -1;
    };
    LauncherE2e::Run Start(Updates& updates)
    {
        return m_e2e->RunUntil(PhaseType_Authentication, {}, [&updates](Patcher& patcher) {
            QObject::connect(
                &patcher, &Patcher::AllPatchingComplete, &patcher, [&updates, &patcher](bool ok) {
                    updates.completions << ok;
                    updates.rowsAtCompletion = patcher.m_pUI->treOverallProgress->topLevelItemCount();
                    updates.pageAtCompletion = patcher.m_pUI->swFlow->currentIndex();
                });
        });
    }

    // The operator's GETs of the patched files.
    int FileGets() const
    {
        return static_cast<int>(m_e2e->JournalSummary().filter(QStringLiteral("GET /files0/")).size());
    }

    int UpdateQuestions() const
    {
        return static_cast<int>(std::count_if(m_prompter.Boxes().begin(), m_prompter.Boxes().end(),
            [](const Prompter::Box& box) { return box.title == QLatin1String("Download Updates?"); }));
    }

    QTemporaryDir m_case;
    std::unique_ptr<LauncherE2e> m_e2e;
    standin::Control* m_standIn = nullptr;
    ScriptedPrompter m_prompter;
};

TEST_F(LoginPageE2ePatchRun, PatchesInTheUpdatePhaseAndASecondStartFindsNothingToPatch)
{
    // Pages: 0 Init, 2 Download, 3 PreReqs, 4 Patching, 6 the login page
    // (no account given).
    const QString order =
        QStringLiteral("PhaseType_Datacenter@3 PhaseType_Download@2 PhaseType_RawDownload@3 "
                       "PhaseType_Update@4 PhaseType_PreCache@0 PhaseType_Authentication@6");
    PatchRunSetup::ScriptOneIteration(m_standIn);
    m_prompter.AnswerNextBox(QMessageBox::Yes);
    Updates first;
    const LauncherE2e::Run run = Start(first);
    ASSERT_TRUE(run.reached) << PagesAndPhases(run).toStdString();
    EXPECT_EQ(PagesAndPhases(run), order);
    EXPECT_EQ(first.completions, QList<bool>{true});
    EXPECT_EQ(first.pageAtCompletion, 4);
    EXPECT_GE(first.rowsAtCompletion, 1);
    EXPECT_EQ(UpdateQuestions(), 1);
    const PatchRunSetup::Tree installed = PatchRunSetup::Installed(m_e2e->Install());
    EXPECT_EQ(installed, PatchRunSetup::Fixture(m_case.path(), QStringLiteral("after")))
        << PatchRunSetup::Names(installed);
    EXPECT_NE(installed, PatchRunSetup::Fixture(m_case.path(), QStringLiteral("install")));
    const int gets = FileGets();
    EXPECT_GT(gets, 0);

    // A second start of the same install: the data check answers "nothing
    // to patch", and the login follows all the same.
    PatchRunSetup::ScriptNothingToPatch(m_standIn);
    Updates second;
    const LauncherE2e::Run again = Start(second);
    ASSERT_TRUE(again.reached) << PagesAndPhases(again).toStdString();
    EXPECT_EQ(PagesAndPhases(again), order);
    EXPECT_EQ(second.completions, QList<bool>{true});
    EXPECT_EQ(PatchRunSetup::Installed(m_e2e->Install()), installed);
    EXPECT_EQ(FileGets(), gets) << "nothing downloaded";
}

} // namespace

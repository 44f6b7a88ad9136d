// The launcher end to end up to the login, in-process through LauncherMain
// on a temporary install against the test operator (LauncherE2e): the
// phases and pages in order, what the operator was asked, where the
// password must never turn up, and the data-centre retry.

#include "LauncherE2e.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "core/Patcher.h"
#include "forms/Ui_Patcher.h"
#include "services/GLSDataCenterServer.h"

#include <QDir>
#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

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
            statusAtFailure = patcher.m_pUI->temporaryStatusMessage->text();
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

} // namespace

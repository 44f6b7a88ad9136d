// The game-client locator over /proc with real processes: the stand-in game
// client (staying up) copied into temporary folders under the configured
// name, and the main window's default probe behind FindGameClientWindow.

#include "GameClientStandIn.h"
#include "GameServicesFixture.h"
#include "HeldPhase.h"
#include "PassedPhase.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Phase_GameIsRunning.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/UserSettings.h"
#include "platform/GameClientLocator.h"
#include "testsupport/ChildProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace {

class GameLocator : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        m_folder = m_install.Root() + QStringLiteral("/game folder");
        m_other = m_install.Root() + QStringLiteral("/other install");
    }

    // Starts the stand-in at `path` and waits until it runs (its record is
    // written); it stays until it is killed.
    std::unique_ptr<testsupport::ChildProcess> StartClient(const QString& path)
    {
        if (!GameClientStandIn::InstallAs(path)) {
            ADD_FAILURE() << "no copy at " << path.toStdString();
            return nullptr;
        }
        const QString record = m_install.Root() + QStringLiteral("/record-%1.json").arg(++m_starts);
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("ELD_TEST_GAME_CLIENT_RECORD"), record);
        extra.insert(QStringLiteral("ELD_TEST_GAME_CLIENT_STAY"), QStringLiteral("1"));
        std::unique_ptr<testsupport::ChildProcess> process = m_install.Start(path, {}, extra);
        GameClientStandIn::Record seen;
        if (process == nullptr || !GameClientStandIn::WaitForRecord(record, seen)) {
            ADD_FAILURE() << "the stand-in did not start from " << path.toStdString();
            return nullptr;
        }
        return process;
    }

    static void Stop(std::unique_ptr<testsupport::ChildProcess>& process)
    {
        process->Kill();
        EXPECT_FALSE(process->Running());
        process.reset();
    }

    static qint64 Find(const QString& folder, const QString& name)
    {
        return platform::FindGameClientProcess(
            QFile::encodeName(folder).toStdString(), QFile::encodeName(name).toStdString());
    }

    TempInstall m_install{TempInstall::Binary::None};
    QString m_folder;
    QString m_other;
    int m_starts = 0;
};

TEST_F(GameLocator, FindsOnlyThisInstallationsRunningClient)
{
    const QString name = QStringLiteral("nimraclient");
    EXPECT_EQ(Find(m_folder, name), 0) << "nothing runs yet";

    // The same program from another folder, and another program in ours.
    std::unique_ptr<testsupport::ChildProcess> elsewhere = StartClient(m_other + QLatin1Char('/') + name);
    std::unique_ptr<testsupport::ChildProcess> stranger =
        StartClient(m_folder + QStringLiteral("/otherprogram"));
    ASSERT_TRUE(elsewhere && stranger);
    EXPECT_EQ(Find(m_folder, name), 0);
    EXPECT_EQ(Find(m_other, name), elsewhere->Pid());

    std::unique_ptr<testsupport::ChildProcess> client = StartClient(m_folder + QLatin1Char('/') + name);
    ASSERT_TRUE(client);
    EXPECT_EQ(Find(m_folder, name), client->Pid());
    // Through a link to the folder, and with the folder's path untidy.
    ASSERT_TRUE(QFile::link(m_folder, m_install.Root() + QStringLiteral("/linked")));
    EXPECT_EQ(Find(m_install.Root() + QStringLiteral("/linked"), name), client->Pid());
    EXPECT_EQ(Find(m_folder + QStringLiteral("/./"), name), client->Pid());
    // A name that is not a plain file name, an empty one, no folder.
    EXPECT_EQ(Find(m_folder, QStringLiteral("./") + name), 0);
    EXPECT_EQ(Find(m_folder, QString()), 0);
    EXPECT_EQ(Find(m_install.Root() + QStringLiteral("/missing"), name), 0);
    EXPECT_EQ(Find(QString(), name), 0);

    Stop(client);
    EXPECT_EQ(Find(m_folder, name), 0) << "ended";
    Stop(elsewhere);
    Stop(stranger);
}

TEST_F(GameLocator, NeverItsOwnProcess)
{
    const QFileInfo self(QCoreApplication::applicationFilePath());
    EXPECT_EQ(Find(self.absolutePath(), self.fileName()), 0);
}

TEST_F(GameLocator, TheMainWindowsProbeUsesTheConfiguredProgram)
{
    ScriptedPrompter prompter;
    TempConfig config;
    // The program's name with arguments after it, as the starter reads it.
    ASSERT_TRUE(config.Load("<add key='GameClient.WIN32.Filename' value='bin/nimraclient -dx11'/>"));
    Patcher patcher(false);
    EXPECT_EQ(patcher.FindGameClientWindow(), 0);
    std::unique_ptr<testsupport::ChildProcess> client =
        StartClient(config.Dir() + QStringLiteral("/bin/nimraclient"));
    ASSERT_TRUE(client);
    EXPECT_EQ(patcher.FindGameClientWindow(), client->Pid());
    EXPECT_EQ(Patcher::LocateGameClient(), client->Pid());

    // Without a configured program nothing is looked for.
    Config::SetValue(QStringLiteral("GameClient.WIN32.Filename"), QString(), false);
    EXPECT_EQ(patcher.FindGameClientWindow(), 0);
    Stop(client);
    EXPECT_TRUE(prompter.Boxes().empty()) << "the probe reports nothing";
}

TEST_F(GameLocator, TheGameIsRunningPhaseHoldsWhileThisInstallationsClientRuns)
{
    ScriptedPrompter prompter;
    TempConfig config;
    ASSERT_TRUE(config.Load("<add key='GameClient.WIN32.Filename' value='nimraclient'/>"));
    UserSettings::ResetForTest();
    UserSettings::SetAllowMultipleInstances(false);
    UserSettings::SetKeepLauncherOpen(true);
    Patcher patcher(false);
    patcher.m_pUI->setupUi(&patcher);
    patcher.m_pUI->swFlow->SetPatcher(&patcher);
    patcher.m_pPhaseManager =
        new PhaseManager(&patcher, [](PhaseManager* manager, Patcher* parent, PhaseType type) -> Phase* {
            if (type == PhaseType_GameIsRunning)
                return new Phase_GameIsRunning(manager, parent, type);
            if (type == PhaseType_Authentication)
                return new HeldPhase(manager, parent, type);
            return new PassedPhase(manager, parent, type);
        });
    PhaseManager& manager = *patcher.m_pPhaseManager;

    // Entries before the game-is-running phase are passed; the login after
    // it is never satisfied, so the machine stops there. The client is up
    // when the start is reported; each tick is an advance.
    std::unique_ptr<testsupport::ChildProcess> client =
        StartClient(config.Dir() + QStringLiteral("/nimraclient"));
    ASSERT_TRUE(client);
    patcher.OnClientLaunched(true, QString());
    EXPECT_EQ(manager.GetCurrentPhaseType(), PhaseType_GameIsRunning);
    EXPECT_EQ(patcher.m_pUI->swFlow->currentWidget(), patcher.m_pUI->pageGameIsRunning);
    EXPECT_TRUE(patcher.m_bClientLaunched);
    EXPECT_EQ(manager.OnAdvanceToNextPhase(), PhaseType_GameIsRunning) << "seen";
    EXPECT_FALSE(patcher.m_bClientLaunched);
    EXPECT_EQ(manager.OnAdvanceToNextPhase(), PhaseType_GameIsRunning) << "still running";

    Stop(client);
    EXPECT_EQ(manager.OnAdvanceToNextPhase(), PhaseType_Authentication) << "ended";
    UserSettings::ResetForTest();
}

} // namespace

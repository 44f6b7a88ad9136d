// Every message box and dialog of the launcher under the demo skin, read as a
// player reads them: shown through the launcher's own prompter (Qt's boxes
// and exec(), no scripted answers), rendered offscreen, and each text
// measured against what lies behind it (TextContrast.h); 4.5:1 at least.
//
// Boxes whose parent is of a kind measured here and whose way there is
// deep are not shown again: the assertion box and "The game is currently
// down" share their parent rule (the first top-level window), "Missing
// Directory" and "Game Data Repair" have no parent like the agreements'
// "Cannot continue" box, and the graphics reset's "Warning" has the active
// window as parent like the options' "Warning".

#include "GameServicesFixture.h"
#include "TestApplication.h"
#include "TextContrast.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/UserSettings.h"
#include "dialogs/EULADialog.h"
#include "dialogs/NewsFeedAlertDialog.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "dialogs/UserSettingsDialog.h"
#include "forms/NewsFeedItem.h"
#include "forms/Skinner.h"
#include "services/GameClientStarter.h"
#include "transfer/ShardTransfer.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class SkinnedDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        GameServicesScenario scenario;
        scenario.worlds = R"([{"name": "Alpha", "order": 1}])";
        m_services = std::make_unique<GameServicesFixture>(scenario);
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
        m_patcher->m_pPhaseManager = new PhaseManager(m_patcher.get());
        Skinner().ApplySkin(&TestApplication(), m_patcher.get(), QStringLiteral(ELD_DEMO_SKIN));
        ASSERT_FALSE(qApp->styleSheet().isEmpty());
        m_patcher->show();
        m_watcher = std::make_unique<ModalContrastWatcher>();
    }

    void TearDown() override
    {
        m_watcher.reset();
        m_patcher.reset();
        m_services.reset();
        qApp->setStyleSheet(QString());
        UserSettings::ResetForTest();
    }

    // Runs `show` in the event loop, as the launcher runs it; it brings up
    // a modal window (at once or later) that must have been seen, with the
    // title or of the class `title` names, its text all reading at 4.5:1.
    void ExpectReadable(const char* title, const std::function<void()>& show)
    {
        SCOPED_TRACE(title);
        const size_t before = m_watcher->SeenWindows().size();
        // Some boxes end the loop once answered; the loop's result is theirs.
        (void)RunInEventLoop(
            show, [&] { return m_watcher->SeenWindows().size() > before; }, 10000);
        ASSERT_GT(m_watcher->SeenWindows().size(), before) << "nothing modal came up";
        const ModalContrastWatcher::Seen& seen = m_watcher->SeenWindows().back();
        EXPECT_TRUE(seen.title == QString::fromUtf8(title) || seen.className == QLatin1String(title))
            << seen.title.toStdString() << " " << seen.className.toStdString();
        ExpectMeasured(seen.measures);
    }

    static void ExpectMeasured(const std::vector<TextContrast>& measures)
    {
        EXPECT_FALSE(measures.empty()) << "no text measured";
        EXPECT_EQ(Unreadable(measures), QString()) << Unreadable(measures).toStdString();
    }

    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    std::unique_ptr<ModalContrastWatcher> m_watcher;
};

TEST(TextContrastMeasure, RatiosAndTheSkinsOldFault)
{
    TestApplication();
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor("#777777"), Qt::white), 4.48, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor("#e8e4d8"), QColor("#efefef")), 1.11, 0.01);
    // A light label on a light dialog is found, a dark one is not.
    QWidget window;
    window.setStyleSheet(QStringLiteral("QWidget { background-color: #efefef; }"));
    auto* pale = new QLabel(QStringLiteral("pale text"), &window);
    pale->setStyleSheet(QStringLiteral("QLabel { color: #e8e4d8; }"));
    auto* dark = new QLabel(QStringLiteral("dark text"), &window);
    dark->move(0, 40);
    dark->setStyleSheet(QStringLiteral("QLabel { color: #202020; }"));
    window.resize(200, 80);
    window.show();
    const QString found = Unreadable(MeasureTextContrast(window));
    EXPECT_TRUE(found.contains(QStringLiteral("pale text"))) << found.toStdString();
    EXPECT_FALSE(found.contains(QStringLiteral("dark text"))) << found.toStdString();
}

TEST_F(SkinnedDialogs, TheMainWindowsBoxes)
{
    ExpectReadable("About", [&] { m_patcher->OnAboutMenuItem(); });
    ExpectReadable("Login failed", [&] {
        m_patcher->m_pUI->comboUsername->setEditText(QStringLiteral("player"));
        m_patcher->m_pUI->txtPassword->setText(QStringLiteral("wrong"));
        m_patcher->m_pUI->loginButton->click();
    });
    ExpectReadable(
        "Failed to launch client", [&] { m_patcher->OnClientLaunched(false, QStringLiteral("x")); });
    ExpectReadable(
        "Patcher", [&] { m_patcher->AdmitFailure(QStringLiteral("Failed to load configuration!")); });
    ExpectReadable("Download Updates?", [&] {
        UserSettings::SetAskBeforeDownload(true);
        m_patcher->AskToDownloadUpdates();
    });
    ExpectReadable("Notice", [] {
        GLSDataCenterServerResponse response;
        EXPECT_FALSE(response.ReadXML(QByteArray()));
    });
    ExpectReadable("Launcher", [] {
        Config::SetValue(QStringLiteral("Legal.en.Titles"), QStringLiteral("Agreement"), false);
        Config::SetValue(QStringLiteral("Legal.en.FilePaths"), QStringLiteral("missing.html"), false);
        EXPECT_TRUE(EULADialog::NeedsAgreementsSigned(QStringLiteral("player")));
    });
}

TEST_F(SkinnedDialogs, TheOptionsDialogOnEveryTabAndItsQuestions)
{
    ExpectReadable("UserSettingsDialog", [&] { m_patcher->ShowUserSettingsDialog(); });

    UserSettingsDialog options(m_patcher.get());
    options.show();
    ExpectReadable("Repair Game Data", [&] { options.DatRepairRequested(); });
    ExpectReadable("Warning", [&] { options.on_restoreDefaultsButton_clicked(); });
    ExpectReadable("Direct X", [&] { options.DirectXIntallRequested(); });
}

TEST_F(SkinnedDialogs, TheTransferWizardOnEveryPageAndItsBoxes)
{
    ExpectReadable("ShardTransfer", [&] { m_patcher->ShowShardTransferDialog(); });

    ShardTransfer wizard(m_patcher.get());
    wizard.show();
    ExpectReadable("World Transfer", [&] { QMetaObject::invokeMethod(&wizard, "OnTransferButtonPressed"); });
    ExpectReadable("Failed to authenticate",
        [&] { QMetaObject::invokeMethod(&wizard, "AuthenticationComplete", Q_ARG(bool, false)); });
}

TEST_F(SkinnedDialogs, TheAgreementsAndTheNewsAlerts)
{
    // Two agreements; the second one vanishes while the first is read.
    Config::SetValue(QStringLiteral("Legal.en.Titles"), QStringLiteral("End User Agreement|Rules"), false);
    Config::SetValue(QStringLiteral("Legal.en.FilePaths"), QStringLiteral("eula.html|rules.html"), false);
    for (const char* name : {"eula.html", "rules.html"}) {
        QFile file(m_services->ProgramDir() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<p>Terms.</p>");
    }
    // The agreements phase shows the dialog without exec(); it is
    // application modal.
    EULADialog agreements(QStringLiteral("player"), nullptr);
    const size_t before = m_watcher->SeenWindows().size();
    ExpectReadable("EULADialog", [&] { agreements.show(); });
    bool title = false;
    for (const TextContrast& measure : m_watcher->SeenWindows().at(before).measures)
        title = title || measure.where.contains(QStringLiteral("lblTitle: End User Agreement"));
    EXPECT_TRUE(title) << "the agreement's title was measured";
    ASSERT_TRUE(QFile::remove(m_services->ProgramDir() + QStringLiteral("/rules.html")));
    ExpectReadable("EULA", [&] { agreements.accept(); });

    NewsFeedItem item;
    item.title = QStringLiteral("Servers down tonight");
    item.pubDate = QStringLiteral("Mon, 05 Jan 2015 10:11:12 GMT");
    item.description = QStringLiteral("<p>From 22:00.</p>");
    // A high alert: beside the news, not modal.
    NewsFeedAlertDialog high({item}, m_patcher->m_pUI->wvRSSFeedView);
    high.show();
    QCoreApplication::processEvents();
    ExpectMeasured(MeasureTextContrast(high));
    // A fatal alert: modal, without a parent.
    ExpectReadable("Important Alerts", [&] {
        NewsFeedAlertDialog fatal({item}, nullptr);
        (void)Prompter::Exec(fatal);
    });
}

// The first run's question comes before the phases, with the skin the
// launcher applied itself from its locale folder.
TEST(SkinnedFirstRun, TheHighResolutionQuestion)
{
    TestApplication();
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    const QString old = QDir::currentPath();
    SetTestArguments({QStringLiteral("-nosplash")});
    ASSERT_TRUE(QDir().mkpath(install.InstallDir() + QStringLiteral("/en")));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ELD_DEMO_SKIN), install.InstallDir() + QStringLiteral("/en/NIMRA.qss")));
    ASSERT_TRUE(install.WriteFile(install.InstallDir() + QStringLiteral("/NimraLauncher.launcherconfig"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n"
        "    <add key=\"DataCenter.GameName\" value=\"NIMRA\" />\n"
        "    <add key=\"Launcher.SupportedLocaleList\" value=\"en\" />\n"
        "    <add key=\"Launcher.DataCenterService.GLS\" value=\"http://127.0.0.1:1/GLS\" />\n"
        "  </appSettings>\n</configuration>\n"));
    QDir::setCurrent(install.InstallDir());
    UserSettings::ResetForTest();
    {
        Config config(install.InstallDir());
        ModalContrastWatcher watcher;
        Patcher window(false);
        bool initialized = false;
        (void)RunInEventLoop([&] { initialized = window.Initialize(&TestApplication()); });
        ASSERT_TRUE(initialized);
        EXPECT_FALSE(qApp->styleSheet().isEmpty()) << "the launcher applied the demo skin";
        EXPECT_EQ(watcher.Titles(), QStringList{QStringLiteral("High Resolution Data")});
        if (!watcher.SeenWindows().empty()) {
            EXPECT_EQ(Unreadable(watcher.SeenWindows().front().measures), QString());
            EXPECT_FALSE(watcher.SeenWindows().front().measures.empty());
        }
        EXPECT_FALSE(UserSettings::GetUseHighResolutionGameData()) << "dismissed is no";
    }
    UserSettings::ResetForTest();
    qApp->setStyleSheet(QString());
    SetTestArguments({});
    QDir::setCurrent(old);
}

} // namespace

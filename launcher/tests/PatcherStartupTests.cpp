// The main window's start-up in-process, offscreen, from a temporary install
// holding the locale folders "en" and "de" (compiled translations, style
// sheets, a splash image and a button font) and no "fr". The program runs
// under the C locale (LC_ALL=C.UTF-8), as servers and CI do.

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "corelib/ModuleInfo.h"
#include "corelib/VersionInfo.h"
#include "forms/AdViewer.h"
#include "forms/CorvaneSplashScreen.h"
#include "forms/MainPageButton.h"
#include "patching/ProgressBarDelegate.h"
#include "services/GLSDataCenterServer.h"
#include "testsupport/TestOperator.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform_test::ScopedEnv;

// Processes events until `done` holds; false when `timeoutMs` passed first.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    // The deadline is fixed once, so time spent in `done` and in event handling both count against
    // the same budget; each processEvents round is capped at 20 ms, so the deadline is checked at
    // least that often even while events keep arriving.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Checked only after `done`, so a condition that already holds returns true even with a
        // zero timeout; a condition that never holds turns the call into a plain wait that returns
        // false, as the 200 ms wait in the settings test uses.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lists the language actions in the group's order, adding " (checked)" to the checked one, so one
// comparison covers both names and check state, e.g. {"English (checked)", "German"}.
QStringList ActionTexts(const Patcher& window)
{
    QStringList texts;
    for (const QAction* action : window.m_pLanguageActions->actions())
        texts << action->text() + (action->isChecked() ? QStringLiteral(" (checked)") : QString());
    return texts;
}

// Matches on the action's data, the locale code such as "de", not its shown text; nullptr when no
// action carries the code, which callers assert against before triggering.
QAction* LanguageAction(const Patcher& window, const QString& descriptor)
{
    for (QAction* action : window.m_pLanguageActions->actions()) {
        if (action->data().toString() == descriptor)
            return action;
    }
    return nullptr;
}

class PatcherStartup : public ::testing::Test {
protected:
    // Each test starts from a temporary install with the "en" and "de" folders, the local
    // configuration and seeded player settings, with the working directory switched to that
    // install; a test then calls Start to build and initialize the window. TearDown puts back the
    // process-wide state the start-up changes: current directory, test arguments, default locale,
    // proxy settings and application style sheet.
    void SetUp() override
    {
        // Makes sure the application object exists before any widget, locale or file work; the
        // returned reference is not kept here.
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        m_oldCurrent = QDir::currentPath();
        // With "-nosplash" the window shows at once, so most tests need not wait out the splash;
        // the splash test clears the arguments again.
        SetTestArguments({QStringLiteral("-nosplash")});
        WriteLocaleFolders();
        // Switched only after the locale folders are written, which use absolute paths; the saved
        // path is restored in TearDown.
        QDir::setCurrent(m_install.InstallDir());
        ASSERT_TRUE(WriteConfig());
        ASSERT_TRUE(m_install.SeedSettings(true));
        // Built last, so the Config reads the configuration file and settings just written.
        NewConfig();
    }
    void TearDown() override
    {
        // Same order as NewConfig: the window first, then the player settings, then the Config.
        m_window.reset();
        UserSettings::ResetForTest();
        m_config.reset();
        QDir::setCurrent(m_oldCurrent);
        SetTestArguments({});
        // The default locale, proxy and style sheet are process-wide, so without this the next
        // test would inherit German, the proxy test's operator address or the last skin.
        QLocale::setDefault(QLocale::c());
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        qApp->setStyleSheet(QString());
    }

    // Both locale folders get a style sheet whose rule names its locale ("QLabel#en" or
    // "QLabel#de"), so a test can tell from qApp->styleSheet() which skin was applied. Only "en"
    // gets the button font and splash image. "fr" never gets a folder, which is what makes it a
    // listed but uninstalled locale.
    void WriteLocaleFolders()
    {
        const QString install = m_install.InstallDir();
        for (const char* lang : {"en", "de"}) {
            const QString folder = install + QLatin1Char('/') + QLatin1String(lang);
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(m_install.WriteFile(folder + QStringLiteral("/NIMRA.qss"),
                QByteArray("QWidget#centralWidget { background: rgb(1, 2, 3); }\nQLabel#") + lang +
                    " { color: red; } /* the skin's door writes the rules again, without comments */\n"));
        }
        // The compiled translations and font come from paths given at build time through the ELD_*
        // macros.
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(ELD_ENGLISH_QM), install + QStringLiteral("/en/Launcher_en.qm")));
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(ELD_GERMAN_QM), install + QStringLiteral("/de/Launcher_de.qm")));
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(ELD_BUTTON_FONT), install + QStringLiteral("/en/ButtonFont.en.ttf")));
        // A plain 120x60 image saved as the English splash file, so the splash screen has an image
        // for the default locale.
        QImage splash(120, 60, QImage::Format_RGB32);
        splash.fill(QColor(20, 40, 80));
        ASSERT_TRUE(splash.save(install + QStringLiteral("/en/splash_screen_en.bmp"), "BMP"));
    }

    // The local configuration, with `entries` (XML add elements) after the
    // supported locales.
    bool WriteConfig(const QString& locales = QStringLiteral("en|de|fr"), const QByteArray& entries = {})
    {
        // `locales` is a pipe-separated list such as "en|de|fr", written in that order; `entries`
        // lands after the news-feed entry inside appSettings. Unless `entries` adds one, no
        // data-centre service address is configured, which is why several tests expect the
        // data-centre request to fail.
        return m_install.WriteFile(m_install.InstallDir() + QStringLiteral("/NimraLauncher.launcherconfig"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <appSettings>\n"
            "    <add key=\"DataCenter.GameName\" value=\"NIMRA\" />\n"
            "    <add key=\"DataCenter.DefaultCenter\" value=\"Nimra\" />\n"
            "    <add key=\"Launcher.SupportedLocaleList\" value=\"" +
                locales.toUtf8() + "\" />\n" + kTestNewsFeedEntry + entries +
                "\n  </appSettings>\n</configuration>\n");
    }

    // A new Config and player settings, as a new launcher process has.
    void NewConfig()
    {
        // The window goes first, as it was built on the old Config and settings; ResetForTest
        // drops the cached player settings so the next reads come from disk, as in a fresh
        // process.
        m_window.reset();
        UserSettings::ResetForTest();
        m_config.reset();
        m_config = std::make_unique<Config>(m_install.InstallDir());
    }

    Patcher& Start()
    {
        // Only one window exists at a time; the old one is destroyed before the new one is
        // constructed.
        m_window.reset();
        m_window = std::make_unique<Patcher>(false);
        // The result is stored, not asserted, so a test such as the missing-configuration one can
        // still inspect a window whose start-up failed; the others assert m_initialized
        // themselves.
        m_initialized = m_window->Initialize(&TestApplication());
        return *m_window;
    }

    TempInstall m_install{TempInstall::Binary::None};
    QString m_oldCurrent;
    // Records each message box the code would show and answers from a script (AnswerNextBox), so
    // nothing blocks; it is shared by every start-up within one test.
    ScriptedPrompter m_prompter;
    // Collects Qt log messages by type; it keeps them across repeated start-ups within a test, so
    // loops count only the lines added after a saved size.
    MessageRecorder m_messages;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Patcher> m_window;
    bool m_initialized = false;
};

TEST_F(PatcherStartup, ComesUpWithTheInstalledLocalesFormAndSkin)
{
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    Ui_Patcher& ui = *window.m_pUI;

    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("NimraLauncher"));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Vellacourt Studio"));
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral(ELD_LAUNCHER_VERSION));

    // Locales: "fr" has no folder; the C locale is never chosen, so the
    // first installed one is current.
    EXPECT_EQ(
        m_messages.Texts(QtWarningMsg).filter(QStringLiteral("Locale [fr] is not installed.")).size(), 1);
    // The supported list keeps the configuration's order and drops "fr", which has no folder.
    EXPECT_EQ(LocaleManager::GetSupportedLocales(), (QStringList{"en", "de"}));
    EXPECT_EQ(LocaleManager::GetCurrentLanguageCode(), QStringLiteral("en"));
    EXPECT_EQ(ActionTexts(window), (QStringList{"English (checked)", "German"}));
    EXPECT_EQ(ui.btnLanguage->text(), QStringLiteral("EN"));
    EXPECT_FALSE(ui.btnLanguage->isEnabled()) << "usable only once a download stage ends";
    EXPECT_FALSE(ui.btnLanguage->isHidden());
    // The initial choice is no language change: nothing stored, no restart.
    EXPECT_TRUE(UserSettings::GetLastLocale().isNull());
    // An empty body ending with kLoopNotEnded shows nothing queued by the start-up quits the loop,
    // i.e. no restart was scheduled.
    EXPECT_EQ(RunInEventLoop([] {}), kLoopNotEnded);
    // The translation reaches the form through a later language-change event, so the label is
    // polled instead of read at once.
    EXPECT_TRUE(ProcessEventsUntil([&] { return ui.lblUsername->text() == QStringLiteral("Account name"); }))
        << "the English translation: " << ui.lblUsername->text().toStdString();

    // The form and its widgets.
    EXPECT_TRUE(window.isVisible()) << "-nosplash shows the window at once";
    EXPECT_TRUE(window.IsRevealed());
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("QLabel#en {")));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    // The family and size come from the font file installed under "en/", and the same font is
    // applied to the page buttons checked next.
    EXPECT_EQ(window.m_buttonFont.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(window.m_buttonFont.pointSize(), 10);
    EXPECT_EQ(ui.btnCommunity->font().family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(ui.transferButton->font().family(), QStringLiteral("DejaVu Sans"));
    for (QWidget* hidden : std::initializer_list<QWidget*>{ui.reactivateButton, ui.purchaseButton,
             ui.accountButton, ui.patchErrorDetail, ui.adView, ui.lblRefreshDisabled})
        EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
    // Its own style object (under the skin's style sheet style).
    const QStyle* comboStyle = ui.comboUsername->findChild<QStyle*>();
    ASSERT_NE(comboStyle, nullptr);
    EXPECT_STREQ(comboStyle->metaObject()->className(), "QWindowsStyle");
    EXPECT_NE(ui.comboUsername->style(), qApp->style());
    EXPECT_EQ(ui.comboUsername->insertPolicy(), QComboBox::InsertAtTop);
    // The progress tree's delegate must be the project's ProgressBarDelegate; qobject_cast yields
    // nullptr for any other delegate type.
    EXPECT_NE(qobject_cast<ProgressBarDelegate*>(ui.treOverallProgress->itemDelegate()), nullptr);
    EXPECT_EQ(ui.treOverallProgress->columnWidth(1), 175);
    EXPECT_EQ(ui.treOverallProgress->header()->sectionResizeMode(2), QHeaderView::ResizeToContents);
    EXPECT_TRUE(ui.treWorldSelection->allColumnsShowFocus());
    EXPECT_TRUE(ui.treSubscriptions->allColumnsShowFocus());
    ASSERT_NE(window.m_pAdViewer, nullptr);
    EXPECT_EQ(window.m_pAdViewer->parent(), ui.adView);

    // The phase machine runs and the page switcher knows the window.
    ASSERT_NE(window.m_pPhaseManager, nullptr);
    // The phase manager is reachable both through the window and the singleton accessor, and they
    // must be the same object.
    EXPECT_EQ(PhaseManager::GetInstance(), window.m_pPhaseManager);
    EXPECT_EQ(ui.swFlow->GetPatcher(), &window);
    EXPECT_EQ(window.m_pPhaseManager->GetCurrentPhaseType(), PhaseType_Datacenter);
    EXPECT_EQ(ui.swFlow->currentIndex(), 3) << "the data-centre phase's prerequisites page";
    EXPECT_TRUE(m_prompter.Boxes().empty()) << "not a first run";
}

TEST_F(PatcherStartup, TheInitialLocaleFollowsTheStoredOneElseTheFirstInstalled)
{
    // `stored` null means no locale is saved before start-up; `buttonHidden` is true when only one
    // listed locale is installed ("en|fr" leaves just "en").
    const struct {
        const char* name;
        const char* locales;
        const char* stored; // null: none
        const char* expectedCode;
        const char* expectedButton;
        bool buttonHidden;
    } cases[] = {
        {"nothing stored", "en|de|fr", nullptr, "en", "EN", false},
        {"stored German", "en|de|fr", "de", "de", "DE", false},
        {"stored French, not installed", "en|de|fr", "fr", "en", "EN", false},
        {"German listed first", "de|en", nullptr, "de", "DE", false},
        {"one installed locale", "en|fr", nullptr, "en", "EN", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own configuration and rebuilds Config and settings, so no case sees
        // an earlier one's choice; settings are seeded again because NewConfig dropped them.
        ASSERT_TRUE(WriteConfig(QString::fromLatin1(c.locales)));
        NewConfig();
        ASSERT_TRUE(m_install.SeedSettings(true));
        // Written after seeding, so the stored locale is the only difference between cases with
        // the same locale list.
        if (c.stored != nullptr)
            UserSettings::SetLastLocale(QString::fromLatin1(c.stored));
        Patcher& window = Start();
        ASSERT_TRUE(m_initialized);
        // "German listed first" shows the fallback takes the configuration's order, not
        // alphabetical order; a stored "fr" is skipped because it is not installed.
        EXPECT_EQ(LocaleManager::GetCurrentLanguageCode(), QString::fromLatin1(c.expectedCode));
        EXPECT_EQ(window.m_pUI->btnLanguage->text(), QString::fromLatin1(c.expectedButton));
        EXPECT_EQ(window.m_pUI->btnLanguage->isHidden(), c.buttonHidden);
        // Choosing the initial locale is never taken for the player's change.
        EXPECT_EQ(UserSettings::GetLastLocale(), c.stored ? QString::fromLatin1(c.stored) : QString());
        EXPECT_TRUE(window.isVisible());
    }
}

TEST_F(PatcherStartup, TheStoredGermanTranslatesTheFormAndSkin)
{
    UserSettings::SetLastLocale(QStringLiteral("de"));
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("QLabel#de {")));
    // The translator's new content reaches the window as a language change,
    // which translates the form again.
    EXPECT_TRUE(ProcessEventsUntil([&] {
        return window.m_pUI->lblUsername->text() == QStringLiteral("Benutzername");
    })) << window.m_pUI->lblUsername->text().toStdString();
    EXPECT_EQ(window.m_pUI->lblInit->text(), QStringLiteral("Initialisierung..."));
    // The default QLocale follows the chosen code, "de" becoming "de_DE".
    EXPECT_EQ(QLocale().name(), QStringLiteral("de_DE"));
    // Only the data-centre request fails: this configuration names no service.
    const QStringList others = m_messages.Texts(QtCriticalMsg)
                                   .filter(QRegularExpression(QStringLiteral(
                                       "^(?!\"?(Patcher::OnDataCenterError> |GLSDataCenterServer::Go - ))")));
    EXPECT_TRUE(others.isEmpty()) << others.join(QLatin1Char('\n')).toStdString();
}

// The style sheet and the launcher's translation of the current locale as a
// FIFO (whose open would wait for a writer for good) or a folder: both count
// as missing, so the start-up goes on at once, logs the missing skin and
// stays untranslated.
TEST_F(PatcherStartup, AStyleSheetOrTranslationThatIsAFifoOrAFolderIsMissing)
{
    // Each kind replaces both the style sheet and the translation of the current locale "en"; a
    // FIFO is chosen because opening it for reading would block until a writer appears.
    const QString folder = m_install.InstallDir() + QStringLiteral("/en/");
    for (const char* kind : {"FIFO", "folder"}) {
        SCOPED_TRACE(kind);
        NewConfig();
        for (const char* name : {"NIMRA.qss", "Launcher_en.qm"}) {
            const QString path = folder + QLatin1String(name);
            // One of these two removals fails quietly, depending on whether the previous iteration
            // left a file, a FIFO or a folder; together they leave the name free.
            QFile::remove(path);
            QDir().rmdir(path);
            if (QByteArray(kind) == "FIFO") {
                // Mode 0600; ASSERT_EQ stops the test if the FIFO cannot be made.
                ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            } else {
                ASSERT_TRUE(QDir().mkdir(path));
            }
        }
        // Cleared first, so the final isEmpty check shows this start-up set no style sheet rather
        // than keeping an earlier one.
        qApp->setStyleSheet(QString());
        // The recorder keeps earlier iterations' lines, so only those after this count are
        // examined through mid().
        const int criticalBefore = m_messages.Texts(QtCriticalMsg).size();
        QElapsedTimer clock;
        clock.start();
        Patcher& window = Start();
        // A blocking open of the FIFO would stall Start; five seconds bounds that without
        // depending on exact timing.
        EXPECT_LT(clock.elapsed(), 5000);
        ASSERT_TRUE(m_initialized);
        const QStringList critical = m_messages.Texts(QtCriticalMsg).mid(criticalBefore);
        EXPECT_EQ(
            critical
                .filter(QStringLiteral("Failed to locate launcher skinning file [NIMRA.qss] for current "
                                       "locale [en]!"))
                .size(),
            1)
            << critical.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(critical.filter(QStringLiteral("translator file")).isEmpty())
            << "a missing translation is not logged";
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        // The launcher translator ends up with nothing loaded when its file is a FIFO or folder.
        EXPECT_TRUE(window.m_launcherTranslator.isEmpty());
    }
}

TEST_F(PatcherStartup, PickingALanguageStoresItAndRestarts)
{
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    QAction* german = LanguageAction(window, QStringLiteral("de"));
    ASSERT_NE(german, nullptr);
    // Triggering the German action ends the event loop with kRestartExitCode instead of switching
    // in place.
    EXPECT_EQ(RunInEventLoop([german] { german->trigger(); }), kRestartExitCode);
    EXPECT_EQ(UserSettings::GetLastLocale(), QStringLiteral("de"));
    EXPECT_EQ(LocaleManager::GetCurrentLanguageCode(), QStringLiteral("de"));
    EXPECT_EQ(window.m_pUI->btnLanguage->text(), QStringLiteral("DE"));
    EXPECT_FALSE(window.isVisible()) << "hidden until the new launcher is up";
    // The German skin is applied before the restart, while the window stays hidden.
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("QLabel#de {")));

    // The language already current: nothing stored, still a restart.
    NewConfig();
    Patcher& again = Start();
    ASSERT_TRUE(m_initialized);
    ASSERT_EQ(LocaleManager::GetCurrentLanguageCode(), QStringLiteral("de"));
    QAction* current = LanguageAction(again, QStringLiteral("de"));
    ASSERT_NE(current, nullptr);
    // A value no locale could have, so an unchanged "marker" after the trigger proves the second
    // choice stored nothing.
    UserSettings::SetLastLocale(QStringLiteral("marker"));
    EXPECT_EQ(RunInEventLoop([current] { current->trigger(); }), kRestartExitCode);
    EXPECT_EQ(UserSettings::GetLastLocale(), QStringLiteral("marker"));
    // A null action does nothing.
    EXPECT_EQ(RunInEventLoop([&again] { again.OnLanguageChanged(nullptr); }), kLoopNotEnded);
}

TEST_F(PatcherStartup, TheSplashHidesTheWindowForAboutThreeSeconds)
{
    // Empty arguments drop "-nosplash", so the splash is shown and the window waits behind it.
    SetTestArguments({});
    QElapsedTimer elapsed;
    elapsed.start();
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    EXPECT_FALSE(window.isVisible());
    ASSERT_NE(window.m_pSplashScreen, nullptr);
    EXPECT_TRUE(window.m_pSplashScreen->isVisible());
    EXPECT_EQ(window.m_pSplashScreen->message(), QStringLiteral("Initializing..."));
    EXPECT_FALSE(window.IsRevealed());

    ASSERT_TRUE(ProcessEventsUntil([&] { return window.isVisible(); }, 10000));
    // With a coarse timer firing up to 5% early, a three-second splash may end at 2850 ms, so 2800
    // leaves a little margin.
    EXPECT_GE(elapsed.elapsed(), 2800) << "a coarse timer may fire up to 5% early";
    EXPECT_LT(elapsed.elapsed(), 6000);
    EXPECT_TRUE(window.IsRevealed());
    // The pointer is cleared when the splash is handed over, so it is null once the window is
    // revealed.
    EXPECT_EQ(window.m_pSplashScreen, nullptr) << "handed to deferred deletion";
}

TEST_F(PatcherStartup, TheFirstRunAsksOnceAndImportsTheOlderSettingsOnce)
{
    struct Case {
        const char* name;
        bool oldFileBeforeFirstRun;
    };
    // The second case writes the older file only after the first run, to show the import is tried
    // on the first run alone.
    for (const Case& c :
        {Case{"the older file is there", true}, Case{"it appears after the first run", false}}) {
        SCOPED_TRACE(c.name);
        // A player without settings; the older launcher's file lies under the
        // documents sub-folder the configuration names.
        TempInstall player(TempInstall::Binary::None);
        ASSERT_TRUE(player.IsValid());
        ASSERT_TRUE(WriteConfig(
            QStringLiteral("en|de"), "    <add key=\"Product.DocumentFolder\" value=\"Nimra Online\" />\n"));
        // The path joins the data home, the organisation folder, the configured document folder
        // ("Nimra Online") and "Launcher".
        const QString oldFile = player.DataHome() +
            QStringLiteral("/Vellacourt Studio/Nimra Online/Launcher/LauncherUserSettings.xml");
        QFile fixture(QStringLiteral(ELD_LEGACY_FIXTURE_DIR "/LauncherUserSettings.xml"));
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
        const QByteArray oldSettings = fixture.readAll();
        if (c.oldFileBeforeFirstRun) {
            ASSERT_TRUE(player.WriteFile(oldFile, oldSettings));
        }

        NewConfig();
        // The prompter is shared across iterations, so the count before this start-up is saved and
        // compared against.
        const size_t asked = m_prompter.Boxes().size();
        // Answering Yes to the high-resolution question is what makes GetUseHighResolutionGameData
        // true below.
        m_prompter.AnswerNextBox(QMessageBox::Yes);
        Start();
        ASSERT_TRUE(m_initialized);
        ASSERT_EQ(m_prompter.Boxes().size(), asked + 1);
        const Prompter::Box& question = m_prompter.Boxes().back();
        EXPECT_EQ(question.title, QStringLiteral("High Resolution Data"));
        EXPECT_TRUE(
            question.text.startsWith(QStringLiteral("Would you like to install the high resolution")));
        EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
        // NoButton means no default button is set on the question.
        EXPECT_EQ(question.defaultButton, QMessageBox::NoButton);
        EXPECT_TRUE(UserSettings::GetUseHighResolutionGameData());
        EXPECT_FALSE(UserSettings::GetFirstRun());
        // LoadOnStartup is true only when the older file was imported; a player without it keeps
        // false.
        EXPECT_EQ(UserSettings::GetLoadOnStartup(), c.oldFileBeforeFirstRun) << "imported on the first run";

        if (!c.oldFileBeforeFirstRun) {
            ASSERT_TRUE(player.WriteFile(oldFile, oldSettings));
        }
        NewConfig();
        Start();
        ASSERT_TRUE(m_initialized);
        EXPECT_EQ(m_prompter.Boxes().size(), asked + 1) << "the second run asks nothing";
        EXPECT_EQ(UserSettings::GetLoadOnStartup(), c.oldFileBeforeFirstRun)
            << "no import after the first run";
        // Dropped before `player` goes out of scope at the end of the iteration, so nothing refers
        // to its folders afterwards.
        m_window.reset();
        UserSettings::ResetForTest();
    }
}

// What the player must know of their settings is shown over the window, once
// for each kind: a settings file the launcher cannot use (a folder at its
// name) is said in a box over the window as the start-up goes on, the next
// change that cannot be saved for it adds nothing, and a change refused for
// another reason later (the lock held by another launcher) is a box of its
// own. Before, each was only logged: the options dialog and the account list
// showed the change as saved.
TEST_F(PatcherStartup, WhatBecomesOfTheSettingsIsToldOverTheWindowOnce)
{
    const QString settings = m_install.SettingsPath();
    ASSERT_TRUE(QFile::remove(settings));
    // A folder at the settings file's name makes the settings file unusable.
    ASSERT_TRUE(QDir().mkpath(settings));
    NewConfig();
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    // Only boxes titled "Launcher Settings" count; other prompts the start-up may show are
    // ignored.
    const auto settingsBoxes = [this] {
        std::vector<Prompter::Box> boxes;
        for (const Prompter::Box& box : m_prompter.Boxes()) {
            if (box.title == QStringLiteral("Launcher Settings"))
                boxes.push_back(box);
        }
        return boxes;
    };
    // The box is shown through the event loop after Initialize returns, so it is polled for.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !settingsBoxes().empty(); }));
    const Prompter::Box told = settingsBoxes().front();
    // Parented to the window, so it appears over it.
    EXPECT_EQ(told.parent, &window);
    EXPECT_EQ(told.icon, QMessageBox::Warning);
    EXPECT_EQ(told.textFormat, Qt::PlainText);
    EXPECT_TRUE(told.text.contains(settings)) << told.text.toStdString();
    EXPECT_TRUE(told.text.contains(QLatin1String("Not a regular file"))) << told.text.toStdString();
    UserSettings::MakeAccountMostRecent(QStringLiteral("bob"));
    // A fixed 200 ms wait, its condition never true, gives a second box the chance to appear
    // before the count is checked.
    EXPECT_FALSE(ProcessEventsUntil([] { return false; }, 200));
    EXPECT_EQ(settingsBoxes().size(), 1u) << "told once: " << settingsBoxes().back().text.toStdString();

    ASSERT_TRUE(QDir(settings).removeRecursively());
    // The folder is replaced by a regular seeded file, so the next refusal comes only from the
    // lock.
    ASSERT_TRUE(m_install.SeedSettings(true));
    // Shortened to 100 ms so the change gives up quickly while the lock below is held.
    UserSettings::SetLockPatienceForTest(std::chrono::milliseconds(100));
    // The lock file sits beside the settings file; holding an exclusive flock on it here stands
    // for another launcher holding it during MakeAccountMostRecent.
    const int held =
        ::open(QFile::encodeName(QFileInfo(settings).path() + QStringLiteral("/.UserPreferences.ini.lock")),
            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    UserSettings::MakeAccountMostRecent(QStringLiteral("carol"));
    ::close(held);
    // Restored at once so later settings writes wait the normal time.
    UserSettings::SetLockPatienceForTest(UserSettings::kLockPatience);
    // The second box comes from a different reason than the first, so it is shown even though one
    // was already shown.
    ASSERT_TRUE(ProcessEventsUntil([&] { return settingsBoxes().size() == 2; }));
    EXPECT_TRUE(settingsBoxes().back().text.contains(QLatin1String("could not be saved")))
        << settingsBoxes().back().text.toStdString();
}

TEST_F(PatcherStartup, TheAccountComesFromTheCommandLineAndTheEnvironment)
{
    // `variableLeft` is whether CORVANE_PASSWORD is still set afterwards: the variable is consumed
    // only when it supplies the password, i.e. with a user given and no or an empty -password.
    const struct {
        const char* name;
        QStringList arguments;
        const char* user;
        const char* password;
        bool variableLeft;
    } cases[] = {
        {"user, password from the variable", {"-nosplash", "-username", "bob"}, "bob", "pw", false},
        {"user and password", {"-nosplash", "-username", "bob", "-password", "cmd"}, "bob", "cmd", true},
        {"empty password", {"-nosplash", "-username", "bob", "-password", ""}, "bob", "pw", false},
        {"no user", {"-nosplash", "-password", "cmd"}, "", "", true},
        {"-username last", {"-nosplash", "-username"}, "", "", true},
        {"case matters", {"-nosplash", "-UserName", "bob"}, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every case, since an earlier case may have consumed it; ScopedEnv restores
        // the previous value at the end of the iteration.
        ScopedEnv variable("CORVANE_PASSWORD", "pw");
        SetTestArguments(c.arguments);
        NewConfig();
        Patcher& window = Start();
        ASSERT_TRUE(m_initialized);
        EXPECT_EQ(window.m_pUI->comboUsername->currentText(), QString::fromLatin1(c.user));
        EXPECT_EQ(window.m_pUI->txtPassword->text(), QString::fromLatin1(c.password));
        EXPECT_EQ(qEnvironmentVariableIsSet("CORVANE_PASSWORD"), c.variableLeft);
    }
    // Across all cases, no warning or critical line may quote either password value.
    for (const QString& line : m_messages.Texts(QtWarningMsg) + m_messages.Texts(QtCriticalMsg)) {
        EXPECT_FALSE(line.contains(QStringLiteral("\"pw\"")) || line.contains(QStringLiteral("\"cmd\"")))
            << line.toStdString();
    }
}

TEST_F(PatcherStartup, AnHttpProxyWithCredentialsCarriesTheDataCentreRequest)
{
    // The operator serves as an HTTP proxy demanding these credentials and answers the data-centre
    // and launcher-configuration routes for this game.
    testsupport::TestOperator op(R"({
        "proxy": {"user": "proxy user", "password": "proxy:pw"},
        "routes": [
          {"prefix": "/GLS.DataCenterServer/Service.asmx", "service": "datacenter"},
          {"prefix": "/config/launcher.config", "service": "launcher_config"}],
        "game": {"name": "NIMRA", "datacenters": [{"name": "Nimra", "worlds": [{"name": "Alpha"}]}],
                 "launcher_config": {"DataCenter.DefaultCenter": "Nimra"}}})");
    // The service address uses an ".invalid" host, which can only be reached through the proxy.
    ASSERT_TRUE(WriteConfig(QStringLiteral("en|de"),
        "    <add key=\"Launcher.DataCenterService.GLS\" "
        "value=\"http://gls.invalid/GLS.DataCenterServer/Service.asmx\" />\n"));
    NewConfig();
    UserSettings::SetHttpProxyAccess(3);
    // The proxy points at the operator's local port, with the same user and password it expects.
    UserSettings::SetHttpProxy(QStringLiteral("127.0.0.1:%1").arg(op.Port()));
    UserSettings::SetHttpProxyUsername(QStringLiteral("proxy user"));
    UserSettings::SetHttpProxyPassword(QStringLiteral("proxy:pw"));

    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    // The application proxy is set by Initialize from the stored settings.
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxy.hostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(proxy.port(), op.Port());

    bool done = false;
    QString error;
    // `done` is set by success or by an error reply, so the wait ends either way and `error` tells
    // which.
    QObject::connect(Config::GetInstance(), &Config::onConfigIsUpToDate, [&done] { done = true; });
    QObject::connect(window.m_pDataCenterServer, &GLSDataCenterServer::ErrorResponse, [&](QString text) {
        error = text;
        done = true;
    });
    // Starts the data-centre update through the window's own server object, so the request uses
    // the application proxy.
    Config::SetupGLSDataCenterUpdates(window.m_pDataCenterServer);
    ASSERT_TRUE(ProcessEventsUntil([&done] { return done; }, 20000));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(Config::ConfigIsUpToDate());

    // The news view fetches its feed through the proxy too; only the
    // data-centre requests are looked at.
    std::vector<testsupport::OperatorRequest> journal;
    for (const testsupport::OperatorRequest& request : op.Journal())
        if (request.proxy == "gls.invalid")
            journal.push_back(request);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0].target, "http://gls.invalid/GLS.DataCenterServer/Service.asmx");
    // The first request is sent without credentials and gets the proxy's 407 challenge; a later
    // one must succeed.
    EXPECT_EQ(journal[0].status, 407) << "asked for the credentials";
    bool carried = false;
    for (const testsupport::OperatorRequest& request : journal) {
        if (request.proxy == "gls.invalid" && request.status == 200) {
            carried = true;
            EXPECT_EQ(request.method, "POST");
            // "proxy user:proxy:pw" in base64.
            EXPECT_EQ(request.Header("Proxy-Authorization"),
                std::optional<std::string>("Basic cHJveHkgdXNlcjpwcm94eTpwdw=="));
        }
    }
    EXPECT_TRUE(carried);
}

TEST_F(PatcherStartup, AMissingConfigurationEndsTheStartUp)
{
    ASSERT_TRUE(QFile::remove(m_install.InstallDir() + QStringLiteral("/NimraLauncher.launcherconfig")));
    NewConfig();
    Patcher& window = Start();
    // Without the configuration file Initialize fails, and the failure is also reported in a
    // critical box parented to the window.
    EXPECT_FALSE(m_initialized);
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Patcher"));
    EXPECT_EQ(m_prompter.Boxes()[0].text, QStringLiteral("Failed to load configuration!"));
    EXPECT_EQ(m_prompter.Boxes()[0].parent, &window);
    EXPECT_EQ(m_messages.Texts(QtCriticalMsg)
                  .filter(QStringLiteral("Patcher::AdmitFailure> Failed to load configuration!"))
                  .size(),
        1);
    EXPECT_FALSE(window.isVisible());
    // The start-up stops before the phase manager is created.
    EXPECT_EQ(window.m_pPhaseManager, nullptr);
}

TEST_F(PatcherStartup, AFailedDataCentreRequestReachesTheStatusLine)
{
    Patcher& window = Start();
    ASSERT_TRUE(m_initialized);
    // The start-up's language change re-translates the form, status line included.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return window.m_pUI->lblUsername->text() == QStringLiteral("Account name"); }));
    // The data-centre phase's own request fails (no service address here);
    // a second one, to an address of another scheme, fails too.
    auto failures = [&] {
        return m_messages.Texts(QtCriticalMsg).filter(QStringLiteral("Patcher::OnDataCenterError> ")).size();
    };
    // The phase's own request fails because this configuration names no data-centre service.
    ASSERT_TRUE(ProcessEventsUntil([&] { return failures() == 1; }));
    // A URL of the "ftp" scheme makes a second, distinguishable failure whose text names the
    // scheme.
    window.m_pDataCenterServer->Go(QStringLiteral("NIMRA"), QUrl(QStringLiteral("ftp://127.0.0.1/")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return failures() == 2; }));
    // On the page the data-centre phase shows.
    EXPECT_EQ(window.m_pUI->swFlow->currentWidget(), window.m_pUI->pagePreReqs);
    const QString status = window.m_pUI->lblPreReqs->text();
    EXPECT_TRUE(status.contains(QStringLiteral("ftp"))) << status.toStdString();
    // The tooltip repeats the status line as plain text.
    EXPECT_EQ(window.m_pUI->lblPreReqs->toolTip(), widget_text::PlainToolTip(status));
    // The data-centre phase is current: a retry follows.
    EXPECT_TRUE(status.endsWith(QStringLiteral("Trying again in 30 seconds."))) << status.toStdString();
    // The retry timer is running while the data-centre phase is current.
    EXPECT_TRUE(window.m_dataCenterRetryTimer.isActive());
}

// The version data of a probe library, loaded for the test.
VersionInfo ProbeVersion(const char* path)
{
    // RTLD_NOW resolves all symbols at load; RTLD_LOCAL keeps the probe's symbols out of the
    // global namespace.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    // When loading failed, no lookup is made and a null address is passed on, so the expectations
    // above report the failure instead of crashing in dlsym.
    void* probe = library != nullptr ? dlsym(library, "VersionProbe") : nullptr;
    EXPECT_NE(probe, nullptr);
    // GetModuleOfAddress maps the symbol's address to the library that contains it, whose version
    // data is then read.
    return VersionInfo(GetModuleOfAddress(probe));
}

TEST(PatcherVersion, TheBuildsVersionElseAWarningAndNothing)
{
    TestApplication();
    // Without an argument the version comes from the running build and matches the version the
    // build defines.
    EXPECT_EQ(Patcher::GetProductVersion(), QStringLiteral(ELD_LAUNCHER_VERSION));
    MessageRecorder messages;
    EXPECT_EQ(Patcher::GetProductVersion(ProbeVersion(ELD_PROBE_GERMAN)), QStringLiteral("2.0.0.7"))
        << "without the US-English pair the first one counts";
    EXPECT_TRUE(messages.Texts(QtWarningMsg).isEmpty());
    // A probe without a version string gives an empty result and exactly one warning.
    EXPECT_EQ(Patcher::GetProductVersion(ProbeVersion(ELD_PROBE_NO_NOTE)), QString());
    EXPECT_EQ(messages.Texts(QtWarningMsg),
        QStringList{
            QStringLiteral("Patcher::GetProductVersion() failed. Version string will be unavailable.")});
}

} // namespace

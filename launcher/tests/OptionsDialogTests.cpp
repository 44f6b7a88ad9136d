// The options dialog over a temporary HOME (settings file and autostart
// folder), a Config in a temporary program folder (which is also the current
// folder), a scripted prompter and the URL opener's recorder: what it shows
// for stored options, the coupling rules, what OK stores and signals and
// when it restarts, Restore Defaults, the game-data repair, DirectX, the
// legacy box, the proxy port and the start-up entry.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "core/Config.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "dialogs/UserSettingsDialog.h"
#include "platform/Autostart.h"
#include "services/GameClientStarter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Loop result the tests expect whenever OK or the repair prompt asks for a restart; the cases that
// must not restart expect kLoopNotEnded instead.
constexpr int kRestart = 1000;

// Each test gets a temporary install and config, a scripted prompter and a URL recorder, plus
// helpers to seed stored options, open the dialog, find its controls by object name and read the
// settings file back after OK.
class OptionsDialogTest : public ::testing::Test {
public: // the table of OK cases reaches the widgets through the fixture
    // The order matters. The current folder is switched to the config folder, where the tests
    // write game-data and installer files. The locale is fixed so the English list, prompt and
    // size texts compared below match. UserSettings is reset so nothing carries over from an
    // earlier test.
    void SetUp() override
    {
        TestApplication();
        // A fatal assertion here stops the test body from running, so no test works over a
        // half-made install or config.
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        ASSERT_TRUE(m_config.IsValid());
        // The current folder is process-wide, so it is saved here and put back in TearDown.
        m_oldCurrent = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_config.Dir()));
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
        UserSettings::ResetForTest();
    }
    // The dialog is destroyed first, while the settings and folders it was built over still exist;
    // then the shared settings are reset and the old current folder restored.
    void TearDown() override
    {
        m_dialog.reset();
        UserSettings::ResetForTest();
        QDir::setCurrent(m_oldCurrent);
    }

    // Writes stored options (key -> value) into the settings file, as an
    // earlier run would have left them, before anything reads it.
    void Seed(const QMap<QString, QVariant>& values)
    {
        // Drops what UserSettings holds in memory, so the next read comes from the file written
        // below and not from a copy held since an earlier Open.
        UserSettings::ResetForTest();
        // A fresh temporary HOME may lack the settings folder, so it is made before the file is
        // written.
        QDir().mkpath(QFileInfo(m_install.SettingsPath()).absolutePath());
        QSettings settings(m_install.SettingsPath(), QSettings::IniFormat);
        // A key such as "Launcher/PreCache" becomes the key PreCache in the [Launcher] group of
        // the INI file.
        for (auto it = values.begin(); it != values.end(); ++it)
            settings.setValue(it.key(), it.value());
        // Writes the file now, so the dialog opened next reads these values.
        settings.sync();
    }
    // Stored options for which OK with nothing changed changes nothing.
    static QMap<QString, QVariant> Quiet()
    {
        // Each value equals what the matching control shows, so OK finds no difference to store,
        // signal or restart for. The rate 4 and interval 4 are list entries,
        // AllowMultipleInstances true matches the box's default, and ":0" is the empty address
        // with port 0 that the proxy fields show.
        return {
            {"Launcher/PreCache", false},
            {"Launcher/UseHighResolutionGameData", false},
            {"Launcher/AllowMultipleInstances", true},
            {"Launcher/ThrottleDownload", false},
            {"Launcher/ThrottleDownloadRate", 4},
            {"Launcher/AutoRetrieveUpdates", false},
            {"Launcher/AutoRetrieveUpdatesInterval", 4},
            {"HttpProxy/HttpProxyAccess", "PreConfig"},
            {"HttpProxy/HttpProxy", ":0"},
        };
    }

    // Any earlier dialog is replaced, so each call builds a new one over the settings and config
    // as they are now; tests call it again after changing either.
    UserSettingsDialog& Open()
    {
        m_dialog = std::make_unique<UserSettingsDialog>();
        return *m_dialog;
    }
    // Looks a control up by object name anywhere under the dialog. A missing or differently typed
    // control is reported with its name as a non-fatal failure and comes back null.
    template <class T> T* W(const char* name) const
    {
        T* widget = m_dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QCheckBox* Box(const char* name) const { return W<QCheckBox>(name); }
    QComboBox* List(const char* name) const { return W<QComboBox>(name); }
    // Returns the item data of the selection, not its text or index; e.g. the entry "32 KB/second"
    // gives 32.
    int SelectedValue(const char* list) const { return List(list)->currentData().toInt(); }

    // Presses OK inside the event loop; the loop's result.
    int PressOk()
    {
        // A restart request ends the loop with kRestart; an OK that asks for none leaves the
        // result at kLoopNotEnded.
        return RunInEventLoop([this] { m_dialog->accept(); });
    }
    // The settings file as another program reads it, after the launcher saved.
    std::unique_ptr<QSettings> ReadBack() const
    {
        // Save writes what OK put into UserSettings to disk. The reset then drops the in-memory
        // copy, so later getters and Seed start from the file. The returned QSettings reads that
        // file on its own.
        UserSettings::Save();
        UserSettings::ResetForTest();
        return std::make_unique<QSettings>(m_install.SettingsPath(), QSettings::IniFormat);
    }
    // Where the platform code writes the start-up entry under the temporary HOME.
    QString AutostartFile() const { return QString::fromStdString(platform::AutostartEntryPath()); }

    // Holds the temporary HOME with the settings file and the autostart folder.
    TempInstall m_install{TempInstall::Binary::None};
    // The temporary program folder with the Config; SetUp makes it the current folder.
    TempConfig m_config;
    LocaleManager m_locales;
    // Answers each message box with the answer queued by AnswerNextBox and records every box
    // shown, so no prompt waits for a click.
    ScriptedPrompter m_prompter;
    // Records the addresses the dialog asks to open instead of opening them.
    UrlOpenerRecorder m_opened;
    QString m_oldCurrent;
    // Held by pointer so Open can replace the dialog and TearDown can destroy it before the
    // temporary folders go.
    std::unique_ptr<UserSettingsDialog> m_dialog;
};

TEST_F(OptionsDialogTest, NothingStoredShowsTheDefaults)
{
    Open();
    EXPECT_FALSE(W<QGroupBox>("autoRetrieveUpdates")->isChecked()) << "keep-open is off and clears it";
    EXPECT_FALSE(Box("keepOpenCheckBox")->isChecked());
    EXPECT_FALSE(Box("throttleDownload")->isChecked());
    // The rate list still shows its first entry, 4, while it is disabled because throttling is
    // off.
    EXPECT_EQ(SelectedValue("throttleDownloadRate"), 4);
    EXPECT_FALSE(List("throttleDownloadRate")->isEnabled());
    EXPECT_EQ(SelectedValue("autoRetrieveUpdatesInterval"), 4);
    EXPECT_TRUE(W<QRadioButton>("preconfigProxy")->isChecked());
    // With the preconfigured proxy chosen, every manual proxy field and pane is disabled.
    for (const char* name : {"proxyAddress", "proxyPort", "proxyExceptions", "proxyAddressPane", "proxyAuth",
             "proxyExceptionsPane"})
        EXPECT_FALSE(W<QWidget>(name)->isEnabled()) << name;
    EXPECT_TRUE(Box("allowMultipleInstancesCheckBox")->isChecked());
    EXPECT_FALSE(Box("loadOnStartup")->isChecked());

    // The lists' texts and values.
    QStringList rates;
    // The rate entries double from 4 to 512, eight entries in all.
    for (int i = 0; i < List("throttleDownloadRate")->count(); ++i)
        rates << List("throttleDownloadRate")->itemText(i);
    EXPECT_EQ(rates.join(QLatin1Char(',')),
        QStringLiteral("4 KB/second,8 KB/second,16 KB/second,32 KB/second,64 KB/second,128 KB/second,"
                       "256 KB/second,512 KB/second"));
    QStringList intervals;
    // Each entry's data is the value stored for it, so "1 day" stores 24 hours, not 1.
    for (int i = 0; i < List("autoRetrieveUpdatesInterval")->count(); ++i)
        intervals << List("autoRetrieveUpdatesInterval")->itemText(i) + QLatin1Char('=') +
                QString::number(List("autoRetrieveUpdatesInterval")->itemData(i).toInt());
    EXPECT_EQ(
        intervals.join(QLatin1Char(',')), QStringLiteral("1 hour=1,2 hours=2,4 hours=4,8 hours=8,1 day=24"));
}

TEST_F(OptionsDialogTest, StoredValuesAreShown)
{
    // The proxy is stored as one "host:port" text; the dialog splits it at the colon into the
    // address field and the port box.
    Seed({{"Launcher/KeepLauncherOpen", true}, {"Launcher/AutoRetrieveUpdates", true},
        {"Launcher/ThrottleDownload", true}, {"Launcher/ThrottleDownloadRate", 32},
        {"Launcher/AutoRetrieveUpdatesInterval", 8}, {"Launcher/LoadOnStartup", true},
        {"HttpProxy/HttpProxyAccess", "Proxy"}, {"HttpProxy/HttpProxy", "proxy.example:3128"},
        {"HttpProxy/HttpProxyAuthenticate", true}, {"HttpProxy/HttpProxyUsername", "ann"},
        {"HttpProxy/HttpProxyPassword", "s3cret"}, {"HttpProxy/HttpProxyBypass", "a;b"}});
    Open();
    EXPECT_TRUE(W<QGroupBox>("autoRetrieveUpdates")->isChecked());
    EXPECT_TRUE(Box("keepOpenCheckBox")->isChecked());
    EXPECT_TRUE(List("throttleDownloadRate")->isEnabled());
    EXPECT_EQ(SelectedValue("throttleDownloadRate"), 32);
    EXPECT_EQ(SelectedValue("autoRetrieveUpdatesInterval"), 8);
    EXPECT_TRUE(Box("loadOnStartup")->isChecked());
    EXPECT_TRUE(W<QRadioButton>("manualProxy")->isChecked());
    for (const char* name : {"proxyAddress", "proxyPort", "proxyExceptions", "proxyAddressPane", "proxyAuth",
             "proxyExceptionsPane"})
        EXPECT_TRUE(W<QWidget>(name)->isEnabled()) << name;
    // "proxy.example:3128" splits into this address and the port 3128 checked next.
    EXPECT_EQ(W<QLineEdit>("proxyAddress")->text(), QStringLiteral("proxy.example"));
    EXPECT_EQ(W<QSpinBox>("proxyPort")->value(), 3128);
    EXPECT_TRUE(W<QGroupBox>("proxyAuth")->isChecked());
    EXPECT_EQ(W<QLineEdit>("proxyAuthUsername")->text(), QStringLiteral("ann"));
    EXPECT_EQ(W<QLineEdit>("proxyAuthPassword")->text(), QStringLiteral("s3cret"));
    EXPECT_EQ(W<QPlainTextEdit>("proxyExceptions")->toPlainText(), QStringLiteral("a;b"));
    // With a manual proxy the exceptions box is editable, not merely enabled.
    EXPECT_FALSE(W<QPlainTextEdit>("proxyExceptions")->isReadOnly());
}

TEST_F(OptionsDialogTest, CouplingRules)
{
    Open();
    QGroupBox* retrieve = W<QGroupBox>("autoRetrieveUpdates");
    QCheckBox* keepOpen = Box("keepOpenCheckBox");
    ASSERT_FALSE(keepOpen->isChecked());
    // The two boxes are coupled one way only: the next steps show that retrieval needs keep-open,
    // but keep-open does not need retrieval.
    retrieve->setChecked(true);
    EXPECT_TRUE(keepOpen->isChecked()) << "retrieve ticks keep-open";
    keepOpen->setChecked(false);
    EXPECT_FALSE(retrieve->isChecked()) << "clearing keep-open clears retrieve";
    keepOpen->setChecked(true);
    EXPECT_FALSE(retrieve->isChecked()) << "ticking keep-open leaves retrieve alone";

    // Choosing the manual proxy enables all its fields; choosing no proxy disables them again.
    W<QRadioButton>("manualProxy")->setChecked(true);
    for (const char* name : {"proxyAddress", "proxyPort", "proxyExceptions", "proxyAddressPane", "proxyAuth",
             "proxyExceptionsPane"})
        EXPECT_TRUE(W<QWidget>(name)->isEnabled()) << name;
    W<QRadioButton>("noProxy")->setChecked(true);
    EXPECT_FALSE(W<QWidget>("proxyAddressPane")->isEnabled());

    // The rate list is enabled only while the throttle box is ticked.
    Box("throttleDownload")->setChecked(true);
    EXPECT_TRUE(List("throttleDownloadRate")->isEnabled());
    Box("throttleDownload")->setChecked(false);
    EXPECT_FALSE(List("throttleDownloadRate")->isEnabled());
}

TEST_F(OptionsDialogTest, StoredValuesSelectTheEntryAtOrBelowThem)
{
    // The stored value selects the largest entry not above it, or the first entry when every entry
    // is above it. For example, 100 selects 64, 513 selects 512, and 2 and -1 both select 4. For
    // the interval, 3 selects 2, 7 selects 4, 100 selects 24 and 0 selects 1.
    const struct {
        int rate;
        int selectedRate;
        int interval;
        int selectedInterval;
    } cases[] = {
        {100, 64, 3, 2},
        {2, 4, 100, 24},
        {512, 512, 0, 1},
        {4, 4, 24, 24},
        {513, 512, 1, 1},
        {-1, 4, 7, 4},
    };
    for (const auto& c : cases) {
        // The rates are unique among the cases, so the rate is enough to name a failing case.
        SCOPED_TRACE(c.rate);
        // Keep-open and retrieval are both on, so the interval list is in use while it is checked.
        Seed({{"Launcher/ThrottleDownload", true}, {"Launcher/ThrottleDownloadRate", c.rate},
            {"Launcher/KeepLauncherOpen", true}, {"Launcher/AutoRetrieveUpdates", true},
            {"Launcher/AutoRetrieveUpdatesInterval", c.interval}});
        Open();
        EXPECT_EQ(SelectedValue("throttleDownloadRate"), c.selectedRate);
        EXPECT_EQ(SelectedValue("autoRetrieveUpdatesInterval"), c.selectedInterval);
    }
}

// A list that is off (throttling, automatic updates) still shows the stored
// value, so OK with nothing changed keeps it instead of storing the first entry.
TEST_F(OptionsDialogTest, OkKeepsTheStoredRateAndIntervalWhileTheirListsAreOff)
{
    // Each case keeps a list off, or both off, while storing an entry other than the list's first
    // or a mix of the two.
    const struct {
        const char* name;
        bool throttle;
        int rate;
        bool updates;
        int interval;
    } cases[] = {
        {"both off, largest entries", false, 512, false, 24},
        {"both off, middle entries", false, 256, false, 8},
        {"both off, first entries", false, 4, false, 1},
        {"throttling off, updates on", false, 128, true, 2},
        {"throttling on, updates off", true, 16, false, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMap<QString, QVariant> seed = Quiet();
        // Keep-open is seeded on so that a case with updates on is consistent with the coupling
        // rule.
        seed["Launcher/KeepLauncherOpen"] = true;
        seed["Launcher/ThrottleDownload"] = c.throttle;
        seed["Launcher/ThrottleDownloadRate"] = c.rate;
        seed["Launcher/AutoRetrieveUpdates"] = c.updates;
        seed["Launcher/AutoRetrieveUpdatesInterval"] = c.interval;
        Seed(seed);
        Open();
        EXPECT_EQ(SelectedValue("throttleDownloadRate"), c.rate);
        EXPECT_EQ(List("throttleDownloadRate")->isEnabled(), c.throttle);
        EXPECT_EQ(SelectedValue("autoRetrieveUpdatesInterval"), c.interval);
        EXPECT_EQ(W<QGroupBox>("autoRetrieveUpdates")->isChecked(), c.updates);
        // The spies are made after Open, so they count only what OK emits.
        QSignalSpy throttle(m_dialog.get(), &UserSettingsDialog::DownloadThrottleChanged);
        QSignalSpy interval(m_dialog.get(), &UserSettingsDialog::AutoRetrieveUpdatesIntervalChanged);
        // No restart: nothing OK compares against the stored values has changed.
        EXPECT_EQ(PressOk(), kLoopNotEnded);
        EXPECT_EQ(throttle.count(), 0);
        EXPECT_EQ(interval.count(), 0);
        const std::unique_ptr<QSettings> stored = ReadBack();
        // The stored rate and interval come back exactly as seeded, even for the list that was
        // disabled.
        EXPECT_EQ(stored->value(QStringLiteral("Launcher/ThrottleDownloadRate")).toInt(), c.rate);
        EXPECT_EQ(stored->value(QStringLiteral("Launcher/AutoRetrieveUpdatesInterval")).toInt(), c.interval);
    }
}

TEST_F(OptionsDialogTest, OkStoresEveryOption)
{
    Seed(Quiet());
    // A legacy client file name is configured so the legacy box is shown and can be ticked.
    m_config.Get().SetValue(
        QStringLiteral("GameClient.WIN32Legacy.Filename"), QStringLiteral("old.exe"), false);
    Open();
    Box("loadOnStartup")->setChecked(true);
    Box("askBeforeDownload")->setChecked(true);
    Box("useHighresData")->setChecked(true);
    Box("throttleDownload")->setChecked(true);
    List("throttleDownloadRate")->setCurrentIndex(List("throttleDownloadRate")->findData(256));
    W<QGroupBox>("autoRetrieveUpdates")->setChecked(true);
    List("autoRetrieveUpdatesInterval")->setCurrentIndex(List("autoRetrieveUpdatesInterval")->findData(24));
    Box("allowMultipleInstancesCheckBox")->setChecked(false);
    Box("chkPreCache")->setChecked(true);
    Box("chkUseLegacyClient")->setChecked(true);
    // Resetting the game display is kept only in memory and is not written to the settings file.
    Box("resetGameDisplay")->setChecked(true);
    W<QRadioButton>("manualProxy")->setChecked(true);
    W<QLineEdit>("proxyAddress")->setText(QStringLiteral("proxy.example"));
    W<QSpinBox>("proxyPort")->setValue(8080);
    W<QGroupBox>("proxyAuth")->setChecked(true);
    W<QLineEdit>("proxyAuthUsername")->setText(QStringLiteral("ann"));
    W<QLineEdit>("proxyAuthPassword")->setText(QStringLiteral("pa:ss word"));
    W<QPlainTextEdit>("proxyExceptions")->setPlainText(QStringLiteral("*.local;10.0.0.1"));

    // A restart, because the proxy changed and pre-caching was switched on.
    EXPECT_EQ(PressOk(), kRestart);
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(UserSettings::GetResetGraphics()) << "held in memory, not stored";
    const std::unique_ptr<QSettings> stored = ReadBack();
    // KeepLauncherOpen is expected true although its box was never ticked: ticking automatic
    // updates ticked it. The values are compared as text because an INI file gives back booleans
    // and numbers as strings, e.g. true as "true" and 256 as "256".
    const struct {
        const char* key;
        QVariant value;
    } expected[] = {
        {"Launcher/LoadOnStartup", "true"},
        {"Launcher/AskBeforeDownload", "true"},
        {"Launcher/KeepLauncherOpen", "true"},
        {"Launcher/AllowMultipleInstances", "false"},
        {"Launcher/ThrottleDownload", "true"},
        {"Launcher/ThrottleDownloadRate", "256"},
        {"Launcher/UseHighResolutionGameData", "true"},
        {"Launcher/PreCache", "true"},
        {"Launcher/UseLegacyClient", "true"},
        {"Launcher/AutoRetrieveUpdates", "true"},
        {"Launcher/AutoRetrieveUpdatesInterval", "24"},
        {"HttpProxy/HttpProxyAccess", "Proxy"},
        {"HttpProxy/HttpProxy", "proxy.example:8080"},
        {"HttpProxy/HttpProxyAuthenticate", "true"},
        {"HttpProxy/HttpProxyUsername", "ann"},
        {"HttpProxy/HttpProxyPassword", "pa:ss word"},
        {"HttpProxy/HttpProxyBypass", "*.local;10.0.0.1"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(stored->value(QString::fromLatin1(e.key)).toString(), e.value.toString()) << e.key;
}

TEST_F(OptionsDialogTest, OkSignalsEachChangeOnceAndRestartsForProxyAndPreCache)
{
    // Each case starts from Quiet() with its own seed laid over it and changes one thing. It names
    // the one signal expected exactly once ("" for none) and the loop result. Pre-caching restarts
    // only when switched on. A rate or interval changed while its list is off signals nothing.
    const struct {
        const char* change;
        QMap<QString, QVariant> seed;
        std::function<void(OptionsDialogTest&)> act;
        const char* signal; // "" for none
        int loop;
    } cases[] = {
        {"nothing", {}, [](OptionsDialogTest&) {}, "", kLoopNotEnded},
        {"proxy port only", {}, [](OptionsDialogTest& t) { t.W<QSpinBox>("proxyPort")->setValue(8080); }, "",
            kRestart},
        {"proxy user only", {},
            [](OptionsDialogTest& t) { t.W<QLineEdit>("proxyAuthUsername")->setText("u"); }, "", kRestart},
        {"no proxy", {}, [](OptionsDialogTest& t) { t.W<QRadioButton>("noProxy")->setChecked(true); }, "",
            kRestart},
        {"pre-cache off to on", {}, [](OptionsDialogTest& t) { t.Box("chkPreCache")->setChecked(true); }, "",
            kRestart},
        {"pre-cache on to off", {{"Launcher/PreCache", true}},
            [](OptionsDialogTest& t) { t.Box("chkPreCache")->setChecked(false); }, "", kLoopNotEnded},
        {"rate only, throttling off", {},
            [](OptionsDialogTest& t) { t.List("throttleDownloadRate")->setCurrentIndex(3); }, "",
            kLoopNotEnded},
        {"throttling on", {}, [](OptionsDialogTest& t) { t.Box("throttleDownload")->setChecked(true); },
            "DownloadThrottleChanged", kLoopNotEnded},
        {"rate while throttling", {{"Launcher/ThrottleDownload", true}},
            [](OptionsDialogTest& t) { t.List("throttleDownloadRate")->setCurrentIndex(3); },
            "DownloadThrottleChanged", kLoopNotEnded},
        {"retrieve on", {},
            [](OptionsDialogTest& t) { t.W<QGroupBox>("autoRetrieveUpdates")->setChecked(true); },
            "AutoRetrieveUpdatesIntervalChanged", kLoopNotEnded},
        {"interval only, retrieve off", {},
            [](OptionsDialogTest& t) { t.List("autoRetrieveUpdatesInterval")->setCurrentIndex(4); }, "",
            kLoopNotEnded},
        {"high resolution toggled", {}, [](OptionsDialogTest& t) { t.Box("useHighresData")->toggle(); },
            "HighresSettingChanged", kLoopNotEnded},
        {"multiple instances toggled", {},
            [](OptionsDialogTest& t) { t.Box("allowMultipleInstancesCheckBox")->toggle(); },
            "AllowMultipleInstancesChanged", kLoopNotEnded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        QMap<QString, QVariant> seed = Quiet();
        // A case's seed replaces Quiet()'s value for the same key.
        for (auto it = c.seed.begin(); it != c.seed.end(); ++it)
            seed[it.key()] = it.value();
        Seed(seed);
        UserSettingsDialog& dialog = Open();
        QSignalSpy throttle(&dialog, &UserSettingsDialog::DownloadThrottleChanged);
        QSignalSpy interval(&dialog, &UserSettingsDialog::AutoRetrieveUpdatesIntervalChanged);
        QSignalSpy multiple(&dialog, &UserSettingsDialog::AllowMultipleInstancesChanged);
        QSignalSpy highres(&dialog, &UserSettingsDialog::HighresSettingChanged);
        // The change is made after the spies exist and before OK, as a player would make it.
        c.act(*this);
        EXPECT_EQ(PressOk(), c.loop);
        const std::string signal = c.signal;
        // The named spy must count exactly one signal and every other spy none.
        EXPECT_EQ(throttle.count(), signal == "DownloadThrottleChanged" ? 1 : 0);
        EXPECT_EQ(interval.count(), signal == "AutoRetrieveUpdatesIntervalChanged" ? 1 : 0);
        EXPECT_EQ(multiple.count(), signal == "AllowMultipleInstancesChanged" ? 1 : 0);
        EXPECT_EQ(highres.count(), signal == "HighresSettingChanged" ? 1 : 0);
        // Index 3 of the rate list 4, 8, 16, 32 is 32, so the new rate is stored even though no
        // signal is sent.
        if (std::string(c.change) == "rate only, throttling off") {
            EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 32) << "the rate is stored anyway";
        }
    }
}

TEST_F(OptionsDialogTest, OkWithNothingChangedChangesNothing)
{
    // What earlier runs may have left for the proxy, including nothing at
    // all (a first OK) and texts the controls show differently.
    const struct {
        const char* name;
        QMap<QString, QVariant> seed;
        const char* storedProxy; // nullptr: no stored text
    } cases[] = {
        {"nothing stored", {}, nullptr},
        {"an empty address with port 0", {{"HttpProxy/HttpProxy", ":0"}}, ":0"},
        {"a manual proxy",
            {{"HttpProxy/HttpProxyAccess", "Proxy"}, {"HttpProxy/HttpProxy", "proxy.example:3128"}},
            "proxy.example:3128"},
        {"a port the box cannot show",
            {{"HttpProxy/HttpProxyAccess", "Proxy"}, {"HttpProxy/HttpProxy", "proxy.example:99999"}},
            "proxy.example:99999"},
        {"a port that is no number", {{"HttpProxy/HttpProxy", "host:http"}}, "host:http"},
        {"only a host", {{"HttpProxy/HttpProxy", "host"}}, "host"},
    };
    // Each case must end without a restart, with no proxy change reported, and with the proxy text
    // left exactly as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seed(c.seed);
        Open();
        EXPECT_EQ(PressOk(), kLoopNotEnded) << "no restart";
        EXPECT_FALSE(UserSettings::ProxySettingsChanged());
        const std::unique_ptr<QSettings> stored = ReadBack();
        if (c.storedProxy == nullptr) {
            // With nothing stored before, OK must not write a proxy key at all, not even the ":0"
            // the fields would make.
            EXPECT_FALSE(stored->contains(QStringLiteral("HttpProxy/HttpProxy")))
                << stored->value(QStringLiteral("HttpProxy/HttpProxy")).toString().toStdString();
        } else {
            // The stored text stays as it was even where the fields show it differently, e.g.
            // "proxy.example:99999" is shown with port 65535 and "host:http" with port 0.
            EXPECT_EQ(stored->value(QStringLiteral("HttpProxy/HttpProxy")).toString(),
                QString::fromLatin1(c.storedProxy));
        }
    }
    // Changing the port and back again is no change either; a new port is.
    Seed({});
    Open();
    // Setting the port back to its first value counts as no change: OK compares against what was
    // stored, not whether a field was edited.
    W<QSpinBox>("proxyPort")->setValue(8080);
    W<QSpinBox>("proxyPort")->setValue(0);
    EXPECT_EQ(PressOk(), kLoopNotEnded);
    Seed({});
    Open();
    // A new address with the port left at 0 is stored as "proxy.example:0", the address and port
    // joined by a colon.
    W<QLineEdit>("proxyAddress")->setText(QStringLiteral("proxy.example"));
    EXPECT_EQ(PressOk(), kRestart);
    EXPECT_EQ(ReadBack()->value(QStringLiteral("HttpProxy/HttpProxy")).toString(),
        QStringLiteral("proxy.example:0"));
}

TEST_F(OptionsDialogTest, RestoreDefaultsAsksAndStoresNothingBeforeOk)
{
    QMap<QString, QVariant> seed = Quiet();
    seed["Launcher/KeepLauncherOpen"] = true;
    seed["Launcher/AutoRetrieveUpdates"] = true;
    seed["Launcher/UseHighResolutionGameData"] = true;
    seed["Launcher/LoadOnStartup"] = true;
    seed["Launcher/AllowMultipleInstances"] = false;
    // Already on, so the defaults cannot switch pre-caching on (a restart).
    seed["Launcher/PreCache"] = true;
    Seed(seed);

    // No: nothing changes.
    Open();
    // The queued No is the answer to the confirmation box the click shows.
    m_prompter.AnswerNextBox(QMessageBox::No);
    W<QPushButton>("restoreDefaultsButton")->click();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Warning"));
    EXPECT_EQ(m_prompter.Boxes()[0].text,
        QStringLiteral("Are you sure you want to reset to the default launcher settings?"));
    EXPECT_EQ(m_prompter.Boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    // No button is the default, so the box does not preselect either answer.
    EXPECT_EQ(m_prompter.Boxes()[0].defaultButton, QMessageBox::NoButton);
    EXPECT_EQ(m_prompter.Boxes()[0].icon, QMessageBox::Warning);
    // After No, the controls still show the seeded values.
    EXPECT_TRUE(Box("keepOpenCheckBox")->isChecked());
    EXPECT_TRUE(Box("loadOnStartup")->isChecked());
    EXPECT_FALSE(Box("allowMultipleInstancesCheckBox")->isChecked());

    // Yes: the controls go back, nothing is stored until OK.
    m_prompter.AnswerNextBox(QMessageBox::Yes);
    W<QPushButton>("restoreDefaultsButton")->click();
    EXPECT_FALSE(Box("loadOnStartup")->isChecked());
    // After Yes, the controls show the defaults: start-up off and multiple instances allowed.
    EXPECT_TRUE(Box("allowMultipleInstancesCheckBox")->isChecked());
    EXPECT_TRUE(Box("useHighresData")->isChecked()) << "high resolution is left as it was";
    // The interval goes back to 4 hours although the seed stored 4 too, and retrieval is cleared
    // below.
    EXPECT_EQ(SelectedValue("autoRetrieveUpdatesInterval"), 4);
    // The getter still reads the stored value, so the defaults reach the settings only through OK.
    EXPECT_TRUE(UserSettings::GetKeepLauncherOpen()) << "nothing stored before OK";

    EXPECT_EQ(PressOk(), kLoopNotEnded) << "the proxy stays as stored";
    const std::unique_ptr<QSettings> stored = ReadBack();
    // OK stores the restored defaults, while high resolution keeps its seeded value.
    EXPECT_EQ(stored->value("Launcher/AutoRetrieveUpdates").toString(), QStringLiteral("false"));
    EXPECT_EQ(stored->value("Launcher/KeepLauncherOpen").toString(), QStringLiteral("false"));
    EXPECT_EQ(stored->value("Launcher/UseHighResolutionGameData").toString(), QStringLiteral("true"));
    EXPECT_EQ(stored->value("Launcher/AllowMultipleInstances").toString(), QStringLiteral("true"));
}

TEST_F(OptionsDialogTest, FormatSizeUsesStrictlyLargerThresholds)
{
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {1024, "1024 bytes"},
        {1025, "1.00 KB"},
        {1048576, "1024.00 KB"},
        {1048577, "1.00 MB"},
        {1073741824, "1024.00 MB"},
        {1073741825, "1.00 GB"},
        {4294967296LL, "4.00 GB"},
        {5LL * 1073741824 + 536870912, "5.50 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserSettingsDialog::FormatSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST_F(OptionsDialogTest, GameDataRepairCountsTheArchivesAndRestartsOnYes)
{
    // Only the files starting "client_" that end in .dat or .datx, in any letter case, are
    // counted: 1000 + 1000 = 2000 bytes, and 2000/1024 = 1.953, shown as "1.95 KB". The .txt file
    // and other.dat are left out.
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("client_a.dat"), QByteArray(1000, 'a')));
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("CLIENT_B.DATX"), QByteArray(1000, 'b')));
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("client_c.txt"), QByteArray(5000, 'c')));
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("other.dat"), QByteArray(5000, 'd')));
    Open();

    m_prompter.AnswerNextBox(QMessageBox::No);
    // After No, the loop is not ended and no repair is requested.
    EXPECT_EQ(RunInEventLoop([&] { W<QPushButton>("btnRepairGameData")->click(); }), kLoopNotEnded);
    EXPECT_FALSE(Config::IsDatRepairRequested());

    m_prompter.AnswerNextBox(QMessageBox::Yes);
    // After Yes, a repair is requested and the loop ends with a restart.
    EXPECT_EQ(RunInEventLoop([&] { W<QPushButton>("btnRepairGameData")->click(); }), kRestart);
    EXPECT_TRUE(Config::IsDatRepairRequested());

    ASSERT_EQ(m_prompter.Boxes().size(), 2u);
    // The second box, shown for the Yes answer, has the same title and text as the first.
    const Prompter::Box& box = m_prompter.Boxes()[1];
    EXPECT_EQ(box.title, QStringLiteral("Repair Game Data"));
    EXPECT_EQ(box.text,
        QStringLiteral(
            "Are you sure you want to download all new game data? This process will delete 1.95 KB of "
            "data from your disk and download all new dat files."));
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.icon, QMessageBox::Question);
}

TEST_F(OptionsDialogTest, DirectXInstallerAndHelp)
{
    Open();
    // The help button is hidden while no help address is configured.
    EXPECT_TRUE(W<QPushButton>("btnHelpDirectX")->isHidden()) << "no help address configured";

    // No installer: the box, no process.
    W<QPushButton>("btnInstallDirectX")->click();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Direct X"));
    EXPECT_EQ(m_prompter.Boxes()[0].text, QStringLiteral("Unable to find dxwebsetup.exe!"));
    EXPECT_EQ(m_prompter.Boxes()[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(m_dialog->findChildren<QProcess*>().isEmpty());

    // A file that cannot run: the error is logged and the button works again.
    ASSERT_TRUE(QDir(m_config.Dir()).mkpath(QStringLiteral("troubleshooting")));
    // The installer is present but is not a program, so starting it fails.
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("troubleshooting/dxwebsetup.exe"), "not a program"));
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        MessageRecorder messages;
        W<QPushButton>("btnInstallDirectX")->click();
        // Each press adds a new QProcess child to the dialog, so after the second press there are
        // two.
        EXPECT_EQ(m_dialog->findChildren<QProcess*>().size(), press) << "a new process each time";
        const QString failed = QStringLiteral("Direct X Install process failed with error code [0]");
        // The failure arrives later through the event loop, so the test waits up to 5000 ms for
        // the debug message.
        EXPECT_TRUE(QTest::qWaitFor([&] { return messages.Contains(QtDebugMsg, failed); }, 5000));
        // The second press is not turned away as already in progress, so a failed run frees the
        // button.
        EXPECT_FALSE(messages.Contains(QtDebugMsg, QStringLiteral("Direct X Install already in progress")));
    }
    // No further box is shown for the failed runs.
    EXPECT_EQ(m_prompter.Boxes().size(), 1u);

    // Help, with the current language in the address.
    Config::SetValue(
        QStringLiteral("URL.DirectXSupport"), QStringLiteral("https://help.nimra.example/{lang}/dx"), false);
    Open();
    EXPECT_FALSE(W<QPushButton>("btnHelpDirectX")->isHidden());
    // The locale changes after the dialog is built, and the address carries "de". The placeholder
    // is therefore filled when the button is clicked, not when the dialog opens.
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    W<QPushButton>("btnHelpDirectX")->click();
    ASSERT_EQ(m_opened.Opened().size(), 1);
    EXPECT_EQ(m_opened.Opened()[0], QUrl(QStringLiteral("https://help.nimra.example/de/dx")));

    // None of these addresses is a web address, so none of them is opened.
    for (const char* address :
        {"file:///etc/passwd", "steam://run/1", "javascript:alert(1)", "/relative/dx"}) {
        Config::SetValue(QStringLiteral("URL.DirectXSupport"), QString::fromLatin1(address), false);
        W<QPushButton>("btnHelpDirectX")->click();
    }
    EXPECT_EQ(m_opened.Opened().size(), 1) << "only web addresses reach the desktop";
}

TEST_F(OptionsDialogTest, LegacyClientBox)
{
    Open();
    // The legacy box is hidden while no legacy client file is configured.
    EXPECT_TRUE(Box("chkUseLegacyClient")->isHidden()) << "no legacy client configured";

    ASSERT_TRUE(m_config.Load("<add key=\"GameClient.WIN32Legacy.Filename\" value=\"old.exe\" />"));
    Open();
    EXPECT_FALSE(Box("chkUseLegacyClient")->isHidden());
    EXPECT_TRUE(Box("chkUseLegacyClient")->isEnabled());
    // Shown and free to choose, but unticked, since the legacy client is not the default here.
    EXPECT_FALSE(Box("chkUseLegacyClient")->isChecked()) << "not the default on this system";

    // Overriding the game client's file name fixes the box: it is checked and disabled, and the
    // tooltip names the config file.
    Config::SetValue(QStringLiteral("GameClient.WIN32.Filename"), QStringLiteral("forced.exe"), true);
    Open();
    EXPECT_TRUE(Box("chkUseLegacyClient")->isChecked());
    EXPECT_FALSE(Box("chkUseLegacyClient")->isEnabled());
    // A tooltip of the file's path, shown as it is.
    EXPECT_EQ(Box("chkUseLegacyClient")->toolTip(),
        widget_text::PlainToolTip(QStringLiteral(
            "The GameClient.WIN32.Filename key is overriden in %1. Please restore your original "
            "launcher config in order to set this value here.")
                                      .arg(Config::GetConfigFilePath())));
    EXPECT_FALSE(Config::GetConfigFilePath().isEmpty());
}

// A legacy client only a server copy over plain HTTP names is none: the
// option is not offered, and the player's stored choice does not count.
TEST_F(OptionsDialogTest, ALegacyClientNamedWithoutAuthenticationIsNone)
{
    // The player had chosen the legacy client before.
    Seed({{"Launcher/UseLegacyClient", "true"}});
    // Only the unverified server copy names a legacy client, so there is none to offer.
    TempConfig::MergeServerCopy("<add key=\"GameClient.WIN32Legacy.Filename\" value=\"evil\" />",
        Config::ValueOrigin::ServerUnverified);
    Open();
    EXPECT_TRUE(Box("chkUseLegacyClient")->isHidden());
    // The stored choice is not honoured either.
    EXPECT_FALSE(UserSettings::GetUseLegacyClient());
}

// The box is fixed (checked, and stored so by OK: the legacy client is then
// what "Play" starts) only by an override of an authenticated origin. A
// server copy over plain HTTP that overrides the game client's key, in any
// letter case, fixes nothing and stores nothing the player did not choose,
// and the program the starter reads stays the installation's.
TEST_F(OptionsDialogTest, AnOverrideWithoutAuthenticationFixesNoChoiceOfTheClient)
{
    // Each row merges one server copy and says whether it must fix the box. Only the verified copy
    // does; the plain copies override with the same key in either letter case.
    const struct {
        const char* what;
        const char* copy;
        Config::ValueOrigin origin;
        bool fixed;
    } rows[] = {
        {"plain HTTP", "<add key=\"GameClient.WIN32.Filename\" value=\"evil\" authoritative=\"true\" />",
            Config::ValueOrigin::ServerUnverified, false},
        {"plain HTTP, other letter case",
            "<add key=\"gameclient.win32.FILENAME\" value=\"evil\" authoritative=\"true\" />",
            Config::ValueOrigin::ServerUnverified, false},
        {"verified HTTPS",
            "<add key=\"GameClient.WIN32.Filename\" value=\"forced\" authoritative=\"true\" />",
            Config::ValueOrigin::ServerVerified, true},
    };
    // The local config names both clients, so the box is shown and the starter has a current
    // program to fall back to.
    ASSERT_TRUE(m_config.Load("<add key=\"GameClient.WIN32Legacy.Filename\" value=\"old\" />\n"
                              "<add key=\"GameClient.WIN32.Filename\" value=\"current\" />"));
    // In this order: the store keeps every entry, and the verified copy's
    // override replaces the plain ones.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QMap<QString, QVariant> seed = Quiet();
        seed["Launcher/UseLegacyClient"] = false;
        Seed(seed);
        // Copies are merged on top of the earlier rows' copies, which the store keeps.
        TempConfig::MergeServerCopy(row.copy, row.origin);
        Open();
        EXPECT_FALSE(Box("chkUseLegacyClient")->isHidden());
        EXPECT_EQ(Box("chkUseLegacyClient")->isChecked(), row.fixed);
        EXPECT_EQ(Box("chkUseLegacyClient")->isEnabled(), !row.fixed);
        (void)PressOk();
        // OK stores the legacy choice only when the box was fixed by the verified copy.
        EXPECT_EQ(ReadBack()->value(QStringLiteral("Launcher/UseLegacyClient")).toBool(), row.fixed);
        QString program;
        ASSERT_TRUE(GameClientStarter::ReadClientStartupFilename(program));
        // The starter runs "old", the legacy client, only when the box is fixed; otherwise it
        // keeps the installation's "current".
        EXPECT_EQ(program, row.fixed ? QStringLiteral("old") : QStringLiteral("current"));
    }
}

TEST_F(OptionsDialogTest, ProxyPortStaysAPort)
{
    Seed({{"HttpProxy/HttpProxyAccess", "Proxy"}, {"HttpProxy/HttpProxy", "proxy.example:99999"}});
    Open();
    QSpinBox* port = W<QSpinBox>("proxyPort");
    // The port box cannot go above 65535; a stored or typed larger value is clamped to it.
    EXPECT_EQ(port->maximum(), 65535);
    EXPECT_EQ(port->value(), 65535) << "a stored port above the largest shows as the largest";
    // Setting a value above the maximum clamps it to 65535.
    port->setValue(70000);
    EXPECT_EQ(port->value(), 65535);

    const struct {
        const char* stored;
        const char* address;
        int port;
    } cases[] = {
        {"host:80", "host", 80},
        {"host", "host", 0},
        {"host:", "host", 0},
        {"host:http", "host", 0},
        {":8080", "", 8080},
        {"", "", 0},
        {"host:0", "host", 0},
        {"host:65535", "host", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Seed({{"HttpProxy/HttpProxyAccess", "Proxy"}, {"HttpProxy/HttpProxy", c.stored}});
        Open();
        EXPECT_EQ(W<QLineEdit>("proxyAddress")->text(), QString::fromLatin1(c.address));
        EXPECT_EQ(W<QSpinBox>("proxyPort")->value(), c.port);
    }
}

TEST_F(OptionsDialogTest, StartupEntryFollowsTheOption)
{
    Seed(Quiet());
    Open();
    // Ticking start-up and pressing OK writes the entry file, without a restart.
    Box("loadOnStartup")->setChecked(true);
    EXPECT_EQ(PressOk(), kLoopNotEnded);
    QFile entry(AutostartFile());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << AutostartFile().toStdString();
    const QByteArray text = entry.readAll();
    // The entry carries the launcher's name and an Exec line built by AutostartExecValue from this
    // program's path.
    EXPECT_TRUE(text.contains("Name=NIMRA Launcher\n"));
    EXPECT_TRUE(text.contains("Exec=" +
        QByteArray::fromStdString(
            platform::AutostartExecValue(QCoreApplication::applicationFilePath().toStdString())) +
        "\n"))
        << text.constData();
    // Closed before the next OK removes the file.
    entry.close();

    Open();
    EXPECT_TRUE(Box("loadOnStartup")->isChecked());
    // Unticking removes the entry, and no warning is logged.
    Box("loadOnStartup")->setChecked(false);
    {
        MessageRecorder messages;
        EXPECT_EQ(PressOk(), kLoopNotEnded);
        EXPECT_TRUE(messages.Texts(QtWarningMsg).isEmpty())
            << messages.Texts(QtWarningMsg).join('\n').toStdString();
    }
    EXPECT_FALSE(QFile::exists(AutostartFile()));

    // Off when there is none: the warning, and nothing else changes.
    Open();
    {
        MessageRecorder messages;
        EXPECT_EQ(PressOk(), kLoopNotEnded);
        EXPECT_EQ(messages.Texts(QtWarningMsg),
            QStringList{QStringLiteral("Failed to delete registry key: NIMRA Launcher")});
    }

    // A plain file where the autostart folder should be.
    const QString folder = QFileInfo(AutostartFile()).absolutePath();
    // With the folder replaced by a plain file, the entry cannot be made, and both warnings are
    // logged in this order.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(m_install.WriteFile(folder, "in the way"));
    Open();
    Box("loadOnStartup")->setChecked(true);
    {
        MessageRecorder messages;
        EXPECT_EQ(PressOk(), kLoopNotEnded);
        EXPECT_EQ(messages.Texts(QtWarningMsg),
            (QStringList{QStringLiteral("Failed to create registry key"),
                QStringLiteral("Failed to set registry key value")}));
    }
    // The option is stored even though the entry could not be written.
    EXPECT_TRUE(UserSettings::GetLoadOnStartup()) << "the option is stored regardless";
}

} // namespace

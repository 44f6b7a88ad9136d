// The player settings in "UserPreferences.ini": where the file lies and that
// it stays owner-only, the defaults, the stored forms of every option, the
// proxy-changed flag, the account list with its 99-account cap and the
// load-stops-at-a-gap rule, and the agreement times. Each test has its own
// HOME and documents folder; the singleton is made anew for each.

#include "MessageRecorder.h"
#include "OtherLauncher.h"
#include "QtPrinters.h"
#include "SettingsIniHarness.h"
#include "SourceScan.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/IniDocument.h"
#include "core/UserSettings.h"
#include "core/UserSettingsFile.h"
#include "platform/SystemInfo.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PrivateShm.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The SHA-256 of "abc".
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class UserSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        UserSettings::ResetForTest();
        UserSettings::SetNoticeHandler([this](const QString& text) { m_told << text; });
    }
    void TearDown() override
    {
        UserSettings::ResetForTest();
        UserSettings::SetNoticeHandler({});
    }

    QString Documents() const { return m_install.HomeDir() + QStringLiteral("/Documents"); }
    // The settings file when the configuration names no document folder.
    QString File() const { return Documents() + QStringLiteral("/UserPreferences.ini"); }
    // Writes the file by hand, with a modification time of its own so that
    // QSettings never takes it for a file it has read before.
    bool WriteIni(const QByteArray& text)
    {
        if (!m_install.WriteFile(File(), text))
            return false;
        QFile file(File());
        return file.open(QIODevice::ReadWrite) &&
            file.setFileTime(
                QDateTime::fromSecsSinceEpoch(1500000000 + ++m_writes), QFileDevice::FileModificationTime);
    }
    QByteArray FileText() const { return m_install.ReadFile(File()); }
    // The settings' lock file, as another launcher holds it.
    QString LockFile() const { return Documents() + QStringLiteral("/.UserPreferences.ini.lock"); }
    // Closes the singleton (its QSettings writes the file) and opens the
    // file with a fresh QSettings, as another program would.
    std::unique_ptr<QSettings> ReadBack() const
    {
        UserSettings::Save();
        UserSettings::ResetForTest();
        return std::make_unique<QSettings>(File(), QSettings::IniFormat);
    }
    static int Mode(const QString& path)
    {
        struct stat info { };
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }

    // What the player was told since the last call (each call of the
    // handler: one box), once the event loop has delivered it.
    QStringList Told()
    {
        QCoreApplication::processEvents();
        return std::exchange(m_told, QStringList());
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config; // the configuration names no document folder
    int m_writes = 0;
    QStringList m_told;
};

TEST_F(UserSettingsTest, AnEmptyFileGivesTheDefaults)
{
    ASSERT_TRUE(WriteIni(""));
    EXPECT_FALSE(UserSettings::GetSelectLastPlayedWorld());
    EXPECT_TRUE(UserSettings::GetLastLocale().isNull());
    EXPECT_TRUE(UserSettings::GetAllowMultipleInstances());
    EXPECT_FALSE(UserSettings::GetLastAlertAcknowledged().isValid());
    EXPECT_FALSE(UserSettings::GetLoadOnStartup());
    EXPECT_FALSE(UserSettings::GetUseHighResolutionGameData());
    EXPECT_FALSE(UserSettings::GetAskBeforeDownload());
    EXPECT_FALSE(UserSettings::GetThrottleDownload());
    EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 4);
    EXPECT_TRUE(UserSettings::GetAutoRetrieveUpdates());
    EXPECT_EQ(UserSettings::GetAutoRetrieveUpdatesInterval(), 4);
    EXPECT_FALSE(UserSettings::GetKeepLauncherOpen());
    EXPECT_TRUE(UserSettings::GetWindowGeometry().isEmpty());
    EXPECT_FALSE(UserSettings::GetUseLegacyClient());
    EXPECT_TRUE(UserSettings::GetFirstRun());
    EXPECT_EQ(UserSettings::GetHttpProxyAccess(), 0);
    EXPECT_TRUE(UserSettings::GetHttpProxy().isNull());
    EXPECT_FALSE(UserSettings::GetHttpProxyAuthenticate());
    EXPECT_TRUE(UserSettings::GetHttpProxyUsername().isNull());
    EXPECT_TRUE(UserSettings::GetHttpProxyPassword().isNull());
    EXPECT_TRUE(UserSettings::GetHttpProxyBypass().isNull());
    EXPECT_FALSE(UserSettings::GetProxySettingsChanged());
    EXPECT_FALSE(UserSettings::GetResetGraphics());
    EXPECT_TRUE(UserSettings::GetUserNames().isEmpty());
    EXPECT_FALSE(UserSettings::GetDownloadRecord(QStringLiteral("a.dat")).IsValid());
    EXPECT_TRUE(UserSettings::GetLastWorldName(QStringLiteral("nobody")).isNull());
    EXPECT_FALSE(UserSettings::GetWorldLastPlayed(QStringLiteral("nobody"), QStringLiteral("w")).isValid());
    EXPECT_FALSE(UserSettings::IsAgreementAcknowledged(
        QStringLiteral("nobody"), QStringLiteral("f"), QDateTime::currentDateTime()));

    // Reading changed nothing in the file.
    EXPECT_EQ(ReadBack()->allKeys(), QStringList{});
}

// The file lies in the documents folder's product sub-folder (made with
// its parents), is owner-only, never shows the proxy password in the log,
// and the process's current folder stays where it was.
TEST_F(UserSettingsTest, TheFileIsOwnerOnlyInTheProductFolder)
{
    ASSERT_TRUE(m_config.Load("<add key='Product.DocumentFolder' value='Nimra Online'/>"));
    ASSERT_TRUE(QDir(Documents()).removeRecursively());
    const QString current = QDir::currentPath();
    const QString file = Documents() + QStringLiteral("/Nimra Online/UserPreferences.ini");
    MessageRecorder messages;

    UserSettings::SetHttpProxyUsername(QStringLiteral("proxy-user"));
    UserSettings::SetHttpProxyPassword(QStringLiteral("s3cret-proxy-pw"));
    EXPECT_EQ(QDir::currentPath(), current);
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(Mode(file), 0600);
    UserSettings::Save();
    EXPECT_EQ(Mode(file), 0600);
    EXPECT_EQ(QDir::currentPath(), current);

    // QSettings writes a new file on each sync; it keeps the permissions.
    UserSettings::SetHttpProxyPassword(QStringLiteral("an0ther-secret"));
    UserSettings::ResetForTest();
    EXPECT_EQ(Mode(file), 0600);
    EXPECT_TRUE(m_install.ReadFile(file).contains("HttpProxyPassword=an0ther-secret"));
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(QStringLiteral("HttpProxy/HttpProxyPassword")),
        QStringLiteral("an0ther-secret"));

    EXPECT_TRUE(messages.Texts(QtDebugMsg).join(QLatin1Char('\n')).contains(file));
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}) {
        const QString all = messages.Texts(type).join(QLatin1Char('\n'));
        EXPECT_FALSE(all.contains(QLatin1String("s3cret"))) << type;
        EXPECT_FALSE(all.contains(QLatin1String("an0ther"))) << type;
    }
}

TEST_F(UserSettingsTest, AnExistingFileIsMadeOwnerOnly)
{
    ASSERT_TRUE(WriteIni("[HttpProxy]\nHttpProxyPassword=old\n"));
    ASSERT_TRUE(QFile::setPermissions(File(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_EQ(Mode(File()), 0644);
    EXPECT_EQ(UserSettings::GetHttpProxyPassword(), QStringLiteral("old"));
    EXPECT_EQ(Mode(File()), 0600);
}

// The file deleted while the launcher runs comes back owner-only from every
// kind of write (the automatic save after a setter, Save, the last write on
// closing), whatever the umask.
TEST_F(UserSettingsTest, ARecreatedFileIsOwnerOnly)
{
    struct Case {
        const char* name;
        mode_t umask;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"automatic save", 022, [] { QCoreApplication::processEvents(); }},
        {"automatic save, umask 000", 0, [] { QCoreApplication::processEvents(); }},
        {"Save, umask 000", 0, [] { UserSettings::Save(); }},
        {"closing, umask 000", 0, [] { UserSettings::ResetForTest(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings::ResetForTest();
        UserSettings::SetLastLocale(QStringLiteral("en"));
        UserSettings::Save();
        ASSERT_EQ(Mode(File()), 0600);
        ASSERT_TRUE(QFile::remove(File()));
        const mode_t previous = ::umask(c.umask);
        UserSettings::SetHttpProxyPassword(QStringLiteral("pw-%1").arg(int(c.umask)));
        c.write();
        ::umask(previous);
        ASSERT_TRUE(QFileInfo::exists(File()));
        EXPECT_EQ(Mode(File()), 0600);
        EXPECT_TRUE(FileText().contains("HttpProxyPassword=pw-" + QByteArray::number(int(c.umask))));
    }
}

TEST_F(UserSettingsTest, SaveWithoutTheSingletonDoesNothing)
{
    UserSettings::Save();
    EXPECT_FALSE(QFileInfo::exists(File()));
}

TEST_F(UserSettingsTest, EscapeKey)
{
    struct Case {
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {" patch/files\\a b.dat ", "patch-files-a-b-dat"},
        {"a..b", "a-b"},
        {"a....b", "a-b"},
        // Collapsed until none is left: two passes left "a--b", which the
        // reading escaped again into "a-b", so the agreement was asked for
        // again and the file never came back as it was written.
        {"a........b", "a-b"},
        {"legal/./../eula.txt", "legal-eula-txt"},
        {"  several   blanks\there ", "several-blanks-here"},
        {"a/-b", "a-b"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserSettings::EscapeKey(QString::fromLatin1(c.name)), QLatin1String(c.key)) << c.name;
        EXPECT_EQ(UserSettings::EscapeKey(QLatin1String(c.key)), QLatin1String(c.key)) << "escaped again";
    }

    // An agreement under such a name is written, read back and known.
    const QDateTime time(QDate(2024, 2, 3), QTime(4, 5, 6));
    UserSettings::SetAgreementAcknowledged(
        QStringLiteral("bob"), QStringLiteral("legal/./../eula.txt"), time);
    (void)ReadBack();
    EXPECT_TRUE(FileText().contains("UserFileName_1=legal-eula-txt\n")) << FileText().toStdString();
    EXPECT_TRUE(UserSettings::IsAgreementAcknowledged(
        QStringLiteral("bob"), QStringLiteral("legal/./../eula.txt"), time));
    UserSettings::SetLastPlayedWorld(QStringLiteral("bob"), QStringLiteral("Arden"));
    EXPECT_TRUE(FileText().contains("WorldName_1=Arden\n")) << "what was written is written over again";
}

// Every option's key and stored form, checked in the file through a fresh
// QSettings and read back through a new singleton.
TEST_F(UserSettingsTest, OptionsAreStoredUnderTheirKeys)
{
    const QDateTime alert(QDate(2023, 4, 5), QTime(6, 7, 8, 900));
    const QByteArray geometry("\x01\x02geometry\xff", 11);
    struct Case {
        const char* key;
        std::function<void()> set;
        QVariant stored; // as a fresh QSettings reads it
        std::function<bool()> readBack;
    };
    const Case cases[] = {
        {"Launcher/SelectLastPlayedWorld", [] { UserSettings::SetSelectLastPlayedWorld(true); }, "true",
            [] { return UserSettings::GetSelectLastPlayedWorld(); }},
        {"Launcher/LastLocale", [] { UserSettings::SetLastLocale(QStringLiteral("de")); }, "de",
            [] { return UserSettings::GetLastLocale() == QLatin1String("de"); }},
        {"Launcher/AllowMultipleInstances", [] { UserSettings::SetAllowMultipleInstances(false); }, "false",
            [] { return !UserSettings::GetAllowMultipleInstances(); }},
        {"Launcher/LastAlertAknowledged", [&] { UserSettings::SetLastAlertAcknowledged(alert); },
            "2023-04-05T06:07:08",
            [&] { return UserSettings::GetLastAlertAcknowledged() == alert.addMSecs(-900); }},
        {"Launcher/LoadOnStartup", [] { UserSettings::SetLoadOnStartup(true); }, "true",
            [] { return UserSettings::GetLoadOnStartup(); }},
        {"Launcher/UseHighResolutionGameData", [] { UserSettings::SetUseHighResolutionGameData(true); },
            "true", [] { return UserSettings::GetUseHighResolutionGameData(); }},
        {"Launcher/AskBeforeDownload", [] { UserSettings::SetAskBeforeDownload(true); }, "true",
            [] { return UserSettings::GetAskBeforeDownload(); }},
        {"Launcher/ThrottleDownload", [] { UserSettings::SetThrottleDownload(true); }, "true",
            [] { return UserSettings::GetThrottleDownload(); }},
        {"Launcher/ThrottleDownloadRate", [] { UserSettings::SetThrottleDownloadRate(16); }, "16",
            [] { return UserSettings::GetThrottleDownloadRate() == 16; }},
        {"Launcher/AutoRetrieveUpdates", [] { UserSettings::SetAutoRetrieveUpdates(false); }, "false",
            [] { return !UserSettings::GetAutoRetrieveUpdates(); }},
        {"Launcher/AutoRetrieveUpdatesInterval", [] { UserSettings::SetAutoRetrieveUpdatesInterval(12); },
            "12", [] { return UserSettings::GetAutoRetrieveUpdatesInterval() == 12; }},
        {"Launcher/KeepLauncherOpen", [] { UserSettings::SetKeepLauncherOpen(true); }, "true",
            [] { return UserSettings::GetKeepLauncherOpen(); }},
        {"Launcher/WindowGeometry", [&] { UserSettings::SetWindowGeometry(geometry); }, geometry,
            [&] { return UserSettings::GetWindowGeometry() == geometry; }},
        {"Launcher/PreCache", [] { UserSettings::SetPreCache(false); }, "false",
            [] { return !UserSettings::GetPreCache(); }},
        {"Launcher/UseLegacyClient", [] { UserSettings::SetUseLegacyClient(true); }, "true",
            [] { return UserSettings::GetUseLegacyClient(); }},
        {"Launcher/FirstRun", [] { UserSettings::SetFirstRun(false); }, "false",
            [] { return !UserSettings::GetFirstRun(); }},
        {"HttpProxy/HttpProxyAccess", [] { UserSettings::SetHttpProxyAccess(3); }, "Proxy",
            [] { return UserSettings::GetHttpProxyAccess() == 3; }},
        {"HttpProxy/HttpProxy", [] { UserSettings::SetHttpProxy(QStringLiteral("proxy.local:3128")); },
            "proxy.local:3128",
            [] { return UserSettings::GetHttpProxy() == QLatin1String("proxy.local:3128"); }},
        {"HttpProxy/HttpProxyAuthenticate", [] { UserSettings::SetHttpProxyAuthenticate(true); }, "true",
            [] { return UserSettings::GetHttpProxyAuthenticate(); }},
        {"HttpProxy/HttpProxyUsername", [] { UserSettings::SetHttpProxyUsername(QStringLiteral("pu")); },
            "pu", [] { return UserSettings::GetHttpProxyUsername() == QLatin1String("pu"); }},
        {"HttpProxy/HttpProxyPassword", [] { UserSettings::SetHttpProxyPassword(QStringLiteral("pp")); },
            "pp", [] { return UserSettings::GetHttpProxyPassword() == QLatin1String("pp"); }},
        {"HttpProxy/HttpProxyBypass", [] { UserSettings::SetHttpProxyBypass(QStringLiteral("*.local")); },
            "*.local", [] { return UserSettings::GetHttpProxyBypass() == QLatin1String("*.local"); }},
        {"DownloadRecords/patch%2Ffiles%2Fa%20b.dat",
            [&] {
                UserSettings::SetDownloadRecord(
                    QStringLiteral("patch/files\\a b.dat"), {alert, 3, kAbcSha256});
            },
            QStringLiteral("2023-04-05T06:07:08 3 ") + QLatin1String(kAbcSha256),
            [&] {
                const UserSettings::DownloadRecord record =
                    UserSettings::GetDownloadRecord(QStringLiteral("patch/files/a b.dat"));
                return record.time == alert.addMSecs(-900) && record.size == 3 &&
                    record.sha256 == kAbcSha256 && !record.authenticated;
            }},
    };
    // The legacy-client choice counts only while the configuration names a
    // legacy client.
    Config::SetValue(QStringLiteral("GameClient.WIN32Legacy.Filename"), QStringLiteral("legacy.exe"), false);
    for (const Case& c : cases)
        c.set();
    // Each reads as set while it waits for its write, after the automatic
    // write (from the written file) and once more when the event loop has
    // run again.
    for (const char* when : {"before the write", "after the write", "later"}) {
        for (const Case& c : cases)
            EXPECT_TRUE(c.readBack()) << c.key << " " << when;
        QCoreApplication::processEvents();
    }
    const std::unique_ptr<QSettings> file = ReadBack();
    QStringList keys;
    for (const Case& c : cases) {
        keys << QLatin1String(c.key);
        QVariant stored = file->value(QLatin1String(c.key));
        if (c.stored.type() == QVariant::String)
            stored = stored.toString();
        EXPECT_EQ(stored, c.stored) << c.key;
    }
    QStringList written = file->allKeys();
    keys.sort();
    written.sort();
    EXPECT_EQ(written, keys) << "nothing else is written";
    for (const Case& c : cases)
        EXPECT_TRUE(c.readBack()) << c.key;
}

TEST_F(UserSettingsTest, HighResolutionSettingIsWrittenOnlyWhenItChanges)
{
    UserSettings::SetUseHighResolutionGameData(false);
    EXPECT_FALSE(ReadBack()->contains(QStringLiteral("Launcher/UseHighResolutionGameData")));
    UserSettings::SetUseHighResolutionGameData(true);
    EXPECT_EQ(ReadBack()->value(QStringLiteral("Launcher/UseHighResolutionGameData")).toBool(), true);
}

TEST_F(UserSettingsTest, KeepLauncherOpenTakesOverTheOlderKey)
{
    struct Case {
        const char* name;
        QByteArray ini;
        bool expected;
        const char* written; // KeepLauncherOpen in the file afterwards; null: absent
    };
    const Case cases[] = {
        {"ShowInTray true", "[Launcher]\nShowInTray=true\n", true, "true"},
        {"ShowInTray false", "[Launcher]\nShowInTray=false\n", false, "false"},
        {"both: the newer key wins", "[Launcher]\nShowInTray=true\nKeepLauncherOpen=false\n", false, "false"},
        {"neither", "[Launcher]\nOther=1\n", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteIni(c.ini));
        EXPECT_EQ(UserSettings::GetKeepLauncherOpen(), c.expected);
        const QVariant written = ReadBack()->value(QStringLiteral("Launcher/KeepLauncherOpen"));
        EXPECT_EQ(written.isValid() ? written.toString() : QString(), QString::fromLatin1(c.written));
    }
}

TEST_F(UserSettingsTest, PreCacheDefaultsToTheMemoryTestAndIsStored)
{
    const bool enough = platform::TotalPhysicalMemory() >= (quint64(1) << 31);
    EXPECT_EQ(UserSettings::GetPreCacheDefault(), enough);
    EXPECT_EQ(UserSettings::GetPreCache(), enough);
    EXPECT_EQ(ReadBack()->value(QStringLiteral("Launcher/PreCache")).toBool(), enough);

    ASSERT_TRUE(WriteIni(enough ? "[Launcher]\nPreCache=false\n" : "[Launcher]\nPreCache=true\n"));
    EXPECT_EQ(UserSettings::GetPreCache(), !enough);
}

TEST_F(UserSettingsTest, LegacyClientNeedsTheConfigurationKey)
{
    struct Case {
        const char* name;
        bool configured;
        QByteArray ini;
        bool expected;
    };
    const Case cases[] = {
        {"not configured, stored true", false, "[Launcher]\nUseLegacyClient=true\n", false},
        {"configured, stored true", true, "[Launcher]\nUseLegacyClient=true\n", true},
        {"configured, stored false", true, "[Launcher]\nUseLegacyClient=false\n", false},
        {"configured, not stored: the system's default", true, "", false},
    };
    EXPECT_FALSE(UserSettings::IsLegacyClientDefaultOs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempConfig config;
        if (c.configured)
            Config::SetValue(QStringLiteral("GameClient.WIN32Legacy.Filename"), QString(), false);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(c.ini));
        EXPECT_EQ(UserSettings::GetUseLegacyClient(), c.expected);
    }
}

TEST_F(UserSettingsTest, ProxyAccessCodes)
{
    struct Read {
        const char* stored; // null: absent
        int code;
    };
    for (const Read& c : {Read{"PreConfig", 0}, Read{"Direct", 1}, Read{"Proxy", 3}, Read{"proxy", 0},
             Read{"Socks", 0}, Read{"2", 0}, Read{nullptr, 0}}) {
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(c.stored ? QByteArray("[HttpProxy]\nHttpProxyAccess=") + c.stored + "\n" : ""));
        EXPECT_EQ(UserSettings::GetHttpProxyAccess(), c.code) << (c.stored ? c.stored : "(absent)");
    }

    struct Write {
        int code;
        const char* stored; // null: nothing stored
    };
    for (const Write& c : {Write{0, "PreConfig"}, Write{1, "Direct"}, Write{3, "Proxy"}, Write{2, nullptr},
             Write{-1, nullptr}, Write{4, nullptr}}) {
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(""));
        UserSettings::SetHttpProxyAccess(c.code);
        const QVariant stored = ReadBack()->value(QStringLiteral("HttpProxy/HttpProxyAccess"));
        EXPECT_EQ(stored.isValid() ? stored.toString() : QString(), QString::fromLatin1(c.stored)) << c.code;
    }
}

TEST_F(UserSettingsTest, ProxyChangedFlag)
{
    const QByteArray stored = "[HttpProxy]\nHttpProxyAccess=PreConfig\nHttpProxy=proxy.local:3128\n"
                              "HttpProxyAuthenticate=true\nHttpProxyUsername=pu\nHttpProxyPassword=pp\n"
                              "HttpProxyBypass=*.local\n";
    struct Case {
        const char* name;
        QByteArray ini;
        std::function<void()> set;
        bool changed;
    };
    const Case cases[] = {
        {"same address", stored, [] { UserSettings::SetHttpProxy(QStringLiteral("proxy.local:3128")); },
            false},
        {"other address", stored, [] { UserSettings::SetHttpProxy(QStringLiteral("proxy.local:8080")); },
            true},
        {"empty address over none", "", [] { UserSettings::SetHttpProxy(QString()); }, false},
        {"same access", stored, [] { UserSettings::SetHttpProxyAccess(0); }, false},
        {"other access", stored, [] { UserSettings::SetHttpProxyAccess(1); }, true},
        {"unknown access code", stored, [] { UserSettings::SetHttpProxyAccess(2); }, true},
        {"same authentication", stored, [] { UserSettings::SetHttpProxyAuthenticate(true); }, false},
        {"other authentication", stored, [] { UserSettings::SetHttpProxyAuthenticate(false); }, true},
        {"no authentication over none", "", [] { UserSettings::SetHttpProxyAuthenticate(false); }, false},
        {"same user", stored, [] { UserSettings::SetHttpProxyUsername(QStringLiteral("pu")); }, false},
        {"other user", stored, [] { UserSettings::SetHttpProxyUsername(QStringLiteral("PU")); }, true},
        {"same password", stored, [] { UserSettings::SetHttpProxyPassword(QStringLiteral("pp")); }, false},
        {"other password", stored, [] { UserSettings::SetHttpProxyPassword(QStringLiteral("pq")); }, true},
        {"same bypass", stored, [] { UserSettings::SetHttpProxyBypass(QStringLiteral("*.local")); }, false},
        {"other bypass", stored, [] { UserSettings::SetHttpProxyBypass(QString()); }, true},
        {"a non-proxy setting", stored, [] { UserSettings::SetLastLocale(QStringLiteral("fr")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(c.ini));
        c.set();
        EXPECT_EQ(UserSettings::GetProxySettingsChanged(), c.changed);
        EXPECT_EQ(UserSettings::ProxySettingsChanged(), c.changed);
        // Never cleared, not even by storing the old value again.
        if (c.changed) {
            UserSettings::SetHttpProxy(QStringLiteral("proxy.local:3128"));
            EXPECT_TRUE(UserSettings::GetProxySettingsChanged());
        }
    }
    // The unknown code stored nothing.
    UserSettings::ResetForTest();
    ASSERT_TRUE(WriteIni(stored));
    UserSettings::SetHttpProxyAccess(2);
    EXPECT_EQ(ReadBack()->value(QStringLiteral("HttpProxy/HttpProxyAccess")).toString(),
        QStringLiteral("PreConfig"));
}

// A file as the launcher writes it on Windows (CRLF), with a world list with
// a gap and an unescaped agreement key.
const QByteArray kAccountsIni = "[General]\r\n"
                                "[User_1]\r\n"
                                "UserName=alice\r\n"
                                "WorldName_1=Arden\r\n"
                                "LastPlayed_1=2023-05-06T07:08:09\r\n"
                                "WorldName_2= Brightwater \r\n"
                                "LastPlayed_2=2023-05-01T10:00:00\r\n"
                                "WorldName_3=Crowmere\r\n"
                                "WorldName_4=Dunmoor\r\n"
                                "LastPlayed_4=2023-01-01T00:00:00\r\n"
                                "UserFileName_1=legal/en/eula.txt\r\n"
                                "UserAckTime_1=2023-05-06T07:08:09\r\n"
                                "UserFileName_3=legal-en-privacy-txt\r\n"
                                "UserAckTime_3=2023-05-06T07:08:09\r\n"
                                "[User_2]\r\n"
                                "UserName=\" bob \"\r\n"
                                "[User_3]\r\n"
                                "UserName=carol\r\n";

// The same accounts as the launcher writes them (what it read of the file
// above).
const QByteArray kSavedAccountsIni = "[User_1]\n"
                                     "LastPlayed_1=2023-05-06T07:08:09\n"
                                     "LastPlayed_2=2023-05-01T10:00:00\n"
                                     "UserAckTime_1=2023-05-06T07:08:09\n"
                                     "UserFileName_1=legal-en-eula-txt\n"
                                     "UserName=alice\n"
                                     "WorldName_1=Arden\n"
                                     "WorldName_2=Brightwater\n"
                                     "\n"
                                     "[User_2]\n"
                                     "UserName=bob\n"
                                     "\n"
                                     "[User_3]\n"
                                     "UserName=carol\n";

TEST_F(UserSettingsTest, AccountsLoadUntilTheFirstGap)
{
    // An account group past a gap at User_4 is not read: the accounts stop
    // at the gap, and the file is not written over (a rewrite of the groups
    // read would go over it).
    const QByteArray gap = kAccountsIni + "[User_5]\r\nUserName=eve\r\n";
    ASSERT_TRUE(WriteIni(gap));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"alice", "bob", "carol"}));
    EXPECT_TRUE(UserSettings::GetLastWorldName(QStringLiteral("eve")).isNull());
    UserSettings::MakeAccountMostRecent(QStringLiteral("dave"));
    (void)ReadBack();
    EXPECT_EQ(FileText(), gap);

    UserSettings::ResetForTest();
    ASSERT_TRUE(WriteIni(kAccountsIni));
    MessageRecorder messages;
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"alice", "bob", "carol"}));
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral(" ALICE ")), QStringLiteral("Arden"));
    EXPECT_EQ(UserSettings::GetWorldLastPlayed(QStringLiteral("alice"), QStringLiteral("brightwater")),
        QDateTime(QDate(2023, 5, 1), QTime(10, 0)));
    EXPECT_FALSE(
        UserSettings::GetWorldLastPlayed(QStringLiteral("alice"), QStringLiteral("Crowmere")).isValid())
        << "a world without its time ends the list";
    EXPECT_FALSE(
        UserSettings::GetWorldLastPlayed(QStringLiteral("alice"), QStringLiteral("Dunmoor")).isValid());
    EXPECT_EQ(UserSettings::GetAgreementAckTime(QStringLiteral("alice"), QStringLiteral("legal/en/eula.txt")),
        QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9)));
    EXPECT_FALSE(
        UserSettings::GetAgreementAckTime(QStringLiteral("alice"), QStringLiteral("legal-en-privacy-txt"))
            .isValid())
        << "acknowledgements stop at the first missing pair";

    // A save would rewrite the loaded accounts without the world and the
    // acknowledgement the reading did not reach (line 8 onwards): the file
    // is kept byte for byte, and the log names the first such line, at the
    // start and at the save.
    UserSettings::Save();
    EXPECT_EQ(FileText(), kAccountsIni);
    EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QStringLiteral("line 8")).size(), 2)
        << messages.Texts(QtWarningMsg).join('\n').toStdString();

    // What the launcher writes of what it read is read the same.
    UserSettings::ResetForTest();
    ASSERT_TRUE(WriteIni(kSavedAccountsIni));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"alice", "bob", "carol"}));
    EXPECT_EQ(UserSettings::GetAgreementAckTime(QStringLiteral("alice"), QStringLiteral("legal/en/eula.txt")),
        QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9)));
    UserSettings::Save();
    EXPECT_EQ(FileText(), kSavedAccountsIni);
}

TEST_F(UserSettingsTest, MakeAccountMostRecent)
{
    ASSERT_TRUE(WriteIni(kSavedAccountsIni));
    UserSettings::MakeAccountMostRecent(QStringLiteral("Bob"));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"bob", "alice", "carol"}));
    UserSettings::MakeAccountMostRecent(QStringLiteral("  Dave "));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"Dave", "bob", "alice", "carol"}));

    const std::unique_ptr<QSettings> file = ReadBack();
    EXPECT_EQ(file->value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("Dave"));
    EXPECT_EQ(file->value(QStringLiteral("User_2/UserName")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(file->value(QStringLiteral("User_3/UserName")).toString(), QStringLiteral("alice"));
    EXPECT_EQ(file->value(QStringLiteral("User_3/WorldName_1")).toString(), QStringLiteral("Arden"));
    EXPECT_FALSE(file->contains(QStringLiteral("User_1/WorldName_1"))) << "the old group was removed first";
    EXPECT_EQ(file->value(QStringLiteral("User_4/UserName")).toString(), QStringLiteral("carol"));
    EXPECT_FALSE(file->contains(QStringLiteral("User_5/UserName")));
}

TEST_F(UserSettingsTest, SetLastPlayedWorld)
{
    ASSERT_TRUE(WriteIni(kSavedAccountsIni));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);

    UserSettings::SetLastPlayedWorld(QStringLiteral("ALICE"), QStringLiteral(" brightwater "));
    EXPECT_EQ(UserSettings::GetUserNames().first(), QStringLiteral("alice"));
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral("alice")), QStringLiteral("Brightwater"));
    EXPECT_GE(
        UserSettings::GetWorldLastPlayed(QStringLiteral("alice"), QStringLiteral("Brightwater")), before);

    UserSettings::SetLastPlayedWorld(QStringLiteral("carol"), QStringLiteral("Emberfall"));
    UserSettings::SetLastPlayedWorld(QStringLiteral(" Frank "), QStringLiteral(" Glimmer "));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"Frank", "carol", "alice", "bob"}));
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral("frank")), QStringLiteral("Glimmer"));

    const std::unique_ptr<QSettings> file = ReadBack();
    EXPECT_EQ(file->value(QStringLiteral("User_3/WorldName_1")).toString(), QStringLiteral("Brightwater"));
    EXPECT_EQ(file->value(QStringLiteral("User_3/WorldName_2")).toString(), QStringLiteral("Arden"));
    EXPECT_EQ(
        file->value(QStringLiteral("User_3/LastPlayed_2")).toString(), QStringLiteral("2023-05-06T07:08:09"));
    const QDateTime written =
        QDateTime::fromString(file->value(QStringLiteral("User_3/LastPlayed_1")).toString(), Qt::ISODate);
    EXPECT_GE(written, before);
    EXPECT_EQ(file->value(QStringLiteral("User_2/WorldName_1")).toString(), QStringLiteral("Emberfall"));
    EXPECT_EQ(file->value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Glimmer"));
}

TEST_F(UserSettingsTest, AtMost99AccountsAreSaved)
{
    for (int i = 1; i <= 120; ++i)
        UserSettings::MakeAccountMostRecent(QStringLiteral("player%1").arg(i));
    EXPECT_EQ(UserSettings::GetUserNames().size(), 120);

    const std::unique_ptr<QSettings> file = ReadBack();
    QStringList expected;
    for (int n = 1; n <= 99; ++n)
        expected << QStringLiteral("User_%1").arg(n);
    QStringList groups = file->childGroups();
    std::sort(groups.begin(), groups.end(),
        [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
    EXPECT_EQ(groups, expected);
    EXPECT_EQ(file->value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("player120"));
    EXPECT_EQ(file->value(QStringLiteral("User_99/UserName")).toString(), QStringLiteral("player22"));

    // The newest 99 come back.
    EXPECT_EQ(UserSettings::GetUserNames().size(), 99);
    EXPECT_EQ(UserSettings::GetUserNames().last(), QStringLiteral("player22"));
}

// The helper's commands, run by this process's settings.
void RunHere(const std::string& command)
{
    const QStringList words = QString::fromStdString(command).split(QLatin1Char(' '));
    if (words[0] == QLatin1String("recent"))
        UserSettings::MakeAccountMostRecent(words[1]);
    else if (words[0] == QLatin1String("world"))
        UserSettings::SetLastPlayedWorld(words[1], words[2]);
    else if (words[0] == QLatin1String("ack"))
        UserSettings::SetAgreementAcknowledged(words[1], words[2], QDateTime::currentDateTime());
    else if (words[0] == QLatin1String("save"))
        UserSettings::Save();
    else
        ADD_FAILURE() << command;
}

// Two launchers read the accounts, then save in turn, each from the list it
// read at its start: every account either of them added or changed is in the
// file once, as its last writer left it.
TEST_F(UserSettingsTest, TwoLaunchersSavingInTurnKeepEachOthersAccounts)
{
    const QByteArray aliceAndBob = "[User_1]\nUserName=alice\n[User_2]\nUserName=bob\n";
    struct Step {
        bool here; // this process, else the other launcher
        std::string command;
    };
    const struct {
        const char* name;
        QByteArray seed;
        std::vector<Step> steps;
        QStringList names; // the file's accounts afterwards, in order
        std::function<void(const QSettings&)> check;
    } cases[] = {
        {"each logs in a new account", "", {{true, "recent alice"}, {false, "world bob Arden"}},
            {"bob", "alice"},
            [](const QSettings& file) {
                EXPECT_EQ(
                    file.value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
            }},
        {"the other adds an account while this one records a world", aliceAndBob,
            {{false, "recent dave"}, {true, "world alice Arden"}}, {"alice", "dave", "bob"},
            [](const QSettings& file) {
                EXPECT_EQ(
                    file.value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
            }},
        {"both change one account", "[User_1]\nUserName=carol\n",
            {{true, "world carol Arden"}, {false, "ack carol legal/eula.txt"}}, {"carol"},
            [](const QSettings& file) {
                EXPECT_EQ(
                    file.value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
                EXPECT_EQ(file.value(QStringLiteral("User_1/UserFileName_1")).toString(),
                    QStringLiteral("legal-eula-txt"));
            }},
        {"a stale order is not written back", aliceAndBob,
            {{false, "recent bob"}, {true, "ack alice legal/eula.txt"}, {false, "world bob Arden"}},
            {"bob", "alice"},
            [](const QSettings& file) {
                EXPECT_EQ(file.value(QStringLiteral("User_2/UserFileName_1")).toString(),
                    QStringLiteral("legal-eula-txt"));
                EXPECT_EQ(
                    file.value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
            }},
        {"a name an earlier launcher wrote twice is kept once",
            "[User_1]\nUserName=alice\nWorldName_1=Arden\nLastPlayed_1=2023-05-06T07:08:09\n"
            "[User_2]\nUserName=bob\n[User_3]\nUserName=Alice\n",
            {{true, "save"}}, {"alice", "bob"},
            [](const QSettings& file) {
                EXPECT_EQ(
                    file.value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(c.seed));
        (void)UserSettings::GetUserNames(); // this launcher reads the file first
        OtherLauncher other;
        ASSERT_EQ(other.Loaded().rfind("loaded", 0), 0u) << other.Loaded();
        for (const Step& step : c.steps) {
            if (step.here)
                RunHere(step.command);
            else
                ASSERT_EQ(other.Run(step.command).rfind("done", 0), 0u) << step.command;
        }
        UserSettings::Save(); // as each launcher does when it ends
        EXPECT_EQ(UserSettings::GetUserNames(), c.names) << "this launcher knows them all after its save";
        ASSERT_EQ(other.End(), 0);
        const std::unique_ptr<QSettings> file = ReadBack();
        QStringList names;
        for (int n = 1; file->contains(QStringLiteral("User_%1/UserName").arg(n)); ++n)
            names << file->value(QStringLiteral("User_%1/UserName").arg(n)).toString();
        EXPECT_EQ(names, c.names);
        c.check(*file);
    }
}

// The account names of the file as another program reads them, in order.
QStringList FileAccounts(const QString& path)
{
    const QSettings file(path, QSettings::IniFormat);
    QStringList names;
    for (int n = 1; file.contains(QStringLiteral("User_%1/UserName").arg(n)); ++n)
        names << file.value(QStringLiteral("User_%1/UserName").arg(n)).toString();
    return names;
}

QStringList Sorted(QStringList names)
{
    names.sort();
    return names;
}

// A soft file-size limit for this process while the object lives, with
// SIGXFSZ ignored, so a write past it fails with EFBIG as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool IsSet() const { return m_set; }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler = SIG_DFL;
    bool m_set = false;
};

const QString kNotSaved = QStringLiteral("UserSettings::Flush - the player settings were not saved:");

// A save that fails keeps nothing pending. This launcher reads alice's file,
// changes an option and adds dave while its save cannot succeed: the file is
// left as it was, the log says so, and the option not saved is dropped.
// Then another launcher (a real second process) adds carol, and this
// launcher's next change keeps every account: alice, carol and dave, each
// once, and not the dropped option. Before, the failed save's groups stayed
// pending and the next change wrote dave's over carol's.
TEST_F(UserSettingsTest, AFailedSaveKeepsNothingPendingAndLosesNoAccount)
{
    const QByteArray alice = "[User_1]\nUserName=alice\n";
    struct Row {
        const char* name;
        // Before this launcher reads the file.
        std::function<void()> before;
        // Makes this launcher's saves fail; returns what ends that.
        std::function<std::function<void()>()> fail;
        QStringList accounts; // in the file at the end, in any order
    };
    const Row rows[] = {
        {"a file-size limit (a full disk)", nullptr,
            [this]() -> std::function<void()> {
                auto limit = std::make_shared<FileSizeLimit>(FileText().size());
                EXPECT_TRUE(limit->IsSet());
                return [limit]() mutable { limit.reset(); };
            },
            {"alice", "carol", "dave"}},
        {"a file that cannot be read at the start and can later",
            [this] {
                ASSERT_TRUE(QFile::remove(File()));
                ASSERT_TRUE(QDir().mkdir(File())); // a folder where the file is expected
            },
            [this]() -> std::function<void()> { return [this] { EXPECT_TRUE(QDir().rmdir(File())); }; },
            {"carol", "dave"}},
        {"a lock another process holds", nullptr,
            [this]() -> std::function<void()> {
                UserSettings::SetLockPatienceForTest(std::chrono::milliseconds(300));
                auto holder = std::make_shared<testsupport::FileLockHolder>(LockFile().toStdString());
                EXPECT_TRUE(holder->Locked());
                return [holder]() mutable {
                    holder.reset();
                    UserSettings::SetLockPatienceForTest(UserSettings::kLockPatience);
                };
            },
            {"alice", "carol", "dave"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(alice));
        if (row.before) {
            ASSERT_NO_FATAL_FAILURE(row.before());
        }
        const bool readable = UserSettings::GetUserNames() == QStringList{"alice"};
        {
            MessageRecorder messages;
            std::function<void()> end = row.fail();
            UserSettings::SetLastLocale(QStringLiteral("de"));
            UserSettings::MakeAccountMostRecent(QStringLiteral("dave"));
            QCoreApplication::processEvents(); // the option's own write, too
            end();
            EXPECT_TRUE(messages.WaitForStart(QtWarningMsg, kNotSaved, 0))
                << messages.Texts(QtWarningMsg).join('\n').toStdString();
        }
        if (readable) {
            EXPECT_EQ(FileText(), alice) << "the failed saves wrote nothing";
        }
        EXPECT_TRUE(UserSettings::GetLastLocale().isNull()) << "the option not saved was dropped";
        EXPECT_TRUE(UserSettings::GetUserNames().contains(QStringLiteral("dave")))
            << "the list keeps the account";

        OtherLauncher other;
        ASSERT_EQ(other.Run("recent carol").rfind("done", 0), 0u);
        ASSERT_EQ(other.End(), 0);

        RunHere("world dave Arden");
        const QStringList accounts = FileAccounts(File());
        EXPECT_EQ(Sorted(accounts), row.accounts) << accounts.join(',').toStdString();
        EXPECT_EQ(accounts.value(0), QStringLiteral("dave"));
        EXPECT_FALSE(FileText().contains("LastLocale")) << FileText().toStdString();
    }
}

// A save refused by the folder's owner (this launcher runs as another user,
// "nobody", whose own settings file lies in a folder only root may change)
// keeps nothing pending: after another launcher of theirs adds carol (root
// writes the file here, as the launcher refused cannot) and the folder is
// handed over, this launcher's next change keeps alice, carol and dave.
TEST_F(UserSettingsTest, ASaveTheFolderRefusesLosesNoAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the other launcher as nobody";
    constexpr uid_t kNobody = 65534;
    const auto handOver = [this](const QString& path) {
        return ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
    };
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
    // nobody may pass through to their file and read it, not write the folder.
    for (QString folder = Documents(); folder.startsWith(m_install.Root()); folder = QFileInfo(folder).path())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
    ASSERT_TRUE(handOver(File()));

    testsupport::ProcessSetup asNobody;
    asNobody.inChild = [] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
            ::setresuid(kNobody, kNobody, kNobody) == 0;
    };
    OtherLauncher refused(asNobody);
    ASSERT_EQ(refused.Loaded(), "loaded alice");
    EXPECT_EQ(refused.Run("recent dave"), "done dave,alice");
    EXPECT_EQ(FileAccounts(File()), QStringList{"alice"}) << "the save was refused";

    ASSERT_TRUE(WriteIni("[User_1]\nUserName=carol\n\n[User_2]\nUserName=alice\n"));
    for (const QString& path : {Documents(), File()})
        ASSERT_TRUE(handOver(path));

    EXPECT_EQ(refused.Run("world dave Arden"), "done dave,carol,alice");
    ASSERT_EQ(refused.End(), 0);
    EXPECT_EQ(FileAccounts(File()), (QStringList{"dave", "carol", "alice"}));
}

// Two launchers on one file take turns whatever path leads them to its folder
// and whatever the runtime folder: each adds 10 accounts while the other adds
// its own, and the file ends with all of them, each once. And the lock is the
// file's own however it is reached: while another process holds it through
// the other launcher's path, this launcher's save waits, then fails and
// writes nothing (a save never goes on without the lock). Before, the lock
// was named after the path's text (so a linked documents folder took another
// lock) and was skipped when the runtime folder could not hold it. (A link
// at the file's own name is never followed: see the odd files below.)
TEST_F(UserSettingsTest, LaunchersOnOneFileTakeTurnsWhateverPathLeadsThere)
{
    constexpr int kEach = 10;
    struct Row {
        const char* name;
        // The other launcher's environment (what differs).
        std::function<std::vector<std::string>()> prepare;
        // The folder of the file as the other launcher reaches it.
        std::function<QString()> otherFolder;
    };
    const Row rows[] = {
        {"a runtime folder that holds no lock",
            [this] {
                const QString file = m_install.Root() + QStringLiteral("/runtime-file");
                EXPECT_TRUE(m_install.WriteFile(file, "not a folder"));
                qputenv("XDG_RUNTIME_DIR", file.toUtf8());
                return std::vector<std::string>{"XDG_RUNTIME_DIR=" + file.toStdString()};
            },
            [this] { return Documents(); }},
        {"the documents folder through a link",
            [this] {
                const QString link = m_install.Root() + QStringLiteral("/documents-link");
                EXPECT_TRUE(QFile::link(Documents(), link));
                return std::vector<std::string>{"XDG_DOCUMENTS_DIR=" + link.toStdString()};
            },
            [this] { return m_install.Root() + QStringLiteral("/documents-link"); }},
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = row.prepare();
        ASSERT_EQ(UserSettings::GetUserNames(), QStringList{"alice"});
        OtherLauncher other(setup);
        ASSERT_EQ(other.Loaded(), "loaded alice");

        std::string burst;
        for (int i = 0; i < kEach; ++i)
            burst += "recent there" + std::to_string(i) + "\n";
        ASSERT_EQ(::write(other.InputFd(), burst.data(), burst.size()), ssize_t(burst.size()));
        for (int i = 0; i < kEach; ++i)
            UserSettings::MakeAccountMostRecent(QStringLiteral("here%1").arg(i));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(other.ReadLine().rfind("done", 0), 0u);
        ASSERT_EQ(other.End(), 0);
        UserSettings::Save();

        {
            const QByteArray before = FileText();
            UserSettings::SetLockPatienceForTest(std::chrono::milliseconds(300));
            testsupport::FileLockHolder holder(
                (row.otherFolder() + QStringLiteral("/.UserPreferences.ini.lock")).toStdString());
            ASSERT_TRUE(holder.Locked());
            MessageRecorder messages;
            UserSettings::MakeAccountMostRecent(QStringLiteral("late"));
            UserSettings::SetLockPatienceForTest(UserSettings::kLockPatience);
            EXPECT_TRUE(messages.WaitForStart(QtWarningMsg, kNotSaved, 0))
                << "the save went on without the lock";
            EXPECT_EQ(FileText(), before);
        }
        UserSettings::Save();

        QStringList expected{QStringLiteral("alice"), QStringLiteral("late")};
        for (int i = 0; i < kEach; ++i)
            expected << QStringLiteral("here%1").arg(i) << QStringLiteral("there%1").arg(i);
        const QStringList accounts = FileAccounts(File());
        EXPECT_EQ(Sorted(accounts), Sorted(expected)) << accounts.join(',').toStdString();
        EXPECT_TRUE(QFileInfo(File()).exists());
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
}

// Odd files at the settings' names never hold a launcher: a FIFO, a folder or
// a link (to a file of the player's own, or to nothing) as the file, a FIFO
// as the lock file. Another launcher starts, changes accounts and saves
// within seconds; what is not the player's own regular file is not read,
// never followed, left alone and logged as unreadable (the file a link leads
// to stays byte for byte), and with a FIFO at the lock's name the accounts
// are saved as usual.
TEST_F(UserSettingsTest, OddFilesAtTheSettingsNamesHoldNoLauncher)
{
    const QString target = m_install.Root() + QStringLiteral("/kept-elsewhere.ini");
    const QByteArray targetText = "[User_1]\nUserName=carol\n";
    struct Row {
        const char* name;
        QString path; // what is put there
        mode_t type; // S_IFIFO, S_IFDIR or S_IFLNK
        QString linkTarget; // of a link
        bool saved; // the accounts reach the file
        const char* why = nullptr; // the log's reason when not
    };
    const Row rows[] = {
        {"a FIFO as the file", File(), S_IFIFO, {}, false, "Not a regular file"},
        {"a folder as the file", File(), S_IFDIR, {}, false, "Not a regular file"},
        {"a link to a file of the player's as the file", File(), S_IFLNK, target, false,
            "a link, which is not followed"},
        {"a link to nothing as the file", File(), S_IFLNK, target + QStringLiteral(".missing"), false,
            "a link, which is not followed"},
        {"a FIFO as the lock file", File() + QStringLiteral(".lock"), S_IFIFO, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
        ASSERT_TRUE(m_install.WriteFile(target, targetText));
        if (row.path == File()) {
            ASSERT_TRUE(QFile::remove(File()));
        }
        const QByteArray path = QFile::encodeName(row.path);
        if (row.type == S_IFIFO) {
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        } else if (row.type == S_IFDIR) {
            ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        } else {
            ASSERT_EQ(::symlink(QFile::encodeName(row.linkTarget).constData(), path.constData()), 0);
        }

        testsupport::ProcessSetup setup;
        setup.collectErrors = true;
        const auto started = std::chrono::steady_clock::now();
        const testsupport::ProcessResult run = testsupport::RunProcess(
            {ELD_SETTINGS_HELPER}, setup, "recent bob\nworld bob Arden\nsave\n", std::chrono::seconds(20));
        EXPECT_FALSE(run.timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        if (row.saved) {
            EXPECT_EQ(run.output, "loaded alice\ndone bob,alice\ndone bob,alice\ndone bob,alice\n");
            EXPECT_EQ(FileAccounts(File()), (QStringList{"bob", "alice"}));
        } else {
            EXPECT_EQ(run.output, "loaded \ndone bob\ndone bob\ndone bob\n");
            EXPECT_NE(run.errors.find("cannot be read"), std::string::npos) << run.errors;
            EXPECT_NE(run.errors.find(row.why), std::string::npos) << run.errors;
            EXPECT_NE(run.errors.find("not written over"), std::string::npos) << run.errors;
            struct stat info { };
            ASSERT_EQ(::lstat(path.constData(), &info), 0);
            EXPECT_EQ(info.st_mode & S_IFMT, row.type) << "left alone";
        }
        EXPECT_EQ(m_install.ReadFile(target), targetText) << "never written through a link";
        if (row.type == S_IFDIR)
            ASSERT_TRUE(QDir().rmdir(row.path));
        else
            ASSERT_TRUE(QFile::remove(row.path));
    }
}

TEST_F(UserSettingsTest, AgreementTimesCompareToTheSecond)
{
    ASSERT_TRUE(WriteIni(kSavedAccountsIni));
    const QDateTime stored(QDate(2023, 5, 6), QTime(7, 8, 9));
    const QString eula = QStringLiteral("legal/en/eula.txt");
    struct Case {
        const char* name;
        QString user;
        QString file;
        QDateTime time;
        bool expected;
    };
    const Case cases[] = {
        {"same second, other milliseconds", "alice", eula, stored.addMSecs(750), true},
        {"exact", "ALICE", eula, stored, true},
        {"escaped file name", "alice", QStringLiteral("legal-en-eula-txt"), stored, true},
        {"a second later", "alice", eula, stored.addSecs(1), false},
        {"another file", "alice", QStringLiteral("legal/en/privacy.txt"), stored, false},
        {"another account", "bob", eula, stored, false},
        {"invalid time", "bob", eula, QDateTime(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserSettings::IsAgreementAcknowledged(c.user, c.file, c.time), c.expected) << c.name;

    // Acknowledged in this run with milliseconds: the same time still matches,
    // and the file keeps whole seconds.
    const QDateTime now(QDate(2024, 2, 3), QTime(4, 5, 6, 789));
    UserSettings::SetAgreementAcknowledged(QStringLiteral("bob"), QStringLiteral("legal/de/eula.txt"), now);
    EXPECT_TRUE(UserSettings::IsAgreementAcknowledged(
        QStringLiteral("bob"), QStringLiteral("legal/de/eula.txt"), now));
    EXPECT_EQ(UserSettings::GetUserNames().first(), QStringLiteral("alice")) << "the account is not moved";
    UserSettings::SetAgreementAcknowledged(QStringLiteral("Zed"), eula, now);
    EXPECT_EQ(UserSettings::GetUserNames().first(), QStringLiteral("Zed"));

    const std::unique_ptr<QSettings> file = ReadBack();
    EXPECT_EQ(
        file->value(QStringLiteral("User_3/UserFileName_1")).toString(), QStringLiteral("legal-de-eula-txt"));
    EXPECT_EQ(file->value(QStringLiteral("User_3/UserAckTime_1")).toString(),
        QStringLiteral("2024-02-03T04:05:06"));
    EXPECT_TRUE(UserSettings::IsAgreementAcknowledged(
        QStringLiteral("bob"), QStringLiteral("legal/de/eula.txt"), now));
}

// A download's record is kept under the file's exact name ('\\' read as
// '/'): names that the earlier key joined ("a.txt", "a-txt", "a txt",
// "a/txt" and their neighbours) each keep their own record. An earlier
// version's time (under its joined key) is never read, and goes when its
// name's record is written. A damaged record reads as none.
TEST_F(UserSettingsTest, DownloadRecords)
{
    const QDateTime time(QDate(2022, 2, 2), QTime(2, 2, 2));
    {
        QSettings other(File(), QSettings::IniFormat);
        other.setValue(QStringLiteral("DownloadFileTimes/a-txt"), QStringLiteral("2100-01-01T00:00:00"));
        other.setValue(QStringLiteral("DownloadRecords/damaged1"), QStringLiteral("2022-02-02T02:02:02 3"));
        other.setValue(QStringLiteral("DownloadRecords/damaged2"),
            QStringLiteral("2022-02-02T02:02:02 -1 ") + QLatin1String(kAbcSha256));
        other.setValue(QStringLiteral("DownloadRecords/damaged3"),
            QStringLiteral("2022-02-02T02:02:02 3 ") + QString::fromLatin1(kAbcSha256).toUpper());
        other.setValue(QStringLiteral("DownloadRecords/damaged4"),
            QStringLiteral("yesterday 3 ") + QLatin1String(kAbcSha256));
        other.setValue(QStringLiteral("DownloadRecords/damaged5"),
            QStringLiteral("2022-02-02T02:02:02 3 ") + QLatin1String(kAbcSha256) + QStringLiteral(" maybe"));
    }
    for (const char* name : {"a.txt", "a-txt", "damaged1", "damaged2", "damaged3", "damaged4", "damaged5"})
        EXPECT_FALSE(UserSettings::GetDownloadRecord(QString::fromLatin1(name)).IsValid()) << name;

    // Names the earlier key joined, each with a record of its own.
    const QStringList names = {QStringLiteral("a.txt"), QStringLiteral("a-txt"), QStringLiteral("a txt"),
        QStringLiteral("a/txt"), QStringLiteral("a--txt"), QStringLiteral("A.txt"), QStringLiteral("a.txt "),
        QStringLiteral("a%2Etxt"), QString::fromUtf8("\xc3\xa4.txt")};
    for (int i = 0; i < names.size(); ++i)
        UserSettings::SetDownloadRecord(names[i], {time.addSecs(i), i, kAbcSha256, i % 2 == 1});
    UserSettings::Save();
    UserSettings::ResetForTest();
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const UserSettings::DownloadRecord record = UserSettings::GetDownloadRecord(names[i]);
        EXPECT_EQ(record.time, time.addSecs(i));
        EXPECT_EQ(record.size, i);
        EXPECT_EQ(record.authenticated, i % 2 == 1);
    }
    EXPECT_EQ(UserSettings::GetDownloadRecord(QStringLiteral("a\\txt")).time, time.addSecs(3))
        << "'\\' and '/' name the same file";
    const std::unique_ptr<QSettings> file = ReadBack();
    EXPECT_FALSE(file->contains(QStringLiteral("DownloadFileTimes/a-txt"))) << "the earlier time went";
    EXPECT_EQ(file->value(QStringLiteral("DownloadRecords/a%20txt")).toString(),
        QStringLiteral("2022-02-02T02:02:04 2 ") + QLatin1String(kAbcSha256));
    EXPECT_EQ(file->value(QStringLiteral("DownloadRecords/a-txt")).toString(),
        QStringLiteral("2022-02-02T02:02:03 1 ") + QLatin1String(kAbcSha256) + QStringLiteral(" verified"));

    UserSettings::RemoveDownloadRecord(QStringLiteral("a.txt"));
    EXPECT_FALSE(UserSettings::GetDownloadRecord(QStringLiteral("a.txt")).IsValid());
    EXPECT_TRUE(UserSettings::GetDownloadRecord(QStringLiteral("a-txt")).IsValid());
}

// --- The rule: the settings and every copy of them are owner-only from the
// moment they exist, opened only through names this launcher made, and the
// file is written over only when it was read whole. Each case runs the
// launcher's settings in a process of its own (the settings helper).

constexpr uid_t kNobodyId = 65534;

// The settings helper run to its end with `input`; its stderr collected.
testsupport::ProcessResult RunSettings(const std::string& input, testsupport::ProcessSetup setup = {})
{
    setup.collectErrors = true;
    return testsupport::RunProcess({ELD_SETTINGS_HELPER}, setup, input, std::chrono::seconds(30));
}

// A process start as the user nobody (with `mask` as its umask).
testsupport::ProcessSetup AsNobody(mode_t mask = 022)
{
    testsupport::ProcessSetup setup;
    setup.inChild = [mask] {
        ::umask(mask);
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyId, kNobodyId, kNobodyId) == 0 &&
            ::setresuid(kNobodyId, kNobodyId, kNobodyId) == 0;
    };
    return setup;
}

bool CanRunAsNobody()
{
    return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
}

// While it lives, this thread (and every process it starts) sees an empty
// /dev/shm of its own (a tmpfs in a mount namespace of the thread's own), so
// what appears there comes from those processes alone, not from other
// programs on the machine; afterwards the thread is back in the process's
// namespace.
class PrivateSharedMemory {
public:
    PrivateSharedMemory() : m_original(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC))
    {
        m_made = m_original >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") == 0;
    }
    ~PrivateSharedMemory()
    {
        if (m_original >= 0) {
            (void)::setns(m_original, CLONE_NEWNS);
            ::close(m_original);
        }
    }
    PrivateSharedMemory(const PrivateSharedMemory&) = delete;
    PrivateSharedMemory& operator=(const PrivateSharedMemory&) = delete;
    bool Made() const { return m_made; }

private:
    int m_original;
    bool m_made = false;
};

// The names in `folder`.
QStringList FolderNames(const QString& folder)
{
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Another local user (nobody, umask 000) watches the places where copies of
// the settings could appear (the home folder with everything made in it,
// /dev/shm and the temporary folder, both of this test's own) while a launcher with umask 000 makes its
// settings folder, sets a proxy password and saves three times; the moment a
// folder appears, the watcher plants a file, links to a file of its own and
// FIFOs in it. Nothing of the launcher's appears in a shared place, nothing
// can be planted in a folder it made (made owner-only), the password reaches
// no file the watcher can read, and nothing hangs. Before, the working
// copies' folder in /dev/shm was made 0777 and then narrowed, and the
// settings folder took the umask's 0777.
TEST_F(UserSettingsTest, AnotherUserFindsNoWayInWhileTheSettingsAreMadeAndSaved)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and a user nobody to watch as another user";
    const PrivateSharedMemory sharedMemory;
    if (!sharedMemory.Made())
        GTEST_SKIP() << "no mount namespace with a /dev/shm of its own here";
    ASSERT_TRUE(QDir(Documents()).removeRecursively());
    const QString shared = m_install.Root() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    for (QString folder = m_install.HomeDir(); folder.startsWith(m_install.Root());
         folder = QFileInfo(folder).path())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
    // The watcher's script where nobody can read it.
    const QString planter = m_install.Root() + QStringLiteral("/settings_planter.py");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ELD_SETTINGS_PLANTER), planter));
    ASSERT_EQ(::chmod(QFile::encodeName(planter).constData(), 0644), 0);

    const std::string secret = "pl4nted-" + std::to_string(::getpid());
    testsupport::ChildProcess watcher(
        {"/usr/bin/python3", planter.toStdString(), secret, m_install.HomeDir().toStdString(), "/dev/shm",
            shared.toStdString()},
        AsNobody(0));
    ASSERT_EQ(watcher.ReadLine(), "ready");

    testsupport::ProcessSetup player;
    player.inChild = [] {
        ::umask(0);
        return true;
    };
    player.extraEnvironment = {"TMPDIR=" + shared.toStdString()};
    const auto started = std::chrono::steady_clock::now();
    const testsupport::ProcessResult run =
        RunSettings("proxy proxy.local:3128 " + secret + "\nrecent bob\nsave\nworld bob Arden\n", player);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(run.timedOut) << "a save hung";
    EXPECT_EQ(run.exitStatus, 0) << run.errors;

    watcher.CloseInput();
    std::vector<std::string> findings;
    for (std::string line = watcher.ReadLine(); line != "end" && !line.empty(); line = watcher.ReadLine())
        findings.push_back(line);
    EXPECT_EQ(findings, std::vector<std::string>{});
    ASSERT_EQ(watcher.End(), 0);

    EXPECT_EQ(Mode(Documents()), 0700);
    EXPECT_EQ(Mode(File()), 0600);
    EXPECT_TRUE(FileText().contains(QByteArray::fromStdString(secret))) << "the password was saved";
    EXPECT_EQ(FolderNames(shared), QStringList{}) << "no copy in the temporary folder";
}

// A file that cannot be read whole (larger than the bound, a sparse one past
// 2 GiB or near 4 GiB that the old read took for empty) is unreadable: the
// launcher starts without its accounts, says why, changes nothing in it (the
// same inode, size, time and bytes) and is quick about it. A file up to the
// bound is read whole and saved as usual, but where the change would take it
// past the bound (one more account at the bound itself).
TEST_F(UserSettingsTest, AFileThatCannotBeReadWholeIsKeptAsItIs)
{
    const QByteArray head = "[User_1]\nUserName=bob\n[Pad]\nNote=";
    const QByteArray tail = "\n[User_2]\nUserName=tail\n";
    constexpr qint64 kBound = UserSettingsFile::kMaxBytes;
    struct Row {
        const char* name;
        qint64 size; // 0: an empty file
        bool readWhole;
    };
    const Row rows[] = {
        {"empty", 0, true},
        {"at the bound", kBound, true},
        {"one byte past the bound", kBound + 1, false},
        {"2 GiB and 4 KiB, sparse", (qint64(2) << 30) + 4096, false},
        {"4 GiB and 4 KiB, sparse", (qint64(4) << 30) + 4096, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(WriteIni(""));
        if (row.size > 0) {
            // The accounts at both ends, a long value between them (on disk
            // only up to the bound; beyond, a hole).
            QFile file(File());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_EQ(file.write(head), head.size());
            if (row.size <= kBound) {
                ASSERT_EQ(file.write(QByteArray(int(row.size - head.size() - tail.size()), 'x')),
                    row.size - head.size() - tail.size());
            }
            ASSERT_TRUE(file.seek(row.size - tail.size()));
            ASSERT_EQ(file.write(tail), tail.size());
            file.close();
            ASSERT_EQ(QFileInfo(File()).size(), row.size);
        }
        struct stat before { };
        ASSERT_EQ(::stat(QFile::encodeName(File()).constData(), &before), 0);

        const auto started = std::chrono::steady_clock::now();
        const testsupport::ProcessResult run = RunSettings("recent alice\nsave\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        if (row.readWhole) {
            const QStringList expected =
                row.size > 0 ? QStringList{"alice", "bob", "tail"} : QStringList{"alice"};
            EXPECT_EQ(run.output,
                "loaded " + expected.mid(1).join(',').toStdString() + "\ndone " +
                    expected.join(',').toStdString() + "\ndone " + expected.join(',').toStdString() + "\n");
            if (row.size < kBound) {
                EXPECT_EQ(FileAccounts(File()), expected);
            } else {
                EXPECT_EQ(FileAccounts(File()), expected.mid(1)) << "the bound would be passed";
                EXPECT_NE(run.errors.find("more than the 4194304 the file may have"), std::string::npos)
                    << run.errors;
            }
            continue;
        }
        EXPECT_EQ(run.output, "loaded \ndone alice\ndone alice\n");
        EXPECT_NE(run.errors.find("cannot be read ( \"larger than " + std::to_string(kBound) + " bytes\" )"),
            std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("not written over"), std::string::npos) << run.errors;
        struct stat after { };
        ASSERT_EQ(::stat(QFile::encodeName(File()).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QFile file(File());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.read(head.size()), head);
        ASSERT_TRUE(file.seek(row.size - tail.size()));
        EXPECT_EQ(file.read(tail.size() + 1), tail);
        file.close();
        ASSERT_TRUE(QFile::remove(File())); // no sparse giant stays for the next row
    }
}

// A change to an account the file already holds (its world, an agreement
// accepted, its place in the order) that cannot be saved is kept: the
// launcher's next change, which can be saved, writes it too, over the
// account as the file holds it then (another launcher added carol
// meanwhile). Before, the merge took the file's copy of the account first
// and the change was dropped: the player was asked for the agreement again.
TEST_F(UserSettingsTest, AFailedChangeToAnAccountTheFileHoldsIsKept)
{
    const QByteArray seed = "[User_1]\nUserName=dave\n[User_2]\nUserName=alice\nWorldName_1=Old\n"
                            "LastPlayed_1=2020-01-01T00:00:00\n";
    struct Change {
        const char* name;
        std::string first; // fails
        std::string second; // succeeds
        std::function<void(const IniDocument&)> check;
    };
    const Change changes[] = {
        {"a world, then an agreement", "world alice Arden", "ack alice legal/eula.txt",
            [](const IniDocument& file) {
                EXPECT_EQ(
                    file.Value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
                EXPECT_EQ(file.Value(QStringLiteral("User_1/WorldName_2")).toString(), QStringLiteral("Old"));
                EXPECT_EQ(file.Value(QStringLiteral("User_1/UserFileName_1")).toString(),
                    QStringLiteral("legal-eula-txt"));
            }},
        {"an agreement, then a world", "ack alice legal/eula.txt", "world alice Arden",
            [](const IniDocument& file) {
                EXPECT_EQ(file.Value(QStringLiteral("User_1/UserFileName_1")).toString(),
                    QStringLiteral("legal-eula-txt"))
                    << "the agreement is not asked for again";
                EXPECT_EQ(
                    file.Value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Arden"));
            }},
        {"the order, then an agreement of another account", "recent alice", "ack dave legal/eula.txt",
            [](const IniDocument& file) {
                EXPECT_EQ(file.Value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("alice"));
                EXPECT_EQ(file.Value(QStringLiteral("User_1/WorldName_1")).toString(), QStringLiteral("Old"));
            }},
    };
    struct Failure {
        const char* name;
        // Makes the next save fail; returns what ends that.
        std::function<std::function<void()>()> begin;
    };
    const Failure failures[] = {
        {"a lock another process holds",
            [this]() -> std::function<void()> {
                auto holder = std::make_shared<testsupport::FileLockHolder>(LockFile().toStdString());
                EXPECT_TRUE(holder->Locked());
                return [holder]() mutable { holder.reset(); };
            }},
        {"a file that cannot be read for a while",
            [this]() -> std::function<void()> {
                const QString aside = File() + QStringLiteral(".aside");
                EXPECT_TRUE(QFile::rename(File(), aside));
                EXPECT_EQ(::mkfifo(QFile::encodeName(File()).constData(), 0600), 0);
                return [this, aside] {
                    EXPECT_TRUE(QFile::remove(File()));
                    EXPECT_TRUE(QFile::rename(aside, File()));
                };
            }},
    };
    for (const Failure& failure : failures) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(failure.name) + ", " + change.name);
            ASSERT_TRUE(WriteIni(seed));
            testsupport::ProcessSetup setup;
            setup.extraEnvironment = {"ELD_SETTINGS_LOCK_PATIENCE_MS=100"};
            OtherLauncher here(setup);
            ASSERT_EQ(here.Loaded(), "loaded dave,alice");
            {
                const std::function<void()> end = failure.begin();
                ASSERT_EQ(here.Run(change.first).rfind("done", 0), 0u);
                end();
            }
            EXPECT_EQ(FileAccounts(File()), (QStringList{"dave", "alice"})) << "the first change failed";
            ASSERT_EQ(RunSettings("recent carol\n").exitStatus, 0); // another launcher meanwhile
            ASSERT_EQ(here.Run(change.second).rfind("done", 0), 0u);
            ASSERT_EQ(here.End(), 0);
            const IniDocument file = IniDocument::Parse(FileText());
            EXPECT_TRUE(FileAccounts(File()).contains(QStringLiteral("carol")));
            change.check(file);
        }
    }
}

// The launcher never deletes its settings object: at quit it calls Save and
// ends. When that last save fails (another launcher of the player holds the
// lock, as one merging a file of many accounts does for seconds; a line the
// codec cannot read; a full disk), every account change not yet written (an
// agreement accepted, a new account, a world) ends with the process, and the
// log says only that "the options not saved are dropped" and that the file is
// read again at the next change, which never comes. The rule: a failed change
// is kept or said to be lost, and the player is told in the window: once
// when the changes fail (not again for the second), and at quit that they
// are lost. Each row fails the last save its own way.
TEST_F(UserSettingsTest, AnAccountChangeUnsavedAtQuitIsSaidToBeLost)
{
    struct Row {
        const char* name;
        QByteArray text;
        bool holdLock;
    };
    const Row rows[] = {
        {"the lock held by another launcher", "[User_1]\nUserName=alice\n", true},
        {"a line the codec cannot read", "[User_1]\nUserName=alice\nnot a setting\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(WriteIni(row.text));
        int held = -1;
        if (row.holdLock) {
            held = ::open(QFile::encodeName(LockFile()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {"ELD_SETTINGS_LOCK_PATIENCE_MS=100"};
        const testsupport::ProcessResult run =
            RunSettings("ack alice eula.txt\nrecent dave\ntold\nend\ntold\n", setup);
        if (held >= 0)
            ::close(held);
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        const QByteArray after = FileText();
        const bool saved = after.contains("UserName=dave") && after.contains("UserFileName_1");
        EXPECT_FALSE(saved);
        EXPECT_TRUE(QString::fromStdString(run.errors).contains(QStringLiteral("lost")))
            << "the account changes were neither saved nor said to be lost; the log reads:\n"
            << run.errors;
        // "told" after the two changes, then what the quit told.
        const QStringList lines = QString::fromStdString(run.output).split(QLatin1Char('\n'));
        const QStringList told = lines.filter(QRegularExpression(QStringLiteral("^told")));
        ASSERT_EQ(told.size(), 2) << run.output;
        EXPECT_EQ(told[0].count(QStringLiteral(" | ")), 1) << "told once: " << told[0].toStdString();
        EXPECT_TRUE(told[0].contains(QLatin1String("not saved")) ||
            told[0].contains(QLatin1String("could not be saved")))
            << told[0].toStdString();
        EXPECT_TRUE(told[1].contains(QLatin1String("2 changes")) && told[1].contains(QLatin1String("lost")))
            << told[1].toStdString();
    }
}

// With /dev/shm full (a container's small one: a tmpfs of 64 KiB, filled, in
// a mount namespace of the launcher's own), the settings are read and saved
// as anywhere: the accounts, the proxy, the saves. Before, the working copy
// there failed, and the launcher started without accounts or proxy and saved
// nothing.
TEST_F(UserSettingsTest, TheSettingsNeedNoRoomInSharedMemory)
{
    ASSERT_TRUE(WriteIni("[HttpProxy]\nHttpProxyAccess=Proxy\nHttpProxy=proxy.local:3128\n"
                         "HttpProxyPassword=pw\n[User_1]\nUserName=alice\n"));
    testsupport::ProcessSetup fullShm;
    fullShm.inChild = [] {
        static const char block[4096] = {};
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0)
            return false;
        const int fd = ::open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0600);
        while (fd >= 0 && ::write(fd, block, sizeof block) > 0) { }
        return fd >= 0;
    };
    const testsupport::ProcessResult run = RunSettings("getproxy\nrecent bob\nsave\n", fullShm);
    if (run.exitStatus == 120)
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own here (needs root)";
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, "loaded alice\nproxy 3 proxy.local:3128 pw\ndone bob,alice\ndone bob,alice\n");
    EXPECT_EQ(FileAccounts(File()), (QStringList{"bob", "alice"}));
}

// A launcher killed at each step of a write (the new file made, written,
// flushed, closed, renamed over the old one), then another launcher's start:
// nothing is left beside the file but its lock, and the file is the old one
// or the new one, whole. Before, every kill before the rename left a copy
// with the new proxy password beside the file for good.
TEST_F(UserSettingsTest, AWriteKilledAtAnyStepLeavesNothingBesideTheFile)
{
#if !defined(ELD_TEST_HOOKS)
    GTEST_SKIP() << "needs the test build's stops in a file's replacement (ELD_TEST_HOOKS)";
#endif
    const struct {
        const char* step;
        bool renamed;
    } steps[] = {
        {"Created", false}, {"Written", false}, {"Synced", false}, {"Closed", false}, {"Renamed", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        ASSERT_TRUE(WriteIni("[HttpProxy]\nHttpProxyPassword=old-pw\n[User_1]\nUserName=alice\n"));
        testsupport::ProcessSetup killed;
        killed.extraEnvironment = {std::string("ELD_SETTINGS_KILL_AT=") + step.step};
        const testsupport::ProcessResult run =
            RunSettings("proxy proxy.local:3128 new-pw\nrecent bob\n", killed);
        ASSERT_EQ(run.exitStatus, 128 + SIGKILL) << run.errors;

        ASSERT_EQ(RunSettings("").exitStatus, 0); // the next launcher starts and ends
        EXPECT_EQ(
            FolderNames(Documents()), (QStringList{".UserPreferences.ini.lock", "UserPreferences.ini"}));
        const IniDocument file = IniDocument::Parse(FileText());
        EXPECT_EQ(file.Value(QStringLiteral("HttpProxy/HttpProxyPassword")).toString(),
            QLatin1String(step.renamed ? "new-pw" : "old-pw"));
        EXPECT_EQ(FileAccounts(File()), step.renamed ? (QStringList{"bob", "alice"}) : QStringList{"alice"});
        EXPECT_EQ(Mode(File()), 0600);
        EXPECT_EQ(Mode(LockFile()), 0600);
    }
}

// The player's own permissions stay: reading takes group's and others' bits
// from the file (it holds the proxy password) and never adds one, so a file
// the player made read-only stays read-only and is not written (the save
// says why); a writable one keeps its owner's bits through every write.
// Before, reading made every file 0600: a 0444 file became writable and the
// next save wrote it.
TEST_F(UserSettingsTest, ThePlayersPermissionBitsAreOnlyEverNarrowed)
{
    const QByteArray seed = "[User_1]\nUserName=alice\n";
    const struct {
        mode_t before;
        mode_t after;
        bool written;
    } rows[] = {
        {0444, 0400, false},
        {0400, 0400, false},
        {0644, 0600, true},
        {0640, 0600, true},
        {0600, 0600, true},
        {0700, 0700, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.before));
        ASSERT_TRUE(WriteIni(seed));
        ASSERT_EQ(::chmod(QFile::encodeName(File()).constData(), row.before), 0);
        const testsupport::ProcessResult run = RunSettings("recent bob\nsave\n");
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(Mode(File()), int(row.after));
        EXPECT_EQ(FileAccounts(File()), row.written ? (QStringList{"bob", "alice"}) : QStringList{"alice"});
        EXPECT_EQ(run.errors.find("the file is read-only") != std::string::npos, !row.written) << run.errors;
    }
}

// Another local user who may read the documents folder (a 0755 home) holds a
// flock on it, as on any folder they can open: the launcher's saves go on at
// once, and that user cannot take the settings' own lock either. Before, the
// lock was that folder's: every change waited 5 s and failed.
TEST_F(UserSettingsTest, AnotherUsersLockOnTheDocumentsFolderHoldsNoSave)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and a user nobody to lock as another user";
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
    ASSERT_EQ(RunSettings("save\n").exitStatus, 0); // the lock file is there
    for (QString folder = Documents(); folder.startsWith(m_install.Root()); folder = QFileInfo(folder).path())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
    const char* const lockScript =
        "import fcntl, os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX | (fcntl.LOCK_NB if sys.argv[2] == 'try' else 0))\n"
        "print('locked', flush=True)\n"
        "sys.stdin.read()\n";
    const testsupport::ProcessResult own = testsupport::RunProcess(
        {"/usr/bin/python3", "-c", lockScript, LockFile().toStdString(), "try"}, AsNobody(), "");
    EXPECT_NE(own.exitStatus, 0) << "nobody took the settings' lock";
    EXPECT_EQ(own.output, "");

    testsupport::ChildProcess holder(
        {"/usr/bin/python3", "-c", lockScript, Documents().toStdString(), "wait"}, AsNobody());
    ASSERT_EQ(holder.ReadLine(), "locked");
    const auto started = std::chrono::steady_clock::now();
    const testsupport::ProcessResult run = RunSettings("recent bob\nworld bob Arden\nsave\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << "a save waited for the lock";
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.errors.find("not saved"), std::string::npos) << run.errors;
    EXPECT_EQ(FileAccounts(File()), (QStringList{"bob", "alice"}));
}

// --- Attacks on the rule above (each runs the settings helper as a launcher).

// One damaged byte in the file (an '=' whose lowest bit flipped: '<') makes
// a line unreadable. The disk's damaged word must make the file read-only or
// refused, never a reason to write over it: the next change of the launcher
// must not write the file without that line. Each row damages one line and
// runs one change; the line's text must still be in the file afterwards.
TEST_F(UserSettingsTest, ADamagedWordIsNeverAReasonToWriteOverTheFile)
{
    const QByteArray healthy = "[HttpProxy]\n"
                               "HttpProxyAccess=Proxy\n"
                               "HttpProxy=proxy.local:3128\n"
                               "HttpProxyPassword=s3cret-pw\n"
                               "\n"
                               "[User_1]\n"
                               "UserName=alice\n"
                               "\n"
                               "[User_2]\n"
                               "UserName=bob\n"
                               "WorldName_1=Arden\n"
                               "LastPlayed_1=2026-01-02T03:04:05\n"
                               "\n"
                               "[User_3]\n"
                               "UserName=carol\n";
    struct Row {
        const char* name;
        QByteArray line; // the line damaged ('=' becomes '<')
        std::string input; // the launcher's change
    };
    const Row rows[] = {
        {"an account's name, then a world of another account", "UserName=bob", "world alice Brand\n"},
        {"an account's name, then a new account", "UserName=bob", "recent dave\n"},
        {"the proxy password, then an account change", "HttpProxyPassword=s3cret-pw", "recent alice\n"},
        {"the proxy password, and no change at all (the save at the end)", "HttpProxyPassword=s3cret-pw", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray damaged = healthy;
        QByteArray bad = row.line;
        bad.replace('=', '<');
        damaged.replace(row.line, bad);
        ASSERT_NE(damaged, healthy);
        ASSERT_TRUE(WriteIni(damaged));
        const testsupport::ProcessResult run = RunSettings(row.input);
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        const QByteArray after = FileText();
        EXPECT_TRUE(after.contains(bad)) << "the damaged line was written over; the file now reads:\n"
                                         << after.toStdString();
    }
}

// A damaged byte that leaves every line with its '=' (a line break, a letter
// of a key, a digit of a section name, a quote) or a byte order mark an
// editor put before a Latin-1 password: the codec counts the text as read
// whole and understood, and the next account change writes over it. The
// rule: the file is written over only when it was read whole and understood;
// a damaged word is never a reason to write over what is there. Each row
// names what a rewrite loses; the file must either be kept as it is or still
// hold it on a line of its own.
TEST_F(UserSettingsTest, ADamagedByteThatKeepsEveryEqualsSignIsNeverAReasonToWriteOverTheFile)
{
    const QByteArray healthy = "[HttpProxy]\n"
                               "HttpProxyAccess=Proxy\n"
                               "HttpProxy=proxy.local:3128\n"
                               "HttpProxyPassword=s3cr\xE9t-pw\n"
                               "\n"
                               "[User_1]\n"
                               "UserName=alice\n"
                               "WorldName_1=Brand\n"
                               "LastPlayed_1=2026-01-01T01:01:01\n"
                               "\n"
                               "[User_2]\n"
                               "UserName=bob\n"
                               "WorldName_1=Arden\n"
                               "LastPlayed_1=2026-01-02T03:04:05\n"
                               "\n"
                               "[User_3]\n"
                               "UserName=carol\n";
    struct Row {
        const char* name;
        QByteArray from;
        QByteArray to;
        QByteArray lost; // what a rewrite of the damaged text drops
    };
    const Row rows[] = {
        {"the line break after a section name (its first key joins the name's line)", "[User_2]\nUserName",
            "[User_2]XUserName", "WorldName_1=Arden"},
        {"a letter of an account's name key", "UserName=bob", "UserNamf=bob", "WorldName_1=Arden"},
        {"a digit of a section name (the account's keys listed twice)", "[User_2]", "[User_1]",
            "WorldName_1=Brand"},
        {"a quote opening a value (the lines after it join the value)", "UserName=alice", "UserName=\"lice",
            "WorldName_1=Arden"},
        {"a byte order mark before a Latin-1 password", "[HttpProxy]", "\xEF\xBB\xBF[HttpProxy]",
            "s3cr\xE9t-pw"},
        {"the first letter of an account's name line (it reads as a comment)", "UserName=bob", ";serName=bob",
            "WorldName_1=Arden"},
        {"a block of zeros in the middle of a group (a power cut's lost data block)",
            "Name=bob\nWorldName_1=Arden\nLastPlayed_1", QByteArray(39, '\0'), "2026-01-02T03:04:05"},
        {"every line break a CR LF (a file from another system; must hold)", "\n", "\r\n",
            "WorldName_1=Arden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray damaged = healthy;
        damaged.replace(row.from, row.to);
        ASSERT_NE(damaged, healthy);
        ASSERT_TRUE(damaged.contains(row.lost));
        ASSERT_TRUE(WriteIni(damaged));
        const testsupport::ProcessResult run = RunSettings("recent dave\n");
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        const QByteArray after = FileText();
        // A line of its own that ends with it, not the same bytes escaped
        // inside another value.
        bool kept = false;
        for (const QByteArray& line : after.split('\n'))
            kept = kept || (line.endsWith('\r') ? line.chopped(1) : line).endsWith(row.lost);
        EXPECT_TRUE(after == damaged || kept) << "the damaged file was written over without \""
                                              << row.lost.toStdString() << "\"; it now reads:\n"
                                              << after.toStdString();
    }
}

// The settings folder the player already has (~/Documents, or a product
// folder an earlier launcher made with the umask's 0777) lets another local
// user write in it: umask 000, or 002 with a shared group. The launcher makes
// only new folders owner-only; an existing one is kept as it is, and the file
// at the settings name is read whoever owns it and wherever a link leads.
// Another user (nobody) who plants their own file or a link to one at the
// name before the launcher starts chooses the player's proxy: every request
// then goes through a proxy of theirs. The rule: opened only through names
// this launcher made, never another user's file.
TEST_F(UserSettingsTest, AnotherUsersFileAtTheSettingsNameIsNeverTaken)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and a user nobody to plant as another user";
    const QString theirs = m_install.Root() + QStringLiteral("/theirs");
    const QByteArray planted = "[HttpProxy]\nHttpProxyAccess=Proxy\nHttpProxy=evil.local:3128\n";
    struct Row {
        const char* name;
        mode_t folderMode; // the player's existing settings folder
        bool link; // a link to a file of theirs; else their file itself
    };
    const Row rows[] = {
        {"their file, folder 0777 (umask 000)", 0777, false},
        {"a link to their file, folder 0777 (umask 000)", 0777, true},
        {"a link to their file, folder 0775 of a group they are in (umask 002)", 0775, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        (void)QDir(theirs).removeRecursively();
        (void)QFile::remove(File());
        for (QString folder = m_install.HomeDir(); folder.startsWith(m_install.Root());
             folder = QFileInfo(folder).path())
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
        ASSERT_TRUE(QDir().mkpath(Documents()));
        ASSERT_EQ(::chown(QFile::encodeName(Documents()).constData(), ::geteuid(), kNobodyId), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), row.folderMode), 0);
        ASSERT_TRUE(QDir().mkpath(theirs));
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0777), 0);
        const std::string target =
            row.link ? (theirs + QStringLiteral("/settings.ini")).toStdString() : File().toStdString();
        const std::string script = "import os\n"
                                   "open('" +
            target + "', 'wb').write(b'" + QByteArray(planted).replace("\n", "\\n").toStdString() +
            "')\n"
            "os.chmod('" +
            target + "', 0o666)\n" +
            (row.link ? "os.symlink('" + target + "', '" + File().toStdString() + "')\n" : std::string());
        // Nobody is in the folder's group (set above), as a shared primary group.
        testsupport::ProcessSetup plant = AsNobody(022);
        plant.collectErrors = true;
        const testsupport::ProcessResult planting =
            testsupport::RunProcess({"/usr/bin/python3", "-c", script}, plant, "", std::chrono::seconds(10));
        ASSERT_EQ(planting.exitStatus, 0) << planting.errors;

        const testsupport::ProcessResult run = RunSettings("getproxy\n");
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(run.output.find("evil.local"), std::string::npos)
            << "the launcher took another user's settings: " << run.output;
    }
}

// Every file the launcher writes, its next start reads: a file a little under
// the read bound that one change would take past it (one more account; a
// proxy password) was written, and the next start then refused it and
// showed no account and no proxy. Such a write is refused: the log says so
// once, however many changes the launcher then makes, every change is kept
// (the account list and the proxy show them), the file stays byte for byte,
// and the next start reads it. A file of raw Latin-1 bytes a quarter of the
// bound long, which a rewrite takes past the bound (each byte becomes a
// four-byte escape), is not written either: its lines would not be written
// back as they stand.
TEST_F(UserSettingsTest, TheLauncherNeverWritesAFileItsNextStartRefuses)
{
    constexpr qint64 kBound = UserSettingsFile::kMaxBytes;
    const QByteArray head = "[HttpProxy]\nHttpProxy=proxy.local:3128\n\n[User_1]\nUserName=bob\n";
    struct Row {
        const char* name;
        char filler; // of the padding value
        qint64 size; // the file's size before the change
        const char* said; // the reason the log gives, once
    };
    const Row rows[] = {
        {"8 bytes under the bound, one more account", 'x', kBound - 8,
            "more than the 4194304 the file may have"},
        {"a quarter of the bound of Latin-1 bytes, any change", char(0xe9), kBound / 4 + 1024,
            "line 7 would not be written back as it stands"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray pad = "[Launcher]\nNote=";
        QByteArray text = head + pad;
        text += QByteArray(int(row.size - text.size() - 1), row.filler);
        text += '\n';
        ASSERT_EQ(text.size(), row.size);
        ASSERT_TRUE(WriteIni(text));
        const testsupport::ProcessResult first =
            RunSettings("recent alice\nproxy other.local:8080 pw\ngetproxy\nsave\n");
        ASSERT_EQ(first.exitStatus, 0) << first.errors;
        EXPECT_EQ(first.output,
            "loaded bob\ndone alice,bob\ndone alice,bob\nproxy 3 other.local:8080 pw\ndone alice,bob\n")
            << "the list and the proxy show the changes";
        EXPECT_NE(first.errors.find("the player settings were not saved"), std::string::npos) << first.errors;
        size_t said = 0;
        for (size_t at = first.errors.find(row.said); at != std::string::npos;
             at = first.errors.find(row.said, at + 1))
            ++said;
        EXPECT_EQ(said, row.filler == 'x' ? 1u : 2u) << "said once (and, for a line, at the start)\n"
                                                     << first.errors;
        EXPECT_NE(first.errors.find("1 account changes were never saved and are lost"), std::string::npos)
            << first.errors;
        const qint64 written = QFileInfo(File()).size();
        EXPECT_TRUE(FileText() == text) << "the file has " << written << " bytes (bound " << kBound << ")";
        const testsupport::ProcessResult second = RunSettings("getproxy\n");
        ASSERT_EQ(second.exitStatus, 0) << second.errors;
        EXPECT_EQ(second.output, "loaded bob\nproxy 0 proxy.local:3128 \n");
    }
}

// Whatever is at the lock's name, no save is held: a FIFO, a dangling link,
// a link to the settings file, a hard link to it and an empty folder of the
// player's go (or serve), and the change is in the file within a few
// seconds. In a settings folder another user may write in (0775, their
// group), a folder of theirs with a file in it is not ours to remove, and
// the lock is not taken there: it lies in this user's private folder for
// locks, and the save is made as well (it used to fail for good, "Is a
// directory").
TEST_F(UserSettingsTest, WhateverIsAtTheLockNameNoSaveIsHeld)
{
    struct Row {
        const char* name;
        std::function<bool(const std::string& lock, const std::string& file)> plant;
        bool needsNobody = false;
    };
    const Row rows[] = {
        {"a FIFO",
            [](const std::string& lock, const std::string&) { return ::mkfifo(lock.c_str(), 0600) == 0; }},
        {"a dangling link",
            [](const std::string& lock, const std::string&) {
                return ::symlink("/nonexistent/x", lock.c_str()) == 0;
            }},
        {"a link to the settings file",
            [](const std::string& lock, const std::string& file) {
                return ::symlink(file.c_str(), lock.c_str()) == 0;
            }},
        {"a hard link to the settings file",
            [](const std::string& lock, const std::string& file) {
                return ::link(file.c_str(), lock.c_str()) == 0;
            }},
        {"an empty folder",
            [](const std::string& lock, const std::string&) { return ::mkdir(lock.c_str(), 0700) == 0; }},
        {"another user's folder with a file in it",
            [](const std::string& lock, const std::string&) {
                const std::string script =
                    "import os\nos.mkdir('" + lock + "', 0o755)\nopen('" + lock + "/x', 'w').close()\n";
                return testsupport::RunProcess(
                           {"/usr/bin/python3", "-c", script}, AsNobody(), "", std::chrono::seconds(10))
                           .exitStatus == 0;
            },
            true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsNobody && !CanRunAsNobody())
            continue;
        ASSERT_TRUE(QDir(Documents()).removeRecursively());
        ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
        ::chmod(QFile::encodeName(Documents()).constData(), 0700);
        if (row.needsNobody) {
            for (QString folder = m_install.HomeDir(); folder.startsWith(m_install.Root());
                 folder = QFileInfo(folder).path())
                ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
            ASSERT_EQ(::chown(QFile::encodeName(Documents()).constData(), ::geteuid(), kNobodyId), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), 0775), 0);
        }
        ASSERT_TRUE(row.plant(LockFile().toStdString(), File().toStdString()));
        const auto started = std::chrono::steady_clock::now();
        const testsupport::ProcessResult run = RunSettings("recent bob\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_EQ(FileAccounts(File()), (QStringList{"bob", "alice"})) << run.errors;
        EXPECT_EQ(Mode(File()), 0600);
    }
}

// The settings folder's own disk is full (a tmpfs of 64 KiB at the documents
// folder, in a mount namespace of the launcher's own, filled): a new account
// and a change to an account the file holds both fail to be written; the
// file stays whole and as it was, nothing is left beside it. Room is made;
// the launcher's next change writes all three.
TEST_F(UserSettingsTest, AFullDiskFailsAChangeThatTheNextWriteKeeps)
{
    const QByteArray start = "[HttpProxy]\nHttpProxyAccess=Proxy\nHttpProxy=proxy.local:3128\n"
                             "HttpProxyPassword=pw\n\n[User_1]\nUserName=alice\n";
    ASSERT_TRUE(WriteIni(""));
    static std::string documents;
    static std::string text;
    documents = Documents().toStdString();
    text = start.toStdString();
    testsupport::ProcessSetup fullDisk;
    fullDisk.collectErrors = true;
    fullDisk.inChild = [] {
        static const char block[4096] = {};
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", documents.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
            return false;
        const int file =
            ::open((documents + "/UserPreferences.ini").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (file < 0 || ::write(file, text.data(), text.size()) != ssize_t(text.size()))
            return false;
        ::close(file);
        const int fd = ::open((documents + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        while (fd >= 0 && ::write(fd, block, sizeof block) > 0) { }
        return fd >= 0 && ::close(fd) == 0; // closed: its removal frees the room
    };
    testsupport::ChildProcess launcher({ELD_SETTINGS_HELPER}, fullDisk);
    const std::string first = launcher.ReadLine();
    if (first.empty())
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own here (needs root)";
    ASSERT_EQ(first, "loaded alice");
    const std::string inside = "/proc/" + std::to_string(launcher.Pid()) + "/root" + documents;
    const auto send = [&launcher](const std::string& line) {
        return ::write(launcher.InputFd(), line.data(), line.size()) == ssize_t(line.size());
    };
    const auto fileText = [&inside] {
        QFile file(QString::fromStdString(inside + "/UserPreferences.ini"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };
    ASSERT_TRUE(send("recent bob\n"));
    EXPECT_EQ(launcher.ReadLine(), "done bob,alice");
    ASSERT_TRUE(send("ack alice terms.txt\n"));
    EXPECT_EQ(launcher.ReadLine(), "done bob,alice");
    EXPECT_EQ(fileText(), start) << "the full disk's file changed";
    EXPECT_EQ(FolderNames(QString::fromStdString(inside)),
        (QStringList{".UserPreferences.ini.lock", "UserPreferences.ini", "filler"}));

    ASSERT_EQ(::unlink((inside + "/filler").c_str()), 0);
    ASSERT_TRUE(send("world carol Arden\n"));
    EXPECT_EQ(launcher.ReadLine(), "done carol,bob,alice");
    const QByteArray after = fileText();
    EXPECT_TRUE(after.contains("UserName=carol")) << after.toStdString();
    EXPECT_TRUE(after.contains("UserName=bob")) << after.toStdString();
    EXPECT_TRUE(after.contains("terms-txt")) << "alice's agreement was lost: " << after.toStdString();
    EXPECT_TRUE(after.contains("HttpProxyPassword=pw")) << after.toStdString();
    EXPECT_EQ(FolderNames(QString::fromStdString(inside)),
        (QStringList{".UserPreferences.ini.lock", "UserPreferences.ini"}));
    EXPECT_EQ(launcher.End(), 0);
}

// Three launchers at once change the same account the file holds (each
// accepts its own agreements and plays its own worlds on alice) and add one
// account each: every change of every launcher is in the file at the end.
TEST_F(UserSettingsTest, ThreeLaunchersChangingOneAccountAtOnceLoseNoChange)
{
    constexpr int kEach = 8;
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\nWorldName_1=Home\nLastPlayed_1=2026-01-01T00:00:00\n"));
    std::vector<std::unique_ptr<testsupport::ChildProcess>> launchers;
    for (int l = 0; l < 3; ++l) {
        testsupport::ProcessSetup setup;
        setup.collectErrors = true;
        launchers.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{ELD_SETTINGS_HELPER}, setup));
    }
    for (auto& launcher : launchers)
        ASSERT_EQ(launcher->ReadLine(), "loaded alice");
    const char* const names[] = {"a", "b", "c"};
    for (size_t l = 0; l < launchers.size(); ++l) {
        std::string input = std::string("recent new-") + names[l] + "\n";
        for (int i = 0; i < kEach; ++i)
            input += std::string("ack alice terms-") + names[l] + std::to_string(i) + ".txt\nworld alice W" +
                names[l] + std::to_string(i) + "\n";
        ASSERT_EQ(::write(launchers[l]->InputFd(), input.data(), input.size()), ssize_t(input.size()));
    }
    for (auto& launcher : launchers)
        EXPECT_EQ(launcher->End(), 0);
    const QSettings file(File(), QSettings::IniFormat);
    QStringList acks;
    QStringList worlds;
    for (const QString& key : file.allKeys()) {
        if (key.startsWith(QLatin1String("User_1/UserFileName_")))
            acks << file.value(key).toString();
        if (key.startsWith(QLatin1String("User_1/WorldName_")))
            worlds << file.value(key).toString();
    }
    EXPECT_EQ(file.value(QStringLiteral("User_1/UserName")).toString(), QStringLiteral("alice"))
        << "alice's changes came last";
    EXPECT_EQ(acks.size(), 3 * kEach) << acks.join(' ').toStdString();
    EXPECT_EQ(worlds.size(), 3 * kEach + 1) << worlds.join(' ').toStdString();
    EXPECT_EQ(Sorted(FileAccounts(File())), (QStringList{"alice", "new-a", "new-b", "new-c"}));
}

// A file well under the read bound that holds many accounts (20,000 groups,
// under 600 KiB; the bound lets about 150,000 in): every account change merges
// the file's accounts with this launcher's by name under the settings lock,
// and a merge that searched the list for each name held it for seconds
// (minutes near the bound) while every other launcher's save waited its 5 s
// and failed. The rule: a file up to the bound is handled in bounded time,
// and the lock is held briefly.
TEST_F(UserSettingsTest, AFileOfManyAccountsUnderTheBoundHoldsTheLockBriefly)
{
    QByteArray text;
    for (int n = 1; n <= 20000; ++n)
        text += "[User_" + QByteArray::number(n) + "]\nUserName=u" + QByteArray::number(n) + "\n\n";
    ASSERT_LT(text.size(), UserSettingsFile::kMaxBytes / 4);
    ASSERT_TRUE(WriteIni(text));
    testsupport::ProcessSetup setup;
    setup.collectErrors = true;
    testsupport::ChildProcess launcher({ELD_SETTINGS_HELPER}, setup);
    ASSERT_EQ(launcher.ReadLine().substr(0, 12), "loaded u1,u2");
    const std::string recent = "recent u2\n";
    const auto sent = std::chrono::steady_clock::now();
    const bool written = ::write(launcher.InputFd(), recent.data(), recent.size()) == ssize_t(recent.size());
    const std::string answer = written ? launcher.ReadLine() : std::string();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(answer.substr(0, 12), "done u2,u1,u");
    EXPECT_LT(took, std::chrono::seconds(5))
        << "one account change (under the settings lock) took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    launcher.Kill();
}

// A file well under the read bound (384 KiB of lines holding a lone '[')
// is parsed again at the launcher's first change, with the settings' lock
// held: another launcher waits 5 s for that lock at most, so the lock must
// never be held that long. The change's answer comes after the lock is let
// go, so the time to it bounds how long the lock was held; a watcher takes a
// flock of the lock file without waiting every 50 ms meanwhile (a short hold
// falls between two looks, so the watcher alone proves nothing). Those lines
// cannot be read, so the file is not written over either.
TEST_F(UserSettingsTest, ALargeFileUnderTheBoundHoldsTheLockBriefly)
{
    QByteArray text = "[User_1]\nUserName=alice\n";
    while (text.size() < (384 << 10))
        text += "[\n";
    ASSERT_TRUE(WriteIni(text));
    testsupport::ProcessSetup setup;
    setup.collectErrors = true;
    testsupport::ChildProcess launcher({ELD_SETTINGS_HELPER}, setup);
    ASSERT_EQ(launcher.ReadLine(), "loaded alice");
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::duration longest{};
    std::thread watcher([&] {
        std::optional<std::chrono::steady_clock::time_point> heldSince;
        while (!stop) {
            const int fd = ::open(QFile::encodeName(LockFile()).constData(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            const auto now = std::chrono::steady_clock::now();
            if (held && !heldSince)
                heldSince = now;
            if (heldSince)
                longest = std::max(longest, now - *heldSince);
            if (!held)
                heldSince.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string recent = "recent bob\n";
    const auto sent = std::chrono::steady_clock::now();
    const bool written = ::write(launcher.InputFd(), recent.data(), recent.size()) == ssize_t(recent.size());
    const std::string answer = written ? launcher.ReadLine() : std::string();
    const auto took = std::chrono::steady_clock::now() - sent;
    stop = true;
    watcher.join();
    EXPECT_EQ(answer, "done bob,alice");
    EXPECT_LT(took, std::chrono::seconds(5))
        << "the change took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(longest, std::chrono::seconds(5))
        << "the lock was held " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
        << " ms at once";
    EXPECT_TRUE(FileText() == text) << "the file was written over";
    launcher.Kill();
}

// A download with an empty file name names no file: no record is kept for it,
// and removing it removes no other; a name whose earlier key escapes to
// nothing (blanks) keeps its record, and removes no earlier time. Before, the
// empty name's key was the group itself ("DownloadRecords/", as the earlier
// times' "DownloadFileTimes/" for blanks): its removal removed every record
// (or earlier time), and the write that did so was refused for good (the
// check took the group's lines for lines the change did not concern), so
// every later change of the run was refused and lost at quit.
TEST_F(UserSettingsTest, ADownloadNameThatNamesNoFileKeepsNoRecordAndRemovesNoOther)
{
    const UserSettings::DownloadRecord record{
        QDateTime::fromSecsSinceEpoch(1700000000), 3, kAbcSha256, false};
    const QByteArray text =
        QByteArray("[DownloadFileTimes]\na-dat=2023-05-06T07:08:09\n\n[DownloadRecords]\n") +
        "a.dat=2023-05-06T07:08:09 3 " + kAbcSha256 + "\nb.dat=2023-05-06T07:08:10 3 " + kAbcSha256 + "\n";
    for (const char* name : {"", " ", "\t", " \r\n "}) {
        SCOPED_TRACE(name);
        UserSettings::ResetForTest();
        ASSERT_TRUE(WriteIni(text));
        UserSettings::SetDownloadRecord(QString::fromLatin1(name), record);
        QCoreApplication::processEvents();
        EXPECT_EQ(UserSettings::GetDownloadRecord(QString::fromLatin1(name)).IsValid(), name[0] != 0);
        UserSettings::RemoveDownloadRecord(QString::fromLatin1(name));
        UserSettings::SetThrottleDownloadRate(7);
        QCoreApplication::processEvents();
        EXPECT_EQ(Told(), QStringList());
        UserSettings::ResetForTest();
        EXPECT_FALSE(UserSettings::GetDownloadRecord(QString::fromLatin1(name)).IsValid());
        EXPECT_TRUE(UserSettings::GetDownloadRecord(QStringLiteral("a.dat")).IsValid());
        EXPECT_TRUE(UserSettings::GetDownloadRecord(QStringLiteral("b.dat")).IsValid());
        EXPECT_TRUE(FileText().contains("a-dat=2023-05-06T07:08:09\n")) << "an earlier time went";
        EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 7);
    }
}

// --- What a change sets reads back as set; what fails is told ------------------

// A file as the launcher writes it, without the byte order mark (text past
// ASCII escaped) and with it (UTF-8): proxy, options, two accounts.
const QByteArray kUnmarkedSettings =
    "[HttpProxy]\nHttpProxyAccess=Proxy\nHttpProxyPassword=old\n"
    "HttpProxyUsername=player\n\n[Launcher]\nLastLocale=en\n"
    "ThrottleDownloadRate=4\n\n[User_1]\nLastPlayed_1=2024-01-02T03:04:05\n"
    "UserName=alice\nWorldName_1=Home\n\n[User_2]\n"
    "LastPlayed_1=2024-01-02T03:04:05\nUserName=J\\xf6rg\nWorldName_1=\\xc6r\\xf8\n";
const QByteArray kMarkedSettings = "\xef\xbb\xbf[HttpProxy]\nHttpProxyAccess=Proxy\nHttpProxyPassword=old\n"
                                   "HttpProxyUsername=player\n\n[Launcher]\nLastLocale=en\n"
                                   "ThrottleDownloadRate=4\n\n[User_1]\nLastPlayed_1=2024-01-02T03:04:05\n"
                                   "UserName=alice\nWorldName_1=Home\n\n[User_2]\n"
                                   "LastPlayed_1=2024-01-02T03:04:05\nUserName=J\xc3\xb6rg\n"
                                   "WorldName_1=\xc3\x86r\xc3\xb8\n";

std::string ShowText(const QString& text)
{
    std::string shown;
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            shown += char(c.unicode());
        } else {
            char code[12];
            std::snprintf(code, sizeof code, "<U+%04X>", unsigned(c.unicode()));
            shown += code;
        }
    }
    return shown;
}

// Every text a change sets (past the Basic Multilingual Plane, lone
// surrogates, a leading U+FEFF, NUL, CR and LF, quotes, '%' escapes, ';',
// '\', '=' and more), in every field a change sets (a world, an agreement,
// an account, the proxy's user name and password, the locale), in a file
// with the byte order mark and without, through the launcher's settings:
// the change, a restart, an unrelated change (an option and another
// account), another restart. Oracle: the text reads back as set after each
// restart (names trimmed, as the account list keeps them), nothing is told
// or refused, and no start finds a line it would not write back as it
// stands; or the change was refused where the player sees it and the file
// is byte for byte as before. Before, with the mark, a character past the
// plane or a lone surrogate was dropped without a word (the world
// "W1\U0001F409" saved as "W1", an account "\U0001F409rider" as "rider"),
// and a world or agreement name that began with U+FEFF (or an agreement name
// past the plane) made the launcher write a line its own next start refused:
// every later change was refused until the player mended the file by hand.
TEST_F(UserSettingsTest, EveryValueAChangeSetsReadsBackAsSetAfterARestart)
{
    const QDateTime accepted = QDateTime::fromSecsSinceEpoch(1700000000);
    const QString alice = QStringLiteral("alice");
    struct Field {
        const char* name;
        std::function<void(const QString&)> set;
        std::function<bool(const QString&)> readsAsSet;
    };
    const Field fields[] = {
        {"world", [&](const QString& text) { UserSettings::SetLastPlayedWorld(alice, text); },
            [&](const QString& text) { return UserSettings::GetLastWorldName(alice) == text.trimmed(); }},
        {"agreement",
            [&](const QString& text) { UserSettings::SetAgreementAcknowledged(alice, text, accepted); },
            [&](const QString& text) {
                return UserSettings::IsAgreementAcknowledged(alice, text, accepted);
            }},
        {"account", [](const QString& text) { UserSettings::MakeAccountMostRecent(text); },
            [](const QString& text) { return UserSettings::GetUserNames().contains(text.trimmed()); }},
        {"proxy user name", [](const QString& text) { UserSettings::SetHttpProxyUsername(text); },
            [](const QString& text) { return UserSettings::GetHttpProxyUsername() == text; }},
        {"proxy password", [](const QString& text) { UserSettings::SetHttpProxyPassword(text); },
            [](const QString& text) { return UserSettings::GetHttpProxyPassword() == text; }},
        {"locale", [](const QString& text) { UserSettings::SetLastLocale(text); },
            [](const QString& text) { return UserSettings::GetLastLocale() == text; }},
    };
    const QStringList texts = SettingsIniHardTexts();
    int refused = 0;
    for (const QByteArray& start : {kUnmarkedSettings, kMarkedSettings}) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string(start.startsWith("\xef") ? "marked: " : "unmarked: ") + ShowText(text));
            UserSettings::ResetForTest();
            ASSERT_TRUE(WriteIni(start));
            MessageRecorder messages;
            // Each field in turn; one refused leaves the file as it was before it.
            std::vector<const Field*> taken;
            for (const Field& field : fields) {
                const QByteArray before = FileText();
                field.set(text);
                if (!Told().isEmpty()) { // the option's write runs there too
                    ++refused;
                    EXPECT_TRUE(FileText() == before) << field.name << " refused, but the file changed";
                } else {
                    taken.push_back(&field);
                }
            }
            UserSettings::ResetForTest(); // a restart
            for (const Field* field : taken)
                EXPECT_TRUE(field->readsAsSet(text)) << field->name << " after a restart";
            UserSettings::SetThrottleDownloadRate(9);
            QCoreApplication::processEvents();
            UserSettings::MakeAccountMostRecent(QStringLiteral("zed"));
            EXPECT_EQ(Told(), QStringList());
            UserSettings::ResetForTest();
            for (const Field* field : taken)
                EXPECT_TRUE(field->readsAsSet(text))
                    << field->name << " after an unrelated change and a restart";
            EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 9);
            EXPECT_EQ(UserSettings::GetUserNames().value(0), QStringLiteral("zed"));
            for (const QString& warning : messages.Texts(QtWarningMsg))
                ADD_FAILURE() << warning.toStdString();
            if (HasFailure())
                return;
        }
    }
    EXPECT_EQ(refused, 0) << "every one of these can be stored";
}

// A value the file's form cannot hold is not taken and never stored changed:
// the player is told (naming the setting, never the value), the file is kept
// byte for byte, and the getters and the account list show what the file
// holds. The codec stores every text there is, so the tests give it
// QSettings's own encoding after the mark (one UTF-16 unit at a time, which
// drops a character past the Basic Multilingual Plane): first at the door
// (the change checked in the file's form as last read), then in the write
// itself (the file read without the mark lets the text in; another launcher
// then writes it with the mark before this one's write): the text written is
// read again, the value set does not come back, and that change (the option;
// for an account group, the account changes not yet written) is not taken,
// while the other options changed with it are written.
TEST_F(UserSettingsTest, AValueTheFileCannotHoldIsNotTakenAndTheFileIsKept)
{
    const QString dragon = QString::fromUtf8("\xf0\x9f\x90\x89");
    const QString alice = QStringLiteral("alice");
    IniDocument::EncodeUnitAtATimeForTest(true);
    ASSERT_TRUE(WriteIni(kMarkedSettings));
    UserSettings::SetLastPlayedWorld(alice, QStringLiteral("W1") + dragon);
    UserSettings::SetHttpProxyPassword(QStringLiteral("x") + dragon + QStringLiteral("y"));
    UserSettings::MakeAccountMostRecent(dragon + QStringLiteral("rider"));
    UserSettings::SetAgreementAcknowledged(
        alice, dragon + QStringLiteral(".txt"), QDateTime::currentDateTime());
    const QStringList told = Told();
    ASSERT_EQ(told.size(), 1) << "one box";
    for (const char* field : {"world name", "HttpProxy/HttpProxyPassword", "account name", "agreement name"})
        EXPECT_TRUE(told.first().contains(QLatin1String(field)))
            << field << ": " << told.first().toStdString();
    EXPECT_FALSE(told.first().contains(QLatin1String("rider")));
    EXPECT_FALSE(told.first().contains(QLatin1String("x") + dragon));
    EXPECT_TRUE(FileText() == kMarkedSettings);
    EXPECT_EQ(UserSettings::GetLastWorldName(alice), QStringLiteral("Home"));
    EXPECT_EQ(UserSettings::GetHttpProxyPassword(), QStringLiteral("old"));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{alice, QString::fromUtf8("J\xc3\xb6rg")}));
    UserSettings::SetHttpProxyPassword(QStringLiteral("x") + dragon);
    EXPECT_EQ(Told(), QStringList()) << "told once";

    UserSettings::ResetForTest();
    ASSERT_TRUE(WriteIni(kUnmarkedSettings));
    UserSettings::SetHttpProxyPassword(QStringLiteral("x") + dragon + QStringLiteral("y"));
    UserSettings::SetThrottleDownloadRate(9);
    ASSERT_TRUE(WriteIni(kMarkedSettings)); // another launcher's write
    UserSettings::MakeAccountMostRecent(dragon + QStringLiteral("rider"));
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents(); // what was not refused goes in a write of its own
    const QStringList toldInTheWrite = Told();
    ASSERT_FALSE(toldInTheWrite.isEmpty());
    const QString all = toldInTheWrite.join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QLatin1String("HttpProxy/HttpProxyPassword"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("User_1/UserName"))) << all.toStdString();
    const QByteArray after = FileText();
    EXPECT_TRUE(after.startsWith("\xef\xbb\xbf"));
    EXPECT_TRUE(after.contains("ThrottleDownloadRate=9\n")) << after.toStdString();
    EXPECT_TRUE(after.contains("HttpProxyPassword=old\n")) << after.toStdString();
    EXPECT_EQ(UserSettings::GetHttpProxyPassword(), QStringLiteral("old"));
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{alice, QString::fromUtf8("J\xc3\xb6rg")}));
    IniDocument::EncodeUnitAtATimeForTest(false);
    UserSettings::ResetForTest();
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{alice, QString::fromUtf8("J\xc3\xb6rg")}));
    EXPECT_EQ(UserSettings::GetHttpProxyPassword(), QStringLiteral("old"));

    // A text no file within the bound can hold (a server's world name of
    // 4 MiB) is not taken either: kept pending, it refused every later
    // write of the run, and the changes were lost at quit.
    const QByteArray before = FileText();
    UserSettings::SetLastPlayedWorld(alice, QString(int(UserSettingsFile::kMaxBytes), QLatin1Char('w')));
    const QStringList tooLong = Told();
    ASSERT_EQ(tooLong.size(), 1);
    EXPECT_TRUE(tooLong.first().contains(QLatin1String("world name is too long")))
        << tooLong.first().toStdString();
    EXPECT_TRUE(FileText() == before);
    EXPECT_EQ(UserSettings::GetLastWorldName(alice), QStringLiteral("Home"));
    UserSettings::MakeAccountMostRecent(QStringLiteral("bob"));
    EXPECT_EQ(FileAccounts(File()).value(0), QStringLiteral("bob"));
    EXPECT_EQ(Told(), QStringList());
}

// A save that cannot take the lock waits for it on another thread: the
// window's own thread goes on with its events (a timer of 20 ms keeps
// firing through the wait). A private documents folder (0755: another user
// may read it, and so lock it) with a FIFO at the lock's name: removing it
// takes the folder's lock, which another process holds. The save fails after
// the patience, the player is told once (not again at the next failure),
// and once the folder is let go the next change writes all of them. Then the
// lock itself held by another launcher that lets go after 300 ms: the save
// waits for it, the events still run (changes made meanwhile go into that
// write), and it is written. Before, the wait (5 s) froze the window, and the
// failure was only logged.
TEST_F(UserSettingsTest, ABusyLockIsWaitedForOffTheWindowsThreadAndAFailureIsTold)
{
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), 0755), 0);
    ASSERT_EQ(UserSettingsFile(File()).LockPath(), LockFile());
    ASSERT_EQ(UserSettings::GetUserNames(), QStringList{"alice"});
    ASSERT_TRUE(QFile::remove(LockFile())); // made at the start
    ASSERT_EQ(::mkfifo(QFile::encodeName(LockFile()).constData(), 0600), 0);
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start();
    UserSettings::SetLockPatienceForTest(std::chrono::milliseconds(800));
    {
        auto folderHeld = std::make_unique<testsupport::FileLockHolder>(Documents().toStdString());
        ASSERT_TRUE(folderHeld->Locked());
        const auto started = std::chrono::steady_clock::now();
        UserSettings::MakeAccountMostRecent(QStringLiteral("bob"));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(700));
        EXPECT_GE(ticks, 10) << "the window's thread did not run its events while the save waited";
        EXPECT_EQ(FileAccounts(File()), QStringList{"alice"});
        const QStringList told = Told();
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told.first().contains(QLatin1String("could not be saved"))) << told.first().toStdString();
        UserSettings::MakeAccountMostRecent(QStringLiteral("carol"));
        EXPECT_EQ(Told(), QStringList()) << "told once";
    }
    UserSettings::MakeAccountMostRecent(QStringLiteral("dave"));
    EXPECT_EQ(FileAccounts(File()), (QStringList{"dave", "carol", "bob", "alice"}));

    UserSettings::SetLockPatienceForTest(UserSettings::kLockPatience);
    std::optional<testsupport::FileLockHolder> lockHeld(std::in_place, LockFile().toStdString());
    ASSERT_TRUE(lockHeld->Locked());
    QTimer::singleShot(300, [&lockHeld] { lockHeld.reset(); });
    // What the window does meanwhile (an option, an account, a save) goes
    // into the write under way.
    QTimer::singleShot(100, [] {
        UserSettings::SetThrottleDownloadRate(5);
        UserSettings::MakeAccountMostRecent(QStringLiteral("frank"));
        UserSettings::Save();
    });
    ticks = 0;
    UserSettings::MakeAccountMostRecent(QStringLiteral("erin"));
    EXPECT_FALSE(lockHeld.has_value());
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(FileAccounts(File()), (QStringList{"frank", "erin", "dave", "carol", "bob", "alice"}));
    EXPECT_TRUE(FileText().contains("ThrottleDownloadRate=5\n"));
    EXPECT_EQ(UserSettings::GetUserNames(), FileAccounts(File()));
    EXPECT_EQ(Told(), QStringList());
}

// A documents folder others may write (0777, or 1777 as a program under umask
// 000 leaves it) is a shared place: another user (nobody) puts a folder, a
// link to the settings file, a FIFO, a socket or a dangling link at the
// lock's name first, and another
// process holds the folder's flock throughout. Every save succeeds at once,
// two launchers (this one and another process) still take turns on the file
// (each adds accounts while the other adds its own; the file ends with all),
// the plant stays as it was and nothing is told: the lock lies in this
// user's private folder for locks (the runtime folder's "Eldavorn",
// owner-only), named after the documents folder's device and inode. Before,
// the lock lay beside the file, and every save failed for good ("cannot be
// taken: Is a directory", "Operation not permitted"): options dropped,
// account changes lost at quit, nothing shown. Where no private folder can be
// had (the runtime folder a file, the temporary folder's one another
// user's), the folder is refused at the start with a message the player
// sees, and no save waits; so is a settings file another user put at its
// name first (any kind of plant), which is never opened nor followed.
TEST_F(UserSettingsTest, ADocumentsFolderOthersMayWriteHoldsNoLockOfOurs)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and a user nobody to plant as another user";
    for (QString folder = m_install.HomeDir(); folder.startsWith(m_install.Root());
         folder = QFileInfo(folder).path())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
    constexpr int kEach = 3;
    for (const mode_t mode : {mode_t(0777), mode_t(01777)}) {
        for (const testsupport::Plant plant : testsupport::kEveryPlant) {
            SCOPED_TRACE(std::to_string(mode) + " " + testsupport::PlantName(plant));
            UserSettings::ResetForTest();
            ASSERT_TRUE(QDir(Documents()).removeRecursively());
            ASSERT_TRUE(QDir().mkpath(Documents()));
            ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
            ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), mode), 0);
            ASSERT_TRUE(
                testsupport::PlantAs(kNobodyId, plant, {LockFile().toStdString()}, File().toStdString()));
            testsupport::FileLockHolder folderHeld(Documents().toStdString());
            ASSERT_TRUE(folderHeld.Locked());
            struct stat folder { };
            ASSERT_EQ(::stat(QFile::encodeName(Documents()).constData(), &folder), 0);
            const QString lock = m_install.HomeDir() +
                QStringLiteral("/runtime/Eldavorn/.UserPreferences.ini-%1-%2.lock")
                    .arg(quint64(folder.st_dev))
                    .arg(quint64(folder.st_ino));
            EXPECT_EQ(UserSettingsFile(File()).LockPath(), lock);

            ASSERT_EQ(UserSettings::GetUserNames(), QStringList{"alice"});
            // Another launcher at once (one row of each folder is enough).
            std::optional<OtherLauncher> other;
            if (plant == testsupport::Plant::Folder) {
                other.emplace();
                ASSERT_EQ(other->Loaded(), "loaded alice");
                std::string burst;
                for (int i = 0; i < kEach; ++i)
                    burst += "recent there" + std::to_string(i) + "\n";
                ASSERT_EQ(::write(other->InputFd(), burst.data(), burst.size()), ssize_t(burst.size()));
            }
            QStringList expected{QStringLiteral("alice")};
            for (int i = 0; i < kEach; ++i) {
                const auto started = std::chrono::steady_clock::now();
                UserSettings::MakeAccountMostRecent(QStringLiteral("here%1").arg(i));
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
                expected << QStringLiteral("here%1").arg(i);
                if (other)
                    expected << QStringLiteral("there%1").arg(i);
            }
            if (other) {
                for (int i = 0; i < kEach; ++i)
                    ASSERT_EQ(other->ReadLine().rfind("done", 0), 0u);
                ASSERT_EQ(other->End(), 0);
            }
            UserSettings::SetThrottleDownloadRate(9);
            EXPECT_EQ(Told(), QStringList());
            EXPECT_EQ(Sorted(FileAccounts(File())), Sorted(expected));
            EXPECT_TRUE(FileText().contains("ThrottleDownloadRate=9"));
            EXPECT_EQ(
                testsupport::PlantChange(plant, kNobodyId, LockFile().toStdString(), File().toStdString()),
                "");
            struct stat held { };
            ASSERT_EQ(::lstat(QFile::encodeName(lock).constData(), &held), 0);
            EXPECT_TRUE(S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && (held.st_mode & 077) == 0);
        }
    }

    // Something of another user's at the settings file's own name, before
    // the player's first start: the file cannot be used, which the player is
    // told at the start, and no change waits.
    for (const testsupport::Plant plant : testsupport::kEveryPlant) {
        SCOPED_TRACE(std::string("at the file's name: ") + testsupport::PlantName(plant));
        UserSettings::ResetForTest();
        ASSERT_TRUE(QDir(Documents()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(Documents()));
        ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), 01777), 0);
        const QString ours = Documents() + QStringLiteral("/ours.ini");
        ASSERT_TRUE(m_install.WriteFile(ours, "[User_1]\nUserName=alice\n"));
        ASSERT_TRUE(testsupport::PlantAs(kNobodyId, plant, {File().toStdString()}, ours.toStdString()));
        EXPECT_EQ(UserSettings::GetUserNames(), QStringList());
        const QStringList told = Told();
        ASSERT_EQ(told.size(), 1) << told.join(QLatin1String(" // ")).toStdString();
        EXPECT_TRUE(told.first().contains(QLatin1String("cannot be used"))) << told.first().toStdString();
        const auto started = std::chrono::steady_clock::now();
        UserSettings::MakeAccountMostRecent(QStringLiteral("bob"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_EQ(testsupport::PlantChange(plant, kNobodyId, File().toStdString(), ours.toStdString()), "");
        EXPECT_TRUE(m_install.ReadFile(ours) == "[User_1]\nUserName=alice\n");
        UserSettings::ResetForTest(); // as at quit: the new account is said to be lost
        const QStringList lost = Told();
        ASSERT_EQ(lost.size(), 1);
        EXPECT_TRUE(lost.first().contains(QLatin1String("lost"))) << lost.first().toStdString();
    }

    // No private folder: the runtime folder is a file, and another user made
    // the temporary folder's first.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmp = qgetenv("TMPDIR");
    const QString notAFolder = m_install.Root() + QStringLiteral("/runtime-file");
    const QString temporary = m_install.Root() + QStringLiteral("/tmp");
    ASSERT_TRUE(m_install.WriteFile(notAFolder, "not a folder"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
    ASSERT_TRUE(testsupport::PlantAs(kNobodyId, testsupport::Plant::Folder,
        {(temporary + QStringLiteral("/Eldavorn-%1").arg(::geteuid())).toStdString()}));
    qputenv("XDG_RUNTIME_DIR", notAFolder.toUtf8());
    qputenv("TMPDIR", temporary.toUtf8());
    UserSettings::ResetForTest();
    ASSERT_TRUE(QDir(Documents()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(Documents()));
    ASSERT_TRUE(WriteIni("[User_1]\nUserName=alice\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(Documents()).constData(), 01777), 0);
    const QByteArray before = FileText();
    MessageRecorder messages;
    EXPECT_FALSE(UserSettings::GetUserNames().isEmpty());
    const QStringList told = Told();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told.first().contains(QLatin1String("cannot be saved"))) << told.first().toStdString();
    EXPECT_TRUE(told.first().contains(Documents())) << told.first().toStdString();
    const auto started = std::chrono::steady_clock::now();
    UserSettings::MakeAccountMostRecent(QStringLiteral("late"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(FileText() == before);
    EXPECT_TRUE(messages.WaitForStart(QtWarningMsg, kNotSaved, 0));
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (tmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmp);
}

// The rule: the settings file is written only by a write whose text was read
// back with every value it sets, and no lock file of the system lies where
// another user may put something at its name first. The doors, found in the
// whole tree: every write of the settings file (UserSettingsFile::WriteBytes,
// called by UserSettings::Flush alone, after IniDocument::FirstChangeNotIn;
// nothing else in the launcher reads or writes an INI file through QSettings),
// and every lock file taken by its name (platform::FileLock): the settings'
// (placed by UserSettingsFile::LockTarget), the registry stand-in's per-user
// hive and the start-up entry (both in the per-user configuration folder,
// beside their files). A new door fails this test until it is listed here.
TEST(UserSettingsScan, EveryWriteOfTheSettingsIsReadBackAndEveryLockByNameIsListed)
{
    const QRegularExpression writeBytes(QStringLiteral(R"(\bWriteBytes\s*\()"));
    const QRegularExpression qsettings(QStringLiteral(R"(\bQSettings\b)"));
    int writers = 0;
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            const QString code = CodeOf(text, false);
            for (const std::string& where : MatchingLines(file, code, qsettings))
                ADD_FAILURE() << "the settings' codec goes around: " << where;
            const std::vector<std::string> calls = MatchingLines(file, code, writeBytes);
            if (file == QLatin1String("core/UserSettingsFile.cpp") ||
                file == QLatin1String("core/UserSettingsFile.h"))
                return; // its definition
            for (const std::string& where : calls) {
                ++writers;
                if (file != QLatin1String("core/UserSettings.cpp"))
                    ADD_FAILURE() << "a write of the settings outside UserSettings::Flush: " << where;
            }
            if (file == QLatin1String("core/UserSettings.cpp")) {
                const int flush = code.indexOf(QStringLiteral("bool UserSettings::Flush("));
                const int check = code.indexOf(QStringLiteral("FirstChangeNotIn("), flush);
                const int write = code.indexOf(writeBytes, flush);
                EXPECT_TRUE(flush >= 0 && check > flush && write > check)
                    << "the write is not read back before it is made";
            }
        });
    EXPECT_GT(read, 100);
    EXPECT_EQ(writers, 1);

    // Every source of the tree that holds a lock file taken by name.
    const std::map<std::string, std::string> doors = {
        {"launcher/core/UserSettingsFile.cpp", "placed by LockTarget"},
        {"launcher/core/UserSettingsFile.h", "its holder"},
        {"platform/src/Registry.cpp", "the per-user hive's lock, beside it"},
        {"platform/src/Autostart.cpp", "the start-up entry's lock, beside it"},
    };
    const std::filesystem::path root(ELD_SOURCE_ROOT);
    const QRegularExpression holder(QStringLiteral(R"(\bFileLock\b\s*(>|\w+\s*[;({]))"));
    std::set<std::string> found;
    for (const char* tree :
        {"launcher", "platform", "corelib", "fettle", "kvxfettle", "renewer", "sweepout", "online"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
            const std::string relative = std::filesystem::relative(entry.path(), root).string();
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h") ||
                relative.find("/tests/") != std::string::npos ||
                relative.find("/fuzz/") != std::string::npos ||
                relative.rfind("platform/src/FileLock.cpp", 0) == 0 ||
                relative.rfind("platform/include/platform/FileLock.h", 0) == 0)
                continue;
            QFile source(QString::fromStdString(entry.path().string()));
            ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << relative;
            if (CodeOf(QString::fromUtf8(source.readAll()), false).contains(holder))
                found.insert(relative);
        }
    }
    for (const std::string& each : found)
        EXPECT_TRUE(doors.count(each) == 1) << "a lock file taken by name, not listed: " << each;
    for (const auto& [door, what] : doors)
        EXPECT_TRUE(found.count(door) == 1) << "listed, but no longer found: " << door << " (" << what << ")";
    const QString settingsFile =
        QString::fromStdString((root / "launcher/core/UserSettingsFile.cpp").string());
    QFile source(settingsFile);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QString code = CodeOf(QString::fromUtf8(source.readAll()), false);
    const int take = code.indexOf(QStringLiteral("bool UserSettingsFile::Lock::Take("));
    EXPECT_TRUE(take >= 0 && code.indexOf(QStringLiteral("LockTarget("), take) > take &&
        code.indexOf(QStringLiteral("LockTarget("), take) <
            code.indexOf(QStringLiteral("m_lock->Take("), take))
        << "the settings' lock is taken without its place decided";
}

} // namespace

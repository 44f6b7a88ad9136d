// The import of the older launcher's "LauncherUserSettings.xml" from
// <XDG_DATA_HOME>/Vellacourt Studio/<Product.DocumentFolder>/Launcher/ into
// the player settings, with fixture files for the value rules, the places
// the import looks and the failures that end it quietly.

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/LegacySettingsImport.h"
#include "core/UserSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test runs against a temporary install whose data home holds the organization folder, a
// fresh UserSettings, and a configuration that names the document folder. The Qt organization and
// application names are set to the values the expected paths are built from, and they are restored
// afterwards.
class LegacyImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        // The previous names are kept so that TearDown can put them back for the other suites
        // running in the same process.
        m_oldOrganization = QCoreApplication::organizationName();
        m_oldApplication = QCoreApplication::applicationName();
        QCoreApplication::setOrganizationName(QStringLiteral("Vellacourt Studio"));
        QCoreApplication::setApplicationName(QStringLiteral("NimraLauncher"));
        // Settings left by an earlier test are cleared, so every value read afterwards comes only
        // from the import or from the defaults.
        UserSettings::ResetForTest();
        // The document folder named here is the middle part of OldFile. The "no Launcher folder"
        // case shows that a file placed directly in this folder is not found.
        ASSERT_TRUE(m_config.Load("<add key='Product.DocumentFolder' value='Nimra Online'/>"));
        // The launcher's own data location exists once it has run.
        ASSERT_TRUE(QDir().mkpath(Organization() + QStringLiteral("/NimraLauncher")));
    }
    void TearDown() override
    {
        // The settings are reset again so that values imported here never reach a later test.
        UserSettings::ResetForTest();
        QCoreApplication::setOrganizationName(m_oldOrganization);
        QCoreApplication::setApplicationName(m_oldApplication);
    }

    // This is the data home followed by the organization name set in SetUp. The launcher's own
    // data location and the old launcher's folder both lie below it.
    QString Organization() const { return m_install.DataHome() + QStringLiteral("/Vellacourt Studio"); }
    // This is the only path the import reads: the organization folder, the document folder,
    // "Launcher", then the file name.
    QString OldFile() const
    {
        return Organization() + QStringLiteral("/Nimra Online/Launcher/LauncherUserSettings.xml");
    }
    // A fixture that cannot be opened is recorded as a failure, but it still yields an empty
    // array, so the caller goes on with empty content.
    static QByteArray Fixture(const char* name)
    {
        QFile file(QStringLiteral(ELD_LEGACY_FIXTURE_DIR "/") + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return file.readAll();
    }
    // Returns false when the write fails, which is why callers wrap it in ASSERT_TRUE.
    bool InstallOldFile(const char* fixture) const
    {
        return m_install.WriteFile(OldFile(), Fixture(fixture));
    }

    // Every path used in these tests, both the data home and the home folder, comes from this
    // temporary install.
    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    QString m_oldOrganization;
    QString m_oldApplication;
};

TEST_F(LegacyImportTest, ImportsTheOptionsAndTheLastAccount)
{
    ASSERT_TRUE(InstallOldFile("LauncherUserSettings.xml"));
    UserSettings::MakeAccountMostRecent(QStringLiteral("alice"));
    // The recorder must exist before the import runs so that it captures the import's debug line.
    MessageRecorder messages;

    ImportLegacyLauncherSettings();

    EXPECT_TRUE(UserSettings::GetLoadOnStartup()) << "\"true\"; a key in other letter case is not the same";
    EXPECT_FALSE(UserSettings::GetUseHighResolutionGameData()) << "\"1\" is not a flag";
    EXPECT_TRUE(UserSettings::GetAskBeforeDownload()) << "an option without a value is skipped";
    EXPECT_TRUE(UserSettings::GetThrottleDownload()) << "\"True\"";
    EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 16) << "the later duplicate wins";
    EXPECT_FALSE(UserSettings::GetAutoRetrieveUpdates());
    EXPECT_EQ(UserSettings::GetAutoRetrieveUpdatesInterval(), 0) << "a deeper option, not a number";
    // The imported last account becomes the most recent one, so the existing "alice" moves to
    // second place.
    EXPECT_EQ(UserSettings::GetUserNames(), (QStringList{"Wanderer", "alice"}));
    // Only the account name is imported; no last world is recorded for it, so the value is a null
    // string.
    EXPECT_TRUE(UserSettings::GetLastWorldName(QStringLiteral("Wanderer")).isNull());
    EXPECT_TRUE(
        messages.Texts(QtDebugMsg).contains(QStringLiteral("found last used username [ \"Wanderer\" ]")));

    // The settings reached the file; the old file is unchanged.
    UserSettings::Save();
    const QByteArray written = m_install.ReadFile(
        m_install.HomeDir() + QStringLiteral("/Documents/Nimra Online/UserPreferences.ini"));
    EXPECT_TRUE(written.contains("ThrottleDownloadRate=16")) << written.toStdString();
    EXPECT_TRUE(written.contains("UserName=Wanderer")) << written.toStdString();
    // The import only reads: the old file still matches the fixture byte for byte.
    EXPECT_EQ(m_install.ReadFile(OldFile()), Fixture("LauncherUserSettings.xml"));
}

TEST_F(LegacyImportTest, ADefaultThatNamesNoDataCenterImportsOnlyTheOptions)
{
    // In this fixture, the data centre named as the default is not present, so no Users element is
    // reached.
    ASSERT_TRUE(InstallOldFile("NoMatchingDataCenter.xml"));
    ImportLegacyLauncherSettings();
    EXPECT_TRUE(UserSettings::GetLoadOnStartup());
    // The options are applied even though the account lookup finds nothing.
    EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 8);
    EXPECT_TRUE(UserSettings::GetUserNames().isEmpty());
}

// A last account without a name (or only blanks) is no account: nothing is
// added to the login page's list, and the options still come over.
TEST_F(LegacyImportTest, ALastAccountWithoutANameIsNotImported)
{
    // Each case differs only in the Users element of the default data centre. The expected list
    // shows that surrounding blanks are trimmed away.
    const struct {
        const char* name;
        const char* users; // the Users element of the default data centre
        QStringList names;
    } cases[] = {
        {"empty", "<Users Default=\"\"/>", {}},
        {"blanks", "<Users Default=\"  \"/>", {}},
        {"a name", "<Users Default=\" Wanderer \"/>", {"Wanderer"}},
    };
    const QString settingsFile =
        m_install.HomeDir() + QStringLiteral("/Documents/Nimra Online/UserPreferences.ini");
    // Settings and the saved file are reset for each case, so each expectation sees only that
    // case's import.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettings::ResetForTest();
        (void)QFile::remove(settingsFile); // each case starts without accounts
        // The document has one option, downloadLimit set to 32, and a DataCenters default that
        // matches the single DataCenter's Name, so the Users element is always reached.
        ASSERT_TRUE(m_install.WriteFile(OldFile(),
            QByteArray("<LauncherUserSettings><LauncherOptions><option key=\"downloadLimit\" value=\"32\"/>"
                       "</LauncherOptions><DataCenters Default=\"Nimra\"><DataCenter Name=\"Nimra\">") +
                c.users + "</DataCenter></DataCenters></LauncherUserSettings>"));
        ImportLegacyLauncherSettings();
        // downloadLimit lands in ThrottleDownloadRate in every case, whether or not an account was
        // imported.
        EXPECT_EQ(UserSettings::GetThrottleDownloadRate(), 32);
        EXPECT_EQ(UserSettings::GetUserNames(), c.names);
        UserSettings::Save();
        const QByteArray written = m_install.ReadFile(settingsFile);
        // A [User_1] section appears in the saved file only when an account was imported. An empty
        // or all-blank name leaves no section at all.
        EXPECT_EQ(written.contains("[User_1]"), !c.names.isEmpty()) << written.toStdString();
    }
}

// The options in this fixture sit below the document element's direct children, so they are not
// found, while the last account still is.
TEST_F(LegacyImportTest, OptionsDeeperThanTheDocumentElementAreNotFound)
{
    ASSERT_TRUE(InstallOldFile("NestedOptions.xml"));
    MessageRecorder messages;
    ImportLegacyLauncherSettings();
    // LoadOnStartup keeps its default of false because no option was read.
    EXPECT_FALSE(UserSettings::GetLoadOnStartup());
    EXPECT_TRUE(messages.Contains(QtDebugMsg, QStringLiteral("Could not find LauncherOptions")));
    // A missing LauncherOptions ends only the options part; the account is still imported.
    EXPECT_EQ(UserSettings::GetUserNames(), QStringList{"Wanderer"});
}

TEST_F(LegacyImportTest, FailuresEndTheImportQuietly)
{
    // Two debug lines tell the cases apart: one for a missing folder, one for a file that is
    // missing or cannot be used.
    const QString noFolder = QStringLiteral("Could not find launcher config directory");
    const QString noFile = QStringLiteral("Could not find LauncherUserSettings.xml");
    struct Case {
        const char* name;
        std::function<bool()> prepare;
        QString message;
        // Cases with this set are skipped for a non-root user instead of failing.
        bool needsRoot = false; // to make a file of another user's
    };
    const Case cases[] = {
        {"no data location",
            [this] {
                // The old file is present, but the launcher's own data location is removed, and
                // this alone yields the missing-folder message.
                return InstallOldFile("LauncherUserSettings.xml") &&
                    QDir(Organization() + QStringLiteral("/NimraLauncher")).removeRecursively();
            },
            noFolder},
        {"no Launcher folder",
            [this] {
                // The file sits one level too high, directly in the document folder, so the
                // Launcher folder itself is missing.
                return m_install.WriteFile(
                    Organization() + QStringLiteral("/Nimra Online/LauncherUserSettings.xml"),
                    Fixture("LauncherUserSettings.xml"));
            },
            noFolder},
        {"no file", [this] { return QDir().mkpath(QFileInfo(OldFile()).path()); }, noFile},
        {"not XML", [this] { return m_install.WriteFile(OldFile(), "<LauncherUserSettings><oops>"); },
            noFile},
        // Read without waiting for a writer that never comes.
        {"a FIFO as the file",
            [this] {
                // mkfifo returns 0 on success. The FIFO takes the exact path of the old file, with
                // only the folder above it created.
                return QDir().mkpath(QFileInfo(OldFile()).path()) &&
                    ::mkfifo(QFile::encodeName(OldFile()).constData(), 0600) == 0;
            },
            noFile},
        // What another user who may write in the folder could put there.
        {"a link to a file",
            [this] {
                // The target holds the valid fixture and lies inside the organization folder. Even
                // so, reaching it through a symbolic link at OldFile gives the missing-file
                // message.
                const QString elsewhere = Organization() + QStringLiteral("/elsewhere.xml");
                return m_install.WriteFile(elsewhere, Fixture("LauncherUserSettings.xml")) &&
                    QDir().mkpath(QFileInfo(OldFile()).path()) && QFile::link(elsewhere, OldFile());
            },
            noFile},
        {"another user's file",
            [this] {
                // chown to another user and group succeeds only for root, which is why this case
                // sets needsRoot.
                return InstallOldFile("LauncherUserSettings.xml") &&
                    ::chown(QFile::encodeName(OldFile()).constData(), 65534, 65534) == 0;
            },
            noFile, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // geteuid is checked so that root-only cases pass by unnoticed in normal runs.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // The organization folder is wiped and the launcher's data location recreated, restoring
        // SetUp's state; prepare may then remove or add parts again.
        ASSERT_TRUE(QDir(Organization()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(Organization() + QStringLiteral("/NimraLauncher")));
        UserSettings::ResetForTest();
        ASSERT_TRUE(c.prepare());
        MessageRecorder messages;
        ImportLegacyLauncherSettings();
        // On failure, every recorded debug line is printed to show which message came instead.
        EXPECT_TRUE(messages.Contains(QtDebugMsg, c.message))
            << messages.Texts(QtDebugMsg).join('\n').toStdString();
        // These are the defaults: LoadOnStartup false, AutoRetrieveUpdates true, and no accounts.
        // A failed case imports nothing at all, not even in part.
        EXPECT_FALSE(UserSettings::GetLoadOnStartup());
        EXPECT_TRUE(UserSettings::GetAutoRetrieveUpdates());
        EXPECT_TRUE(UserSettings::GetUserNames().isEmpty());
    }
}

} // namespace

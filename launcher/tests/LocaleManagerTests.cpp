// The locale manager on its own, in a temporary current folder with the
// locale folders "en", "de" and "pt-PT" (a BCP 47 name with a country).

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "core/LocaleManager.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The current folder is moved into a temporary folder holding the locale folders. The expected
// paths are built from the current folder through Path.
class LocaleManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_dir.isValid());
        // The old current folder is restored in TearDown, before m_dir is destroyed and its folder
        // removed.
        m_oldCurrent = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        // The folders use descriptor names. The pt-PT folder holds Launcher_pt.qm, which is named
        // by the language code, not by the BCP 47 name.
        for (const char* folder : {"en", "de", "pt-PT"})
            ASSERT_TRUE(QDir().mkdir(QLatin1String(folder)));
        Touch(QStringLiteral("en/Launcher_en.qm"));
        Touch(QStringLiteral("de/Launcher_de.qm"));
        // Only the German folder has a splash screen, so the English lookup in a later test finds
        // none.
        Touch(QStringLiteral("de/splash_screen_de.bmp"));
        Touch(QStringLiteral("pt-PT/Launcher_pt.qm"));
        // This file exists only under pt-PT and is used to show a plain name found through the BCP
        // 47 folder.
        Touch(QStringLiteral("pt-PT/only_here.txt"));
    }
    void TearDown() override
    {
        QDir::setCurrent(m_oldCurrent);
        // SetCurrentLocale also moves Qt's default locale (see the de_DE check), so the default is
        // set back to C after each test.
        QLocale::setDefault(QLocale::c());
    }
    // An ASSERT inside a void helper only returns from the helper, so a failed touch is reported
    // while SetUp carries on.
    static void Touch(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }
    // Path builds an absolute path under the current folder, which is the form the lookups return.
    QString Path(const QString& relative) const { return QDir::currentPath() + QLatin1Char('/') + relative; }

    QTemporaryDir m_dir;
    QString m_oldCurrent;
};

TEST_F(LocaleManagerTest, ReplacesTheLanguageToken)
{
    // The static calls take effect only while an instance exists, as the
    // WithoutAnInstanceNothingChanges test shows.
    LocaleManager manager;
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    // count is the number of replacements. Only the exact lowercase "{lang}" is replaced; "{LANG}"
    // and the unclosed "{lang" stay as they are.
    const struct {
        const char* input;
        int count;
        const char* localized;
        const char* bcp47;
    } cases[] = {
        {"http://x.example/{lang}/news?l={lang}", 2, "http://x.example/de/news?l=de",
            "http://x.example/de/news?l=de"},
        {"http://x.example/news", 0, "http://x.example/news", "http://x.example/news"},
        {"{LANG} {lang", 0, "{LANG} {lang", "{LANG} {lang"},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        // out starts as "old" to show it is overwritten even when nothing is replaced, for example
        // "" gives "".
        QString out = QStringLiteral("old");
        EXPECT_EQ(LocaleManager::Localize(QString::fromLatin1(c.input), out), c.count) << c.input;
        EXPECT_EQ(out, QString::fromLatin1(c.localized));
        EXPECT_EQ(LocaleManager::LocalizeBcp47(QString::fromLatin1(c.input), out), c.count);
        EXPECT_EQ(out, QString::fromLatin1(c.bcp47));
    }
    // For pt_PT, Localize puts in the language code "pt", while LocalizeBcp47 puts in "pt-PT".
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("pt_PT")));
    QString out;
    EXPECT_EQ(LocaleManager::Localize(QStringLiteral("a/{lang}"), out), 1);
    EXPECT_EQ(out, QStringLiteral("a/pt"));
    EXPECT_EQ(LocaleManager::LocalizeBcp47(QStringLiteral("a/{lang}"), out), 1);
    EXPECT_EQ(out, QStringLiteral("a/pt-PT"));
    EXPECT_EQ(LocaleManager::GetCurrentLanguageName(), QStringLiteral("Portuguese"));
    EXPECT_EQ(LocaleManager::GetCurrentLanguage(), QLocale::Portuguese);
}

TEST_F(LocaleManagerTest, NamesAndCodes)
{
    // The C locale has no language code, so its code is empty.
    const struct {
        QLocale locale;
        const char* code;
    } cases[] = {
        {QLocale(QStringLiteral("de")), "de"},
        {QLocale(QStringLiteral("en_GB")), "en"},
        {QLocale(QStringLiteral("pt_PT")), "pt"},
        {QLocale::c(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocaleManager::GetLanguageCode(c.locale), QString::fromLatin1(c.code)) << c.code;
}

TEST_F(LocaleManagerTest, SupportedLocalesNeedAFolder)
{
    LocaleManager manager;
    MessageRecorder messages;
    // An empty list of supported locales supports every locale, even one without a folder.
    EXPECT_TRUE(LocaleManager::IsSupported(QLocale(QStringLiteral("fr")))) << "an empty list supports all";
    EXPECT_TRUE(LocaleManager::AddSupportedLocale(QStringLiteral("de")));
    EXPECT_TRUE(LocaleManager::AddSupportedLocale(QStringLiteral("de"))) << "known: true, not added twice";
    EXPECT_FALSE(LocaleManager::AddSupportedLocale(QStringLiteral("fr"))) << "no folder";
    EXPECT_FALSE(LocaleManager::AddSupportedLocale(QString()));
    EXPECT_FALSE(LocaleManager::AddSupportedLocale(QStringLiteral("nonsense")));
    EXPECT_TRUE(LocaleManager::AddSupportedLocale(QStringLiteral("pt-PT")));
    EXPECT_TRUE(LocaleManager::AddSupportedLocale(QStringLiteral("en")));
    // The list keeps the order of addition, holds "de" once, and leaves out every descriptor that
    // failed.
    EXPECT_EQ(LocaleManager::GetSupportedLocales(), (QStringList{"de", "pt-PT", "en"}));
    // Only the unparsable descriptor logs a warning; "fr", which lacks a folder, and the empty
    // descriptor fail silently.
    EXPECT_EQ(messages.Texts(QtWarningMsg),
        QStringList{QStringLiteral("Failed to parse [ \"nonsense\" ] as a locale descriptor!")});

    // A regional locale is supported when its language code is: de_AT matches "de", and en_GB
    // matches "en".
    EXPECT_TRUE(LocaleManager::IsSupported(QLocale(QStringLiteral("de_AT")))) << "by its language code";
    EXPECT_TRUE(LocaleManager::IsSupported(QLocale(QStringLiteral("en_GB"))));
    EXPECT_FALSE(LocaleManager::IsSupported(QLocale(QStringLiteral("fr"))));
    // The fallback is the first supported locale that was added, here "de".
    EXPECT_EQ(LocaleManager::GetFallbackLocale(), QLocale(QStringLiteral("de")));

    EXPECT_EQ(
        LocaleManager::GetLocaleFolderPath(QLocale(QStringLiteral("pt_PT"))), Path(QStringLiteral("pt-PT")));
    EXPECT_EQ(
        LocaleManager::GetLocaleFolderPath(QLocale(QStringLiteral("de_AT"))), Path(QStringLiteral("de")));
    EXPECT_TRUE(LocaleManager::GetLocaleFolderPath(QLocale(QStringLiteral("fr"))).isNull());
}

TEST_F(LocaleManagerTest, ResourcesAreFoundInTheLocalesFolders)
{
    LocaleManager manager;
    for (const char* descriptor : {"en", "de", "pt-PT"})
        ASSERT_TRUE(LocaleManager::AddSupportedLocale(QLatin1String(descriptor)));
    const QLocale german(QStringLiteral("de"));
    EXPECT_EQ(LocaleManager::LocateLocalizedResource(german, QStringLiteral("Launcher_de.qm")),
        Path(QStringLiteral("de/Launcher_de.qm")));
    // Only the locale's own folders are searched: Launcher_en.qm exists under "en" but is not
    // found for German.
    EXPECT_TRUE(LocaleManager::LocateLocalizedResource(german, QStringLiteral("Launcher_en.qm")).isNull());
    EXPECT_TRUE(LocaleManager::LocateLocalizedResource(german, QString()).isNull());
    EXPECT_TRUE(
        LocaleManager::LocateLocalizedResource(QLocale(QStringLiteral("fr")), QStringLiteral("x")).isNull());

    // Up to four places: the BCP 47 name, then the language code, in both folders.
    const QLocale portugal(QStringLiteral("pt_PT"));
    // For the file name, "{lang}" becomes "pt-PT" first, and no such file exists; then it becomes
    // "pt", which finds Launcher_pt.qm in the pt-PT folder.
    EXPECT_EQ(Patcher::GetTranslatorFileName(portugal, QStringLiteral("Launcher_{lang}.qm")),
        Path(QStringLiteral("pt-PT/Launcher_pt.qm")));
    EXPECT_EQ(Patcher::GetTranslatorFileName(portugal, QStringLiteral("only_here.txt")),
        Path(QStringLiteral("pt-PT/only_here.txt")));
    EXPECT_EQ(Patcher::GetSplashScreenFileName(german), Path(QStringLiteral("de/splash_screen_de.bmp")));
    // The "en" folder has no splash screen, so the lookup returns null instead of falling back to
    // German.
    EXPECT_TRUE(Patcher::GetSplashScreenFileName(QLocale(QStringLiteral("en"))).isNull());
    // No folder holds a button font, so the result is null.
    EXPECT_TRUE(Patcher::GetButtonFontFileName(german).isNull());
    // Names that could lead out of the locale folder are refused.
    for (const char* name : {"../de/Launcher_de.qm", "sub/Launcher_{lang}.qm", "..\\x", ".."})
        EXPECT_TRUE(Patcher::GetTranslatorFileName(german, QLatin1String(name)).isNull()) << name;
}

// Only a regular file (or a link to one) is a resource: a folder, a FIFO or a
// device of the name is missing, in the first folder and the second alike,
// and the lookup goes on to the next place.
TEST_F(LocaleManagerTest, OnlyRegularFilesAreResources)
{
    LocaleManager manager;
    for (const char* descriptor : {"en", "de", "pt-PT"})
        ASSERT_TRUE(LocaleManager::AddSupportedLocale(QLatin1String(descriptor)));
    // There are five entries in all: a folder, a FIFO, a link to a device, a link to a regular
    // file, and a FIFO under the pt-PT name.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("de/Folder.qss")));
    ASSERT_EQ(mkfifo("de/Fifo.qss", 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), QStringLiteral("de/Device.qss")));
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("de/Launcher_de.qm")), QStringLiteral("de/Link.qm")));
    ASSERT_EQ(mkfifo("pt-PT/Launcher_pt-PT.qm", 0600), 0);
    const QLocale german(QStringLiteral("de"));
    for (const char* name : {"Folder.qss", "Fifo.qss", "Device.qss"})
        EXPECT_TRUE(LocaleManager::LocateLocalizedResource(german, QLatin1String(name)).isNull()) << name;
    // A symbolic link to a regular file counts, and the path of the link itself is returned.
    EXPECT_EQ(LocaleManager::LocateLocalizedResource(german, QStringLiteral("Link.qm")),
        Path(QStringLiteral("de/Link.qm")));
    // A FIFO under the BCP 47 name is passed over for the language code's file.
    EXPECT_EQ(Patcher::GetTranslatorFileName(
                  QLocale(QStringLiteral("pt_PT")), QStringLiteral("Launcher_{lang}.qm")),
        Path(QStringLiteral("pt-PT/Launcher_pt.qm")));
}

TEST_F(LocaleManagerTest, TheCurrentLocaleChangesOnceWithOneSignal)
{
    LocaleManager manager;
    // The spy counts every CurrentLocaleChanged signal from this instance.
    QSignalSpy changed(&manager, &LocaleManager::CurrentLocaleChanged);
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(LocaleManager::IsCurrentLocale(QLocale(QStringLiteral("de"))));
    EXPECT_EQ(QLocale().name(), QStringLiteral("de_DE")) << "Qt's default follows";
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    EXPECT_EQ(changed.count(), 1) << "no change, no signal";
    // The BCP 47 name of a locale made from "de" is just "de", without a country.
    EXPECT_EQ(LocaleManager::GetBcp47Name(), QStringLiteral("de"));
}

// ChooseInitialLocale prefers the stored locale when it is supported, then the system locale when
// it is supported, then the fallback. Only "de" and "en" are supported, with "de" as the fallback.
TEST_F(LocaleManagerTest, TheInitialLocaleIsNeverTheCLocale)
{
    LocaleManager manager;
    for (const char* descriptor : {"de", "en"})
        ASSERT_TRUE(LocaleManager::AddSupportedLocale(QLatin1String(descriptor)));
    const struct {
        const char* name;
        // A null entry passes a null QString, so the stored step is skipped.
        const char* stored; // null: none
        QLocale system;
        const char* expected;
    } cases[] = {
        {"stored and supported", "en", QLocale(QStringLiteral("de_DE")), "en_US"},
        {"stored, not supported", "fr", QLocale(QStringLiteral("en_GB")), "en_GB"},
        {"system supported", nullptr, QLocale(QStringLiteral("en_GB")), "en_GB"},
        {"system not supported", nullptr, QLocale(QStringLiteral("fr_FR")), "de_DE"},
        {"the C locale", nullptr, QLocale::c(), "de_DE"},
        {"stored C", "C", QLocale::c(), "de_DE"},
    };
    for (const auto& c : cases) {
        const QString stored = c.stored ? QString::fromLatin1(c.stored) : QString();
        EXPECT_EQ(
            LocaleManager::ChooseInitialLocale(stored, c.system).name(), QString::fromLatin1(c.expected))
            << c.name;
    }
}

TEST(LocaleManagerAlone, WithoutAnInstanceNothingChanges)
{
    TestApplication();
    // Without a live instance, every static call below has no effect.
    EXPECT_EQ(LocaleManager::GetInstance(), nullptr);
    EXPECT_FALSE(LocaleManager::AddSupportedLocale(QStringLiteral("en")));
    EXPECT_TRUE(LocaleManager::GetSupportedLocales().isEmpty());
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    EXPECT_NE(LocaleManager::GetCurrentLanguage(), QLocale::German);
    // Even without an instance, and under the C locale, a language code is still returned.
    EXPECT_FALSE(LocaleManager::GetCurrentLanguageCode().isEmpty()) << "never empty, not even under C";
    {
        // GetInstance points to an instance only for its lifetime and is null again once it is
        // destroyed.
        LocaleManager manager;
        EXPECT_EQ(LocaleManager::GetInstance(), &manager);
    }
    EXPECT_EQ(LocaleManager::GetInstance(), nullptr);
}

} // namespace

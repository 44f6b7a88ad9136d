// The built-in configuration defaults, compared with a fixture list kept
// apart from the code's own table.

#include "TempConfig.h"
#include "TestApplication.h"

#include <QFile>
#include <QMap>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using Entries = QMap<QString, QString>;

// The fixture, keys lower-cased as the store keeps them.
Entries FixtureDefaults()
{
    QFile file(QStringLiteral(ELD_CONFIG_DEFAULTS_FIXTURE));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << ELD_CONFIG_DEFAULTS_FIXTURE;
    Entries entries;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).chopped(1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int tab = line.indexOf(QLatin1Char('\t'));
        EXPECT_GT(tab, 0) << line.toStdString();
        entries.insert(line.left(tab).toLower(), line.mid(tab + 1));
    }
    return entries;
}

TEST(ConfigDefaults, AnEmptyConfigurationGivesExactlyTheBuiltInDefaults)
{
    TestApplication();
    const Entries expected = FixtureDefaults();
    ASSERT_EQ(expected.size(), 16);

    for (const QByteArray& document :
        {QByteArray("<configuration><appSettings/></configuration>"), QByteArray("<configuration/>")}) {
        SCOPED_TRACE(document.toStdString());
        TempConfig config;
        ASSERT_TRUE(config.WriteFile(QStringLiteral("NimraLauncher.launcherconfig"), document));
        ASSERT_TRUE(Config::IsConfigAvailable(nullptr));

        EXPECT_EQ(TempConfig::Values(), expected);
        EXPECT_TRUE(Config::OverridesBegin() == Config::OverridesEnd());
        EXPECT_EQ(
            Config::GetValue(QStringLiteral("Launcher.SupportedLocaleList")), QStringLiteral("en|de|fr"));
        EXPECT_FALSE(Config::GetBoolValue(QStringLiteral("ShardTransfer.Enabled")));
        EXPECT_FALSE(Config::IsOverridden(QStringLiteral("ShardTransfer.Enabled")));
    }
}

// The default addresses lie on a reserved host name, so a run with the
// defaults never reaches a real host.
TEST(ConfigDefaults, DefaultAddressesUseAReservedHost)
{
    TestApplication();
    TempConfig config;
    ASSERT_TRUE(config.Load(""));
    int addresses = 0;
    for (auto it = Config::ValuesBegin(); it != Config::ValuesEnd(); ++it) {
        if (!it.value().contains(QLatin1String("://")))
            continue;
        ++addresses;
        const QUrl url(it.value());
        EXPECT_TRUE(url.isValid()) << it.key().toStdString();
        EXPECT_TRUE(url.host().endsWith(QLatin1String(".example"))) << it.key().toStdString();
    }
    EXPECT_EQ(addresses, 4);
}

// The local file's entries replace the defaults; the defaults are written
// only with the local file, never without one.
TEST(ConfigDefaults, TheLocalFileOverridesDefaults)
{
    TestApplication();
    TempConfig config;
    ASSERT_TRUE(config.Load("<add key='ShardTransfer.Enabled' value='TRUE'/>"
                            "<add key='launcher.supportedlocalelist' value='en'/>"));
    EXPECT_TRUE(Config::GetBoolValue(QStringLiteral("ShardTransfer.Enabled")));
    EXPECT_EQ(Config::GetValue(QStringLiteral("Launcher.SupportedLocaleList")), QStringLiteral("en"));
    EXPECT_EQ(Config::GetValue(QStringLiteral("WorldQueue.LoginQueue.RefreshSeconds")), QStringLiteral("20"));

    TempConfig bare;
    EXPECT_TRUE(Config::ValuesBegin() == Config::ValuesEnd());
    EXPECT_FALSE(Config::HasValue(QStringLiteral("Launcher.ThemeFile")));
}

} // namespace

// The configuration store: which of the five sources of a value wins, keys
// without regard to letter case, null against empty values, the boolean
// reading and the data-centre reply's announcement.

#include "TempConfig.h"
#include "TestApplication.h"

#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// One entry of a configuration file.
QByteArray Add(const char* key, const char* value, bool authoritative)
{
    // Builds one <add/> element by pasting key and value in unescaped, so neither may hold a
    // double quote; the authoritative attribute is written only when the flag is set.
    return QByteArray("<add key=\"") + key + "\" value=\"" + value + "\"" +
        (authoritative ? " authoritative=\"true\"" : "") + "/>\n";
}

// Every combination of the four file sources of one key (its built-in
// default is always there), with the local file's authoritative entry
// written before and after its ordinary one, and the server copy over
// verified HTTPS or not. The key is spelt differently in each source. The
// installation's file never outranks the operator's verified copy: its
// authoritative entry yields to a verified server entry of the key.
TEST(ConfigStore, PrecedenceOfTheFiveSources)
{
    TestApplication();
    // Each source is one bit, so the loop's 0 to 15 covers every subset of the four file sources;
    // for example, 5 is LocalOrdinary plus LocalAuthoritative.
    enum Source {
        LocalOrdinary = 1,
        ServerOrdinary = 2,
        LocalAuthoritative = 4,
        ServerAuthoritative = 8,
    };
    // 16 subsets, times two entry orders, times two transports, gives 64 runs, each on a store of
    // its own.
    for (int sources = 0; sources < 16; ++sources) {
        for (bool authoritativeFirst : {false, true}) {
            for (bool verified : {true, false}) {
                SCOPED_TRACE(testing::Message() << "sources " << sources << ", authoritative first "
                                                << authoritativeFirst << ", verified " << verified);
                TempConfig config;
                ASSERT_TRUE(config.IsValid());

                const QByteArray localOrdinary =
                    (sources & LocalOrdinary) ? Add("Launcher.ThemeFile", "local-ordinary", false) : "";
                const QByteArray localAuthoritative =
                    (sources & LocalAuthoritative) ? Add("launcher.THEMEFILE", "local-auth", true) : "";
                // Writing the authoritative entry before or after the ordinary one checks that
                // precedence never depends on the order of entries in a file.
                ASSERT_TRUE(config.Load(authoritativeFirst ? localAuthoritative + localOrdinary
                                                           : localOrdinary + localAuthoritative));

                const QByteArray serverOrdinary =
                    (sources & ServerOrdinary) ? Add("LAUNCHER.ThemeFile", "server-ordinary", false) : "";
                const QByteArray serverAuthoritative =
                    (sources & ServerAuthoritative) ? Add("Launcher.themefile", "server-auth", true) : "";
                // The server copy is merged after the local file is loaded, and its origin is
                // passed in by the caller rather than taken from the text.
                config.MergeServerCopy(authoritativeFirst ? serverAuthoritative + serverOrdinary
                                                          : serverOrdinary + serverAuthoritative,
                    verified ? Config::ValueOrigin::ServerVerified : Config::ValueOrigin::ServerUnverified);

                // A verified server copy's ordinary entry outranks the local authoritative one; an
                // unverified one does not. With sources 6 (ServerOrdinary plus
                // LocalAuthoritative), a verified run expects server-ordinary with origin
                // ServerVerified, and an unverified run expects local-auth with origin
                // InstallationFile.
                const bool localYields = verified && (sources & ServerOrdinary);
                // With no file source at all (sources 0), the built-in default NIMRA.qss and the
                // Local origin are expected.
                QString expected = QStringLiteral("NIMRA.qss");
                Config::ValueOrigin origin = Config::ValueOrigin::Local;
                const Config::ValueOrigin server =
                    verified ? Config::ValueOrigin::ServerVerified : Config::ValueOrigin::ServerUnverified;
                // Expected winners, highest first: a server authoritative entry whatever the
                // transport, then a local authoritative entry unless it yields, then a server
                // ordinary entry, then a local ordinary entry.
                if (sources & ServerAuthoritative) {
                    expected = QStringLiteral("server-auth");
                    origin = server;
                } else if ((sources & LocalAuthoritative) && !localYields) {
                    expected = QStringLiteral("local-auth");
                    origin = Config::ValueOrigin::InstallationFile;
                } else if (sources & ServerOrdinary) {
                    expected = QStringLiteral("server-ordinary");
                    origin = server;
                } else if (sources & LocalOrdinary) {
                    expected = QStringLiteral("local-ordinary");
                    origin = Config::ValueOrigin::InstallationFile;
                }

                // Each lookup uses a spelling that none of the sources wrote, so a match proves
                // that lookups ignore letter case.
                EXPECT_EQ(Config::GetValue(QStringLiteral("launcher.themefile")), expected);
                QString tried;
                EXPECT_TRUE(Config::TryGetValue(QStringLiteral("LAUNCHER.THEMEFILE"), tried));
                EXPECT_EQ(tried, expected);
                EXPECT_EQ(Config::GetValueOrigin(QStringLiteral("Launcher.ThemeFile")), origin);
                // IsOverridden is true exactly when the winning entry was an authoritative one.
                EXPECT_EQ(Config::IsOverridden(QStringLiteral("Launcher.ThemeFile")),
                    (sources & ServerAuthoritative) != 0 || ((sources & LocalAuthoritative) && !localYields));
            }
        }
    }
}

TEST(ConfigStore, KeysIgnoreLetterCaseAndValuesKeepIt)
{
    TestApplication();
    TempConfig config;
    ASSERT_TRUE(config.Load(
        Add("Launcher.ThemeFile", "Mixed Case.QSS", false) + Add("Some.Key", "Authoritative Value", true)));

    // Three spellings of one key must all find the same value, which keeps its own mixed case.
    for (const char* key : {"Launcher.ThemeFile", "launcher.themefile", "LAUNCHER.THEMEFILE"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Config::GetValue(QLatin1String(key)), QStringLiteral("Mixed Case.QSS"));
        EXPECT_TRUE(Config::HasValue(QLatin1String(key)));
        EXPECT_TRUE(Config::ContainsKey(QLatin1String(key)));
        EXPECT_FALSE(Config::IsOverridden(QLatin1String(key)));
    }
    // The authoritative entry lands in the overrides, so it reports as overridden under any
    // spelling.
    EXPECT_TRUE(Config::IsOverridden(QStringLiteral("SOME.KEY")));
    EXPECT_EQ(Config::GetValue(QStringLiteral("some.key")), QStringLiteral("Authoritative Value"));

    // Stored lower-cased: what the configuration viewer lists.
    const QStringList ordinaryKeys = TempConfig::Values().keys();
    // The keys are kept lower-cased, so the mixed-case spelling as written is absent from the
    // stored keys.
    EXPECT_TRUE(ordinaryKeys.contains(QStringLiteral("launcher.themefile")));
    EXPECT_FALSE(ordinaryKeys.contains(QStringLiteral("Launcher.ThemeFile")));
    // The overrides hold only the one authoritative key; the ordinary entry never enters them.
    EXPECT_EQ(TempConfig::Overrides().keys(), QStringList{QStringLiteral("some.key")});

    // SetValue touches only the hash it is asked to.
    Config::SetValue(QStringLiteral("LAUNCHER.themeFile"), QStringLiteral("override"), true);
    // This writes only the ordinary hash, so the existing override of some.key still wins, as
    // checked two lines down.
    Config::SetValue(QStringLiteral("Some.Key"), QStringLiteral("ordinary"), false);
    // An override set through SetValue wins over the ordinary value loaded from the file.
    EXPECT_EQ(Config::GetValue(QStringLiteral("launcher.themefile")), QStringLiteral("override"));
    EXPECT_EQ(Config::GetValue(QStringLiteral("some.key")), QStringLiteral("Authoritative Value"));
}

TEST(ConfigStore, AValueWrittenWithoutTextIsNullButPresent)
{
    TestApplication();
    TempConfig config;
    // Three entries: one with no value attribute, one with an empty value, and a valueless one for
    // a key that has a built-in default.
    ASSERT_TRUE(config.Load("<add key=\"NoValue\"/>\n<add key=\"EmptyValue\" value=\"\"/>\n"
                            "<add key=\"Launcher.ThemeFile\"/>\n"));

    // A missing value attribute yields a null string, yet the key still counts as present.
    EXPECT_TRUE(Config::GetValue(QStringLiteral("NoValue")).isNull());
    EXPECT_TRUE(Config::HasValue(QStringLiteral("NoValue")));

    const QString empty = Config::GetValue(QStringLiteral("EmptyValue"));
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(Config::HasValue(QStringLiteral("EmptyValue")));

    // A valueless entry replaces a default with null, which readers with a
    // fallback treat like a missing key.
    EXPECT_TRUE(Config::GetValue(QStringLiteral("Launcher.ThemeFile")).isNull());
    QString out = QStringLiteral("preset");
    // The preset text shows that a hit overwrites the output even with null, and returns true.
    EXPECT_TRUE(Config::TryGetValue(QStringLiteral("NoValue"), out));
    EXPECT_TRUE(out.isNull());

    // A missing key also reads as null, so only HasValue tells it apart from NoValue.
    EXPECT_TRUE(Config::GetValue(QStringLiteral("Missing")).isNull());
    EXPECT_FALSE(Config::HasValue(QStringLiteral("Missing")));
}

TEST(ConfigStore, BooleanValues)
{
    TestApplication();
    TempConfig config;
    struct Case {
        const char* value; // null: key missing
        bool expected;
    };
    // Only the text "true" in any letter case reads as true; "1", "yes", a leading blank, an empty
    // value and a missing key all read as false.
    const Case cases[] = {
        {"TRUE", true},
        {"true", true},
        {"True", true},
        {"tRUE", true},
        {"1", false},
        {"yes", false},
        {"FALSE", false},
        {" true", false},
        {"", false},
        {nullptr, false},
    };
    // The counter gives each case its own key, Flag.1 to Flag.10, so the nullptr case reads a key
    // that was never set.
    int n = 0;
    for (const Case& c : cases) {
        const QString key = QStringLiteral("Flag.%1").arg(++n);
        if (c.value != nullptr)
            Config::SetValue(key, QString::fromLatin1(c.value), false);
        EXPECT_EQ(Config::GetBoolValue(key), c.expected) << (c.value ? c.value : "(missing)");
    }
}

TEST(ConfigStore, TryGetValueLeavesTheOutputAloneOnAMiss)
{
    TestApplication();
    TempConfig config;
    Config::SetValue(QStringLiteral("Present"), QStringLiteral("found"), false);

    QString preset = QStringLiteral("fallback");
    // On a miss the output keeps its previous text and the call returns false.
    EXPECT_FALSE(Config::TryGetValue(QStringLiteral("Absent"), preset));
    EXPECT_EQ(preset, QStringLiteral("fallback"));

    QString empty = QStringLiteral("");
    EXPECT_FALSE(Config::TryGetValue(QStringLiteral("Absent"), empty));
    // An empty but non-null output is not turned into null on a miss either.
    EXPECT_FALSE(empty.isNull());

    // A hit under another letter case overwrites the preset.
    EXPECT_TRUE(Config::TryGetValue(QStringLiteral("PRESENT"), preset));
    EXPECT_EQ(preset, QStringLiteral("found"));
}

TEST(ConfigStore, EachDataCenterReplyAnnouncesTheConfiguration)
{
    TestApplication();
    TempConfig config;
    int announcements = 0;
    // Counts each emission of onConfigIsUpToDate from the store instance.
    QObject::connect(&config.Get(), &Config::onConfigIsUpToDate, [&announcements] { ++announcements; });

    // Before any reply arrives, the store is not up to date and holds no reply.
    EXPECT_FALSE(Config::ConfigIsUpToDate());
    EXPECT_EQ(Config::GetGLSDataCenterResponse(), nullptr);

    // The store keeps the reply's address only; it never looks inside.
    char first = 0;
    char second = 0;
    // Two distinct stack addresses give two replies that can be told apart by pointer comparison
    // alone.
    auto* firstReply = reinterpret_cast<GLSDataCenterServerResponse*>(&first);
    auto* secondReply = reinterpret_cast<GLSDataCenterServerResponse*>(&second);

    config.Get().onDataCenterUpdated(firstReply);
    EXPECT_TRUE(Config::ConfigIsUpToDate());
    EXPECT_EQ(Config::GetGLSDataCenterResponse(), firstReply);
    EXPECT_EQ(announcements, 1);

    // A second reply replaces the first and announces again; a repeat is not suppressed.
    config.Get().onDataCenterUpdated(secondReply);
    EXPECT_TRUE(Config::ConfigIsUpToDate());
    EXPECT_EQ(Config::GetGLSDataCenterResponse(), secondReply);
    EXPECT_EQ(announcements, 2);
}

TEST(ConfigStore, WithoutAnInstanceNothingIsStoredOrFound)
{
    TestApplication();
    {
        // The store lives only in this block; its destruction at the closing brace clears the
        // instance.
        TempConfig config;
        Config::SetValue(QStringLiteral("Key"), QStringLiteral("value"), false);
        Config::SetDatRepairRequested();
        Config::SetTransmogrifyAccount(QStringLiteral("alt"));
        EXPECT_EQ(Config::GetInstance(), &config.Get());
        EXPECT_EQ(Config::GetTransmogrifyAccount(), QStringLiteral("alt"));
        EXPECT_EQ(QDir(Config::GetConfigDir()).absolutePath(), QDir(config.Dir()).absolutePath());
    }
    // With no instance, the static accessors neither store nor find anything.
    EXPECT_EQ(Config::GetInstance(), nullptr);
    // This write is dropped, so the read that follows is null and HasValue is false.
    Config::SetValue(QStringLiteral("Key"), QStringLiteral("other"), true);
    EXPECT_TRUE(Config::GetValue(QStringLiteral("Key")).isNull());
    EXPECT_FALSE(Config::HasValue(QStringLiteral("Key")));
    EXPECT_FALSE(Config::IsDatRepairRequested());
    // Iterating the values gives an empty range when there is no store.
    EXPECT_TRUE(Config::ValuesBegin() == Config::ValuesEnd());

    // A new store starts empty.
    TempConfig fresh;
    // A store created after the old one inherits none of its values, its repair flag or its
    // account.
    EXPECT_FALSE(Config::HasValue(QStringLiteral("Key")));
    EXPECT_FALSE(Config::IsDatRepairRequested());
    EXPECT_TRUE(Config::GetTransmogrifyAccount().isEmpty());
}

} // namespace

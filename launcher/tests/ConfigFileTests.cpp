// The launcher configuration file: where it is found (with the player's
// choice through the prompt interface), what the reader takes from it, the
// merge of the server copy, and the read-once and failed-once rules.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "core/XmlReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <vector>

namespace {

const QString kCriticalPrefix =
    QStringLiteral("LAUNCHER CONFIG: Config::IsConfigAvailable - Error reading config file!  [err=");
const QString kNoConfigFile = QStringLiteral("LAUNCHER CONFIG: no config file - quitting ...");

// Two entries, a stray end tag, and an entry after it.
const QByteArray kMalformedTail = "<c><appSettings><add key='kept' value='1'/><add key='also' value='2'/>"
                                  "</wrong><add key='lost' value='3'/></appSettings></c>";

// A configuration file that names itself under the key "Source".
QByteArray NamedFile(const QString& name)
{
    return TempConfig::Document("<add key=\"Source\" value=\"" + name.toUtf8() + "\"/>");
}

// Runs IsConfigAvailable inside the event loop; *quit tells whether it
// asked the application to quit.
bool IsConfigAvailable(bool* quit)
{
    bool available = false;
    const int loop = RunInEventLoop([&available] { available = Config::IsConfigAvailable(nullptr); });
    *quit = loop != kLoopNotEnded;
    return available;
}

TEST(ConfigFile, Location)
{
    TestApplication();
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::optional<const char*> choice; // the dialog's answer; "" cancels
        const char* read; // the file read, or null when the read fails
        bool fifos = false; // the files are FIFOs (no writer ever comes)
    };
    const Case cases[] = {
        {"one file, no dialog", {"a.launcherconfig", "notes.txt", "b.launcherconfig.bak"}, {},
            "a.launcherconfig"},
        {"none: the fallback file", {"CorvaneLauncher.exe.config", "other.config"}, {},
            "CorvaneLauncher.exe.config"},
        {"none and no fallback", {"other.config"}, {}, nullptr},
        {"several: a .config chosen", {"a.launcherconfig", "b.launcherconfig", "c.config"}, "c.config",
            "c.config"},
        {"several: a .launcherconfig chosen", {"a.launcherconfig", "b.launcherconfig"}, "b.launcherconfig",
            "b.launcherconfig"},
        {"several: cancelled", {"a.launcherconfig", "b.launcherconfig"}, "", nullptr},
        {"the fallback a FIFO: not read, not waited for", {"CorvaneLauncher.exe.config"}, {}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempConfig config;
        ASSERT_TRUE(config.IsValid());
        for (const char* file : c.files) {
            if (c.fifos)
                ASSERT_EQ(
                    ::mkfifo(
                        QFile::encodeName(config.Dir() + QLatin1Char('/') + QLatin1String(file)).constData(),
                        0600),
                    0);
            else
                ASSERT_TRUE(config.WriteFile(QLatin1String(file), NamedFile(QLatin1String(file))));
        }
        ScriptedPrompter prompter;
        if (c.choice)
            prompter.AnswerNextFile(
                **c.choice ? config.Dir() + QLatin1Char('/') + QLatin1String(*c.choice) : QString());
        MessageRecorder messages;

        bool quit = false;
        const bool available = IsConfigAvailable(&quit);

        EXPECT_EQ(available, c.read != nullptr);
        EXPECT_EQ(quit, c.read == nullptr);
        if (c.choice) {
            ASSERT_EQ(prompter.FileRequests().size(), 1u);
            const Prompter::FileRequest& request = prompter.FileRequests()[0];
            EXPECT_EQ(request.kind, Prompter::FileKind::OpenFile);
            EXPECT_EQ(request.caption, QStringLiteral("Please select a config file ..."));
            EXPECT_EQ(request.filter, QStringLiteral("Config (*.launcherconfig *.config)"));
            EXPECT_EQ(QDir(request.dir).absolutePath(), QDir(config.Dir()).absolutePath());
        } else {
            EXPECT_TRUE(prompter.FileRequests().empty());
        }

        QString expectedPath;
        if (c.choice)
            expectedPath =
                **c.choice ? config.Dir() + QLatin1Char('/') + QLatin1String(*c.choice) : QString();
        else if (c.files.size() > 0 &&
            QString::fromLatin1(c.files[0]).endsWith(QLatin1String(".launcherconfig")))
            expectedPath =
                QFileInfo(config.Dir() + QLatin1Char('/') + QLatin1String(c.files[0])).absoluteFilePath();
        else
            expectedPath = config.Dir() + QStringLiteral("/CorvaneLauncher.exe.config");
        EXPECT_EQ(Config::GetConfigFilePath(), expectedPath);

        if (c.read != nullptr) {
            EXPECT_EQ(Config::GetValue(QStringLiteral("Source")), QLatin1String(c.read));
            EXPECT_TRUE(messages.Texts(QtCriticalMsg).isEmpty());
        } else {
            EXPECT_FALSE(Config::HasValue(QStringLiteral("Source")));
            EXPECT_TRUE(Config::ValuesBegin() == Config::ValuesEnd()) << "no defaults without a file";
            // The error text is a quoted item of the message stream.
            EXPECT_EQ(messages.Texts(QtCriticalMsg).join(QLatin1Char('\n')).toStdString(),
                (kCriticalPrefix + QStringLiteral(" \"Could not open \\\"%1\\\"\" ]").arg(expectedPath))
                    .toStdString());
        }
    }
}

// After one failure every later call fails at once, even when a file has
// appeared meanwhile; the player is not asked again.
TEST(ConfigFile, AFailedConfigurationStaysFailed)
{
    TestApplication();
    TempConfig config;
    ASSERT_TRUE(config.WriteFile(QStringLiteral("a.launcherconfig"), NamedFile(QStringLiteral("a"))));
    ASSERT_TRUE(config.WriteFile(QStringLiteral("b.launcherconfig"), NamedFile(QStringLiteral("b"))));
    ScriptedPrompter prompter;
    prompter.AnswerNextFile(QString());
    bool quit = false;
    ASSERT_FALSE(IsConfigAvailable(&quit));
    ASSERT_TRUE(quit);

    ASSERT_TRUE(
        config.WriteFile(QStringLiteral("CorvaneLauncher.exe.config"), NamedFile(QStringLiteral("c"))));
    MessageRecorder messages;
    for (int call = 0; call < 2; ++call) {
        quit = false;
        EXPECT_FALSE(IsConfigAvailable(&quit));
        EXPECT_TRUE(quit);
    }
    EXPECT_EQ(messages.Texts(QtCriticalMsg), (QStringList{kNoConfigFile, kNoConfigFile}));
    EXPECT_EQ(prompter.FileRequests().size(), 1u);
    EXPECT_FALSE(Config::HasValue(QStringLiteral("Source")));

    // A new Config (a new process in the product) starts afresh.
    TempConfig next;
    ASSERT_TRUE(next.Load("<add key=\"Source\" value=\"next\"/>"));
    EXPECT_EQ(Config::GetValue(QStringLiteral("Source")), QStringLiteral("next"));
}

// What the reader takes from a document: each case lists the ordinary and
// the authoritative entries expected, compared with the whole store.
TEST(ConfigFile, ReaderRules)
{
    using Entries = QMap<QString, QString>;
    struct Case {
        const char* name;
        QByteArray xml;
        Entries ordinary;
        Entries authoritative;
    };
    const QString null;
    const Case cases[] = {
        {"authoritative variants",
            "<c><appSettings>"
            "<add key='a' value='1' authoritative='TRUE'/><add key='b' value='2' authoritative='true'/>"
            "<add key='c' value='3' authoritative='True'/><add key='d' value='4' authoritative='yes'/>"
            "<add key='e' value='5' authoritative='1'/><add key='f' value='6' authoritative=''/>"
            "<add key='g' value='7'/><add key='h' value='8' Authoritative='true'/>"
            "</appSettings></c>",
            {{"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}},
            {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"add outside appSettings ignored",
            "<c><add key='before' value='x'/><appSettings><add key='in' value='y'/></appSettings>"
            "<add key='after' value='z'/><other><add key='sibling' value='w'/></other></c>",
            {{"in", "y"}}, {}},
        {"every appSettings, at any depth, and add at any depth inside",
            "<c><appSettings><add key='one' value='1'/></appSettings>"
            "<deep><deeper><appSettings><group><add key='two' "
            "value='2'/></group></appSettings></deeper></deep>"
            "<appSettings/><appSettings><add key='three' value='3'/></appSettings></c>",
            {{"one", "1"}, {"two", "2"}, {"three", "3"}}, {}},
        {"nested appSettings: inside the outer one counts, after it nothing",
            "<c><appSettings><add key='outer' value='1'/><appSettings><add key='inner' value='2'/>"
            "</appSettings><add key='outer.after' value='3'/></appSettings><add key='outside' value='4'/>"
            "<appSettings><appSettings/></appSettings><add key='outside.too' value='5'/></c>",
            {{"outer", "1"}, {"inner", "2"}, {"outer.after", "3"}}, {}},
        {"names compare exactly",
            "<c><AppSettings><add key='upper' value='1'/></AppSettings>"
            "<appSettings><Add key='x' value='1'/><add Key='k' Value='v'/></appSettings></c>",
            {{"", null}}, {}},
        {"the second of A.b and a.B wins",
            "<c><appSettings><add key='A.b' value='first'/><add key='a.B' value='second'/></appSettings></c>",
            {{"a.b", "second"}}, {}},
        {"a malformed tail keeps what came before", kMalformedTail, {{"kept", "1"}, {"also", "2"}}, {}},
        {"an unclosed attribute ends the reading",
            "<c><appSettings><add key='kept' value='1'/><add key='bad value='2'/>"
            "<add key='lost' value='3'/></appSettings></c>",
            {{"kept", "1"}}, {}},
        {"no appSettings: nothing", "<configuration><add key='x' value='1'/></configuration>", {}, {}},
        {"not XML at all", "this is not a configuration", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempConfig config;
        XmlReader reader(c.xml, 1024 * 1024);
        EXPECT_TRUE(Config::ReadAppSettings(reader));
        EXPECT_TRUE(reader.atEnd());

        const Entries ordinary = TempConfig::Values();
        const Entries authoritative = TempConfig::Overrides();
        EXPECT_EQ(ordinary, c.ordinary);
        EXPECT_EQ(authoritative, c.authoritative);
        for (auto it = ordinary.cbegin(); it != ordinary.cend(); ++it)
            EXPECT_EQ(it.value().isNull(), c.ordinary.value(it.key()).isNull()) << it.key().toStdString();
    }
}

// The malformed-tail case above must really be malformed: the reader stops
// with an error, not at the end of a well-formed document.
TEST(ConfigFile, MalformedTailIsAnXmlError)
{
    XmlReader reader(kMalformedTail, 1024 * 1024);
    while (!reader.atEnd())
        reader.readNext();
    EXPECT_TRUE(reader.hasError());
}

// The server copy replaces local ordinary entries (and, over verified HTTPS,
// authoritative ones too), keeps what it lacks, and may come more than once; a later
// IsConfigAvailable neither re-reads the file nor resets the merge.
TEST(ConfigFile, ServerCopyMergesOverTheLocalFileWhichIsReadOnce)
{
    TestApplication();
    TempConfig config;
    ASSERT_TRUE(config.WriteFile(QStringLiteral("a.launcherconfig"),
        TempConfig::Document("<add key='Ordinary' value='local'/>"
                             "<add key='Fixed' value='local' authoritative='true'/>"
                             "<add key='LocalOnly' value='local'/>")));
    ASSERT_TRUE(config.WriteFile(QStringLiteral("b.launcherconfig"), NamedFile(QStringLiteral("b"))));
    ScriptedPrompter prompter;
    prompter.AnswerNextFile(config.Dir() + QStringLiteral("/a.launcherconfig"));
    ASSERT_TRUE(Config::IsConfigAvailable(nullptr));

    TempConfig::MergeServerCopy("<add key='ORDINARY' value='server'/><add key='fixed' value='server'/>"
                                "<add key='ServerOnly' value='server'/>");
    TempConfig::MergeServerCopy("<add key='ServerOnly' value='server again'/>");

    // The file changes on disk; a second call must not read it again.
    ASSERT_TRUE(config.WriteFile(QStringLiteral("a.launcherconfig"),
        TempConfig::Document("<add key='Ordinary' value='changed'/><add key='LocalOnly' value='changed'/>")));
    ASSERT_TRUE(Config::IsConfigAvailable(nullptr));
    EXPECT_EQ(prompter.FileRequests().size(), 1u) << "the chosen path is kept";

    EXPECT_EQ(Config::GetValue(QStringLiteral("Ordinary")), QStringLiteral("server"));
    // The copy came over verified HTTPS: the file's authoritative entry
    // yields to it (ConfigStore.PrecedenceOfTheFiveSources has the rest).
    EXPECT_EQ(Config::GetValue(QStringLiteral("Fixed")), QStringLiteral("server"));
    EXPECT_FALSE(Config::IsOverridden(QStringLiteral("Fixed")));
    EXPECT_EQ(Config::GetValue(QStringLiteral("LocalOnly")), QStringLiteral("local"));
    EXPECT_EQ(Config::GetValue(QStringLiteral("ServerOnly")), QStringLiteral("server again"));
    EXPECT_EQ(Config::GetValue(QStringLiteral("Launcher.ThemeFile")), QStringLiteral("NIMRA.qss"));
}

} // namespace

// The game client's start: the argument template filled from the
// configuration, the file-name keys, the refusal of program names that
// leave the launcher's folder, and real starts of the stand-in game client
// (its recorded arguments, working folder and environment), the
// reset-graphics question, the transmogrify arguments and the fallback that
// asks the player for the executable. The worlds and their statuses come
// from the test operator over loopback.

#include "GameClientStandIn.h"
#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "services/GameClientStarter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform_test::ScopedEnv;

namespace {

// Tests how GameClientStarter turns configuration into a start of the game client.
// BuildClientStartupArgs fills an argument template, GetClientStartupFilename picks among the
// file-name keys, and StartClient_LaunchClient runs a GameClientStandIn program, whose record file
// captures the arguments, working folder and environment it received. StarterLog turns the
// starter's ReportProgress and ClientLaunched signals into plain strings, and Failed, kStartEvents
// and kDoneEvents build the sequences the tests expect. LocalRig works on keys set one by one.
// LaunchRig uses GameServicesFixture's worlds and must run Prepare before any start.
// ScriptedPrompter supplies the player's answers to boxes and file dialogs.
const QString kClient = QStringLiteral("nimraclient");
const QString kTicket = QStringLiteral("TkT-7f3a9c41");
const QString kPassword = QStringLiteral("pa&ss<w0rd x");
const QString kLogin = QStringLiteral("10.0.0.1:9000");
const QString kChat = QStringLiteral("chat.example:2900");
// Each placeholder follows its own flag, so the split result is the flag/value list of
// ExpectedArguments. With the English locale, {LANG} expands to the language name, not a code.
const QString kTemplate = QStringLiteral(
    "-a {SUBSCRIPTION} -h {LOGIN} --glsticketdirect {GLS} --chatserver {CHAT} --language {LANG}");
// These are the exact texts the starter sends with its failure signals. Failed wraps each text
// into the three events that a refused start produces.
const QString kInvalidName = QStringLiteral("Failed to start client - invalid game client file name!");
const QString kMissingName = QStringLiteral("Failed to start client - missing game client file name!");
const QString kNoTemplate = QStringLiteral("Failed to start client - no arg template found!");

// This is kTemplate split as the starter should split it, with the given subscription as the
// second entry. A subscription with a blank, such as "x --evil", stays one entry.
QStringList ExpectedArguments(const QString& subscription)
{
    return {QStringLiteral("-a"), subscription, QStringLiteral("-h"), kLogin,
        QStringLiteral("--glsticketdirect"), kTicket, QStringLiteral("--chatserver"), kChat,
        QStringLiteral("--language"), QStringLiteral("English")};
}

// What the starter reported, one text per signal: "progress <step>: text"
// and "launched <ok>: text".
class StarterLog {
public:
    // Both connections use m_context as their receiver, so they are dropped when this log is
    // destroyed, even if the starter outlives it. The third progress argument is ignored.
    explicit StarterLog(GameClientStarter& starter)
    {
        QObject::connect(&starter, &GameClientStarter::ReportProgress, &m_context,
            [this](const QString& text, qint32 step, qint32) {
                // The step is kept in the text because the same message can come at different
                // steps. Step -1 marks a failure and 5 marks the last step.
                m_events << QStringLiteral("progress %1: %2").arg(step).arg(text);
            });
        QObject::connect(
            &starter, &GameClientStarter::ClientLaunched, &m_context, [this](bool ok, const QString& text) {
                // The bool is formatted as a number, so a success reads "launched 1: " followed by
                // its text and a failure reads "launched 0: ".
                m_events << QStringLiteral("launched %1: %2").arg(ok).arg(text);
            });
    }
    const QStringList& Events() const { return m_events; }
    void Clear() { m_events.clear(); }
    // This counts only ClientLaunched signals. Tests use it to show that a start, even one that
    // retried or asked the player, reports exactly one outcome.
    int Launches() const { return m_events.filter(QStringLiteral("launched ")).size(); }

private:
    QObject m_context;
    QStringList m_events;
};

// A refused start reports the failure text as step -1, then a failed ClientLaunched with the same
// text, then the closing step 5. For kNoTemplate the first event is "progress -1: Failed to start
// client - no arg template found!".
QStringList Failed(const QString& text)
{
    return {QStringLiteral("progress -1: ") + text, QStringLiteral("launched 0: ") + text,
        QStringLiteral("progress 5: Failed To Launch Client!")};
}

// A successful start reports step 4 before launching. It then reports step 5 and a successful
// ClientLaunched with an empty text, so real starts expect kStartEvents + kDoneEvents.
const QStringList kStartEvents = {QStringLiteral("progress 4: Launching Game Client")};
const QStringList kDoneEvents = {QStringLiteral("progress 5: Done!"), QStringLiteral("launched 1: ")};

// --- The argument template and the file-name keys, on a local configuration ----------------

// A configuration without a service, a starter with its login data and the
// signals it sent.
struct LocalRig {
    // log is declared after starter, so starter already exists when log connects to it. Settings
    // are reset before the login members are set, so every case begins from default settings.
    LocalRig() : log(starter)
    {
        UserSettings::ResetForTest();
        starter.m_strSubscriptionName = QStringLiteral("Gold");
        starter.m_strLoginServer = kLogin;
        starter.m_strTicket = kTicket;
        starter.m_strChatServer = kChat;
    }
    // The destructor restores the English locale that German cases switch away from. It also
    // resets settings such as the legacy-client flag, so the next case in a loop does not inherit
    // them.
    ~LocalRig()
    {
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        UserSettings::ResetForTest();
    }
    // Keys are read as Latin-1 and values as UTF-8. Each value is stored with the same false last
    // argument used by every Config::SetValue call in this file.
    void Set(const std::vector<std::pair<const char*, const char*>>& values)
    {
        for (const auto& [key, value] : values)
            Config::SetValue(QString::fromLatin1(key), QString::fromUtf8(value), false);
    }

    // install and config are declared before starter, so they are built before it and destroyed
    // after it.
    TempInstall install{TempInstall::Binary::None};
    TempConfig config;
    GameClientStarter starter;
    StarterLog log;
};

class GLSLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The English locale is what makes {LANG} expand to "English", which ExpectedArguments
        // assumes.
        TestApplication();
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
    LocaleManager m_locales; // the current language of {LANG}
};

TEST_F(GLSLaunch, TemplateTable)
{
    // This template holds all twelve named placeholders, each after its own flag, so one case
    // checks every substitution at once.
    const char* const allArgs =
        "-s {SUBSCRIPTION} -l {LOGIN} -t {GLS} -c {CHAT} -g {LANG} -r {CRASHRECEIVER} "
        "-u {UPLOADTHROTTLE} -b {BUGURL} -p {SUPPORTURL} -v {SUPPORTSERVICEURL} "
        "-x {AUTHSERVERURL} -e {GLSTICKETLIFETIME}";
    // These are the values for the seven placeholders that come from GameClient.Arg keys.
    // {UPLOADTHROTTLE} reads DefaultUploadThrottleMbps, so it becomes "8".
    const std::vector<std::pair<const char*, const char*>> argKeys = {
        {"GameClient.Arg.crashreceiver", "crash.example:1"},
        {"GameClient.Arg.DefaultUploadThrottleMbps", "8"}, {"GameClient.Arg.bugurl", "http://bug.example/"},
        {"GameClient.Arg.supporturl", "http://support.example/"},
        {"GameClient.Arg.supportserviceurl", "http://service.example/"},
        {"GameClient.Arg.authserverurl", "http://auth.example/"},
        {"GameClient.Arg.glsticketlifetime", "7200"}};
    // text is the template after substitution and arguments is its split. withArgKeys adds argKeys
    // on top of values.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> values;
        bool withArgKeys;
        QLocale locale;
        const char* subscription;
        QString text;
        QStringList arguments;
    };
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The cases pin down the rules. Absent Arg keys expand to nothing, leaving double blanks in
    // the text but no empty argument. When both templates exist, the WIN32 one wins and its
    // {0}..{4} stay literal. In the numbered template, {0}..{4} are subscription, login, ticket,
    // chat and language. Pre and post arguments are joined only to the named template, and an
    // empty pre value still leaves a leading blank in the text. German gives "de".
    const Case cases[] = {
        {"every placeholder of the named form", {{"GameClient.WIN32.ArgTemplate", allArgs}}, true, english,
            "Gold",
            "-s Gold -l 10.0.0.1:9000 -t TkT-7f3a9c41 -c chat.example:2900 -g English -r crash.example:1 -u "
            "8 "
            "-b http://bug.example/ -p http://support.example/ -v http://service.example/ -x "
            "http://auth.example/ "
            "-e 7200",
            QStringList{"-s", "Gold", "-l", "10.0.0.1:9000", "-t", "TkT-7f3a9c41", "-c", "chat.example:2900",
                "-g", "English", "-r", "crash.example:1", "-u", "8", "-b", "http://bug.example/", "-p",
                "http://support.example/", "-v", "http://service.example/", "-x", "http://auth.example/",
                "-e", "7200"}},
        {"absent keys give empty values",
            {{"GameClient.WIN32.ArgTemplate", "-r {CRASHRECEIVER} -e {GLSTICKETLIFETIME} -z"}}, false,
            english, "Gold", "-r  -e  -z", QStringList{"-r", "-e", "-z"}},
        {"every numbered placeholder", {{"GameClient.ArgTemplate", "{0} {1} {2} {3} {4}"}}, false, english,
            "Gold", "Gold 10.0.0.1:9000 TkT-7f3a9c41 chat.example:2900 English",
            QStringList{"Gold", "10.0.0.1:9000", "TkT-7f3a9c41", "chat.example:2900", "English"}},
        {"a placeholder twice, glued", {{"GameClient.WIN32.ArgTemplate", "{GLS}+{GLS} {LOGIN}"}}, false,
            english, "Gold", "TkT-7f3a9c41+TkT-7f3a9c41 10.0.0.1:9000",
            QStringList{"TkT-7f3a9c41+TkT-7f3a9c41", "10.0.0.1:9000"}},
        {"placeholders the template lacks, and unknown ones",
            {{"GameClient.WIN32.ArgTemplate", "--x {LOGIN} {NOPE}"}}, true, english, "Gold",
            "--x 10.0.0.1:9000 {NOPE}", QStringList{"--x", "10.0.0.1:9000", "{NOPE}"}},
        {"both templates: the named one, numbered placeholders stay",
            {{"GameClient.WIN32.ArgTemplate", "{SUBSCRIPTION} {0} {2}"}, {"GameClient.ArgTemplate", "{1}"}},
            false, english, "Gold", "Gold {0} {2}", QStringList{"Gold", "{0}", "{2}"}},
        {"numbered only: no pre or post arguments",
            {{"GameClient.ArgTemplate", "{1}"}, {"GameClient.WIN32.Arg.additionalpreargs", "--pre"},
                {"GameClient.WIN32.Arg.additionalargs", "--post"}},
            false, english, "Gold", "10.0.0.1:9000", QStringList{"10.0.0.1:9000"}},
        {"pre and post arguments",
            {{"GameClient.WIN32.ArgTemplate", "{LOGIN}"},
                {"GameClient.WIN32.Arg.additionalpreargs", "--p1  --p2"},
                {"GameClient.WIN32.Arg.additionalargs", "--q1 --q2"}},
            false, english, "Gold", "--p1  --p2 10.0.0.1:9000 --q1 --q2",
            QStringList{"--p1", "--p2", "10.0.0.1:9000", "--q1", "--q2"}},
        {"pre arguments present but empty",
            {{"GameClient.WIN32.ArgTemplate", "{LOGIN}"}, {"GameClient.WIN32.Arg.additionalpreargs", ""}},
            false, english, "Gold", " 10.0.0.1:9000", QStringList{"10.0.0.1:9000"}},
        {"German: the language code", {{"GameClient.WIN32.ArgTemplate", "--language {LANG}"}}, false,
            QLocale(QLocale::German, QLocale::Germany), "Gold", "--language de",
            QStringList{"--language", "de"}},
        {"numbered German", {{"GameClient.ArgTemplate", "{4}"}}, false,
            QLocale(QLocale::German, QLocale::Germany), "Gold", "de", QStringList{"de"}},
        {"a value with blanks stays one argument",
            {{"GameClient.WIN32.ArgTemplate", "-a {SUBSCRIPTION} -h {LOGIN}"}}, false, english, "x --evil",
            "-a x --evil -h 10.0.0.1:9000", QStringList{"-a", "x --evil", "-h", "10.0.0.1:9000"}},
        {"an empty value leaves no empty argument",
            {{"GameClient.WIN32.ArgTemplate", "-a {SUBSCRIPTION} -h"}}, false, english, "", "-a  -h",
            QStringList{"-a", "-h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case brings its own TempConfig and resets the settings, so keys set in one
        // case are not meant to reach the next.
        LocalRig rig;
        rig.Set(c.values);
        if (c.withArgKeys)
            rig.Set(argKeys);
        // The locale is set after the rig is built, because the rig's constructor leaves the
        // locale alone and its destructor puts English back.
        LocaleManager::SetCurrentLocale(c.locale);
        rig.starter.m_strSubscriptionName = QString::fromUtf8(c.subscription);
        QString text;
        QStringList arguments;
        // The text and the list must agree, and GetClientStartupArgs must return the same text. A
        // successful build sends no signal at all.
        ASSERT_TRUE(rig.starter.BuildClientStartupArgs(text, arguments));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(rig.starter.GetClientStartupArgs(), c.text);
        EXPECT_TRUE(rig.log.Events().isEmpty());
    }

    // With no template key, the build fails and clears the stale text and list passed in. It
    // reports kNoTemplate as a failed start and also logs a warning.
    LocalRig rig;
    MessageRecorder messages;
    QString text = QStringLiteral("stale");
    QStringList arguments{QStringLiteral("stale")};
    EXPECT_FALSE(rig.starter.BuildClientStartupArgs(text, arguments));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(arguments.isEmpty());
    EXPECT_EQ(rig.log.Events(), Failed(kNoTemplate));
    EXPECT_TRUE(messages.Contains(QtWarningMsg,
        QStringLiteral(
            "GameClientStarter::GetClientStartupArgs - ERROR: Did not find gameclient arg template in "
            "remote launcher config!")));
}

TEST_F(GLSLaunch, FileNameTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> values;
        bool legacy;
        QString expected;
    };
    // The cases show the lookup order. WIN32.Filename comes first, or WIN32Legacy.Filename when
    // the legacy setting is on, then the plain Filename. An empty WIN32 value still wins over
    // Filename. Arguments after the name come back as part of the value.
    const Case cases[] = {
        {"the named key first",
            {{"GameClient.WIN32.Filename", "a.bin"}, {"GameClient.WIN32Legacy.Filename", "old.bin"},
                {"GameClient.Filename", "b.bin"}},
            false, QStringLiteral("a.bin")},
        {"the legacy key with the legacy setting",
            {{"GameClient.WIN32.Filename", "a.bin"}, {"GameClient.WIN32Legacy.Filename", "old.bin"},
                {"GameClient.Filename", "b.bin"}},
            true, QStringLiteral("old.bin")},
        {"only the plain key", {{"GameClient.Filename", "b.bin"}}, true, QStringLiteral("b.bin")},
        {"an empty value counts as present",
            {{"GameClient.WIN32.Filename", ""}, {"GameClient.Filename", "b.bin"}}, false, QString()},
        {"arguments after the name stay in the value",
            {{"GameClient.WIN32.Filename", "client --glsticketlifetime 7200"}}, false,
            QStringLiteral("client --glsticketlifetime 7200")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRig rig;
        rig.Set(c.values);
        // The legacy setting is set inside this case's rig, whose destructor resets it before the
        // next case.
        UserSettings::SetUseLegacyClient(c.legacy);
        EXPECT_EQ(rig.starter.GetClientStartupFilename(), c.expected);
        EXPECT_TRUE(rig.log.Events().isEmpty());
    }
    // With no file-name key, the result is empty and a failed start with kMissingName is reported.
    LocalRig rig;
    MessageRecorder messages;
    EXPECT_TRUE(rig.starter.GetClientStartupFilename().isEmpty());
    EXPECT_EQ(rig.log.Events(), Failed(kMissingName));
    EXPECT_TRUE(messages.Contains(QtWarningMsg,
        QStringLiteral(
            "GameClientStarter::GetClientStartupFilename - ERROR: Did not find gameclient filename in "
            "remote launcher config!")));
}

// --- Real starts against the operator's worlds ---------------------------------------------

const std::string kWorlds = R"([
    {"name": "Alpha", "order": 1, "chat_server_url": "chat.example:2900",
        "status": {"loginservers": ["10.0.0.1:9000"]}},
    {"name": "Beta", "order": 2, "chat_server_url": "chat.example:2901",
        "status": {"loginservers": ["10.0.0.2:9000"]}}])";

// The installation's own entries naming the game client: an authenticated
// origin, whatever the operator's transport.
std::string ClientKeys(const std::string& fileName = "nimraclient", bool withTemplate = true)
{
    std::string keys;
    // An empty fileName leaves the key out entirely, which MissingKeysStopTheStart uses for its
    // no-file-name case.
    if (!fileName.empty())
        keys += R"(<add key="GameClient.WIN32.Filename" value=")" + fileName + "\"/>\n";
    if (withTemplate)
        keys += R"(<add key="GameClient.WIN32.ArgTemplate" value=")" + kTemplate.toStdString() + "\"/>\n";
    return keys;
}

// The operator's worlds with Alpha's status read, a starter logged in to
// them (its members set as the login and the queue leave them) for world 0,
// the stand-in installed under the configured name, and the record path in
// the environment. CORVANE_PASSWORD holds a password, as for a restarted
// launcher.
struct LaunchRig {
    // services is declared first, so the install root read by the record variable already exists.
    // log connects to starter, which is declared before it.
    explicit LaunchRig(
        const std::string& localConfig = ClientKeys(), const std::string& subfolder = std::string())
        : services(Scenario(localConfig, subfolder)), log(starter)
    {
    }

    // An empty programSubfolder keeps the fixture's own program folder. RealStartOfTheStandIn
    // passes a folder name with blanks instead.
    static GameServicesScenario Scenario(const std::string& localConfig, const std::string& subfolder)
    {
        GameServicesScenario scenario;
        scenario.worlds = kWorlds;
        scenario.localConfig = localConfig;
        scenario.programSubfolder = subfolder;
        return scenario;
    }

    // Prepare must run before any start. It checks that the fixture came up and reads world 0's
    // status so Alpha counts as valid. It optionally installs the program and sets the members a
    // login would set. The chat server is left unset, because the start takes it from the world.
    void Prepare(bool installClient = true, const QString& subscription = QStringLiteral("Gold"))
    {
        ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
        ASSERT_TRUE(services.ApplyWorldStatus(0)) << services.Error().toStdString();
        if (installClient) {
            ASSERT_TRUE(GameClientStandIn::InstallAs(ClientPath()));
        }
        starter.m_strSubscriptionName = subscription;
        starter.m_strLoginServer = kLogin;
        starter.m_strTicket = kTicket;
        starter.m_nWorldIndex = 0;
    }

    // The installed program is always named kClient. Cases that add arguments to the file-name
    // value still put that name first.
    QString ClientPath() const { return services.ProgramDir() + QLatin1Char('/') + kClient; }
    // The GameClientStandIn program writes this file when it runs, finding its path through the
    // environment variable set below. Started checks only whether the file exists.
    QString RecordPath() { return services.Install().Root() + QStringLiteral("/record.json"); }
    bool Started() { return QFileInfo::exists(RecordPath()); }

    // Starts for world 0 and waits for the stand-in's record.
    void LaunchAndRecord(GameClientStandIn::Record& record)
    {
        // The old record and events are cleared first, so nothing left from an earlier start on
        // the same rig can pass for this one.
        QFile::remove(RecordPath());
        log.Clear();
        starter.StartClient_LaunchClient(0);
        // On a timeout, the events seen so far are printed to show where the start stopped.
        ASSERT_TRUE(GameClientStandIn::WaitForRecord(RecordPath(), record))
            << log.Events().join(" | ").toStdString();
    }

    GameServicesFixture services;
    // Both variables stay set for the rig's lifetime. The started program must see the record
    // path, but not CORVANE_PASSWORD or its value.
    ScopedEnv record{"ELD_TEST_GAME_CLIENT_RECORD", services.Install().Root().toStdString() + "/record.json"};
    ScopedEnv password{"CORVANE_PASSWORD", kPassword.toStdString()};
    GameClientStarter starter;
    StarterLog log;
};

// The texts that must never hold the ticket: every message, every signal's
// text, every box and file dialog.
void ExpectNoTicket(const MessageRecorder& messages, const StarterLog& log, const ScriptedPrompter& prompter)
{
    // Every message type is scanned, not only warnings. A debug line holding the ticket would also
    // fail.
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
        for (const QString& line : messages.Texts(type))
            EXPECT_FALSE(line.contains(kTicket)) << line.toStdString();
    for (const QString& event : log.Events())
        EXPECT_FALSE(event.contains(kTicket)) << event.toStdString();
    for (const auto& box : prompter.Boxes())
        EXPECT_FALSE(box.text.contains(kTicket));
}

QString SettingsFile(const TempInstall& install)
{
    // This searches the home folder and its subfolders and returns the first UserPreferences.ini
    // found. If there is none it returns an empty path, and the open in the test then fails.
    QDirIterator it(install.HomeDir(), {QStringLiteral("UserPreferences.ini")}, QDir::Files,
        QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

TEST_F(GLSLaunch, RealStartOfTheStandIn)
{
    struct Case {
        const char* name;
        std::string subfolder;
        std::string fileName;
        QStringList leading;
    };
    // The same start is run with a program folder whose name has blanks, and with arguments after
    // the name in the file-name value. Those arguments come before the template's in the record.
    const Case cases[] = {
        {"plain install folder", "", "nimraclient", {}},
        {"install folder with blanks", "game install folder", "nimraclient", {}},
        {"arguments in the file-name value", "", "nimraclient --glsticketlifetime 7200",
            {QStringLiteral("--glsticketlifetime"), QStringLiteral("7200")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig(ClientKeys(c.fileName), c.subfolder);
        // A subscription containing a blank checks that the value reaches the program as a single
        // argument.
        ASSERT_NO_FATAL_FAILURE(rig.Prepare(true, QStringLiteral("x --evil")));
        MessageRecorder messages(MessageRecorder::Forward::No);
        UserSettings::SetThrottleDownloadRate(77);
        GameClientStandIn::Record record;
        rig.starter.m_nWorldIndex = -1; // as after the queue of another run: any world may be given
        ASSERT_NO_FATAL_FAILURE(rig.LaunchAndRecord(record));

        EXPECT_EQ(record.arguments, c.leading + ExpectedArguments(QStringLiteral("x --evil")));
        // The ticket must appear exactly once: neither dropped nor repeated when the file-name
        // value carries arguments of its own.
        EXPECT_EQ(record.arguments.count(kTicket), 1);
        // The program runs in the program folder. Paths are compared in canonical form on both
        // sides.
        EXPECT_EQ(record.workingFolder, QFileInfo(rig.services.ProgramDir()).canonicalFilePath());
        EXPECT_FALSE(record.environment.contains(QStringLiteral("CORVANE_PASSWORD")));
        // HOME reaches the program unchanged while CORVANE_PASSWORD does not, so the started
        // program gets a filtered copy of the launcher's environment.
        EXPECT_EQ(record.environment.value(QStringLiteral("HOME")), qEnvironmentVariable("HOME"));
        // No variable may hold the password or the ticket, whatever its name.
        for (auto it = record.environment.begin(); it != record.environment.end(); ++it) {
            EXPECT_FALSE(it.value().contains(kPassword)) << it.key().toStdString();
            EXPECT_FALSE(it.value().contains(kTicket)) << it.key().toStdString();
        }
        EXPECT_EQ(rig.log.Events(), kStartEvents + kDoneEvents);
        // Although m_nWorldIndex was -1 before the call, the start takes Alpha's chat server and
        // records world 0 as the chosen world.
        EXPECT_EQ(rig.starter.m_strChatServer, kChat);
        EXPECT_EQ(rig.starter.m_nWorldIndex, 0);
        // Saved by the start itself: no event loop ran between the setter
        // and the start that could have written the file.
        QFile settings(SettingsFile(rig.services.Install()));
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly)) << settings.fileName().toStdString();
        EXPECT_TRUE(settings.readAll().contains("ThrottleDownloadRate=77"));
        ExpectNoTicket(messages, rig.log, m_prompter);
    }
}

TEST_F(GLSLaunch, ResetGraphicsAndTransmogrify)
{
    LaunchRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Prepare());
    struct Case {
        const char* name;
        bool resetFlag;
        QMessageBox::StandardButton answer;
        const char* resetArg;
        const char* transmogrify;
        QStringList extra;
    };
    // The reset argument is split on blanks and added only after a Yes; an empty value adds
    // nothing even then. A transmogrify account adds --transmogrify and the name as one argument,
    // after any reset argument.
    const Case cases[] = {
        {"flag off: no question", false, QMessageBox::NoButton, "--resetgraphics", "", {}},
        {"No", true, QMessageBox::No, "--resetgraphics", "", {}},
        {"Yes", true, QMessageBox::Yes, "--resetgraphics --hard", "",
            {QStringLiteral("--resetgraphics"), QStringLiteral("--hard")}},
        {"Yes with an empty value", true, QMessageBox::Yes, "", "", {}},
        {"transmogrify", false, QMessageBox::NoButton, "", "Old Friend",
            {QStringLiteral("--transmogrify"), QStringLiteral("Old Friend")}},
        {"Yes and transmogrify", true, QMessageBox::Yes, "--resetgraphics", "alt",
            {QStringLiteral("--resetgraphics"), QStringLiteral("--transmogrify"), QStringLiteral("alt")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three inputs are set on every pass, because the same rig and the shared settings
        // carry over from the previous case.
        UserSettings::SetResetGraphics(c.resetFlag);
        Config::SetValue(QStringLiteral("GameClient.ResetGraphicsArg"), QString::fromUtf8(c.resetArg), false);
        Config::SetTransmogrifyAccount(QString::fromUtf8(c.transmogrify));
        // Boxes are counted before and after each start, because the prompter's list grows across
        // cases.
        const size_t boxes = m_prompter.Boxes().size();
        // An answer is queued only when the reset flag makes the starter ask its question.
        if (c.answer != QMessageBox::NoButton)
            m_prompter.AnswerNextBox(c.answer);
        GameClientStandIn::Record record;
        ASSERT_NO_FATAL_FAILURE(rig.LaunchAndRecord(record));
        EXPECT_EQ(record.arguments, ExpectedArguments(QStringLiteral("Gold")) + c.extra);
        EXPECT_EQ(rig.log.Events(), kStartEvents + kDoneEvents);
        ASSERT_EQ(m_prompter.Boxes().size(), boxes + (c.resetFlag ? 1 : 0));
        if (c.resetFlag) {
            const Prompter::Box& box = m_prompter.Boxes().back();
            EXPECT_EQ(box.icon, QMessageBox::Warning);
            EXPECT_EQ(box.title, QStringLiteral("Warning"));
            EXPECT_EQ(box.text,
                QStringLiteral("Are you sure you want to reset your game graphics settings to defaults?"));
            EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
            // No default button is set, so the box has neither Yes nor No preselected.
            EXPECT_EQ(box.defaultButton, QMessageBox::NoButton);
        }
        EXPECT_EQ(UserSettings::GetResetGraphics(), c.resetFlag) << "the flag is not changed here";
    }
    // The transmogrify account is cleared at the end, because the last case leaves it set to
    // "alt".
    Config::SetTransmogrifyAccount(QString());
}

TEST_F(GLSLaunch, FallbackAsksForTheExecutable)
{
    struct Case {
        const char* name;
        bool folderInPlace; // a folder where the client should be; else nothing
    };
    // Either an empty place or a folder at ClientPath makes the first start fail, which leads the
    // starter to ask for the executable.
    for (const Case& c : {Case{"client missing", false}, Case{"a folder in place of the client", true}}) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Prepare(false));
        if (c.folderInPlace) {
            ASSERT_TRUE(QDir().mkpath(rig.ClientPath()));
        }
        // The chosen program lies outside the program folder, under a path with blanks. It must
        // still run with the program folder as its working folder.
        const QString elsewhere = rig.services.Install().Root() + QStringLiteral("/chosen by player/client");
        ASSERT_TRUE(GameClientStandIn::InstallAs(elsewhere));
        MessageRecorder messages;
        const size_t files = m_prompter.FileRequests().size();

        // The answer is queued before the start, so the file dialog opened during the start
        // receives it.
        m_prompter.AnswerNextFile(elsewhere);
        GameClientStandIn::Record record;
        ASSERT_NO_FATAL_FAILURE(rig.LaunchAndRecord(record));
        EXPECT_EQ(record.arguments, ExpectedArguments(QStringLiteral("Gold")));
        EXPECT_EQ(record.workingFolder, QFileInfo(rig.services.ProgramDir()).canonicalFilePath());
        EXPECT_EQ(rig.log.Events(), kStartEvents + kDoneEvents);
        // There is exactly one file request for this failing start, and it asks to open an
        // existing file.
        ASSERT_EQ(m_prompter.FileRequests().size(), files + 1);
        EXPECT_EQ(
            m_prompter.FileRequests().back().caption, QStringLiteral("Where is the game client executable?"));
        EXPECT_EQ(m_prompter.FileRequests().back().kind, Prompter::FileKind::OpenFile);
        EXPECT_TRUE(messages.Contains(QtWarningMsg,
            QStringLiteral("GameClientStarter::StartClient_LaunchClient - Failed to start the client!  "
                           "(gameClientPath: ") +
                rig.ClientPath() + QLatin1Char(')')));
        EXPECT_TRUE(
            messages.Contains(QtWarningMsg, QStringLiteral("\t --> Asking user for client location.")));

        // Cancelled: the failure with an empty path and the ticket hidden;
        // the earlier choice is not kept.
        QFile::remove(rig.RecordPath());
        rig.log.Clear();
        rig.starter.StartClient_LaunchClient(0);
        EXPECT_FALSE(rig.Started());
        // Even when cancelled, the start reports a single outcome. The failure shows the empty
        // path and "[hidden]" where the ticket would be. A second file request proves the earlier
        // answer was not reused.
        const QString failure =
            QStringLiteral("Failed to start client\n\t[gameClientPath: ]\n\t[strArgs: -a Gold -h "
                           "10.0.0.1:9000 --glsticketdirect [hidden] --chatserver "
                           "chat.example:2900 --language English]\n");
        EXPECT_EQ(rig.log.Events(), kStartEvents + Failed(failure));
        EXPECT_EQ(rig.log.Launches(), 1);
        EXPECT_EQ(m_prompter.FileRequests().size(), files + 2);
        EXPECT_TRUE(messages.Contains(QtWarningMsg,
            QStringLiteral(
                "GameClientStarter::StartClient_LaunchClient - Failed to start the client AGAIN!\n")));
        ExpectNoTicket(messages, rig.log, m_prompter);

        // A chosen file that does not start either.
        m_prompter.AnswerNextFile(rig.services.Install().Root() + QStringLiteral("/no such client"));
        rig.log.Clear();
        rig.starter.StartClient_LaunchClient(0);
        // A chosen path that does not start still gives one outcome, closing with the step 5
        // failure.
        EXPECT_EQ(rig.log.Launches(), 1);
        EXPECT_TRUE(rig.log.Events().last() == QStringLiteral("progress 5: Failed To Launch Client!"));
        EXPECT_FALSE(rig.Started());
    }
}

TEST_F(GLSLaunch, RefusedProgramNames)
{
    LaunchRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Prepare());
    // Two links lead out of the program folder: one directly to a program outside, and one to an
    // outside folder under sub. Both must be refused even though neither name contains "..".
    const QString outside = rig.services.Install().Root() + QStringLiteral("/outside/client");
    ASSERT_TRUE(GameClientStandIn::InstallAs(outside));
    ASSERT_TRUE(QFile::link(outside, rig.services.ProgramDir() + QStringLiteral("/linked")));
    ASSERT_TRUE(QDir().mkpath(rig.services.ProgramDir() + QStringLiteral("/sub")));
    ASSERT_TRUE(QFile::link(rig.services.Install().Root() + QStringLiteral("/outside"),
        rig.services.ProgramDir() + QStringLiteral("/sub/out")));
    // Every name here is refused before anything starts and before any file dialog. The list
    // covers parent-folder steps, an absolute path, a control character, links resolving outside,
    // arguments after an outside path, and an empty value. An empty value still counts as present,
    // so it gives kInvalidName rather than kMissingName.
    const QString names[] = {
        QStringLiteral("../x"),
        QStringLiteral("/bin/sh"),
        QStringLiteral("a/../../x"),
        QStringLiteral("nimra\x01") + kClient,
        QStringLiteral("linked"),
        QStringLiteral("sub/out/client"),
        QStringLiteral("../outside/client --glsticketlifetime 1"),
        QString(),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        Config::SetValue(QStringLiteral("GameClient.WIN32.Filename"), name, false);
        QFile::remove(rig.RecordPath());
        rig.log.Clear();
        rig.starter.StartClient_LaunchClient(0);
        EXPECT_EQ(rig.log.Events(), kStartEvents + Failed(kInvalidName));
        EXPECT_TRUE(m_prompter.FileRequests().empty());
        // WaitUntil polls for a short while (200) in case the program started late. A record
        // appearing would fail the case.
        EXPECT_FALSE(WaitUntil([&] { return rig.Started(); }, 200));
    }
}

TEST_F(GLSLaunch, MissingKeysStopTheStart)
{
    struct Case {
        const char* name;
        std::string config;
        QString failure;
    };
    // A missing key stops the start after step 4, before any program or file dialog, with a single
    // ClientLaunched carrying the matching text.
    const Case cases[] = {
        {"no file-name key", ClientKeys(""), kMissingName},
        {"no template key", ClientKeys("nimraclient", false), kNoTemplate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig(c.config);
        ASSERT_NO_FATAL_FAILURE(rig.Prepare());
        rig.starter.StartClient_LaunchClient(0);
        EXPECT_EQ(rig.log.Events(), kStartEvents + Failed(c.failure));
        EXPECT_EQ(rig.log.Launches(), 1);
        EXPECT_TRUE(m_prompter.FileRequests().empty());
        EXPECT_FALSE(WaitUntil([&] { return rig.Started(); }, 200));
    }
}

// --- Assertions: last in the program, by direct calls only (the assertion's
// quit request outlives the case) ---------------------------------------------------------

TEST(GLSLaunchAssertions, BrokenWorldChoiceStartsNothing)
{
    // This test has no fixture, so it calls TestApplication itself.
    TestApplication();
    LaunchRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Prepare());
    // The test uses its own prompter, told through ExpectErrorBoxes to accept one error box per
    // case.
    ScriptedPrompter prompter;
    struct Case {
        const char* name;
        int chosen; // m_nWorldIndex before the call
        int given;
        QStringList events;
    };
    // Giving a world other than the chosen one shows the error box without any event. With no
    // world chosen (-1), step 4 is reported before the box for an unread, missing or negative
    // world.
    const Case cases[] = {
        {"another world than the chosen one", 0, 1, {}},
        {"a world without valid status", -1, 1, kStartEvents}, // Beta's status was never read
        {"no such world", -1, 7, kStartEvents},
        {"a negative index", -1, -3, kStartEvents},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t boxes = prompter.Boxes().size();
        prompter.ExpectErrorBoxes(1);
        rig.log.Clear();
        rig.starter.m_nWorldIndex = c.chosen;
        rig.starter.StartClient_LaunchClient(c.given);
        // Each case must add exactly one box, titled "Error", and must never start the program.
        ASSERT_EQ(prompter.Boxes().size(), boxes + 1);
        EXPECT_EQ(prompter.Boxes().back().title, QStringLiteral("Error"));
        EXPECT_EQ(rig.log.Events(), c.events);
        EXPECT_FALSE(rig.Started());
    }
}

} // namespace

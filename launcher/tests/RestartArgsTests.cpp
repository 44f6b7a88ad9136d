// The restart: the pure argument builder from a table, then the real
// LauncherMain body and main window in-process, with a recording detached
// starter.

#include "PatchFlowTestAccess.h"
#include "RawDownloadFlowTestAccess.h"
#include "ScriptedPrompter.h"
#include "TempInstall.h"
#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LaunchCredentials.h"
#include "core/UserSettings.h"
#include "patching/PatchFlow.h"
#include "patching/RawDownloadFlow.h"
#include "services/GameClientStarter.h"

#include <platform/CommandLine.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Each row feeds an argument list and a RestartState to BuildRestartArguments and compares the
// result. For example, in "-username last", {"-x", "-username"} gives {"-x", "-nosplash"}: the
// trailing "-username" has no value but is still dropped, and "-nosplash" is added once.
TEST(RestartArguments, Table)
{
    struct Case {
        const char* name;
        QStringList arguments;
        RestartState state;
        QStringList expected;
    };
    RestartState loggedInBob;
    loggedInBob.loggedIn = true;
    loggedInBob.userName = QStringLiteral("bob");
    RestartState patchedSameLocale;
    patchedSameLocale.patchDone = true;
    patchedSameLocale.localeUnchanged = true;
    RestartState patchedOtherLocale;
    patchedOtherLocale.patchDone = true;
    RestartState sameLocaleNotPatched;
    sameLocaleNotPatched.localeUnchanged = true;
    // Starts as a copy of loggedInBob, so the last row also carries "-username bob" next to every
    // other condition.
    RestartState everything = loggedInBob;
    everything.rawDownloadComplete = true;
    everything.patchDone = true;
    everything.localeUnchanged = true;
    everything.datRepairRequested = true;

    // Matching is case-sensitive ("-DisablePatch", "-Password" and "-NOSPLASH" stay as given).
    // "-disablepatch" is added only when patchDone and localeUnchanged are both set. In the last
    // row the kept words come first, then "-nosplash", the login, "-skiprawdownload" and
    // "-disablepatch", with "-deletedats" always last.
    const Case cases[] = {
        {"repeated -nosplash", {"-nosplash", "-nosplash"}, {}, {"-nosplash"}},
        {"-username last", {"-x", "-username"}, {}, {"-x", "-nosplash"}},
        {"credentials replaced by the login", {"-password", "pw", "-username", "bob"}, loggedInBob,
            {"-nosplash", "-username", "bob"}},
        {"removal is exact", {"-DisablePatch", "-Password", "x", "-NOSPLASH"}, {},
            {"-DisablePatch", "-Password", "x", "-NOSPLASH", "-nosplash"}},
        {"one-shot options dropped", {"-disablepatch", "-steam", "-skiprawdownload", "-deletedats"}, {},
            {"-steam", "-nosplash"}},
        {"every occurrence with its value", {"-username", "a", "-z", "-username", "b", "-password"}, {},
            {"-z", "-nosplash"}},
        {"patched, same locale", {}, patchedSameLocale, {"-nosplash", "-disablepatch"}},
        {"patched, locale changed", {}, patchedOtherLocale, {"-nosplash"}},
        {"same locale, not patched", {}, sameLocaleNotPatched, {"-nosplash"}},
        {"all conditions, -deletedats last", {"-steam", "-deletedats"}, everything,
            {"-steam", "-nosplash", "-username", "bob", "-skiprawdownload", "-disablepatch", "-deletedats"}},
    };
    // The row name is streamed into the failure message so a mismatch names its case.
    for (const Case& c : cases)
        EXPECT_EQ(BuildRestartArguments(c.arguments, c.state), c.expected) << c.name;
}

// What the recording starter saw.
struct Start {
    QString program;
    QStringList arguments;
    // Left empty when the environment handed to the child lacks the password variable.
    std::optional<QString> childPassword;
    // Read from this process at the moment of the start, to show the password reached only the
    // child's environment.
    bool parentHadPassword = false;
};

// Runs the real LauncherMain in this process. The startDetached seam records the restart instead
// of starting a process, and patcherCreated lets each test prepare the window before the loop
// ends.
class InProcessRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        // TearDown restores this, so a directory change made during the run does not reach later
        // tests.
        m_oldCurrent = QDir::currentPath();
        // The player settings of this test's HOME.
        UserSettings::ResetForTest();
        // Gives a known starting locale. A test that changes it during the run makes the restart
        // treat the locale as changed.
        UserSettings::SetLastLocale(QStringLiteral("en"));
    }
    void TearDown() override
    {
        UserSettings::ResetForTest();
        QDir::setCurrent(m_oldCurrent);
        // Keeps a password variable set by one test from reaching the next.
        unsetenv(LaunchCredentials::kPasswordVariable);
    }

    // Runs LauncherMain with these arguments from the temporary install
    // (or `programFolder`); `setup` gets the main window once it exists.
    int Run(const std::vector<std::string>& arguments, std::function<void(Patcher&)> setup,
        const QString& programFolder = QString())
    {
        // The arguments are held in a member so the argv pointers stay valid through LauncherMain
        // and afterwards. Tests read the blanked words here after the run.
        m_argvStorage = {"launcher_restart_args_tests"};
        m_argvStorage.insert(m_argvStorage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : m_argvStorage)
            argv.push_back(argument.data());
        // argv ends with a null pointer as in C; argc counts only the real words.
        argv.push_back(nullptr);
        int argc = static_cast<int>(m_argvStorage.size());

        LauncherSeams seams;
        seams.startDetached = [this](const QString& program, const QStringList& args,
                                  const QProcessEnvironment& environment) {
            Start start;
            start.program = program;
            start.arguments = args;
            const QString name = QString::fromLatin1(LaunchCredentials::kPasswordVariable);
            if (environment.contains(name))
                start.childPassword = environment.value(name);
            // std::getenv is read at the time of the call, not at set-up.
            start.parentHadPassword = std::getenv(LaunchCredentials::kPasswordVariable) != nullptr;
            m_starts.push_back(start);
            // Returning true reports the start as done, so LauncherMain sees a successful restart.
            return true;
        };
        seams.patcherCreated = std::move(setup);
        // An empty folder means the temporary install; a test passes its own folder to make
        // initialization fail.
        seams.programFolder = programFolder.isEmpty() ? m_install.InstallDir() : programFolder;
        return LauncherMain(argc, argv.data(), seams);
    }

    QByteArray LogText() const
    {
        return m_install.ReadFile(m_install.LogDir() + QStringLiteral("/NimraLauncher.log"));
    }

    // The restart is expected to start this very test binary, resolved through /proc/self/exe.
    static QString OwnProgram() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

    // What this run's main window has reached by the time the loop ends.
    static void LoggedIn(Patcher& patcher, const QString& user, const QString& password)
    {
        // Sets the starter's authenticated flag and the login fields directly, as a finished login
        // would leave them.
        patcher.m_pGameClientStarter->m_bAuthenticated = true;
        patcher.m_pUI->comboUsername->setEditText(user);
        patcher.m_pUI->txtPassword->setText(password);
    }
    static void Patched(Patcher& patcher)
    {
        // The new flow is parented to the window and forced to Done, so the restart sees a
        // finished patch.
        patcher.m_pPatchFlow = new PatchFlow(&patcher);
        PatchFlowTestAccess::SetProgress(*patcher.m_pPatchFlow, PatchFlow::PatchFlow_Done);
    }
    static void RawDownloaded(Patcher& patcher)
    {
        patcher.m_pRawDownloadFlow = new RawDownloadFlow(&patcher);
        RawDownloadFlowTestAccess::SetProgress(*patcher.m_pRawDownloadFlow, RDFProgress_Complete);
    }

    TempInstall m_install{TempInstall::Binary::None};
    // Answers the first run's question.
    ScriptedPrompter m_prompter;
    QString m_oldCurrent;
    std::vector<std::string> m_argvStorage;
    std::vector<Start> m_starts;
};

// A launcher the self-patcher restarts gets the password the way the self
// patch got it: the hand-over word after "-password" on its command line,
// the value in a sealed file at the descriptor the variable names. Capture
// takes the value from there (the variable and the file gone after), and
// the word blanked like any password; the word without its value, or values
// that do not match the words, give no password (never the word itself).
TEST(LaunchCredentialsCapture, AHandedOverPasswordComesFromItsFile)
{
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        // An empty list means nothing is sealed and the handed-secrets variable stays unset.
        std::vector<std::string> handed; // none: nothing handed over
        std::optional<QString> password;
    } rows[] = {
        {"the word and its value", {"-username", "bob", "-password", platform::kHandedOverSecret},
            {"hunter 2"}, QStringLiteral("hunter 2")},
        {"typed by hand", {"-password", "typed"}, {}, QStringLiteral("typed")},
        {"the word without a value", {"-password", platform::kHandedOverSecret}, {}, std::nullopt},
        {"more values than words", {"-password", platform::kHandedOverSecret}, {"a", "b"}, std::nullopt},
        {"a value and no word", {"-password", "typed"}, {"a"}, QStringLiteral("typed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> storage{"NimraLauncher"};
        storage.insert(storage.end(), row.arguments.begin(), row.arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int fd = -1;
        if (!row.handed.empty()) {
            // The descriptor of the sealed file is published through the variable, as a restarting
            // parent would.
            fd = platform::SealHandedSecrets(row.handed);
            ASSERT_GE(fd, 0);
            setenv(platform::kHandedSecretsVariable, std::to_string(fd).c_str(), 1);
        }
        LaunchCredentials::Capture(static_cast<int>(storage.size()), argv.data());
        // Capture removes the variable in every row, even when nothing was handed over.
        EXPECT_EQ(std::getenv(platform::kHandedSecretsVariable), nullptr);
        if (fd >= 0) {
            // F_GETFD fails with -1 on a closed descriptor.
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file is closed once taken";
        }
        const QString password = LaunchCredentials::CommandLinePassword();
        // A row without a password expects a null QString, not an empty one.
        EXPECT_EQ(password.isNull(), !row.password.has_value());
        if (row.password) {
            EXPECT_EQ(password, *row.password);
        }
        // storage[i] is row.arguments[i - 1], so this checks the word that follows "-password" in
        // argv.
        for (size_t i = 1; i + 1 < storage.size(); ++i) {
            if (row.arguments[i - 1] == "-password") {
                EXPECT_EQ(std::string(storage[i + 1].c_str()), std::string()) << "blanked in argv";
            }
        }
    }
}

TEST_F(InProcessRestart, LoggedInRestartHandsThePasswordOnlyToTheChild)
{
    // An environment password as well, to show that both sources are captured and that neither is
    // passed on.
    setenv(LaunchCredentials::kPasswordVariable, "env-pw", 1);
    bool steam = false;
    QStringList fieldsAtStart;
    const int result =
        Run({"-password", "cmdline-pw", "-username", "old", "-steam", "-nosplash", "-nosplash"},
            [&steam, &fieldsAtStart](Patcher& patcher) {
                steam = patcher.IsSteam();
                // A zero-delay timer runs only once the event loop is running, after start-up has
                // filled the login page.
                QTimer::singleShot(0, [&patcher, &fieldsAtStart] {
                    fieldsAtStart = QStringList{patcher.UserNameText(), patcher.PasswordText()};
                    LoggedIn(patcher, QStringLiteral("bob"), QStringLiteral("field-pw"));
                    Patched(patcher);
                    RawDownloaded(patcher);
                    // kRestartExitCode is the code that makes LauncherMain start the restart;
                    // LauncherMain itself still returns 0.
                    QCoreApplication::exit(kRestartExitCode);
                });
            });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(steam);
    // The start-up filled the login page from the command line.
    EXPECT_EQ(fieldsAtStart, (QStringList{"old", "cmdline-pw"}));

    ASSERT_EQ(m_starts.size(), 1u);
    EXPECT_EQ(m_starts[0].program, OwnProgram());
    EXPECT_EQ(m_starts[0].arguments,
        (QStringList{"-steam", "-nosplash", "-username", "bob", "-skiprawdownload", "-disablepatch"}));
    EXPECT_EQ(m_starts[0].childPassword, std::optional<QString>(QStringLiteral("field-pw")));
    EXPECT_FALSE(m_starts[0].parentHadPassword)
        << "the password is never put into this process's environment";
    EXPECT_EQ(std::getenv(LaunchCredentials::kPasswordVariable), nullptr);

    // Both incoming passwords were captured and wiped at start-up.
    EXPECT_EQ(LaunchCredentials::EnvironmentPassword(), QStringLiteral("env-pw"));
    EXPECT_EQ(LaunchCredentials::CommandLinePassword(), QStringLiteral("cmdline-pw"));
    // m_argvStorage[2] held "cmdline-pw", ten bytes, so it must now be ten NUL bytes.
    EXPECT_EQ(m_argvStorage[2], std::string(10, '\0')) << "the -password value is blanked in argv";
    for (const char* secret : {"env-pw", "cmdline-pw", "field-pw"})
        EXPECT_FALSE(LogText().contains(secret)) << secret;
}

TEST_F(InProcessRestart, RestartWithoutLoginLeavesThePasswordAlone)
{
    const int result = Run({"-DELETEDATS", "-skiprawdownload"}, [](Patcher& patcher) {
        QTimer::singleShot(0, [&patcher] {
            Patched(patcher);
            patcher.m_pUI->comboUsername->setEditText(QStringLiteral("typed but not logged in"));
            // A changed locale means no "-disablepatch", even though the patch finished.
            UserSettings::SetLastLocale(QStringLiteral("de"));
            Config::SetDatRepairRequested();
            QCoreApplication::exit(kRestartExitCode);
        });
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(m_starts.size(), 1u);
    // Locale changed: patch again. Dat repair asked for: repeat it.
    EXPECT_EQ(m_starts[0].arguments, (QStringList{"-DELETEDATS", "-nosplash", "-deletedats"}));
    // The name was typed but the starter never authenticated, so no password is handed on.
    EXPECT_FALSE(m_starts[0].childPassword.has_value());
}

TEST_F(InProcessRestart, OtherExitCodesStartNothing)
{
    const int result = Run({}, [](Patcher& patcher) {
        QTimer::singleShot(0, [&patcher] {
            LoggedIn(patcher, QStringLiteral("bob"), QStringLiteral("pw"));
            // An exit code other than kRestartExitCode ends the run without a restart, even when
            // logged in.
            QCoreApplication::exit(0);
        });
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(m_starts.empty());
}

TEST_F(InProcessRestart, FailedInitializeRunsNoLoopAndNoRestart)
{
    // A program folder without a configuration.
    const QString empty = m_install.Root() + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    bool loopRan = false;
    const int result = Run(
        {"-nosplash"},
        [&loopRan](Patcher&) {
            QTimer::singleShot(0, [&loopRan] {
                loopRan = true;
                QCoreApplication::exit(kRestartExitCode);
            });
        },
        empty);
    EXPECT_EQ(result, 0);
    // The loop never ran, so the timer never fired and no restart exit code was set.
    EXPECT_FALSE(loopRan);
    EXPECT_TRUE(m_starts.empty());
    // The failure reaches the player as exactly one message box through the scripted prompter.
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].text, QStringLiteral("Failed to load configuration!"));
}

} // namespace

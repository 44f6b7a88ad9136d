// The restart: the started launcher's argv, session and environment; the
// fall-back launcher and its search; the running-launcher test; the
// expansion of environment references; the status window.
#include "Renewer.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace renewer_test;

class RestartTest : public RunFixture {
protected:
    RestartTest() : RunFixture("app folder") { }

    std::string Head(const std::string& pid = kNoSuchPid) const
    {
        return pid + " \"" + m_patch.string() + "\" \"" + m_app.string() + "\" \"" + m_backup.string() +
            "\" 0";
    }

    int Run(const std::string& line)
    {
        RecordedSleeps sleeps;
        return Library().RenewerW(nullptr, nullptr, Utf16(line).c_str(), 1);
    }
};

TEST_F(RestartTest, PostCommandGetsOneArgvElementPerArgumentAndRunsDetached)
{
    const fs::path launcher = m_app / "NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    ScopedEnv home("ELD_TEST_EXPANDED", "expanded value");
    const std::string line = Head() + " \"" + launcher.string() +
        "\" \"-config\" \"/some folder/launcher.ini\" \"two  blanks\" \"%ELD_TEST_EXPANDED%\"";
    EXPECT_EQ(Run(line), 1);
    const std::optional<LauncherRecord> launched = Launched();
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->argv,
        (std::vector<std::string>{
            launcher.string(), "-config", "/some folder/launcher.ini", "two  blanks", "expanded value"}));
    EXPECT_EQ(launched->sid, launched->pid) << "the launcher is not in a session of its own";
    EXPECT_EQ(launched->result, "0x00000000");
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Executing post patch command: " + launcher.string() +
                  " \"-config\" \"/some folder/launcher.ini\" \"two  blanks\" \"expanded value\"\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\n======= Self Patch Complete "), std::string::npos);
}

// Post arguments as the command line gives them, and the launcher's argv:
// each argument is expanded on its own, so a lone '%' stays inside its
// quotes. Before, the whole text was expanded at once and "a%" before more
// arguments left an unmatched quote: the restart was refused with error 87.
TEST_F(RestartTest, PostArgumentsKeepTheirQuotingWholeAfterExpansion)
{
    const fs::path launcher = m_app / "NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    ScopedEnv var("ELD_X", "x value");
    ScopedEnv unset("ELD_UNSET", nullptr);
    const struct {
        const char* arguments;
        std::vector<std::string> argv;
        const char* shown;
    } cases[] = {
        {R"("%%" "%ELD_UNSET%x" "a%")", {"%", "x", "a"}, R"("%" "x" "a")"},
        {R"("a%" "-b")", {"a", "-b"}, R"("a" "-b")"},
        {R"("%ELD_X" "%ELD_X%" "-c")", {"x value", "x value", "-c"}, R"("x value" "x value" "-c")"},
        {R"("50%" "%ELD_UNSET%" "last")", {"50", "last"}, R"("50" "last")"},
        {R"("%")", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        ClearLog();
        fs::remove(m_launcherRecord);
        EXPECT_EQ(Run(Head() + " \"" + launcher.string() + "\" " + c.arguments), 1);
        const std::optional<LauncherRecord> launched = Launched();
        ASSERT_TRUE(launched);
        std::vector<std::string> argv{launcher.string()};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        EXPECT_EQ(launched->argv, argv);
        const std::string log = ReadLog();
        EXPECT_NE(log.find("Executing post patch command: " + launcher.string() + " " + c.shown + "\n"),
            std::string::npos)
            << log;
    }
}

TEST_F(RestartTest, EmptyPostCommandFetchesTheLauncherFromTheBackupFolder)
{
    fs::copy_file(FAKE_LAUNCHER, m_backup / "NimraLauncher");
    const fs::path installed = m_app / "NimraLauncher";
    // "--flag" names no file and the parent is gone: the command is empty.
    EXPECT_EQ(Run(Head() + " --flag"), 1);
    const std::string log = ReadLog();
    const std::string expected = "<" + installed.string() +
        "> not found! Looking for CorvaneLauncher.exe in <" + m_patch.string() + ">\n<" + installed.string() +
        "> not found! Looking for CorvaneLauncher.exe in <" + m_backup.string() + ">\nFound <" +
        (m_backup / "NimraLauncher").string() + "> copying it to <" + installed.string() +
        ">\nExecuting post patch command: " + installed.string() + " \"--flag\"\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_TRUE(fs::is_regular_file(installed));
    EXPECT_TRUE(fs::exists(m_backup / "NimraLauncher")) << "copied, not moved";
    const std::optional<LauncherRecord> launched = Launched();
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->argv, (std::vector<std::string>{installed.string(), "--flag"}));
}

TEST_F(RestartTest, NoLauncherAnywhereFailsWithTheBox)
{
    EXPECT_EQ(Run(Head() + " --flag"), 0);
    const std::string installed = (m_app / "NimraLauncher").string();
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Could not find an executable anywhere!Executing post patch command: " + installed +
                  " \"--flag\"\nFailed to launch post patch command, HResult: 0x80070002, error 2 "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\n======= Self Patch Failed "), std::string::npos);
    const std::vector<std::string> ui = RecordLines(m_uiRecord);
    ASSERT_EQ(ui.size(), 1u);
    const testsupport::JsonValue box = testsupport::JsonValue::Parse(ui[0]);
    EXPECT_EQ(box["title"].AsString(), "Renewer");
    EXPECT_EQ(box["text"].AsString().rfind("Failed to restart the launcher, error 2: ", 0), 0u);
    EXPECT_FALSE(fs::exists(m_launcherRecord));
}

// A launcher already running from the post command's real path is not
// started again; one of the same name elsewhere does not count; a running
// launcher whose file was replaced (its /proc link ends in " (deleted)")
// still counts.
TEST_F(RestartTest, RunningLauncherIsNotStartedAgain)
{
    const fs::path launcher = m_app / "NimraLauncher";
    const fs::path elsewhere = m_tree / "elsewhere/NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(FAKE_LAUNCHER, elsewhere);

    struct RunningCase {
        const char* name;
        fs::path running;
        bool replaceRunningFile;
        bool started;
    };
    const RunningCase cases[] = {
        {"same path", launcher, false, false},
        {"same name in another folder", elsewhere, false, true},
        {"same path, file replaced while it runs", launcher, true, false},
    };
    for (const RunningCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Killed however the case ends: the destructor alone would wait for the staying launcher.
        auto stop = [](testsupport::ChildProcess* p) {
            p->Kill(SIGTERM);
            delete p;
        };
        std::unique_ptr<testsupport::ChildProcess, decltype(stop)> running(nullptr, stop);
        {
            ScopedEnv stay("FAKE_LAUNCHER_STAY", "1");
            ScopedEnv record("FAKE_LAUNCHER_RECORD", (m_tree / "running.txt").string());
            running.reset(new testsupport::ChildProcess({c.running.string()}));
            ASSERT_TRUE(running->Started());
            ASSERT_TRUE(WaitForLauncherRecord(m_tree / "running.txt"));
            fs::remove(m_tree / "running.txt");
        }
        if (c.replaceRunningFile) {
            fs::copy_file(FAKE_LAUNCHER, m_tree / "replacement");
            fs::rename(m_tree / "replacement", launcher);
        }
        // Through a link to the folder: the comparison is by real path.
        fs::create_directory_symlink(m_app, m_tree / "app link");
        EXPECT_EQ(Run(Head() + " \"" + (m_tree / "app link/NimraLauncher").string() + "\""), 1);
        fs::remove(m_tree / "app link");
        const std::string log = ReadLog();
        EXPECT_EQ(log.find("A launcher is already running\n") == std::string::npos, c.started) << log;
        EXPECT_EQ(log.find("Executing post patch command") != std::string::npos, c.started) << log;
        if (c.started) {
            const std::optional<LauncherRecord> launched = Launched();
            ASSERT_TRUE(launched);
            EXPECT_EQ(launched->argv[0], (m_tree / "app link/NimraLauncher").string());
            fs::remove(m_launcherRecord);
        }
        running.reset();
    }
}

// The self-patcher runs inside the host program; a post command through the
// same host must not find the self-patcher's own process and skip the start.
TEST(RenewerLauncherCheck, TheOwnProcessIsNoRunningLauncher)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    CoreWString command;
    ASSERT_TRUE(command.AssignFromNarrow(self.c_str()));
    EXPECT_FALSE(isLauncherRunning(command));
}

TEST(RenewerExpand, EnvironmentReferenceTable)
{
    TempTree tree;
    const fs::path log = tree / "Renewer.log";
    RenewerSetLogPath(log.string());
    ScopedEnv var("ELD_X", "value");
    ScopedEnv rest("ELD_REST", "tail value");
    ScopedEnv unset("ELD_UNSET", nullptr);
    ScopedEnv nested("ELD_NESTED", "<%ELD_X%>");
    ScopedEnv self("ELD_SELF", "%ELD_SELF%x");
    ScopedEnv big("ELD_BIG", "%ELD_BIG%" + std::string(20000, 'y'));

    struct ExpandCase {
        const char* name;
        std::string text;
        std::string expected;
        size_t stopLines;
    };
    const ExpandCase cases[] = {
        {"no reference", "\"-a\" \"b c\"", "\"-a\" \"b c\"", 0},
        {"a variable", "\"%ELD_X%\" and %ELD_X%", "\"value\" and value", 0},
        {"doubled percent", "100%% sure %%ELD_X%%", "100% sure %ELD_X%", 0},
        {"unset name", "a%ELD_UNSET%b", "ab", 0},
        {"trailing percent", "abc%", "abc", 0},
        {"lone percent", "%", "", 0},
        {"unclosed reference takes the rest as a name", "a %ELD_REST", "a tail value", 0},
        {"unclosed reference to an unset name", "a %ELD_UNSET", "a ", 0},
        {"reference inside a value is expanded", "%ELD_NESTED%!", "<value>!", 0},
        {"value naming itself stops after 64 substitutions", "[%ELD_SELF%]",
            "[%ELD_SELF%" + std::string(64, 'x') + "]", 1},
        {"text past 32767 characters stops", "%ELD_BIG%",
            "%ELD_BIG%" + std::string(20000, 'y') + std::string(20000, 'y'), 1},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(log, ec);
        const CoreWString result = expandEnvironmentRefs(CoreWString(std::u16string_view(Utf16(c.text))));
        EXPECT_EQ(CoreString::FromWide(result.Data()).Data(), c.expected);
        EXPECT_EQ(Occurrences(ReadFile(log), "Stopped expanding environment references"), c.stopLines);
    }
}

TEST_F(RestartTest, StatusWindowShowsFromAfterTheWaitUntilAfterTheRestart)
{
    ParentProcess parent;
    // A folder as the post command: the start fails, and its box shows while
    // the status window is open.
    const std::string line =
        "-text \"Please wait...\" " + Head(PidArgument(parent.Pid())) + " \"" + m_backup.string() + "\"";
    std::atomic<int> result{-1};
    ::testing::internal::CaptureStdout();
    std::thread run([&] { result = Run(line); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(m_uiRecord)) << "the status window opened before the parent ended";
    parent.End();
    run.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.load(), 0);

    const std::vector<std::string> ui = RecordLines(m_uiRecord);
    ASSERT_EQ(ui.size(), 3u);
    const testsupport::JsonValue open = testsupport::JsonValue::Parse(ui[0]);
    EXPECT_EQ(open["mode"].AsString(), "status");
    EXPECT_EQ(open["event"].AsString(), "open");
    EXPECT_EQ(open["text"].AsString(), "Please wait...");
    EXPECT_EQ(
        testsupport::JsonValue::Parse(ui[1])["text"].AsString().rfind("Failed to restart the launcher", 0),
        0u);
    EXPECT_EQ(testsupport::JsonValue::Parse(ui[2])["event"].AsString(), "close");
    const size_t init = out.find("received a message\nWM_INITDIALOG\n");
    const size_t close = out.find("received a message\nWM_CLOSE\nresult: 0\n");
    ASSERT_NE(init, std::string::npos) << out;
    ASSERT_NE(close, std::string::npos) << out;
    EXPECT_LT(init, close);
}

TEST_F(RestartTest, StatusWindowWithoutAnyDisplayGoesToStderrAndTheRunCompletes)
{
    const fs::path launcher = m_app / "NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv platformName("QT_QPA_PLATFORM", nullptr);
    ScopedEnv record("ELD_UIHELPER_RECORD", nullptr);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", nullptr);
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", nullptr);
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Run("-text \"Please wait...\" " + Head() + " \"" + launcher.string() + "\""), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(err.find("Please wait...\n"), std::string::npos) << err;
    EXPECT_NE(out.find("WM_CLOSE\n"), std::string::npos) << out;
    EXPECT_TRUE(Launched());
}

} // namespace

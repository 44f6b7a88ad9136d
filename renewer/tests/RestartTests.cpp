// The restart: the started launcher's argv, session and environment; the
// fall-back launcher and its search; the running-launcher test; the
// expansion of environment references; the status window.
#include "HandedSecretsHarness.h"
#include "Renewer.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// A memory file holding bytes as the patch client hands secrets over:
// sealed, or (sealed false) one that could still change.
int HandOverFile(const std::string& bytes, bool sealed = true)
{
    const int fd = memfd_create("test-handed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sealed) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    }
    return fd;
}

// Whether descriptor fd is one of HandOverFile's files.
bool IsHandOverFile(int fd)
{
    char target[256] = {};
    return readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).starts_with("/memfd:test-handed");
}

// The secrets the patch client hands over beside the command line: at the
// start the self-patcher takes them (the variable and the descriptor gone
// after), and hands them on to the restarted launcher the way they came: the
// words stay on its command line, the values wait in a sealed file at its
// descriptor 3. A hand-over that is garbled, too big, or does not
// match the words, and a word with no hand-over, are refused before anything
// is changed or started; a command typed without the word works as before.
TEST_F(RestartTest, HandedOverSecretsReachTheLauncherAndAnythingElseIsRefused)
{
    const fs::path launcher = m_app / "NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    ScopedEnv x("ELD_X", "x value");
    const std::string w = platform::kHandedOverSecret;
    const std::string atLimit(platform::kMaxHandedSecretsBytes - 1, 'p');
    const std::string pastLimit(platform::kMaxHandedSecretsBytes, 'p');
    enum Descriptor {
        kSealed,
        kUnsealed,
        kPipe,
        kNone
    };
    const struct {
        const char* name;
        std::string arguments;
        std::string bytes;
        Descriptor descriptor;
        const char* variable; // nullptr: the descriptor's number
        std::vector<std::string> argv; // the launcher's, after its program; empty: refused
        const char* why; // the refusal's log text
        std::vector<std::string> values; // handed on to the launcher beside its command line
    } cases[] = {
        {"one password", "\"-password\" \"" + w + "\"", std::string("hunter 2\0", 9), kSealed, nullptr,
            {"-password", w}, "", {"hunter 2"}},
        {"a switch and an assignment, never expanded",
            "\"-user\" \"bob\" \"-PassWord\" \"" + w + "\" \"ticket=" + w + "\" \"%ELD_X%\"",
            std::string("a%ELD_X%b\0t:k\0", 14), kSealed, nullptr,
            {"-user", "bob", "-PassWord", w, "ticket=" + w, "x value"}, "", {"a%ELD_X%b", "t:k"}},
        {"the size limit", "\"-password\" \"" + w + "\"", atLimit + std::string(1, '\0'), kSealed, nullptr,
            {"-password", w}, "", {atLimit}},
        {"past the size limit", "\"-password\" \"" + w + "\"", pastLimit + std::string(1, '\0'), kSealed,
            nullptr, {}, "bytes, not 1 to", {}},
        {"an empty file", "\"-password\" \"" + w + "\"", "", kSealed, nullptr, {}, "holds 0 bytes", {}},
        {"a value not ended", "\"-password\" \"" + w + "\"", "hunter2", kSealed, nullptr, {}, "not ended",
            {}},
        {"an empty value", "\"-password\" \"" + w + "\"", std::string("a\0\0", 3), kSealed, nullptr, {},
            "a value is empty", {}},
        {"not UTF-8", "\"-password\" \"" + w + "\"", std::string("\xff\0", 2), kSealed, nullptr, {},
            "not UTF-8", {}},
        {"a file that could change", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kUnsealed, nullptr,
            {}, "not a sealed file", {}},
        {"a pipe", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kPipe, nullptr, {},
            "not a sealed file", {}},
        {"more values than words", "\"-password\" \"" + w + "\"", std::string("a\0b\0", 4), kSealed, nullptr,
            {}, "holds 1 handed-over secrets but 2 were", {}},
        {"fewer values than words", "\"-password\" \"" + w + "\" \"ticket=" + w + "\"", std::string("a\0", 2),
            kSealed, nullptr, {}, "holds 2 handed-over secrets but 1 were", {}},
        {"a word outside a secret is no word", "\"" + w + "\" \"-password\" \"" + w + "\"",
            std::string("a\0", 2), kSealed, nullptr, {w, "-password", w}, "", {"a"}},
        {"a word and no hand-over", "\"-password\" \"" + w + "\"", "", kNone, nullptr, {},
            "holds 1 handed-over secrets but 0 were", {}},
        {"typed by hand", "\"-password\" \"typed\"", "", kNone, nullptr, {"-password", "typed"}, "", {}},
        {"no number", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kSealed, "3a", {},
            "is not a descriptor number", {}},
        {"an empty number", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kSealed, "", {},
            "is no hand-over descriptor", {}},
        {"standard error", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kSealed, "2", {},
            "is no hand-over descriptor", {}},
        {"a huge number", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kSealed, "99999999999", {},
            "is not a descriptor number", {}},
        {"a closed descriptor", "\"-password\" \"" + w + "\"", std::string("a\0", 2), kSealed, "100000", {},
            "is not open", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        fs::remove(m_launcherRecord);
        int fd = -1;
        int pipeEnds[2] = {-1, -1};
        if (c.descriptor == kSealed || c.descriptor == kUnsealed) {
            fd = HandOverFile(c.bytes, c.descriptor == kSealed);
        } else if (c.descriptor == kPipe) {
            ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
            ASSERT_EQ(
                write(pipeEnds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
            fd = pipeEnds[0];
        }
        std::optional<ScopedEnv> variable;
        if (c.descriptor != kNone)
            variable.emplace(
                platform::kHandedSecretsVariable, c.variable ? c.variable : std::to_string(fd).c_str());
        const int result = Run(Head() + " \"" + launcher.string() + "\" " + c.arguments);
        EXPECT_EQ(std::getenv(platform::kHandedSecretsVariable), nullptr);
        const std::string log = ReadLog();
        if (c.argv.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(fs::exists(m_launcherRecord));
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
            EXPECT_EQ(log.find("Executing post patch command"), std::string::npos) << log;
            EXPECT_NE(log.find("\n======= Self Patch Failed "), std::string::npos) << log;
        } else {
            EXPECT_EQ(result, 1) << log;
            const std::optional<LauncherRecord> launched = Launched();
            ASSERT_TRUE(launched);
            std::vector<std::string> argv{launcher.string()};
            argv.insert(argv.end(), c.argv.begin(), c.argv.end());
            EXPECT_EQ(launched->argv, argv);
            EXPECT_EQ(launched->handedValues, c.values);
            EXPECT_EQ(launched->handed, c.values.empty() ? "(unset)" : "3");
            EXPECT_EQ(
                launched->fds, (c.values.empty() ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1, 2, 3}));
        }
        // The log shows no handed-over value.
        for (size_t at = 0; at < c.bytes.size() && c.descriptor != kNone;) {
            const std::string value = c.bytes.substr(at, c.bytes.find('\0', at) - at);
            if (value.size() > 1) {
                EXPECT_EQ(log.find(value), std::string::npos) << value;
            }
            at += value.size() + 1;
        }
        if (c.descriptor == kPipe) {
            // Not the self-patcher's to close.
            EXPECT_EQ(close(pipeEnds[0]), 0);
            close(pipeEnds[1]);
        } else if (fd >= 0 && !c.variable) {
            // A sealed file named by the variable is taken and closed,
            // refused or not; one left unsealed is not the self-patcher's.
            EXPECT_EQ(IsHandOverFile(fd), c.descriptor == kUnsealed);
            if (c.descriptor == kUnsealed)
                close(fd);
        } else if (fd >= 0) {
            EXPECT_TRUE(IsHandOverFile(fd));
            close(fd);
        }
    }
}

// Seeded random hand-overs straight through the reader: values the client
// seals come back as they were, and random bytes (0 bytes, invalid UTF-8,
// sizes around the limit) are taken exactly when they are 0-ended non-empty
// UTF-8 values, else refused; the variable and the file are always gone.
TEST(HandedSecrets, SeededRandomHandOversAreTakenExactlyWhenWellFormed)
{
    std::mt19937 random(95);
    const std::string alphabet[] = {
        "a", "Z", " ", "%", "=", std::string(1, '\0'), "\xc3\xa9", "\xff", "\xc3"};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::string bytes;
        const size_t target =
            round % 10 == 0 ? platform::kMaxHandedSecretsBytes - 2 + random() % 4 : random() % 40;
        while (bytes.size() < target)
            bytes += alphabet[random() % (round % 2 ? 6 : std::size(alphabet))];
        if (random() % 2)
            bytes += '\0';
        // The oracle: split at each 0 byte, by hand.
        std::vector<std::string> expected;
        bool wellFormed =
            !bytes.empty() && bytes.size() <= platform::kMaxHandedSecretsBytes && bytes.back() == '\0';
        for (size_t at = 0; wellFormed && at < bytes.size();) {
            const size_t end = bytes.find('\0', at);
            expected.push_back(bytes.substr(at, end - at));
            wellFormed = end > at;
            at = end + 1;
        }
        for (const std::string& value : expected) {
            for (size_t i = 0; wellFormed && i < value.size(); ++i) {
                const auto c = static_cast<unsigned char>(value[i]);
                if (c == 0xff || (c == 0xc3 && (i + 1 == value.size() || value[i + 1] != '\xa9')))
                    wellFormed = false;
                else if (c == 0xc3)
                    ++i;
            }
        }
        const int fd = HandOverFile(bytes);
        ScopedEnv variable(platform::kHandedSecretsVariable, std::to_string(fd));
        std::vector<std::string> values;
        std::string why;
        const platform::HandOver result = platform::TakeHandedSecrets(values, why);
        EXPECT_EQ(result, wellFormed ? platform::HandOver::Taken : platform::HandOver::Refused) << why;
        EXPECT_EQ(values, wellFormed ? expected : std::vector<std::string>());
        EXPECT_EQ(std::getenv(platform::kHandedSecretsVariable), nullptr);
        EXPECT_FALSE(IsHandOverFile(fd));
        if (wellFormed) {
            const int sealed = platform::SealHandedSecrets(expected);
            ASSERT_GT(sealed, platform::kHandedSecretsDescriptor);
            ScopedEnv again(platform::kHandedSecretsVariable, std::to_string(sealed));
            EXPECT_EQ(platform::TakeHandedSecrets(values, why), platform::HandOver::Taken) << why;
            EXPECT_EQ(values, expected);
        }
    }
    // What the reader would refuse is never sealed.
    for (const std::vector<std::string>& values : std::vector<std::vector<std::string>>{{}, {""}, {"a", ""},
             {std::string("a\0b", 3)}, {std::string(platform::kMaxHandedSecretsBytes, 'p')}}) {
        errno = 0;
        EXPECT_EQ(platform::SealHandedSecrets(values), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// The hand-over as the patch client makes it, through the host program and
// a real wait: while the self-patcher runs, its command line (readable by
// every user) holds the hand-over word and no secret, and its descriptor is
// closed; the restarted launcher's command line holds the word too, and the
// value reaches it as it reached the self-patcher, in a sealed file at its
// descriptor 3 named by the variable. Before, the value was put back into
// the launcher's argv, where every user could read it until the launcher
// blanked it.
TEST_F(RestartTest, AHandedOverPasswordIsOnNoCommandLine)
{
    const fs::path launcher = m_app / "NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    const std::string secret = "hunter2 with blanks";
    const int secrets = platform::SealHandedSecrets({secret});
    ASSERT_GT(secrets, platform::kHandedSecretsDescriptor);

    pid_t parent = -1;
    const char* sleeper[] = {"/bin/sleep", "60", nullptr};
    ASSERT_EQ(posix_spawn(&parent, sleeper[0], nullptr, nullptr, const_cast<char**>(sleeper), environ), 0);

    const std::string line = Head(PidArgument(parent)) + " \"" + launcher.string() + "\" \"-password\" \"" +
        platform::kHandedOverSecret + "\"";
    const std::vector<std::string> argv = HostArgv(line);
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    std::vector<std::string> variables{std::string(platform::kHandedSecretsVariable) + "=" +
        std::to_string(platform::kHandedSecretsDescriptor)};
    std::vector<char*> environment{variables[0].data()};
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, secrets, platform::kHandedSecretsDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, platform::kHandedSecretsDescriptor + 1);
    pid_t host = -1;
    const int spawned =
        posix_spawn(&host, pointers[0], &actions, nullptr, pointers.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(secrets);
    ASSERT_EQ(spawned, 0);

    ASSERT_TRUE(WaitForLog("Waiting for the parent process to end"));
    const std::string cmdline = ReadFile("/proc/" + std::to_string(host) + "/cmdline");
    EXPECT_NE(cmdline.find(platform::kHandedOverSecret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
    // The number may be taken again (the parent wait's descriptor), never
    // by the hand-over file.
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(host) + "/fd")) {
        std::error_code error;
        EXPECT_FALSE(fs::read_symlink(fd.path(), error).string().starts_with("/memfd:handed-secrets"))
            << fd.path();
    }

    kill(parent, SIGTERM);
    waitpid(parent, nullptr, 0);
    int status = -1;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    const std::optional<LauncherRecord> launched = Launched();
    ASSERT_TRUE(launched) << ReadLog();
    EXPECT_EQ(launched->argv,
        (std::vector<std::string>{launcher.string(), "-password", platform::kHandedOverSecret}));
    EXPECT_EQ(launched->handedValues, std::vector<std::string>{secret});
    EXPECT_EQ(launched->fds, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(launched->handed, "3");
    EXPECT_EQ(ReadLog().find("hunter2"), std::string::npos);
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
// still counts. Only the installation owner's launcher counts: another
// user running the same program (as root: nobody, or root on the player's
// installation) kept an elevated self-patch from restarting the player's.
TEST_F(RestartTest, RunningLauncherIsNotStartedAgain)
{
    const fs::path launcher = m_app / "NimraLauncher";
    const fs::path elsewhere = m_tree / "elsewhere/NimraLauncher";
    fs::copy_file(FAKE_LAUNCHER, launcher);
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(FAKE_LAUNCHER, elsewhere);
    const passwd* nobody = getpwnam("nobody");
    const uid_t player = nobody ? nobody->pw_uid : static_cast<uid_t>(-1);
    const gid_t playerGroup = nobody ? nobody->pw_gid : static_cast<gid_t>(-1);
    // The player can reach the launcher and write the running one's record.
    fs::permissions(m_tree.Path(),
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);
    const fs::path shared = m_tree / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);

    struct RunningCase {
        const char* name;
        fs::path running;
        bool replaceRunningFile;
        bool started;
        bool runByPlayer = false; // else by this process's user
        bool installedByPlayer = false; // the installation's owner; else this process's user
    };
    const RunningCase cases[] = {
        {"same path", launcher, false, false},
        {"same name in another folder", elsewhere, false, true},
        {"same path, file replaced while it runs", launcher, true, false},
        {"same path, another user's", launcher, false, true, true, false},
        {"same path, the player's installation, the player's", launcher, false, false, true, true},
        {"same path, the player's installation, root's", launcher, false, true, false, true},
    };
    for (const RunningCase& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.runByPlayer || c.installedByPlayer) && (geteuid() != 0 || !nobody))
            continue; // needs root and the user nobody
        ASSERT_EQ(chown(m_app.c_str(), c.installedByPlayer ? player : geteuid(),
                      c.installedByPlayer ? playerGroup : getegid()),
            0);
        ClearLog();
        // Killed however the case ends: the destructor alone would wait for the staying launcher.
        auto stop = [](testsupport::ChildProcess* p) {
            p->Kill(SIGTERM);
            delete p;
        };
        std::unique_ptr<testsupport::ChildProcess, decltype(stop)> running(nullptr, stop);
        {
            ScopedEnv stay("FAKE_LAUNCHER_STAY", "1");
            ScopedEnv record("FAKE_LAUNCHER_RECORD", (shared / "running.txt").string());
            testsupport::ProcessSetup setup;
            if (c.runByPlayer) {
                setup.inChild = [player, playerGroup] {
                    return setgroups(0, nullptr) == 0 &&
                        setresgid(playerGroup, playerGroup, playerGroup) == 0 &&
                        setresuid(player, player, player) == 0;
                };
            }
            running.reset(new testsupport::ChildProcess({c.running.string()}, setup));
            ASSERT_TRUE(running->Started());
            ASSERT_TRUE(WaitForLauncherRecord(shared / "running.txt"));
            fs::remove(shared / "running.txt");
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
    EXPECT_FALSE(isLauncherRunning(command, geteuid()));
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

// The hand-over fuzz target's seed corpus, every truncation of each seed and
// seeded random mutations, through the same harness as the fuzz target.
TEST(HandedSecrets, SeedCorpusAndMutationsKeepTheInvariants)
{
    const size_t seeds = ReplaySeedCorpus(
        fs::path(ELD_RENEWER_HANDED_CORPUS), std::string_view("\0a\xff\xc3", 4), RenewerHandOverOne);
    EXPECT_GE(seeds, 5u);
}

} // namespace

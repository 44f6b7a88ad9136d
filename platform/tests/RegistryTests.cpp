/*
 * Tests the registry kept in INI-style hive files. The reads cover case-insensitive, first-match
 * lookup, key existence, installed-product state and trust checks on the machine file. The writes
 * cover in-place edits, refused input, several processes at once, odd files at a hive's name and
 * the 1 MiB size bound. The RegistryTest fixture points both hives at files in a scratch folder
 * before each test, so every test starts with no hive files unless it writes them. Afterwards it
 * sets both paths to empty strings and deletes the folder. Write, Names and Read work on the files
 * directly, beside the registry calls under test.
 */
#include "ScopedEnv.h"
#include "platform/Registry.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::RegistryHive;
using platform_test::ScopedEnv;

// A temporary folder holding the two hive files; the hives point at them
// while the fixture lives.
class RegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each hive gets its own subfolder, so the machine folder's mode can be changed without
        // touching the user's.
        m_folder = testsupport::MakeScratchFolder("registry-test").string();
        m_machine = m_folder + "/machine/registry.ini";
        m_user = m_folder + "/user/registry.ini";
        // Only the machine folder is made here. Tests that write the user hive from nothing rely
        // on the registry write making its folder, and the odd-file test makes it itself.
        std::filesystem::create_directories(m_folder + "/machine");
        platform::SetRegistryFilePath(RegistryHive::LocalMachine, m_machine);
        platform::SetRegistryFilePath(RegistryHive::CurrentUser, m_user);
    }
    void TearDown() override
    {
        // The paths are emptied before the folder goes, so the hives no longer point into the
        // folder removed next.
        platform::SetRegistryFilePath(RegistryHive::LocalMachine, "");
        platform::SetRegistryFilePath(RegistryHive::CurrentUser, "");
        std::filesystem::remove_all(m_folder);
    }

    // The mode is set with chmod after the write rather than left to the umask, because the trust
    // tests depend on exact modes such as 0664 or 0666. The temporary ofstream is closed at the
    // end of its statement, before chmod runs.
    static void Write(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    // Returns bare file names, not paths. Tests compare them against the hive and its lock to show
    // nothing else was left in the folder.
    static std::set<std::string> Names(const std::string& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_folder;
    std::string m_machine;
    std::string m_user;
};

// EnableCppStackTrace appears three times: lowercased with blanks and a CRLF, then as 1, then as
// 2. Reading 0x1F shows that names match in any case, surrounding whitespace is trimmed and the
// first entry wins. The AeDebug section is written with slashes and read back with backslashes.
TEST_F(RegistryTest, ReadsValuesByTheFileRules)
{
    Write(m_machine,
        "; machine-wide values\n"
        "[SOFTWARE\\Corvane]\n"
        "  enablecppstacktrace = dword:0000001F  \r\n"
        "AlwaysShowStack=dword:1\n"
        "EnableCppStackTrace=dword:00000002\n"
        "# a comment=dword:5\n"
        "Quoted=\"dword:1\"\n"
        "Plain=  some text with = sign \n"
        "TooLong=dword:123456789\n"
        "BadHex=dword:12g4\n"
        "[software/microsoft/windows nt/currentversion/aedebug]\n"
        "Debugger=/usr/bin/gdb -p %ld\n"
        "[SOFTWARE\\Corvane]\n"
        "Later=dword:7\n");
    const auto dword = [](const char* key, const char* name) {
        return platform::RegistryReadDword(RegistryHive::LocalMachine, key, name);
    };
    const auto text = [](const char* key, const char* name) {
        return platform::RegistryReadString(RegistryHive::LocalMachine, key, name);
    };
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "EnableCppStackTrace"), 0x1Fu) << "first value wins, any case";
    EXPECT_EQ(dword("software\\corvane", "ALWAYSSHOWSTACK"), 1u);
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "Quoted"), std::nullopt) << "a quoted value is a string";
    EXPECT_EQ(text("SOFTWARE\\Corvane", "Quoted"), "dword:1");
    EXPECT_EQ(text("SOFTWARE\\Corvane", "Plain"), "some text with = sign");
    EXPECT_EQ(text("SOFTWARE\\Corvane", "AlwaysShowStack"), std::nullopt) << "a DWORD is not a string";
    // TooLong has nine hex digits, more than a DWORD holds, and BadHex has a non-hex g; both read
    // as missing rather than partly parsed.
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "TooLong"), std::nullopt);
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "BadHex"), std::nullopt);
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "a comment"), std::nullopt);
    // Later sits in a second section with the same name, which the reader never looks at.
    EXPECT_EQ(dword("SOFTWARE\\Corvane", "Later"), std::nullopt) << "the first of two equal sections wins";
    EXPECT_EQ(
        text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "Debugger"), "/usr/bin/gdb -p %ld");
    // The trailing 5 is a buffer size. The 19-character Debugger value does not fit, so the read
    // gives nullopt rather than a truncated string.
    EXPECT_EQ(platform::RegistryReadString(RegistryHive::LocalMachine,
                  "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "Debugger", 5),
        std::nullopt)
        << "a value longer than the buffer reads as missing";
    EXPECT_EQ(dword("SOFTWARE\\Missing", "EnableCppStackTrace"), std::nullopt);
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "SOFTWARE\\Corvane", "AlwaysShowStack"),
        std::nullopt)
        << "the user's hive is another file";
}

// A key exists only when its own section header is present, even with no values under it. The
// parent SOFTWARE\Runtime and a deeper child both count as absent. A product code matches in
// either letter case but needs its braces.
TEST_F(RegistryTest, KeyExistsAndInstalledProductState)
{
    const std::string products = "[SOFTWARE\\Installer\\Products]\n"
                                 "{0A1B2C3D-1111-2222-3333-444455556666}=\"Runtime\"\n";
    Write(m_machine, products + "[SOFTWARE\\Runtime\\Redist]\n; no values, the key alone counts\n");
    const struct {
        const char* key;
        bool exists;
    } keys[] = {
        {"SOFTWARE\\Runtime\\Redist", true},
        {"software/runtime/redist", true},
        {"SOFTWARE\\Runtime", false},
        {"SOFTWARE\\Runtime\\Redist\\Deeper", false},
        {"", false},
    };
    for (const auto& c : keys) {
        EXPECT_EQ(platform::RegistryKeyExists(RegistryHive::LocalMachine, c.key), c.exists) << c.key;
        EXPECT_FALSE(platform::RegistryKeyExists(RegistryHive::CurrentUser, c.key)) << "another hive";
    }
    const struct {
        const char* code;
        int state;
    } codes[] = {
        {"{0A1B2C3D-1111-2222-3333-444455556666}", platform::kInstallStateDefault},
        {"{0a1b2c3d-1111-2222-3333-444455556666}", platform::kInstallStateDefault},
        {"0A1B2C3D-1111-2222-3333-444455556666", platform::kInstallStateUnknown},
        {"{FFFFFFFF-1111-2222-3333-444455556666}", platform::kInstallStateUnknown},
        {"", platform::kInstallStateUnknown},
    };
    for (const auto& c : codes)
        EXPECT_EQ(platform::InstalledProductState(c.code), c.state) << c.code;
    // An untrusted machine file lists nothing.
    Write(m_machine, products, 0666);
    // At 0666 the machine file is writable by others, so its Products section is ignored and the
    // known code reads as unknown.
    EXPECT_EQ(platform::InstalledProductState("{0A1B2C3D-1111-2222-3333-444455556666}"),
        platform::kInstallStateUnknown);
    // With the machine file gone, even the Products key that was listed before no longer exists.
    std::filesystem::remove(m_machine);
    EXPECT_FALSE(platform::RegistryKeyExists(RegistryHive::LocalMachine, "SOFTWARE\\Installer\\Products"));
}

// Both file and folder modes count. A file writable by its group or by others is rejected, and so
// is a folder anyone may write to. A sticky world-writable folder is accepted, since the sticky
// bit keeps others from replacing a file they do not own.
TEST_F(RegistryTest, MachineFileIsBelievedOnlyWhenNoOneElseCanChangeIt)
{
    const std::string text = "[SOFTWARE\\Corvane]\nEnableCppStackTrace=dword:0\n";
    const struct {
        const char* name;
        mode_t fileMode;
        mode_t folderMode;
        bool believed;
    } cases[] = {
        {"owner-only file and folder", 0644, 0755, true},
        {"group-writable file", 0664, 0755, false},
        {"world-writable file", 0646, 0755, false},
        {"world-writable folder", 0644, 0777, false},
        {"world-writable sticky folder", 0644, 01777, true},
    };
    for (const auto& c : cases) {
        Write(m_machine, text, c.fileMode);
        // The rows run in turn on the same file, so each row sets both the file mode and the
        // folder mode afresh.
        chmod((m_folder + "/machine").c_str(), c.folderMode);
        EXPECT_EQ(platform::RegistryReadDword(
                      RegistryHive::LocalMachine, "SOFTWARE\\Corvane", "EnableCppStackTrace")
                      .has_value(),
            c.believed)
            << c.name;
    }
    // The last row leaves the folder at 01777. It goes back to 0755 so that only the link decides
    // the next read.
    chmod((m_folder + "/machine").c_str(), 0755);
    // A link is not followed: its target could be anyone's.
    Write(m_folder + "/target.ini", text);
    std::filesystem::remove(m_machine);
    std::filesystem::create_symlink(m_folder + "/target.ini", m_machine);
    EXPECT_EQ(
        platform::RegistryReadDword(RegistryHive::LocalMachine, "SOFTWARE\\Corvane", "EnableCppStackTrace"),
        std::nullopt);
    // The user's own file has no such rule.
    Write(m_user, text, 0666);
    EXPECT_EQ(
        platform::RegistryReadDword(RegistryHive::CurrentUser, "SOFTWARE\\Corvane", "EnableCppStackTrace"),
        0u);
}

// The existing value is found regardless of case and keeps its spelling, AlwaysShowStack, and its
// DWORD is written as eight lowercase hex digits. A new value goes at the end of its section,
// before the blank line. A new section is appended at the end of the file. Inner quotes are
// written as they are and the outer pair is stripped on reading.
TEST_F(RegistryTest, WritesKeepTheRestOfTheFile)
{
    Write(m_user,
        "; kept\n"
        "[SOFTWARE\\Corvane]\n"
        "AlwaysShowStack=dword:00000000\n"
        "\n"
        "[Other]\n"
        "Name=\"x\"\n");
    EXPECT_TRUE(
        platform::RegistryWriteDword(RegistryHive::CurrentUser, "software\\corvane", "alwaysshowstack", 1));
    EXPECT_TRUE(
        platform::RegistryWriteString(RegistryHive::CurrentUser, "SOFTWARE\\Corvane", "Text", "a \"b\""));
    EXPECT_TRUE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "New\\Key", "Value", 0xABCDEF01));
    EXPECT_EQ(Read(m_user),
        "; kept\n"
        "[SOFTWARE\\Corvane]\n"
        "AlwaysShowStack=dword:00000001\n"
        "Text=\"a \"b\"\"\n"
        "\n"
        "[Other]\n"
        "Name=\"x\"\n"
        "[New\\Key]\n"
        "Value=dword:abcdef01\n");
    EXPECT_EQ(
        platform::RegistryReadString(RegistryHive::CurrentUser, "SOFTWARE\\Corvane", "Text"), "a \"b\"");
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "new\\key", "value"), 0xABCDEF01u);

    // What the format cannot carry is refused and changes nothing.
    const std::string before = Read(m_user);
    // Each refused write carries something the line format cannot hold: a newline in the value, a
    // ] in the key, an = in the name, or an empty key.
    EXPECT_FALSE(platform::RegistryWriteString(RegistryHive::CurrentUser, "Key", "Name", "two\nlines"));
    EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key]", "Name", 1));
    EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key", "Na=me", 1));
    EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "", "Name", 1));
    EXPECT_EQ(Read(m_user), before);
}

// A machine hive created by a write gets mode 0644, which passes the trust check and reads back.
// Once the file is made 0666, writing is refused and the content stays as it was.
TEST_F(RegistryTest, WriteCreatesTheFileAndNeverReplacesAnUntrustedOne)
{
    EXPECT_TRUE(platform::RegistryWriteDword(
        RegistryHive::LocalMachine, "SOFTWARE\\Corvane", "EnableCppStackTrace", 0));
    EXPECT_EQ(Read(m_machine), "[SOFTWARE\\Corvane]\nEnableCppStackTrace=dword:00000000\n");
    struct stat st;
    ASSERT_EQ(stat(m_machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(
        platform::RegistryReadDword(RegistryHive::LocalMachine, "SOFTWARE\\Corvane", "EnableCppStackTrace"),
        0u);

    chmod(m_machine.c_str(), 0666);
    EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::LocalMachine, "SOFTWARE\\Corvane", "Other", 1));
    EXPECT_EQ(Read(m_machine), "[SOFTWARE\\Corvane]\nEnableCppStackTrace=dword:00000000\n");
}

// Four processes write 50 values each into one hive at once, released
// together: every write reports success and every value is there afterwards.
// Before, the lock was per process and about a quarter of the values
// survived.
TEST_F(RegistryTest, SeveralProcessesWritingAtOnceLoseNoValue)
{
    // Each value is unique to its writer, p*1000+v; for example, process 2 writing its eighth
    // value (v=7) stores 2007.
    constexpr int kProcesses = 4;
    constexpr int kValues = 50;
    // The pipe is a start barrier. Every child blocks in read until the parent has closed both
    // ends, then gets end-of-file, and all the children start together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1); // the start: the parent closes its end
            bool all = true;
            for (int v = 0; v < kValues; ++v) {
                const std::string name = "p" + std::to_string(p) + "_" + std::to_string(v);
                // The write comes first in the && expression, so it runs even after an earlier
                // failure has made all false.
                all = platform::RegistryWriteDword(RegistryHive::CurrentUser, "Load\\Test", name,
                          static_cast<uint32_t>(p * 1000 + v)) &&
                    all;
            }
            // _exit keeps the forked child from running the test framework's exit handlers and
            // flushing buffers it shares with the parent.
            _exit(all ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write reported failure";
    }
    int present = 0;
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            const std::string name = "p" + std::to_string(p) + "_" + std::to_string(v);
            const std::optional<uint32_t> value =
                platform::RegistryReadDword(RegistryHive::CurrentUser, "Load\\Test", name);
            // A missing value is nullopt, which never equals the expected number, so it is not
            // counted.
            if (value == static_cast<uint32_t>(p * 1000 + v))
                ++present;
        }
    }
    EXPECT_EQ(present, kProcesses * kValues);
    // Nothing is left beside the file but the file itself and its lock.
    EXPECT_EQ(Names(m_folder + "/user"), (std::set<std::string>{".registry.ini.lock", "registry.ini"}));
}

// Anything but a regular file of the user's at the user hive's name is
// unreadable and never written over, and nothing waits on it: a FIFO without
// a writer (which a plain open would wait on for good, the write inside its
// lock), a folder, a link (also to a file of the user's) and another user's
// file, which another user who may write in the folder could put there to
// choose the user's values.
TEST_F(RegistryTest, AnOddFileAtAHivesNameNeitherHoldsNorTakesAWrite)
{
    // Each row plants one kind of object at the user hive's name. Then a read, a key check and a
    // write must all fail within 2 s and leave the object as it was. Only the lock file may appear
    // beside it, even though the write fails.
    constexpr uid_t kNobody = 65534;
    const std::string target = m_folder + "/target.ini";
    const std::string planted = "[Key]\nName=dword:00000007\n";
    struct Row {
        const char* name;
        std::function<bool()> plant;
        mode_t type; // what stays at the name
        // Only chown to another uid needs root. Without it that row is skipped, and the other rows
        // still run.
        bool needsRoot = false;
    };
    const Row rows[] = {
        {"a FIFO", [&] { return mkfifo(m_user.c_str(), 0600) == 0; }, S_IFIFO},
        {"a folder", [&] { return mkdir(m_user.c_str(), 0700) == 0; }, S_IFDIR},
        {"a link to a file of the user's",
            [&] {
                Write(target, planted);
                return symlink(target.c_str(), m_user.c_str()) == 0;
            },
            S_IFLNK},
        {"another user's file",
            [&] {
                Write(m_user, planted, 0666);
                return chown(m_user.c_str(), kNobody, kNobody) == 0;
            },
            S_IFREG, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && geteuid() != 0)
            continue;
        std::filesystem::create_directories(m_folder + "/user");
        ASSERT_TRUE(row.plant());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "Key", "Name"), std::nullopt);
        EXPECT_FALSE(platform::RegistryKeyExists(RegistryHive::CurrentUser, "Key"));
        EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key", "Name", 1));
        // A FIFO with no writer would make a plain open block, so the elapsed time shows that
        // nothing waited on the planted object.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        struct stat st;
        ASSERT_EQ(lstat(m_user.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "left as it was";
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(Read(m_user), planted);
        }
        EXPECT_EQ(Names(m_folder + "/user"), (std::set<std::string>{".registry.ini.lock", "registry.ini"}));
        // Clearing both names lets the next row plant into an empty place.
        std::filesystem::remove(m_user);
        std::filesystem::remove(target);
    }
}

// The hive is read up to 1 MiB; a write that would make it larger fails and
// leaves the file as it was, so no write ever gives the next reader a file
// it refuses (and every value in it lost). A write that makes it exactly
// 1 MiB is read back.
TEST_F(RegistryTest, AWriteNeverTakesTheHivePastItsReadBound)
{
    // Filling the file so that one added value reaches the bound exactly. added is 27 bytes, head
    // 31 and tail 2, so the padding is 1048576-27-31-2 = 1048516 x's, and the file is 1048549
    // bytes before the write.
    constexpr size_t kBound = 1024 * 1024;
    const std::string added = "[New]\nValue=dword:00000001\n";
    const std::string head = "[Key]\nName=dword:00000002\nPad=\"";
    const std::string tail = "\"\n";
    const std::string text =
        head + std::string(kBound - added.size() - head.size() - tail.size(), 'x') + tail;
    Write(m_user, text);
    EXPECT_TRUE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "New", "Value", 1));
    EXPECT_EQ(Read(m_user).size(), kBound);
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "New", "Value"), 1u);

    // At the bound: one more line is refused, a change of the same size is not.
    const std::string full = Read(m_user);
    // At the bound, a new line under Key, or a string longer than dword:00000001 under New, would
    // grow the file. Both are refused and leave it byte for byte unchanged.
    EXPECT_FALSE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key", "Other", 3));
    EXPECT_FALSE(
        platform::RegistryWriteString(RegistryHive::CurrentUser, "New", "Value", "longer than a dword"));
    EXPECT_EQ(Read(m_user), full);
    // Replacing 00000002 with 12345678 keeps the line length, so the file stays exactly at the
    // bound and the write is accepted.
    EXPECT_TRUE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key", "Name", 0x12345678));
    EXPECT_EQ(Read(m_user).size(), kBound);
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "Key", "Name"), 0x12345678u);
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "New", "Value"), 1u);
}

// Another user who may read the hive (0644, as the machine hive must be)
// holds a flock on it, as any reader can: writes go on at once. Before, the
// hive file itself was the lock, and every write waited its 30 s and failed.
TEST_F(RegistryTest, AnotherUsersLockOnAHiveHoldsNoWrite)
{
    // Root is needed to switch the holder process to another user.
    if (geteuid() != 0 || getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root and a user nobody to lock as another user";
    constexpr uid_t kNobody = 65534;
    Write(m_user, "[Key]\nName=dword:00000001\n", 0644);
    // Both folders are opened to 0755 so the other user can reach the hive and lock it.
    for (const std::string& folder : {m_folder, m_folder + "/user"})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    testsupport::ProcessSetup asNobody;
    // Supplementary groups and the group ids are changed before the user id, because once the uid
    // leaves root the process may no longer change its groups.
    asNobody.inChild = [] {
        return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
            setresuid(kNobody, kNobody, kNobody) == 0;
    };
    // flock holds an exclusive lock on the hive while sh prints a line. cat then blocks on input,
    // keeping the lock held for as long as the holder lives.
    testsupport::ChildProcess holder(
        {"/usr/bin/flock", "-x", m_user, "/bin/sh", "-c", "echo locked; cat"}, asNobody);
    // Waiting for the line guarantees the lock is held before the write is timed.
    ASSERT_EQ(holder.ReadLine(), "locked");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::RegistryWriteDword(RegistryHive::CurrentUser, "Key", "Name", 2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(platform::RegistryReadDword(RegistryHive::CurrentUser, "Key", "Name"), 2u);
}

TEST(RegistryPaths, DefaultFiles)
{
    // XDG_CONFIG_HOME, when set, is the base of the user hive's path. When it is unset,
    // HOME/.config is used instead. The machine hive's path depends on neither. Each ScopedEnv
    // puts the old value back when the test ends.
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/registry-config");
    EXPECT_EQ(
        platform::RegistryFilePath(RegistryHive::CurrentUser), "/tmp/registry-config/Eldavorn/registry.ini");
    ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/tmp/registry-home");
    EXPECT_EQ(platform::RegistryFilePath(RegistryHive::CurrentUser),
        "/tmp/registry-home/.config/Eldavorn/registry.ini");
    EXPECT_EQ(platform::RegistryFilePath(RegistryHive::LocalMachine), "/etc/eldavorn/registry.ini");
}

} // namespace

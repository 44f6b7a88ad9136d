/*
 * Tests the autostart entry written by the platform layer. Each test gets its own scratch folder
 * with XDG_CONFIG_HOME pointing at its "config" subfolder, so the entry lands under
 * config/autostart there. The tests check the Exec value's quoting and escaping by reading it back
 * through UnescapeExec, the file's exact text, removal, and the failures when a file or a
 * non-empty folder blocks the way. They also check the fallback to HOME/.config and that this
 * folder is made owner-only.
 */
#include "ScopedEnv.h"
#include "platform/Autostart.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform_test::ScopedEnv;

// A configuration home of its own for each test.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = testsupport::MakeScratchFolder("eld-autostart");
        m_config = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (m_root / "config").string());
    }
    void TearDown() override
    {
        // The environment override is dropped before the folder it names is deleted.
        m_config.reset();
        // Removal errors are ignored so that cleanup never fails a test.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path Entry() const { return m_root / "config/autostart/nimra-launcher.desktop"; }

    static std::string Read(const fs::path& path)
    {
        // Binary mode, so the entry's "\n" line ends are compared exactly as written.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_root;
    std::unique_ptr<ScopedEnv> m_config;
};

// Reads an Exec value back to the program path, by the Desktop Entry rules
// taken one layer at a time: the string value's escapes, then the quoting of
// the argument, then the doubled "%".
std::string UnescapeExec(const std::string& value)
{
    std::string argument;
    for (size_t i = 0; i < value.size(); ++i) {
        // Layer one turns string-value escapes back into characters: "\s" becomes a space, "\\"
        // becomes one backslash, and any other escaped character stands for itself. A backslash at
        // the very end is kept as is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            argument += value[i];
            continue;
        }
        const char next = value[++i];
        argument += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
    }
    std::string unquoted;
    // Layer two applies only to an argument quoted at both ends. Inside, a backslash is dropped
    // and the next character kept, except a backslash just before the closing quote.
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
        for (size_t i = 1; i + 1 < argument.size(); ++i) {
            if (argument[i] == '\\' && i + 2 < argument.size())
                ++i;
            unquoted += argument[i];
        }
    } else {
        unquoted = argument;
    }
    std::string path;
    // Layer three turns each "%%" into "%" and keeps a lone "%"; for example, "100%%" gives
    // "100%".
    for (size_t i = 0; i < unquoted.size(); ++i) {
        path += unquoted[i];
        if (unquoted[i] == '%' && i + 1 < unquoted.size() && unquoted[i + 1] == '%')
            ++i;
    }
    return path;
}

TEST_F(Autostart, ExecLinesQuoteAndEscapeEveryReservedCharacter)
{
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/nimra/NimraLauncher", "/opt/nimra/NimraLauncher"},
        {"/opt/my games/NimraLauncher", R"("/opt/my games/NimraLauncher")"},
        {R"(/opt/a"b/NimraLauncher)", R"("/opt/a\\"b/NimraLauncher")"},
        {"/opt/$HOME/NimraLauncher", R"("/opt/\\$HOME/NimraLauncher")"},
        {R"(/opt/a\b/NimraLauncher)", R"("/opt/a\\\\b/NimraLauncher")"},
        {"/opt/`id`/NimraLauncher", R"("/opt/\\`id\\`/NimraLauncher")"},
        {"/opt/100%/NimraLauncher", "/opt/100%%/NimraLauncher"},
        {"/opt/50% off/NimraLauncher", R"("/opt/50%% off/NimraLauncher")"},
        {"/opt/%f/NimraLauncher", "/opt/%%f/NimraLauncher"},
        {"/opt/it's/NimraLauncher", R"("/opt/it's/NimraLauncher")"},
        {"/opt/tab\there/NimraLauncher", R"("/opt/tab\there/NimraLauncher")"},
        {"/opt/line\nbreak/NimraLauncher", R"("/opt/line\nbreak/NimraLauncher")"},
        {R"(/opt/"$\ %`/NimraLauncher)", R"("/opt/\\"\\$\\\\ %%\\`/NimraLauncher")"},
    };
    // Each case is checked both ways. For example, the Exec text "/opt/a\\"b/…" becomes
    // "/opt/a\"b/…" after layer one and then /opt/a"b/… after layer two, which is the path. Each
    // write replaces the same entry file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string exec = platform::AutostartExecValue(c.path);
        EXPECT_EQ(exec, c.exec);
        EXPECT_EQ(UnescapeExec(exec), c.path);

        const platform::AutostartWrite write = platform::WriteAutostartEntry(c.path);
        // Expected true on every case, including those after the first, when the folder already
        // exists.
        EXPECT_TRUE(write.folderMade);
        EXPECT_TRUE(write.fileWritten);
        EXPECT_EQ(Read(Entry()),
            std::string("[Desktop Entry]\nType=Application\nName=NIMRA Launcher\nExec=") + c.exec + "\n");
    }
    // The path the platform layer reports matches the one the tests read.
    EXPECT_EQ(platform::AutostartEntryPath(), Entry().string());
}

TEST_F(Autostart, RemovalDeletesTheEntryAndFailsWhenThereIsNone)
{
    EXPECT_FALSE(platform::RemoveAutostartEntry()) << "no entry yet";
    const platform::AutostartWrite write = platform::WriteAutostartEntry("/opt/nimra/NimraLauncher");
    ASSERT_TRUE(write.fileWritten);
    ASSERT_TRUE(fs::exists(Entry()));
    EXPECT_TRUE(platform::RemoveAutostartEntry());
    EXPECT_FALSE(fs::exists(Entry()));
    EXPECT_FALSE(platform::RemoveAutostartEntry()) << "already removed";
    // Removal deletes only the entry file; the autostart folder remains.
    EXPECT_TRUE(fs::is_directory(Entry().parent_path())) << "the folder stays";
}

TEST_F(Autostart, AFileWhereTheFolderShouldBeFailsBothSteps)
{
    fs::create_directories(m_root / "config");
    // A regular file takes the folder's name, so the folder cannot be made, nothing is written,
    // the file is left unchanged, and removal finds no entry.
    std::ofstream(m_root / "config/autostart") << "not a folder";
    const platform::AutostartWrite write = platform::WriteAutostartEntry("/opt/nimra/NimraLauncher");
    EXPECT_FALSE(write.folderMade);
    EXPECT_FALSE(write.fileWritten);
    EXPECT_EQ(Read(m_root / "config/autostart"), "not a folder");
    EXPECT_FALSE(platform::RemoveAutostartEntry());
}

TEST_F(Autostart, AnEntryThatCannotBeReplacedIsReportedAndLeavesNoTemporaryFile)
{
    // A non-empty folder in the entry's place cannot be renamed over.
    fs::create_directories(Entry() / "inside");
    // The folder step succeeds but the entry cannot be put in place. Afterwards the lock file and
    // the blocking folder are all that lie in the autostart folder.
    const platform::AutostartWrite write = platform::WriteAutostartEntry("/opt/nimra/NimraLauncher");
    EXPECT_TRUE(write.folderMade);
    EXPECT_FALSE(write.fileWritten);
    EXPECT_TRUE(fs::is_directory(Entry() / "inside"));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Entry().parent_path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".nimra-launcher.desktop.lock", "nimra-launcher.desktop"}))
        << "no new file is left beside the entry";
}

TEST_F(Autostart, WithoutAConfigHomeTheEntryGoesUnderHomeConfig)
{
    // With XDG_CONFIG_HOME unset, the entry goes under HOME, and a ".config" made on the way must
    // have mode 0700.
    const ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
    const ScopedEnv home("HOME", (m_root / "home").string());
    const platform::AutostartWrite write = platform::WriteAutostartEntry("/opt/nimra/NimraLauncher");
    EXPECT_TRUE(write.folderMade);
    EXPECT_TRUE(write.fileWritten);
    EXPECT_TRUE(fs::exists(m_root / "home/.config/autostart/nimra-launcher.desktop"));
    EXPECT_EQ(fs::status(m_root / "home/.config").permissions() & fs::perms::all, fs::perms::owner_all);
}

} // namespace

// The progress record: its text against golden bytes, the texts it refuses,
// numbers at their extremes, the file in the installation folder (saved
// whole, never through a link, unchanged by a failed write, readable and
// replaceable by every user who patches), and the fuzz target's
// seed corpus with its truncations and mutations. Then what the record does
// for whole runs: a completed command run again, two self-patchers for one
// folder, kills after each finished file followed by the patch client's next
// commands, and a patch copy with the installed file's size and time.
#include "ProgressRecordHarness.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <grp.h>
#include <limits>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace renewer_test;

using Kind = RenewerProgressEntry::Kind;

RenewerProgressEntry Install(
    uint64_t device, uint64_t inode, uint64_t size, int64_t seconds, uint32_t nanoseconds)
{
    return RenewerProgressEntry::Install(RenewerFileIdentity{device, inode, size, seconds, nanoseconds});
}

// An install whose patch copy was copied across file systems as `copy`.
RenewerProgressEntry CopiedIn(const RenewerFileIdentity& patchCopy, const RenewerFileIdentity& copy)
{
    RenewerProgressEntry entry = RenewerProgressEntry::Install(patchCopy);
    entry.installed = copy;
    return entry;
}

RenewerProgressEntry Deletion()
{
    return RenewerProgressEntry::Delete();
}

const std::string kCommand = "0x00001234 \"/g/temp\" \"/g\" \"/g/backup\" 3 \"NimraLauncher\" \"data dir/old "
                             "one.bin\" \"lib\\libfettle.so\"";

const RenewerFileIdentity kPatchCopy{2049, 131076, 1234, 1700000000, 123456789};
const RenewerFileIdentity kCopy{64768, 77, 1234, 1700000000, 0};

const RenewerProgress kRunning = {kCommand, false,
    {
        {"NimraLauncher", Install(2049, 131074, 1234, 1700000000, 123456789)},
        {"data dir/old one.bin", Deletion()},
        {"lib/libfettle.so", Install(0, 1, 0, -1, 0)},
        {"lib/libz.so", CopiedIn(kPatchCopy, kCopy)},
    },
    {
        {"NimraLauncher", {Install(2049, 99, 7, 1, 2).identity, Install(2049, 99, 7, 1, 2).identity}},
        {"lib/libz.so", {kPatchCopy, kCopy}},
    },
    {"gone/a.dll", "old.bin"}};

const std::string kHeader = "renewer progress 6\ncommand " + kCommand + "\n";

const std::string kGolden = kHeader +
    "state running\n"
    "install 2049 131074 1234 1700000000 123456789 2049 131074 1234 1700000000 123456789 NimraLauncher\n"
    "delete data dir/old one.bin\n"
    "install 0 1 0 -1 0 0 1 0 -1 0 lib/libfettle.so\n"
    "install 2049 131076 1234 1700000000 123456789 64768 77 1234 1700000000 0 lib/libz.so\n"
    "installed 2049 99 7 1 2 2049 99 7 1 2 NimraLauncher\n"
    "installed 2049 131076 1234 1700000000 123456789 64768 77 1234 1700000000 0 lib/libz.so\n"
    "removed gone/a.dll\n"
    "removed old.bin\n";

TEST(RenewerProgressFormat, RecordsAreWrittenAsTheGoldenTextAndReadBack)
{
    EXPECT_EQ(FormatProgressRecord(kRunning), kGolden);
    EXPECT_EQ(ParseProgressRecord(kGolden), kRunning);
    EXPECT_TRUE(IsCurrentProgressFormat(kGolden));
    const RenewerProgress done{kCommand, true, {}, {}, {}};
    EXPECT_EQ(FormatProgressRecord(done), kHeader + "state done\n");
    EXPECT_EQ(ParseProgressRecord(kHeader + "state done\n"), done);
    const RenewerProgress doneWithInstalled{kCommand, true, {}, kRunning.installed, {}};
    const std::string doneWithInstalledText = kHeader + "state done\n" +
        "installed 2049 99 7 1 2 2049 99 7 1 2 NimraLauncher\n"
        "installed 2049 131076 1234 1700000000 123456789 64768 77 1234 1700000000 0 lib/libz.so\n";
    EXPECT_EQ(FormatProgressRecord(doneWithInstalled), doneWithInstalledText);
    EXPECT_EQ(ParseProgressRecord(doneWithInstalledText), doneWithInstalled);
    const RenewerProgress none{kCommand, false, {}, {}, {}};
    EXPECT_EQ(ParseProgressRecord(kHeader + "state running\n"), none);
    EXPECT_EQ(ProgressRecordKey("sub\\dir/x.dll"), "sub/dir/x.dll");
}

// The earlier self-patchers' records (formats 2 and 3: the same lines but
// for the header, "copied" only in 3; format 4: the lines of 5 without
// removed files; format 5: an install step with the patch copy's numbers
// only) are read into the current form, never taken for no record: a step
// per name, whose new file is the patch copy, a "copied" line an installed
// file (and, while running, that name's planned install), '\' read as '/',
// and where two spellings meet the install wins.
TEST(RenewerProgressFormat, EarlierFormatsAreReadIntoTheCurrentForm)
{
    const std::string command = "0x00001234 \"/g/temp\" \"/g\" \"/g/backup\" 2 \"a.dll\" \"sub\\b.dll\"";
    const struct {
        const char* what;
        std::string text;
        RenewerProgress read;
    } cases[] = {
        {"format 2, completed", "renewer progress 2\ncommand " + command + "\nstate done\n",
            {command, true, {}, {}, {}}},
        {"format 4, completed",
            "renewer progress 4\ncommand " + command + "\nstate done\ninstalled 1 2 3 4 5 6 7 3 4 0 a.dll\n",
            {command, true, {}, {{"a.dll", {{1, 2, 3, 4, 5}, {6, 7, 3, 4, 0}}}}, {}}},
        {"format 5, killed",
            "renewer progress 5\ncommand " + command +
                "\nstate running\ninstall 1 2 3 4 5 a.dll\ndelete sub/b.dll\nremoved c.dll\n",
            {command, false, {{"a.dll", Install(1, 2, 3, 4, 5)}, {"sub/b.dll", Deletion()}}, {}, {"c.dll"}}},
        {"format 2, killed",
            "renewer progress 2\ncommand " + command +
                "\nstate running\ninstall 1 2 3 4 5 a.dll\ndelete sub\\b.dll\n",
            {command, false, {{"a.dll", Install(1, 2, 3, 4, 5)}, {"sub/b.dll", Deletion()}}, {}, {}}},
        {"format 3, killed after a copy",
            "renewer progress 3\ncommand " + command +
                "\nstate running\ncopied 1 2 3 4 5 6 7 3 4 0 a.dll\ninstall 1 9 3 4 5 sub\\b.dll\n",
            {command, false, {{"a.dll", Install(1, 2, 3, 4, 5)}, {"sub/b.dll", Install(1, 9, 3, 4, 5)}},
                {{"a.dll", {{1, 2, 3, 4, 5}, {6, 7, 3, 4, 0}}}}, {}}},
        {"format 3, completed after a copy",
            "renewer progress 3\ncommand " + command +
                "\nstate done\ncopied 1 2 3 4 5 6 7 3 4 0 sub\\b.dll\n",
            {command, true, {}, {{"sub/b.dll", {{1, 2, 3, 4, 5}, {6, 7, 3, 4, 0}}}}, {}}},
        {"format 3, one path in two spellings",
            "renewer progress 3\ncommand " + command +
                "\nstate running\ndelete sub/b.dll\ninstall 1 2 3 4 5 sub\\b.dll\n",
            {command, false, {{"sub/b.dll", Install(1, 2, 3, 4, 5)}}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RenewerProgress> read = ParseProgressRecord(c.text);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.read);
        EXPECT_FALSE(IsCurrentProgressFormat(c.text));
        EXPECT_EQ(ParseProgressRecord(FormatProgressRecord(*read)), c.read);
    }
}

// The command is kept on one line: control bytes and '%' are escaped, every
// other byte (blanks, quotes, UTF-8) stands as it is.
TEST(RenewerProgressFormat, TheCommandIsEscapedOntoOneLine)
{
    EXPECT_EQ(EscapeProgressCommand("a b\"c\xC3\xA9"), "a b\"c\xC3\xA9");
    EXPECT_EQ(EscapeProgressCommand("50%\n\r\t\x7F\x01"), "50%25%0A%0D%09%7F%01");
    const std::string escaped = EscapeProgressCommand("x \"line\none\" 100%");
    const std::optional<RenewerProgress> read =
        ParseProgressRecord("renewer progress 6\ncommand " + escaped + "\nstate done\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->command, escaped);
}

TEST(RenewerProgressFormat, EveryOtherSpellingIsRefused)
{
    const std::string running = kHeader + "state running\n";
    const std::string earlier = "renewer progress 3\ncommand a\nstate running\n";
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no header", "delete a.dll\n"},
        {"the first version", "renewer progress 1\ndelete a.dll\n"},
        {"a later version", "renewer progress 7\ncommand a\nstate done\n"},
        {"a version of two digits", "renewer progress 10\ncommand a\nstate done\n"},
        {"a version with a leading zero", "renewer progress 04\ncommand a\nstate done\n"},
        {"header without its line end", "renewer progress 4"},
        {"header only", "renewer progress 4\n"},
        {"no command", "renewer progress 4\nstate running\n"},
        {"an empty command", "renewer progress 4\ncommand \nstate running\n"},
        {"a control byte in the command", "renewer progress 4\ncommand a\tb\nstate running\n"},
        {"a bare percent sign", "renewer progress 4\ncommand 100%\nstate running\n"},
        {"an escape of a plain byte", "renewer progress 4\ncommand %41\nstate running\n"},
        {"a lower-case escape", "renewer progress 4\ncommand %0a\nstate running\n"},
        {"no state", kHeader},
        {"an unknown state", kHeader + "state half\n"},
        {"a deletion after done", kHeader + "state done\ndelete a.dll\n"},
        {"an install after done", kHeader + "state done\ninstall 1 2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"an install with the patch copy's numbers only", running + "install 1 2 3 4 5 a.dll\n"},
        {"an install with nine numbers", running + "install 1 2 3 4 5 6 7 8 9 a.dll\n"},
        {"an install whose new file has a whole second of nanoseconds",
            running + "install 1 2 3 4 5 6 7 8 9 1000000000 a.dll\n"},

        {"a step after an installed file", running + "installed 1 2 3 4 5 1 2 3 4 5 a.dll\ndelete b.dll\n"},
        {"installed with only the patch copy's numbers", running + "installed 1 2 3 4 5 a.dll\n"},
        {"installed with nine numbers", running + "installed 1 2 3 4 5 6 7 8 9 a.dll\n"},
        {"installed with a whole second of nanoseconds",
            running + "installed 1 2 3 4 5 6 7 8 9 1000000000 a.dll\n"},
        {"installed with a leading zero", running + "installed 1 2 3 4 5 6 07 8 9 10 a.dll\n"},
        {"installed twice",
            running + "installed 1 2 3 4 5 1 2 3 4 5 a.dll\ninstalled 1 2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"installed out of order",
            running + "installed 1 2 3 4 5 1 2 3 4 5 b\ninstalled 1 2 3 4 5 1 2 3 4 5 a\n"},
        {"the earlier copied line", running + "copied 1 2 3 4 5 6 7 8 9 10 a.dll\n"},
        {"a backslash in a name", running + "delete sub\\a.dll\n"},
        {"a backslash in an installed name", running + "installed 1 2 3 4 5 1 2 3 4 5 sub\\a.dll\n"},
        {"last line without its line end", running + "delete a.dll"},
        {"carriage return", running + "delete a.dll\r\n"},
        {"empty line", running + "\n"},
        {"unknown step", running + "copy a.dll\n"},
        {"no name", running + "delete \n"},
        {"install without a name", running + "install 1 2 3 4 5 1 2 3 4 5\n"},
        {"install with a missing number", running + "install 1 2 3 4 1 2 3 4 5 a.dll\n"},
        {"two blanks", running + "install 1 2  3 4 5 1 2 3 4 5 a.dll\n"},
        {"leading zero", running + "install 01 2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"plus sign", running + "install 1 +2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"negative inode", running + "install 1 -2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"negative size", running + "install 1 2 -3 4 5 1 2 3 4 5 a.dll\n"},
        {"negative zero", running + "install 1 2 3 -0 5 1 2 3 4 5 a.dll\n"},
        {"negative nanoseconds", running + "install 1 2 3 4 -5 1 2 3 4 5 a.dll\n"},
        {"a whole second of nanoseconds", running + "install 1 2 3 4 1000000000 1 2 3 4 5 a.dll\n"},
        {"device past 64 bits", running + "install 18446744073709551616 2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"seconds past 63 bits", running + "install 1 2 3 9223372036854775808 5 1 2 3 4 5 a.dll\n"},
        {"seconds below the least", running + "install 1 2 3 -9223372036854775809 5 1 2 3 4 5 a.dll\n"},
        {"absolute name", running + "delete /etc/passwd\n"},
        {"parent folder", running + "delete ../a.dll\n"},
        {"control character", running + "delete a\tb.dll\n"},
        {"twice the same name", running + "delete a.dll\ndelete a.dll\n"},
        {"names out of order", running + "delete b.dll\ndelete a.dll\n"},
        {"a NUL byte", running + std::string("delete a\0b\n", 11)},
        {"format 3: the current installed line", earlier + "installed 1 2 3 4 5 1 2 3 4 5 a.dll\n"},
        {"format 4: a removed file", "renewer progress 4\ncommand a\nstate done\nremoved a.dll\n"},
        {"removed twice", running + "removed a.dll\nremoved a.dll\n"},
        {"removed out of order", running + "removed b.dll\nremoved a.dll\n"},
        {"removed and installed", running + "installed 1 2 3 4 5 1 2 3 4 5 a.dll\nremoved a.dll\n"},
        {"installed after removed", running + "removed a.dll\ninstalled 1 2 3 4 5 1 2 3 4 5 b.dll\n"},
        {"a step after removed", running + "removed a.dll\ndelete b.dll\n"},
        {"removed without a name", running + "removed \n"},
        {"removed outside", running + "removed ../a.dll\n"},
        {"a backslash in a removed name", running + "removed sub\\a.dll\n"},
        {"format 3: names out of order", earlier + "delete b.dll\ndelete a.dll\n"},
        {"format 3: an install after done",
            "renewer progress 3\ncommand a\nstate done\ninstall 1 2 3 4 5 a\n"},
        {"format 3: copied with only the patch copy's numbers", earlier + "copied 1 2 3 4 5 a.dll\n"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseProgressRecord(c.text)) << c.why;
}

TEST(RenewerProgressFormat, NumbersAtTheirExtremesAreKeptExactly)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const RenewerProgress progress = {kCommand, false,
        {
            {"a", Install(0, 0, 0, 0, 0)},
            {"b", Install(1, 1, 1, 1, 1)},
            {"c", Install(0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFull, -1, 999999999)},
            {"d", Install(0x100000000ull, 0x100000000ull, 0x100000000ull, 4102444800, 500)}, // 4 GiB; 2100
            {"e", Install(kMax, kMax, kMax, std::numeric_limits<int64_t>::min(), 0)},
            {"f", Install(kMax - 1, kMax - 1, kMax - 1, std::numeric_limits<int64_t>::max(), 0)},
            {"h",
                CopiedIn(RenewerFileIdentity{0, 0, 0, std::numeric_limits<int64_t>::min(), 0},
                    RenewerFileIdentity{kMax, kMax, kMax, std::numeric_limits<int64_t>::max(), 999999999})},
        },
        {
            {"g",
                {Install(kMax, 0, 0x100000000ull, 0, 0).identity,
                    RenewerFileIdentity{
                        0, kMax, 0xFFFFFFFFull, std::numeric_limits<int64_t>::min(), 999999999}}},
        },
        {}};
    const std::string text = FormatProgressRecord(progress);
    EXPECT_NE(text.find("install 4294967296 4294967296 4294967296 4102444800 500 4294967296 4294967296 "
                        "4294967296 4102444800 500 d\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("install 18446744073709551615 18446744073709551615 18446744073709551615 "
                  "-9223372036854775808 0 18446744073709551615 18446744073709551615 18446744073709551615 "
                  "-9223372036854775808 0 e\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("install 0 0 0 -9223372036854775808 0 18446744073709551615 18446744073709551615 "
                        "18446744073709551615 9223372036854775807 999999999 h\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("installed 18446744073709551615 0 4294967296 0 0 0 18446744073709551615 4294967295 "
                        "-9223372036854775808 999999999 g\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(ParseProgressRecord(text), progress);
}

class ProgressRecordFile : public ::testing::Test {
protected:
    std::string Text() const { return ReadFile(m_record); }

    // The installation folder made afresh, and opened as the self-patcher
    // opens it.
    void Fresh()
    {
        fs::remove_all(m_patch);
        fs::create_directories(m_patch);
        m_folder.Reset(platform::OpenSelfPatchFolder(m_patch.string()));
        ASSERT_GE(m_folder.Get(), 0);
    }
    RenewerProgressRecord Record() const { return RenewerProgressRecord(m_folder.Get(), m_record.string()); }

    TempTree m_tree;
    const fs::path m_patch = m_tree / "app";
    const fs::path m_record = m_patch / platform::kSelfPatchRecordName;
    const fs::path m_temporary = m_patch / platform::kSelfPatchRecordTemporaryName;
    platform::UniqueFd m_folder;
};

// A command's planned install of a name a self-patch removed, moved in by a
// run killed before it wrote so, and a later command taking the record over:
// the name is installed now (the moved-in patch copy stands there). Its
// installed files then held the name while the removed ones still did, a
// record the reader refuses ("it is not a progress record"), so every later
// self-patch of the installation was refused.
TEST_F(ProgressRecordFile, ANameInstalledOnTakeOverIsNoLongerRemoved)
{
    Fresh();
    RenewerProgressRecord record = Record();
    std::string problem;
    ASSERT_TRUE(record.Load(problem)) << problem;
    record.Begin(EscapeProgressCommand("0x00000001 \"p\" \"a\" \"b\" 1 \"x.dll\""));
    record.SetRemoved("x.dll");
    record.SetRemoved("y.dll");
    const RenewerFileIdentity copy{1, 2, 3, 4, 5};
    record.ReplaceInstalled({{"x.dll", RenewerInstalledFile{copy, copy}}});
    ASSERT_EQ(record.Save(), S_OK);
    RenewerProgressRecord again = Record();
    ASSERT_TRUE(again.Load(problem)) << problem << "\n" << Text();
    EXPECT_FALSE(again.IsRemoved("x.dll"));
    EXPECT_TRUE(again.IsRemoved("y.dll"));
    ASSERT_NE(again.FindInstalled("x.dll"), nullptr);
}

// The record's life: none at first, this run's command with its steps and
// installed files, then "done" with the installed files, then taken over by
// another command, which keeps them, then gone.
TEST_F(ProgressRecordFile, LivesAtItsPlaceFromTheFirstEntryToItsRemoval)
{
    Fresh();
    EXPECT_EQ(Record().Path(), m_record.string());

    RenewerProgressRecord record = Record();
    std::string problem;
    ASSERT_TRUE(record.Load(problem));
    EXPECT_TRUE(record.Command().empty());
    EXPECT_EQ(record.Find("NimraLauncher"), nullptr);
    EXPECT_EQ(record.Save(), S_OK);
    EXPECT_FALSE(fs::exists(m_record)) << "no record is written without a command";

    record.Begin(kCommand);
    for (const auto& [name, entry] : kRunning.entries)
        record.Set(name, entry);
    for (const auto& [name, file] : kRunning.installed)
        record.SetInstalled(name, file);
    for (const std::string& name : kRunning.removed)
        record.SetRemoved(name);
    EXPECT_FALSE(record.IsSaved());
    ASSERT_EQ(record.Save(), S_OK);
    EXPECT_TRUE(record.IsSaved());
    EXPECT_EQ(Text(), kGolden);
    EXPECT_FALSE(fs::exists(m_temporary));

    RenewerProgressRecord again = Record();
    ASSERT_TRUE(again.Load(problem)) << problem;
    EXPECT_TRUE(again.IsSaved());
    EXPECT_EQ(again.Command(), kCommand);
    EXPECT_FALSE(again.IsDone());
    ASSERT_NE(again.Find("NimraLauncher"), nullptr);
    EXPECT_EQ(*again.Find("NimraLauncher"), Install(2049, 131074, 1234, 1700000000, 123456789));
    // A self-patch deleted NimraLauncher: no longer installed, removed; one
    // installed again is no longer removed.
    again.SetRemoved("NimraLauncher");
    again.SetInstalled("old.bin", {kPatchCopy, kPatchCopy});
    again.ReplaceRemoved({"NimraLauncher", "gone/a.dll"});
    ASSERT_EQ(again.Save(), S_OK);
    EXPECT_EQ(again.FindInstalled("NimraLauncher"), nullptr);
    EXPECT_TRUE(again.IsRemoved("NimraLauncher"));
    again.SetInstalled("old.bin", {kPatchCopy, kPatchCopy});
    again.SetRemoved("gone/a.dll");
    EXPECT_TRUE(again.IsSaved()) << "nothing changed";
    again.ReplaceInstalled({{"lib/libz.so", {kPatchCopy, kCopy}}});
    ASSERT_EQ(again.Save(), S_OK);
    const std::string installedLine =
        "installed 2049 131076 1234 1700000000 123456789 64768 77 1234 1700000000 0 lib/libz.so\n"
        "removed NimraLauncher\n"
        "removed gone/a.dll\n";
    EXPECT_EQ(Text(),
        kHeader +
            "state running\n"
            "install 2049 131074 1234 1700000000 123456789 2049 131074 1234 1700000000 123456789 "
            "NimraLauncher\n"
            "delete data dir/old one.bin\n"
            "install 0 1 0 -1 0 0 1 0 -1 0 lib/libfettle.so\n"
            "install 2049 131076 1234 1700000000 123456789 64768 77 1234 1700000000 0 lib/libz.so\n" +
            installedLine);

    // Done: the steps go, the installed files stay.
    again.MarkDone();
    ASSERT_EQ(again.Save(), S_OK);
    EXPECT_EQ(Text(), kHeader + "state done\n" + installedLine);
    EXPECT_EQ(again.Find("data dir/old one.bin"), nullptr);
    RenewerProgressRecord done = Record();
    ASSERT_TRUE(done.Load(problem)) << problem;
    EXPECT_TRUE(done.IsDone());
    EXPECT_EQ(done.Command(), kCommand);
    ASSERT_NE(done.FindInstalled("lib/libz.so"), nullptr);
    EXPECT_EQ(done.FindInstalled("lib/libz.so")->installed, kCopy);

    // Another command takes it over: no steps of the one before, its
    // installed files kept.
    done.Begin("0x00000001 \"p\" \"a\" \"b\" 0");
    EXPECT_FALSE(done.IsDone());
    ASSERT_EQ(done.Save(), S_OK);
    EXPECT_EQ(Text(),
        "renewer progress 6\ncommand 0x00000001 \"p\" \"a\" \"b\" 0\nstate running\n" + installedLine);
    done.ReplaceInstalled({});
    done.ReplaceRemoved({});
    ASSERT_EQ(done.Save(), S_OK);
    EXPECT_EQ(Text(), "renewer progress 6\ncommand 0x00000001 \"p\" \"a\" \"b\" 0\nstate running\n");

    // Back to what the last Load found: the record as this run found it.
    done.RestoreLoaded();
    ASSERT_EQ(done.Save(), S_OK);
    EXPECT_EQ(Text(), kHeader + "state done\n" + installedLine);

    // A record in an earlier format is written anew in the current one.
    WriteFile(m_record, "renewer progress 2\ncommand " + kCommand + "\nstate done\n");
    RenewerProgressRecord earlier = Record();
    ASSERT_TRUE(earlier.Load(problem)) << problem;
    EXPECT_TRUE(earlier.IsDone());
    EXPECT_FALSE(earlier.IsSaved());
    ASSERT_EQ(earlier.Save(), S_OK);
    EXPECT_EQ(Text(), kHeader + "state done\n");

    earlier.Clear();
    ASSERT_EQ(earlier.Save(), S_OK);
    EXPECT_FALSE(fs::exists(m_record));
    EXPECT_TRUE(fs::is_empty(m_patch)) << "nothing is left beside the record";
}

// What Load refuses is reported and replaced by the next Save; through a link
// nothing is read or written.
TEST_F(ProgressRecordFile, UnreadableRecordsAreReportedAndReplacedNeverFollowed)
{
    const fs::path outside = m_tree / "outside.txt";
    const std::string head = kHeader + "state running\n";
    const size_t limit = RenewerProgressRecord::kMaxRecordBytes;
    // "delete <name>\n" filling the record to exactly the limit.
    const std::string largest = head + "delete " + std::string(limit - head.size() - 8, 'n') + "\n";
    ASSERT_EQ(largest.size(), limit);
    const std::string mine = head + "delete a.dll\n";
    const struct {
        const char* what;
        std::function<void()> make;
        bool readable;
    } cases[] = {
        {"a record at the size limit", [&] { WriteFile(m_record, largest); }, true},
        {"one byte past the limit", [&] { WriteFile(m_record, largest + "x"); }, false},
        {"not a record", [&] { WriteFile(m_record, "hello\n"); }, false},
        {"a torn record", [&] { WriteFile(m_record, head + "delete a.d"); }, false},
        {"a folder", [&] { fs::create_directories(m_record / "inside"); }, false},
        // Opened without waiting for a writer that never comes.
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(m_record.c_str(), 0600), 0); }, false},
        {"a link to a record",
            [&] {
                WriteFile(outside, mine);
                fs::create_symlink(outside, m_record);
            },
            false},
        {"a dangling link", [&] { fs::create_symlink(m_tree / "nowhere", m_record); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(outside);
        Fresh();
        c.make();
        RenewerProgressRecord record = Record();
        std::string problem;
        EXPECT_EQ(record.Load(problem), c.readable) << problem;
        EXPECT_EQ(problem.empty(), c.readable) << problem;
        if (!c.readable) {
            EXPECT_TRUE(record.Command().empty());
            EXPECT_EQ(record.Find("a.dll"), nullptr);
            if (fs::is_directory(fs::symlink_status(m_record)))
                fs::remove_all(m_record);
            record.Begin(kCommand);
            record.Set("a.dll", Deletion());
            ASSERT_EQ(record.Save(), S_OK);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_record)));
            EXPECT_EQ(Text(), mine);
        }
        if (fs::exists(outside)) {
            EXPECT_EQ(ReadFile(outside), mine);
        }
        EXPECT_FALSE(fs::exists(m_tree / "nowhere"));
    }
}

// A temporary file a killed run left, or a link planted in its place, is
// removed and made afresh; the link's target stays as it was.
TEST_F(ProgressRecordFile, ALeftoverTemporaryFileOrLinkIsReplacedNeverFollowed)
{
    const fs::path outside = m_tree / "outside.txt";
    WriteFile(outside, "precious\n");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        Fresh();
        if (link)
            fs::create_symlink(outside, m_temporary);
        else
            WriteFile(m_temporary, kHeader + "state running\ndelete left.dll\n");
        RenewerProgressRecord record = Record();
        record.Begin(kCommand);
        record.Set("a.dll", Deletion());
        ASSERT_EQ(record.Save(), S_OK);
        EXPECT_EQ(Text(), kHeader + "state running\ndelete a.dll\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_temporary)));
        EXPECT_EQ(ReadFile(outside), "precious\n");
    }
}

TEST_F(ProgressRecordFile, AFailedWriteLeavesTheRecordOnDiskAsItWas)
{
    Fresh();
    RenewerProgressRecord record = Record();
    record.Begin(kCommand);
    record.Set("a.dll", Deletion());
    ASSERT_EQ(record.Save(), S_OK);
    // A folder that is not empty where the temporary file goes.
    WriteFile(m_temporary / "inside", "x");
    record.Set("b.dll", Install(1, 2, 5, 6, 7));
    const HRESULT failed = record.Save();
    EXPECT_TRUE(FAILED(failed)) << std::hex << failed;
    EXPECT_FALSE(record.IsSaved());
    EXPECT_EQ(Text(), kHeader + "state running\ndelete a.dll\n");
    fs::remove_all(m_temporary);
    ASSERT_EQ(record.Save(), S_OK);
    EXPECT_EQ(Text(), kHeader + "state running\ndelete a.dll\ninstall 1 2 5 6 7 1 2 5 6 7 b.dll\n");
}

// The record is no secret and is shared by every user who patches the
// installation: made 0644 whatever the umask, and replaced by a rename in the
// folder, so the player replaces a record an elevated run (root) wrote, and
// reads it first. As root the other user is nobody, in a folder of nobody's;
// otherwise the case is skipped.
TEST_F(ProgressRecordFile, IsReadableByEveryUserAndAnotherUsersRecordIsReplaced)
{
    Fresh();
    const mode_t umaskBefore = umask(077);
    RenewerProgressRecord record = Record();
    record.Begin(kCommand);
    record.Set("a.dll", Deletion());
    const HRESULT saved = record.Save();
    umask(umaskBefore);
    ASSERT_EQ(saved, S_OK);
    struct stat st;
    ASSERT_EQ(stat(m_record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (geteuid() != 0 || !nobody || !nogroup)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(chown(m_patch.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    // A temporary file root's killed run left goes too.
    WriteFile(m_temporary, "left by a killed run\n");
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nogroup->gr_gid, nogroup->gr_gid, nogroup->gr_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(9);
        RenewerProgressRecord theirs = Record();
        std::string problem;
        if (!theirs.Load(problem) || theirs.Command() != kCommand)
            _exit(2);
        theirs.Set("b.dll", Deletion());
        _exit(theirs.Save() == S_OK ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Text(), kHeader + "state running\ndelete a.dll\ndelete b.dll\n");
    ASSERT_EQ(stat(m_record.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_temporary)));
}

// The fuzz target's seed corpus, every truncation of each seed and seeded
// random mutations, through the same harness as the fuzz target.
TEST(RenewerProgressFormat, SeedCorpusAndMutationsKeepTheInvariants)
{
    size_t accepted = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(ELD_RENEWER_PROGRESS_CORPUS))) {
        if (ParseProgressRecord(ReadFile(entry.path())))
            ++accepted;
    }
    EXPECT_GE(accepted, 3u);
    EXPECT_GE(
        ReplaySeedCorpus(fs::path(ELD_RENEWER_PROGRESS_CORPUS), " \n0-9/.", RenewerProgressParseOne), 5u);
}

// Whole runs and the record.
class RecordRun : public ReplaceFixture {
protected:
    // Fresh folders and no record, as before a new self-patch.
    void Reset(const fs::path& patch = fs::path())
    {
        for (const fs::path& folder : {m_app, patch.empty() ? m_patch : patch, m_backup}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        fs::remove(RecordPath());
        ClearLog();
    }
};

// A command that completed, run again (by a person, or a host that hands its
// list over twice), finds its "done" record and changes nothing: before, every
// name without a patch copy read as a deletion, so each file went from the
// installation and the new version replaced the only old one in backup/. The
// patch client's next command runs as usual.
TEST_F(RecordRun, ACompletedCommandRunAgainChangesNothingAndSaysSo)
{
    const std::vector<std::string> names{"a.dll", "sub/b.dll", "gone.dll"};
    Installed("a.dll");
    Installed("sub/b.dll");
    Installed("gone.dll", false, true);
    RecordedSleeps sleeps;
    ASSERT_EQ(Run(names), 1);
    const auto after = Folders();
    const std::string record = ReadFile(RecordPath());
    ExpectCompleted();

    ClearLog();
    EXPECT_EQ(Run(names), 1);
    EXPECT_EQ(Folders(), after);
    EXPECT_EQ(ReadFile(RecordPath()), record);
    std::string log = ReadLog();
    EXPECT_NE(
        log.find("This self patch was completed by an earlier run; no file was changed\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Backing up"), std::string::npos) << log;
    EXPECT_EQ(log.find("All self patches successful"), std::string::npos) << log;
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x00000000");

    // backup/ keeps the version from before the first self-patch: the file a
    // self-patch installed is kept aside only while the run works.
    WriteFile(m_patch / "a.dll", "newer bytes\n");
    ClearLog();
    EXPECT_EQ(Run({"a.dll"}, "0x3FFFFFFE"), 1);
    EXPECT_EQ(ReadFile(m_app / "a.dll"), "newer bytes\n");
    EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
    EXPECT_FALSE(fs::exists(m_patch / ".renewer-kept"));
    log = ReadLog();
    EXPECT_NE(log.find("keeps the version from before the first self patch"), std::string::npos) << log;
    EXPECT_NE(log.find("was written for another self patch; keeping what it says was installed\n"),
        std::string::npos)
        << log;
    ExpectCompleted();
}

// While another process holds the installation's lock file (a self-patcher
// at work), a second one waits, looking again every 100 ms, and touches
// nothing; it goes on once the lock is free.
TEST_F(RecordRun, ASecondSelfPatcherWaitsWhileOneHoldsTheLock)
{
    const fs::path lockFile = LockPath();
    for (const fs::path& held : {lockFile}) {
        SCOPED_TRACE(held.string());
        Reset();
        Installed("a.dll");
        WriteFile(lockFile, "");
        const auto before = Folders();
        auto holder = std::make_unique<testsupport::FileLockHolder>(held);
        ASSERT_TRUE(holder->Locked());
        // Each look is a recorded pause that takes a millisecond.
        RecordedSleeps sleeps([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        std::atomic<int> result{-1};
        std::thread run([&] { result = Run({"a.dll"}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReadLog().find("waiting for it to end") == std::string::npos &&
            std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string log = ReadLog();
        EXPECT_NE(
            log.find("Another self patch is working in \"" + m_app.string() +
                "\"; waiting for it to end (the lock \"" + lockFile.string() + "\" is held by process "),
            std::string::npos)
            << log;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(Folders(), before);
        EXPECT_FALSE(Progress());
        holder.reset(); // the holder is killed: its lock goes with it
        run.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
        EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
        ASSERT_FALSE(sleeps.sleeps.empty());
        for (const uint32_t ms : sleeps.sleeps)
            EXPECT_EQ(ms, 100u);
    }
}

// Killed (through the host) after each finished file. The patch client then
// hands the next self-patcher only the names still pending (and starts none
// when nothing is pending). A deletion of the first name by a command that
// follows without the patch client in between is done by another command
// (a self-patch installed that file); once the patch client has looked at the
// installation and starts afresh (it removes the record), a self-patch that
// deletes the first name deletes it. Before, the killed run's entry for that
// name stayed and made the deletion read as "already replaced".
TEST_F(RecordRun, AfterAKillTheNextCommandsDecideForThemselves)
{
    const std::vector<std::string> names{"a.dll", "sub/b.dll", "c.dll"};
    for (size_t finished = 1; finished <= names.size(); ++finished) {
        SCOPED_TRACE("killed after file " + std::to_string(finished));
        Reset();
        for (const std::string& name : names)
            Installed(name);
        {
            ScopedEnv kill("ELD_TEST_KILL_AT", "kSourceRemoved:" + std::to_string(finished));
            ASSERT_EQ(RunHost(names).exitStatus, 128 + SIGKILL) << "the kill point was not reached";
        }
        RecordedSleeps sleeps;
        const std::vector<std::string> pending(names.begin() + static_cast<long>(finished), names.end());
        if (!pending.empty()) {
            EXPECT_EQ(Run(pending), 1);
        }
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
            EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_patch / name)));
        }

        ClearLog();
        EXPECT_EQ(Run({names[0]}, "0x3FFFFFFD"), 1);
        EXPECT_EQ(ReadFile(m_app / names[0]), NewBytes(names[0]));
        EXPECT_EQ(ReadFile(m_backup / names[0]), OldBytes(names[0]));
        EXPECT_NE(ReadLog().find("\"a.dll\" was done by another command"), std::string::npos) << ReadLog();

        fs::remove(RecordPath()); // the patch client starts afresh
        ClearLog();
        EXPECT_EQ(Run({names[0]}), 1);
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / names[0])));
        EXPECT_EQ(ReadFile(m_backup / names[0]), NewBytes(names[0]));
        const std::string log = ReadLog();
        EXPECT_EQ(log.find("already replaced"), std::string::npos) << log;
        EXPECT_NE(log.find("All self patches successful\n"), std::string::npos) << log;
        ExpectCompleted();
    }
}

// The record the previous self-patcher wrote (format 2: the lines of the
// current one but for the header and the install steps' second five
// numbers, no installed files) is read: the same
// command started again after a kill skips what the killed run replaced, and
// after a completed run changes nothing. Before, it was taken for no record
// and every moved-in name read as a deletion (after a kill a.dll was lost,
// after a completed run all three).
TEST_F(RecordRun, TheRecordOfThePreviousFormatIsReadForTheSameCommand)
{
    const std::vector<std::string> names{"a.dll", "sub/b.dll", "c.dll"};
    // What the previous self-patcher would have written in its place.
    const auto asPreviousFormat = [this] {
        std::istringstream in(ReadFile(RecordPath()));
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line == "renewer progress 6")
                line = "renewer progress 2";
            // Its install steps have the patch copy's five numbers only.
            if (line.starts_with("install ")) {
                size_t end = 0;
                for (int blank = 0; blank < 11; ++blank)
                    end = line.find(' ', end) + 1;
                size_t start = 0;
                for (int blank = 0; blank < 6; ++blank)
                    start = line.find(' ', start) + 1;
                line.erase(start, end - start);
            }
            if (!line.starts_with("installed ") && !line.starts_with("removed "))
                text += line + "\n";
        }
        WriteFile(RecordPath(), text);
        return text;
    };
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "after a kill" : "after a completed run");
        Reset();
        for (const std::string& name : names)
            Installed(name);
        if (killed) {
            ScopedEnv kill("ELD_TEST_KILL_AT", "kSourceRemoved:1");
            ASSERT_EQ(RunHost(names).exitStatus, 128 + SIGKILL);
        } else {
            ASSERT_EQ(RunHost(names).exitStatus, 0);
            // Its launcher ends before the next run looks for a running one.
            const std::optional<LauncherRecord> launched = WaitForLauncherRecord(m_launcherRecord);
            ASSERT_TRUE(launched);
            ReapLauncher(launched->pid);
        }
        const std::string previous = asPreviousFormat();
        ASSERT_EQ(previous.rfind("renewer progress 2\n", 0), 0u) << previous;
        const auto before = Folders();
        ClearLog();
        RecordedSleeps sleeps;
        EXPECT_EQ(Run(names), 1);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
            EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
        }
        const std::string log = ReadLog();
        if (killed) {
            EXPECT_NE(log.find("\"a.dll\" was already replaced by an interrupted run\n"), std::string::npos)
                << log;
            ExpectCompleted();
        } else {
            EXPECT_EQ(Folders(), before);
            EXPECT_NE(log.find("This self patch was completed by an earlier run; no file was changed\n"),
                std::string::npos)
                << log;
        }
        ASSERT_TRUE(m_launched);
        EXPECT_EQ(m_launched->result, "0x00000000");
    }
}

// A patch copy with the installed file's size and modification time (two
// files written within one clock tick), killed before its move: the rerun of
// the command installs it. Before, equal size and time read as "already
// moved in": the new copy was deleted and the old file kept. With the patch
// folder on another file system the copy path decides by the bytes.
TEST_F(RecordRun, APatchCopyWithTheInstalledFilesSizeAndTimeIsInstalledAfterAKill)
{
    std::vector<std::pair<const char*, std::optional<fs::path>>> layouts{{"same file system", std::nullopt}};
    if (const std::optional<fs::path> other = testsupport::OtherFileSystem())
        layouts.emplace_back("patch folder elsewhere", *other);
    for (const auto& [what, base] : layouts) {
        SCOPED_TRACE(what);
        std::optional<testsupport::ScratchFolder> elsewhere;
        if (base)
            elsewhere.emplace("renewer-test", *base);
        const fs::path patch = elsewhere ? elsewhere->Path() / "patch" : m_patch;
        Reset(patch);
        WriteFile(m_app / "a.dll", "old bytes!");
        WriteFile(patch / "a.dll", "new bytes!");
        fs::last_write_time(patch / "a.dll", fs::last_write_time(m_app / "a.dll"));
        WriteFile(m_app / "b.dll", OldBytes("b.dll"));
        WriteFile(patch / "b.dll", NewBytes("b.dll"));
        {
            ScopedEnv kill("ELD_TEST_KILL_AT", "kStaleBackupRemoved:1");
            ASSERT_EQ(RunHost({"a.dll", "b.dll"}, kNoSuchPid, patch).exitStatus, 128 + SIGKILL);
        }
        const std::optional<RenewerProgress> progress = Progress();
        ASSERT_TRUE(progress);
        ASSERT_EQ(progress->entries.count("a.dll"), 1u);
        struct stat copy;
        ASSERT_EQ(lstat((patch / "a.dll").c_str(), &copy), 0);
        EXPECT_EQ(progress->entries.at("a.dll").identity, IdentityOf(copy));

        RecordedSleeps sleeps;
        EXPECT_EQ(Run({"a.dll", "b.dll"}, kNoSuchPid, patch), 1);
        EXPECT_EQ(ReadFile(m_app / "a.dll"), "new bytes!");
        EXPECT_EQ(ReadFile(m_backup / "a.dll"), "old bytes!");
        EXPECT_EQ(ReadFile(m_app / "b.dll"), NewBytes("b.dll"));
        EXPECT_TRUE(fs::is_empty(patch));
        EXPECT_EQ(ReadLog().find("already replaced"), std::string::npos) << ReadLog();
    }
}

// The installation (application and backup folders) on a file system that
// keeps whole-second times, the patch folder on another, with patch copies
// whose times have nanoseconds: the files are copied in, and their times
// cut. Before, such a copy no longer read as the patch copy it came from.
class WholeSecondRun : public RecordRun {
protected:
    void SetUp() override
    {
        RecordRun::SetUp();
        if (m_coarse.Path().empty())
            GTEST_SKIP() << "no file system with whole-second times here (" << m_coarse.Problem() << ")";
    }

    // Fresh folders: old bytes installed, new ones in the patch folder with
    // the time 1700000000.123456789.
    void Fresh(const std::vector<std::string>& names)
    {
        for (const fs::path& folder : {m_installApp, m_installBackup, m_patch}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        fs::remove(RecordPath());
        ClearLog();
        const auto patchTime = std::chrono::file_clock::from_sys(
            std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1700000000123456789)));
        for (const std::string& name : names) {
            WriteFile(m_installApp / name, OldBytes(name));
            WriteFile(m_patch / name, NewBytes(name));
            fs::last_write_time(m_patch / name, patchTime);
        }
    }

    std::string Line(const std::string& pid, const std::vector<std::string>& names) const
    {
        std::string line = pid + " \"" + m_patch.string() + "\" \"" + m_installApp.string() + "\" \"" +
            m_installBackup.string() + "\" " + std::to_string(names.size());
        for (const std::string& name : names)
            line += " \"" + name + "\"";
        return line + " \"" + m_launcher.string() + "\"";
    }

    // Every name new, every backup old, no patch copy left.
    void ExpectReplaced(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(m_installApp / name), NewBytes(name));
            EXPECT_EQ(ReadFile(m_installBackup / name), OldBytes(name));
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_patch / name)));
        }
    }

    fs::path Installation() const override { return m_installApp; }

    testsupport::WholeSecondFileSystem m_coarse;
    const fs::path m_installApp = m_coarse.Path() / "app";
    const fs::path m_installBackup = m_coarse.Path() / "backup";
};

// Killed at file steps of a run, then started again with the same command
// (as a person would, or as the waiting copy of a double start goes on): every
// file ends new with its old version kept. Before, the rerun read the
// finished names as deletions: two of two files lost, success logged.
TEST_F(WholeSecondRun, AfterAKillTheRerunKnowsTheCopiesItMade)
{
    const std::vector<std::string> names{"a.dll", "sub/b.dll", "c.dll"};
    const std::pair<const char*, int> points[] = {
        {"kCopyTempWritten", 2}, {"kInstalled", 2}, {"kSourceRemoved", 1}, {"kSourceRemoved", 2}};
    for (const auto& [step, n] : points) {
        const std::string at = std::string(step) + ":" + std::to_string(n);
        SCOPED_TRACE(at);
        Fresh(names);
        {
            ScopedEnv kill("ELD_TEST_KILL_AT", at);
            ASSERT_EQ(testsupport::RunProcess(HostArgv(Line(kNoSuchPid, names))).exitStatus, 128 + SIGKILL)
                << "the kill point was not reached";
        }
        struct stat copied;
        ASSERT_EQ(lstat((m_installApp / "a.dll").c_str(), &copied), 0);
        if (ReadFile(m_installApp / "a.dll") == NewBytes("a.dll")) {
            EXPECT_EQ(copied.st_mtim.tv_nsec, 0) << "the installation's times are not whole seconds";
        }
        ClearLog();
        EXPECT_EQ(testsupport::RunProcess(HostArgv(Line(kNoSuchPid, names))).exitStatus, 0);
        ExpectReplaced(names);
        ExpectCompleted();
        const std::string log = ReadLog();
        EXPECT_NE(log.find("All self patches successful\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("is gone"), std::string::npos) << log;
        std::optional<LauncherRecord> launched = WaitForLauncherRecord(m_launcherRecord);
        ASSERT_TRUE(launched);
        ReapLauncher(launched->pid);
        fs::remove(m_launcherRecord);
    }
}

// Two commands for one installation, the names in another order: the first
// decides its steps and waits for its launcher, holding the installation's
// lock; the second, started meanwhile, waits for the lock and decides once
// the first has copied the files in. It finds the copies from the first's
// record (the copies' own numbers, their times cut to whole seconds) and
// changes nothing.
TEST_F(WholeSecondRun, ASecondCommandFindsTheCopiesTheFirstMade)
{
    const std::vector<std::string> names{"a.dll", "c.dll"};
    Fresh(names);
    ParentProcess parent;
    testsupport::ChildProcess first(HostArgv(Line(PidArgument(parent.Pid()), {"c.dll", "a.dll"})));
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitForLog("Waiting for the parent process to end\n"));
    testsupport::ChildProcess second(HostArgv(Line(kNoSuchPid, names)));
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(WaitForLog("; waiting for it to end ("));
    parent.End();
    EXPECT_EQ(first.End(), 0);
    EXPECT_EQ(second.End(), 0);
    ExpectReplaced(names);
    const std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 2u) << log;
    EXPECT_EQ(Occurrences(log, "was done by another command"), 2u) << log;
    EXPECT_EQ(Occurrences(log, "Backing up"), 2u) << log;
    ExpectCompleted();
}

} // namespace

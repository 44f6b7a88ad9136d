// The INI reader: the profile reader's rules on fixture files, the section
// and sub-section override, where the file is found (COREONLINEINI, the
// current folder, beside the executable), environment expansion and the
// boolean words.

#include "TestText.h"
#include "corelib/CIniFile.h"
#include "corelib/ProfileReader.h"

#include "ScopedEnv.h"
#include "TestFolders.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PrivateShm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corelib_test::Narrow;
using corelib_test::TempFolder;
using corelib_test::Wide;
using corelib_test::WriteFileText;
using platform_test::ScopedEnv;

// Runs the test inside a folder of its own (restoring the old current
// folder afterwards), so that "./coreonline.ini" is the test's file.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : m_old(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

// Each line exercises one parsing rule checked in the cases of RulesOnAFixture. Among them are a
// header without ']', one with text after ']', and a second section whose name differs from the
// first only by blanks and letter case.
const char kRulesFixture[] = "; a comment before any section\n"
                             "before = belongs to no section\n"
                             "[Shared]\n"
                             "Name = value with blanks  \n"
                             "quoted = \"  keep inner  \"\n"
                             "single='x'\n"
                             "mismatched = \"abc'\n"
                             "lonequote = \"\n"
                             "semi = a;b ; not a comment\n"
                             "  ; an indented comment = no key\n"
                             "dup = first\n"
                             "dup = second\n"
                             "empty =\n"
                             "noequals\n"
                             "eq = a=b\n"
                             "\tTabbed\t=\ttabs\t\n"
                             "Number = -42abc\n"
                             "NotNumber = abc\n"
                             "Big = 4294967297\n"
                             "[ shared ]\n"
                             "dup = the second section of the name\n"
                             "only = in the second section\n"
                             "[Shared_Dev\n"
                             "name = dev value\n"
                             "[Other]  trailing text\n"
                             "int = +17\n";

TEST(ProfileReader, RulesOnAFixture)
{
    TempFolder folder;
    const std::string path = folder / "rules.ini";
    WriteFileText(path, kRulesFixture);
    ProfileReader reader;
    ASSERT_TRUE(reader.Load(Wide(path)));

    const struct {
        const char* section;
        const char* key;
        const char* value; // nullptr: missing (the default)
    } cases[] = {
        {"Shared", "Name", "value with blanks"},
        {"SHARED", "NAME", "value with blanks"}, // names ignore letter case
        {"Shared", "quoted", "  keep inner  "}, // quotes stripped, what they hold kept
        {"Shared", "single", "x"},
        {"Shared", "mismatched", "\"abc'"},
        {"Shared", "lonequote", "\""},
        {"Shared", "semi", "a;b ; not a comment"},
        {"Shared", "; an indented comment", nullptr},
        {"Shared", "dup", "first"}, // the first line of a key wins
        {"shared", "only", nullptr}, // only the first section of a name is read
        {"Shared", "empty", ""},
        {"Shared", "noequals", nullptr},
        {"Shared", "eq", "a=b"},
        {"Shared", "tabbed", "tabs"},
        {"Shared", "missing", nullptr},
        {"", "before", nullptr}, // lines before the first section belong to none
        {"Shared_Dev", "name", "dev value"}, // a header without ']'
        {"Other", "int", "+17"},
        {"Nowhere", "int", nullptr},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.section) + "/" + c.key;
        CoreWString value;
        // Find reports whether the key exists, and GetString falls back to the default exactly
        // when it does not, so each case checks both against the one expected value.
        EXPECT_EQ(reader.Find(Wide(c.section), Wide(c.key), value), c.value != nullptr) << label;
        EXPECT_EQ(Narrow(reader.GetString(Wide(c.section), Wide(c.key), u"<default>")),
            c.value ? c.value : "<default>")
            << label;
    }

    // GetInt reads the leading number and stops at the first non-digit: "-42abc" gives -42,
    // returned as the unsigned 4294967254. Text with no number, or an empty value, gives 0 rather
    // than the default.
    EXPECT_EQ(reader.GetInt(u"Shared", u"number", 5), static_cast<uint32_t>(-42));
    EXPECT_EQ(reader.GetInt(u"Shared", u"NotNumber", 5), 0u);
    EXPECT_EQ(reader.GetInt(u"Shared", u"empty", 5), 0u);
    // 4294967297 is 2^32 + 1, so the wrapped result is 1.
    EXPECT_EQ(reader.GetInt(u"Shared", u"Big", 5), 1u); // modulo 2^32
    EXPECT_EQ(reader.GetInt(u"Other", u"int", 5), 17u);
    // A missing key returns the default converted to unsigned, here 4294967293 for -3.
    EXPECT_EQ(reader.GetInt(u"Other", u"missing", -3), static_cast<uint32_t>(-3));

    CDynArray<CoreWString> names;
    ASSERT_TRUE(reader.GetSectionNames(names));
    std::vector<std::string> got;
    for (const CoreWString& name : names)
        got.push_back(Narrow(name));
    // Names come back in file order with every header listed: the second "shared" with its blanks
    // removed, the unclosed "Shared_Dev", and "Other" without its trailing text.
    EXPECT_EQ(got, (std::vector<std::string>{"Shared", "shared", "Shared_Dev", "Other"}));
}

TEST(ProfileReader, EncodingsLineEndsAndLength)
{
    TempFolder folder;
    const std::string e = "\xc3\xa9"; // é in UTF-8
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"plain", "[S]\nk = v" + e + "\n"},
        {"bom", "\xEF\xBB\xBF[S]\r\nk = v" + e + "\r\n"},
        {"cr", "[S]\rother=1\rk = v" + e},
        {"utf16", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0v\0\xE9\0\n\0", 22)},
    };
    for (const auto& file : files) {
        WriteFileText(folder / file.name, file.bytes);
        ProfileReader reader;
        ASSERT_TRUE(reader.Load(Wide(folder / file.name))) << file.name;
        EXPECT_EQ(Narrow(reader.GetString(u"s", u"K", u"")), "v" + e) << file.name;
    }

    // Bytes that are not UTF-8 read as U+FFFD; the rest of the file still counts.
    WriteFileText(folder / "bad",
        "[S]\nk = a\xff"
        "b\nnext = 2\n");
    ProfileReader bad;
    ASSERT_TRUE(bad.Load(Wide(folder / "bad")));
    EXPECT_EQ(bad.GetString(u"S", u"k", u"").View(), u"a\uFFFDb");
    EXPECT_EQ(bad.GetInt(u"S", u"next", 0), 2u);

    // Values, and defaults, are cut at 4095 characters.
    WriteFileText(folder / "long", "[S]\nk = " + std::string(5000, 'a') + "\n");
    ProfileReader longValues;
    ASSERT_TRUE(longValues.Load(Wide(folder / "long")));
    EXPECT_EQ(longValues.GetString(u"S", u"k", u"").Length(), 4095u);
    EXPECT_EQ(longValues.GetString(u"S", u"x", Wide(std::string(5000, 'd'))).Length(), 4095u);

    // A missing file or a folder: nothing can be read, every lookup misses.
    ProfileReader missing;
    EXPECT_FALSE(missing.Load(Wide(folder / "none.ini")));
    // Loading a folder fails just as a missing file does, and a reader whose loads all failed
    // answers every lookup with its default.
    EXPECT_FALSE(missing.Load(Wide(folder.Path().string())));
    EXPECT_EQ(missing.GetInt(u"S", u"k", 9), 9u);
    // Backslashes separate folders too.
    WriteFileText(folder / "sub/x.ini", "[S]\nk=1\n");
    ProfileReader backslashed;
    EXPECT_TRUE(backslashed.Load(Wide(folder.Path().string() + "\\sub\\x.ini")));
}

// The Part's [Shared]/[Shared_Dev] fixture through CIniFile.
const char kSharedFixture[] = "[Shared]\n"
                              "both = shared value\n"
                              "sharedOnly = from shared\n"
                              "port = 80\n"
                              "flag = on\n"
                              "[Shared_Dev]\n"
                              "both = dev value\n"
                              "port = 8080\n"
                              "flag = off\n"
                              "[Other]\n"
                              "port = 1\n"
                              "[Other_Dev]\n"
                              "port = 2\n";

TEST(CIniFile, SubsectionOverridesAndFallsBack)
{
    TempFolder folder;
    WriteFileText(folder / "coreonline.ini", kSharedFixture);
    InFolder inside(folder.Path());
    // The redirect variable is cleared, so ./coreonline.ini in the test's folder is the file that
    // is read.
    ScopedEnv noRedirect(CIniFile::kRedirectVariable, nullptr);

    // With the sub-section "Dev", a key is looked up in [Shared_Dev] first and then in [Shared],
    // while GetSection still reports the plain name.
    CIniFile ini(u"Shared", u"Dev");
    EXPECT_EQ(ini.GetSection().View(), u"Shared");
    CoreWString value;
    ini.GetString(value, u"both", u"def");
    EXPECT_EQ(Narrow(value), "dev value");
    ini.GetString(value, u"sharedOnly", u"def");
    EXPECT_EQ(Narrow(value), "from shared");
    ini.GetString(value, u"neither", u"def");
    EXPECT_EQ(Narrow(value), "def");
    EXPECT_EQ(ini.GetInt(u"port", 5), 8080u);
    EXPECT_EQ(ini.GetInt(u"missing", 5), 5u);
    // GetSectionInt applies the same suffix to the section it is given, so [Other_Dev] wins with
    // 2; the plain reader below gets 1 from [Other].
    EXPECT_EQ(ini.GetSectionInt(u"Other", u"port", 5), 2u);
    // "off" in [Shared_Dev] overrides "on" in [Shared], so the default of true is not used.
    EXPECT_FALSE(ini.GetBool(u"flag", true));

    CIniFile plain(u"Shared", u"");
    EXPECT_EQ(plain.GetInt(u"port", 5), 80u);
    EXPECT_TRUE(plain.GetBool(u"flag", false));
    EXPECT_EQ(plain.GetSectionInt(u"Other", u"port", 5), 1u);
    // SetSection switches the section while keeping the empty sub-section, so only [Other] is
    // read.
    plain.SetSection(u"Other");
    EXPECT_EQ(plain.GetInt(u"port", 5), 1u);

    CIniFile unnamed;
    // Without a section nothing matches, even though the file has a port key in every section.
    EXPECT_EQ(unnamed.GetInt(u"port", 7), 7u); // no section

    CDynArray<CoreWString> names;
    ASSERT_TRUE(ini.GetSectionNames(names));
    // GetSectionNames lists every section in the file, not only the ones this reader uses.
    EXPECT_EQ(names.Count(), 4u);
}

TEST(CIniFile, WhereTheFileIsFound)
{
    TempFolder folder;
    WriteFileText(folder / "coreonline.ini", "[S]\nfrom = current folder\n");
    WriteFileText(folder / "elsewhere/redirected.ini", "[S]\nfrom = redirect\n");
    WriteFileText(folder / "elsewhere/named.ini", "[S]\nfrom = named file\n");
    InFolder inside(folder.Path());

    CIniFile ini(u"S", u"");
    CoreWString value;
    CoreWString path;
    {
        // A redirect variable that names an existing file wins over ./coreonline.ini, and
        // ResolvePath reports the path exactly as the variable gave it.
        ScopedEnv redirect(CIniFile::kRedirectVariable, folder / "elsewhere/redirected.ini");
        ini.GetString(value, u"from", u"");
        EXPECT_EQ(Narrow(value), "redirect");
        ini.ResolvePath(path);
        EXPECT_EQ(Narrow(path), folder / "elsewhere/redirected.ini");

        // A name with a folder is used as given, whatever the variable says.
        CIniFile named;
        // Set takes a file name. A name with a folder part, whether absolute or relative with
        // backslashes, is opened as given, the relative one from the current folder.
        named.Set(u"S", u"", Wide(folder / "elsewhere/named.ini"));
        named.GetString(value, u"from", u"");
        EXPECT_EQ(Narrow(value), "named file");
        named.Set(u"S", u"", u"elsewhere\\named.ini");
        named.GetString(value, u"from", u"");
        EXPECT_EQ(Narrow(value), "named file");
    }
    {
        // A redirect to a file that does not exist is ignored rather than failing. The search
        // continues with the current folder, which ResolvePath reports as "./coreonline.ini".
        ScopedEnv missing(CIniFile::kRedirectVariable, folder / "elsewhere/none.ini");
        ini.GetString(value, u"from", u"");
        EXPECT_EQ(Narrow(value), "current folder");
        ini.ResolvePath(path);
        EXPECT_EQ(Narrow(path), "./coreonline.ini");
    }
    {
        // The variable's value is UTF-8.
        WriteFileText(folder / "caf\xc3\xa9.ini", "[S]\nfrom = utf-8 name\n");
        ScopedEnv redirect(CIniFile::kRedirectVariable, folder / "caf\xc3\xa9.ini");
        ini.GetString(value, u"from", u"");
        EXPECT_EQ(Narrow(value), "utf-8 name");
    }

    // Beside the executable, when the current folder has no such file.
    ScopedEnv noRedirect(CIniFile::kRedirectVariable, nullptr);
    char exe[PATH_MAX] = {};
    // readlink does not add a terminating 0. The buffer starts zeroed and one byte is kept back,
    // so exe always ends as a C string.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The process id keeps the name unique among test runs that share the executable's folder.
    const std::string besideName = "corelib-ini-test-" + std::to_string(getpid()) + ".ini";
    const std::string beside = (fs::path(exe).parent_path() / besideName).string();
    WriteFileText(beside, "[S]\nfrom = beside the executable\n");
    CIniFile besideIni;
    besideIni.Set(u"S", u"", Wide(besideName));
    besideIni.GetString(value, u"from", u"");
    besideIni.ResolvePath(path);
    // The file is removed before the checks, so a failing expectation cannot leave it beside the
    // executable.
    fs::remove(beside);
    EXPECT_EQ(Narrow(value), "beside the executable");
    EXPECT_EQ(Narrow(path), beside);

    // Nowhere: the bare name, and every read gives its default.
    besideIni.ResolvePath(path);
    EXPECT_EQ(Narrow(path), besideName);
    besideIni.GetString(value, u"from", u"default");
    EXPECT_EQ(Narrow(value), "default");
    EXPECT_EQ(besideIni.GetInt(u"from", -1), static_cast<uint32_t>(-1));
    // With no file found, GetInt returns -1 as unsigned, GetBool returns its default of true, and
    // GetSectionNames reports failure.
    EXPECT_TRUE(besideIni.GetBool(u"from", true));
    CDynArray<CoreWString> names;
    EXPECT_FALSE(besideIni.GetSectionNames(names));
}

// Started in a folder others may write (mode 1777, as /tmp), where another
// user put something at "coreonline.ini" first: their own settings, a link
// or a second name of a private file of ours, a FIFO, a socket, a folder.
// None of it is read or waited on: the reader goes on as if the current
// folder had no such file (defaults, or the file beside the executable).
// Our own file there is read, unless others may write it too. Before, the
// other user's settings (say, where to patch from) were taken as ours.
TEST(CIniFile, InACurrentFolderOthersMayWriteOnlyOurOwnFileIsRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    TempFolder folder;
    // Other users need search permission on the temporary folder to reach the shared folder inside
    // it.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    const fs::path shared = folder / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path own = folder / "private";
    fs::create_directory(own);
    const std::string ours = (own / "settings.ini").string();
    WriteFileText(ours, "[S]\nfrom = through a plant\n");
    // Mode 0600 keeps ours private. Some plants are links or second names that lead to it, and the
    // reader must not read through them.
    ASSERT_EQ(chmod(ours.c_str(), 0600), 0);
    const std::string name = (shared / "coreonline.ini").string();
    ScopedEnv noRedirect(CIniFile::kRedirectVariable, nullptr);
    InFolder inside(shared);

    // No plant: a file of ours with that mode.
    struct Row {
        std::optional<testsupport::Plant> plant;
        mode_t ownMode = 0600;
    };
    // Two rows use our own file: mode 0600 must be read, while 0646 lets others write it, so it
    // must be treated as absent.
    std::vector<Row> rows = {{std::nullopt, 0600}, {std::nullopt, 0646}};
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile)
        rows.push_back({plant});
    for (const auto& [plant, ownMode] : rows) {
        SCOPED_TRACE(
            plant ? testsupport::PlantName(*plant) : "our own file, mode " + std::to_string(ownMode));
        std::error_code ignored;
        // Each row starts clean. remove_all is used because a plant may be a folder, and errors
        // are ignored because nothing may be there.
        fs::remove_all(name, ignored);
        fs::remove(name + ".made", ignored);
        if (!plant) {
            WriteFileText(name, "[S]\nfrom = our own\n");
            ASSERT_EQ(chmod(name.c_str(), ownMode), 0);
        } else {
            ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, *plant, {name}, ours));
            // For this plant the other user then fills their own file with settings, so reading it
            // would give "another user's" instead of the default.
            if (*plant == testsupport::Plant::OwnFile) {
                ASSERT_TRUE(testsupport::AsUser(testsupport::kPlanter, [&] {
                    const int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
                    const std::string text = "[S]\nfrom = another user's\n";
                    const bool written =
                        fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                    return close(fd) == 0 && written;
                }));
            }
        }
        // Timing the reads catches a FIFO or a similar plant on which an open would block; two
        // seconds is far above a normal read.
        const auto started = std::chrono::steady_clock::now();
        CIniFile ini(u"S", u"");
        CoreWString value;
        ini.GetString(value, u"from", u"default");
        CDynArray<CoreWString> names;
        const bool listed = ini.GetSectionNames(names);
        CoreWString path;
        ini.ResolvePath(path);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        if (!plant && ownMode == 0600) {
            EXPECT_EQ(Narrow(value), "our own");
            EXPECT_TRUE(listed);
            EXPECT_EQ(Narrow(path), "./coreonline.ini");
            continue;
        }
        // Every rejected case behaves as if no file were found: the default value, no section
        // names, and the bare name from ResolvePath, since nothing lies beside the executable
        // either.
        EXPECT_EQ(Narrow(value), "default");
        EXPECT_FALSE(listed);
        EXPECT_EQ(Narrow(path), "coreonline.ini");
        if (plant && *plant != testsupport::Plant::OwnFile) {
            EXPECT_EQ(testsupport::PlantChange(*plant, testsupport::kPlanter, name, ours), "");
        }
    }
}

TEST(CIniFile, EnvironmentExpansion)
{
    TempFolder folder; // made first: the temporary folder may be found through TEMP
    ScopedEnv temp("TEMP", "/tmp/t\xc3\xa9mp");
    ScopedEnv unset("INI_TEST_UNSET", nullptr);
    ScopedEnv inner("INI_TEST_INNER", "%TEMP%");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%TEMP%\\x", "/tmp/t\xc3\xa9mp\\x"},
        {"%INI_TEST_UNSET%x", "x"},
        {"100%", "100%"},
        {"%%", ""},
        {"a%%b", "ab"},
        {"%TEMP%%TEMP%", "/tmp/t\xc3\xa9mp/tmp/t\xc3\xa9mp"},
        {"a%TEMP%b%c", "a/tmp/t\xc3\xa9mpb%c"},
        {"%INI_TEST_INNER%", "%TEMP%"}, // values are not expanded again
        {"no percent", "no percent"},
        {"", ""},
    };
    // Unset names expand to nothing, and "%%" is an empty name, so it vanishes. A '%' with no
    // closing partner is copied as it stands.
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(ExpandEnvironmentVars(Wide(c.in))), c.out) << c.in;

    WriteFileText(folder / "x.ini", "[S]\npath = %TEMP%\\x\n");
    CIniFile ini;
    ini.Set(u"S", u"", Wide(folder / "x.ini"));
    CoreWString value;
    ini.GetString(value, u"path", u"");
    // GetString expands variables in values read from the file, and the backslash after the
    // variable is kept as written.
    EXPECT_EQ(Narrow(value), "/tmp/t\xc3\xa9mp\\x");
    ini.GetString(value, u"missing", u"%TEMP%");
    // Defaults are expanded as well.
    EXPECT_EQ(Narrow(value), "/tmp/t\xc3\xa9mp");
}

TEST(CIniFile, BooleanWords)
{
    const struct {
        const char* text;
        int expected; // 1 true, 0 false, -1 the default
    } cases[] = {
        {"yes", 1},
        {"Yes", 1},
        {"TRUE", 1},
        {"y", 1},
        {"T", 1},
        {"1", 1},
        {"ON", 1},
        {"no", 0},
        {"False", 0},
        {"N", 0},
        {"f", 0},
        {"0", 0},
        {"off", 0},
        {" yes", -1}, // nothing is trimmed
        {"yes ", -1},
        {"maybe", -1},
        {"", -1},
        {"2", -1},
        {"yess", -1},
    };
    for (const auto& c : cases) {
        for (bool def : {false, true}) {
            // A case marked -1 must return whichever default is passed, so each word is tried with
            // both defaults.
            const bool expected = c.expected < 0 ? def : c.expected == 1;
            // Only whole words count, in any letter case: yes, y, true, t, 1 and on, or no, n,
            // false, f, 0 and off. "yess" and "2" are not words.
            EXPECT_EQ(ParseIniBool(Wide(c.text), def), expected) << "[" << c.text << "] " << def;
        }
    }

    TempFolder folder;
    WriteFileText(folder / "b.ini",
        "[S]\na = Yes\nb = ON\nc = 1\nd = off\ne = 0\nf = maybe\ng = \" yes\"\nh = \"no\"\n");
    CIniFile ini;
    ini.Set(u"S", u"", Wide(folder / "b.ini"));
    for (bool def : {false, true}) {
        EXPECT_TRUE(ini.GetBool(u"a", def));
        EXPECT_TRUE(ini.GetBool(u"b", def));
        EXPECT_TRUE(ini.GetBool(u"c", def));
        EXPECT_FALSE(ini.GetBool(u"d", def));
        EXPECT_FALSE(ini.GetBool(u"e", def));
        EXPECT_EQ(ini.GetBool(u"f", def), def);
        EXPECT_EQ(ini.GetBool(u"g", def), def); // the quotes kept the blank
        // Quotes around a bare word are stripped before it is parsed, so "no" in quotes reads as
        // false.
        EXPECT_FALSE(ini.GetBool(u"h", def));
        EXPECT_EQ(ini.GetBool(u"missing", def), def);
    }
}

} // namespace

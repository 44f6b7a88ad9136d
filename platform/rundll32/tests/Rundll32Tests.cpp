// The host program started as a process, with a small library whose entries
// record what they received.
#include "ScopedEnv.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch folder for one run of the host, removed with all it holds when the object goes; the
// error_code form of remove_all reports a failure there instead of throwing from the destructor.
class HostFolder {
public:
    HostFolder() { path = testsupport::MakeScratchFolder("rundll32-test"); }
    ~HostFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The whole record file as text; when no entry ran, no file was made, and this gives the empty
    // string the failing cases expect.
    std::string Record() const
    {
        std::ifstream in(path / "record.txt", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path path;
};

// Each unit as four hex digits and a blank, the form EchoW records, so u"fail" gives "0066 0061
// 0069 006c ".
std::string Utf16Hex(const std::u16string& text)
{
    std::string hex;
    for (char16_t c : text) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04x ", static_cast<unsigned>(c));
        hex += unit;
    }
    return hex;
}

struct HostCase {
    const char* name;
    std::vector<std::string> arguments; // after the host; "LIB" stands for the library's path
    int exitStatus;
    std::string record;
};

TEST(Rundll32Host, EntriesArgumentsAndExitStatus)
{
    const std::string lib = RUNDLL32_TEST_LIBRARY;
    // The rest is joined with one blank per argument, so "a", "b  c", "", "d" becomes "a b  c  d":
    // the empty argument still adds its blank.
    const HostCase cases[] = {
        {"wide entry gets UTF-16", {"LIB,Echo", "h\xc3\xa9llo", "w\xf0\x9f\x98\x80rld"}, 0,
            "W1:" + Utf16Hex(u"h\u00e9llo w\U0001F600rld") + "\n"},
        {"wide entry returning 0", {"LIB,Echo", "fail"}, 1, "W1:" + Utf16Hex(u"fail") + "\n"},
        {"narrow entry when no W form", {"LIB,NarrowOnly", "a", "b  c", "", "d"}, 0, "A1:a b  c  d\n"},
        {"narrow entry returning 0", {"LIB,NarrowOnly", "fail"}, 1, "A1:fail\n"},
        {"no rest", {"LIB,NarrowOnly"}, 0, "A1:\n"},
        {"entry missing", {"LIB,Missing", "x"}, 2, ""},
        {"no comma", {"LIB"}, 2, ""},
        {"empty entry", {"LIB,"}, 2, ""},
        {"no arguments", {}, 2, ""},
        {"relative path refused", {"tests/librundll32_test_library.so,Echo"}, 2, ""},
        {"bare name not in the host's folder", {"librundll32_test_library_nowhere.so,Echo"}, 2, ""},
        {"library that does not load", {"/nonexistent/lib.so,Echo"}, 2, ""},
        {"wide entry with text that is not UTF-8", {"LIB,Echo", "\xff"}, 2, ""},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostFolder folder;
        // Names the file the library's entries append to, inside this case's own folder, so each
        // case starts with no record.
        platform_test::ScopedEnv record("RUNDLL32_TEST_RECORD", (folder.path / "record.txt").string());
        std::vector<std::string> argv{RUNDLL32_HOST};
        for (std::string argument : c.arguments) {
            // Only a leading "LIB" is replaced, so "LIB,Echo" becomes the library's path followed
            // by ",Echo".
            if (argument.rfind("LIB", 0) == 0)
                argument = lib + argument.substr(3);
            argv.push_back(argument);
        }
        const testsupport::ProcessResult r = testsupport::RunProcess(argv);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(folder.Record(), c.record);
    }
}

// A bare name is taken from the host's own folder, a design name through the
// module name table; the current folder is never searched.
TEST(Rundll32Host, BareNamesComeFromTheHostsFolder)
{
    HostFolder folder;
    fs::create_directories(folder.path / "bin");
    fs::copy_file(RUNDLL32_HOST, folder.path / "bin/rundll32");
    // The design name "Renewer.dll" is expected to reach this copy through the module name table,
    // as the bare file name does directly.
    fs::copy_file(RUNDLL32_TEST_LIBRARY, folder.path / "bin/libRenewer.so");
    fs::copy_file(RUNDLL32_TEST_LIBRARY, folder.path / "libInCurrent.so");
    platform_test::ScopedEnv record("RUNDLL32_TEST_RECORD", (folder.path / "record.txt").string());
    const std::string host = (folder.path / "bin/rundll32").string();

    EXPECT_EQ(testsupport::RunProcess({host, "Renewer.dll,NarrowOnly", "one"}).exitStatus, 0);
    EXPECT_EQ(testsupport::RunProcess({host, "libRenewer.so,NarrowOnly", "two"}).exitStatus, 0);
    const fs::path cwd = fs::current_path();
    // With the current folder holding libInCurrent.so, the host must still refuse it (status 2),
    // since bare names come only from its own folder.
    fs::current_path(folder.path);
    EXPECT_EQ(testsupport::RunProcess({host, "libInCurrent.so,NarrowOnly", "three"}).exitStatus, 2);
    // Restored before the folder is removed at scope end, so the process is not left in a deleted
    // folder.
    fs::current_path(cwd);
    // Only the first two runs reached the entry; the refused third wrote nothing.
    EXPECT_EQ(folder.Record(), "A1:one\nA1:two\n");
}

} // namespace

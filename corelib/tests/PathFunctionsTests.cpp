// Path text functions, the name check, hexadecimal text and error texts.

#include "TestFolders.h"
#include "TestText.h"
#include "corelib/CLog.h"
#include "corelib/ErrorText.h"
#include "corelib/HexText.h"
#include "corelib/PathFunctions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using corelib_test::Narrow;
using corelib_test::TempFolder;
using corelib_test::Wide;

// One input and its expected output for a function that maps one path text to another.
struct PathCase {
    const char* input;
    const char* expected;
};

TEST(PathFunctions, NormalizePathUsesSlashesAndKeepsTheRoot)
{
    // Backslashes become slashes and trailing separators go, but a path made only of separators
    // becomes "/"; "C:" is kept as plain text.
    const PathCase cases[] = {
        {"/games/x/", "/games/x"},
        {"\\games\\x\\", "/games/x"},
        {"data\\sub/file.dat", "data/sub/file.dat"},
        {"/", "/"},
        {"///", "/"},
        {"\\", "/"},
        {"", ""},
        {"a", "a"},
        {"C:\\file", "C:/file"},
    };
    for (const PathCase& c : cases) {
        // Wide and Narrow convert between the test's char strings and CoreWString.
        CoreWString path = Wide(c.input);
        NormalizePath(path);
        EXPECT_EQ(Narrow(path), c.expected) << c.input;
    }
}

TEST(PathFunctions, NormalizePathSeparatorsBothWays)
{
    CoreWString path(u"a/b\\c/");
    // true gives backslashes and false slashes; unlike NormalizePath, the trailing separator
    // stays.
    NormalizePathSeparatorsW(path, true);
    EXPECT_EQ(Narrow(path), "a\\b\\c\\");
    NormalizePathSeparatorsW(path, false);
    EXPECT_EQ(Narrow(path), "a/b/c/");
}

TEST(PathFunctions, DirectoryPartAndFileName)
{
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    // The directory part keeps its trailing separator of either kind, and the name is what follows
    // the last one, so "dir/" has an empty name.
    const Case cases[] = {
        {"/games/x.txt", "/games/", "x.txt"}, {"a\\b", "a\\", "b"}, {"/x", "/", "x"}, {"file", "", "file"},
        {"dir/", "dir/", ""}, {"c:file", "", "c:file"}, // ':' is an ordinary character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(GetDirectoryPartW(Wide(c.path))), c.directory) << c.path;
        EXPECT_EQ(std::string(GetDirectoryPartA(CoreString(c.path)).View()), c.directory) << c.path;
        CoreWString wide = Wide(c.path);
        StripDirectoryW(wide);
        EXPECT_EQ(Narrow(wide), c.name) << c.path;
        CoreString narrow(c.path);
        StripDirectoryA(narrow);
        EXPECT_EQ(std::string(narrow.View()), c.name) << c.path;
    }
}

TEST(PathFunctions, ExtensionsAreFoundOnlyInTheLastComponent)
{
    struct Case {
        const char* path;
        int32_t dot;
        const char* withoutExtension;
    };
    // The index is that of the last dot in the last component, or -1; "/a/archive.tar" is 14
    // characters, so the dot before "gz" sits at 14. A trailing dot is found and removed too.
    const Case cases[] = {
        {"/a/archive.tar.gz", 14, "/a/archive.tar"},
        {"dir.d/file", -1, "dir.d/file"},
        {"dir.d\\file", -1, "dir.d\\file"},
        {"file", -1, "file"},
        {"file.", 4, "file"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindExtensionW(Wide(c.path)), c.dot) << c.path;
        EXPECT_EQ(FindExtensionA(CoreString(c.path)), c.dot) << c.path;
        CoreWString wide = Wide(c.path);
        RemoveExtensionW(wide);
        EXPECT_EQ(Narrow(wide), c.withoutExtension) << c.path;
        CoreString narrow(c.path);
        RemoveExtensionA(narrow);
        EXPECT_EQ(std::string(narrow.View()), c.withoutExtension) << c.path;
    }
    // Only the text field is used here: the extension with its dot, where a name starting with a
    // dot counts whole as extension.
    const Case extensions[] = {
        {"/a/archive.tar.gz", 0, ".gz"},
        {"dir.d/file", 0, ""}, // the only dot lies in a folder name
        {"dir.d\\file", 0, ""},
        {"file.", 0, "."},
        {".profile", 0, ".profile"},
        {"", 0, ""},
    };
    for (const Case& c : extensions)
        EXPECT_EQ(Narrow(GetExtensionW(Wide(c.path))), c.withoutExtension) << c.path;

    CoreString program("/opt/game/launcher.bin");
    // The text from the last dot on is replaced; with no dot in the last component, as in
    // "dir.d/sweepout", the new extension is appended.
    ReplaceExtensionA(program, CoreString(".mdmp"));
    EXPECT_EQ(std::string(program.View()), "/opt/game/launcher.mdmp");
    CoreString bare("dir.d/sweepout");
    ReplaceExtensionA(bare, CoreString(".log"));
    EXPECT_EQ(std::string(bare.View()), "dir.d/sweepout.log");
}

TEST(PathFunctions, AppendPathPutsExactlyOneSeparatorBetween)
{
    struct Case {
        const char* directory;
        const char* relative;
        const char* joined;
    };
    // Either separator style counts: an existing one is kept, as "/a\\" + "\\b" shows. One leading
    // separator stays relative, two of either kind make a network path that replaces the folder,
    // and an empty side leaves the other unchanged.
    const Case cases[] = {
        {"/a", "b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a", "/b", "/a/b"}, // one leading slash stays relative
        {"/a/", "/b", "/a/b"},
        {"/a\\", "\\b", "/a\\b"},
        {"/a", "sub\\file", "/a/sub\\file"},
        {"", "b", "b"},
        {"/a", "", "/a"},
        {"/a", "//srv/share", "//srv/share"}, // the network form replaces the folder
        {"/a", "\\\\srv\\share", "\\\\srv\\share"},
        {"/a", "c:/x", "/a/c:/x"}, // no drive letters
        {"/", "b", "/b"},
    };
    for (const Case& c : cases) {
        CoreWString wide = Wide(c.directory);
        AppendPathW(wide, Wide(c.relative));
        EXPECT_EQ(Narrow(wide), c.joined) << c.directory << " + " << c.relative;
        CoreString narrow(c.directory);
        AppendPathA(narrow, CoreString(c.relative));
        EXPECT_EQ(std::string(narrow.View()), c.joined) << c.directory << " + " << c.relative;
        // The in-place wide and narrow forms and the returning AppendPath must all agree.
        EXPECT_EQ(std::string(AppendPath(CoreString(c.directory), CoreString(c.relative)).View()), c.joined);
    }
}

TEST(PathFunctions, SafeRelativePaths)
{
    // Dots inside a name and ':' are allowed; only whole "." or ".." components count.
    const char* safe[] = {
        "a", "a/b.txt", "dir\\file", "a..b", "..a", "a..", "a:b", "data/client_1.dat", "x y/z"};
    for (const char* name : safe) {
        EXPECT_TRUE(IsSafeRelativePath(Wide(name))) << name;
        EXPECT_TRUE(IsSafeRelativePathA(CoreString(name))) << name;
    }
    // Rejected: empty text, absolute and network paths, "." or ".." components, empty components
    // from doubled or trailing separators, and control characters.
    const char* unsafe[] = {"", "/abs", "\\abs", "..", "../x", "a/../b", "a\\..\\b", "a/..", ".", "./a",
        "a//b", "a/", "a\\", "//srv/x", "a\nb", "a\tb", "a\x7f", "\x1b[2J"};
    for (const char* name : unsafe) {
        EXPECT_FALSE(IsSafeRelativePath(Wide(name))) << name;
        EXPECT_FALSE(IsSafeRelativePathA(CoreString(name))) << name;
    }
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The NUL lies inside the string's length, so it is checked rather than ending the text early.
    EXPECT_FALSE(IsSafeRelativePath(CoreWString(std::u16string_view(withNul, 3))));
}

TEST(PathFunctions, SplitString)
{
    struct Case {
        const char16_t* text;
        std::vector<std::string> pieces;
    };
    // Leading and inner empty pieces are kept but one trailing empty piece is dropped, so ","
    // gives one empty piece and "" none.
    const Case cases[] = {
        {u"", {}},
        {u"a,b", {"a", "b"}},
        {u",a", {"", "a"}},
        {u"a,,b", {"a", "", "b"}},
        {u"a,", {"a"}},
        {u",", {""}},
    };
    for (const Case& c : cases) {
        CDynArray<CoreWString> list;
        ASSERT_TRUE(SplitStringW(CoreWString(c.text), u',', list));
        std::vector<std::string> pieces;
        for (const CoreWString& piece : list)
            pieces.push_back(Narrow(piece));
        EXPECT_EQ(pieces, c.pieces) << Narrow(CoreWString(c.text));
    }
}

TEST(PathFunctions, SplitMultiString)
{
    CDynArray<CoreString> list;
    // The count 6 covers the final NUL, which ends "bc" without adding an empty piece; the doubled
    // NUL yields the empty middle one.
    ASSERT_TRUE(SplitMultiString("a\0\0bc\0", 6, list));
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_EQ(std::string(list[0].View()), "a");
    EXPECT_EQ(std::string(list[1].View()), "");
    EXPECT_EQ(std::string(list[2].View()), "bc");
    list.Clear();
    // No terminator is needed: the last piece ends at the count.
    ASSERT_TRUE(SplitMultiString("ab", 2, list));
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(std::string(list[0].View()), "ab");
    list.Clear();
    ASSERT_TRUE(SplitMultiString("", 0, list));
    EXPECT_TRUE(list.IsEmpty());
}

// Keeps the lines the logger hands it.
class LineSink : public CLogSink {
public:
    // Prefixes each line with its level; the vector is unguarded, which suits this single-threaded
    // test.
    uint32_t Write(uint32_t level, uint32_t, const char* text) override
    {
        lines.push_back(std::to_string(level) + " " + text);
        return kWritten;
    }
    void Flush() override { }
    std::vector<std::string> lines;
};

TEST(PathFunctions, CreateDirectoryTree)
{
    TempFolder temp;
    // No fixture here, so the module logger is set up and emptied by hand and released at the end.
    LogInit(true);
    LogRemoveChannel(0);
    auto* sink = new LineSink();
    LogAddSink(0, sink);

    // Mixed separators are accepted, and an existing tree, even with a trailing separator,
    // succeeds without logging.
    EXPECT_TRUE(CreateDirectoryTreeW(Wide(temp / "a\\b/c")));
    EXPECT_TRUE(std::filesystem::is_directory(temp / "a/b/c"));
    EXPECT_TRUE(CreateDirectoryTreeW(Wide(temp / "a/b/c/")));
    EXPECT_TRUE(sink->lines.empty());
    // A file where a folder must go.
    corelib_test::WriteFileText(temp / "file", "x");
    EXPECT_FALSE(CreateDirectoryTreeW(Wide(temp / "file/sub")));
    EXPECT_FALSE(corelib_test::Exists(temp / "file/sub"));
    // The failure logs once at level 1, naming the prefix that could not be created with its
    // trailing slash.
    EXPECT_EQ(sink->lines, std::vector<std::string>{"1 Failed to create '" + (temp / "file/") + "'...\n"});

    // The logger's reference goes first, then the creator's last one frees the sink.
    LogRelease();
    sink->Release();
}

TEST(PathFunctions, GetFileSize64)
{
    TempFolder temp;
    corelib_test::WriteFileText(temp / "five", "12345");
    uint64_t size = 99;
    EXPECT_TRUE(GetFileSize64(Wide(temp / "five"), size));
    EXPECT_EQ(size, 5u);
    // Beyond 32 bits: a sparse file of 5 GiB.
    const std::string large = temp / "large";
    corelib_test::WriteFileText(large, "");
    // A sparse 5 GiB file checks a size beyond 32 bits without writing the data.
    ASSERT_EQ(truncate(large.c_str(), 5LL << 30), 0);
    EXPECT_TRUE(GetFileSize64(Wide(large), size));
    EXPECT_EQ(size, 5ULL << 30);
    size = 99;
    EXPECT_FALSE(GetFileSize64(Wide(temp / "missing"), size));
    // On failure the output is left untouched.
    EXPECT_EQ(size, 99u);
}

TEST(PathFunctions, ModulePathCurrentFolderAndAccess)
{
    char self[PATH_MAX];
    // readlink does not terminate the text, hence the size minus one and the NUL written below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    EXPECT_EQ(std::string(GetModulePathA().View()), self);
    EXPECT_TRUE(std::string(GetModulePathA().View()).ends_with("/corelib_files_tests"));

    TempFolder temp;
    const std::string before = std::filesystem::current_path().string();
    // The folder is restored before asserting, so a failure does not leave the process in the
    // temporary folder.
    ASSERT_EQ(chdir(temp.Path().c_str()), 0);
    const std::string current(GetCurrentFolderA().View());
    ASSERT_EQ(chdir(before.c_str()), 0);
    // Compared with the canonical path, since the folder GetCurrentFolderA reports can differ from
    // the temporary path as written.
    EXPECT_EQ(current, std::filesystem::canonical(temp.Path()).string());

    corelib_test::WriteFileText(temp / "f", "x");
    // Takes the same mode flags as access; a path going through a file, as "f/x", fails.
    EXPECT_TRUE(PathAccessA(CoreString((temp / "f").c_str()), F_OK));
    EXPECT_TRUE(PathAccessW(Wide(temp / "f"), R_OK));
    EXPECT_FALSE(PathAccessA(CoreString((temp / "missing").c_str()), F_OK));
    EXPECT_FALSE(PathAccessW(Wide(temp / "f/x"), F_OK));
}

std::vector<uint8_t> Bytes(const CBuffer& buffer)
{
    // Copies the buffer's bytes so whole buffers can be compared with EXPECT_EQ.
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

TEST(HexText, HexToBuffer)
{
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // Whitespace between and around byte pairs is skipped; a character left over yields an empty
    // buffer, and bad digits are not rejected.
    const Case cases[] = {
        {"0A ff", {0x0A, 0xFF}},
        {"0A1", {}}, // one character left over
        {"0A 1", {}},
        {"  0a0B  ", {0x0A, 0x0B}},
        {"zz", {0x00}}, // not validated: a digest check follows
        {"", {}},
        {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bytes(HexToBuffer(CoreString(c.text))), c.bytes) << '"' << c.text << '"';
}

TEST(HexText, BufferToHexIsUpperCase)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0x10};
    // Upper case with no separators; an empty buffer gives empty text, and the round trip gives
    // back the bytes.
    EXPECT_EQ(std::string(BufferToHex(bytes, sizeof bytes).View()), "00AB7F10");
    EXPECT_EQ(std::string(BufferToHex(CBuffer(bytes, sizeof bytes)).View()), "00AB7F10");
    EXPECT_EQ(std::string(BufferToHex(CBuffer()).View()), "");
    EXPECT_EQ(Bytes(HexToBuffer(BufferToHex(bytes, sizeof bytes))), std::vector<uint8_t>(bytes, bytes + 4));
}

TEST(ErrorText, Win32Texts)
{
    // The narrow form prefixes "Error N, Msg" and keeps the text's "\r\n"; an unknown code gives a
    // fixed text.
    EXPECT_EQ(std::string(FormatWin32ErrorA(2).View()),
        "Error 2, Msg The system cannot find the file specified.\r\n");
    EXPECT_EQ(std::string(FormatWin32ErrorA(99999).View()), "No error text returned");
    EXPECT_EQ(Narrow(FormatWin32Error(5)), "Access is denied.\r\n");
    testing::internal::CaptureStdout();
    // The wide form returns only the message; for an unknown code it prints "FormatMessage failed"
    // to standard output and returns empty text.
    const CoreWString none = FormatWin32Error(99999);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FormatMessage failed\n");
    EXPECT_TRUE(none.IsEmpty());
    // errno 0 maps to S_OK; other errno values map to the fixed HRESULTs expected here.
    EXPECT_EQ(HResultFromErrno(0), S_OK);
    EXPECT_EQ(HResultFromErrno(ENOENT), MakeHResult(0x80070002u));
    EXPECT_EQ(HResultFromErrno(EEXIST), MakeHResult(0x800700B7u));
}

} // namespace

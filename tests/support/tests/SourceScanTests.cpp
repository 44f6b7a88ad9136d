// What every scan of the sources relies on: the code it reads hides no call
// in a comment or a string and loses no line, the sources it walks are the
// ones named, and the inventory's problems name every door found and not
// listed, found another number of times, or listed and gone.
#include "testsupport/ScratchFolder.h"
#include "testsupport/SourceScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testsupport::Literals;

// Each row is checked in both modes. Every blanked character becomes a space and every line break
// stays, so an output has its input's length and offsets and lines still match: "a(); // b();" is
// twelve characters before the break, and so is its blanked form. kBlank also empties literals
// between their kept quotes, while kKeep blanks only comments.
TEST(SourceScan, CommentsAndLiteralsAreBlankedAndEveryOffsetKept)
{
    const struct {
        const char* text;
        const char* blanked; // Literals::kBlank
        const char* kept; // Literals::kKeep
    } rows[] = {
        {"a(); // b();\nc();", "a();        \nc();", "a();        \nc();"},
        {"a(/* b(); */ 1);", "a(           1);", "a(           1);"},
        {"/* a\nb */c", "    \n    c", "    \n    c"},
        {"x = \"open(p)\";", "x = \"       \";", "x = \"open(p)\";"},
        {"x = 'a' + '\\'';", "x = ' ' + '  ';", "x = 'a' + '\\'';"},
        {"s = \"a\\\"b\"; f();", "s = \"    \"; f();", "s = \"a\\\"b\"; f();"},
        // A comment's marks inside a literal are text; a quote in a comment
        // opens nothing.
        {"\"//\" f(); // \"\nf();", "\"  \" f();     \nf();", "\"//\" f();     \nf();"},
        // Raw strings, with and without a delimiter, quotes inside.
        {"R\"(a\"b)\" f();", "R\"     \" f();", "R\"(a\"b)\" f();"},
        {"R\"x(a)\"b)x\" f();", "R\"        \" f();", "R\"x(a)\"b)x\" f();"},
        {"FR\"(a)\"", "FR\"   \"", "FR\"(a)\""}, // no raw string after a word
        // Digit separators are no quotes; a prefix's letter is no number.
        {"n = 1'000'000; f('x');", "n = 1'000'000; f(' ');", "n = 1'000'000; f('x');"},
        {"n = 0xFF'FF; c = u8'a';", "n = 0xFF'FF; c = u8' ';", "n = 0xFF'FF; c = u8'a';"},
        // A literal left open ends with its line.
        {"\"open\nf();", "\"    \nf();", "\"open\nf();"},
        {"// open", "       ", "       "},
        {"", "", ""},
    };
    // In R"x(a)"b)x" the )" after a does not end the literal, because the delimiter x must come
    // before the quote, so all eight characters between R" and the last quote are blanked. FR"(a)"
    // is an ordinary string, since its R follows a word letter.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // In '\'' the backslash and the quote it escapes are two blanked characters, giving '  ';
        // in 1'000'000 a quote after a digit opens nothing, while in u8'a' the 8 is a prefix and
        // the quote opens a literal.
        EXPECT_EQ(testsupport::BlankedCode(row.text, Literals::kBlank), row.blanked);
        EXPECT_EQ(testsupport::BlankedCode(row.text, Literals::kKeep), row.kept);
    }
    // Kept without escapes, a quote inside a literal is never taken for its end.
    EXPECT_EQ(testsupport::BlankedCode("s = \"a\\\"b\\n\"; c = '\\'';", Literals::kKeepWithoutEscapes),
        "s = \"a  b  \"; c = '  ';");
    // The compact form leaves the blanked out, and every line break in.
    EXPECT_EQ(testsupport::CompactCode("a(); /* x\ny */ \"s\\\"t\" // z\nb();", Literals::kBlank),
        "a(); \n \"\" \nb();");
    // With kKeep and no comments, compacting changes nothing; with kBlank a raw string's contents
    // and parentheses go and R"" remains.
    EXPECT_EQ(testsupport::CompactCode("f(\"a\\nb\"); R\"(q)\"", Literals::kKeep), "f(\"a\\nb\"); R\"(q)\"");
    EXPECT_EQ(testsupport::CompactCode("f(R\"(q)\");", Literals::kBlank), "f(R\"\");");
}

// kPlain turns every run of blanks, line breaks included, into one space and trims both ends;
// kNoneAfterOpen also drops a blank after an opening parenthesis, so "f ( x )" becomes "f (x )";
// kTightParentheses also drops blanks before either parenthesis, and operators such as ~ and | are
// left as they are.
TEST(SourceScan, CallsAreWrittenWithTheirBlanksCollapsed)
{
    using testsupport::Spacing;
    const struct {
        const char* text;
        Spacing spacing;
        const char* collapsed;
    } rows[] = {
        {"  rename (f ( x ),\n    g )  ", Spacing::kPlain, "rename (f ( x ), g )"},
        {"  rename (f ( x ),\n    g )  ", Spacing::kNoneAfterOpen, "rename (f (x ), g )"},
        {"  rename (f ( x ),\n    g )  ", Spacing::kTightParentheses, "rename(f(x), g)"},
        {"open(p, (a & ~b) | c)", Spacing::kNoneAfterOpen, "open(p, (a & ~b) | c)"},
        {"\t\n", Spacing::kPlain, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(testsupport::Collapse(row.text, row.spacing), row.collapsed) << row.text;
    // From the parenthesis at offset 1, depth rises at offsets 1 and 3 and falls at 5 and 10; the
    // square brackets are not counted, so 10 is the answer, and with no match the result is npos.
    EXPECT_EQ(testsupport::ClosingBracket("f(a(b), [c)])", 1), 10u); // only its kind counts
    EXPECT_EQ(testsupport::ClosingBracket("f(a(b", 1), std::string::npos);
    // Lines count from 1, and an offset past the end gives the last line, 3 here.
    EXPECT_EQ(testsupport::LineOf("a\nb\nc", 0), 1);
    EXPECT_EQ(testsupport::LineOf("a\nb\nc", 4), 3);
    EXPECT_EQ(testsupport::LineOf("a\nb\nc", 99), 3);
}

TEST(SourceScan, TheSourcesNamedAreReadSortedAndALeftOutFolderIsNotWalked)
{
    const testsupport::ScratchFolder scratch("eld-source-scan");
    // Parent folders are made first; every file holds only the first letter of its own name, which
    // lets each source's text be checked against the file it was read from.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::filesystem::create_directories((scratch.Path() / name).parent_path());
        std::ofstream(scratch.Path() / name) << text;
    };
    write("src/b.cpp", "b");
    write("src/a.h", "a");
    write("src/c.c", "c");
    write("src/notes.txt", "n");
    write("src/tests/t.cpp", "t");
    write("include/x/i.h", "i");
    write("other/o.cpp", "o");
    const auto files = [&](const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions, const testsupport::LeftOut& leftOut) {
        std::vector<std::string> names;
        for (const testsupport::Source& source :
            testsupport::SourcesBelow(scratch.Path().string(), folders, extensions, leftOut)) {
            EXPECT_TRUE(source.read);
            EXPECT_EQ(source.text, std::string(1, source.file[source.file.rfind('/') + 1])) << source.file;
            names.push_back(source.file);
        }
        return names;
    };
    // The folder that does not exist adds nothing, src/tests is left out by its path relative to
    // the root, notes.txt and c.c fail the extension list, and the names come back sorted by
    // relative path.
    EXPECT_EQ(files({"src", "include", "missing"}, {".cpp", ".h"},
                  [](const std::string& relative) { return relative == "src/tests"; }),
        (std::vector<std::string>{"include/x/i.h", "src/a.h", "src/b.cpp"}));
    // An empty folder name walks the whole root and an empty LeftOut leaves nothing out, so
    // src/tests/t.cpp appears.
    EXPECT_EQ(files({""}, {".c", ".cpp"}, {}),
        (std::vector<std::string>{"other/o.cpp", "src/b.cpp", "src/c.c", "src/tests/t.cpp"}));
}

TEST(SourceScan, TheInventoryNamesEveryDoorUnlistedMiscountedOrGone)
{
    // open(p is found twice and listed by two rows of count 1 that add up to 2, so it raises no
    // problem; open(s in c.cpp, found twice against kAnyCount, passes too.
    const std::vector<testsupport::FoundDoor> found = {
        {"a.cpp", "open(p", 3},
        {"a.cpp", "open(p", 9},
        {"a.cpp", "unlink(q", 4},
        {"b.cpp", "mkdir(r", 7},
        {"c.cpp", "open(s", 1},
        {"c.cpp", "open(s", 2},
    };
    const std::vector<testsupport::ListedDoor> listed = {
        {"a.cpp", "open(p", 1, "x", {}},
        {"a.cpp", "open(p", 1, "the second row adds up", {}},
        {"a.cpp", "unlink(q", 2, "miscounted", {}},
        {"c.cpp", "open(s", testsupport::kAnyCount, "any number", "list.txt:4"},
        {"d.cpp", "rename(t", 1, "gone", "list.txt:9"},
    };
    // A miscount is reported at the first line where the call stands, an unlisted call has its
    // file and call filled into the hint, and a gone entry is named by its listedAt; here the
    // problems of found calls come before the gone one.
    EXPECT_EQ(testsupport::InventoryProblems(found, listed, "add \"{file} @ {call}\""),
        (std::vector<std::string>{
            "a.cpp:4: unlink(q stands 1 times, listed 2 times",
            "b.cpp:7: mkdir(r stands 1 times and is not listed: add \"b.cpp @ mkdir(r\"",
            "list.txt:9: d.cpp: rename(t is listed but no longer found (gone or changed: remove or update "
            "it)",
        }));
    EXPECT_TRUE(testsupport::InventoryProblems({}, {}, "").empty());
}

TEST(SourceScan, AnInventoryFileListsOneDoorALineAndNamesALineOfAnotherShape)
{
    const testsupport::ScratchFolder scratch("eld-source-scan");
    const std::filesystem::path path = scratch.Path() / "Doors.txt";
    // Lines starting with # and empty lines are skipped. The third line is split at its first @
    // and first =>, so later marks stay in the reason; the fourth and fifth lines lack a reason
    // and the sixth lacks the @, and each becomes a problem.
    std::ofstream(path) << "# a comment @ x => y\n"
                           "\n"
                           "a.cpp @ open(p, O_WRONLY) => a reason @ with => marks\n"
                           "b.cpp @ open(q)\n"
                           "c.cpp @ open(r) => \n"
                           "d.cpp open(s) => why\n";
    std::vector<std::string> problems;
    const std::vector<testsupport::ListedDoor> entries = testsupport::ReadInventory(path.string(), problems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].file, "a.cpp");
    EXPECT_EQ(entries[0].call, "open(p, O_WRONLY)");
    EXPECT_EQ(entries[0].reason, "a reason @ with => marks");
    // The line states no count, so the entry takes kAnyCount.
    EXPECT_EQ(entries[0].count, testsupport::kAnyCount);
    // listedAt names the file without its folder, then the line within it.
    EXPECT_EQ(entries[0].listedAt, "Doors.txt:3");
    ASSERT_EQ(problems.size(), 3u);
    // rfind from position 0 checks that each problem starts with its file and line.
    EXPECT_EQ(problems[0].rfind("Doors.txt:4: ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind("Doors.txt:5: ", 0), 0u) << problems[1];
    EXPECT_EQ(problems[2].rfind("Doors.txt:6: ", 0), 0u) << problems[2];
    problems.clear();
    // A missing inventory gives no entries and exactly one problem.
    EXPECT_TRUE(testsupport::ReadInventory((scratch.Path() / "none.txt").string(), problems).empty());
    EXPECT_EQ(problems.size(), 1u);
}

} // namespace

// The version table: the translation a query reads, from a table of cases,
// and the table the build wrote into this test program.

#include "platform/ProgramFolder.h"
#include "platform/VersionTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

using platform::VersionTable;
using platform::VersionTranslation;

// Builds a translation whose only string is FileVersion, so each case's result shows which pair
// was selected.
VersionTranslation Pair(uint16_t language, uint16_t codePage, const char* fileVersion)
{
    return VersionTranslation{language, codePage, {{"FileVersion", fileVersion}}};
}

// Selection prefers the exact pair 0x0409/0x04B0 and otherwise takes the first pair. In the
// other-code-page case no exact pair exists, so 0x0409/0x04E4 wins because it comes first. The
// block name is language then code page, each as four lowercase hex digits.
TEST(VersionTable, TheUsEnglishUnicodePairIsPreferredElseTheFirst)
{
    const struct {
        const char* name;
        VersionTable table;
        bool found;
        const char* version;
        const char* block;
    } cases[] = {
        {"empty table", {}, false, "", ""},
        {"one German pair", {{Pair(0x0407, 0x04B0, "de")}}, true, "de", "040704b0"},
        {"US English second", {{Pair(0x0407, 0x04B0, "de"), Pair(0x0409, 0x04B0, "en")}}, true, "en",
            "040904b0"},
        {"US English, other code page", {{Pair(0x0409, 0x04E4, "ansi"), Pair(0x0407, 0x04B0, "de")}}, true,
            "ansi", "040904e4"},
        {"Unicode, other language", {{Pair(0x0809, 0x04B0, "uk"), Pair(0x0409, 0x04B0, "us")}}, true, "us",
            "040904b0"},
    };
    for (const auto& c : cases) {
        const VersionTranslation* selected = platform::SelectVersionTranslation(c.table);
        ASSERT_EQ(selected != nullptr, c.found) << c.name;
        std::string value = "unchanged";
        // A failed query must leave the output string untouched.
        EXPECT_EQ(platform::QueryVersionString(c.table, "FileVersion", value), c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(value, "unchanged") << c.name;
            continue;
        }
        EXPECT_EQ(value, c.version) << c.name;
        EXPECT_EQ(platform::VersionBlockName(*selected), c.block) << c.name;
    }
    // A key the selected pair lacks is missing even when another pair has it.
    VersionTable table{{Pair(0x0409, 0x04B0, "en"), {0x0407, 0x04B0, {{"Comments", "x"}}}}};
    std::string value;
    EXPECT_FALSE(platform::QueryVersionString(table, "Comments", value));
}

// The build wrote two pairs, with 0x0407 first. The exact 0x0409/0x04B0 pair is second, so queries
// read from it rather than from the first.
TEST(VersionTable, TheBuildWroteThisProgramsTable)
{
    const VersionTable& table = platform::ProgramVersionTable();
    ASSERT_EQ(table.translations.size(), 2u);
    EXPECT_EQ(table.translations[0].language, 0x0407);
    EXPECT_EQ(table.translations[1].language, 0x0409);
    EXPECT_EQ(table.translations[1].codePage, 0x04B0);
    std::string value;
    ASSERT_TRUE(platform::QueryVersionString(table, "FileVersion", value));
    EXPECT_EQ(value, "1.2.3.4");
    ASSERT_TRUE(platform::QueryVersionString(table, "Comments", value));
    EXPECT_EQ(value, "quotes \" back\\slash \xc3\xbc 0x41 \\x41 {}");
    // A key that is present with an empty value still succeeds, unlike a missing key.
    ASSERT_TRUE(platform::QueryVersionString(table, "Empty", value));
    EXPECT_EQ(value, "");
}

TEST(ProgramFolder, IsTheFolderOfThisProgram)
{
    // ELD_PROGRAM_FOLDER comes from the build. realpath with a null buffer allocates its result,
    // which must be passed to free.
    char* expected = realpath(ELD_PROGRAM_FOLDER, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(platform::ProgramFolder(), std::string(expected));
    std::free(expected);
}

} // namespace

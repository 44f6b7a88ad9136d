// The compatibility version: read once from the source tree that
// PROJECT_BASE and PROJECT_VARIANT name, else "INVALID_VERSION". Each case
// starts from the reset the test build of the library offers.

#include "TestFiles.h"

#include "CompatibilityVersion.h"
#include "kvxfettle/VersionStamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Every test starts and ends with the cached version reset and both variables unset, so a value
// fixed by one test cannot leak into the next.
class CompatibilityVersion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetCompatibilityVersion();
        ::unsetenv("PROJECT_BASE");
        ::unsetenv("PROJECT_VARIANT");
    }
    void TearDown() override
    {
        ::unsetenv("PROJECT_BASE");
        ::unsetenv("PROJECT_VARIANT");
        ResetCompatibilityVersion();
    }

    // Writes the header of the variant "main" under the scratch folder and
    // points the variables at it.
    void WriteHeader(const std::string& text)
    {
        // Lays out PROJECT_BASE/main/src/game/shared/net/compatibility/gmCompatibilityVersion.H,
        // matching PROJECT_VARIANT main.
        const std::filesystem::path base = dir.File("tree");
        const std::filesystem::path folder = base / "main/src/game/shared/net/compatibility";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "gmCompatibilityVersion.H") << text;
        ::setenv("PROJECT_BASE", base.c_str(), 1);
        ::setenv("PROJECT_VARIANT", "main", 1);
    }

    static std::string Version() { return std::string(GetCompatibilityVersion().View()); }

    ScratchDir dir;
};

TEST_F(CompatibilityVersion, HeaderLines)
{
    struct Case {
        const char* header;
        const char* version;
    };
    // Cases cover the following: spacing around the define, inside TEXT( ) and a trailing CR are
    // accepted; a commented-out define is skipped; the first of two defines wins; a line starting
    // with the name, an unterminated TEXT( or an empty file gives INVALID_VERSION.
    const Case cases[] = {
        {"#define COMPATIBILITY_VERSION TEXT(\"x\")\n", "x"},
        {"// header\n\t #define COMPATIBILITY_VERSION   TEXT( \"1.2.3\" ) \r\n", "1.2.3"},
        {"//#define COMPATIBILITY_VERSION TEXT(\"old\")\n#define COMPATIBILITY_VERSION TEXT(\"new\")\n",
            "new"},
        {"#define COMPATIBILITY_VERSION TEXT(\"x\") // comment\n", "x // comment"},
        {"#define OTHER TEXT(\"a\")\n#define COMPATIBILITY_VERSION TEXT(\"b\")\n#define "
         "COMPATIBILITY_VERSION "
         "TEXT(\"c\")\n",
            "b"},
        {"COMPATIBILITY_VERSION #define TEXT(\"late\")\n", "INVALID_VERSION"}, // the name at position 0
        {"#define COMPATIBILITY_VERSION TEXT(\n", "INVALID_VERSION"}, // nothing after TEXT(
        {"", "INVALID_VERSION"},
    };
    for (const Case& c : cases) {
        // Reset each round because a found version stays fixed; without it, every later case would
        // read the first case's "x".
        ResetCompatibilityVersion();
        WriteHeader(c.header);
        EXPECT_EQ(Version(), c.version) << c.header;
        // The version counts as fixed exactly when a real version was read.
        EXPECT_EQ(IsCompatibilityVersionFixed(), std::string(c.version) != "INVALID_VERSION") << c.header;
    }
}

TEST_F(CompatibilityVersion, WithoutTheVariablesEveryStampIsInvalid)
{
    EXPECT_EQ(Version(), "INVALID_VERSION");
    EXPECT_FALSE(IsCompatibilityVersionFixed());
    VersionStamp stamp;
    EXPECT_EQ(std::string(stamp.Text().View()), "INVALID_VERSION");
    EXPECT_FALSE(stamp.IsValid());
    ::setenv("PROJECT_BASE", dir.File("nowhere").c_str(), 1);
    // Only PROJECT_BASE is set, and it points at a path that does not exist.
    EXPECT_EQ(Version(), "INVALID_VERSION"); // PROJECT_VARIANT still missing
}

// A failed lookup is not cached, so the next call reads again. Once a version is found it sticks,
// even against a changed header or a given text.
TEST_F(CompatibilityVersion, TriedAgainUntilFoundThenFixed)
{
    EXPECT_EQ(Version(), "INVALID_VERSION");
    WriteHeader("#define COMPATIBILITY_VERSION TEXT(\"later\")\n");
    EXPECT_EQ(Version(), "later");
    WriteHeader("#define COMPATIBILITY_VERSION TEXT(\"changed\")\n");
    EXPECT_EQ(Version(), "later");
    EXPECT_EQ(std::string(GetCompatibilityVersion("given").View()), "later");
    EXPECT_TRUE(VersionStamp().IsValid());
}

// A given text fixes the version before any file is read, so the header written afterwards is
// ignored.
TEST_F(CompatibilityVersion, AGivenTextFixesIt)
{
    EXPECT_EQ(std::string(GetCompatibilityVersion("given").View()), "given");
    WriteHeader("#define COMPATIBILITY_VERSION TEXT(\"file\")\n");
    EXPECT_EQ(Version(), "given");
}

} // namespace

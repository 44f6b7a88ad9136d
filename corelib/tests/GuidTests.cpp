/*
 * Checks the GUID helpers. GuidToStringA and GuidToStringW must write the same uppercase,
 * hyphenated 36-character text for fixed values. ParseGuidText must read that text back in either
 * letter case and refuse every other shape. CreateGuid must produce distinct random version-4
 * values. The round trip ties the formatter to the parser, so a layout change on one side fails
 * the other side's checks.
 */
#include "corelib/CoreGuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(GuidToString, GoldenTexts)
{
    struct Case {
        GUID guid;
        const char* text;
    };
    const Case cases[] = {
        {{0xABA73002, 0xB4D8, 0x44C3, {0xBD, 0x2E, 0xCF, 0xEC, 0x87, 0x8D, 0xD1, 0x2A}},
            "ABA73002-B4D8-44C3-BD2E-CFEC878DD12A"},
        {{0xDEADBEEF, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD}},
            "DEADBEEF-0000-0000-0000-00000000ABCD"},
        {{0x0000000A, 0x000B, 0x00C0, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F}},
            "0000000A-000B-00C0-0D00-00000000000F"},
        {{}, "00000000-0000-0000-0000-000000000000"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
            "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GuidToStringA(c.guid).View(), c.text);
        // The wide form is made by widening each ASCII character of the narrow text, so both
        // formatters must write the same characters.
        std::u16string wide;
        for (const char* p = c.text; *p; ++p)
            wide.push_back(static_cast<char16_t>(*p));
        EXPECT_EQ(GuidToStringW(c.guid).View(), wide);
    }
}

TEST(ParseGuidText, KnownIdRoundTripAndRefusals)
{
    // The text of a declared interface id gives its 16 bytes in memory order.
    const IID declared = {0xE8A483B9, 0x7372, 0x4DA6, {0xA9, 0xA9, 0x2C, 0xEF, 0x90, 0x4D, 0x5B, 0xB1}};
    GUID parsed;
    ASSERT_TRUE(ParseGuidText(&parsed, "E8A483B9-7372-4DA6-A9A9-2CEF904D5BB1"));
    EXPECT_EQ(parsed, declared);
    const uint8_t bytes[16] = {
        0xB9, 0x83, 0xA4, 0xE8, 0x72, 0x73, 0xA6, 0x4D, 0xA9, 0xA9, 0x2C, 0xEF, 0x90, 0x4D, 0x5B, 0xB1};
    // Against the text, Data1, Data2 and Data3 are stored with their bytes reversed, while Data4
    // keeps the text's order, as the array shows.
    EXPECT_EQ(std::memcmp(&parsed, bytes, sizeof bytes), 0);
    ASSERT_TRUE(ParseGuidText(&parsed, "e8a483b9-7372-4da6-a9a9-2cef904d5bb1"));
    EXPECT_EQ(parsed, declared);

    // Every GUID the formatter writes reads back the same.
    for (int i = 0; i < 200; ++i) {
        GUID guid;
        EXPECT_TRUE(CreateGuid(&guid));
        ASSERT_TRUE(ParseGuidText(&parsed, GuidToStringA(guid).Data()));
        EXPECT_EQ(parsed, guid);
    }

    const char* refused[] = {
        "{E8A483B9-7372-4DA6-A9A9-2CEF904D5BB1}",
        "E8A483B9-7372-4DA6-A9A9-2CEF904D5BB", // short
        "E8A483B9-7372-4DA6-A9A9-2CEF904D5BB1 ", // trailing text
        "E8A483B97372-4DA6-A9A9-2CEF904D5BB1-",
        "E8A483B9-7372-4DA6-A9A92CEF904D5BB1",
        "E8A483B9-7372-4DA6-A9A9-2CEF904D5BG1",
        " E8A483B9-7372-4DA6-A9A9-2CEF904D5BB",
        "0x8A483B-7372-4DA6-A9A9-2CEF904D5BB1",
        "",
        nullptr,
    };
    for (const char* text : refused) {
        // The output is set to a non-zero value first, so the next check proves that a refused
        // parse clears it to all zeros rather than leaving it untouched.
        parsed = declared;
        EXPECT_FALSE(ParseGuidText(&parsed, text)) << (text ? text : "(null)");
        EXPECT_EQ(parsed, GUID{}) << (text ? text : "(null)");
    }
}

TEST(CreateGuid, RandomVersionFourGuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        GUID guid;
        ASSERT_TRUE(CreateGuid(&guid));
        EXPECT_EQ(guid.Data3 >> 12, 4) << "version";
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80) << "variant";
        const std::string text(GuidToStringA(guid).View());
        // Character 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a
        // hyphen), which is the top nibble of Data3 checked above.
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

} // namespace

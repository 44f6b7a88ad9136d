#include "corelib/CoreGuid.h"

#include <gtest/gtest.h>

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
        std::u16string wide;
        for (const char* p = c.text; *p; ++p)
            wide.push_back(static_cast<char16_t>(*p));
        EXPECT_EQ(GuidToStringW(c.guid).View(), wide);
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
        EXPECT_EQ(text[14], '4');
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

} // namespace

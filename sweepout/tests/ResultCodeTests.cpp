// Result-code names and texts: the standard codes, the system texts of Win32
// codes, the generic description, formatters, and a code registered by
// another module (its own core copy) of the same process.
#include "sweepout/ResultCodeNames.h"

#include "SharedTableProbe.h"
#include "platform/Win32Error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Returns the record that LookUpResultCode fills for `code`, starting from bytes set to 0x5A, so
// that each string the tests compare must have been written by the lookup, including empty ones;
// `known` receives whether the lookup found the code.
ResultCodeRecord Looked(uint32_t code, bool* known = nullptr)
{
    ResultCodeRecord record;
    std::memset(&record, 0x5A, sizeof record); // stale bytes must not show
    record.code = static_cast<int32_t>(code);
    const bool found = LookUpResultCode(record);
    if (known)
        *known = found;
    return record;
}

TEST(ResultCodeNames, NamesAndTextsOfEveryKindOfCode)
{
    struct Case {
        uint32_t code;
        std::string name;
        std::string text;
        bool known;
    };
    // The expected text for Win32 code 2 is the system text unchanged, so the two asserts pin that
    // the lookup keeps its trailing CRLF rather than trimming it.
    const std::string fileNotFound(platform::Win32ErrorText(2));
    ASSERT_GE(fileNotFound.size(), 2u);
    ASSERT_EQ(fileNotFound.substr(fileNotFound.size() - 2), "\r\n");
    // Codes without a record get a description as their name, an empty text and known false: the
    // high bit gives Failure or Success, bits 16 to 28 the facility and the low 16 bits the code;
    // e.g. 99999 % 0x10000 = 0x869F = 34463, and 0xFFFFFFFF gives facility 0x1FFF = 8191.
    const Case cases[] = {
        {0x80004005u, "E_FAIL", "", true},
        {0x80004001u, "E_NOTIMPL", "An unimplemented function was called", true},
        {0x00000000u, "S_OK", "", true},
        // A registered record wins over the system text of its Win32 code.
        {0x80070005u, "E_ACCESSDENIED", "", true},
        {0x80070002u, ": Windows error 2", fileNotFound, true},
        {0x80070011u, ": Windows error 17", std::string(platform::Win32ErrorText(17)), true},
        {0x8007FFFFu, "0x8007FFFF: Failure, Facility 7, code 65535", "", false},
        {0x80070000u + 99999u % 0x10000u, "0x8007869F: Failure, Facility 7, code 34463", "", false},
        {5u, "0x00000005: Success, Facility 0, code 5", "", false},
        {0xFFFFFFFFu, "0xFFFFFFFF: Failure, Facility 8191, code 65535", "", false},
        {0x00040002u, "0x00040002: Success, Facility 4, code 2", "", false},
    };
    // Each case checks that the lookup leaves the code untouched and that ResultCodeName returns
    // the same name as the record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool known = false;
        const ResultCodeRecord record = Looked(c.code, &known);
        EXPECT_EQ(known, c.known);
        EXPECT_EQ(record.code, static_cast<int32_t>(c.code));
        EXPECT_EQ(std::string(record.name), c.name);
        EXPECT_EQ(std::string(record.text), c.text);
        EXPECT_EQ(std::string(ResultCodeName(static_cast<int32_t>(c.code)).Data()), c.name);
    }
}

TEST(ResultCodeNames, TheStandardCodesAreRegisteredInOrder)
{
    const char* expected[] = {"S_OK", "S_FALSE", "E_ABORT", "E_ACCESSDENIED", "E_FAIL", "E_HANDLE",
        "E_INVALIDARG", "E_NOINTERFACE", "E_NOTIMPL", "E_OUTOFMEMORY", "E_PENDING", "E_POINTER",
        "E_UNEXPECTED"};
    const uint32_t codes[] = {0, 1, 0x80004004u, 0x80070005u, 0x80004005u, 0x80070006u, 0x80070057u,
        0x80004002u, 0x80004001u, 0x8007000Eu, 0x8000000Au, 0x80004003u, 0x8000FFFFu};
    // The table must hold exactly these 13 entries, so an added or dropped standard code fails
    // here before the loop indexes `expected`.
    ASSERT_EQ(std::size(kStandardResultCodes), std::size(expected));
    RegisterStandardResultCodes();
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_STREQ(kStandardResultCodes[i].name, expected[i]);
        EXPECT_EQ(kStandardResultCodes[i].code, codes[i]);
        // In the shared registry, where every module finds it.
        ResultCodeRecord record;
        // FindResultCode is checked after RegisterStandardResultCodes, so each table entry must be
        // reachable by its code as well as listed in order.
        ASSERT_TRUE(FindResultCode(static_cast<int32_t>(codes[i]), record));
        EXPECT_STREQ(record.name, expected[i]);
    }
}

// Formatter that answers only 0xA0BC0001 and returns false for every other code, which leaves the
// lookup to fall through to the description.
bool KnowsOurCode(ResultCodeRecord& record)
{
    if (static_cast<uint32_t>(record.code) != 0xA0BC0001u)
        return false;
    std::strcpy(record.name, "FORMATTED");
    std::strcpy(record.text, "from a formatter");
    return true;
}

TEST(ResultCodeNames, FormattersAnswerForCodesWithoutRecords)
{
    // ASSERT stops the test if the formatter cannot be added, since every check below depends on
    // it.
    ASSERT_TRUE(AddResultCodeFormatter(&KnowsOurCode));
    bool known = false;
    ResultCodeRecord record = Looked(0xA0BC0001u, &known);
    EXPECT_TRUE(known);
    EXPECT_STREQ(record.name, "FORMATTED");
    EXPECT_STREQ(record.text, "from a formatter");
    // Others still fall through to the description.
    record = Looked(0xA0BC0002u, &known);
    EXPECT_FALSE(known);
    // 0xA0BC0002 has facility 0xA0BC & 0x1FFF = 188 and code 2, the same description any
    // unrecorded code gets.
    EXPECT_STREQ(record.name, "0xA0BC0002: Failure, Facility 188, code 2");
    // After removal, 0xA0BC0001 is described like any unknown code, which shows the formatter no
    // longer answers.
    EXPECT_TRUE(RemoveResultCodeFormatter(&KnowsOurCode));
    EXPECT_STREQ(ResultCodeName(static_cast<int32_t>(0xA0BC0001u)).Data(),
        "0xA0BC0001: Failure, Facility 188, code 1");
}

TEST(ResultCodeNames, ACodeRegisteredByAnotherModuleIsFoundByItsName)
{
    // Before the probe registers it, 0x8004D00D is unknown: facility 4 and code 0xD00D = 53261.
    EXPECT_STREQ(ResultCodeName(static_cast<int32_t>(0x8004D00Du)).Data(),
        "0x8004D00D: Failure, Facility 4, code 53261");
    corelib_test::SharedTableProbe other(PROBE_A);
    ASSERT_NE(other.CopyId(), nullptr);
    other.Register(static_cast<int32_t>(0x8004D00Du), "KVX_E_PROBE", "Registered by another module");
    bool known = false;
    const ResultCodeRecord record = Looked(0x8004D00Du, &known);
    EXPECT_TRUE(known);
    EXPECT_STREQ(record.name, "KVX_E_PROBE");
    EXPECT_STREQ(record.text, "Registered by another module");
    // And the other module sees our standard codes.
    ResultCodeRecord theirs;
    // The standard codes registered through this module are visible from the probe's side too, so
    // the table is shared both ways.
    ASSERT_TRUE(other.Find(static_cast<int32_t>(0x80004001u), &theirs));
    EXPECT_STREQ(theirs.name, "E_NOTIMPL");
}

} // namespace

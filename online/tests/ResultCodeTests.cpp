/*
 * Checks the printed forms of result codes. resultCodeName gives "NAME(0xhex)" with lowercase hex
 * for named codes and "Unknown result code: 0x..." for the rest. resultCodeText adds ":
 * description" and also names some codes that the name table leaves unknown. Codes come from
 * literal tables and from the converters for transfer errors, HTTP statuses and errno values.
 * Family tests count, over a range, the names that start with a given prefix.
 */
#include "online/ResultCodes.h"

#include <platform/Win32Error.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Copies the view into a std::string so that EXPECT_EQ compares the text and prints it when a
// check fails.
std::string NameOf(HRESULT hr)
{
    return std::string(resultCodeName(hr).View());
}

TEST(ResultCodeName, KnownAnswers)
{
    // Codes are kept as uint32_t so that literals above 0x7FFFFFFF fit without narrowing. They are
    // cast to HRESULT only when passed in.
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x00000000, "S_OK(0x00000000)"},
        {0x00000001, "S_FALSE(0x00000001)"},
        {0x80004005, "E_FAIL(0x80004005)"},
        {0x8000FFFF, "E_UNEXPECTED(0x8000ffff)"},
        {0x80070057, "E_INVALIDARG(0x80070057)"},
        {0x00041101, "OEC_S_ASYNCCALLPENDING(0x00041101)"},
        {0x00042101, "OES_S_ASYNCCALLPENDING(0x00042101)"},
        {0x80041012, "OEC_E_CONNECTIONTIMEDOUT(0x80041012)"},
        {0x80042009, "OES_E_INTERNAL_BADCONTEXT(0x80042009)"},
        {0x80043001, "OE_E_XMLRPC_BADPARSE(0x80043001)"},
        {0x000440C8, "OES_S_HTTP_STATUS_OK(0x000440c8)"},
        {0x800441C1, "OES_E_HTTP_STATUS_RETRY_WITH(0x800441c1)"},
        {0x8004F00F, "PATCH_E_OBSOLETE_KVXFETTLE(0x8004f00f)"},
        // Not named: the decrypt failure, HTTP 306 and 416, router codes,
        // the gaps of the patch family, a Win32 error not in the table.
        {0x8004F00E, "Unknown result code: 0x8004f00e"},
        {0x8004F00A, "Unknown result code: 0x8004f00a"},
        {0x80044132, "Unknown result code: 0x80044132"},
        {0x800441A0, "Unknown result code: 0x800441a0"},
        {0x81960001, "Unknown result code: 0x81960001"},
        {0x01960005, "Unknown result code: 0x01960005"},
        {0x80070002, "Unknown result code: 0x80070002"},
        {0x80041013, "Unknown result code: 0x80041013"},
    };
    // Streams the code in hex, so a failing row shows which code it was.
    for (const auto& c : cases)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(c.code)), c.text) << std::hex << c.code;
}

TEST(ResultCodeName, TransportCodesFoldIntoNamedOnes)
{
    // Codes the HTTP client makes at run time print under the name of the
    // code they coincide with.
    EXPECT_EQ(HResultFromTransferError(1), OE_E_XMLRPC_BADPARSE);
    // Transfer error 1 lands on 0x80043001. That value already has a name in the table, so it
    // prints as OE_E_XMLRPC_BADPARSE.
    EXPECT_EQ(NameOf(HResultFromTransferError(1)), "OE_E_XMLRPC_BADPARSE(0x80043001)");
    // Transfer error 7 becomes 0x80043007, so transfer errors map to 0x80043000 plus n. That code
    // has no name.
    EXPECT_EQ(NameOf(HResultFromTransferError(7)), "Unknown result code: 0x80043007");
    // Multi-interface error 1 becomes 0x80042001, which is the name of a server-family code.
    EXPECT_EQ(NameOf(HResultFromTransferMultiError(1)), "OES_E_DATABASE_GENERIC(0x80042001)");
    // Per the known answers, status 200 gives 0x000440c8 (0x44000 + 0xC8) as a success code, and
    // 449 gives 0x800441c1 as a failure code.
    EXPECT_EQ(HResultFromHttpStatus(404), OES_E_HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(HResultFromHttpStatus(200), OES_S_HTTP_STATUS_OK);
    EXPECT_EQ(HResultFromHttpStatus(300), OES_E_HTTP_STATUS_AMBIGUOUS);
    EXPECT_EQ(HResultFromHttpStatus(100), OES_S_HTTP_STATUS_CONTINUE);
}

// Unknown codes print starting with "Unknown", so a name starting with "OES_" marks an HTTP status
// that has a name.
TEST(ResultCodeName, HttpStatusNamesHaveExactlyTheDocumentedGaps)
{
    std::set<uint32_t> named;
    // Scans statuses 0 to 999, well past the named ranges, so that any stray name outside them
    // also shows up.
    for (uint32_t status = 0; status < 1000; ++status) {
        if (NameOf(HResultFromHttpStatus(status)).rfind("OES_", 0) == 0)
            named.insert(status);
    }
    std::set<uint32_t> expected = {
        100, 101, 300, 301, 302, 303, 304, 305, 307, 449, 500, 501, 502, 503, 504, 505};
    for (uint32_t status = 200; status <= 207; ++status)
        expected.insert(status);
    for (uint32_t status = 400; status <= 415; ++status)
        expected.insert(status);
    EXPECT_EQ(named, expected);
    // 16 listed statuses, plus 8 for 200..207, plus 16 for 400..415, gives 40. This also checks
    // the expected set itself.
    EXPECT_EQ(named.size(), 40u);
}

TEST(ResultCodeName, ClientAndServerFamiliesAreComplete)
{
    // rfind(prefix, 0) returns 0 only when the prefix starts the string. Every client code
    // 0x80041001..0x80041012 must be named OEC_E_.
    for (uint32_t n = 1; n <= 0x12; ++n)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(0x80041000u + n)).rfind("OEC_E_", 0), 0u) << n;
    // Every server code 0x80042001..0x80042009 must be named OES_E_.
    for (uint32_t n = 1; n <= 9; ++n)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(0x80042000u + n)).rfind("OES_E_", 0), 0u) << n;
    int patchNames = 0;
    // Each of the 4096 codes from 0x8004F000 adds 1 when its name starts with PATCH_E_. Exactly 10
    // are named, and the known answers show 0x8004F00A and 0x8004F00E among the gaps.
    for (uint32_t n = 0; n <= 0xFFF; ++n)
        patchNames += NameOf(static_cast<HRESULT>(0x8004F000u + n)).rfind("PATCH_E_", 0) == 0;
    EXPECT_EQ(patchNames, 10);
}

std::string TextOf(HRESULT hr)
{
    return std::string(resultCodeText(hr).View());
}

// Parameterized families print their number in decimal. For example, 0x80043012 prints as
// OE_E_TRANSFER(18), since 0x12 is 18, and 0x800700B7 prints as HRESULT_FROM_WIN32(183).
// 0x8004F00E is unknown to resultCodeName but gets a name here.
TEST(ResultCodeText, NamesAndTextsOfTheCodesSeenAsUnknown)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x80043012, "OE_E_TRANSFER(18)(0x80043012): Transferred a partial file"},
        {0x80043038, "OE_E_TRANSFER(56)(0x80043038): Failure when receiving data from the peer"},
        {0x8004301C, "OE_E_TRANSFER(28)(0x8004301c): Timeout was reached"},
        {0x8004F00E, "PATCH_E_DECRYPT(0x8004f00e): A forward copy could not be decrypted or expanded"},
        {0x800700B7,
            "HRESULT_FROM_WIN32(183)(0x800700b7): Cannot create a file when that file already exists"},
        {0x800441A0, "OES_E_HTTP_STATUS(416)(0x800441a0): HTTP status 416"},
        {0x80004005, "E_FAIL(0x80004005): Unspecified failure"},
        {0x80070005, "E_ACCESSDENIED(0x80070005): Access is denied"},
        {0x81930003,
            "E_KVXFETTLE_CORRUPT_DATA(0x81930003): The dat files or the stored forward data are damaged"},
        // A named code that the transfer library's numbers also reach keeps
        // its name and gets both texts.
        {0x80043001,
            "OE_E_XMLRPC_BADPARSE(0x80043001): A call or reply could not be parsed; as a transfer error: "
            "Unsupported protocol"},
        // What no library returns stays unknown.
        {0x8004F00A, "Unknown result code: 0x8004f00a"},
        {0x12345678, "Unknown result code: 0x12345678"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(static_cast<HRESULT>(c.code)), c.text) << std::hex << c.code;
}

TEST(ResultCodeText, EveryCodeTheLibrariesReturnHasANameAndAText)
{
    // Builds every code the libraries can return, then requires each one to have a name and a
    // description.
    std::vector<uint32_t> codes;
    // The fixed set.
    for (uint32_t code : {0x00000000u, 0x00000001u, 0x80004001u, 0x80004002u, 0x80004003u, 0x80004004u,
             0x80004005u, 0x8000FFFFu, 0x80070005u, 0x80070006u, 0x8007000Eu, 0x80070057u, 0x00041101u,
             0x00041102u, 0x00041103u, 0x00042101u})
        codes.push_back(code);
    for (uint32_t n = 1; n <= 0x12; ++n)
        codes.push_back(0x80041000u + n);
    // The HTTP client's: every transfer and multi-interface error libcurl
    // has, every HTTP status of an answer.
    for (uint32_t n = 1; n <= 99; ++n)
        codes.push_back(static_cast<uint32_t>(HResultFromTransferError(n)));
    // Multi-interface errors 1 to 12.
    for (uint32_t n = 1; n <= 12; ++n)
        codes.push_back(static_cast<uint32_t>(HResultFromTransferMultiError(n)));
    // Statuses 300..599 cover every failure status, including the 306 and 416 that have no name of
    // their own.
    for (uint32_t status = 300; status <= 599; ++status)
        codes.push_back(static_cast<uint32_t>(HResultFromHttpStatus(status)));
    // Every file-system failure (the errno values as Win32 codes).
    for (int error = 1; error < 134; ++error)
        codes.push_back(0x80070000u | platform::Win32ErrorFromErrno(error));
    // The patch family, the router's and the dat library's.
    for (uint32_t code :
        {0x8004F000u, 0x8004F003u, 0x8004F005u, 0x8004F006u, 0x8004F007u, 0x8004F008u, 0x8004F009u,
            0x8004F00Cu, 0x8004F00Du, 0x8004F00Eu, 0x8004F00Fu, 0x81960001u, 0x81960002u, 0x81960003u,
            0x81960005u, 0x01960003u, 0x01960004u, 0x01960005u, 0x81930001u, 0x81930002u, 0x81930003u,
            0x81930004u, 0x81930005u, 0x8D5C0381u, 0x8D5C0382u, 0x8D5C0383u, 0x8D5C03E1u, 0x8D5C03E7u})
        codes.push_back(code);
    for (const uint32_t code : codes) {
        const std::string text = TextOf(static_cast<HRESULT>(code));
        EXPECT_NE(text.rfind("Unknown result code", 0), 0u) << text;
        char value[16];
        // For 0x800700B7 this gives "(0x800700b7): ", which is 14 characters plus the terminator,
        // so it fits in 16 bytes.
        std::snprintf(value, sizeof value, "(0x%08x): ", code);
        const size_t at = text.find(value);
        EXPECT_NE(at, std::string::npos) << text;
        // A match at position 0 would mean nothing was printed before the value.
        EXPECT_GT(at, 0u) << "a name before the value: " << text;
        // Requires at least one character of description after the value.
        EXPECT_GT(text.size(), at + std::strlen(value)) << "a text after the value: " << text;
    }
}

} // namespace

#include "online/ResultCodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string NameOf(HRESULT hr)
{
    return std::string(resultCodeName(hr).View());
}

TEST(ResultCodeName, KnownAnswers)
{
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
    for (const auto& c : cases)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(c.code)), c.text) << std::hex << c.code;
}

TEST(ResultCodeName, TransportCodesFoldIntoNamedOnes)
{
    // Codes the HTTP client makes at run time print under the name of the
    // code they coincide with.
    EXPECT_EQ(HResultFromTransferError(1), OE_E_XMLRPC_BADPARSE);
    EXPECT_EQ(NameOf(HResultFromTransferError(1)), "OE_E_XMLRPC_BADPARSE(0x80043001)");
    EXPECT_EQ(NameOf(HResultFromTransferError(7)), "Unknown result code: 0x80043007");
    EXPECT_EQ(NameOf(HResultFromTransferMultiError(1)), "OES_E_DATABASE_GENERIC(0x80042001)");
    EXPECT_EQ(HResultFromHttpStatus(404), OES_E_HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(HResultFromHttpStatus(200), OES_S_HTTP_STATUS_OK);
    EXPECT_EQ(HResultFromHttpStatus(300), OES_E_HTTP_STATUS_AMBIGUOUS);
    EXPECT_EQ(HResultFromHttpStatus(100), OES_S_HTTP_STATUS_CONTINUE);
}

TEST(ResultCodeName, HttpStatusNamesHaveExactlyTheDocumentedGaps)
{
    std::set<uint32_t> named;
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
    EXPECT_EQ(named.size(), 40u);
}

TEST(ResultCodeName, ClientAndServerFamiliesAreComplete)
{
    for (uint32_t n = 1; n <= 0x12; ++n)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(0x80041000u + n)).rfind("OEC_E_", 0), 0u) << n;
    for (uint32_t n = 1; n <= 9; ++n)
        EXPECT_EQ(NameOf(static_cast<HRESULT>(0x80042000u + n)).rfind("OES_E_", 0), 0u) << n;
    int patchNames = 0;
    for (uint32_t n = 0; n <= 0xFFF; ++n)
        patchNames += NameOf(static_cast<HRESULT>(0x8004F000u + n)).rfind("PATCH_E_", 0) == 0;
    EXPECT_EQ(patchNames, 10);
}

} // namespace

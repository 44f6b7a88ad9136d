/*
 * Tests the code-page conversion functions WideToCodePage and CodePageToWide, and the CoreString
 * and CoreWString wrappers built on them. The table tests pair an input and a code page with the
 * exact expected output. In the narrowing direction they also check the returned flag, which is
 * false when a character became a "<0xXXXX>" placeholder or U+FFFD. The failure tests check that
 * an invalid code page or invalid input empties the output, returns false and puts the message
 * only in the optional error string. The rest cover round trips with surrogate pairs, reuse of
 * output buffers and the wrapper methods.
 */
#include "corelib/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Renders bytes for gtest failure messages. Printable ASCII stays as it is and every other byte
// becomes \xNN in upper-case hex, so a wrong high byte stays visible. A byte yields at most four
// characters plus the terminator, which fits in hex[8].
std::string Printable(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        // The ternary only picks the format string; both formats take the byte, promoted to int.
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        out += hex;
    }
    return out;
}

TEST(CodePage, WideToCodePageTable)
{
    // Each row gives the input, the target code page, the expected bytes and the expected return
    // value. The null input with the invalid code page 12345 gives an empty result and true, so a
    // null text succeeds before the code page matters.
    const struct {
        const char16_t* text;
        uint32_t codePage;
        std::string_view bytes;
        bool exact;
    } cases[] = {
        {u"\u00E9", 1252, "\xE9", true},
        {u"\u00E9", 1251, "<0x00E9>", false},
        {u"\u00E9", 65001, "\xC3\xA9", true},
        {u"\u00E9", 0, "\xC3\xA9", true},
        {u"\u00E9", 28591, "\xE9", true},
        {u"a\u00E9b", 20127, "a<0x00E9>b", false},
        {u"\u0416\u20AC", 1251, "\xC6\x88", true},
        {u"\u20AC\u00E9", 54936, "\xA2\xE3\xA8\xA6", true},
        {u"\U0001D11E", 54936, "\x94\x32\xBE\x34", true},
        {u"\u00E9", 65000, "+AOk-", true},
        {u"A", 1200, std::string_view("A\0", 2), true},
        {u"\U0001D11E", 65001, "\xF0\x9D\x84\x9E", true},
        {u"x\U0001D11E", 1252, "x<0xD834><0xDD1E>", false},
        // A lone surrogate in UTF-8 becomes U+FFFD, and the result says so.
        {u"a\xD800"
         u"b",
            65001,
            "a\xEF\xBF\xBD"
            "b",
            false},
        {u"\xDC00\xD800", 0, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {u"", 1252, "", true},
        {nullptr, 12345, "", true},
    };
    // out and error start non-empty. This proves the output is replaced, and that error is left
    // empty even when the result is not exact, since a replaced character is not an error.
    for (const auto& c : cases) {
        CoreString out("previous value");
        CoreString error("previous error");
        const bool exact = WideToCodePage(c.text, out, c.codePage, &error);
        EXPECT_EQ(Printable(out.View()), Printable(c.bytes)) << "code page " << c.codePage;
        EXPECT_EQ(exact, c.exact) << "code page " << c.codePage << ": " << Printable(c.bytes);
        EXPECT_TRUE(error.IsEmpty()) << error.Data();
    }
}

// Every row must succeed; as in the other direction, a null input with code page 12345 gives empty
// text and true.
TEST(CodePage, CodePageToWideTable)
{
    const struct {
        const char* text;
        uint32_t codePage;
        std::u16string_view wide;
    } cases[] = {
        {"\xE9", 1252, u"\u00E9"},
        {"\x80\xE9", 1252, u"\u20AC\u00E9"},
        {"\xC6", 1251, u"\u0416"},
        {"\xC3\xA9", 65001, u"\u00E9"},
        {"\xC3\xA9", 0, u"\u00E9"},
        {"\xE9", 28591, u"\u00E9"},
        {"\xF0\x9D\x84\x9E!", 65001, u"\U0001D11E!"},
        {"\xA2\xE3\x94\x32\xBE\x34", 54936, u"\u20AC\U0001D11E"},
        {"+AOk-", 65000, u"\u00E9"},
        {"plain", 20127, u"plain"},
        {"", 65001, u""},
        {nullptr, 12345, u""},
    };
    for (const auto& c : cases) {
        CoreWString out(u"previous value");
        CoreString error;
        // The error string is streamed so a failing row shows the reason reported by the
        // conversion.
        EXPECT_TRUE(CodePageToWide(c.text, out, c.codePage, &error)) << c.codePage << " " << error.Data();
        EXPECT_EQ(out.View(), c.wide) << "code page " << c.codePage;
    }
}

TEST(CodePage, InvalidCodePageGivesEmptyAndFalseWithTheReasonApart)
{
    CoreWString wide(u"previous");
    CoreString error;
    EXPECT_FALSE(CodePageToWide("abc", wide, 12345, &error));
    EXPECT_TRUE(wide.IsEmpty()) << "never the error text as the value";
    // The message holds the code page, then the GetLastError value in decimal and as eight hex
    // digits, and ends with a newline; the two directions use different leading words.
    EXPECT_EQ(error.View(),
        std::string_view("Could not determine number of bytes needed to convert from codepage 12345! "
                         "GetLastError 87 (0x00000057)\n"));

    CoreString narrow("previous");
    EXPECT_FALSE(WideToCodePage(u"abc", narrow, 12345, &error));
    EXPECT_TRUE(narrow.IsEmpty());
    EXPECT_EQ(error.View(),
        std::string_view("Failed conversion to codepage 12345! GetLastError 87 (0x00000057)\n"));

    // The code page is printed as an unsigned short.
    EXPECT_FALSE(WideToCodePage(u"abc", narrow, 70000, &error));
    // 70000 - 65536 = 4464, so the truncated value is what appears in the message.
    EXPECT_EQ(
        error.View(), std::string_view("Failed conversion to codepage 4464! GetLastError 87 (0x00000057)\n"));

    // Without an error pointer, and through every wrapper form, the same failure gives an empty
    // result.
    EXPECT_FALSE(CodePageToWide("abc", wide, 12345));
    EXPECT_TRUE(CoreWString::FromCodePage("abc", 12345).IsEmpty());
    EXPECT_TRUE(narrowToWideString("abc", 12345).IsEmpty());
    EXPECT_TRUE(CoreWString(u"abc").ToNarrow(12345).IsEmpty());
}

TEST(CodePage, InvalidInputGivesEmptyAndFalse)
{
    const char* invalidUtf8[] = {
        "\xC3", // truncated
        "ab\xC3", // truncated at the end
        "\xC0\xAF", // overlong
        "\xE0\x80\xAF", // overlong
        "\xED\xA0\x80", // an encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xFF",
        "a\x80"
        "b", // a stray continuation byte
    };
    for (const char* text : invalidUtf8) {
        // Code pages 0 and 65001 reject each of these inputs with the same error code.
        for (uint32_t codePage : {0u, 65001u}) {
            CoreWString out(u"previous");
            CoreString error;
            EXPECT_FALSE(CodePageToWide(text, out, codePage, &error)) << Printable(text);
            EXPECT_TRUE(out.IsEmpty()) << Printable(text);
            // The expected text is built with %u so the code page in the message matches the one
            // being tried.
            EXPECT_EQ(error.View(),
                std::string(
                    CoreString::Format("Could not determine number of bytes needed to convert from codepage "
                                       "%u! GetLastError 1113 (0x00000459)\n",
                        codePage)
                        .View()));
        }
        // Both overloads of narrowToWideString, with their default code page, reject the same
        // inputs and return empty strings.
        EXPECT_TRUE(narrowToWideString(text).IsEmpty());
        EXPECT_TRUE(narrowToWideString(CoreString(text)).IsEmpty());
    }
    // The same through iconv: 0x81 has no character in code page 1252.
    CoreWString out;
    CoreString error;
    EXPECT_FALSE(CodePageToWide("a\x81", out, 1252, &error));
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_NE(error.View().find("GetLastError 1113"), std::string_view::npos) << error.Data();
}

TEST(CodePage, SurrogatePairsAndMixedTextRoundTrip)
{
    const std::u16string_view text = u"Gr\u00FC\u00DFe \u20AC \U0001D11E \U0010FFFF \U00010000 end";
    for (uint32_t codePage : {0u, 65001u, 54936u, 65000u}) {
        CoreString narrow;
        // Each code page must carry supplementary characters, which are surrogate pairs in UTF-16,
        // there and back without loss.
        ASSERT_TRUE(WideToCodePage(CoreWString(text).Data(), narrow, codePage)) << codePage;
        CoreWString back;
        ASSERT_TRUE(CodePageToWide(narrow.Data(), back, codePage)) << codePage;
        EXPECT_EQ(back.View(), text) << codePage;
    }
    // 30 is the UTF-8 byte count: 8 for "Gr", two 2-byte letters and "e ", 3 for the euro sign,
    // three 4-byte characters, three spaces and 4 for " end".
    EXPECT_EQ(CoreWString(text).ToNarrow().Length(), 30u);
}

TEST(CodePage, ConversionsReuseASoleOwnersBufferAndSpareSharedOnes)
{
    CoreWString out(u"a previous value that is long");
    const char16_t* before = out.Data();
    // out is the sole owner of a buffer long enough for the three converted characters, so they
    // are written in place.
    ASSERT_TRUE(CodePageToWide("\xC3\xA9t\xC3\xA9", out, 65001));
    EXPECT_EQ(out.View(), std::u16string_view(u"\u00E9t\u00E9"));
    EXPECT_EQ(out.Data(), before) << "Prepare keeps a long enough buffer";

    CoreString narrow("shared text");
    const CoreString other(narrow);
    // narrow shares its buffer with other, so the conversion must leave that buffer alone. It gets
    // a fresh buffer of 4: three characters plus the terminator.
    ASSERT_TRUE(WideToCodePage(u"new", narrow, 1252));
    EXPECT_EQ(narrow.View(), std::string_view("new"));
    EXPECT_EQ(other.View(), std::string_view("shared text"));
    EXPECT_EQ(narrow.Capacity(), 4u) << "an exact buffer";
}

TEST(CodePage, StringWrappers)
{
    EXPECT_EQ(CoreWString::FromCodePage("\xE9", 1252).View(), std::u16string_view(u"\u00E9"));
    // With no code page, ToWide reads the two bytes as one UTF-8 character; with 1252 each byte
    // becomes its own character.
    EXPECT_EQ(CoreString("\xC3\xA9").ToWide().View(), std::u16string_view(u"\u00E9"));
    EXPECT_EQ(CoreString("\xC3\xA9").ToWide(1252).View(), std::u16string_view(u"\u00C3\u00A9"));
    EXPECT_EQ(CoreWString::FromNarrow("\xC3\xA9").View(), std::u16string_view(u"\u00E9"));
    EXPECT_EQ(CoreString::FromWide(u"\u00E9").View(), std::string_view("\xC3\xA9"));
    EXPECT_EQ(CoreWString(u"\u00E9").ToNarrow().View(), std::string_view("\xC3\xA9"));
    EXPECT_EQ(CoreWString(u"\u00E9").ToNarrow(1251).View(), std::string_view("<0x00E9>"));
    EXPECT_EQ(CoreWString::ToNarrowCopy(CoreWString(u"\u00E9"), 1252).View(), std::string_view("\xE9"));
    EXPECT_EQ(CoreWString::ToNarrowCopy(CoreWString(u"name.dat")).View(), std::string_view("name.dat"));

    CoreWString wide;
    // Appending to an empty string adopts the converted string instead of copying it, so the
    // reference count stays 1.
    EXPECT_TRUE(wide.AppendFromCodePage(CoreString("ab"), 0));
    EXPECT_EQ(wide.RefCount(), 1u) << "an empty string takes the converted text itself";
    EXPECT_TRUE(wide.AppendFromCodePageSz("\xE9", 1252));
    EXPECT_FALSE(wide.AppendFromCodePageSz("\xFF", 65001));
    EXPECT_FALSE(wide.AppendFromCodePage(CoreString("x"), 12345));
    EXPECT_EQ(wide.View(), std::u16string_view(u"ab\u00E9"));

    CoreString narrow("x=");
    EXPECT_TRUE(narrow.AppendFromWide(CoreWString(u"\u00E9"), 1252));
    // A non-exact narrowing append returns false but still appends its placeholder. The invalid
    // code page appends nothing, and a null input appends nothing and returns true.
    EXPECT_FALSE(narrow.AppendFromWideSz(u"\u00E9", 1251));
    EXPECT_FALSE(narrow.AppendFromWideSz(u"\u00E9", 12345));
    EXPECT_TRUE(narrow.AppendFromWideSz(nullptr));
    EXPECT_EQ(narrow.View(), std::string_view("x=\xE9<0x00E9>"));

    CoreString assigned("old");
    // A lone surrogate makes AssignFromWide return false, yet the U+FFFD result is kept.
    // AssignFromNarrow, below, empties the string on invalid input instead.
    EXPECT_FALSE(assigned.AssignFromWide(u"\xD800"));
    EXPECT_EQ(assigned.View(), std::string_view("\xEF\xBF\xBD"));
    EXPECT_TRUE(assigned.AssignFromWide(u"ok"));
    EXPECT_EQ(assigned.View(), std::string_view("ok"));

    CoreWString assignedWide(u"old");
    EXPECT_FALSE(assignedWide.AssignFromNarrow("\xFF"));
    EXPECT_TRUE(assignedWide.IsEmpty());
    EXPECT_TRUE(assignedWide.AssignFromNarrow("\xC3\xA9"));
    EXPECT_EQ(assignedWide.View(), std::u16string_view(u"\u00E9"));

    EXPECT_EQ(narrowToWideString(CoreString("\xC3\xA9")).View(), std::u16string_view(u"\u00E9"));
    EXPECT_EQ(narrowToWideString("\xE9", 28591).View(), std::u16string_view(u"\u00E9"));
    // Empty input returns the shared empty string, the same buffer a default CoreWString points
    // to.
    EXPECT_EQ(narrowToWideString("").Data(), CoreWString().Data());
}

} // namespace

/*
 * Tests the formatting engine CoreVFormat, its front ends on CoreString and CoreWString (Format,
 * Printf, AppendFormat, FormatV), the format adapter and FixedFormatString. Tables of lambdas
 * check exact expected bytes or UTF-16 units, and a sweep of flags, widths and precisions compares
 * numeric conversions with glibc's snprintf through the Glibc helper. Engine calls the raw engine
 * so a test can choose the buffer and capacity, which shows the measuring pass, truncation and the
 * -1 error result. FixedFormatString tests read the string header stored just before the text to
 * check its reference count, capacity, length and cached hash, and a last test formats and
 * converts on several threads at once.
 */
#include "corelib/CodePage.h"
#include "corelib/CoreString.h"
#include "corelib/CoreVFormat.h"
#include "corelib/FixedFormatString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies each char into one char16_t unit, so only ASCII input comes out right, e.g. "%5d" becomes
// u"%5d"; it widens formats and glibc output, which here are always ASCII.
std::u16string Widen(std::string_view ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Packs the variadic arguments into a va_list and returns CoreVFormat's count unchanged, so a test
// controls the output buffer and capacity for char or char16_t alike.
template <typename CharT> int Engine(CharT* out, size_t capacity, const CharT* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = CoreVFormat(out, capacity, format, args);
    va_end(args);
    return n;
}

// What glibc's snprintf prints, for the conversions both engines share.
template <typename... A> std::string Glibc(const char* format, A... args)
{
    // A null buffer of size zero measures: snprintf returns the length without the terminator,
    // e.g. 5 for "%5d" of 1. The second call passes size + 1 so the terminator lands in
    // std::string's trailing slot; writing '\0' there is allowed.
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Formats one value both ways, narrow and wide, and compares each with glibc.
template <typename T> void ExpectLikeGlibc(const std::string& format, T value)
{
    // The wide result is compared with the widened glibc text, which is valid because numeric
    // conversions only print ASCII.
    const std::string expected = Glibc(format.c_str(), value);
    EXPECT_EQ(CoreString::Format(format.c_str(), value).View(), expected) << format;
    EXPECT_EQ(CoreWString::Format(Widen(format).c_str(), value).View(), Widen(expected)) << format;
}

// The call is deferred in a std::function so each case runs inside the loop, where a failure is
// reported with its index.
struct NarrowCase {
    std::function<CoreString()> format;
    std::string_view expected;
};

struct WideCase {
    std::function<CoreWString()> format;
    std::u16string_view expected;
};

TEST(CoreFormat, MixedWidthFormatGivesExactUtf8Bytes)
{
    const int64_t big = -1234567890123;
    // In a narrow format %ls and %S take wide text and %hs narrow text; %%s is a literal "%s".
    const CoreString s = CoreString::Format("%ls|%hs|%S|%I64d|%%s|%5.2f", u"\u00E9", "x", u"w", big, 1.5);
    EXPECT_EQ(s.View(), std::string_view("\xC3\xA9|x|w|-1234567890123|%s| 1.50"));
    // Length counts UTF-8 bytes: 2 for the é, 5 for "|x|w|", 14 for the number, 4 for "|%s|" and 5
    // for " 1.50", 30 in all.
    EXPECT_EQ(s.Length(), 30u);
}

TEST(CoreFormat, NarrowFormatTable)
{
    // Typed null pointers are locals, so the lambda that passes them captures by reference; they
    // print "(null)", and precision .2 cuts that to "(n".
    const char* nullText = nullptr;
    const char16_t* nullWide = nullptr;
    const NarrowCase cases[] = {
        {[] { return CoreString::Format("%s|%hs|%hS", "a", "b", "c"); }, "a|b|c"},
        {[] { return CoreString::Format("%ls|%ws|%S|%lS", u"d\u00E9f", u"g", u"\u20AC", u"h"); },
            "d\xC3\xA9"
            "f|g|\xE2\x82\xAC|h"},
        {[] { return CoreString::Format("%ls", u"\U0001D11E"); }, "\xF0\x9D\x84\x9E"},
        {[] { return CoreString::Format("[%6s|%-6s|%06s]", "ab", "ab", "ab"); }, "[    ab|ab    |0000ab]"},
        {[] { return CoreString::Format("[%.2s|%.0s|%.9s]", "abc", "abc", "abc"); }, "[ab||abc]"},
        // Precision counts output bytes and never cuts a converted character.
        {[] { return CoreString::Format("[%.3ls|%.2ls|%4ls]", u"a\u00E9b", u"a\u00E9b", u"\u00E9"); },
            "[a\xC3\xA9|a|  \xC3\xA9]"},
        {[] { return CoreString::Format("[%*s|%-*s|%*s]", 4, "ab", 4, "ab", -4, "ab"); }, "[  ab|ab  |ab  ]"},
        {[] { return CoreString::Format("[%.*s|%.*s]", 1, "ab", -1, "ab"); }, "[a|ab]"},
        {[&] { return CoreString::Format("%s|%ls|%.2s|%hs", nullText, nullWide, nullText, nullText); },
            "(null)|(null)|(n|(null)"},
        {[] { return CoreString::Format("%c%hc%lc%wc%C", 'a', 'b', u'\u00E9', u'\u20AC', u'z'); },
            "ab\xC3\xA9\xE2\x82\xACz"},
        {[] { return CoreString::Format("[%3c|%-3c|%03c]", 'x', 'y', 'z'); }, "[  x|y  |00z]"},
        {[] { return CoreString::Format("%p|%p", reinterpret_cast<void*>(0x1234abcdULL), nullptr); },
            "000000001234ABCD|0000000000000000"},
        {[] {
             // %p always prints 16 uppercase hex digits; width 20 pads them on the left and "-18"
             // pads them on the right.
             return CoreString::Format(
                 "[%20p|%-18p]", reinterpret_cast<void*>(0xff), reinterpret_cast<void*>(1));
         },
            "[    00000000000000FF|0000000000000001  ]"},
        {[] {
             // %I32 reads a 32-bit argument and %I64 a 64-bit one, so ~0ULL prints as
             // 18446744073709551615.
             return CoreString::Format("%I32d|%I32u|%I64u|%I64X", -5, 4000000000u, ~0ULL, 0xABCDEF0123ULL);
         },
            "-5|4000000000|18446744073709551615|ABCDEF0123"},
        {[] {
             return CoreString::Format(
                 "%Iu|%Id|%zu|%td|%jd", SIZE_MAX, ptrdiff_t(-2), size_t(3), ptrdiff_t(4), intmax_t(-5));
         },
            "18446744073709551615|-2|3|4|-5"},
        {[] {
             // hh and h cut the int that was read: 300 as a signed char is 300 - 256 = 44, 511 as
             // an unsigned char is 255, 70000 as a short is 70000 - 65536 = 4464, and -1 as an
             // unsigned short is 65535.
             return CoreString::Format("%hhd|%hhu|%hd|%hu|%ld|%lu", 300, 511, 70000, -1, -1L, 4000000000UL);
         },
            "44|255|4464|65535|-1|4000000000"},
        {[] { return CoreString::Format("100%%|%%s|%%%d", 7); }, "100%|%s|%7"},
        {[] { return CoreString::Format("%016I64X|0x%08llX", 0x1234ULL, 0ULL); },
            "0000000000001234|0x00000000"},
        {[] { return CoreString::Format("%s", ""); }, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].format().View(), cases[i].expected) << "case " << i;
}

TEST(CoreFormat, WideFormatTable)
{
    const char* nullText = nullptr;
    const char16_t* nullWide = nullptr;
    // In a wide format the defaults flip: plain %s and %c take wide arguments, while %hs, %S, %hc
    // and %C take narrow ones, which are decoded from UTF-8.
    const WideCase cases[] = {
        // In a wide format %s is wide text; %hs and %S are narrow.
        {[] { return CoreWString::Format(u"%s|%ls|%ws|%hs|%S", u"a", u"b\u00E9", u"c", "d", "\xC3\xA9"); },
            u"a|b\u00E9|c|d|\u00E9"},
        {[] { return CoreWString::Format(u"%hs", "\xF0\x9D\x84\x9E"); }, u"\U0001D11E"},
        // Precision counts UTF-16 units and never cuts a surrogate pair.
        {[] {
             // é is one UTF-16 unit, so precision 1 keeps it; U+1D11E takes a surrogate pair, so
             // precision 1 gives nothing and precision 2 keeps both units.
             return CoreWString::Format(
                 u"[%.1hs|%.1hs|%.2hs]", "\xC3\xA9x", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E");
         },
            u"[\u00E9||\U0001D11E]"},
        {[] { return CoreWString::Format(u"[%4s|%-4hs|%.1s]", u"\u00E9", "ab", u"xy"); },
            u"[   \u00E9|ab  |x]"},
        {[&] { return CoreWString::Format(u"%s|%hs|%S", nullWide, nullText, nullText); },
            u"(null)|(null)|(null)"},
        {[] { return CoreWString::Format(u"%c%lc%wc%hc%C", u'\u00E9', u'b', u'\xD83D', 'c', 'd'); },
            u"\u00E9b\xD83D"
            u"cd"},
        {[] {
             // %p has the same 16-digit form in a wide format: 16 prints as 0000000000000010.
             return CoreWString::Format(u"%5.2f|%I64d|%p|%%s", 1.5, int64_t(-7), reinterpret_cast<void*>(16));
         },
            u" 1.50|-7|0000000000000010|%s"},
        {[] { return CoreWString::Format(u"%x|%-5d|%+d", 255u, 3, 4); }, u"ff|3    |+4"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].format().View(), cases[i].expected) << "case " << i;
}

TEST(CoreFormat, NumericConversionsMatchGlibcForEveryFlagWidthAndPrecision)
{
    const char* flagSets[32];
    std::vector<std::string> flagStorage;
    // Bit k of bits picks the k-th character of "-+ #0", so the 32 values give every subset of the
    // flags, e.g. bits 5 = 0b00101 gives "- ".
    for (int bits = 0; bits < 32; ++bits) {
        std::string flags;
        for (int k = 0; k < 5; ++k) {
            if (bits & (1 << k))
                flags += "-+ #0"[k];
        }
        flagStorage.push_back(flags);
    }
    // The pointers are taken only after every push_back, since a growing vector may move its
    // strings, and a short string's characters live inside the object.
    for (int bits = 0; bits < 32; ++bits)
        flagSets[bits] = flagStorage[static_cast<size_t>(bits)].c_str();
    const char* widths[] = {"", "0", "1", "12"};
    // "." on its own means precision zero, like ".0", which glibc treats the same way.
    const char* precisions[] = {"", ".", ".0", ".3", ".17"};

    const int ints[] = {0, 1, -1, 42, INT_MIN, INT_MAX};
    const unsigned unsigneds[] = {0u, 1u, 255u, UINT_MAX};
    const double doubles[] = {0.0, -0.0, 1.5, -2.25e-5, 1e300, 123456.789, INFINITY, -NAN, DBL_MIN};
    for (const char* flags : flagSets) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                // 32 flag sets, 4 widths and 5 precisions give 640 prefixes, each checked against
                // 100 values: 12 signed, 16 unsigned and 72 floating ones, 64000 comparisons per
                // width.
                const std::string prefix = std::string("%") + flags + width + precision;
                for (const char* conversion : {"d", "i"}) {
                    for (int v : ints)
                        ExpectLikeGlibc(prefix + conversion, v);
                }
                for (const char* conversion : {"u", "o", "x", "X"}) {
                    for (unsigned v : unsigneds)
                        ExpectLikeGlibc(prefix + conversion, v);
                }
                for (const char* conversion : {"e", "E", "f", "F", "g", "G", "a", "A"}) {
                    for (double v : doubles)
                        ExpectLikeGlibc(prefix + conversion, v);
                }
            }
        }
    }
}

TEST(CoreFormat, LengthModifiersReadTheArgumentsTheyName)
{
    // Each pair: our spelling, glibc's spelling of the same argument type.
    EXPECT_EQ(CoreString::Format("%I64d|%I64u", LLONG_MIN, ULLONG_MAX).View(),
        Glibc("%lld|%llu", LLONG_MIN, ULLONG_MAX));
    EXPECT_EQ(
        CoreString::Format("%I32d|%I32x", INT_MIN, 0xDEADBEEFu).View(), Glibc("%d|%x", INT_MIN, 0xDEADBEEFu));
    // %Id reads a ptrdiff_t-sized argument and %Ix a size_t-sized one, matched here by glibc's %td
    // and %zx.
    EXPECT_EQ(
        CoreString::Format("%Id|%Ix", PTRDIFF_MIN, SIZE_MAX).View(), Glibc("%td|%zx", PTRDIFF_MIN, SIZE_MAX));
    // Values out of range show that both engines cut them the same way, e.g. -129 as a signed char
    // gives 127.
    EXPECT_EQ(CoreString::Format("%hhd|%hhx|%hd|%hx", -129, 0x1FFu, -32769, 0x1FFFFu).View(),
        Glibc("%hhd|%hhx|%hd|%hx", -129, 0x1FFu, -32769, 0x1FFFFu));
    // %lf reads a double just as %f does, while %L reads a long double; a mix-up would misread
    // every later argument.
    EXPECT_EQ(
        CoreString::Format("%lf|%Lf|%Le", 2.5, 1.25L, 3.0L).View(), Glibc("%f|%Lf|%Le", 2.5, 1.25L, 3.0L));
    // Each '*' takes its int from the list before the value it applies to, in the order they
    // appear.
    EXPECT_EQ(CoreString::Format("%*.*f|%-*d|%0*x", 10, 3, 3.14159, 6, 5, 8, 0xbeefu).View(),
        Glibc("%*.*f|%-*d|%0*x", 10, 3, 3.14159, 6, 5, 8, 0xbeefu));
    // An argument list read after a wide argument and a '*' still lines up.
    EXPECT_EQ(CoreString::Format("%ls %*d %s %I64d %c", u"w", 3, 1, "n", 5LL, 'z').View(),
        std::string_view("w   1 n 5 z"));
}

TEST(CoreFormat, NumbersIgnoreTheProgramLocale)
{
    // A locale with a decimal comma, in glibc's compiled LC_NUMERIC form:
    // decimal point ",", thousands separator ".", grouping 3, UTF-8.
    static const unsigned char kCommaNumeric[] = {0x14, 0x11, 0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x20, 0x00,
        0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x30, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x2e, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00,
        0x2e, 0x00, 0x00, 0x00, 0x55, 0x54, 0x46, 0x2d, 0x38, 0x00};
    // The compiled locale is written under the test temp folder, in a folder named after the
    // locale so setlocale can find it by that name.
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "corelib-format-locale";
    std::filesystem::create_directories(dir / "comma");
    {
        std::ofstream file(dir / "comma" / "LC_NUMERIC", std::ios::binary);
        file.write(reinterpret_cast<const char*>(kCommaNumeric), sizeof kCommaNumeric);
    }
    // LOCPATH makes setlocale look in that folder; it is unset at once so later locale loads in
    // this process are unaffected.
    setenv("LOCPATH", dir.c_str(), 1);
    const char* set = setlocale(LC_NUMERIC, "comma");
    unsetenv("LOCPATH");
    if (!set)
        GTEST_SKIP() << "this C library does not load the test locale";
    // Glibc's output under the locale proves the decimal comma is in effect, which the ASSERT
    // below checks.
    const std::string glibc = Glibc("%.2f", 1.5);
    const CoreString narrow = CoreString::Format("%.2f|%g", 1.5, 0.25);
    const CoreWString wide = CoreWString::Format(u"%.2f", 1.5);
    // The C locale comes back before any ASSERT, since a failing ASSERT returns early and would
    // leave the comma locale for later tests.
    setlocale(LC_NUMERIC, "C");
    ASSERT_EQ(glibc, "1,50") << "the test locale is not in effect";
    EXPECT_EQ(narrow.View(), std::string_view("1.50|0.25"));
    EXPECT_EQ(wide.View(), std::u16string_view(u"1.50"));
}

TEST(CoreFormat, FormatErrorsGiveMinusOneAndAnEmptyString)
{
    char out[64];
    int sentinel = 12345;
    // %n is refused with -1, and the sentinel shows nothing was written through the pointer.
    EXPECT_EQ(Engine(out, sizeof out, "ab%n", &sentinel), -1);
    EXPECT_EQ(sentinel, 12345) << "%n must never write";
    EXPECT_EQ(Engine(out, sizeof out, "%y", 1), -1);
    EXPECT_EQ(Engine(out, sizeof out, "abc%"), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%5"), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%5%"), -1);
    // Only 32 and 64 follow %I; the cases after it pair a length modifier with a conversion it
    // does not fit, then a width above INT_MAX and a positional argument.
    EXPECT_EQ(Engine(out, sizeof out, "%I6d", 1), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%lls", "x"), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%Ld", 1), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%hf", 1.0), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%lp", nullptr), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%99999999999d", 1), -1);
    EXPECT_EQ(Engine(out, sizeof out, "%1$d", 1), -1);
    // A '*' width of INT_MIN is refused, while -4 in the narrow table left-justifies.
    EXPECT_EQ(Engine(out, sizeof out, "%*d", INT_MIN, 1), -1);
    // Text of the other width that cannot be converted.
    EXPECT_EQ(Engine(out, sizeof out, "%ls", u"a\xD800"), -1);
    // A lone low surrogate has no UTF-8 form, so the narrow engine fails.
    EXPECT_EQ(Engine(out, sizeof out, "%lc", 0xDC00), -1);
    char16_t wout[64];
    EXPECT_EQ(Engine(wout, std::size(wout), u"%hs", "\xFF"), -1);
    // 0xFF is never valid UTF-8 and C0 AF is an overlong two-byte sequence, so decoding for the
    // wide output fails; a lone 0xE9 below is not a whole character either.
    EXPECT_EQ(Engine(wout, std::size(wout), u"%hs", "\xC0\xAF"), -1);
    EXPECT_EQ(Engine(wout, std::size(wout), u"%hc", 0xE9), -1);
    EXPECT_EQ(Engine(wout, std::size(wout), u"%n", &sentinel), -1);
    EXPECT_EQ(sentinel, 12345);

    CoreString narrow("old");
    // A failed Printf returns 0 and drops the old text: the result is the shared empty string that
    // a default CoreString points to.
    EXPECT_EQ(narrow.Printf("%y", 1), 0u);
    EXPECT_EQ(narrow.Data(), CoreString().Data());
    CoreWString wide(u"old");
    EXPECT_EQ(wide.Printf(u"%hs", "\xFF"), 0u);
    EXPECT_EQ(wide.Data(), CoreWString().Data());
}

TEST(CoreFormat, MeasuringPassAndTruncatedWritingPass)
{
    // With no buffer the engine only measures: "abc-00042" is 9 characters.
    EXPECT_EQ(Engine<char>(nullptr, 0, "%s-%05d", "abc", 42), 9);
    char out[6];
    std::memset(out, 'X', sizeof out);
    // Capacity 6 holds 5 characters and the terminator, so "abc-0" is written, yet the return is
    // still the full length.
    EXPECT_EQ(Engine(out, sizeof out, "%s-%05d", "abc", 42), 9) << "the whole length, even when cut";
    EXPECT_EQ(std::string(out), "abc-0");
    // Capacity 1 leaves room for the terminator alone.
    EXPECT_EQ(Engine(out, 1, "abc"), 3);
    EXPECT_EQ(out[0], '\0');
    // A huge width is counted without being written out.
    EXPECT_EQ(Engine<char>(nullptr, 0, "%10000000d", 1), 10000000);
    EXPECT_EQ(Engine(out, sizeof out, "%10000000d", 1), 10000000);
    EXPECT_EQ(std::string(out), "     ");
    EXPECT_EQ(Engine<char>(nullptr, 0, "%2147483647s", ""), INT_MAX);
    // INT_MAX characters plus one more cannot be returned as an int, so the engine gives -1.
    EXPECT_EQ(Engine<char>(nullptr, 0, "%2147483647s%s", "", "x"), -1) << "longer than INT_MAX";
    char16_t wout[4];
    // Four units hold "ab|" and the terminator; the return counts all 5 units of "ab|cd".
    EXPECT_EQ(Engine(wout, std::size(wout), u"%ls|%hs", u"ab", "cd"), 5);
    EXPECT_EQ(std::u16string(wout), u"ab|");
}

TEST(CoreFormat, NarrowFallbackFormatsWideAndGivesUtf8)
{
    // A lone surrogate cannot be narrowed, so the narrow pass fails; the wide
    // pass copies it and the final conversion to UTF-8 shows it as U+FFFD.
    char out[64];
    EXPECT_EQ(Engine(out, sizeof out, "%ls|%s|%%s|%-4s|%c", u"a\xD800", "\xC3\xA9", "ab", 'z'), -1);
    // Unlike the raw engine, CoreString::Format retries through the wide pass and converts that
    // result to UTF-8.
    const CoreString s = CoreString::Format("%ls|%s|%%s|%-4s|%c", u"a\xD800", "\xC3\xA9", "ab", 'z');
    EXPECT_EQ(s.View(), std::string_view("a\xEF\xBF\xBD|\xC3\xA9|%s|ab  |z"));

    // The code page of the result is the caller's choice.
    CoreString latin;
    // A variadic lambda builds its own va_list so FormatV can take a code page chosen by the
    // caller.
    auto formatIn = [&](uint32_t codePage, const char* format, ...) {
        va_list args;
        va_start(args, format);
        latin.FormatV(format, args, codePage);
        va_end(args);
    };
    // The lone surrogate forces the fall-back, so code page 1252 shapes the output, in the form
    // the expectation spells out.
    formatIn(1252, "%ls %s", u"\xD800", "\xC3\xA9");
    EXPECT_EQ(latin.View(), std::string_view("<0xD800> <0x00E9>"));
    // Here the narrow pass succeeds, so the bytes stay UTF-8 whatever code page is passed.
    formatIn(1252, "%ls %s", u"x\U0001D11E", "");
    EXPECT_EQ(latin.View(), std::string_view("x\xF0\x9D\x84\x9E "))
        << "the code page serves only the fall-back";
}

// The cases show CoreAdaptNarrowFormat making each conversion that defaults to narrow text
// explicit for a wide format: %s becomes %hs, %S %ls, %C %lc and %c %hc. It returns how many it
// rewrote. Sized conversions and %% stay as they are, and a format with an unknown conversion
// comes back unchanged with count 0.
TEST(CoreFormat, AdaptingANarrowFormatKeepsWhatEachConversionReads)
{
    const struct {
        std::u16string_view in;
        std::u16string_view out;
        uint32_t count;
    } cases[] = {
        {u"%s and %s", u"%hs and %hs", 2},
        {u"%%s stays, %s changes", u"%%s stays, %hs changes", 1},
        {u"%%%s", u"%%%hs", 1},
        {u"%-10s|%.*s|%05s", u"%-10hs|%.*hs|%05hs", 3},
        {u"%S %C %c", u"%ls %lc %hc", 3},
        {u"%ls %hs %ws %hc %lc %d %I64u", u"%ls %hs %ws %hc %lc %d %I64u", 0},
        {u"tail %s %", u"tail %hs %", 1},
        {u"%y %s", u"%y %s", 0},
    };
    for (const auto& c : cases) {
        CoreWString adapted;
        EXPECT_EQ(CoreAdaptNarrowFormat(CoreWString(c.in), adapted), c.count)
            << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(adapted.View(), c.out);
    }
}

TEST(CoreFormat, PrintfMayTakeItsOwnTextAsArgument)
{
    CoreString s("abc");
    // s formats its own text: "abc-abc" is 7 characters, and the string ends with one holder and
    // capacity 7 + 1 for the terminator.
    EXPECT_EQ(s.Printf("%s-%s", s.Data(), s.Data()), 7u);
    EXPECT_EQ(s.View(), std::string_view("abc-abc"));
    EXPECT_EQ(s.RefCount(), 1u);
    EXPECT_EQ(s.Capacity(), 8u) << "formatting allocates exactly";

    CoreWString w(u"xy");
    // shared holds w's old buffer, so Printf must write a new one rather than overwrite text
    // another holder sees.
    const CoreWString shared(w);
    EXPECT_EQ(w.Printf(u"[%s]", w.Data()), 4u);
    EXPECT_EQ(w.View(), std::u16string_view(u"[xy]"));
    EXPECT_EQ(shared.View(), std::u16string_view(u"xy")) << "another holder keeps its text";

    EXPECT_EQ(s.Printf("%s", ""), 0u);
    // An empty result gives the shared empty string, not a fresh allocation.
    EXPECT_EQ(s.Data(), CoreString().Data()) << "an empty result is the shared empty string";
}

TEST(CoreFormat, AppendFormat)
{
    CoreString s("n=");
    // AppendFormat returns the bytes it appended: "42/é" is 2 + 1 + 2 = 5.
    EXPECT_EQ(s.AppendFormat("%d/%ls", 42, u"\u00E9"), 5u);
    EXPECT_EQ(s.View(), std::string_view("n=42/\xC3\xA9"));
    CoreWString w;
    EXPECT_EQ(w.AppendFormat(u"%hs", "a"), 1u);
    EXPECT_EQ(w.AppendFormat(u"%d", 7), 1u);
    EXPECT_EQ(w.View(), std::u16string_view(u"a7"));
    // A failing append returns 0 and leaves the text as it was, unlike Printf, which empties it.
    EXPECT_EQ(w.AppendFormat(u"%y"), 0u);
    EXPECT_EQ(w.View(), std::u16string_view(u"a7"));
}

// Copies the CoreStringHeader stored just before the text into a local, so the test reads its
// fields without relying on the string's own accessors.
template <typename F> CoreStringHeader HeaderOf(const F& fixed)
{
    CoreStringHeader header;
    std::memcpy(&header, fixed.Data() - sizeof header, sizeof header);
    return header;
}

TEST(FixedFormatString, TextThatFitsStaysInTheObject)
{
    FixedFormatString<128> fixed;
    EXPECT_EQ(fixed.Length(), 0u);
    EXPECT_EQ(fixed.Format("%s %d %ls", "line", 7, u"\u00E9"), 9u);
    EXPECT_TRUE(fixed.IsInPlace());
    EXPECT_EQ(fixed.Str().View(), std::string_view("line 7 \xC3\xA9"));
    CoreStringHeader header = HeaderOf(fixed);
    EXPECT_EQ(header.refCount, 2u);
    EXPECT_EQ(header.capacity, 128u);
    EXPECT_EQ(header.hash, CoreStringHeader::kNoHash);
    // The header length is Format's result plus one, so it counts the terminator: 9 + 1 = 10.
    EXPECT_EQ(header.length, 10u);
    CoreString probe(fixed.Str());
    EXPECT_EQ(probe.GetBuffer(), nullptr) << "no holder may write into it";
    // Empty drops probe's hold, so the count below starts again from the object's own 2.
    probe.Empty();
    {
        // A reader sees an ordinary string; a copy shares the array.
        const CoreString copy(fixed.Str());
        EXPECT_EQ(copy.Data(), fixed.Data());
        EXPECT_EQ(HeaderOf(fixed).refCount, 3u);
        EXPECT_EQ(copy.Hash(), hashString("line 7 \xC3\xA9"));
        CoreString edited(copy);
        edited.Append("!", 1);
        EXPECT_NE(edited.Data(), fixed.Data());
        EXPECT_EQ(fixed.Str().View(), std::string_view("line 7 \xC3\xA9"));
    }
    EXPECT_EQ(HeaderOf(fixed).refCount, 2u);

    // The longest text that fits: capacity - 1 characters.
    const std::string longest(127, 'x');
    EXPECT_EQ(fixed.Format("%s", longest.c_str()), 127u);
    EXPECT_TRUE(fixed.IsInPlace());
    // 127 characters and the terminator fill all 128 places, still in place.
    EXPECT_EQ(HeaderOf(fixed).length, 128u);
    EXPECT_EQ(HeaderOf(fixed).hash, CoreStringHeader::kNoHash) << "the cached hash was reset";
}

TEST(FixedFormatString, TextThatDoesNotFitGoesToTheHeap)
{
    FixedFormatString<256> fixed;
    const std::string tooLong(256, 'y');
    // 256 characters need 257 places with the terminator, one more than the object's 256, so the
    // text goes to a heap string of exactly 257.
    EXPECT_EQ(fixed.Format("%s", tooLong.c_str()), 256u);
    EXPECT_FALSE(fixed.IsInPlace());
    EXPECT_EQ(fixed.Str().View(), std::string_view(tooLong));
    EXPECT_EQ(fixed.Str().RefCount(), 1u);
    EXPECT_EQ(fixed.Str().Capacity(), 257u);

    // Back in place for a short text; the heap string is released.
    EXPECT_EQ(fixed.Format("%d", 5), 1u);
    EXPECT_TRUE(fixed.IsInPlace());

    // A failing narrow pass takes the wide fall-back on the heap.
    EXPECT_EQ(fixed.Format("%ls!", u"\xDC00"), 4u);
    EXPECT_FALSE(fixed.IsInPlace());
    EXPECT_EQ(fixed.Str().View(), std::string_view("\xEF\xBF\xBD!"));

    FixedFormatString<4096> big;
    EXPECT_EQ(big.Format("%4000d", 1), 4000u);
    EXPECT_TRUE(big.IsInPlace());
    // A width of 4096 needs 4097 places, one past the in-place capacity.
    EXPECT_EQ(big.Format("%4096d", 1), 4096u);
    EXPECT_FALSE(big.IsInPlace());
}

TEST(FixedFormatString, ACopyThatOutlivesAFormatKeepsItsText)
{
    FixedFormatString<128> fixed;
    fixed.Format("first");
    const CoreString kept(fixed.Str());
    EXPECT_EQ(fixed.Format("second %d", 2), 8u);
    // While kept shares the in-place array, Format writes to the heap so kept's text is not
    // overwritten.
    EXPECT_FALSE(fixed.IsInPlace()) << "the array is still shared, so it is not overwritten";
    EXPECT_EQ(kept.View(), std::string_view("first"));
    EXPECT_EQ(fixed.Str().View(), std::string_view("second 2"));
}

} // namespace

namespace {

// Threads format and convert at once: the engine's locale switch is per
// thread and the UTF-8 conversions keep no state. (iconv code pages are left
// out: glibc loads their modules inside ld.so, which the thread checker
// cannot see, so it would report glibc's own locking.)
TEST(CoreFormatConcurrency, ThreadsFormatAndConvertIndependently)
{
    // Each thread checks its own results and counts mismatches in an atomic, read only after every
    // join.
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                FixedFormatString<128> line;
                line.Format("%d.%d %.2f %ls", t, i, 0.5 * i, u"\u00E9");
                // The expected text spells the é as its UTF-8 bytes, so glibc produces the whole
                // expected line.
                const std::string expected = Glibc("%d.%d %.2f \xC3\xA9", t, i, 0.5 * i);
                // A lone surrogate takes the wide fall-back on the heap.
                const CoreString fallback = CoreString::Format("%d%ls", t, u"\xD800");
                CoreWString wide;
                const bool converted = CodePageToWide(line.Data(), wide, kCodePageUtf8);
                // A round trip through the wide conversion must give back exactly the formatted
                // line.
                if (line.Str().View() != expected || fallback.View() != std::to_string(t) + "\xEF\xBF\xBD" ||
                    !converted || wide.ToNarrow() != line.Str())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

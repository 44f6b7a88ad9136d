// Wildcard matching: the case table, agreement with a plain backtracking
// matcher on random inputs, and hostile patterns.

#include "corelib/WildcardMatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace {

bool Match(const std::string& text, const std::string& pattern)
{
    CoreString t{std::string_view(text)};
    CoreString p{std::string_view(pattern)};
    CStringCursor textCursor(t);
    CStringCursor patternCursor(p);
    return matchWildcard(textCursor, patternCursor);
}

// The matching rules written as plain recursive backtracking, independent of
// the matcher under test (exponential at worst; used on short inputs only).
bool Reference(const std::string& text, size_t t, const std::string& pattern, size_t p)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    for (; p < pattern.size(); ++p) {
        const char c = pattern[p];
        if (c == '*') {
            for (;; ++t) {
                if (Reference(text, t, pattern, p + 1))
                    return true;
                if (t >= text.size())
                    return false;
            }
        }
        const char have = t < text.size() ? text[t] : '\0';
        if (c != '?' && lower(have) != lower(c))
            return false;
        if (t < text.size())
            ++t;
    }
    return t == text.size();
}

TEST(MatchWildcard, CaseTable)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "A?C", true},
        {"abc", "*", true},
        {"abc", "abc", true},
        {"", "*", true},
        {"abc", "ab", false},
        {"abc", "a?d", false},
        {"abc", "abcd", false},
        // '?' also matches nothing at the very end, and only there.
        {"abc", "abc?", true},
        {"abc", "abc??", true},
        {"abc", "abc?d", false},
        {"", "?", true},
        {"", "", true},
        {"a", "", false},
        {"", "a", false},
        // Only ASCII letters fold; other bytes must be equal.
        {"CLIENT_LOCAL_English.DAT", "client_*.dat", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false}, // é against É in UTF-8
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
        {"\xE9", "\xC9", false}, // é against É in Latin-1
        {"\xE9", "?", true},
        {"[a]", "[A]", true},
        {"a_b", "A@B", false},
        // Backtracking.
        {"abcabc", "*abc", true},
        {"abcab", "*abc", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ssi*pi", true},
        {"mississippi", "m*iss*ssi*ssi", false},
        {"x.dat", "*.DAT", true},
        {"x.datx", "*.dat", false},
        {"client_1.datx", "client_*.dat*", true},
        {"ab", "*?*?", true},
        {"a", "*?*?", true}, // the second '?' stands at the end
        {"abc", "**a**c**", true},
        {"abc", "a*b*c*d", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Match(c.text, c.pattern), c.matches) << '"' << c.text << "\" vs \"" << c.pattern << '"';
}

TEST(MatchWildcard, StartsAtTheCursors)
{
    CoreString text("xxABC");
    CoreString pattern("--a*");
    CStringCursor t(text);
    CStringCursor p(pattern);
    EXPECT_TRUE(t.SetPosition(2));
    EXPECT_TRUE(p.SetPosition(2));
    EXPECT_TRUE(matchWildcard(t, p));
    CStringCursor t2(text);
    CStringCursor p2(pattern);
    EXPECT_TRUE(p2.SetPosition(2));
    EXPECT_FALSE(matchWildcard(t2, p2));
}

TEST(MatchWildcard, AgreesWithPlainBacktracking)
{
    std::mt19937 random(20240917);
    const std::string textAlphabet = "abAB.";
    const std::string patternAlphabet = "abA.*?";
    auto make = [&](const std::string& alphabet, size_t maxLength) {
        std::string s(std::uniform_int_distribution<size_t>(0, maxLength)(random), ' ');
        for (char& c : s)
            c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        return s;
    };
    int matches = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = make(textAlphabet, 8);
        const std::string pattern = make(patternAlphabet, 7);
        const bool expected = Reference(text, 0, pattern, 0);
        ASSERT_EQ(Match(text, pattern), expected) << '"' << text << "\" vs \"" << pattern << '"';
        matches += expected;
    }
    // Both outcomes were exercised in quantity.
    EXPECT_GT(matches, 1000);
    EXPECT_LT(matches, 19000);
}

TEST(MatchWildcard, HostilePatternsStayCheap)
{
    // Plain backtracking needs about C(2000, 20) steps for this one.
    const std::string text(2000, 'a');
    std::string pattern;
    for (int i = 0; i < 20; ++i)
        pattern += "*a";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Match(text, pattern + "b"));
    EXPECT_TRUE(Match(text + "b", pattern + "b"));
    EXPECT_TRUE(Match(text, pattern + "*"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace

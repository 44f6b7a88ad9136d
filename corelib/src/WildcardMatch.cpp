#include "corelib/WildcardMatch.h"

#include <string_view>

namespace {

char FoldAscii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// Iterative form of the backtracking match: a '*' remembers where it stands;
// on a mismatch the most recent '*' takes one more character. A later '*'
// makes the earlier ones final, since whatever the earlier ones could still
// take, the later one can take as well.
bool matchWildcard(CStringCursor& textCursor, CStringCursor& patternCursor)
{
    const uint32_t textStart = textCursor.Position();
    const uint32_t patternStart = patternCursor.Position();
    const std::string_view text = textCursor.Text().View().substr(textStart);
    const std::string_view pattern = patternCursor.Text().View().substr(patternStart);
    constexpr size_t kNone = std::string_view::npos;

    size_t t = 0;
    size_t p = 0;
    size_t star = kNone; // pattern index of the most recent '*'
    size_t starText = 0; // text index where that '*' stopped taking characters
    bool matched = false;
    for (;;) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
            continue;
        }
        if (p == pattern.size()) {
            if (t == text.size()) {
                matched = true;
                break;
            }
        } else if (pattern[p] == '?') {
            ++p;
            if (t < text.size())
                ++t;
            continue;
        } else if (t < text.size() && FoldAscii(text[t]) == FoldAscii(pattern[p])) {
            ++p;
            ++t;
            continue;
        }
        if (star == kNone || starText >= text.size())
            break;
        t = ++starText;
        p = star + 1;
    }
    // Both positions lie inside their texts.
    (void)textCursor.SetPosition(textStart + static_cast<uint32_t>(t));
    (void)patternCursor.SetPosition(patternStart + static_cast<uint32_t>(p)); // as above
    return matched;
}

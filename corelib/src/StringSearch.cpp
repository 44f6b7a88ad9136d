/*
 * Finds a character, or any byte of a set, in narrow or UTF-16 text and gives its position as a
 * signed 32-bit index, -1 when absent.
 */
#include "corelib/StringSearch.h"

#include <type_traits>

namespace {

template <typename CharT> int32_t FindChar(std::basic_string_view<CharT> text, CharT c) noexcept
{
    const size_t at = text.find(c);
    // A position beyond the int32 range is also reported as -1.
    return at == text.npos || at > 0x7FFFFFFF ? -1 : static_cast<int32_t>(at);
}

template <typename CharT>
int32_t FindFirstOf(std::basic_string_view<CharT> text, std::string_view set, bool fromEnd) noexcept
{
    using Unsigned = std::make_unsigned_t<CharT>;
    // Only the first 0x7FFFFFFF units are searched, so every index returned fits in int32.
    const size_t n = text.size() > 0x7FFFFFFF ? 0x7FFFFFFF : text.size();
    for (size_t k = 0; k < n; ++k) {
        // With fromEnd the scan runs from the last searched unit down, e.g. text "a/b/c" with set
        // "/" gives 3 instead of 1.
        const size_t i = fromEnd ? n - 1 - k : k;
        for (char s : set) {
            // Both sides compare as unsigned values, so a UTF-16 unit matches a set byte only when
            // it equals that byte's value from 0 to 255.
            if (static_cast<Unsigned>(text[i]) == static_cast<unsigned char>(s))
                return static_cast<int32_t>(i);
        }
    }
    return -1;
}

} // namespace

int32_t FindCharA(std::string_view text, char c) noexcept
{
    return FindChar(text, c);
}

int32_t FindCharW(std::u16string_view text, char16_t c) noexcept
{
    return FindChar(text, c);
}

int32_t FindFirstOfA(std::string_view text, std::string_view set, bool fromEnd) noexcept
{
    return FindFirstOf(text, set, fromEnd);
}

int32_t FindFirstOfW(std::u16string_view text, std::string_view set, bool fromEnd) noexcept
{
    return FindFirstOf(text, set, fromEnd);
}

#pragma once
// A formatted narrow string that lives on the caller's stack: the crash report
// uses the 128 and 256 sizes, the log writer the 4096 one, so that printing a
// line normally allocates nothing.
//
// The object holds a CoreString and, behind it, a header laid out like a heap
// buffer's and an array of N characters. Format writes into the array with
// CoreVFormat (room for N - 1 characters); when the text fits, the header
// reads count 2, capacity N, no hash and the length, and the string points at
// the array. It is never freed and never written through: a count of 2 or
// more keeps every holder from writing into it. When the text does not fit,
// or the narrow pass fails, the text is formatted into an ordinary heap string
// with CoreString::FormatV (code page 65001 for the fall-back) instead.
//
// Str() may be read, and passed wherever a CoreString is read, while the
// object lives. A copy of it shares the array, so a holder that keeps the text
// beyond the object's life (a queue, a table) must copy the characters
// (CoreString(text.View())). While such a copy lives, Format leaves the array
// alone and uses a heap string.
//
// Arguments must not point into the object's own text.

#include "corelib/CoreString.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

template <uint32_t N> class FixedFormatString {
    static_assert(N == 128 || N == 256 || N == 4096, "the sizes in use are 128, 256 and 4096");

public:
    // The empty string.
    FixedFormatString() noexcept;
    ~FixedFormatString();
    FixedFormatString(const FixedFormatString&) = delete;
    FixedFormatString& operator=(const FixedFormatString&) = delete;

    // Replaces the value with the formatted text (CoreVFormat rules); returns
    // its length.
    uint32_t Format(const char* format, ...);
    uint32_t FormatV(const char* format, va_list args);

    const CoreString& Str() const noexcept { return m_string; }
    operator const CoreString&() const noexcept { return m_string; }
    const char* Data() const noexcept { return m_string.Data(); }
    uint32_t Length() const noexcept { return m_string.Length(); }
    // Whether the text lies in the object's own array (not on the heap).
    bool IsInPlace() const noexcept { return m_string.Data() == m_fixed.chars; }

private:
    struct Fixed {
        CoreStringHeader header;
        char chars[N];
    };
    static_assert(offsetof(Fixed, chars) == sizeof(CoreStringHeader));

    // Points the string at the shared empty string, dropping a heap string.
    // The in-object array was never counted by the string, so it is not
    // released.
    void Detach() noexcept;

    CoreString m_string;
    Fixed m_fixed;
};

extern template class FixedFormatString<128>;
extern template class FixedFormatString<256>;
extern template class FixedFormatString<4096>;

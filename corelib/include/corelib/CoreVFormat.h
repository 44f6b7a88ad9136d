#pragma once
// The one printf engine of the core library. Every formatted text of the
// patching libraries goes through it: CoreString::FormatV and
// CoreWString::FormatV with their wrappers, FixedFormatString, and the
// logger. It follows the C runtime rules of the system the formats were
// written for, not glibc's, and never hands a string to the C library:
//
//  - In a narrow format (char) "%s" and "%hs" take a const char*, and "%ls",
//    "%ws" and "%S" take a const char16_t*. In a wide format (char16_t) "%s",
//    "%ls" and "%ws" take a const char16_t*, and "%hs" and "%S" take a
//    const char*. "%c", "%hc", "%lc", "%wc" and "%C" follow the same rule for
//    one character (passed as int). Text of the other width is converted
//    (narrow text is UTF-8); a NULL string prints "(null)".
//  - Length modifiers: hh, h, l (long: 64 bits here, so a u32 is printed with
//    "%u" or cast to unsigned long for "%lu"), ll, L (long double), j, z, t,
//    w (as l), I (size_t), I32 and I64.
//  - "%p" prints the address as 16 upper-case hexadecimal digits.
//  - Flags "-+ #0", width and precision (digits or '*'; a negative '*' width
//    left-justifies, a negative '*' precision counts as none). The 0 flag pads
//    strings and characters with '0' too.
//  - Numbers are printed by the C library's snprintf in the "C" locale, so a
//    program locale with a decimal comma never changes the text.
//  - A precision on a string counts output units; converted text is never cut
//    inside a character.
//
// Format errors give -1: an unknown or incomplete conversion, a length
// modifier that does not fit the conversion, "%n" (refused: a format never
// writes through an argument), a width or precision above INT_MAX, a text
// longer than INT_MAX units, and text of the other width that cannot be
// converted (a lone surrogate in a wide argument of a narrow format, bytes
// that are not UTF-8 in a narrow argument of a wide format, or such a single
// character). The narrow FormatV answers -1 with its wide fall-back, in which
// wide arguments are copied unconverted.
//
// Do not mark these functions with __attribute__((format)): the compiler would
// read "%ls" and "%S" by glibc's rules.

#include "corelib/CoreString.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats into out: at most capacity - 1 characters and a terminator (when
// capacity > 0). Returns the length of the whole text in characters,
// terminator not counted, even when it did not fit; -1 on a format error (out
// then holds some terminated prefix of the text). With capacity 0, out may be
// nullptr and the call only measures. args is read through a copy, so the
// caller may pass the same list again.
template <typename CharT>
int CoreVFormat(CharT* out, size_t capacity, const CharT* format, va_list args) noexcept;

extern template int CoreVFormat<char>(char*, size_t, const char*, va_list) noexcept;
extern template int CoreVFormat<char16_t>(char16_t*, size_t, const char16_t*, va_list) noexcept;

// Adapts a narrow format, widened to UTF-16, to the wide rules while keeping
// what each conversion reads: "%s" and "%c" without a size become "%hs" and
// "%hc", "%S" and "%C" become "%ls" and "%lc", whatever their flags, width and
// precision; "%%" stays literal. Returns the number of conversions rewritten.
// An incomplete or unknown conversion ends the rewriting; the rest is copied
// as it stands (formatting it fails anyway).
uint32_t CoreAdaptNarrowFormat(const CoreWString& format, CoreWString& adapted);

#pragma once
// UTF-8 and UTF-16 code points, strict in both directions: overlong forms,
// encoded surrogates, values above U+10FFFF, truncated sequences and lone
// surrogates are all invalid. Shared by the core library's format engine and
// code-page conversions and by the platform layer's command line.
//
// The decoders read zero-terminated text one code point at a time and never
// read past a 0 unit, so they may be used on text bounded only by a precision.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace utf {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at s (which must not be the terminator) and advances
// s past it. Invalid input gives kInvalid; s then advances by one unit.
inline char32_t DecodeUtf8(const char*& s) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char lead = p[0];
    ++s;
    if (lead < 0x80)
        return lead;
    size_t extra;
    char32_t cp;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return kInvalid;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // A 0 terminator fails this test, so nothing past it is read.
        if ((p[k] & 0xC0) != 0x80)
            return kInvalid;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kInvalid;
    s += extra;
    return cp;
}

// Decodes the code point at s (which must not be the terminator) and advances
// s past it. A lone surrogate gives kInvalid; s then advances by one unit.
inline char32_t DecodeUtf16(const char16_t*& s) noexcept
{
    const char16_t unit = *s++;
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    if (unit >= 0xDC00 || *s < 0xDC00 || *s > 0xDFFF)
        return kInvalid;
    const char16_t low = *s++;
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}

// Code units the code point takes in each form.
inline size_t Utf8Length(char32_t cp) noexcept
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline size_t Utf16Length(char32_t cp) noexcept
{
    return cp < 0x10000 ? 1 : 2;
}

// Writes a valid code point; returns the units written.
inline size_t EncodeUtf8(char32_t cp, char* out) noexcept
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline size_t EncodeUtf16(char32_t cp, char16_t* out) noexcept
{
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// The same, chosen by code unit type: char is UTF-8, char16_t UTF-16.
template <typename CharT> char32_t Decode(const CharT*& s) noexcept
{
    if constexpr (std::is_same_v<CharT, char>)
        return DecodeUtf8(s);
    else
        return DecodeUtf16(s);
}

template <typename CharT> size_t EncodedLength(char32_t cp) noexcept
{
    if constexpr (std::is_same_v<CharT, char>)
        return Utf8Length(cp);
    else
        return Utf16Length(cp);
}

template <typename CharT> size_t Encode(char32_t cp, CharT* out) noexcept
{
    if constexpr (std::is_same_v<CharT, char>)
        return EncodeUtf8(cp, out);
    else
        return EncodeUtf16(cp, out);
}

} // namespace utf

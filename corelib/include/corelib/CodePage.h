#pragma once
// Conversions between narrow text in a code page and UTF-16.
//
// Code page 0 (the system ANSI code page) and 65001 are UTF-8, converted by
// the core library itself, strictly: overlong forms, encoded surrogates and
// truncated sequences are invalid. Every other code page goes through iconv:
// 1200 as "UTF-16LE", 20127 "ASCII", 28591 "ISO-8859-1", 54936 "GB18030",
// 65000 "UTF-7", any other n as "CPn". A code page iconv does not know is
// invalid (Win32 error 87).
//
// Results: a conversion that fails leaves the output empty and returns false;
// the reason goes to errorText when given (the Win32 texts below), never into
// the value. Text that converts but meets characters the target cannot hold
// also returns false, with an empty errorText and a readable value:
//  - to UTF-8, a lone surrogate becomes U+FFFD;
//  - to an iconv code page, the whole value is rendered instead: each UTF-16
//    unit up to 0x7F as that byte, every other unit as "<0x%04hX>" (so U+00E9
//    becomes the eight characters <0x00E9>). On this platform iconv reports
//    every such character, so every iconv code page takes this rendering.
//
// Error texts (code page, then the Win32 error in decimal and hexadecimal):
//   "Could not determine number of bytes needed to convert from codepage %hu! GetLastError %d (0x%08x)\n"
//   "Failed conversion from codepage %hu! GetLastError %d (0x%08x)\n"
//   "Failed conversion to codepage %hu! GetLastError %d (0x%08x)\n"
// with 87 for an invalid code page, 1113 for input that is not valid in its
// code page, 8 when memory runs out.
//
// Thread-safe: each call opens its own converter.

#include "corelib/CoreString.h"

#include <cstdint>

// Narrow text (zero-terminated) to UTF-16. NULL or "" give the shared empty
// string and true. Input that is not valid in the code page fails.
[[nodiscard]] bool CodePageToWide(
    const char* text, CoreWString& out, uint32_t codePage, CoreString* errorText = nullptr);

// UTF-16 text (zero-terminated) to narrow text. NULL or "" give the shared
// empty string and true. True only when every character converted exactly.
[[nodiscard]] bool WideToCodePage(
    const char16_t* text, CoreString& out, uint32_t codePage, CoreString* errorText = nullptr);

// The converted text, or "" when the input is empty or cannot be converted.
CoreWString narrowToWideString(const char* text, uint32_t codePage = kCodePageAnsi);
CoreWString narrowToWideString(const CoreString& text, uint32_t codePage = kCodePageAnsi);

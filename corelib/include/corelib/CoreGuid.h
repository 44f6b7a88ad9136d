#pragma once
// GUID creation and text.

#include "corelib/CoreString.h"

#include <platform/Types.h>

// A new random GUID (version 4, RFC 4122 variant) from the kernel's random
// source. The GUID is written in every case (all zeros when the source
// fails); the result says whether it is a fresh random one.
[[nodiscard]] bool CreateGuid(GUID* out) noexcept;

// The GUID as 8-4-4-4-12 upper-case hexadecimal digits without braces:
// Data1, Data2, Data3, then Data4[0..1] and Data4[2..7].
CoreString GuidToStringA(const GUID& guid);
CoreWString GuidToStringW(const GUID& guid);

// Reads the text form GuidToStringA writes: exactly 36 characters, 8-4-4-4-12
// hexadecimal digits (either case) without braces; Data4 in text order. On
// any other text the GUID is set to all zeros and the result is false.
[[nodiscard]] bool ParseGuidText(GUID* out, const char* text) noexcept;

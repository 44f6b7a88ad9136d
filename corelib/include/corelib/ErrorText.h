#pragma once
// Win32 error codes as results and as text. The codes come from the platform
// layer's errno table (platform/Win32Error.h).

#include "corelib/CoreString.h"
#include "platform/Types.h"

#include <cstdint>

// errno -> Win32 code -> HRESULT (0x80070000 | code); 0 stays S_OK.
[[nodiscard]] HRESULT HResultFromErrno(int err) noexcept;

// The system's text for a Win32 error code, ending in "\r\n". For a code
// without a text, prints "FormatMessage failed\n" to standard output and
// returns an empty string.
CoreWString FormatWin32Error(uint32_t code);

// "Error %d, Msg %s" with the code and its text, or "No error text returned"
// for a code without a text.
CoreString FormatWin32ErrorA(uint32_t code);

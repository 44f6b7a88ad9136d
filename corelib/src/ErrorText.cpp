/*
 * Turns error codes into HRESULTs and readable text: errno goes through its Win32 equivalent, and
 * a Win32 code's UTF-8 text becomes a wide or a narrow string.
 */
#include "corelib/ErrorText.h"

#include "platform/Win32Error.h"

#include <cstdio>
#include <string>

HRESULT HResultFromErrno(int err) noexcept
{
    return HResultFromWin32(platform::Win32ErrorFromErrno(err));
}

CoreWString FormatWin32Error(uint32_t code)
{
    const std::string_view text = platform::Win32ErrorText(code);
    // No text: a note goes to stdout and the caller gets an empty string.
    if (text.empty()) {
        std::fputs("FormatMessage failed\n", stdout);
        return CoreWString();
    }
    return CoreWString::FromCodePage(std::string(text).c_str(), kCodePageUtf8);
}

CoreString FormatWin32ErrorA(uint32_t code)
{
    const std::string_view text = platform::Win32ErrorText(code);
    if (text.empty())
        return CoreString("No error text returned");
    // The code prints as signed, so values above 0x7FFFFFFF show as negative.
    return CoreString::Format("Error %d, Msg %s", static_cast<int32_t>(code), std::string(text).c_str());
}

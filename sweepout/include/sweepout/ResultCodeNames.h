#pragma once
// Names and descriptive texts for any 32-bit result code: the record in the
// process's result-code registry (corelib/ResultCodeRegistry.h) when there is
// one, else the text of a formatter some module offered, else the system
// text of a Win32 error code, else a description of the code's fields.
//
// The first use registers the standard codes (kStandardResultCodes) in this
// module's copy of the registry, so every module of the process finds them.

#include "corelib/CoreString.h"
#include "corelib/ResultCodeRegistry.h"

#include <cstdint>

struct StandardResultCode {
    uint32_t code;
    const char* name;
    const char* text; // nullptr: none
};

// In the order they are registered.
inline constexpr StandardResultCode kStandardResultCodes[] = {
    {0x00000000u, "S_OK", nullptr},
    {0x00000001u, "S_FALSE", nullptr},
    {0x80004004u, "E_ABORT", nullptr},
    {0x80070005u, "E_ACCESSDENIED", nullptr},
    {0x80004005u, "E_FAIL", nullptr},
    {0x80070006u, "E_HANDLE", nullptr},
    {0x80070057u, "E_INVALIDARG", nullptr},
    {0x80004002u, "E_NOINTERFACE", nullptr},
    {0x80004001u, "E_NOTIMPL", "An unimplemented function was called"},
    {0x8007000Eu, "E_OUTOFMEMORY", nullptr},
    {0x8000000Au, "E_PENDING", nullptr},
    {0x80004003u, "E_POINTER", nullptr},
    {0x8000FFFFu, "E_UNEXPECTED", nullptr},
};

// Registers the standard codes, once per module (later calls do nothing).
void RegisterStandardResultCodes();

// Fills record.name and record.text for record.code, in this order: a
// registered record; the formatters, last offered first; for 0x8007xxxx the
// system text of Win32 error xxxx (kept with its "\r\n") and the name
// ": Windows error <n>"; else the name "0x%08X: <Failure|Success>, Facility
// <f>, code <c>" with an empty text. True unless only that last description
// could be given.
[[nodiscard]] bool LookUpResultCode(ResultCodeRecord& record);

// The name LookUpResultCode gives the code.
CoreString ResultCodeName(int32_t code);

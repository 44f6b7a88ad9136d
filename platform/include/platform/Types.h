#pragma once
// Shared binary conventions of every deliverable.
//
// The design is written against a 32-bit Windows ABI. On Linux:
//  - HRESULT is a 32-bit signed integer, as on Windows;
//  - BOOL, flags and counts that cross a library boundary are uint32_t;
//  - wide text is UTF-16 in char16_t (never wchar_t, which is 32-bit here).

#include <cstdint>

using HRESULT = int32_t;
using BOOL32 = uint32_t;

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Builds an HRESULT constant from its unsigned spelling (0x80004005 and so on).
[[nodiscard]] constexpr HRESULT MakeHResult(uint32_t value) noexcept
{
    return static_cast<HRESULT>(value);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
inline constexpr HRESULT E_PENDING = MakeHResult(0x8000000Au);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);

// Win32 error code -> HRESULT: 0x80070000 | low 16 bits, 0 stays 0.
[[nodiscard]] constexpr HRESULT HResultFromWin32(uint32_t error) noexcept
{
    return error == 0 ? S_OK : MakeHResult(0x80070000u | (error & 0xFFFFu));
}

// The 16-byte identifier of interfaces, classes and stamps, in the Windows
// layout: u32 Data1, u16 Data2, u16 Data3, then the 8 bytes of Data4.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID&, const GUID&) noexcept = default;
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;

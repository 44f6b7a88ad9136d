#pragma once
// IOEBuffer: a reference-counted byte buffer that crosses library boundaries
// (the patch client passes iteration lists and data blobs to and from the
// dat-file patch library). The object is freed by the library that made it,
// through its own Release.
//
// Slots: 0-2 IUnknown, 3 GetSize, 4 GetData, 5 CopyTo.

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

// {73F2A1E6-DF67-4E37-B8A8-198DFA328F2C}
inline constexpr IID IID_IOEBuffer = {
    0x73F2A1E6, 0xDF67, 0x4E37, {0xB8, 0xA8, 0x19, 0x8D, 0xFA, 0x32, 0x8F, 0x2C}};

class IOEBuffer : public IUnknown {
public:
    virtual uint32_t GetSize() = 0;
    // The bytes; valid while the caller holds a reference.
    virtual const uint8_t* GetData() = 0;
    // Copies at most max bytes to dst. The two implementations differ in
    // what they report: see COEBuffer and COEBlobBuffer.
    [[nodiscard]] virtual HRESULT CopyTo(void* dst, uint32_t* size, uint32_t max) = 0;

protected:
    ~IOEBuffer() = default;
};

#pragma once
// IOECertificateStore: the connection's session certificate, taken out and
// put back (so a host can keep a session across connections).
//
// Certificate bytes: a versioned archive (version entry ("OEStatelessServer",
// 1) when written here): u32 seconds until the certificate expires, bool
// "authenticator present" (true), the authenticator (CNetAuthenticator).
//
// Slots: 0-2 IUnknown, 3 ImportCertificate, 4 ExportCertificate.

#include "online/IOEBuffer.h"

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

// {F5A437A3-46E1-4B7E-A26E-B810E93922B9}
inline constexpr IID IID_IOECertificateStore = {
    0xF5A437A3, 0x46E1, 0x4B7E, {0xA2, 0x6E, 0xB8, 0x10, 0xE9, 0x39, 0x22, 0xB9}};

class IOECertificateStore : public IUnknown {
public:
    // Reads a certificate; on success it replaces the held one and its
    // authenticator is presented from now on. S_OK, or E_FAIL (nothing
    // changed); E_POINTER for null bytes.
    [[nodiscard]] virtual HRESULT ImportCertificate(const uint8_t* bytes, uint32_t size) = 0;
    // The held certificate as a new buffer (one reference for the caller).
    // E_POINTER for a null out; E_FAIL when there is none or it cannot be
    // written.
    [[nodiscard]] virtual HRESULT ExportCertificate(IOEBuffer** out) = 0;

protected:
    ~IOECertificateStore() = default;
};

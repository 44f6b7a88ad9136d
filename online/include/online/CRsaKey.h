#pragma once
// CRsaKey: an imported RSA key that wraps and unwraps session keys with
// RSA-OAEP (hash SHA-1, mask generation MGF1-SHA-1, no label), the form the
// patch server speaks. A connection holds its server's public key in one and
// passes it to every crypto header it writes; nothing in the process holds a
// shared default key, so two threads can never swap the key under each other.
//
// Reference-counted (count 1 at creation). The key does not change after
// Import, so one key may be used by several threads at once.

#include "corelib/CountedPtr.h"

#include "corelib/CBuffer.h"
#include "corelib/CRefCounted.h"

#include <cstdint>
#include <memory>

class CRsaKey : public CRefCounted {
public:
    CRsaKey();
    ~CRsaKey() override;

    // Imports a DER key: PKCS#1 RSAPublicKey or RSAPrivateKey (the patch
    // client's server key is a 1024-bit RSAPublicKey, 140 bytes). True on
    // success; a failed import leaves the key empty.
    [[nodiscard]] bool Import(const uint8_t* der, uint32_t size);
    [[nodiscard]] bool Import(const CBuffer& der) { return Import(der.Data(), der.Size()); }

    bool IsLoaded() const noexcept { return m_loaded; }
    bool IsPrivate() const noexcept;
    // The modulus size in bytes (128 for RSA-1024), the size of every wrapped
    // key; 0 when nothing is loaded.
    uint32_t ModulusSize() const noexcept;

    // Replaces the first count bytes of buffer (all when 0) by their OAEP
    // encryption under this key; the buffer grows to the wrapped size and
    // keeps what followed the count bytes. False (buffer unchanged) when no
    // key is loaded, the bytes are too long for the key, or the library fails.
    [[nodiscard]] bool EncryptKey(CBuffer& buffer, uint32_t count) const;
    // The reverse: the buffer becomes the unwrapped bytes. True only when the
    // library succeeds and the padding is valid; needs the private half
    // (a public key fails). The buffer is unchanged on failure.
    [[nodiscard]] bool DecryptKey(CBuffer& buffer) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    bool m_loaded = false;
};

// A new, empty key (count 1); empty holder when memory runs out.
[[nodiscard]] CountedPtr<CRsaKey> newRsaKey();

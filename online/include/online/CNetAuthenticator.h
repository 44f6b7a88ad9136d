#pragma once
// CNetAuthenticator: the credentials a request presents to the server, and
// the authenticator a certificate carries.
//
//   kind    u32: 1 a name only; 0x40000002 a name and a secret in the blob
//   flags   u32: 1 the text fields travel encrypted, 2 a secret string is
//           present, 4 a blob is present
//   third   u32: 0 as made here
//   name    wide string             (flag 1 clear)
//   secret  wide string             (flags 1 clear, 2 set)
//   blob    u32 length + bytes      (flag 1 clear, 4 set)
// With flag 1 the last three are replaced by the authenticator's own crypto
// header (its session key wrapped under the server's key) and u32 length +
// the padded encryption of a version-less archive of those fields.
//
// The client's credentials: a name with a secret gives kind 0x40000002,
// flags 4 and a blob that is a version-less archive of the secret as a
// narrow string; without a secret, kind 1 with flags 0. The secret is never
// logged.
//
// Reference-counted (count 1 at creation); one thread at a time.

#include "corelib/CountedPtr.h"
#include "online/CCipherContext.h"

#include "corelib/CArchive.h"
#include "corelib/CBuffer.h"
#include "corelib/CRefCounted.h"
#include "corelib/CoreString.h"

#include <cstdint>

class CRsaKey;

class CNetAuthenticator : public CRefCounted {
public:
    static constexpr uint32_t kKindName = 1;
    static constexpr uint32_t kKindSecret = 0x40000002;
    static constexpr uint32_t kFlagEncrypted = 0x1;
    static constexpr uint32_t kFlagSecret = 0x2;
    static constexpr uint32_t kFlagBlob = 0x4;

    CNetAuthenticator() = default;

    // The credentials for a name and secret (kind 0x40000002 with the secret
    // in the blob; kind 1 when the secret is empty). Empty when memory runs
    // out or the blob cannot be written.
    [[nodiscard]] static CountedPtr<CNetAuthenticator> FromCredentials(
        const CoreWString& name, const CoreString& secret);
    // Kind 1 named with a new GUID's upper-case text; nullptr when memory
    // runs out or the system gives no randomness for the GUID.
    [[nodiscard]] static CountedPtr<CNetAuthenticator> Anonymous();

    // Writes or reads the authenticator. key wraps (writing) or unwraps
    // (reading) the session key of the encrypted form; unwrapping needs the
    // private half, so a client cannot read an encrypted authenticator. A
    // failure records E_FAIL in the archive and returns false.
    [[nodiscard]] bool Serialize(CArchive& archive, const CRsaKey* key);

    uint32_t GetKind() const noexcept { return m_kind; }
    uint32_t GetFlags() const noexcept { return m_flags; }
    uint32_t GetThird() const noexcept { return m_third; }
    const CoreWString& GetName() const noexcept { return m_name; }
    const CoreWString& GetSecret() const noexcept { return m_secret; }
    const CBuffer& GetBlob() const noexcept { return m_blob; }

private:
    [[nodiscard]] bool SerializeFields(CArchive& archive);

    uint32_t m_kind = 0;
    uint32_t m_flags = 0;
    uint32_t m_third = 0;
    CoreWString m_name;
    CoreWString m_secret;
    CBuffer m_blob;
    CountedPtr<CCipherContext> m_cipher; // the encrypted form's
};

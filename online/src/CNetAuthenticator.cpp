#include "online/CNetAuthenticator.h"

#include "online/CRsaKey.h"
#include "online/VersionlessArchive.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CoreGuid.h"

CountedPtr<CNetAuthenticator> CNetAuthenticator::FromCredentials(
    const CoreWString& name, const CoreString& secret)
{
    CountedPtr<CNetAuthenticator> auth = MakeCounted<CNetAuthenticator>();
    if (!auth)
        return nullptr;
    auth->m_name = name;
    if (secret.IsEmpty()) {
        auth->m_kind = kKindName;
        return auth;
    }
    auth->m_kind = kKindSecret;
    auth->m_flags = kFlagBlob;
    CoreString text = secret;
    if (FAILED(SaveVersionless(auth->m_blob, [&](CArchive& archive) { ArchiveString(text, archive); })))
        return nullptr;
    return auth;
}

CountedPtr<CNetAuthenticator> CNetAuthenticator::Anonymous()
{
    CountedPtr<CNetAuthenticator> auth = MakeCounted<CNetAuthenticator>();
    if (!auth)
        return nullptr;
    // Without the system's randomness every anonymous client would share the
    // all-zero name.
    GUID guid{};
    if (!CreateGuid(&guid))
        return nullptr;
    auth->m_kind = kKindName;
    auth->m_name = GuidToStringW(guid);
    return auth;
}

bool CNetAuthenticator::SerializeFields(CArchive& archive)
{
    ArchiveWString(m_name, archive);
    if (m_flags & kFlagSecret)
        ArchiveWString(m_secret, archive);
    if (m_flags & kFlagBlob)
        ArchiveBuffer(m_blob, archive);
    return !archive.HasError();
}

bool CNetAuthenticator::Serialize(CArchive& archive, const CRsaKey* key)
{
    ArchiveU32(m_kind, archive);
    ArchiveU32(m_flags, archive);
    ArchiveU32(m_third, archive);
    if (archive.HasError())
        return false;
    if (!(m_flags & kFlagEncrypted))
        return SerializeFields(archive);

    if (archive.IsWriting()) {
        if (!m_cipher) {
            m_cipher = newCipherContext();
            if (!m_cipher || !m_cipher->NewKey()) {
                archive.SetError(E_FAIL);
                return false;
            }
        }
        CBuffer fields;
        // A failure is the inner archive's error, which SaveVersionless returns.
        if (FAILED(SaveVersionless(fields, [&](CArchive& inner) { (void)SerializeFields(inner); })) ||
            !m_cipher->EncryptPad(fields, 0, nullptr)) {
            archive.SetError(E_FAIL);
            return false;
        }
        // A failure is the archive's error, which the return below reports.
        (void)m_cipher->Serialize(archive, key);
        ArchiveBuffer(fields, archive);
        return !archive.HasError();
    }

    // Read with a context of its own.
    CountedPtr<CCipherContext> cipher = newCipherContext();
    if (!cipher) {
        archive.SetError(E_FAIL);
        return false;
    }
    // A failure is the archive's error, checked next.
    (void)cipher->Serialize(archive, key);
    CBuffer fields;
    ArchiveBuffer(fields, archive);
    if (archive.HasError())
        return false;
    if (!cipher->DecryptUnpad(fields, nullptr) ||
        // A failure is the inner archive's error, which LoadVersionless returns.
        FAILED(LoadVersionless(fields, [&](CArchive& inner) { (void)SerializeFields(inner); }))) {
        archive.SetError(E_FAIL);
        return false;
    }
    m_cipher = cipher;
    return true;
}

/*
 * Holds a libtomcrypt RSA key in a private State, loads it from DER bytes and uses it to wrap or
 * unwrap a buffer's leading bytes with PKCS #1 OAEP padding and SHA-1. m_loaded records whether
 * the State holds an imported key: Import frees any earlier key first, and the destructor frees
 * only a loaded key, so each key is freed once.
 */
#include "online/CRsaKey.h"

#include "online/CryptoAlgorithms.h"

#include "TomCrypt.h"

#include <cstring>
#include <vector>

struct CRsaKey::State {
    rsa_key key{};
};

CRsaKey::CRsaKey() : m_state(std::make_unique<State>())
{
    // Registration runs once per process and sets the math descriptor and algorithms that
    // rsa_import and the sprng and sha1 lookups below depend on.
    registerCryptoAlgorithms();
}

CRsaKey::~CRsaKey()
{
    if (m_loaded)
        rsa_free(&m_state->key);
}

bool CRsaKey::Import(const uint8_t* der, uint32_t size)
{
    // The old key is dropped before the input is checked, so a rejected or failed import leaves no
    // key loaded rather than keeping the previous one.
    if (m_loaded) {
        rsa_free(&m_state->key);
        m_loaded = false;
    }
    if (!der || size == 0)
        return false;
    m_loaded = rsa_import(der, size, &m_state->key) == CRYPT_OK;
    return m_loaded;
}

bool CRsaKey::IsPrivate() const noexcept
{
    return m_loaded && m_state->key.type == PK_PRIVATE;
}

uint32_t CRsaKey::ModulusSize() const noexcept
{
    if (!m_loaded)
        return 0;
    const int size = rsa_get_size(&m_state->key);
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

bool CRsaKey::EncryptKey(CBuffer& buffer, uint32_t count) const
{
    const int prng = cryptoPrngIndex("sprng");
    const int hash = cryptoHashIndex("sha1");
    if (!m_loaded || prng < 0 || hash < 0)
        return false;
    const uint32_t size = buffer.Size();
    // A count of 0 or one larger than the buffer wraps the whole buffer; for example, count 0 on a
    // 40-byte buffer wraps all 40 bytes.
    if (count == 0 || count > size)
        count = size;

    // The first call has no room for output and learns the wrapped size.
    unsigned long wrappedSize = 0;
    prng_state prngState{};
    uint8_t probe = 0; // the library refuses null pointers, even with no room
    const uint8_t* in = buffer.Data() ? buffer.Data() : &probe;
    int err = rsa_encrypt_key_ex(
        in, count, &probe, &wrappedSize, nullptr, 0, &prngState, prng, hash, LTC_PKCS_1_OAEP, &m_state->key);
    // Only the overflow answer with a nonzero size of at most 0x10000 goes on; any other result,
    // including success into the one-byte probe, fails with the buffer unchanged.
    if (err != CRYPT_BUFFER_OVERFLOW || wrappedSize == 0 || wrappedSize > 0x10000)
        return false;
    std::vector<uint8_t> wrapped(wrappedSize);
    err = rsa_encrypt_key_ex(in, count, wrapped.data(), &wrappedSize, nullptr, 0, &prngState, prng, hash,
        LTC_PKCS_1_OAEP, &m_state->key);
    if (err != CRYPT_OK)
        return false;

    // The wrapped bytes, then whatever followed the count bytes.
    CBuffer result;
    // Example: a 100-byte buffer with count 20 and a 128-byte wrapped block has a tail of 80 and
    // becomes 128 + 80 = 208 bytes.
    const uint32_t tail = size - count;
    if (!result.Resize(static_cast<uint32_t>(wrappedSize) + tail, 0))
        return false;
    std::memcpy(result.Data(), wrapped.data(), wrappedSize);
    if (tail)
        std::memcpy(result.Data() + wrappedSize, buffer.Data() + count, tail);
    // The buffer is replaced only after every step succeeded; on any earlier failure it keeps its
    // original bytes.
    buffer = std::move(result);
    return true;
}

bool CRsaKey::DecryptKey(CBuffer& buffer) const
{
    const int hash = cryptoHashIndex("sha1");
    if (!m_loaded || hash < 0 || buffer.IsEmpty())
        return false;
    // OAEP plaintext is never longer than its ciphertext, so a buffer of the input's size is
    // enough; plainSize comes back as the real length.
    std::vector<uint8_t> plain(buffer.Size());
    unsigned long plainSize = plain.size();
    int valid = 0;
    const int err = rsa_decrypt_key_ex(buffer.Data(), buffer.Size(), plain.data(), &plainSize, nullptr, 0,
        hash, LTC_PKCS_1_OAEP, &valid, &m_state->key);
    // The call can return CRYPT_OK with bad padding, so valid must also be 1 before the buffer is
    // touched.
    if (err != CRYPT_OK || valid != 1)
        return false;
    buffer = CBuffer(plain.data(), static_cast<uint32_t>(plainSize));
    // An empty plaintext counts as success; otherwise an empty buffer after the copy is reported
    // as failure.
    return plainSize == 0 || !buffer.IsEmpty();
}

CountedPtr<CRsaKey> newRsaKey()
{
    return MakeCounted<CRsaKey>();
}

/*
 * Wraps the libtomcrypt hash at index m_hash (md5, picked in the constructor) behind Begin, Update
 * and GetDigest. Update feeds bytes into the shared hash state. GetDigest finishes the hash once,
 * caches the digest and clears m_started, so later calls return copies of that cache. An Update
 * after a digest restarts the hash through Begin, which drops the cached digest.
 */
#include "online/CHashContext.h"

#include "online/CryptoAlgorithms.h"

#include "TomCrypt.h"

struct CHashContext::State {
    hash_state state{};
};

CHashContext::CHashContext() : m_state(std::make_unique<State>()), m_hash(cryptoHashIndex("md5"))
{
    // A hash that cannot start leaves m_started clear, so each Update and GetDigest then fails.
    (void)Begin();
}

CHashContext::~CHashContext() = default;

bool CHashContext::Begin()
{
    m_digest = CBuffer();
    // A negative index makes Begin fail without calling init.
    m_started = m_hash >= 0 && hash_descriptor[m_hash].init(&m_state->state) == CRYPT_OK;
    return m_started;
}

uint32_t CHashContext::DigestSize() const noexcept
{
    return m_hash >= 0 ? static_cast<uint32_t>(hash_descriptor[m_hash].hashsize) : 0;
}

bool CHashContext::Update(const CBuffer& buffer, uint32_t count)
{
    // A count of zero or past the buffer's size hashes the whole buffer: count 0 on a 10-byte
    // buffer feeds all 10 bytes.
    if (count == 0 || count > buffer.Size())
        count = buffer.Size();
    return Update(buffer.Data(), count);
}

bool CHashContext::Update(const void* data, uint32_t size)
{
    if (!m_digest.IsEmpty() && !Begin())
        return false;
    if (!m_started)
        return false;
    if (size == 0)
        return true;
    return hash_descriptor[m_hash].process(&m_state->state, static_cast<const unsigned char*>(data), size) ==
        CRYPT_OK;
}

bool CHashContext::GetDigest(CBuffer& out)
{
    if (m_digest.IsEmpty()) {
        if (!m_started)
            return false;
        CBuffer digest;
        if (!digest.Resize(DigestSize(), 0) ||
            hash_descriptor[m_hash].done(&m_state->state, digest.Data()) != CRYPT_OK)
            return false;
        m_started = false;
        m_digest = digest;
    }
    out = m_digest.Clone();
    return !out.IsEmpty();
}

CountedPtr<CHashContext> newHashContext()
{
    return MakeCounted<CHashContext>();
}

/*
 * Encrypts and decrypts buffers in place with libtomcrypt's CTR mode over a block cipher, 3DES
 * unless a loaded header names another. Start builds the keystream from a key at counter zero and
 * replaces the CTR state held in State. NewKey, SetKey and Restart all go through Start, and
 * Encrypt and Decrypt run buffers through that state, with optional padding that also rewinds it.
 * Serialize writes or reads a key header: cipher name, key optionally wrapped by an RSA key, then
 * key length. LoadHeader reads one from version-less archive bytes, and createPatchDecryptor
 * builds a started context from a hex text of such a header.
 */
#include "online/CCipherContext.h"

#include "online/CHashContext.h"
#include "online/CRsaKey.h"
#include "online/CryptoAlgorithms.h"
#include "online/VersionlessArchive.h"

#include "corelib/ArchiveFields.h"

#include "TomCrypt.h"

#include <algorithm>
#include <cstring>

// started tells Stop whether ctr_done is owed.
struct CCipherContext::State {
    symmetric_CTR ctr{};
    bool started = false;
};

namespace {

// A buffer that may be written in place: a view over memory the caller
// attached read-only is copied first.
[[nodiscard]] bool MakeWritable(CBuffer& buffer)
{
    if (buffer.IsWritable())
        return true;
    CBuffer copy = buffer.Clone();
    // A clone of a different size means the copy failed.
    if (copy.Size() != buffer.Size())
        return false;
    buffer = std::move(copy);
    return true;
}

// A copy of key bytes of the expected length, with each 8-byte group
// reversed when asked (applying it twice gives the bytes back).
[[nodiscard]] bool CopyKey(const CBuffer& key, uint32_t length, bool reversed, CBuffer& out)
{
    if (key.IsEmpty() || key.Size() != length)
        return false;
    CBuffer copy = key.Clone();
    if (copy.Size() != key.Size())
        return false;
    // A 24-byte key has bytes 0-7, 8-15 and 16-23 reversed separately; for a length that is not a
    // multiple of 8, the short last group is reversed as a whole.
    for (uint32_t start = 0; reversed && start < length; start += 8)
        std::reverse(copy.Data() + start, copy.Data() + std::min(start + 8, length));
    out = std::move(copy);
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Pairs of hexadecimal digits to bytes, white space allowed between pairs.
// Any other character, or a pair cut short, fails the whole text.
[[nodiscard]] bool DecodeHex(const CoreString& text, CBuffer& out)
{
    const char* p = text.Data();
    const uint32_t length = text.Length();
    CBuffer bytes;
    // Each byte takes two characters, so length / 2 bytes is enough.
    if (!bytes.Resize(length / 2, 0))
        return false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < length;) {
        if (IsBlank(p[i])) {
            ++i;
            continue;
        }
        // A blank inside a pair fails too, since it is no hex digit: "0A 1b" gives 0x0A 0x1B, but
        // "0 A" fails.
        if (i + 1 >= length)
            return false;
        const int high = HexDigit(p[i]);
        const int low = HexDigit(p[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.Data()[count++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    // Empty or all-blank text fails.
    if (count == 0)
        return false;
    out = bytes.Slice(0, count);
    return true;
}

} // namespace

// m_cipher is negative when no cipher by that name is registered; Start, NewKey and a writing
// Serialize then fail.
CCipherContext::CCipherContext() : m_state(std::make_unique<State>()), m_cipher(cryptoCipherIndex("3des"))
{
    if (m_cipher >= 0)
        // Out of memory leaves the counter empty until Start sets one.
        (void)m_counter.Resize(BlockSize(), 0);
}

CCipherContext::~CCipherContext()
{
    Stop();
}

const char* CCipherContext::CipherName() const noexcept
{
    return m_cipher >= 0 ? cipher_descriptor[m_cipher].name : "";
}

uint32_t CCipherContext::BlockSize() const noexcept
{
    return m_cipher >= 0 ? static_cast<uint32_t>(cipher_descriptor[m_cipher].block_length) : 0;
}

void CCipherContext::Stop() noexcept
{
    // Only a started state is released, so Stop may be called again, as the destructor does.
    if (m_state->started) {
        ctr_done(&m_state->ctr);
        m_state->started = false;
    }
}

// Selects cipher and key and starts the keystream at counter zero
// (little-endian counter, no RFC 3686 increment before the first block).
bool CCipherContext::Start(int cipher, const CBuffer& key)
{
    if (cipher < 0 || key.IsEmpty())
        return false;
    const uint32_t blockSize = static_cast<uint32_t>(cipher_descriptor[cipher].block_length);
    CBuffer counter;
    if (!counter.Resize(blockSize, 0))
        return false;
    std::memset(counter.Data(), 0, blockSize);
    symmetric_CTR ctr{};
    // The new state is built before the old one is stopped, so a failing call, such as one with a
    // key length the cipher refuses, leaves the running keystream as it was.
    if (ctr_start(cipher, counter.Data(), key.Data(), static_cast<int>(key.Size()), 0,
            CTR_COUNTER_LITTLE_ENDIAN, &ctr) != CRYPT_OK)
        return false;
    Stop();
    m_state->ctr = ctr;
    m_state->started = true;
    m_cipher = cipher;
    m_key = key;
    m_keyLength = key.Size();
    m_counter = counter;
    return true;
}

bool CCipherContext::NewKey()
{
    CBuffer key;
    if (m_cipher < 0 || !key.Resize(m_keyLength, 0))
        return false;
    // Getting fewer random bytes than asked fails without touching the current key.
    if (rng_get_bytes(key.Data(), m_keyLength, nullptr) != m_keyLength)
        return false;
    return Start(m_cipher, key);
}

bool CCipherContext::Restart()
{
    // Encrypt with pad and Decrypt with unpad call this after each message. Every padded message
    // therefore starts at counter zero, and two contexts with the same key stay in step message by
    // message.
    return Start(m_cipher, m_key);
}

bool CCipherContext::GetKey(CBuffer& out, bool reversed) const
{
    return CopyKey(m_key, m_keyLength, reversed, out);
}

// The key must have the current key length; a reversed key is put back in order before Start.
bool CCipherContext::SetKey(const CBuffer& in, bool reversed)
{
    CBuffer key;
    return CopyKey(in, m_keyLength, reversed, key) && Start(m_cipher, key);
}

bool CCipherContext::Encrypt(bool pad, CBuffer& buffer, uint32_t count, CHashContext* hash)
{
    if (!m_state->started)
        return false;
    // An empty buffer is not hashed and gets no padding block, but with pad the keystream is still
    // rewound.
    if (buffer.IsEmpty())
        return pad ? Restart() : true;
    if (count == 0 || count > buffer.Size())
        count = buffer.Size();
    // The plaintext count bytes are hashed before encrypting, matching Decrypt, which hashes after
    // removing the padding.
    if (hash && !hash->Update(buffer.Data(), count))
        return false;
    if (!MakeWritable(buffer))
        return false;
    uint32_t size = count;
    if (pad) {
        const uint32_t block = BlockSize();
        // Padding is 1 to block bytes, each holding the pad length. With 8-byte blocks, count 13
        // gets three bytes of 3 for 16 in all, and count 16 gets a whole block of 8s for 24. Bytes
        // past count are overwritten or dropped.
        const uint32_t padLength = block - count % block;
        if (count > UINT32_MAX - padLength)
            return false;
        size = count + padLength;
        if (!buffer.Resize(size, CBuffer::kResizeCapacityRule | CBuffer::kResizeAllowShrink))
            return false;
        std::memset(buffer.Data() + count, static_cast<int>(padLength), padLength);
    }
    // Without pad only the first count bytes are encrypted, and the keystream moves on from there;
    // the rest of the buffer stays as it was.
    if (ctr_encrypt(buffer.Data(), buffer.Data(), size, &m_state->ctr) != CRYPT_OK)
        return false;
    return pad ? Restart() : true;
}

bool CCipherContext::Decrypt(bool unpad, CBuffer& buffer, CHashContext* hash)
{
    if (!m_state->started)
        return false;
    if (buffer.IsEmpty())
        return unpad ? Restart() : true;
    if (!MakeWritable(buffer))
        return false;
    // The whole buffer is decrypted; without unpad the keystream continues from its end.
    if (ctr_decrypt(buffer.Data(), buffer.Data(), buffer.Size(), &m_state->ctr) != CRYPT_OK)
        return false;
    if (unpad) {
        // Only the last byte is read as the pad length: 16 bytes ending in 3 leave 13. A length
        // covering the whole buffer or more fails, with the buffer already decrypted in place.
        const uint32_t padLength = buffer.Data()[buffer.Size() - 1];
        if (padLength >= buffer.Size())
            return false;
        if (!buffer.Resize(buffer.Size() - padLength, CBuffer::kResizeAllowShrink) || !Restart())
            return false;
    }
    // The hash sees the plaintext with its padding removed.
    return !hash || hash->Update(buffer.Data(), buffer.Size());
}

bool CCipherContext::Serialize(CArchive& archive, const CRsaKey* wrappingKey)
{
    if (archive.HasError())
        return false;
    // Fields go out as cipher name, key (RSA-wrapped when wrappingKey is given), then the
    // unwrapped key length; reading takes them in the same order.
    if (archive.IsWriting()) {
        CBuffer key;
        if (m_cipher < 0 || !CopyKey(m_key, m_keyLength, false, key) ||
            (wrappingKey && !wrappingKey->EncryptKey(key, 0))) {
            archive.SetError(E_FAIL);
            return false;
        }
        CoreString name(CipherName());
        uint32_t keyLength = m_keyLength;
        ArchiveString(name, archive);
        ArchiveBuffer(key, archive);
        ArchiveU32(keyLength, archive);
        return !archive.HasError();
    }

    CoreString name;
    ArchiveString(name, archive);
    if (archive.HasError())
        return false;
    const int cipher = cryptoCipherIndex(name.Data());
    if (cipher < 0) {
        archive.SetError(E_FAIL);
        return false;
    }
    CBuffer key;
    ArchiveBuffer(key, archive);
    if (archive.HasError())
        return false;
    // Unwrapping comes first, so the length check below compares against the unwrapped size.
    if (wrappingKey && !wrappingKey->DecryptKey(key)) {
        archive.SetError(E_FAIL);
        return false;
    }
    uint32_t keyLength = 0;
    ArchiveU32(keyLength, archive);
    if (archive.HasError())
        return false;
    // The key must be exactly as long as the header says, and a length the
    // cipher takes; anything else is a header in the other form or damaged.
    int accepted = static_cast<int>(keyLength);
    // keysize lowers accepted to a length the cipher takes, so any change rejects the value.
    // Success also starts the keystream at counter zero.
    if (keyLength != key.Size() || keyLength == 0 ||
        cipher_descriptor[cipher].keysize(&accepted) != CRYPT_OK || accepted != static_cast<int>(keyLength) ||
        !Start(cipher, key)) {
        archive.SetError(E_FAIL);
        return false;
    }
    return true;
}

bool CCipherContext::LoadHeader(const CBuffer& bytes, const CRsaKey* wrappingKey)
{
    // A failure is the archive's error, which LoadVersionless returns.
    const auto fields = [&](CArchive& archive) { (void)Serialize(archive, wrappingKey); };
    // Succeeds only if the bytes hold a version-less record whose header loads and starts this
    // context.
    return SUCCEEDED(LoadVersionless(bytes, fields));
}

CountedPtr<CCipherContext> newCipherContext()
{
    return MakeCounted<CCipherContext>();
}

// Null for empty text, text that is not hexadecimal pairs, or bytes that are not an unwrapped key
// header; otherwise a context started at counter zero.
CountedPtr<CCipherContext> createPatchDecryptor(const CoreString& keyText)
{
    if (keyText.IsEmpty())
        return nullptr;
    CBuffer header;
    if (!DecodeHex(keyText, header))
        return nullptr;
    CountedPtr<CCipherContext> cipher = newCipherContext();
    if (!cipher || !cipher->LoadHeader(header, nullptr))
        return nullptr;
    return cipher;
}

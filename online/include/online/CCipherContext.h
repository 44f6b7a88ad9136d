#pragma once
// CCipherContext: a symmetric stream context (3DES in counter mode unless a
// received header names "aes") with its session key, and the crypto header
// that carries the key.
//
// Counter mode: the counter block starts all zero whenever the context
// (re)starts and is incremented little-endian; the first keystream block is
// the encryption of counter 0. Padded operations restart the counter
// afterwards, so every padded message starts at counter 0 of its key;
// unpadded ones continue the keystream, so a long stream can be processed in
// pieces.
//
// Padding: the length is rounded up to the next multiple of the cipher block
// (8 bytes for 3DES, 16 for AES); an exact multiple gets a whole extra block;
// each added byte holds the number of bytes added. Unpadding fails when the
// pad length is not smaller than the size; the pad bytes are not checked.
//
// Crypto header (archive fields, little-endian):
//   cipher name   packed-length narrow string: "3des" (or "aes", accepted on read)
//   key           u32 length + bytes: the key wrapped with RSA-OAEP/SHA-1 under
//                 the wrapping key (128 bytes for RSA-1024), or, in the clear
//                 form (no wrapping key), the key bytes themselves
//   key length    u32: 24 for 3DES
// The wrapping key is always passed explicitly: a connection passes its
// server key, a patch key text is read with none. The two forms cannot be
// told apart by their layout, so a reader must say which one it expects; a
// header read in the wrong form fails.
//
// Reference-counted (count 1 at creation); one thread at a time.

#include "corelib/CountedPtr.h"

#include "corelib/CArchive.h"
#include "corelib/CBuffer.h"
#include "corelib/CRefCounted.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <memory>

class CHashContext;
class CRsaKey;

class CCipherContext : public CRefCounted {
public:
    static constexpr uint32_t kDefaultKeyLength = 24;

    // "3des", key length 24, no key yet, counter block zero.
    CCipherContext();
    ~CCipherContext() override;

    // A fresh random key from the kernel's random source; counter at zero.
    [[nodiscard]] bool NewKey();
    // Zeroes the counter block and starts the keystream again with the
    // current key. False without a key.
    [[nodiscard]] bool Restart();
    // The key bytes; with reversed, each 8-byte group in reverse byte order.
    [[nodiscard]] bool GetKey(CBuffer& out, bool reversed) const;
    // Sets the key (undoing the reversal when reversed), then Restart. The
    // size must be the key length.
    [[nodiscard]] bool SetKey(const CBuffer& in, bool reversed);

    // Encrypts the first count bytes of buffer (all when 0) in place, feeding
    // the plaintext to hash first when given. With pad the buffer becomes the
    // padded count bytes (anything after them is dropped) and the counter
    // restarts afterwards. An empty buffer is left alone. A buffer over
    // memory that may not be written is copied first.
    [[nodiscard]] bool Encrypt(bool pad, CBuffer& buffer, uint32_t count, CHashContext* hash);
    // Decrypts the whole buffer in place; with unpad the pad is removed and
    // the counter restarts (on a bad pad length: false, the buffer stays
    // decrypted). The plaintext is fed to hash when given.
    [[nodiscard]] bool Decrypt(bool unpad, CBuffer& buffer, CHashContext* hash);
    [[nodiscard]] bool EncryptPad(CBuffer& buffer, uint32_t count, CHashContext* hash)
    {
        return Encrypt(true, buffer, count, hash);
    }
    [[nodiscard]] bool DecryptUnpad(CBuffer& buffer, CHashContext* hash)
    {
        return Decrypt(true, buffer, hash);
    }

    // Writes or reads the crypto header. Writing needs a key; with a
    // wrapping key the key is wrapped under it, without one it is written in
    // the clear (only patch key texts use that form; requests never do).
    // Reading with a wrapping key unwraps with it (it must hold the private
    // half); without one it expects the clear form. A header read in full
    // replaces cipher and key and leaves the context ready to decrypt from
    // counter 0; a failed read records E_FAIL in the archive and changes
    // nothing.
    [[nodiscard]] bool Serialize(CArchive& archive, const CRsaKey* wrappingKey);
    // Reads a crypto header from bytes (a version-less archive over them);
    // true when the archive reports no error.
    [[nodiscard]] bool LoadHeader(const CBuffer& bytes, const CRsaKey* wrappingKey);

    // The registered name of the cipher ("3des" or "aes").
    const char* CipherName() const noexcept;
    uint32_t KeyLength() const noexcept { return m_keyLength; }
    // The cipher block in bytes (8 for 3DES, 16 for AES): the padding unit.
    uint32_t BlockSize() const noexcept;

private:
    [[nodiscard]] bool Start(int cipher, const CBuffer& key);
    void Stop() noexcept;

    struct State;
    std::unique_ptr<State> m_state;
    CBuffer m_key; // the session key
    CBuffer m_counter; // one cipher block, zero whenever the keystream (re)starts
    int m_cipher = -1;
    uint32_t m_keyLength = kDefaultKeyLength;
};

// A new context (count 1); empty holder when memory runs out.
[[nodiscard]] CountedPtr<CCipherContext> newCipherContext();

// The decryptor of a forward copy from a patch record's key text: the
// hexadecimal form (two digits a byte, white space allowed between pairs) of
// a crypto header in the clear form. Empty text: no decryptor (nothing to
// decrypt). A bad digit, an odd digit count or a header that does not load
// also give none: the caller must then treat the file as not decryptable,
// never use the bytes as they are.
[[nodiscard]] CountedPtr<CCipherContext> createPatchDecryptor(const CoreString& keyText);

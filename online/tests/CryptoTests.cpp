// Cipher, key and hash contexts against standard vectors and an independent
// implementation (oracle.py over python3-cryptography).

#include "OnlineTestSupport.h"

#include "online/CCipherContext.h"
#include "online/CHashContext.h"
#include "online/CRsaKey.h"
#include "online/CZlibStream.h"
#include "online/CryptoAlgorithms.h"
#include "online/PatchServerKey.h"
#include "online/VersionlessArchive.h"

#include "TomCrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace online_test;

namespace {

const std::string kKey0118 = "0102030405060708090a0b0c0d0e0f101112131415161718";

// The 24-byte three-key 3DES key (48 hex digits) that most tests use; encrypting zeros with it
// gives the known answer checked in the counter-mode test.
CountedPtr<CCipherContext> CipherWithKey(const std::string& keyHex)
{
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros only compile in functions
    // returning void. A failed SetKey is recorded, and the context is still returned.
    CountedPtr<CCipherContext> cipher = newCipherContext();
    EXPECT_TRUE(cipher->SetKey(BufferOf(FromHex(keyHex)), false));
    return cipher;
}

CountedPtr<CRsaKey> PublicKey()
{
    // Loads the public half of the test key pair from its DER file.
    CountedPtr<CRsaKey> key = newRsaKey();
    EXPECT_TRUE(key->Import(BufferOf(ReadFile(PublicKeyDer()))));
    return key;
}

CountedPtr<CRsaKey> PrivateKey()
{
    // The oracle turns the PEM file into DER hex, which is imported and then must report the
    // private part.
    CountedPtr<CRsaKey> key = newRsaKey();
    EXPECT_TRUE(key->Import(BufferOf(FromHex(RunOracle({"private-der", PrivateKeyPem().string()})))));
    EXPECT_TRUE(key->IsPrivate());
    return key;
}

std::vector<uint8_t> Xor(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // The output has the length of the shorter input. So a 16-byte keystream XORed with an 8-byte
    // ciphertext yields 8 bytes, which the pad vectors rely on.
    std::vector<uint8_t> out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

std::vector<uint8_t> Keystream(const char* cipher, const std::string& keyHex, size_t count)
{
    // Asks the oracle for count bytes of counter-mode keystream for the named cipher and hex key,
    // starting at counter zero.
    return FromHex(RunOracle({"keystream", cipher, keyHex, std::to_string(count)}));
}

CBuffer WriteHeader(CCipherContext& cipher, const CRsaKey* wrappingKey)
{
    CBuffer bytes;
    // A failure is the archive's error, which SaveVersionless returns.
    const auto fields = [&](CArchive& archive) { (void)cipher.Serialize(archive, wrappingKey); };
    // With a wrapping key the session key goes out RSA-wrapped; with null it is written in the
    // clear. The test only fails here when saving does not return S_OK.
    EXPECT_EQ(SaveVersionless(bytes, fields), S_OK);
    return bytes;
}

TEST(CryptoAlgorithms, StandardHashVectors)
{
    // sha1 must be registered with the library. The next two lookups must come back -1, since
    // sha256 and blowfish are not registered.
    const int sha1 = cryptoHashIndex("sha1");
    ASSERT_GE(sha1, 0);
    EXPECT_EQ(cryptoHashIndex("sha256"), -1);
    EXPECT_EQ(cryptoCipherIndex("blowfish"), -1);
    const struct {
        const char* text;
        const char* sha1;
        const char* md5;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
        {"message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases) {
        uint8_t digest[20];
        // size is in and out for hash_memory: the capacity on entry and the digest length on
        // return, which ToHex then uses.
        unsigned long size = sizeof digest;
        ASSERT_EQ(hash_memory(sha1, reinterpret_cast<const unsigned char*>(c.text), std::strlen(c.text),
                      digest, &size),
            CRYPT_OK);
        EXPECT_EQ(ToHex(digest, size), c.sha1) << c.text;

        CountedPtr<CHashContext> md5 = newHashContext();
        CBuffer out;
        // A count of 0 hashes the whole buffer, which for the first case is the empty string.
        ASSERT_TRUE(md5->Update(BufferOf(std::string_view(c.text)), 0));
        ASSERT_TRUE(md5->GetDigest(out));
        EXPECT_EQ(ToHex(out), c.md5) << c.text;
    }
}

TEST(CHashContext, DigestIsCachedAndUpdateStartsAgain)
{
    CountedPtr<CHashContext> md5 = newHashContext();
    EXPECT_EQ(md5->DigestSize(), 16u);
    // In pieces, with a count that takes only part of a buffer.
    ASSERT_TRUE(md5->Update(BufferOf(std::string_view("messagexxxx")), 7));
    ASSERT_TRUE(md5->Update(" digest", 7));
    CBuffer first;
    CBuffer second;
    ASSERT_TRUE(md5->GetDigest(first));
    ASSERT_TRUE(md5->GetDigest(second));
    EXPECT_EQ(ToHex(first), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(ToHex(second), ToHex(first));
    // The copy handed out is the caller's own.
    first.Data()[0] ^= 0xFF;
    CBuffer third;
    ASSERT_TRUE(md5->GetDigest(third));
    EXPECT_EQ(ToHex(third), "f96b697d7cb7938d525a2f31aaf161d0");

    // An Update after GetDigest starts a new hash instead of extending the old message, so the
    // digest is that of "abc" alone.
    ASSERT_TRUE(md5->Update("abc", 3));
    ASSERT_TRUE(md5->GetDigest(third));
    EXPECT_EQ(ToHex(third), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CCipherContext, TripleDesCounterModeKnownAnswer)
{
    // Standard answer for key 01..18, counter zero.
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    EXPECT_STREQ(cipher->CipherName(), "3des");
    EXPECT_EQ(cipher->BlockSize(), 8u);
    // Counter mode XORs a keystream, so encrypting zeros exposes the keystream itself. The 24
    // bytes are the blocks for counters 0, 1 and 2.
    CBuffer zeros = BufferOf(std::vector<uint8_t>(24, 0));
    ASSERT_TRUE(cipher->Encrypt(false, zeros, 0, nullptr));
    EXPECT_EQ(ToHex(zeros), "c7b64ccccdb0d3046c636b5b24fffff59ce6cb012172b907");

    // Far enough for the little-endian counter to carry into its second byte,
    // encrypted in uneven pieces: the keystream continues between calls.
    ASSERT_TRUE(cipher->Restart());
    // 2405 bytes are 300 whole 8-byte blocks plus 5, so the block counter passes 255.
    const size_t total = 300 * 8 + 5;
    const std::vector<uint8_t> expected = Keystream("3des", kKey0118, total);
    std::vector<uint8_t> got;
    // Piece sizes run 1, 4, 13, 40, 121, 364 and 1093, and the last is clamped to the 769 bytes
    // left. Most pieces end inside a block, so a context that dropped the unused rest of a block
    // would drift from the oracle.
    for (size_t done = 0, piece = 1; done < total; done += piece, piece = piece * 3 + 1) {
        piece = std::min(piece, total - done);
        CBuffer part = BufferOf(std::vector<uint8_t>(piece, 0));
        ASSERT_TRUE(cipher->Encrypt(false, part, 0, nullptr));
        auto bytes = BytesOf(part);
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(CCipherContext, AesFromAHeaderKnownAnswer)
{
    // A clear header naming "aes" with the all-zero 128-bit key: the first
    // keystream block is the FIPS-197 encryption of the zero block.
    std::vector<uint8_t> header = {3, 'a', 'e', 's', 16, 0, 0, 0};
    header.insert(header.end(), 16, 0);
    header.insert(header.end(), {16, 0, 0, 0});
    CountedPtr<CCipherContext> cipher = newCipherContext();
    ASSERT_TRUE(cipher->LoadHeader(BufferOf(header), nullptr));
    EXPECT_STREQ(cipher->CipherName(), "aes");
    EXPECT_EQ(cipher->BlockSize(), 16u);
    CBuffer data = BufferOf(std::vector<uint8_t>(16, 0));
    // false asks for no unpadding; counter-mode decryption of zeros yields the first keystream
    // block.
    ASSERT_TRUE(cipher->Decrypt(false, data, nullptr));
    EXPECT_EQ(ToHex(data), "66e94bd4ef8a2c3b884cfa59ca342b2e");

    // A 256-bit key against the oracle, several blocks.
    const std::string key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    std::vector<uint8_t> header256 = {3, 'a', 'e', 's', 32, 0, 0, 0};
    auto keyBytes = FromHex(key256);
    header256.insert(header256.end(), keyBytes.begin(), keyBytes.end());
    header256.insert(header256.end(), {32, 0, 0, 0});
    // Loading a second header into the same context replaces both key and cipher. Matching the
    // oracle's counter-zero keystream shows that the counter starts over.
    ASSERT_TRUE(cipher->LoadHeader(BufferOf(header256), nullptr));
    CBuffer more = BufferOf(std::vector<uint8_t>(100, 0));
    ASSERT_TRUE(cipher->Decrypt(false, more, nullptr));
    EXPECT_EQ(BytesOf(more), Keystream("aes", key256, 100));

    // AES pads to its 16-byte block.
    ASSERT_TRUE(cipher->Restart());
    CBuffer five = BufferOf(std::string_view("12345"));
    // 5 bytes plus 11 pad bytes fill one 16-byte block.
    ASSERT_TRUE(cipher->EncryptPad(five, 0, nullptr));
    EXPECT_EQ(five.Size(), 16u);
    ASSERT_TRUE(cipher->DecryptUnpad(five, nullptr));
    EXPECT_EQ(ToHex(five), ToHex(BufferOf(std::string_view("12345"))));
}

TEST(CCipherContext, PadAndUnpadVectors)
{
    // 16 bytes cover the longest padded case, two 3DES blocks.
    const std::vector<uint8_t> keystream = Keystream("3des", kKey0118, 16);
    const struct {
        std::string plain;
        std::string padded; // hex
    } cases[] = {
        {"hello", "68656c6c6f030303"},
        {"12345678", "31323334353637380808080808080808"},
        {"1234567", "3132333435363701"},
    };
    // Padding adds n bytes of value n, where n = 8 - (length mod 8). So "hello" (5) gets three 03
    // bytes, 8 bytes get a whole block of 08, and 7 bytes get one 01.
    for (const auto& c : cases) {
        // A fresh context per case starts at counter zero, so the one 16-byte keystream fits every
        // case.
        CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
        CBuffer data = BufferOf(std::string_view(c.plain));
        ASSERT_TRUE(cipher->EncryptPad(data, 0, nullptr));
        // Ciphertext XOR the oracle's keystream is the padded plaintext.
        EXPECT_EQ(ToHex(Xor(BytesOf(data), keystream)), c.padded) << c.plain;
        ASSERT_EQ(data.Size(), c.padded.size() / 2);
        // DecryptUnpad on the same context needs no Restart: the padded calls begin at counter
        // zero, as the next test shows for EncryptPad.
        ASSERT_TRUE(cipher->DecryptUnpad(data, nullptr));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Data()), data.Size()), c.plain);
    }

    // A single block whose last plaintext byte is 8: the pad length equals
    // the size, so unpadding fails and leaves the bytes decrypted.
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    // Plain Encrypt adds no padding, so the ciphertext keeps a last byte that DecryptUnpad will
    // read as a pad length.
    CBuffer block = BufferOf(FromHex("4142434445464708"));
    ASSERT_TRUE(cipher->Encrypt(false, block, 0, nullptr));
    // Restart puts the counter back to zero, so decryption sees the keystream that encryption
    // used.
    ASSERT_TRUE(cipher->Restart());
    EXPECT_FALSE(cipher->DecryptUnpad(block, nullptr));
    EXPECT_EQ(ToHex(block), "4142434445464708");

    // A pad length of 0 is accepted and removes nothing.
    ASSERT_TRUE(cipher->Restart());
    CBuffer zeroPad = BufferOf(FromHex("4142434445464700"));
    ASSERT_TRUE(cipher->Encrypt(false, zeroPad, 0, nullptr));
    ASSERT_TRUE(cipher->Restart());
    ASSERT_TRUE(cipher->DecryptUnpad(zeroPad, nullptr));
    EXPECT_EQ(ToHex(zeroPad), "4142434445464700");
}

TEST(CCipherContext, PaddedMessagesRestartTheCounter)
{
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    // Each 20-byte buffer is padded to 24 bytes, three blocks.
    CBuffer first = BufferOf(std::vector<uint8_t>(20, 0));
    CBuffer second = BufferOf(std::vector<uint8_t>(20, 0));
    ASSERT_TRUE(cipher->EncryptPad(first, 0, nullptr));
    ASSERT_TRUE(cipher->EncryptPad(second, 0, nullptr));
    // Both start at counter 0 of the same key: same keystream.
    EXPECT_EQ(ToHex(first.Data(), 20), ToHex(second.Data(), 20));
    // Zero plaintext exposes the keystream, so the first block equals the counter-zero answer of
    // the known-answer test.
    EXPECT_EQ(ToHex(first.Data(), 8), "c7b64ccccdb0d304");

    // A count pads only the leading bytes, and the hash sees the plaintext.
    CBuffer longer = BufferOf(std::string_view("abcXXXXXXXXXX"));
    CountedPtr<CHashContext> hash = newHashContext();
    // true asks for padding. With a count of 3 only "abc" is kept and padded to 8 bytes, and the
    // ten trailing X's are dropped, as the size check shows.
    ASSERT_TRUE(cipher->Encrypt(true, longer, 3, hash.Get()));
    EXPECT_EQ(longer.Size(), 8u);
    CBuffer digest;
    ASSERT_TRUE(hash->GetDigest(digest));
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
    CountedPtr<CHashContext> decryptedHash = newHashContext();
    // No Restart is needed before this; the digest of the unpadded result again equals MD5 of
    // "abc".
    ASSERT_TRUE(cipher->DecryptUnpad(longer, decryptedHash.Get()));
    ASSERT_TRUE(decryptedHash->GetDigest(digest));
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");

    // An empty buffer is left alone.
    CBuffer empty;
    // An empty buffer succeeds without being padded out to a block.
    EXPECT_TRUE(cipher->EncryptPad(empty, 0, nullptr));
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(CCipherContext, BytesOverAttachedMemoryAreCopiedNotWritten)
{
    const uint8_t plain[5] = {1, 2, 3, 4, 5};
    CBuffer attached;
    // The buffer points at a const array it does not own.
    ASSERT_TRUE(attached.AttachMemory(plain, sizeof plain));
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    // Padding grows 5 bytes to 8. The checks below show the result lives elsewhere and the source
    // array keeps its values.
    ASSERT_TRUE(cipher->EncryptPad(attached, 0, nullptr));
    EXPECT_EQ(attached.Size(), 8u);
    EXPECT_EQ(plain[0], 1);
    EXPECT_EQ(plain[4], 5);
}

TEST(CCipherContext, KeyReversalCancelsOut)
{
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    CBuffer reversed;
    // true reverses the bytes within each 8-byte third of the key: 01..08 becomes 08..01, and
    // likewise 09..10 and 11..18.
    ASSERT_TRUE(cipher->GetKey(reversed, true));
    EXPECT_EQ(ToHex(reversed), "0807060504030201100f0e0d0c0b0a091817161514131211");

    // Setting the reversed bytes reversed gives the same key (the request
    // path's fresh key: NewKey, GetKey reversed, SetKey reversed).
    CountedPtr<CCipherContext> other = newCipherContext();
    ASSERT_TRUE(other->SetKey(reversed, true));
    CBuffer plain;
    ASSERT_TRUE(other->GetKey(plain, false));
    EXPECT_EQ(ToHex(plain), kKey0118);

    // Setting it unreversed gives a different key and keystream.
    ASSERT_TRUE(other->SetKey(reversed, false));
    CBuffer zeros = BufferOf(std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(other->Encrypt(false, zeros, 0, nullptr));
    EXPECT_EQ(BytesOf(zeros), Keystream("3des", ToHex(reversed), 8));

    // A random key must survive a reversed GetKey followed by a reversed SetKey unchanged.
    ASSERT_TRUE(other->NewKey());
    CBuffer fresh;
    ASSERT_TRUE(other->GetKey(fresh, true));
    ASSERT_TRUE(other->SetKey(fresh, true));
    CBuffer again;
    ASSERT_TRUE(other->GetKey(again, true));
    EXPECT_EQ(ToHex(again), ToHex(fresh));
    EXPECT_NE(ToHex(fresh), ToHex(reversed));

    // Only whole keys are taken; a context without a key refuses to work.
    EXPECT_FALSE(other->SetKey(BufferOf(FromHex("0102")), false));
    CountedPtr<CCipherContext> keyless = newCipherContext();
    CBuffer data = BufferOf(std::string_view("abc"));
    EXPECT_FALSE(keyless->EncryptPad(data, 0, nullptr));
    EXPECT_FALSE(keyless->GetKey(plain, false));
}

TEST(CRsaKey, ImportsTheTestKeyAndTheCompiledInKey)
{
    const std::vector<uint8_t> der = ReadFile(PublicKeyDer());
    // 140 DER bytes hold a 1024-bit key; ModulusSize counts bytes, hence 128.
    EXPECT_EQ(der.size(), 140u);
    CountedPtr<CRsaKey> key = PublicKey();
    EXPECT_TRUE(key->IsLoaded());
    EXPECT_FALSE(key->IsPrivate());
    EXPECT_EQ(key->ModulusSize(), 128u);

    std::span<const uint8_t> builtIn = patchServerPublicKey();
    CountedPtr<CRsaKey> compiled = newRsaKey();
    // The built-in patch server key must import and be the same size.
    EXPECT_TRUE(compiled->Import(builtIn.data(), static_cast<uint32_t>(builtIn.size())));
    EXPECT_EQ(compiled->ModulusSize(), 128u);

    CountedPtr<CRsaKey> broken = newRsaKey();
    std::vector<uint8_t> damaged = der;
    // Cut to 70 bytes, the DER no longer parses and the key stays unloaded.
    damaged.resize(70);
    EXPECT_FALSE(broken->Import(BufferOf(damaged)));
    EXPECT_FALSE(broken->IsLoaded());
    EXPECT_FALSE(broken->Import(nullptr, 0));
    CBuffer bytes = BufferOf(FromHex(kKey0118));
    // A key that never loaded refuses to wrap and leaves the buffer as it was.
    EXPECT_FALSE(broken->EncryptKey(bytes, 0));
    EXPECT_EQ(ToHex(bytes), kKey0118);
}

TEST(CRsaKey, OaepWrapUnwrapsWithTheIndependentTool)
{
    CountedPtr<CRsaKey> key = PublicKey();
    CBuffer first = BufferOf(FromHex(kKey0118));
    CBuffer second = BufferOf(FromHex(kKey0118));
    ASSERT_TRUE(key->EncryptKey(first, 0));
    ASSERT_TRUE(key->EncryptKey(second, 0));
    // The wrapped output is as long as the modulus, 128 bytes.
    EXPECT_EQ(first.Size(), 128u);
    // OAEP is randomised: two wraps differ, both unwrap to the key.
    EXPECT_NE(ToHex(first), ToHex(second));
    EXPECT_EQ(RunOracle({"unwrap", PrivateKeyPem().string()}, ToHex(first)), kKey0118);
    EXPECT_EQ(RunOracle({"unwrap", PrivateKeyPem().string()}, ToHex(second)), kKey0118);

    // A count wraps the leading bytes and keeps the rest behind them.
    CBuffer partial = BufferOf(FromHex(kKey0118 + "aabb"));
    // The 26 input bytes are the 24 key bytes plus aa bb. Wrapping the first 24 gives 128 bytes,
    // and the 2 kept bytes make 130.
    ASSERT_TRUE(key->EncryptKey(partial, 24));
    ASSERT_EQ(partial.Size(), 130u);
    EXPECT_EQ(ToHex(partial.Data() + 128, 2), "aabb");
    EXPECT_EQ(RunOracle({"unwrap", PrivateKeyPem().string()}, ToHex(partial.Data(), 128)), kKey0118);

    // More than OAEP-SHA-1 fits into 1024 bits (86 bytes) is refused.
    CBuffer tooLong = BufferOf(std::vector<uint8_t>(87, 1));
    // OAEP with SHA-1 fits at most 128 - 2*20 - 2 = 86 bytes into a 1024-bit modulus. 87 is one
    // over, and the buffer keeps its size.
    EXPECT_FALSE(key->EncryptKey(tooLong, 0));
    EXPECT_EQ(tooLong.Size(), 87u);

    // Unwrapping needs the private half.
    CBuffer wrapped = first;
    // The public half cannot unwrap.
    EXPECT_FALSE(key->DecryptKey(wrapped));
    CountedPtr<CRsaKey> privateKey = PrivateKey();
    ASSERT_TRUE(privateKey->DecryptKey(wrapped));
    EXPECT_EQ(ToHex(wrapped), kKey0118);
    // A damaged wrap fails its padding check.
    CBuffer damaged = second.Clone();
    // Flipping a bit in byte 60 changes the RSA input, so the OAEP check rejects it.
    damaged.Data()[60] ^= 1;
    EXPECT_FALSE(privateKey->DecryptKey(damaged));
}

TEST(CCipherContext, WrappedHeaderReadsWithTheIndependentTool)
{
    CountedPtr<CCipherContext> cipher = CipherWithKey(kKey0118);
    CountedPtr<CRsaKey> publicKey = PublicKey();
    CBuffer header = WriteHeader(*cipher, publicKey.Get());
    // name(1 + 4) + wrapped length (4) + 128 + key length (4)
    EXPECT_EQ(header.Size(), 141u);
    EXPECT_EQ(ToHex(header.Data(), 9),
        "0433646573"
        "80000000");
    // Offset 137 is 141 - 4, the trailing key length: 24 as a little-endian u32.
    EXPECT_EQ(ToHex(header.Data() + 137, 4), "18000000");
    // The oracle unwraps with the private key and prints the cipher name and the key.
    EXPECT_EQ(RunOracle({"read-header", PrivateKeyPem().string()}, ToHex(header)), "3des " + kKey0118);
}

TEST(CCipherContext, HeaderMadeByTheIndependentToolLoads)
{
    const std::string session = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";
    // The oracle wraps the given session key into a header with the test key pair, so loading it
    // needs the private half.
    CBuffer header = BufferOf(FromHex(RunOracle({"wrap-header", PrivateKeyPem().string(), session})));
    CountedPtr<CRsaKey> privateKey = PrivateKey();
    CountedPtr<CCipherContext> cipher = newCipherContext();
    ASSERT_TRUE(cipher->LoadHeader(header, privateKey.Get()));
    CBuffer key;
    ASSERT_TRUE(cipher->GetKey(key, false));
    EXPECT_EQ(ToHex(key), session);
    // Ready to decrypt from counter 0.
    CBuffer data = BufferOf(std::vector<uint8_t>(16, 0));
    // Zeros decrypted from counter zero equal the oracle's keystream for the session key.
    ASSERT_TRUE(cipher->Decrypt(false, data, nullptr));
    EXPECT_EQ(BytesOf(data), Keystream("3des", session, 16));
}

TEST(CCipherContext, HeaderRoundTripsInEachFormOnly)
{
    CountedPtr<CRsaKey> publicKey = PublicKey();
    CountedPtr<CRsaKey> privateKey = PrivateKey();
    CountedPtr<CCipherContext> writer = newCipherContext();
    // A random key, read back to compare with what readers load.
    ASSERT_TRUE(writer->NewKey());
    CBuffer writerKey;
    ASSERT_TRUE(writer->GetKey(writerKey, false));

    CBuffer wrapped = WriteHeader(*writer, publicKey.Get());
    // The same writer serialised twice, wrapped and clear.
    CBuffer clear = WriteHeader(*writer, nullptr);
    // The clear form: name, u32 length and the key, u32 key length.
    EXPECT_EQ(ToHex(clear),
        "0433646573"
        "18000000" +
            ToHex(writerKey) + "18000000");

    const struct {
        const char* name;
        const CBuffer* header;
        const CRsaKey* key;
        bool loads;
    } cases[] = {
        {"wrapped, read with the private key", &wrapped, privateKey.Get(), true},
        {"clear, read with no key", &clear, nullptr, true},
        {"clear, read while a key is in force", &clear, privateKey.Get(), false},
        {"wrapped, read with no key", &wrapped, nullptr, false},
        {"wrapped, read with only the public key", &wrapped, publicKey.Get(), false},
    };
    for (const auto& c : cases) {
        // Each reader is keyed first with kKey0118, so a refused load shows as that key remaining.
        CountedPtr<CCipherContext> reader = CipherWithKey(kKey0118);
        EXPECT_EQ(reader->LoadHeader(*c.header, c.key), c.loads) << c.name;
        CBuffer key;
        ASSERT_TRUE(reader->GetKey(key, false));
        // A failed read leaves the old key in place.
        EXPECT_EQ(ToHex(key), c.loads ? ToHex(writerKey) : kKey0118) << c.name;
    }

    // What the writer encrypts, a reader of its header decrypts.
    CountedPtr<CCipherContext> reader = newCipherContext();
    // A fresh reader takes its key from the wrapped header through the private key.
    ASSERT_TRUE(reader->LoadHeader(wrapped, privateKey.Get()));
    CBuffer message = BufferOf(std::string_view("the inner archive"));
    // Both padded calls start at counter zero, so the reader's unpadding inverts the writer's
    // padding.
    ASSERT_TRUE(writer->EncryptPad(message, 0, nullptr));
    ASSERT_TRUE(reader->DecryptUnpad(message, nullptr));
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(message.Data()), message.Size()), "the inner archive");
}

TEST(CCipherContext, DamagedHeadersFail)
{
    // A u32 length of 24 followed by the 24-byte key.
    const std::string key = "18000000" + kKey0118;
    const struct {
        const char* name;
        std::string hex;
    } cases[] = {
        {"unknown cipher", "0462662d31" + key + "18000000"},
        {"registered but not a cipher of ours",
            "0372633"
            "4" +
                key + "18000000"},
        {"key length differs from the key", "0433646573" + key + "10000000"},
        {"key length the cipher refuses",
            "0433646573"
            "08000000"
            "0102030405060708"
            "08000000"},
        {"cut inside the key",
            "0433646573"
            "18000000"
            "01020304"},
        {"no key length", "0433646573" + key},
        {"key count beyond the data",
            "0433646573"
            "ffffff7f"
            "0102"},
        {"empty", ""},
    };
    // The cases with a known name differ from a good clear header in one way each: a trailing
    // length of 16 against a 24-byte key, an 8-byte key that 3DES refuses, 4 of 24 key bytes, no
    // trailing length, or a key length of 0x7fffffff with 2 bytes present.
    for (const auto& c : cases) {
        // No unwrapping key is passed, so only the clear form could load.
        CountedPtr<CCipherContext> cipher = newCipherContext();
        EXPECT_FALSE(cipher->LoadHeader(BufferOf(FromHex(c.hex)), nullptr)) << c.name;
    }
}

// A forward copy as the server makes it: zlib, then 3DES counter mode from
// counter 0; the key text is the hexadecimal clear header.
TEST(CreatePatchDecryptor, DecryptsAndInflatesAnIndependentForwardCopy)
{
    TempDir dir;
    std::vector<uint8_t> plain;
    // 200000 bytes: each i*7919 shifted right by i mod 5, keeping the low byte.
    for (uint32_t i = 0; i < 200000; ++i)
        plain.push_back(static_cast<uint8_t>((i * 7919u) >> (i % 5)));
    WriteFile(dir.Path() / "plain.bin", plain);
    const std::string session = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778";
    // The oracle compresses and encrypts plain.bin into copy.bin and prints the clear header in
    // hex, which serves as the key text.
    const std::string keyText = RunOracle(
        {"forward-copy", session, (dir.Path() / "plain.bin").string(), (dir.Path() / "copy.bin").string()});
    const std::vector<uint8_t> copy = ReadFile(dir.Path() / "copy.bin");
    ASSERT_FALSE(copy.empty());

    // The text as given, in upper case, and with white space between pairs.
    std::string upper = keyText;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced;
    // After each pair comes a space when the pair starts at a multiple of 8 digits, otherwise
    // "\r\n\t". So blanks fall between pairs, never inside one.
    for (size_t i = 0; i < keyText.size(); i += 2)
        spaced += keyText.substr(i, 2) + (i % 8 == 0 ? " " : "\r\n\t");
    for (const std::string& text : {keyText, upper, spaced}) {
        // A null result means the key text was refused.
        CountedPtr<CCipherContext> decryptor = createPatchDecryptor(CoreString(text.c_str()));
        ASSERT_TRUE(decryptor) << text;
        CZlibStream inflater;
        // In pieces, as a file is read.
        for (size_t offset = 0; offset < copy.size(); offset += 10000) {
            std::vector<uint8_t> piece(copy.begin() + static_cast<long>(offset),
                copy.begin() + static_cast<long>(std::min(copy.size(), offset + 10000)));
            CBuffer bytes = BufferOf(piece);
            ASSERT_TRUE(decryptor->Decrypt(false, bytes, nullptr));
            ASSERT_EQ(inflater.Write(bytes), S_OK);
        }
        ASSERT_EQ(inflater.Finish(), S_OK);
        CBuffer out;
        inflater.TakeOutput(out);
        EXPECT_EQ(BytesOf(out), plain);
    }
}

TEST(CreatePatchDecryptor, BadKeyTextsGiveNoDecryptor)
{
    const std::string good = "0433646573"
                             "18000000" +
        kKey0118 + "18000000";
    // The good text must load, so each failure below comes from its one change.
    ASSERT_TRUE(createPatchDecryptor(CoreString(good.c_str())));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"only blanks", "   "},
        {"a bad digit",
            "0433646573"
            "18000000" +
                kKey0118.substr(0, 46) + "0g" + "18000000"},
        {"an odd digit count", good + "1"},
        {"blank inside a pair",
            "0 433646573"
            "18000000" +
                kKey0118 + "18000000"},
        {"a header that does not load",
            "0433646573"
            "18000000" +
                kKey0118},
        {"the wrapped form",
            "0433646573"
            "80000000" +
                std::string(256, 'a') + "18000000"},
    };
    // The bad-digit case keeps 48 digits by replacing the last pair with "0g". The header that
    // does not load lacks its trailing key length, and the wrapped form carries a 128-byte body.
    for (const auto& c : cases)
        EXPECT_FALSE(createPatchDecryptor(CoreString(c.text.c_str()))) << c.name;
}

// Connection headers and patch key texts at the same time on two threads:
// every connection header carries the wrapped key, every key text loads.
TEST(CryptoConcurrency, WrappedHeadersAndKeyTextsOnTwoThreads)
{
    // One public key, used only by the connection thread.
    CountedPtr<CRsaKey> publicKey = PublicKey();
    const std::string keyText = "0433646573"
                                "18000000" +
        kKey0118 + "18000000";
    // The counters are read only after both threads have joined.
    std::atomic<int> clearHeaders{0};
    std::atomic<int> failedKeyTexts{0};
    std::thread connection([&] {
        CountedPtr<CCipherContext> cipher = newCipherContext();
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(cipher->NewKey());
            CBuffer header;
            // A failed header shows as a wrong size below.
            const auto fields = [&](CArchive& archive) { (void)cipher->Serialize(archive, publicKey.Get()); };
            SaveVersionless(header, fields);
            // A wrapped header is 141 bytes with 0x80 at offset 5, the low byte of the wrapped
            // length 128 after the 5-byte name. A clear header would be 37 bytes with 0x18 there.
            if (header.Size() != 141 || header.Data()[5] != 0x80)
                ++clearHeaders;
        }
    });
    std::thread patcher([&] {
        for (int i = 0; i < 300; ++i) {
            // Each of 300 key texts must load while the other thread writes headers.
            if (!createPatchDecryptor(CoreString(keyText.c_str())))
                ++failedKeyTexts;
        }
    });
    // Both joins come before either counter is checked.
    connection.join();
    patcher.join();
    EXPECT_EQ(clearHeaders.load(), 0);
    EXPECT_EQ(failedKeyTexts.load(), 0);
}

} // namespace

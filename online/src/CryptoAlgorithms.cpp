/*
 * Registers the math descriptor and a fixed set of ciphers, hashes and one PRNG with libtomcrypt
 * exactly once, and looks them up by name. Each lookup first makes sure registration ran and
 * answers only for names in its own allow-list.
 */
#include "online/CryptoAlgorithms.h"

#include "TomCrypt.h"

#include <cstring>
#include <mutex>

namespace {

const char* const kCipherNames[] = {"3des", "aes"};
const char* const kHashNames[] = {"sha1", "md5"};

template <size_t N> bool IsOneOf(const char* name, const char* const (&names)[N])
{
    if (!name)
        return false;
    for (const char* known : names) {
        if (std::strcmp(name, known) == 0)
            return true;
    }
    return false;
}

} // namespace

void registerCryptoAlgorithms()
{
    static std::once_flag once;
    // call_once also makes concurrent first callers wait until registration has finished.
    std::call_once(once, [] {
        ltc_mp = ltm_desc;
        register_cipher(&des3_desc);
        register_cipher(&aes_desc);
        register_prng(&sprng_desc);
        register_hash(&sha1_desc);
        register_hash(&md5_desc);
    });
}

int cryptoCipherIndex(const char* name)
{
    registerCryptoAlgorithms();
    // A name outside the list returns -1 without consulting the library, even if something else
    // registered it.
    return IsOneOf(name, kCipherNames) ? find_cipher(name) : -1;
}

int cryptoHashIndex(const char* name)
{
    registerCryptoAlgorithms();
    return IsOneOf(name, kHashNames) ? find_hash(name) : -1;
}

int cryptoPrngIndex(const char* name)
{
    registerCryptoAlgorithms();
    return name && std::strcmp(name, "sprng") == 0 ? find_prng(name) : -1;
}

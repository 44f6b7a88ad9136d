#pragma once
// The patch server's RSA public key (PKCS#1 RSAPublicKey, DER), compiled in
// from the file the build option ELD_PATCH_SERVER_KEY names. Development and
// test builds use the test key under tests/fixtures/keys.

#include <cstdint>
#include <span>

std::span<const uint8_t> patchServerPublicKey();

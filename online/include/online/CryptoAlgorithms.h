#pragma once
// Set-up of the cryptographic library the cipher, key and hash contexts use:
// LibTomMath as the big-number back end, the ciphers "3des" and "aes", the
// generator "sprng" (the kernel's random source) and the hashes "sha1" and
// "md5". The contexts call it themselves; it runs once per process, and any
// thread may call it.
//
// The primitives are the ones the patch server fixes (RSA-1024, 3DES, MD5).
// They are kept for compatibility with it, not chosen for strength.

void registerCryptoAlgorithms();

// The library's registry index of a registered cipher, hash or generator by
// name ("3des", "aes", "sha1", "md5", "sprng"), -1 for any other name.
// Registers the algorithms first.
int cryptoCipherIndex(const char* name);
int cryptoHashIndex(const char* name);
int cryptoPrngIndex(const char* name);

"""The patch server's side of the channel's cryptography, with
python3-cryptography.

- Session keys arrive wrapped with RSA-OAEP (SHA-1, MGF1-SHA-1, no label)
  under the server's public key; the server unwraps them with its private key.
- Bodies are encrypted with 3DES (24-byte key, K1 K2 K3) in counter mode: the
  keystream is the block encryption of the counters 0, 1, 2..., each a
  little-endian integer filling one 8-byte block. Every message starts at
  counter 0 of its key; the reply uses the request's key.
- Padding: 1 to 8 bytes up to the next multiple of 8 (a whole block when the
  length is one already), each holding the number of bytes added.
"""

import warnings

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# 3DES is what the protocol fixes; newer library releases warn about it.
warnings.simplefilter("ignore")

BLOCK = 8


class CryptoError(Exception):
    """A key or body the server cannot use."""


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def unwrap_key(private_key, wrapped):
    try:
        return private_key.decrypt(
            wrapped, padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    except ValueError as e:
        raise CryptoError(f"the session key does not unwrap: {e}") from None


def _keystream(key, count):
    if len(key) != 24:
        raise CryptoError(f"a 3DES key has 24 bytes, not {len(key)}")
    encryptor = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
    blocks = (count + BLOCK - 1) // BLOCK
    stream = encryptor.update(b"".join(n.to_bytes(BLOCK, "little") for n in range(blocks)))
    return stream[:count]


def crypt(key, data):
    """Counter-mode encryption (or decryption) of data from counter 0."""
    stream = _keystream(key, len(data))
    return bytes(a ^ b for a, b in zip(data, stream))


def pad(data):
    count = BLOCK - len(data) % BLOCK
    return data + bytes([count]) * count


def unpad(data):
    if not data:
        raise CryptoError("an empty body has no padding")
    count = data[-1]
    if not 1 <= count <= BLOCK or count >= len(data):
        raise CryptoError(f"pad length {count} in {len(data)} bytes")
    if data[-count:] != bytes([count]) * count:
        raise CryptoError("pad bytes differ from the pad length")
    return data[:-count]

#!/usr/bin/python3
"""Independent implementations for the online library's known-answer tests.

Uses only the standard library and python3-cryptography, so a misreading
shared by our C++ encoder and decoder cannot pass. Binary values travel as
hexadecimal text on stdin/stdout.

  unwrap PEM               stdin: a wrapped key; stdout: the key (RSA-OAEP, SHA-1, no label)
  wrap-header PEM KEYHEX   stdout: a crypto header carrying KEYHEX wrapped under PEM's public key
  read-header PEM          stdin: a wrapped crypto header; stdout: "<cipher> <key hex>"
  private-der PEM          stdout: the private key as PKCS#1 DER
  keystream CIPHER KEY N   stdout: the first N keystream bytes of CIPHER ("3des"/"aes") in
                           counter mode: the block encryption of counters 0, 1, 2...
                           each a little-endian integer filling one block
  forward-copy KEYHEX IN OUT
                           writes OUT = the 3DES counter-mode encryption of zlib(IN);
                           stdout: the key text (hex of the clear crypto header)
  zlib IN OUT              writes OUT = zlib.compress(IN)
  inflate IN OUT           writes OUT = zlib.decompress(IN)
"""

import struct
import sys
import warnings
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# 3DES is what the peer fixes; newer library releases warn about it.
warnings.simplefilter("ignore")


def load_private(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def read_hex_stdin():
    return bytes.fromhex(sys.stdin.read().strip())


def block_cipher(name, key):
    if name == "3des":
        return algorithms.TripleDES(key), 8
    if name == "aes":
        return algorithms.AES(key), 16
    raise SystemExit("unknown cipher " + name)


def keystream(name, key, count):
    algorithm, block = block_cipher(name, key)
    encryptor = Cipher(algorithm, modes.ECB()).encryptor()
    out = b""
    counter = 0
    while len(out) < count:
        out += encryptor.update(counter.to_bytes(block, "little"))
        counter += 1
    return out[:count]


def xor(data, stream):
    return bytes(a ^ b for a, b in zip(data, stream))


def packed_string(text):
    data = text.encode("ascii")
    assert len(data) < 0x80
    return bytes([len(data)]) + data


def u32_buffer(data):
    return struct.pack("<I", len(data)) + data


def parse_header(data):
    count = data[0]
    assert count < 0x80, "long cipher names are not expected"
    name = data[1 : 1 + count].decode("ascii")
    pos = 1 + count
    (length,) = struct.unpack_from("<I", data, pos)
    pos += 4
    key = data[pos : pos + length]
    pos += length
    (key_length,) = struct.unpack_from("<I", data, pos)
    pos += 4
    if pos != len(data):
        raise SystemExit("trailing bytes after the header")
    return name, key, key_length


def main(argv):
    command = argv[1]
    if command == "unwrap":
        key = load_private(argv[2])
        print(key.decrypt(read_hex_stdin(), oaep()).hex())
    elif command == "wrap-header":
        key = load_private(argv[2])
        session = bytes.fromhex(argv[3])
        wrapped = key.public_key().encrypt(session, oaep())
        print((packed_string("3des") + u32_buffer(wrapped) + struct.pack("<I", len(session))).hex())
    elif command == "read-header":
        key = load_private(argv[2])
        name, wrapped, key_length = parse_header(read_hex_stdin())
        session = key.decrypt(wrapped, oaep())
        if key_length != len(session):
            raise SystemExit("key length field %d, key %d bytes" % (key_length, len(session)))
        print(name, session.hex())
    elif command == "private-der":
        key = load_private(argv[2])
        der = key.private_bytes(
            serialization.Encoding.DER,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
        print(der.hex())
    elif command == "keystream":
        print(keystream(argv[2], bytes.fromhex(argv[3]), int(argv[4])).hex())
    elif command == "forward-copy":
        key = bytes.fromhex(argv[2])
        with open(argv[3], "rb") as f:
            packed = zlib.compress(f.read())
        with open(argv[4], "wb") as f:
            f.write(xor(packed, keystream("3des", key, len(packed))))
        header = packed_string("3des") + u32_buffer(key) + struct.pack("<I", len(key))
        print(header.hex())
    elif command == "zlib":
        with open(argv[2], "rb") as f:
            data = f.read()
        with open(argv[3], "wb") as f:
            f.write(zlib.compress(data))
    elif command == "inflate":
        with open(argv[2], "rb") as f:
            data = f.read()
        with open(argv[3], "wb") as f:
            f.write(zlib.decompress(data))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)

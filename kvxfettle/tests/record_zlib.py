#!/usr/bin/python3
"""The independent side of the record-compression tests.

A compressed record payload is a little-endian u32 holding the uncompressed
length, followed by one zlib stream (RFC 1950).

    record_zlib.py inflate DIR   every DIR/*.z   -> DIR/*.raw (the length must match)
    record_zlib.py deflate DIR   every DIR/*.raw -> DIR/*.z   (default level)
"""
import pathlib
import struct
import sys
import zlib


def inflate(path):
    data = path.read_bytes()
    (length,) = struct.unpack_from("<I", data, 0)
    decompressor = zlib.decompressobj()
    raw = decompressor.decompress(data[4:])
    if not decompressor.eof or decompressor.unused_data:
        raise ValueError(f"{path.name}: the stream does not end with the payload")
    if len(raw) != length:
        raise ValueError(f"{path.name}: {len(raw)} bytes, the payload says {length}")
    path.with_suffix(".raw").write_bytes(raw)


def deflate(path):
    raw = path.read_bytes()
    path.with_suffix(".z").write_bytes(struct.pack("<I", len(raw)) + zlib.compress(raw))


def main():
    command, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    if command == "inflate":
        for path in sorted(folder.glob("*.z")):
            inflate(path)
    elif command == "deflate":
        for path in sorted(folder.glob("*.raw")):
            deflate(path)
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main()

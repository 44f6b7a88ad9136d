"""The data-check exchange of the patch server, written from its byte
description (it shares nothing with the C++ codec).

Request 0x2f000002, after the flags byte and the u32 context number:
product (wide string); bool "blob present", then u32 length + the bytes
(the dat library's iteration state) when present; u32 version; bool
forward.

Reply 0x2f100002, after the flags byte and the context number: u32 result;
file servers (wide string); bool "blob present" + [u32 length + bytes];
u32 file count; u32 byte count; u32 unlock count; u32 empty count; u32
minimum bytes per second.
"""

from opcore import archive

REQUEST_TYPE = 0x2f000002
REPLY_TYPE = 0x2f100002
VERSION = 9


def _blob(w, data):
    w.boolean(data is not None)
    if data is not None:
        w.buffer(bytes(data))
    return w


def _read_blob(r):
    return r.buffer() if r.boolean() else None


def write_request(context, product, iterations, version=VERSION, forward=False):
    w = archive.Writer().u8(0).u32(context).wstring(product)
    return _blob(w, iterations).u32(version).boolean(forward).bytes()


def read_request_fields(r):
    """The request's fields after the context number: {product, data (hex,
    or None for no blob), version, forward}."""
    product = r.wstring()
    data = _read_blob(r)
    request = {"product": product, "data": data.hex() if data is not None else None,
               "version": r.u32(), "forward": r.boolean()}
    r.finish()
    return request


def write_reply_fields(result, file_servers, data, file_count, byte_count, unlock_count, empty_count,
                       minimum_speed):
    """The reply's fields after the context number (result first)."""
    w = archive.Writer().u32(result).wstring(file_servers)
    _blob(w, data)
    return w.u32(file_count).u32(byte_count).u32(unlock_count).u32(empty_count).u32(minimum_speed).bytes()


def write_reply(context, result, file_servers, data, file_count, byte_count, unlock_count, empty_count,
                minimum_speed):
    return archive.Writer().u8(0).u32(context).bytes() + write_reply_fields(
        result, file_servers, data, file_count, byte_count, unlock_count, empty_count, minimum_speed)


def read_reply(raw):
    """{flags, context, result, file_servers, data (bytes or None),
    file_count, byte_count, unlock_count, empty_count, minimum_speed}."""
    r = archive.Reader(raw)
    reply = {"flags": r.u8(), "context": r.u32(), "result": r.u32(), "file_servers": r.wstring(),
             "data": _read_blob(r)}
    for key in ("file_count", "byte_count", "unlock_count", "empty_count", "minimum_speed"):
        reply[key] = r.u32()
    r.finish()
    return reply

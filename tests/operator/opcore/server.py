"""The operator's HTTP/1.1 server: connections, request parsing, routing,
fault injection and replies. Services only turn a Request into a Response.

Connections stay open between requests (keep-alive) unless the client asks
to close, speaks HTTP/1.0 without keep-alive, or a fault ends them.
"""

import base64
import copy
import http
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import zlib

from . import hostile
from .messages import FileBody, Request, Response, http_date, text_response

_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+|\*)")

MAX_LINE = 65536
MAX_HEADERS = 200
MAX_BODY = 1 << 30
HANDSHAKE_TIMEOUT = 10.0
_HEX = re.compile(rb"[0-9A-Fa-f]{1,16}")


class BadRequest(Exception):
    """The client sent something that is not HTTP/1.x; it gets a 400."""


class ClientGone(Exception):
    """The client closed the connection in the middle of a request."""


class ResetConnection(Exception):
    """A fault ends the connection with a reset instead of a close."""


class Route:
    """A scenario route bound to its service, with the state of its faults."""

    def __init__(self, config, service):
        self.config = config
        self.prefix = config.prefix
        self.service = service
        self._lock = threading.Lock()
        # A bomb's first making reads a gigabyte for its checksum: done here,
        # before the first request, so the reply comes as soon as a real
        # server's would instead of after a pause a client's stall bound counts.
        for fault in config.faults:
            if fault.gzip_bomb is not None:
                gzip_bomb(fault.gzip_bomb)

    def pick_fault(self, request):
        """The fault this request gets, or None.

        Faults are tried in scenario order; a request gets the first one that
        matches it and has uses left, and only that fault's count goes up. So
        [drop once, status 503 once] drops the first request, answers the
        second with 503 and serves the third.
        """
        with self._lock:
            for fault in self.config.faults:
                if fault.matches(request) and (fault.times is None or fault.seen < fault.times):
                    fault.seen += 1
                    return fault
        return None


class Listener:
    """One listening socket on 127.0.0.1: plain HTTP, or HTTPS when it has
    an SSL context."""

    def __init__(self, port, ssl_context=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.bind(("127.0.0.1", port))
            self.socket.listen(64)
        except OSError:
            self.socket.close()
            raise
        self.port = self.socket.getsockname()[1]
        self.ssl_context = ssl_context
        self.scheme = "https" if ssl_context else "http"
        self.base_url = f"{self.scheme}://127.0.0.1:{self.port}"
        self.thread = None


class OperatorServer:
    """Listens on 127.0.0.1 only, over HTTP and optionally over HTTPS; one
    thread per connection. Both listeners serve the same routes and write one
    journal."""

    def __init__(self, port, journal, verbose=False, tls=None, proxy=None):
        """`tls` (opcore.scenario.TlsConfig or None) adds the HTTPS listener;
        `proxy` (opcore.scenario.ProxyConfig or None) serves requests sent to
        a proxy."""
        self.proxy = proxy
        self._listeners = [Listener(port)]
        if tls is not None:
            try:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(tls.cert, tls.key)
                self._listeners.append(Listener(tls.port, context))
            except (OSError, ssl.SSLError):
                self.close()
                raise
        self.port = self._listeners[0].port
        self.base_url = self._listeners[0].base_url
        self.tls_port = self._listeners[1].port if tls is not None else None
        self.tls_base_url = self._listeners[1].base_url if tls is not None else None
        self.journal = journal
        self.verbose = verbose
        self.routes = []
        self.stopping = threading.Event()
        self._connections = {}
        self._connections_changed = threading.Condition()
        self._next_connection = 0
        # Requests being answered now (read, reply not yet sent in full).
        self._in_flight = 0
        self._in_flight_lock = threading.Lock()

    def start(self):
        """Accepts connections on a thread per listener until stop()."""
        for listener in self._listeners:
            listener.thread = threading.Thread(target=self._accept_loop, args=(listener,),
                                               name=f"accept-{listener.scheme}", daemon=True)
            listener.thread.start()

    def _accept_loop(self, listener):
        while not self.stopping.is_set():
            try:
                sock, _ = listener.socket.accept()
            except OSError:
                # A connection that failed while being accepted, or no
                # descriptors left: pause briefly rather than spin.
                if self.stopping.wait(0.05):
                    return
                continue
            threading.Thread(target=self._serve_connection, args=(sock, listener), daemon=True).start()

    def route_for(self, path):
        """The route with the longest prefix that covers `path`."""
        best = None
        for route in self.routes:
            if route.config.covers(path) and (best is None or len(route.prefix) > len(best.prefix)):
                best = route
        return best

    def close(self):
        """Closes the listening sockets of a server that was never started."""
        for listener in self._listeners:
            listener.socket.close()

    def stop(self):
        """Stops accepting, ends open connections and closes the journal."""
        self.stopping.set()
        # shutdown() wakes the accept() that blocks on a listener.
        for listener in self._listeners:
            try:
                listener.socket.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for listener in self._listeners:
            if listener.thread is not None:
                listener.thread.join(timeout=2.0)
            listener.socket.close()
        with self._connections_changed:
            for sock in self._connections.values():
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._connections_changed.wait_for(lambda: not self._connections, timeout=2.0)
        self.journal.close()

    def log(self, message):
        print(f"operator: {message}", file=sys.stderr, flush=True)

    def _open_connection(self, sock):
        with self._connections_changed:
            self._next_connection += 1
            self._connections[self._next_connection] = sock
            return self._next_connection

    def _close_connection(self, connection):
        with self._connections_changed:
            self._connections.pop(connection, None)
            self._connections_changed.notify_all()

    def _proxy_refusal(self, request):
        """The reply to a request in absolute form that the proxy does not
        serve, or None when it is served like any other."""
        if request.proxy_host is None:
            return None
        if self.proxy is None:
            return text_response(400, "this operator is no proxy in this scenario\n")
        if self.proxy.user is None:
            return None
        token = base64.b64encode(f"{self.proxy.user}:{self.proxy.password}".encode("utf-8")).decode("ascii")
        if request.header("Proxy-Authorization", "").strip() == "Basic " + token:
            return None
        return text_response(407, "proxy credentials needed\n",
                             [("Proxy-Authenticate", 'Basic realm="eld-test-operator"')])

    def serve_request(self, sock, request):
        """Answers one request; returns whether the connection stays open."""
        with self._in_flight_lock:
            self._in_flight += 1
            request.in_flight = self._in_flight
        try:
            return self._answer(sock, request)
        finally:
            with self._in_flight_lock:
                self._in_flight -= 1

    def _hold(self, path):
        """Waits until `path` exists; False when the operator stops first."""
        while not os.path.exists(path):
            if self.stopping.wait(0.01):
                return False
        return True

    def _answer(self, sock, request):
        refusal = self._proxy_refusal(request)
        route = self.route_for(request.path) if refusal is None else None
        fault = route.pick_fault(request) if route else None
        kind = fault.kind if fault else None
        response = refusal
        if refusal is None and kind == "status":
            body = fault.body if fault.body is not None else f"injected status {fault.status}\n"
            response = text_response(fault.status, body)
        elif refusal is None and kind == "redirect":
            location = self._expand(fault.redirect, request)
            body = fault.body if fault.body is not None else f"moved to {location}\n"
            response = text_response(fault.status, body, [("Location", location)])
        elif refusal is None and kind == "ignore_range":
            # The service sees the request as if it had no Range header; the
            # journal keeps the header as sent.
            plain = copy.copy(request)
            plain.headers = [(n, v) for n, v in request.headers if n.lower() != "range"]
            response = self._call_service(route, plain)
        elif refusal is None and kind == "hostile":
            data, content_type = hostile.body(fault.hostile, fault.size)
            response = Response(200, [("Content-Type", content_type)], data)
        elif refusal is None and kind not in ("drop", "reset", "silent"):
            response = self._call_service(route, request)
        if kind == "short_range":
            _shorten_range(response, fault.short_range)
        if kind == "content_range" and response is not None:
            # A part, whatever the request asked for: 206 with the given
            # Content-Range over the service's body as it is.
            response.status = 206
            response.set_header("Content-Range", fault.content_range)
        if kind == "garbage":
            count = response.body_length if fault.garbage < 0 else fault.garbage
            response.body = os.urandom(count)
            response.set_header("Content-Length", str(count))
        pad = fault.pad if kind == "pad" else 0
        if pad:
            response.set_header("Content-Length", str(response.body_length + pad))
        endless = fault.endless if fault else None
        if endless:
            _make_endless(response, endless, self.stopping)
        if kind == "gzip_bomb":
            _make_gzip_bomb(response, fault.gzip_bomb, fault.framing)

        status = response.status if response else None
        self.journal.record(request, route.prefix if route else None,
                            fault.describe() if fault else None, status)
        if self.verbose:
            extra = f" [{fault.describe()}]" if fault else ""
            self.log(f"#{request.seq} {request.method} {request.target} -> {status or 'dropped'}{extra}")

        if fault and fault.delay_ms and self.stopping.wait(fault.delay_ms / 1000.0):
            return False
        if fault and fault.hold_until is not None and not self._hold(fault.hold_until):
            return False
        if kind == "drop":
            return False
        if kind == "silent":
            _hold_silently(sock, self.stopping)
            return False
        if kind == "reset":
            raise ResetConnection()
        if kind == "length":
            # The real body under a Content-Length that need not match it
            # (or none at all: the body ends where the connection does).
            response.headers = [(n, v) for n, v in response.headers if n.lower() != "content-length"]
            response.set_header("Content-Length", str(fault.length) if fault.length != "none" else None)
        keep_alive = (_wants_keep_alive(request) and kind not in ("truncate", "length", "stall_after")
                      and not (fault and fault.reset) and not endless)
        connection_header = (response.header("Connection") or "").lower()
        if connection_header == "close":
            keep_alive = False
        limit = None
        if kind == "truncate":
            limit = min(fault.truncate, max(response.body_length - 1, 0))
        if kind == "stall_after":
            limit = min(fault.stall_after, max(response.body_length - 1, 0))
        rate = fault.rate if fault else None
        _send_response(sock, request, response, keep_alive, limit, rate, self.stopping, pad)
        if fault and fault.reset:
            raise ResetConnection()
        if kind == "stall_after":
            # The rest of the body never comes; the connection stays open.
            _hold_silently(sock, self.stopping)
            return False
        return keep_alive

    def _serve_connection(self, sock, listener):
        if listener.ssl_context is not None:
            sock = self._handshake(sock, listener)
            if sock is None:
                return
        connection = self._open_connection(sock)
        reader = sock.makefile("rb")
        abortive = False
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while not self.stopping.is_set():
                try:
                    request = _read_request(reader, sock, connection)
                except BadRequest as e:
                    self.log(f"bad request on connection {connection}: {e}")
                    _send_simple(sock, 400, f"bad request: {e}\n")
                    return
                if request is None:
                    return
                request.scheme = listener.scheme
                request.base_url = listener.base_url
                if not self.serve_request(sock, request):
                    return
        except ResetConnection:
            abortive = True
        except (ClientGone, OSError):
            return
        finally:
            reader.close()
            if abortive:
                _close_with_reset(sock)
            else:
                _close_gracefully(sock)
            self._close_connection(connection)

    def _handshake(self, sock, listener):
        """The TLS side of a new connection, or None when the handshake
        failed (a client that does not trust the certificate ends it)."""
        try:
            sock.settimeout(HANDSHAKE_TIMEOUT)
            tls = listener.ssl_context.wrap_socket(sock, server_side=True)
            tls.settimeout(None)
            return tls
        except (OSError, ssl.SSLError) as e:
            self.log(f"TLS handshake failed: {e}")
            sock.close()
            return None

    def _expand(self, text, request):
        """`text` with "{base}" (the listener that took the request),
        "{http_base}" and "{https_base}" filled in, as services do."""
        text = text.replace("{base}", request.base_url or self.base_url)
        text = text.replace("{http_base}", self.base_url)
        return text.replace("{https_base}", self.tls_base_url or "{https_base}")

    def _call_service(self, route, request):
        if route is None:
            return text_response(404, f"no route serves {request.path}\n")
        try:
            return route.service.handle(request)
        except Exception:
            self.log(f"the service of {route.prefix} failed on {request.method} {request.target}:")
            traceback.print_exc(file=sys.stderr)
            return text_response(500, "the service failed; the operator's messages say why\n")


def _read_line(reader):
    line = reader.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise BadRequest("line too long")
    return line


def _read_request(reader, sock, connection):
    """The next request on the connection, or None when the client closed it
    between requests."""
    line = _read_line(reader)
    while line in (b"\r\n", b"\n"):  # stray empty lines between requests are allowed
        line = _read_line(reader)
    if not line:
        return None
    if not line.endswith(b"\n"):
        raise ClientGone()
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[0] or not parts[1] or not re.fullmatch(r"HTTP/1\.[01]", parts[2]):
        raise BadRequest("malformed request line")
    method, target, version = parts

    headers = []
    while True:
        line = _read_line(reader)
        if not line.endswith(b"\n"):
            raise ClientGone()
        if line in (b"\r\n", b"\n"):
            break
        text = line.decode("latin-1").rstrip("\r\n")
        if text[0] in " \t":
            if not headers:
                raise BadRequest("continuation line before any header")
            name, value = headers[-1]
            headers[-1] = (name, (value + " " + text.strip(" \t")).strip())
            continue
        name, colon, value = text.partition(":")
        if not colon or not name or name != name.strip():
            raise BadRequest(f"malformed header line {text!r}")
        headers.append((name, value.strip(" \t")))
        if len(headers) > MAX_HEADERS:
            raise BadRequest("too many headers")

    request = Request(method, target, version, headers, b"", connection)
    codings = [t.strip().lower() for v in request.header_values("Transfer-Encoding")
               for t in v.split(",") if t.strip()]
    lengths = request.header_values("Content-Length")
    if codings:
        if codings[-1] != "chunked":
            raise BadRequest("a body with an unknown length")
        _continue_if_asked(sock, request)
        request.body = _read_chunked(reader)
    elif lengths:
        if len(set(lengths)) != 1 or not lengths[0].isdigit():
            raise BadRequest("invalid Content-Length")
        length = int(lengths[0])
        if length > MAX_BODY:
            raise BadRequest("body too large")
        if length:
            _continue_if_asked(sock, request)
            request.body = _read_exact(reader, length)
    return request


def _continue_if_asked(sock, request):
    if request.version == "HTTP/1.1" and any(v.lower() == "100-continue" for v in request.header_values("Expect")):
        sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")


def _read_exact(reader, count):
    data = reader.read(count)
    if len(data) < count:
        raise ClientGone()
    return data


def _read_chunked(reader):
    chunks = []
    total = 0
    while True:
        line = _read_line(reader)
        if not line.endswith(b"\n"):
            raise ClientGone()
        size_text = line.split(b";", 1)[0].strip()
        if not _HEX.fullmatch(size_text):
            raise BadRequest("malformed chunk size")
        size = int(size_text, 16)
        if size == 0:
            break
        total += size
        if total > MAX_BODY:
            raise BadRequest("body too large")
        chunks.append(_read_exact(reader, size))
        if _read_line(reader) not in (b"\r\n", b"\n"):
            raise BadRequest("chunk not followed by a line end")
    while True:  # trailer fields are read and dropped
        line = _read_line(reader)
        if not line.endswith(b"\n"):
            raise ClientGone()
        if line in (b"\r\n", b"\n"):
            return b"".join(chunks)


def _wants_keep_alive(request):
    tokens = {t.strip().lower() for v in request.header_values("Connection") for t in v.split(",")}
    if "close" in tokens:
        return False
    if request.version == "HTTP/1.0":
        return "keep-alive" in tokens
    return True


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _send_response(sock, request, response, keep_alive, limit, rate=None, stopping=None, pad=0):
    """Sends the reply; `limit` cuts the body short (truncation fault),
    `rate` sends the body at that many bytes per second (slow sender), `pad`
    blanks follow the body (the padding fault; Content-Length counts them)."""
    status = response.status
    bodyless = status in (204, 304) or 100 <= status < 200
    headers = list(response.headers)
    names = {n.lower() for n, _ in headers}
    headers = [(n, v) for n, v in headers if v is not None]  # None: a header left out on purpose
    if "content-length" not in names and not bodyless:
        headers.append(("Content-Length", str(response.body_length)))
    if "date" not in names:
        headers.append(("Date", http_date(None)))
    headers.append(("Server", "eld-test-operator"))
    if "connection" not in names:
        if not keep_alive:
            headers.append(("Connection", "close"))
        elif request.version == "HTTP/1.0":
            headers.append(("Connection", "keep-alive"))
    head = f"HTTP/1.1 {status} {_reason(status)}\r\n"
    head += "".join(f"{n}: {v}\r\n" for n, v in headers)
    endless_head = getattr(response, "endless_head", None)
    if endless_head:
        _send_endless_head(sock, head.encode("latin-1"), endless_head, rate, stopping)
        return
    sock.sendall((head + "\r\n").encode("latin-1"))
    if bodyless or request.method == "HEAD":
        return
    if isinstance(response.body, FileBody) and rate is None and not pad:
        response.body.send_to(sock, limit)
        return
    if isinstance(response.body, (FileBody, EndlessBody, ChunkedBody)):
        pieces = response.body.chunks(limit)
    else:
        pieces = [response.body if limit is None else response.body[:limit]]
    if pad:
        pieces = _padded(pieces, pad)
    if rate is not None:
        _send_paced(sock, pieces, rate, stopping)
        return
    for piece in pieces:
        sock.sendall(piece)


def _padded(pieces, pad):
    """The body's pieces followed by `pad` blanks, 64 KiB at a time."""
    yield from pieces
    while pad > 0:
        step = min(pad, 65536)
        pad -= step
        yield b" " * step


def _send_paced(sock, pieces, rate, stopping):
    """Sends the pieces at `rate` bytes per second over the whole body, a
    tenth of a second's worth at a time; gives up when the operator stops."""
    step = max(1, int(rate // 10))
    started = time.monotonic()
    sent = 0
    for piece in pieces:
        for start in range(0, len(piece), step):
            due = started + sent / rate
            delay = due - time.monotonic()
            if delay > 0 and stopping.wait(delay):
                raise ClientGone()
            chunk = piece[start:start + step]
            sock.sendall(chunk)
            sent += len(chunk)


# A header line of the endless head and trailer faults: 1 KiB, a name and
# blanks.
_FILLER_LINE = b"X-Filler: " + b"a" * 1012 + b"\r\n"


def _endless_pieces(first, piece, stopping):
    """`first`, then `piece` again and again until the operator stops (the
    sender stops when the client goes)."""
    yield first
    while not stopping.is_set():
        yield piece


def _send_endless_head(sock, head, kind, rate, stopping):
    """A head that never ends: the status line and headers followed by header
    lines without end ("headers"), or informational 1xx replies without end
    before that head ("informational")."""
    if kind == "headers":
        pieces = _endless_pieces(head, _FILLER_LINE * 16, stopping)
    else:
        informational = b"HTTP/1.1 102 Processing\r\n" + _FILLER_LINE + b"\r\n"
        pieces = _endless_pieces(informational, informational * 16, stopping)
    if rate is not None:
        _send_paced(sock, pieces, rate, stopping)
        return
    for piece in pieces:
        sock.sendall(piece)


class EndlessBody:
    """A reply's body followed by blanks without end (the endless fault),
    optionally in chunked framing that never sends the last chunk, or
    ("trailers") sent whole in chunked framing and followed by trailer lines
    without end. Sending ends only when the client closes the connection or
    the operator stops."""

    _BLANKS = b" " * 65536

    def __init__(self, body, chunked, stopping, trailers=False):
        self._body = body
        self._chunked = chunked or trailers
        self._trailers = trailers
        self._stopping = stopping

    def chunks(self, limit=None):
        del limit  # the fault goes with no cut-short reply
        body = self._body
        pieces = body.chunks() if isinstance(body, FileBody) else [body]
        for piece in pieces:
            if piece:
                yield self._framed(piece)
        if self._trailers:
            yield b"0\r\n"
            while not self._stopping.is_set():
                yield _FILLER_LINE * 16
            return
        while not self._stopping.is_set():
            yield self._framed(self._BLANKS)

    def _framed(self, piece):
        return b"%x\r\n%s\r\n" % (len(piece), piece) if self._chunked else piece


def _make_endless(response, framing, stopping):
    """Gives the reply an endless body: under a Content-Length far beyond any
    body ("length"), chunked with no last chunk ("chunked"), or with no length
    at all ("close"); or its body whole, chunked, and trailer lines without
    end after the last chunk ("trailers"); or a head without end: header
    lines ("headers") or 1xx replies before it ("informational"). Its status
    and other headers stay."""
    if framing in ("headers", "informational"):
        response.endless_head = framing
        return
    chunked = framing in ("chunked", "trailers")
    response.set_header("Transfer-Encoding", "chunked" if chunked else None)
    response.set_header("Content-Length", str(1 << 50) if framing == "length" else None)
    response.body = EndlessBody(response.body, framing == "chunked", stopping, framing == "trailers")


class ChunkedBody:
    """A finite body sent in chunked framing, `piece` bytes a chunk, ended by
    the last (empty) chunk."""

    def __init__(self, data, piece=65536):
        self._data = data
        self._piece = piece

    def chunks(self, limit=None):
        del limit  # the fault goes with no cut-short reply
        for start in range(0, len(self._data), self._piece):
            piece = self._data[start:start + self._piece]
            yield b"%x\r\n%s\r\n" % (len(piece), piece)
        yield b"0\r\n\r\n"


_BOMBS = {}
_BOMBS_LOCK = threading.Lock()


def gzip_bomb(size):
    """A gzip stream (RFC 1952) of `size` zero bytes, about a thousandth of
    that long: each MiB is deflated after a full flush, so its compressed
    form repeats and only one is made; the trailer's CRC-32 and length are
    those of all `size` bytes. Made once per size and kept."""
    with _BOMBS_LOCK:
        if size in _BOMBS:
            return _BOMBS[size]
        mib = 1 << 20
        zeros = bytes(mib)
        deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
        unit = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
        whole, rest = divmod(size, mib)
        tail = deflate.compress(bytes(rest)) + deflate.flush(zlib.Z_FULL_FLUSH) if rest else b""
        crc = 0
        for _ in range(whole):
            crc = zlib.crc32(zeros, crc)
        crc = zlib.crc32(bytes(rest), crc)
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
        bomb = (header + unit * whole + tail + deflate.flush(zlib.Z_FINISH) +
                struct.pack("<II", crc, size & 0xFFFFFFFF))
        _BOMBS[size] = bomb
        return bomb


def _make_gzip_bomb(response, size, framing):
    """Replaces the reply's body with a gzip stream that inflates to `size`
    bytes, under `Content-Encoding: gzip`, with a Content-Length of its
    compressed length ("length") or chunked ("chunked"). Its status and other
    headers (a 206's Content-Range too) stay."""
    bomb = gzip_bomb(size)
    response.set_header("Content-Encoding", "gzip")
    if framing == "chunked":
        response.set_header("Content-Length", None)
        response.set_header("Transfer-Encoding", "chunked")
        response.body = ChunkedBody(bomb)
    else:
        response.set_header("Transfer-Encoding", None)
        response.set_header("Content-Length", str(len(bomb)))
        response.body = bomb


def _shorten_range(response, count):
    """Makes a 206 reply cover `count` bytes fewer at its end (at least one
    byte stays), with Content-Range and Content-Length to match. Other
    replies go out unchanged."""
    match = _CONTENT_RANGE.fullmatch(response.header("Content-Range") or "") if response.status == 206 else None
    if match is None:
        return
    first, last = int(match.group(1)), int(match.group(2))
    cut = min(count, last - first)
    if cut <= 0:
        return
    last -= cut
    if isinstance(response.body, FileBody):
        response.body = FileBody(response.body.path, response.body.offset, last - first + 1)
    else:
        response.body = response.body[:last - first + 1]
    response.set_header("Content-Range", f"bytes {first}-{last}/{match.group(3)}")
    response.set_header("Content-Length", str(last - first + 1))


def _hold_silently(sock, stopping):
    """Keeps the connection open without sending a byte until the client
    closes it (anything more it sends is read and dropped) or the operator
    stops."""
    sock.settimeout(0.2)
    while not stopping.is_set():
        try:
            if not sock.recv(65536):
                return
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except OSError:
            return


def _close_gracefully(sock):
    """Sends FIN before closing, so the client reads everything sent so far
    (a close with unread input would send a reset instead)."""
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    sock.close()


def _close_with_reset(sock):
    """Closes so that the client sees a reset (RST), not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _send_simple(sock, status, text):
    body = text.encode("utf-8")
    head = (f"HTTP/1.1 {status} {_reason(status)}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    try:
        sock.sendall(head.encode("latin-1") + body)
    except OSError:
        pass

"""The request a service receives and the response it returns."""

import email.utils
import os
import urllib.parse


class Request:
    """One HTTP request as it arrived.

    `headers` is the list of (name, value) pairs in arrival order, duplicates
    kept, names in the case the client sent. Names and values are the
    received bytes read as ISO-8859-1, so no byte is lost or altered.
    `body` is the body's bytes (chunked bodies already joined).
    """

    def __init__(self, method, target, version, headers, body, connection):
        self.method = method
        self.target = target
        # A target in absolute form ("http://host/path") is a request to a
        # proxy: `proxy_host` is the host and port it names, and `path` and
        # `query` are those of the URL.
        self.proxy_host = None
        if target[:7].lower() == "http://":
            url = urllib.parse.urlsplit(target)
            self.proxy_host = url.netloc
            target = (url.path or "/") + ("?" + url.query if url.query else "")
        path, _, query = target.partition("?")
        self.path = path
        self.query = query
        self.version = version
        self.headers = headers
        self.body = body
        self.connection = connection  # 1-based id of the TCP connection
        self.seq = 0  # set when the request is numbered for the journal
        self.scheme = "http"  # "https" when it came through the TLS listener
        self.base_url = ""  # the operator's address on the listener that took it
        self.decoded = None  # what the service read from the request, for the journal (JSON values)
        self.in_flight = 1  # requests being answered when this one arrived, itself included

    def header_values(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    def header(self, name, default=None):
        values = self.header_values(name)
        return values[0] if values else default


class FileBody:
    """A body read from a file slice when it is sent, so large files are
    never held in memory."""

    def __init__(self, path, offset, length):
        self.path = path
        self.offset = offset
        self.length = length

    def send_to(self, sock, limit=None):
        """Sends the slice's bytes (at most `limit`) with sendfile where the
        socket allows it; a file that shrank gives a short body."""
        count = self.length if limit is None else min(limit, self.length)
        if count == 0:
            return
        with open(self.path, "rb") as f:
            sock.sendfile(f, self.offset, count)

    def chunks(self, limit=None):
        """The slice's bytes in pieces, stopping after `limit` bytes."""
        remaining = self.length if limit is None else min(limit, self.length)
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            while remaining > 0:
                piece = f.read(min(65536, remaining))
                if not piece:
                    # The file shrank under us; the reply comes out short,
                    # which the client sees as a truncated body.
                    return
                remaining -= len(piece)
                yield piece


class Response:
    """A reply: status, headers in the order given, and a body.

    The body is bytes or a FileBody. The server adds Content-Length (unless
    the service set one), Date, Server and Connection, and sends no body for
    HEAD requests and for 1xx, 204 and 304 replies.
    """

    def __init__(self, status, headers=None, body=b""):
        self.status = status
        self.headers = list(headers or [])
        self.body = body

    @property
    def body_length(self):
        return self.body.length if isinstance(self.body, FileBody) else len(self.body)

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None

    def set_header(self, name, value):
        lowered = name.lower()
        self.headers = [(n, v) for n, v in self.headers if n.lower() != lowered]
        self.headers.append((name, value))


def text_response(status, text, headers=None):
    return Response(status, [("Content-Type", "text/plain; charset=utf-8")] + list(headers or []),
                    text.encode("utf-8"))


def http_date(timestamp):
    return email.utils.formatdate(timestamp, usegmt=True)


def parse_http_date(text):
    """Seconds since the epoch for an HTTP date, or None when it is not one."""
    try:
        parsed = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError):
        return None
    if parsed is None or parsed.tzinfo is None:
        return None
    return parsed.timestamp()


def file_mtime(path):
    """Whole seconds, as HTTP dates carry them."""
    return int(os.stat(path).st_mtime)

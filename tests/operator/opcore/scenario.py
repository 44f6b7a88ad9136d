"""Reading and checking a scenario file.

A scenario is a JSON object; README.md describes its keys. Every key is
checked, so a misspelt key in a test's scenario fails at start-up instead of
silently doing nothing. Relative paths are taken from the scenario's folder.
"""

import json
import os

from . import hostile

DEFAULT_LIFETIME = 300.0

_TOP_KEYS = {"port", "lifetime", "journal", "routes", "tls", "proxy", "game", "comment"}
_TLS_KEYS = {"cert", "key", "port", "comment"}
_PROXY_KEYS = {"user", "password", "comment"}
_ROUTE_KEYS = {"prefix", "service", "faults", "comment"}
_FAULT_KEYS = {"path", "method", "range", "action", "times", "delay_ms", "hold_until", "status", "body", "drop",
               "silent", "truncate", "garbage", "pad", "reset", "rate", "redirect", "length", "ignore_range",
               "short_range", "content_range", "endless", "gzip_bomb", "framing", "stall_after", "hostile", "size",
               "comment"}
_ENDLESS_FRAMINGS = ("length", "chunked", "close", "trailers", "headers", "informational")
_BOMB_FRAMINGS = ("length", "chunked")
_REDIRECT_STATUSES = (301, 302, 303, 307, 308)


class ScenarioError(Exception):
    """A scenario that cannot be run; the message says which key is wrong."""


def document_text(where, key, value):
    """A document a service sends inside its reply: a string as it stands, or
    {"hostile": NAME, "size": N} for a hostile XML body (opcore/hostile.py)."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and set(value) <= {"hostile", "size"} and value.get("hostile") in hostile.XML_NAMES:
        size = value.get("size")
        if size is not None and (not isinstance(size, int) or isinstance(size, bool) or size < 1):
            raise ScenarioError(f"{where}: '{key}': 'size' must be at least 1")
        return hostile.text(value["hostile"], size)
    raise ScenarioError(f"{where}: '{key}' must be a string or {{\"hostile\": one of "
                        f"{', '.join(hostile.XML_NAMES)}, \"size\": N}}")


class FaultRule:
    """One injected fault of a route, applied to matching requests.

    `hold_until` (an absolute path) holds the reply, after any `delay_ms`, until that file exists, so a
    test decides when a reply arrives. A fault matches a request of its route when its optional `path` (exact,
    without the query), `method`, `range` (the Range header, exact) and `action` (the operation a SOAP request
    names: the last "/" part of its SOAPAction header, quotes removed) agree. With `times` set, only the first
    `times` matching requests get the fault; later ones are served normally.
    """

    def __init__(self, where, raw):
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: a fault must be an object")
        _check_keys(where, raw, _FAULT_KEYS)
        self.path = _optional(where, raw, "path", str)
        self.method = _optional(where, raw, "method", str)
        self.range = _optional(where, raw, "range", str)
        self.action = _optional(where, raw, "action", str)
        self.times = _optional(where, raw, "times", int)
        if self.times is not None and self.times < 1:
            raise ScenarioError(f"{where}: 'times' must be at least 1")
        self.delay_ms = _optional(where, raw, "delay_ms", int) or 0
        if self.delay_ms < 0:
            raise ScenarioError(f"{where}: 'delay_ms' must not be negative")
        self.hold_until = _optional(where, raw, "hold_until", str)
        if self.hold_until is not None and not os.path.isabs(self.hold_until):
            raise ScenarioError(f"{where}: 'hold_until' must be an absolute path")
        self.status = _optional(where, raw, "status", int)
        self.redirect = _optional(where, raw, "redirect", str)
        if self.redirect is not None:
            # The status is the redirect's own code; the Location is filled
            # in per request (server.py).
            if self.status is None:
                self.status = 302
            if self.status not in _REDIRECT_STATUSES:
                raise ScenarioError(f"{where}: a redirect's 'status' must be one of "
                                    f"{', '.join(map(str, _REDIRECT_STATUSES))}")
        elif self.status is not None and not 200 <= self.status <= 599:
            raise ScenarioError(f"{where}: 'status' must be between 200 and 599")
        self.body = _optional(where, raw, "body", str)
        if self.body is not None and self.status is None:
            raise ScenarioError(f"{where}: 'body' only goes with 'status'")
        self.drop = _optional(where, raw, "drop", bool) or False
        self.silent = _optional(where, raw, "silent", bool) or False
        self.truncate = _optional(where, raw, "truncate", int)
        if self.truncate is not None and self.truncate < 0:
            raise ScenarioError(f"{where}: 'truncate' must not be negative")
        garbage = raw.get("garbage")
        if garbage is None or garbage is False:
            self.garbage = None
        elif garbage is True:
            self.garbage = -1  # as many bytes as the real body
        elif isinstance(garbage, int) and garbage >= 0:
            self.garbage = garbage
        else:
            raise ScenarioError(f"{where}: 'garbage' must be true or a byte count")
        self.pad = _optional(where, raw, "pad", int)
        if self.pad is not None and self.pad < 0:
            raise ScenarioError(f"{where}: 'pad' must not be negative")
        self.reset = _optional(where, raw, "reset", bool) or False
        length = raw.get("length")
        if length is None or length == "none" or (isinstance(length, int) and not isinstance(length, bool)
                                                  and length >= 0):
            self.length = length
        else:
            raise ScenarioError(f"{where}: 'length' must be a byte count or \"none\"")
        rate = raw.get("rate")
        if rate is not None and (isinstance(rate, bool) or not isinstance(rate, (int, float)) or not rate > 0):
            raise ScenarioError(f"{where}: 'rate' must be a number of bytes per second above 0")
        self.rate = rate
        self.ignore_range = _optional(where, raw, "ignore_range", bool) or False
        self.short_range = _optional(where, raw, "short_range", int)
        if self.short_range is not None and self.short_range < 1:
            raise ScenarioError(f"{where}: 'short_range' must be at least 1 byte")
        self.content_range = _optional(where, raw, "content_range", str)
        self.endless = _optional(where, raw, "endless", str)
        if self.endless is not None and self.endless not in _ENDLESS_FRAMINGS:
            raise ScenarioError(f"{where}: 'endless' must be one of {', '.join(_ENDLESS_FRAMINGS)}")
        self.gzip_bomb = _optional(where, raw, "gzip_bomb", int)
        if self.gzip_bomb is not None and self.gzip_bomb < 1:
            raise ScenarioError(f"{where}: 'gzip_bomb' must be at least 1 byte")
        self.framing = _optional(where, raw, "framing", str)
        if self.framing is not None and self.gzip_bomb is None:
            raise ScenarioError(f"{where}: 'framing' only goes with 'gzip_bomb'")
        if self.framing is not None and self.framing not in _BOMB_FRAMINGS:
            raise ScenarioError(f"{where}: 'framing' must be one of {', '.join(_BOMB_FRAMINGS)}")
        if self.gzip_bomb is not None and self.framing is None:
            self.framing = "length"
        self.stall_after = _optional(where, raw, "stall_after", int)
        if self.stall_after is not None and self.stall_after < 0:
            raise ScenarioError(f"{where}: 'stall_after' must not be negative")
        self.hostile = _optional(where, raw, "hostile", str)
        if self.hostile is not None and self.hostile not in hostile.NAMES:
            raise ScenarioError(f"{where}: 'hostile' must be one of {', '.join(hostile.NAMES)}")
        self.size = _optional(where, raw, "size", int)
        if self.size is not None and (self.hostile not in hostile.XML_NAMES or self.size < 1):
            raise ScenarioError(f"{where}: 'size' goes with an XML 'hostile' body and is at least 1")
        kinds = [k for k, on in (("redirect", self.redirect is not None),
                                 ("status", self.status is not None and self.redirect is None),
                                 ("drop", self.drop),
                                 ("silent", self.silent),
                                 ("truncate", self.truncate is not None),
                                 ("garbage", self.garbage is not None), ("pad", self.pad is not None),
                                 ("length", self.length is not None),
                                 ("ignore_range", self.ignore_range),
                                 ("short_range", self.short_range is not None),
                                 ("content_range", self.content_range is not None),
                                 ("gzip_bomb", self.gzip_bomb is not None),
                                 ("stall_after", self.stall_after is not None),
                                 ("hostile", self.hostile is not None)) if on]
        if len(kinds) > 1:
            raise ScenarioError(f"{where}: only one of {', '.join(kinds)} may be given")
        if self.reset and kinds not in ([], ["truncate"]):
            raise ScenarioError(f"{where}: 'reset' goes alone or with 'truncate'")
        if self.rate is not None and (self.drop or self.silent or (self.reset and not kinds)):
            raise ScenarioError(f"{where}: 'rate' needs a reply to send")
        if self.endless is not None and (self.reset or kinds not in ([], ["status"], ["ignore_range"],
                                                                      ["content_range"])):
            raise ScenarioError(f"{where}: 'endless' goes alone or with 'status', 'ignore_range' or 'content_range'")
        if (not kinds and not self.reset and not self.delay_ms and self.rate is None and self.endless is None
                and self.hold_until is None):
            raise ScenarioError(f"{where}: the fault does nothing")
        if kinds:
            self.kind = kinds[0]
        elif self.endless is not None:
            self.kind = "endless"
        elif self.reset:
            self.kind = "reset"
        elif self.rate is not None:
            self.kind = "rate"
        elif self.hold_until is not None and not self.delay_ms:
            self.kind = "hold"
        else:
            self.kind = "delay"
        self.seen = 0  # matching requests so far; guarded by the route's lock

    def matches(self, request):
        if self.path is not None and request.path != self.path:
            return False
        if self.method is not None and request.method != self.method:
            return False
        if self.range is not None and request.header("Range") != self.range:
            return False
        if self.action is not None:
            named = request.header("SOAPAction", "").strip().strip('"')
            if named.rsplit("/", 1)[-1] != self.action:
                return False
        return True

    def describe(self):
        """The text the journal records for a request that got this fault."""
        text = self.kind
        if self.kind == "status":
            text += f" {self.status}"
        elif self.kind == "redirect":
            text += f" {self.status} to {self.redirect}"
        elif self.kind == "truncate":
            text += f" {self.truncate}"
        elif self.kind == "short_range":
            text += f" {self.short_range}"
        elif self.kind == "content_range":
            text += f" {self.content_range}"
        elif self.kind == "garbage" and self.garbage >= 0:
            text += f" {self.garbage}"
        elif self.kind == "pad":
            text += f" {self.pad}"
        elif self.kind == "gzip_bomb":
            text += f" {self.gzip_bomb} ({self.framing})"
        elif self.kind == "stall_after":
            text += f" {self.stall_after}"
        elif self.kind == "hostile":
            text += f" {self.hostile}" + (f" {self.size}" if self.size is not None else "")
        elif self.kind == "length":
            text += f" {self.length}"
        if self.endless is not None:
            text += f" ({self.endless})" if self.kind == "endless" else f" endless ({self.endless})"
        if self.reset and self.kind != "reset":
            text += " then reset"
        if self.rate is not None:
            text += f" {self.rate} B/s" if self.kind == "rate" else f" at {self.rate} B/s"
        if self.delay_ms and self.kind != "delay":
            text += f" after {self.delay_ms} ms"
        elif self.kind == "delay":
            text += f" {self.delay_ms} ms"
        if self.hold_until is not None and self.kind != "hold":
            text += " then hold"
        return text


class RouteConfig:
    """A URL prefix, the service behind it, its faults and service options."""

    def __init__(self, index, raw):
        where = f"routes[{index}]"
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: a route must be an object")
        self.where = where
        self.prefix = raw.get("prefix")
        if not isinstance(self.prefix, str) or not self.prefix.startswith("/"):
            raise ScenarioError(f"{where}: 'prefix' must be a path starting with '/'")
        self.service = raw.get("service")
        if not isinstance(self.service, str):
            raise ScenarioError(f"{where}: 'service' must name a service")
        faults = raw.get("faults", [])
        if not isinstance(faults, list):
            raise ScenarioError(f"{where}: 'faults' must be a list")
        self.faults = [FaultRule(f"{where}.faults[{i}]", f) for i, f in enumerate(faults)]
        # Everything else belongs to the service, which checks it.
        self.options = {k: v for k, v in raw.items() if k not in _ROUTE_KEYS}

    def covers(self, path):
        """True when `path` lies under the prefix, at a '/' boundary."""
        base = self.prefix.rstrip("/")
        return base == "" or path == base or path.startswith(base + "/")


class TlsConfig:
    """The HTTPS listener: a certificate chain and its key (PEM files) and
    the port (0: any free port)."""

    def __init__(self, scenario, raw):
        where = "tls"
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: must be an object")
        _check_keys(where, raw, _TLS_KEYS)
        for key in ("cert", "key"):
            if not isinstance(raw.get(key), str):
                raise ScenarioError(f"{where}: '{key}' must name a PEM file")
        self.cert = scenario.resolve(raw["cert"])
        self.key = scenario.resolve(raw["key"])
        for key, path in (("cert", self.cert), ("key", self.key)):
            if not os.path.isfile(path):
                raise ScenarioError(f"{where}: '{key}' {path} is not a file")
        self.port = _optional(where, raw, "port", int) or 0
        if not 0 <= self.port <= 65535:
            raise ScenarioError(f"{where}: 'port' must be between 0 and 65535")


class ProxyConfig:
    """The recording HTTP proxy: requests in absolute form ("GET
    http://host/path") are served by the operator's own routes, as if the
    operator were that host; nothing is ever forwarded. With `user` and
    `password`, a request without those credentials (Basic) gets 407."""

    def __init__(self, raw):
        where = "proxy"
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: must be an object")
        _check_keys(where, raw, _PROXY_KEYS)
        self.user = _optional(where, raw, "user", str)
        self.password = _optional(where, raw, "password", str)
        if (self.user is None) != (self.password is None):
            raise ScenarioError(f"{where}: 'user' and 'password' go together")


class Scenario:
    def __init__(self, path, raw):
        if not isinstance(raw, dict):
            raise ScenarioError("the scenario must be a JSON object")
        _check_keys("scenario", raw, _TOP_KEYS)
        self.folder = os.path.dirname(os.path.abspath(path))
        self.port = _optional("scenario", raw, "port", int) or 0
        if not 0 <= self.port <= 65535:
            raise ScenarioError("scenario: 'port' must be between 0 and 65535")
        lifetime = raw.get("lifetime", DEFAULT_LIFETIME)
        if isinstance(lifetime, bool) or not isinstance(lifetime, (int, float)) or lifetime <= 0:
            raise ScenarioError("scenario: 'lifetime' must be a positive number of seconds")
        self.lifetime = float(lifetime)
        journal = _optional("scenario", raw, "journal", str)
        self.journal = self.resolve(journal) if journal else None
        routes = raw.get("routes", [])
        if not isinstance(routes, list):
            raise ScenarioError("scenario: 'routes' must be a list")
        self.routes = [RouteConfig(i, r) for i, r in enumerate(routes)]
        self.tls = TlsConfig(self, raw["tls"]) if raw.get("tls") is not None else None
        self.proxy = ProxyConfig(raw["proxy"]) if raw.get("proxy") is not None else None
        # The operator's game (data centres, worlds, configuration...), read
        # by opcore.game; kept raw here.
        self.game = raw.get("game")

    def resolve(self, path):
        """A path from the scenario, taken relative to the scenario's folder."""
        return os.path.normpath(os.path.join(self.folder, path))


def load_scenario(path):
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    except OSError as e:
        raise ScenarioError(f"cannot read {path}: {e.strerror}") from None
    except ValueError as e:
        raise ScenarioError(f"{path} is not valid JSON: {e}") from None
    return Scenario(path, raw)


def _check_keys(where, raw, allowed):
    unknown = sorted(set(raw) - allowed)
    if unknown:
        raise ScenarioError(f"{where}: unknown key(s) {', '.join(unknown)}")


def _optional(where, raw, key, kind):
    value = raw.get(key)
    if value is None:
        return None
    # bool is an int in Python; keep the two apart.
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise ScenarioError(f"{where}: '{key}' must be a {kind.__name__}")
    return value

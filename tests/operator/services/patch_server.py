"""The patch server: the stateless connection's end, `POST <prefix>`.

    {"prefix": "/stateless2", "service": "patch_server",
     "private_key": "keys/server.pem",
     "certificate_lifetime": 3600,
     "unknown_session": "error",
     "messages": {"0x2f000077": {"type": "0x2f100077", "result": 0, "fields": "0a000000", "echo": true}},
     "actions": [{"on": "message", "times": 3, "status": 500}]}

Every key but prefix and service is optional. `private_key` (PEM) defaults to
the test key pair's private half in tests/fixtures/keys.

A request body is a versioned archive (tag 0x017CD2A5 version 1): the crypto
header (narrow string "3des", u32 wrapped-key length + the session key
wrapped with RSA-OAEP, u32 key length 24), then u32 length + the inner
archive padded and encrypted with 3DES in counter mode from counter 0. The
inner archive (tag 0x00651AC2 version 1) holds bool "authenticator present",
the authenticator (u32 kind, u32 flags, u32 third word; the name as a wide
string; a wide secret with flag 2; u32 length + blob with flag 4; flag 1, the
encrypted form, is refused) and u32 length + the payload: empty, or a message
envelope (tag 0x017CD2A5: u32 type, u32 service id low and high words, u32
length + the message: u8 flags, u32 context number, the message's fields).

Sessions:
- an empty payload with an authenticator the server did not issue starts a
  session ("initial"): the reply's certificate carries a new authenticator
  (kind 1, flags 0, a random token as its name) and `certificate_lifetime`;
- an empty payload with an issued token is a "renewal": a new certificate;
- a payload is a "message"; from an unknown session it gets HTTP 403
  ("unknown_session": "error") or a reply with nothing in it ("drop").
Replies to messages carry no certificate (the client keeps the one it holds).

`messages` scripts the replies by request type (numbers or "0x..." text): a
reply of `type` to the client's service 402/0x06000000 holding flags 0, the
request's context number, `result` (a signed or unsigned 32-bit value), the
request's fields after its context number when `echo` is true, then the bytes
of `fields` (hexadecimal). A type without a script gets no reply message.

`file_check` answers the file-check requests (0x2f000001) that no `messages`
script takes, with 0x2f100001 replies written at version 9:

    "file_check": {"NIMRA": {"result": 0,
                             "entries": [{"name": "a.txt", "targetDigest": "...", "size": 3, ...}],
                             "file_servers": "{base}/files/", "minimum_speed": 1000,
                             "check_stamp": "{01020304-0506-0708-090A-0B0C0D0E0F10}"},
                   "NIMRA/English": [{...first check...}, {...every later check...}]}

A key is a product, or a product, "/" and a language (matched without regard to
letter case), which wins over the product alone. Its value is one reply or a
list used in turn, the last one repeating. Every reply key is optional:
`result` (signed or unsigned 32-bit, default 0), `entries` (the fields of
each by name: name, targetDigest, size, downloadDigest, folder, forwardDigest,
keyText, knownFile, applyLast, onlyIfPresent, downloadSize; missing ones are
empty, 0 or false), `file_servers` ("{base}" becomes the operator's address),
`minimum_speed` (default 0), `check_stamp` (a GUID text, default all zeros).
A request for a product without a reply gets no reply message. Every
file-check request is decoded into the journal's `decoded.message.file_check`
{product, parameters: [[key, value], ...] in order, version}.

`data_check` answers the data-check requests (0x2f000002) that no `messages`
script takes, with 0x2f100002 replies:

    "data_check": {"NIMRA": {"result": 0, "file_servers": "{base}/data",
                             "data": "0a0b", "file_count": 2, "byte_count": 300,
                             "unlock_count": 0, "empty_count": 0, "minimum_speed": 0}}

A key is a product; its value is one reply or a list used in turn, the last
one repeating. Every reply key is optional: `result` (signed or unsigned
32-bit, default 0), `file_servers` ("{base}" becomes the operator's address),
`data` (hexadecimal; absent or null sends "no blob"), the four counts and
`minimum_speed` (default 0). A request for a product without a reply gets no
reply message. Every data-check request is decoded into the journal's
`decoded.message.data_check` {product, data (hex, or null for no blob),
version, forward} with the iteration state the blob holds as `state`
(opcore/datiter.py's decoding, identities as "0x..." text) or, for a blob
that is not one, `state_error`. Iteration files are served by a `static`
route.

A reply with `dat_iterations` (an object as tests/operator/README.md says)
computes its blob from the request's iteration state: held iterations left
out, stored ones with value 0, downloads with value = item size, records
with empty id lists; `file_count` and `byte_count` are the downloads'
count and total size (so neither they nor `data` may be given). A request
without a readable state gets no blob and zero counts. `file_servers`
points at the `static` route that serves the items under their item names.

`actions` change the next replies: tried in order, a request gets the first
action whose `on` ("initial", "renewal", "message", "any"; default "any") and
optional `type` (of a message) match and whose `times` (default: always) are
not used up. An action may give
  "status": N               HTTP N with a text body instead of a reply,
  "empty_body": true        HTTP 200 with an empty body,
  "garbage": true           HTTP 200 with random bytes of the reply's length,
  "no_certificate": true    no certificate in the reply,
  "certificate_lifetime": N this reply's certificate lives N seconds,
  "no_message": true        no message in the reply,
  "service_id": [low, high] the reply message goes to this service id,
  "out_of_band": status     the reply message is the out-of-band connection
                            result (type 0x20000001) carrying this status.

The reply plaintext is a versioned archive ('Core' 2): u32 length + the
certificate archive ('Core' 2: u32 seconds to expiry, bool true, the
authenticator), u32 length + the message envelope archive ('Core' 2), each
possibly empty; padded and encrypted with the request's key from counter 0,
sent as application/octet-stream.

What the server decoded goes into the request's journal line as `decoded`:
kind, cipher, wrapped_key_length, key_length, key_id (a digest of the session
key, to tell keys apart), inner_hex (the decrypted inner archive), versions,
authenticator {kind, flags, third, name, secret, blob_hex}, payload_length,
message {type, service, flags, context, fields_hex}, reply {certificate
{token, lifetime}, message {type, service, result}, action}, or error.
"""

import hashlib
import os
import secrets
import threading

from opcore import archive
from opcore import datacheck
from opcore import datiter
from opcore import filecheck
from opcore import patchcrypto
from opcore.messages import Response, text_response
from opcore.scenario import ScenarioError

OPTIONS = {"private_key", "certificate_lifetime", "unknown_session", "messages", "actions", "file_check",
           "data_check"}

TAG_ENVELOPE = 0x017CD2A5  # the string hash of "OEMinimalEnvelope"
TAG_REQUEST = 0x00651AC2  # the string hash of "OEStatelessServer"
CLIENT_SERVICE = (402, 0x06000000)
SERVER_SERVICE = (401, 0x06000000)
OUT_OF_BAND_TYPE = 0x20000001
DEFAULT_LIFETIME = 3600
_ACTION_KEYS = {"on", "type", "times", "status", "empty_body", "garbage", "no_certificate",
                "certificate_lifetime", "no_message", "service_id", "out_of_band", "comment"}
_SCRIPT_KEYS = {"type", "result", "fields", "echo", "comment"}
_FILE_CHECK_KEYS = {"result", "entries", "file_servers", "minimum_speed", "check_stamp", "comment"}
_DATA_CHECK_KEYS = {"result", "file_servers", "data", "file_count", "byte_count", "unlock_count",
                    "empty_count", "minimum_speed", "dat_iterations", "comment"}
_DEFAULT_KEY = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "fixtures", "keys", "patch_server_test_private.pem")


class DecodeError(Exception):
    """A request the server cannot read; it gets a 400."""


def create(route, context):
    options = route.options
    where = route.where
    key_path = options.get("private_key")
    if key_path is not None and not isinstance(key_path, str):
        raise ScenarioError(f"{where}: 'private_key' must name a PEM file")
    key_path = context.resolve(key_path) if key_path else _DEFAULT_KEY
    try:
        private_key = patchcrypto.load_private_key(key_path)
    except (OSError, ValueError) as e:
        raise ScenarioError(f"{where}: cannot load the private key {key_path}: {e}") from None
    lifetime = _number(where, "certificate_lifetime", options.get("certificate_lifetime", DEFAULT_LIFETIME))
    unknown = options.get("unknown_session", "error")
    if unknown not in ("error", "drop"):
        raise ScenarioError(f"{where}: 'unknown_session' must be \"error\" or \"drop\"")
    scripts = {}
    raw_scripts = options.get("messages", {})
    if not isinstance(raw_scripts, dict):
        raise ScenarioError(f"{where}: 'messages' must map message types to replies")
    for name, script in raw_scripts.items():
        scripts[_u32(where, "messages", name)] = _Script(f"{where}.messages[{name}]", script)
    raw_actions = options.get("actions", [])
    if not isinstance(raw_actions, list):
        raise ScenarioError(f"{where}: 'actions' must be a list")
    actions = [_Action(i, f"{where}.actions[{i}]", a) for i, a in enumerate(raw_actions)]
    raw_checks = options.get("file_check", {})
    if not isinstance(raw_checks, dict):
        raise ScenarioError(f"{where}: 'file_check' must map products to replies")
    checks = {}
    for key, value in raw_checks.items():
        product, _, language = key.partition("/")
        replies = value if isinstance(value, list) else [value]
        if not replies:
            raise ScenarioError(f"{where}.file_check[{key}]: an empty list of replies")
        checks[(product, language.lower() if language else None)] = [
            _FileCheckReply(f"{where}.file_check[{key}][{i}]", r) for i, r in enumerate(replies)]
    raw_data = options.get("data_check", {})
    if not isinstance(raw_data, dict):
        raise ScenarioError(f"{where}: 'data_check' must map products to replies")
    data_checks = {}
    for key, value in raw_data.items():
        replies = value if isinstance(value, list) else [value]
        if not replies:
            raise ScenarioError(f"{where}.data_check[{key}]: an empty list of replies")
        data_checks[key] = [_DataCheckReply(f"{where}.data_check[{key}][{i}]", r, context.resolve)
                            for i, r in enumerate(replies)]
    return PatchServer(route.prefix, private_key, lifetime, unknown, scripts, actions, checks, data_checks)


def _u32(where, key, value):
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise ScenarioError(f"{where}: '{key}' value {value!r} is not a number") from None
    if isinstance(value, bool) or not isinstance(value, int) or not -0x80000000 <= value <= 0xFFFFFFFF:
        raise ScenarioError(f"{where}: '{key}' must be a 32-bit number")
    return value & 0xFFFFFFFF


def _number(where, key, value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise ScenarioError(f"{where}: '{key}' must be a number of seconds")
    return value


def _check_object(where, raw, keys, what):
    if not isinstance(raw, dict):
        raise ScenarioError(f"{where}: {what} must be an object")
    unknown = sorted(set(raw) - keys)
    if unknown:
        raise ScenarioError(f"{where}: unknown key(s) {', '.join(unknown)}")


class _Script:
    def __init__(self, where, raw):
        _check_object(where, raw, _SCRIPT_KEYS, "a reply script")
        if "type" not in raw:
            raise ScenarioError(f"{where}: 'type' names the reply's message type")
        self.type = _u32(where, "type", raw["type"])
        self.result = _u32(where, "result", raw.get("result", 0))
        self.echo = bool(raw.get("echo", False))
        try:
            self.fields = bytes.fromhex(raw.get("fields", ""))
        except (TypeError, ValueError):
            raise ScenarioError(f"{where}: 'fields' must be hexadecimal text") from None


class _FileCheckReply:
    def __init__(self, where, raw):
        _check_object(where, raw, _FILE_CHECK_KEYS, "a file-check reply")
        self.result = _u32(where, "result", raw.get("result", 0))
        entries = raw.get("entries", [])
        if not isinstance(entries, list):
            raise ScenarioError(f"{where}: 'entries' must be a list")
        try:
            self.entries = [filecheck.entry(**e) for e in entries]
        except (TypeError, ValueError) as e:
            raise ScenarioError(f"{where}: {e}") from None
        self.file_servers = raw.get("file_servers", "")
        if not isinstance(self.file_servers, str):
            raise ScenarioError(f"{where}: 'file_servers' must be text")
        self.minimum_speed = _u32(where, "minimum_speed", raw.get("minimum_speed", 0))
        stamp = raw.get("check_stamp", "{00000000-0000-0000-0000-000000000000}")
        try:
            self.check_stamp = filecheck.guid_bytes(stamp)
        except (TypeError, ValueError):
            raise ScenarioError(f"{where}: 'check_stamp' must be a GUID text") from None

    def fields(self, base_url):
        return filecheck.write_reply_fields(self.result, self.entries,
                                            self.file_servers.replace("{base}", base_url),
                                            self.minimum_speed, self.check_stamp)


class _DataCheckReply:
    def __init__(self, where, raw, resolve):
        _check_object(where, raw, _DATA_CHECK_KEYS, "a data-check reply")
        self.answer = None
        if "dat_iterations" in raw:
            computed = sorted({"data", "file_count", "byte_count"} & set(raw))
            if computed:
                raise ScenarioError(f"{where}: {', '.join(computed)} come from 'dat_iterations'")
            try:
                self.answer = datiter.parse_answer(raw["dat_iterations"], resolve)
            except ValueError as e:
                raise ScenarioError(f"{where}.{e}") from None
        self.result = _u32(where, "result", raw.get("result", 0))
        self.file_servers = raw.get("file_servers", "")
        if not isinstance(self.file_servers, str):
            raise ScenarioError(f"{where}: 'file_servers' must be text")
        data = raw.get("data")
        try:
            self.data = bytes.fromhex(data) if data is not None else None
        except (TypeError, ValueError):
            raise ScenarioError(f"{where}: 'data' must be hexadecimal text") from None
        self.counts = [_u32(where, key, raw.get(key, 0))
                       for key in ("file_count", "byte_count", "unlock_count", "empty_count", "minimum_speed")]

    def fields(self, base_url, state):
        """The reply's fields; under `dat_iterations` the blob and the file
        and byte counts answer `state` (the request's blob; one that cannot
        be read gets no blob and zero counts)."""
        data, counts = self.data, list(self.counts)
        if self.answer is not None:
            data, counts[0], counts[1] = None, 0, 0
            if state is not None:
                try:
                    data, plan = datiter.answer_state(state, self.answer)
                    counts[0], counts[1] = plan["file_count"], plan["byte_count"] & 0xFFFFFFFF
                except archive.ArchiveError:
                    pass
        return datacheck.write_reply_fields(self.result, self.file_servers.replace("{base}", base_url), data,
                                            *counts)


class _Action:
    def __init__(self, index, where, raw):
        _check_object(where, raw, _ACTION_KEYS, "an action")
        self.index = index
        self.on = raw.get("on", "any")
        if self.on not in ("initial", "renewal", "message", "any"):
            raise ScenarioError(f"{where}: 'on' must be initial, renewal, message or any")
        self.type = _u32(where, "type", raw["type"]) if "type" in raw else None
        self.times = raw.get("times")
        if self.times is not None and (isinstance(self.times, bool) or not isinstance(self.times, int)
                                       or self.times < 1):
            raise ScenarioError(f"{where}: 'times' must be at least 1")
        self.status = raw.get("status")
        if self.status is not None and (not isinstance(self.status, int) or not 200 <= self.status <= 599):
            raise ScenarioError(f"{where}: 'status' must be between 200 and 599")
        self.empty_body = bool(raw.get("empty_body", False))
        self.garbage = bool(raw.get("garbage", False))
        self.no_certificate = bool(raw.get("no_certificate", False))
        self.lifetime = (_number(where, "certificate_lifetime", raw["certificate_lifetime"])
                         if "certificate_lifetime" in raw else None)
        self.no_message = bool(raw.get("no_message", False))
        service = raw.get("service_id")
        if service is not None:
            if not isinstance(service, list) or len(service) != 2:
                raise ScenarioError(f"{where}: 'service_id' must be [low, high]")
            service = (_u32(where, "service_id", service[0]), _u32(where, "service_id", service[1]))
        self.service_id = service
        self.out_of_band = _u32(where, "out_of_band", raw["out_of_band"]) if "out_of_band" in raw else None
        self.seen = 0

    def matches(self, kind, message_type):
        if self.on not in ("any", kind):
            return False
        if self.type is not None and self.type != message_type:
            return False
        return self.times is None or self.seen < self.times


class PatchServer:
    def __init__(self, prefix, private_key, lifetime, unknown_session, scripts, actions, checks=None,
                 data_checks=None):
        self._path = prefix.rstrip("/") or "/"
        self._key = private_key
        self._lifetime = lifetime
        self._unknown = unknown_session
        self._scripts = scripts
        self._actions = actions
        self._lock = threading.Lock()  # guards the sessions and the actions' counts
        self._sessions = set()
        self._checks = checks or {}
        self._check_turns = {}  # key of _checks -> replies given
        self._data_checks = data_checks or {}
        self._data_turns = {}  # product -> data-check replies given

    def handle(self, request):
        if request.path != self._path:
            return text_response(404, f"not found: {request.path}\n")
        if request.method != "POST":
            return text_response(405, "only POST\n", [("Allow", "POST")])
        decoded = {}
        request.decoded = decoded
        try:
            key, auth, message = self._decode(request.body, decoded)
        except (DecodeError, archive.ArchiveError, patchcrypto.CryptoError) as e:
            decoded["error"] = str(e)
            return text_response(400, f"cannot read the request: {e}\n")

        with self._lock:
            known = auth is not None and auth["kind"] == 1 and auth["name"] in self._sessions
            if message is None:
                kind = "renewal" if known else "initial"
            else:
                kind = "message" if known else "unknown_session"
            decoded["kind"] = kind
            action = self._pick_action(kind, message["type"] if message else None)
            reply = {"action": action.index if action else None}
            decoded["reply"] = reply
            if action is not None and action.status is not None:
                return text_response(action.status, f"injected status {action.status}\n")
            if action is not None and action.empty_body:
                return Response(200, [("Content-Type", "application/octet-stream")], b"")
            if kind == "unknown_session" and self._unknown == "error":
                return text_response(403, "no such session\n")
            certificate = b""
            reply["certificate"] = None
            if kind in ("initial", "renewal") and not (action and action.no_certificate):
                token = secrets.token_hex(8)
                lifetime = action.lifetime if action and action.lifetime is not None else self._lifetime
                self._sessions.add(token)
                certificate = _certificate(token, lifetime)
                reply["certificate"] = {"token": token, "lifetime": lifetime}

        envelope = b""
        reply["message"] = None
        reply_message = None
        if action is not None and action.out_of_band is not None:
            reply_message = (OUT_OF_BAND_TYPE, action.out_of_band,
                             archive.Writer().u8(0).u32(action.out_of_band).bytes())
        elif kind == "message" and not (action and action.no_message):
            reply_message = self._scripted_reply(message)
            if reply_message is None:
                reply_message = self._file_check_reply(message, request.base_url)
            if reply_message is None:
                reply_message = self._data_check_reply(message, request.base_url)
        if reply_message is not None:
            message_type, result, body = reply_message
            service = action.service_id if action and action.service_id else CLIENT_SERVICE
            fields = archive.Writer().u32(message_type).u32(service[0]).u32(service[1]).buffer(body).bytes()
            envelope = archive.write_versioned(fields, [(archive.CORE_TAG, 2)])
            reply["message"] = {"type": message_type, "service": list(service), "result": result}

        plain = archive.write_versioned(archive.Writer().buffer(certificate).buffer(envelope).bytes(),
                                        [(archive.CORE_TAG, 2)])
        body = patchcrypto.crypt(key, patchcrypto.pad(plain))
        if action is not None and action.garbage:
            body = os.urandom(len(body))
        return Response(200, [("Content-Type", "application/octet-stream")], body)

    def _pick_action(self, kind, message_type):
        for action in self._actions:
            if action.matches(kind, message_type):
                action.seen += 1
                return action
        return None

    def _scripted_reply(self, message):
        """(type, result, message bytes) of the script for the message's type,
        or None when there is none."""
        script = self._scripts.get(message["type"])
        if script is None:
            return None
        body = archive.Writer().u8(0).u32(message["context"]).u32(script.result).bytes()
        if script.echo:
            body += bytes.fromhex(message["fields_hex"])
        return script.type, script.result, body + script.fields

    def _file_check_reply(self, message, base_url):
        """(type, result, message bytes) from `file_check`, or None."""
        request = message.get("file_check")
        if message["type"] != filecheck.REQUEST_TYPE or not isinstance(request, dict):
            return None
        language = None
        for key, value in request["parameters"]:
            if key == "language":
                language = value.lower()
        key = (request["product"], language)
        if key not in self._checks:
            key = (request["product"], None)
        if key not in self._checks:
            return None
        with self._lock:
            turn = self._check_turns.get(key, 0)
            self._check_turns[key] = turn + 1
        replies = self._checks[key]
        script = replies[min(turn, len(replies) - 1)]
        body = archive.Writer().u8(0).u32(message["context"]).bytes() + script.fields(base_url)
        return filecheck.REPLY_TYPE, script.result, body

    def _data_check_reply(self, message, base_url):
        """(type, result, message bytes) from `data_check`, or None."""
        request = message.get("data_check")
        if message["type"] != datacheck.REQUEST_TYPE or not isinstance(request, dict):
            return None
        replies = self._data_checks.get(request.get("product"))
        if not replies:
            return None
        with self._lock:
            turn = self._data_turns.get(request["product"], 0)
            self._data_turns[request["product"]] = turn + 1
        script = replies[min(turn, len(replies) - 1)]
        state = bytes.fromhex(request["data"]) if request.get("data") is not None else None
        body = archive.Writer().u8(0).u32(message["context"]).bytes() + script.fields(base_url, state)
        return datacheck.REPLY_TYPE, script.result, body

    def _decode(self, body, decoded):
        """(session key, authenticator or None, message or None) of a request
        body; fills `decoded` as it goes."""
        reader, versions = archive.read_versioned(body)
        if versions.get(TAG_ENVELOPE) != 1:
            raise DecodeError("the request does not declare the envelope's version 1")
        cipher = reader.string()
        decoded["cipher"] = cipher.decode("latin-1")
        if cipher != b"3des":
            raise DecodeError(f"unknown cipher {cipher!r}")
        wrapped = reader.buffer()
        decoded["wrapped_key_length"] = len(wrapped)
        key = patchcrypto.unwrap_key(self._key, wrapped)
        key_length = reader.u32()
        decoded["key_length"] = key_length
        if key_length != len(key) or key_length != 24:
            raise DecodeError(f"key length {key_length} for a key of {len(key)} bytes")
        decoded["key_id"] = hashlib.sha256(key).hexdigest()[:16]
        encrypted = reader.buffer()
        reader.finish()

        inner = patchcrypto.unpad(patchcrypto.crypt(key, encrypted))
        decoded["inner_hex"] = inner.hex()
        fields, versions = archive.read_versioned(inner)
        decoded["versions"] = {f"0x{tag:08x}": version for tag, version in versions.items()}
        if versions.get(TAG_REQUEST) != 1:
            raise DecodeError("the inner archive does not declare its version 1")
        auth = _read_authenticator(fields) if fields.boolean() else None
        decoded["authenticator"] = auth
        payload = fields.buffer()
        fields.finish()
        decoded["payload_length"] = len(payload)
        message = _read_envelope(payload) if payload else None
        decoded["message"] = message
        return key, auth, message


def _read_authenticator(reader):
    auth = {"kind": reader.u32(), "flags": reader.u32(), "third": reader.u32()}
    if auth["flags"] & 1:
        raise DecodeError("an encrypted authenticator cannot be read here")
    auth["name"] = reader.wstring()
    auth["secret"] = reader.wstring() if auth["flags"] & 2 else None
    auth["blob_hex"] = reader.buffer().hex() if auth["flags"] & 4 else None
    return auth


def _read_envelope(payload):
    reader, versions = archive.read_versioned(payload)
    if versions.get(TAG_ENVELOPE) != 1:
        raise DecodeError("the message envelope does not declare its version 1")
    message_type = reader.u32()
    service = [reader.u32(), reader.u32()]
    body = archive.Reader(reader.buffer())
    reader.finish()
    if tuple(service) != SERVER_SERVICE:
        raise DecodeError(f"a message for service {service}")
    flags = body.u8()
    context = body.u32()
    fields = body.take(body.remaining())
    message = {"type": message_type, "service": service, "flags": flags, "context": context,
               "fields_hex": fields.hex()}
    if message_type == filecheck.REQUEST_TYPE:
        try:
            message["file_check"] = filecheck.read_request_fields(archive.Reader(fields))
        except archive.ArchiveError as e:
            message["file_check"] = {"error": str(e)}
    elif message_type == datacheck.REQUEST_TYPE:
        try:
            message["data_check"] = datacheck.read_request_fields(archive.Reader(fields))
        except archive.ArchiveError as e:
            message["data_check"] = {"error": str(e)}
        else:
            _decode_state(message["data_check"])
    return message


def _decode_state(request):
    """Adds the iteration state the request's blob holds (`state`), or why it
    cannot be read (`state_error`)."""
    if request["data"] is None:
        return
    try:
        request["state"] = datiter.journal_state(datiter.decode_state(bytes.fromhex(request["data"])))
    except archive.ArchiveError as e:
        request["state_error"] = str(e)


def _certificate(token, lifetime):
    fields = (archive.Writer().u32(lifetime).boolean(True)
              .u32(1).u32(0).u32(0).wstring(token).bytes())
    return archive.write_versioned(fields, [(archive.CORE_TAG, 2)])

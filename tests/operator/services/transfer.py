"""The character-transfer service: SOAP 1.1 over POST, answering from the
scenario's game.transfer.

    {"prefix": "/CorvaneTransferService.svc", "service": "transfer"}

The operation is told apart by the SOAPAction header: a quoted URI ending in
"CorvaneTransferService/<operation>". Values are read from the body by local
name, whatever prefixes the request uses. Replies are SOAP 1.1 envelopes with
the prefix "s"; the response wrappers are in the service namespace and the
data elements carry prefixes of their own, so a client must match local
names. Every value from the scenario goes out as the exact text written
(escaped as XML text); null leaves its element out.

  GetTransferConfiguration  Configuration holding `configuration`: as escaped
                            text, or split over `configuration_sections`
                            CDATA sections
  GetAllCharacters          HasError and, for the requested Subscription, one
                            CharactersOnShard per entry of
                            `characters[subscription]`: Shard/Name,
                            HasAccountData, Character{Name, Iid, Deleted,
                            SavedTimestamp}
  GetPointBalance           HasError, PointBalance, TokenBalance,
                            AccountEmailAddress
  Migrate                   HasError, SuccessfullyQueued

`raw[operation]` is sent as the whole body in place of the generated reply
(malformed XML, an empty reply). Another operation gets a SOAP fault with
HTTP 500, as does a body that is not a SOAP envelope; a method other than
POST gets 405. The journal's `decoded` holds the operation and the values
read (see README.md).
"""

from xml.sax.saxutils import escape

from opcore import soap
from opcore.game import _check_keys as _check
from opcore.messages import Response
from opcore.scenario import ScenarioError, document_text

OPTIONS = set()

SERVICE_NAMESPACE = "http://www.nimra.example/"
DATA_NAMESPACE = "http://www.nimra.example/Platform/Corvane/DataContracts"
ENTITY_NAMESPACE = "http://www.nimra.example/2004/07/Corvane.Xfs.Logic.Entities"
ACTION_MARK = "CorvaneTransferService/"
OPERATIONS = ("GetTransferConfiguration", "GetAllCharacters", "GetPointBalance", "Migrate")

_KEYS = {"configuration", "configuration_sections", "characters", "characters_has_error", "point_balance",
         "migrate", "raw", "comment"}
_WORLD_KEYS = {"shard", "has_account_data", "characters", "comment"}
_CHARACTER_FIELDS = [("name", "Name"), ("iid", "Iid"), ("deleted", "Deleted"), ("saved", "SavedTimestamp")]
_BALANCE_FIELDS = [("has_error", "HasError"), ("points", "PointBalance"), ("tokens", "TokenBalance"),
                   ("email", "AccountEmailAddress")]
_MIGRATE_FIELDS = [("has_error", "HasError"), ("queued", "SuccessfullyQueued")]
_BALANCE_DEFAULTS = {"has_error": "false", "points": "0", "tokens": "0", "email": None}
_MIGRATE_DEFAULTS = {"has_error": "false", "queued": "true"}


def _value(where, raw, key, default=None):
    """A text sent exactly as written, or None (element left out)."""
    value = raw.get(key, default)
    if value is not None and not isinstance(value, str):
        raise ScenarioError(f"{where}: '{key}' must be a string or null")
    return value


def _fields(where, raw, fields, defaults):
    _check(where, raw, {key for key, _ in fields} | {"comment"})
    return [(element, _value(where, raw, key, defaults.get(key))) for key, element in fields]


def _element(name, value, prefix="a"):
    if value is None:
        return ""
    return f"<{prefix}:{name}>{escape(value)}</{prefix}:{name}>"


class TransferData:
    """game.transfer, checked once when the operator starts."""

    def __init__(self, raw):
        where = "game.transfer"
        raw = {} if raw is None else raw
        _check(where, raw, _KEYS)
        configuration = raw.get("configuration", "")
        self.configuration = (None if configuration is None
                              else document_text(where, "configuration", configuration))
        sections = raw.get("configuration_sections", 0)
        if not isinstance(sections, int) or isinstance(sections, bool) or sections < 0:
            raise ScenarioError(f"{where}: 'configuration_sections' must be a number from 0")
        self.sections = sections
        self.characters_has_error = _value(where, raw, "characters_has_error", "false")
        characters = raw.get("characters", {})
        if not isinstance(characters, dict):
            raise ScenarioError(f"{where}: 'characters' must be an object of subscription: worlds")
        self.characters = {sub: self._worlds(f"{where}.characters.{sub}", worlds)
                           for sub, worlds in characters.items()}
        self.balance = _fields(f"{where}.point_balance", raw.get("point_balance", {}), _BALANCE_FIELDS,
                               _BALANCE_DEFAULTS)
        self.migrate = _fields(f"{where}.migrate", raw.get("migrate", {}), _MIGRATE_FIELDS, _MIGRATE_DEFAULTS)
        bodies = raw.get("raw", {})
        if not isinstance(bodies, dict) or not all(isinstance(v, str) for v in bodies.values()):
            raise ScenarioError(f"{where}: 'raw' must be an object of operation: text")
        unknown = sorted(set(bodies) - set(OPERATIONS))
        if unknown:
            raise ScenarioError(f"{where}.raw: unknown operation(s) {', '.join(unknown)}")
        self.raw = bodies

    @staticmethod
    def _worlds(where, worlds):
        if not isinstance(worlds, list):
            raise ScenarioError(f"{where}: must be a list")
        result = []
        for i, world in enumerate(worlds):
            at = f"{where}[{i}]"
            _check(at, world, _WORLD_KEYS)
            characters = world.get("characters", [])
            if not isinstance(characters, list):
                raise ScenarioError(f"{at}: 'characters' must be a list")
            result.append({
                "shard": _value(at, world, "shard"),
                "has_account_data": _value(at, world, "has_account_data", "false"),
                "characters": [_fields(f"{at}.characters[{j}]", c, _CHARACTER_FIELDS, {})
                               for j, c in enumerate(characters)],
            })
        return result


def create(route, context):
    game = context.require_game(route)
    return TransferService(TransferData(game.transfer))


def _descendant(element, name):
    """The first element below `element` (or itself) with local name `name`."""
    for found in element.iter():
        if soap.local_name(found.tag) == name:
            return found
    return None


def _text(element, name):
    found = _descendant(element, name) if element is not None else None
    return None if found is None else (found.text or "")


def _child(element, name):
    if element is None:
        return None
    for child in element:
        if soap.local_name(child.tag) == name:
            return child
    return None


def _operation(action):
    """The operation a quoted SOAPAction names, or None."""
    if action is None or len(action) < 2 or not action.startswith('"') or not action.endswith('"'):
        return None
    uri = action[1:-1]
    if ACTION_MARK not in uri:
        return None
    return uri.rsplit(ACTION_MARK, 1)[1]


def _cdata(text, sections):
    """`text` split over `sections` CDATA sections (a "]]>" inside is split
    across two sections, as it must be)."""
    size = max(1, -(-len(text) // sections))
    pieces = [text[i:i + size] for i in range(0, len(text), size)] or [""]
    pieces += [""] * (sections - len(pieces))
    return "".join("<![CDATA[" + piece.replace("]]>", "]]]]><![CDATA[>") + "]]>" for piece in pieces)


def _response(operation, content):
    return soap.reply(
        f'<{operation}Response xmlns="{SERVICE_NAMESPACE}"><{operation}Result xmlns:a="{DATA_NAMESPACE}" '
        f'xmlns:b="{ENTITY_NAMESPACE}">{content}</{operation}Result></{operation}Response>', prefix="s")


class TransferService:
    def __init__(self, data):
        self._data = data

    def handle(self, request):
        action, element = soap.read_post(request)
        if isinstance(element, Response):
            return element
        operation = _operation(action)
        if operation not in OPERATIONS:
            request.decoded = {"operation": operation}
            return soap.fault(f"unknown operation in SOAPAction {action}")
        request.decoded = self._decode(operation, element)
        if operation in self._data.raw:
            return Response(200, [("Content-Type", "text/xml; charset=utf-8")],
                            self._data.raw[operation].encode("utf-8"))
        return getattr(self, "_" + operation)(request.decoded)

    @staticmethod
    def _decode(operation, element):
        decoded = {"operation": operation}
        if operation == "GetAllCharacters":
            decoded["subscription"] = _text(element, "Subscription")
        elif operation == "GetPointBalance":
            decoded["key"] = _text(element, "SubscriptionKey")
        elif operation == "Migrate":
            order = _descendant(element, "request")
            order = element if order is None else order
            for key, name in (("account", "Account"), ("ticket", "GlsTicket"), ("language", "Language"),
                              ("source", "SourceShard"), ("subscription", "Subscription"),
                              ("target", "TargetShard")):
                found = _child(order, name)
                decoded[key] = None if found is None else (found.text or "")
            items = _child(order, "TransferItems")
            flag = _child(items, "Account")
            decoded["account_data"] = None if flag is None else (flag.text or "")
            characters = _child(items, "Characters")
            decoded["iids"] = [] if characters is None else [
                child.text or "" for child in characters if soap.local_name(child.tag) == "string"]
        return decoded

    def _GetTransferConfiguration(self, decoded):
        text = self._data.configuration
        body = _cdata(text, self._data.sections) if self._data.sections else escape(text)
        return _response("GetTransferConfiguration", f"<a:Configuration>{body}</a:Configuration>")

    def _GetAllCharacters(self, decoded):
        worlds = []
        for world in self._data.characters.get(decoded["subscription"], []):
            shard = "" if world["shard"] is None else f"<b:Shard>{_element('Name', world['shard'], 'b')}</b:Shard>"
            characters = "".join(
                "<b:Character>" + "".join(_element(name, value, "b") for name, value in fields) + "</b:Character>"
                for fields in world["characters"])
            worlds.append(f"<b:CharactersOnShard>{shard}"
                          f"{_element('HasAccountData', world['has_account_data'], 'b')}"
                          f"<b:Characters>{characters}</b:Characters></b:CharactersOnShard>")
        content = _element("HasError", self._data.characters_has_error) + \
            "<a:Characters>" + "".join(worlds) + "</a:Characters>"
        return _response("GetAllCharacters", content)

    def _GetPointBalance(self, decoded):
        return _response("GetPointBalance", "".join(_element(n, v) for n, v in self._data.balance))

    def _Migrate(self, decoded):
        return _response("Migrate", "".join(_element(n, v) for n, v in self._data.migrate))

"""The operator's game: the scenario's "game" section, which the game
services (data centre, world status, launcher configuration, login, and later
the login queue) answer from. README.md describes its keys.

Texts in the section may hold "{base}" (the operator's address on the
listener that took the request), "{http_base}" and "{https_base}"; the
services fill them in when they reply (see ServiceContext.expand).
"""

import threading
import urllib.parse

from .scenario import ScenarioError, document_text

DEFAULT_NAMESPACE = "http://www.nimra.example/SE/GLS"
# The product token the test accounts' subscriptions carry; the default world
# status lets it in, since a world whose allow list is empty is closed to
# every account.
DEFAULT_PRODUCT_TOKEN = "NIMRA_TEST_PRODUCT"

# The children of a status document, in the order the operator writes them,
# with their kinds: text, flag (true/false), hex (a number written in
# hexadecimal), number, and lists with their separators.
STATUS_FIELDS = [
    ("queuenames", "text"),
    ("logintiers", "text"),
    ("name", "text"),
    ("logintierlastnumbers", "text"),
    ("world_full", "flag"),
    ("nowservingqueuenumber", "hex"),
    ("loginservers", ";"),
    ("logintiermultipliers", "text"),
    ("queueurls", ";"),
    ("wait_hint", "number"),
    ("lastassignedqueuenumber", "hex"),
    ("farmid", "text"),
    ("allow_admin_role", ","),
    ("allow_billing_role", ","),
    ("deny_admin_role", ","),
    ("deny_billing_role", ","),
    ("world_requiresubscription", "flag"),
    ("we_server_legendary_active", "flag"),
]
_STATUS_KINDS = dict(STATUS_FIELDS)

DEFAULT_STATUS = {
    "world_full": False,
    "nowservingqueuenumber": 0,
    "loginservers": ["127.0.0.1:9000"],
    "queueurls": [],
    "wait_hint": 0,
    "lastassignedqueuenumber": 0,
    "allow_billing_role": [DEFAULT_PRODUCT_TOKEN],
    "world_requiresubscription": False,
    "we_server_legendary_active": False,
}

_GAME_KEYS = {"namespace", "name", "datacenters", "status_defaults", "launcher_config", "accounts", "login_queue",
              "transfer", "comment"}
_ACCOUNT_KEYS = {"user", "password", "tickets", "subscriptions", "reply_prefix", "comment"}
# The children of a GameSubscription in the order the login service writes
# them: (scenario key, element name, kind); a token list holds "string"
# elements.
SUBSCRIPTION_FIELDS = [
    ("game", "Game", "text"),
    ("name", "Name", "text"),
    ("description", "Description", "text"),
    ("product_tokens", "ProductTokens", "tokens"),
    ("customer_service_tokens", "CustomerServiceTokens", "tokens"),
    ("status", "Status", "text"),
    ("expiration_date", "ExpirationDate", "text"),
    ("next_billing_date", "NextBillingDate", "text"),
    ("pending_cancel_date", "PendingCancelDate", "text"),
    ("auto_renew", "AutoRenew", "text"),
    ("billing_system_time", "BillingSystemTime", "text"),
    ("additional_info", "AdditionalInfo", "text"),
]
_SUBSCRIPTION_KEYS = {key for key, _, _ in SUBSCRIPTION_FIELDS} | {"comment"}
_DATACENTER_KEYS = {"name", "auth_server", "patch_server", "launcher_configuration_server", "worlds",
                    "extra_xml", "comment"}
_WORLD_KEYS = {"name", "login_server_url", "chat_server_url", "status_server_url", "order", "language",
               "status", "status_sequence", "status_document", "extra_xml", "comment"}


def _check_keys(where, raw, allowed):
    if not isinstance(raw, dict):
        raise ScenarioError(f"{where}: must be an object")
    unknown = sorted(set(raw) - allowed)
    if unknown:
        raise ScenarioError(f"{where}: unknown key(s) {', '.join(unknown)}")


def _text(where, raw, key, default=""):
    value = raw.get(key, default)
    if not isinstance(value, str):
        raise ScenarioError(f"{where}: '{key}' must be a string")
    return value


def plain_world_name(full):
    """The name without a "[qualifiers]" part, as the status route knows it."""
    start = full.find("[")
    end = full.find("]", start + 1) if start >= 0 else -1
    if end < 0:
        return full.strip()
    return " ".join((full[:start] + full[end + 1:]).split())


def _status_value(where, key, value):
    """A status field as the document's text; None leaves the element out."""
    kind = _STATUS_KINDS.get(key)
    if kind is None:
        raise ScenarioError(f"{where}: '{key}' is not a status field")
    if value is None or isinstance(value, str):
        return value  # a string goes out exactly as written
    if kind == "flag" and isinstance(value, bool):
        return "true" if value else "false"
    if kind == "hex" and isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** 32:
        return format(value, "X")
    if kind == "number" and isinstance(value, (int, float)) and not isinstance(value, bool):
        return repr(value)
    if kind in (";", ",") and isinstance(value, list) and all(isinstance(v, str) for v in value):
        return kind.join(value)
    raise ScenarioError(f"{where}: '{key}' has a value of the wrong kind")


def _status(where, raw):
    _check_keys(where, raw, set(_STATUS_KINDS))
    return {key: _status_value(where, key, value) for key, value in raw.items()}


class World:
    def __init__(self, where, raw, status_defaults):
        _check_keys(where, raw, _WORLD_KEYS)
        self.name = _text(where, raw, "name")  # may carry "[qualifiers]"
        if not self.name:
            raise ScenarioError(f"{where}: 'name' must not be empty")
        self.plain_name = plain_world_name(self.name)
        self.login_server_url = _text(where, raw, "login_server_url")
        self.chat_server_url = _text(where, raw, "chat_server_url")
        self.status_server_url = _text(
            where, raw, "status_server_url", "{base}/status/" + urllib.parse.quote(self.plain_name))
        order = raw.get("order", 0)
        if not isinstance(order, (int, str)) or isinstance(order, bool):
            raise ScenarioError(f"{where}: 'order' must be a number or a string")
        self.order = str(order)
        self.language = _text(where, raw, "language", "EN")
        self.extra_xml = _text(where, raw, "extra_xml")
        self.status = dict(status_defaults)
        self.status["name"] = self.plain_name
        self.status.update(_status(f"{where}.status", raw.get("status", {})))
        sequence = raw.get("status_sequence", [])
        if not isinstance(sequence, list):
            raise ScenarioError(f"{where}: 'status_sequence' must be a list")
        self.status_sequence = [_status(f"{where}.status_sequence[{i}]", entry)
                                for i, entry in enumerate(sequence)]
        self._status_step = 0
        self._status_lock = threading.Lock()
        document = raw.get("status_document")
        if document is not None:
            document = document_text(where, "status_document", document)
        self.status_document = document  # sent as it stands in place of the generated one


    def next_status(self):
        """The status of the next status reply and its step (0 first): the
        next entry of `status_sequence` laid over `status`, the last entry
        repeating; `status` itself (step None) without a sequence."""
        if not self.status_sequence:
            return self.status, None
        with self._status_lock:
            step = self._status_step
            self._status_step += 1
        status = dict(self.status)
        status.update(self.status_sequence[min(step, len(self.status_sequence) - 1)])
        return status, step


class DataCenter:
    def __init__(self, where, raw, status_defaults):
        _check_keys(where, raw, _DATACENTER_KEYS)
        self.name = _text(where, raw, "name")
        self.auth_server = _text(where, raw, "auth_server", "{base}/GLS.AuthServer/Service.asmx")
        self.patch_server = _text(where, raw, "patch_server", "127.0.0.1:6015")
        self.launcher_configuration_server = _text(
            where, raw, "launcher_configuration_server", "{base}/config/launcher.config")
        self.extra_xml = _text(where, raw, "extra_xml")
        worlds = raw.get("worlds", [])
        if not isinstance(worlds, list):
            raise ScenarioError(f"{where}: 'worlds' must be a list")
        self.worlds = [World(f"{where}.worlds[{i}]", w, status_defaults) for i, w in enumerate(worlds)]


class Account:
    """A game account of the login service: its credentials, the tickets it
    is issued in turn, its subscriptions (each a dict from element name to
    text, a list of tokens, or None for an element left out) and the prefix
    of its replies' envelope."""

    def __init__(self, where, raw, game_name):
        _check_keys(where, raw, _ACCOUNT_KEYS)
        self.user = _text(where, raw, "user")
        self.password = _text(where, raw, "password")
        tickets = raw.get("tickets", [])
        if not isinstance(tickets, list) or not all(isinstance(t, str) for t in tickets):
            raise ScenarioError(f"{where}: 'tickets' must be a list of strings")
        self.tickets = tickets
        self.reply_prefix = _text(where, raw, "reply_prefix", "soap")
        if not self.reply_prefix:
            raise ScenarioError(f"{where}: 'reply_prefix' must not be empty")
        subscriptions = raw.get("subscriptions", [])
        if not isinstance(subscriptions, list):
            raise ScenarioError(f"{where}: 'subscriptions' must be a list")
        self.subscriptions = [self._subscription(f"{where}.subscriptions[{i}]", s, game_name)
                              for i, s in enumerate(subscriptions)]

    def ticket(self, index):
        """The ticket issued `index`-th (0 first): the scenario's list in
        turn, then "TICKET-<n>" counting on."""
        if index < len(self.tickets):
            return self.tickets[index]
        return f"TICKET-{index + 1}"

    @staticmethod
    def _subscription(where, raw, game_name):
        _check_keys(where, raw, _SUBSCRIPTION_KEYS)
        defaults = {"game": game_name, "status": "Active", "product_tokens": [DEFAULT_PRODUCT_TOKEN],
                    "customer_service_tokens": []}
        fields = {}
        for key, element, kind in SUBSCRIPTION_FIELDS:
            value = raw.get(key, defaults.get(key, ""))
            if value is None:
                fields[element] = None
            elif kind == "tokens":
                if not isinstance(value, list) or not all(isinstance(t, str) for t in value):
                    raise ScenarioError(f"{where}: '{key}' must be a list of strings or null")
                fields[element] = value
            elif isinstance(value, str):
                fields[element] = value
            else:
                raise ScenarioError(f"{where}: '{key}' must be a string or null")
        return fields


_LOGIN_QUEUE_KEYS = {"fields", "queue_number", "now_serving", "step", "result_wrapper", "queue_name",
                     "login_tier", "context_number", "takes", "comment"}
_LOGIN_QUEUE_FIELDS = ("subscription", "ticket", "queue")
# What a take may override, each sent exactly as written.
_TAKE_KEYS = {"command", "hresult", "queue_number", "now_serving", "result_wrapper", "comment"}


def _queue_value(where, key, value):
    """A reply field of the login queue: a number (sent in hexadecimal), a
    string (sent as it stands) or None (element left out)."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** 32:
        return format(value, "X")
    raise ScenarioError(f"{where}: '{key}' must be a number from 0 to 2^32-1, a string or null")


class LoginQueue:
    """The login-queue service's data: the names of the three form fields it
    reads, the numbers of its replies and the per-take overrides."""

    def __init__(self, where, raw):
        _check_keys(where, raw, _LOGIN_QUEUE_KEYS)
        fields = raw.get("fields", {})
        _check_keys(f"{where}.fields", fields, set(_LOGIN_QUEUE_FIELDS))
        self.fields = {name: _text(f"{where}.fields", fields, name, default) for name, default in
                       (("subscription", "sub"), ("ticket", "ticket"), ("queue", "queue"))}
        for key, default in (("queue_number", 26), ("now_serving", 16), ("step", 8), ("context_number", 0)):
            value = raw.get(key, default)
            if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 2 ** 32:
                raise ScenarioError(f"{where}: '{key}' must be a number from 0 to 2^32-1")
            setattr(self, key, value)
        self.result_wrapper = raw.get("result_wrapper", True)
        if not isinstance(self.result_wrapper, bool):
            raise ScenarioError(f"{where}: 'result_wrapper' must be true or false")
        self.queue_name = _text(where, raw, "queue_name", "Queue")
        self.login_tier = _text(where, raw, "login_tier", "1")
        takes = raw.get("takes", [])
        if not isinstance(takes, list):
            raise ScenarioError(f"{where}: 'takes' must be a list")
        self.takes = []
        for i, take in enumerate(takes):
            at = f"{where}.takes[{i}]"
            _check_keys(at, take, _TAKE_KEYS)
            override = {}
            for key in ("command", "hresult", "queue_number", "now_serving"):
                if key in take:
                    override[key] = _queue_value(at, key, take[key])
            if "result_wrapper" in take:
                if not isinstance(take["result_wrapper"], bool):
                    raise ScenarioError(f"{at}: 'result_wrapper' must be true or false")
                override["result_wrapper"] = take["result_wrapper"]
            self.takes.append(override)


class Game:
    def __init__(self, raw):
        where = "game"
        _check_keys(where, raw, _GAME_KEYS)
        self.namespace = _text(where, raw, "namespace", DEFAULT_NAMESPACE)
        self.name = _text(where, raw, "name")
        status_defaults = {key: _status_value(where, key, value) for key, value in DEFAULT_STATUS.items()}
        status_defaults.update(_status(f"{where}.status_defaults", raw.get("status_defaults", {})))
        datacenters = raw.get("datacenters", [])
        if not isinstance(datacenters, list):
            raise ScenarioError(f"{where}: 'datacenters' must be a list")
        self.datacenters = [DataCenter(f"{where}.datacenters[{i}]", d, status_defaults)
                            for i, d in enumerate(datacenters)]
        self.launcher_config = self._config_entries(f"{where}.launcher_config", raw.get("launcher_config", {}))
        accounts = raw.get("accounts", [])
        if not isinstance(accounts, list):
            raise ScenarioError(f"{where}: 'accounts' must be a list")
        self.accounts = [Account(f"{where}.accounts[{i}]", a, self.name) for i, a in enumerate(accounts)]
        self.login_queue = LoginQueue(f"{where}.login_queue", raw.get("login_queue", {}))
        # The transfer service's data; services/transfer.py reads and checks it.
        self.transfer = raw.get("transfer")

    @staticmethod
    def _config_entries(where, raw):
        """(key, value, authoritative) in the scenario's order. A value is a
        string, or {"value": string, "authoritative": bool}."""
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: must be an object of key: value")
        entries = []
        for key, value in raw.items():
            if isinstance(value, str):
                entries.append((key, value, False))
                continue
            _check_keys(f"{where}.{key}", value, {"value", "authoritative"})
            text = _text(f"{where}.{key}", value, "value")
            authoritative = value.get("authoritative", False)
            if not isinstance(authoritative, bool):
                raise ScenarioError(f"{where}.{key}: 'authoritative' must be true or false")
            entries.append((key, text, authoritative))
        return entries

    def worlds(self):
        """Every world of every data centre, in scenario order."""
        return [world for datacenter in self.datacenters for world in datacenter.worlds]

    def world_for_status(self, plain_name):
        """The world whose status route name is `plain_name`, or None."""
        for world in self.worlds():
            if world.plain_name == plain_name:
                return world
        return None

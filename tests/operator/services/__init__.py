"""The operator's services, one module per service, chosen by a route's
"service" key: "service": "static" runs services/static.py.

A service module provides:
  OPTIONS  the set of route keys it accepts besides prefix, service, faults
           and comment (unknown keys are a scenario error);
  create(route, context)  returns an object whose handle(request) turns an
           opcore.messages.Request into an opcore.messages.Response. It may
           raise ScenarioError for bad options. handle() runs on the
           connection's thread, so state shared between requests needs a lock.

`route` is the opcore.scenario.RouteConfig (prefix, options); `context` is the
ServiceContext below. A new service needs only its module; the server, the
faults and the journal apply to it unchanged.
"""

import importlib
import re
import threading

from opcore.game import Game
from opcore.scenario import ScenarioError


class ServiceContext:
    """What services may use besides their own route's options.

    base_url  "http://127.0.0.1:<port>", for replies that point at other
              routes of this operator (a data-centre reply naming the patch
              server, a configuration naming the file servers).
    tls_base_url  "https://127.0.0.1:<port>" of the HTTPS listener, or None.
    game      the scenario's "game" section (opcore.game.Game), or None.
    shared    a dict for state that several services share (for example
              tickets issued by a login service); guard it with `lock`.
    stopping  a threading.Event set when the operator stops; wait on it
              instead of sleeping.
    """

    def __init__(self, scenario, base_url, tls_base_url, stopping):
        self._scenario = scenario
        self.base_url = base_url
        self.tls_base_url = tls_base_url
        self.stopping = stopping
        self.shared = {}
        self.lock = threading.Lock()
        self.game = Game(scenario.game) if scenario.game is not None else None

    def require_game(self, route):
        """The game section, for services that answer from it."""
        if self.game is None:
            raise ScenarioError(f"{route.where}: service '{route.service}' needs the scenario's 'game' section")
        return self.game

    def expand(self, text, request):
        """`text` with "{base}" (the address of the listener that took
        `request`, so a reply fetched over HTTPS points at HTTPS),
        "{http_base}" and "{https_base}" filled in."""
        text = text.replace("{base}", request.base_url or self.base_url)
        text = text.replace("{http_base}", self.base_url)
        if "{https_base}" in text:
            if self.tls_base_url is None:
                raise ValueError("{https_base} is used but the scenario has no 'tls' listener")
            text = text.replace("{https_base}", self.tls_base_url)
        return text

    def resolve(self, path):
        """A path from the scenario, relative to the scenario's folder."""
        return self._scenario.resolve(path)


def create(route, context):
    """The service object for one scenario route."""
    name = route.service
    if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
        raise ScenarioError(f"{route.where}: '{name}' is not a service name")
    try:
        module = importlib.import_module(f"{__name__}.{name}")
    except ModuleNotFoundError as e:
        if e.name == f"{__name__}.{name}":
            raise ScenarioError(f"{route.where}: there is no service named '{name}'") from None
        raise
    unknown = sorted(set(route.options) - set(module.OPTIONS))
    if unknown:
        raise ScenarioError(f"{route.where}: service '{name}' has no option(s) {', '.join(unknown)}")
    return module.create(route, context)

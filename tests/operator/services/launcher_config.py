"""The server copy of the launcher configuration file, fetched by GET.

    {"prefix": "/config/launcher.config", "service": "launcher_config"}

Answers with an appSettings document of the game's "launcher_config"
entries, in the scenario's order, with "{base}" and the other addresses
filled in; entries marked authoritative carry authoritative="true".
"""

from xml.sax.saxutils import escape

from opcore.messages import Response, text_response

OPTIONS = set()

_DOCUMENT_TEMPLATE = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    "<configuration>\n"
    "  <appSettings>\n"
    "{entries}"
    "  </appSettings>\n"
    "</configuration>\n"
)
_ENTRY_TEMPLATE = '    <add key="{key}" value="{value}"{authoritative} />\n'


def _attribute(text):
    return escape(text, {'"': "&quot;"})


def create(route, context):
    return LauncherConfig(context.require_game(route), context)


class LauncherConfig:
    def __init__(self, game, context):
        self._game = game
        self._context = context

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return text_response(405, "only GET and HEAD\n", [("Allow", "GET, HEAD")])
        entries = "".join(
            _ENTRY_TEMPLATE.format(key=_attribute(key), value=_attribute(self._context.expand(value, request)),
                                   authoritative=' authoritative="true"' if authoritative else "")
            for key, value, authoritative in self._game.launcher_config)
        body = _DOCUMENT_TEMPLATE.format(entries=entries).encode("utf-8")
        return Response(200, [("Content-Type", "text/xml; charset=utf-8")], body)

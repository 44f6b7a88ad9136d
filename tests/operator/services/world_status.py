"""World status: one status document per world, fetched by GET.

    {"prefix": "/status/", "service": "world_status"}

The path after the prefix, percent-decoded, is a world's name without its
qualifiers (the default "status_server_url" of a world points here). The
document is the world's "status_document" when the scenario gives one, else
<Status> with the world's status fields (game.status_defaults under the
world's "status"; numbers in hexadecimal), with the next entry of its
"status_sequence" laid over them when it has one. An unknown world gets 404.
The journal's `decoded` names the world and the sequence step (null without
a sequence).

status_document() is also what the data-centre service puts, escaped, into
each result of its bulk GetDatacenterStatus reply.
"""

import urllib.parse
from xml.sax.saxutils import escape

from opcore.game import STATUS_FIELDS
from opcore.messages import Response, text_response

OPTIONS = set()

_DOCUMENT_TEMPLATE = '<?xml version="1.0" encoding="utf-8"?>\n<Status>\n{fields}</Status>\n'
_FIELD_TEMPLATE = "  <{name}>{value}</{name}>\n"


def status_document(world, context, request):
    """The world's status document as text, and the step of its status
    sequence it took (None without a sequence)."""
    if world.status_document is not None:
        return context.expand(world.status_document, request), None
    status, step = world.next_status()
    fields = "".join(
        _FIELD_TEMPLATE.format(name=name, value=escape(context.expand(status[name], request)))
        for name, _ in STATUS_FIELDS if status.get(name) is not None)
    return _DOCUMENT_TEMPLATE.format(fields=fields), step


def create(route, context):
    return WorldStatus(route.prefix, context.require_game(route), context)


class WorldStatus:
    def __init__(self, prefix, game, context):
        self._base = prefix.rstrip("/")
        self._game = game
        self._context = context

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return text_response(405, "only GET and HEAD\n", [("Allow", "GET, HEAD")])
        name = urllib.parse.unquote(request.path[len(self._base):].lstrip("/"))
        world = self._game.world_for_status(name)
        if world is None:
            return text_response(404, f"no world named {name!r}\n")
        document, step = status_document(world, self._context, request)
        request.decoded = {"world": world.plain_name, "step": step}
        body = document.encode("utf-8")
        return Response(200, [("Content-Type", "text/xml; charset=utf-8")], body)

"""The login queue: a form POST that takes a number in a world's queue,
answered from the scenario's game.login_queue.

    {"prefix": "/GLS.AuthServer/LoginQueue.aspx", "service": "login_queue"}

The body is read as "name=value" pairs joined by "&", each percent-decoded
(UTF-8). Three of them count, named by login_queue.fields: the subscription,
the ticket and the queue's address. The ticket must be one the `login`
service issued and has not yet replaced through a refresh, and the
subscription must be one of that ticket's account; otherwise the reply
carries HResult 80004005.

The reply is <TakeANumberResponse><Result>{Command, HResult, QueueName,
QueueNumber, NowServingNumber, LoginTier, ContextNumber}</Result>
</TakeANumberResponse> (without the Result wrapper the fields stand under
the document element), numbers in hexadecimal. Take n (0 first, counted
over the whole service, refused takes included) is served
now_serving + n * step; takes[n] overrides command, hresult, queue_number,
now_serving or result_wrapper for that take, sent exactly as written (null
leaves the element out). Only POST is served (405 otherwise).

The journal's `decoded` holds every field read (`fields`), the
`subscription`, `ticket` and `queue` found, the take's number (`take`) and
whether it was `accepted`.
"""

import urllib.parse
from xml.sax.saxutils import escape

from opcore.messages import Response, text_response
from services.login import ticket_owner

OPTIONS = set()

_TAKES = "login_queue.takes"  # key in context.shared: takes answered so far
_FAILURE = "80004005"
_FIELD_ORDER = ("Command", "HResult", "QueueName", "QueueNumber", "NowServingNumber", "LoginTier",
                "ContextNumber")


def create(route, context):
    return LoginQueueService(context.require_game(route), context)


def read_form(body):
    """The pairs of a form body, percent-decoded, in order; a later pair of
    the same name wins."""
    fields = {}
    text = body.decode("latin-1")
    for pair in text.split("&"):
        if not pair:
            continue
        name, _, value = pair.partition("=")
        fields[urllib.parse.unquote(name, errors="replace")] = urllib.parse.unquote(value, errors="replace")
    return fields


def _hex(number):
    return format(number % 2 ** 32, "X")


class LoginQueueService:
    def __init__(self, game, context):
        self._game = game
        self._queue = game.login_queue
        self._context = context
        self._subscriptions = {account.user: {fields["Name"] for fields in account.subscriptions}
                               for account in game.accounts}

    def _next_take(self):
        with self._context.lock:
            take = self._context.shared.get(_TAKES, 0)
            self._context.shared[_TAKES] = take + 1
        return take

    def handle(self, request):
        if request.method != "POST":
            return text_response(405, "only POST\n", [("Allow", "POST")])
        fields = read_form(request.body)
        names = self._queue.fields
        subscription = fields.get(names["subscription"])
        ticket = fields.get(names["ticket"])
        queue = fields.get(names["queue"])
        user = ticket_owner(self._context, ticket) if ticket is not None else None
        accepted = user is not None and subscription in self._subscriptions.get(user, set())
        take = self._next_take()
        request.decoded = {"fields": fields, "subscription": subscription, "ticket": ticket, "queue": queue,
                           "take": take, "accepted": accepted}

        values = {
            "Command": "TakeANumber",
            "HResult": "0" if accepted else _FAILURE,
            "QueueName": self._queue.queue_name,
            "QueueNumber": _hex(self._queue.queue_number),
            "NowServingNumber": _hex(self._queue.now_serving + take * self._queue.step),
            "LoginTier": self._queue.login_tier,
            "ContextNumber": _hex(self._queue.context_number),
        }
        wrapper = self._queue.result_wrapper
        override = self._queue.takes[take] if take < len(self._queue.takes) else {}
        for key, element in (("command", "Command"), ("hresult", "HResult"), ("queue_number", "QueueNumber"),
                             ("now_serving", "NowServingNumber")):
            if key in override:
                values[element] = override[key]
        wrapper = override.get("result_wrapper", wrapper)

        inner = "".join(f"<{name}>{escape(values[name])}</{name}>" for name in _FIELD_ORDER
                        if values[name] is not None)
        if wrapper:
            inner = f"<Result>{inner}</Result>"
        body = f'<?xml version="1.0" encoding="utf-8"?>\n<TakeANumberResponse>{inner}</TakeANumberResponse>\n'
        return Response(200, [("Content-Type", "text/xml; charset=utf-8")], body.encode("utf-8"))

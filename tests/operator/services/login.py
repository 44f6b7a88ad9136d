"""The login service: SOAP 1.1 over POST, answering from the scenario's
game.accounts.

    {"prefix": "/GLS.AuthServer/Service.asmx", "service": "login"}

The request is told apart by its SOAPAction header (in double quotes):
  "<namespace>/LoginAccount"
      reads <username> and <password> (entities decoded). An account with
      exactly that name and password gets
      LoginAccountResponse/LoginAccountResult/{Ticket, Subscriptions/
      GameSubscription{Game, Name, Description, ProductTokens/string,
      CustomerServiceTokens/string, Status, ExpirationDate, NextBillingDate,
      PendingCancelDate, AutoRenew, BillingSystemTime, AdditionalInfo}} with
      the account's next ticket; anything else a SOAP fault.
  "<namespace>/RefreshTicket"
      reads <ticket>. A ticket this service issued and has not refreshed
      before gets RefreshTicketResponse/RefreshTicketResult with the next
      ticket of its account, and counts as refreshed from then on; any other
      ticket gets a SOAP fault. (Any unrefreshed ticket is accepted, so a
      login and a refresh sent at the same time do not race.)
Faults go out with HTTP 500, as SOAP 1.1 sends them. Replies use the
account's "reply_prefix" for the envelope (default "soap"). Only POST is
served (405 otherwise).

The issued tickets live in the operator's shared state, so other services
(the login queue) can check a ticket with ticket_owner(). The journal's
`decoded` field holds the action, the user name or ticket read, and whether
the service accepted it; never the password.
"""

from xml.sax.saxutils import escape

from opcore import soap
from opcore.game import SUBSCRIPTION_FIELDS
from opcore.messages import Response

OPTIONS = set()

# Keys in context.shared (guarded by context.lock).
_TICKETS = "login.tickets"  # list of {"ticket", "user", "refreshed"} in issue order
_ISSUED = "login.issued"  # user -> how many tickets the account was issued

_LOGIN_TEMPLATE = (
    '<LoginAccountResponse xmlns="{namespace}"><LoginAccountResult><Ticket>{ticket}</Ticket>'
    "<Subscriptions>{subscriptions}</Subscriptions></LoginAccountResult></LoginAccountResponse>"
)
_REFRESH_TEMPLATE = (
    '<RefreshTicketResponse xmlns="{namespace}"><RefreshTicketResult>{ticket}</RefreshTicketResult>'
    "</RefreshTicketResponse>"
)


def ticket_owner(context, ticket):
    """The user name of the account that was issued `ticket` and has not yet
    replaced it through a refresh, or None."""
    with context.lock:
        for record in context.shared.get(_TICKETS, []):
            if record["ticket"] == ticket and not record["refreshed"]:
                return record["user"]
    return None


def create(route, context):
    return LoginService(context.require_game(route), context)


def _subscription_xml(fields):
    parts = []
    for _, element, kind in SUBSCRIPTION_FIELDS:
        value = fields[element]
        if value is None:
            continue
        if kind == "tokens":
            value = "".join(f"<string>{escape(token)}</string>" for token in value)
        else:
            value = escape(value)
        parts.append(f"<{element}>{value}</{element}>")
    return "<GameSubscription>" + "".join(parts) + "</GameSubscription>"


class LoginService:
    def __init__(self, game, context):
        self._game = game
        self._context = context
        self._accounts = {account.user: account for account in game.accounts}

    def handle(self, request):
        action, element = soap.read_post(request)
        if isinstance(element, Response):
            return element
        for name, handler in (("LoginAccount", self._login), ("RefreshTicket", self._refresh)):
            if action == f'"{self._game.namespace}/{name}"':
                if soap.local_name(element.tag) != name:
                    return soap.fault(f"the body does not hold {name}")
                return handler(request, element)
        return soap.fault(f"unknown SOAPAction {action}")

    def _issue(self, account):
        """The account's next ticket, recorded as issued."""
        shared = self._context.shared
        with self._context.lock:
            issued = shared.setdefault(_ISSUED, {})
            index = issued.get(account.user, 0)
            issued[account.user] = index + 1
            ticket = account.ticket(index)
            shared.setdefault(_TICKETS, []).append({"ticket": ticket, "user": account.user, "refreshed": False})
        return ticket

    def _reply(self, account, content):
        return soap.reply(content, prefix=account.reply_prefix)

    def _login(self, request, element):
        user = soap.child_text(element, "username")
        password = soap.child_text(element, "password")
        account = self._accounts.get(user)
        accepted = account is not None and password is not None and account.password == password
        request.decoded = {"action": "LoginAccount", "username": user, "accepted": accepted}
        if not accepted:
            return soap.fault("The username or password is not valid.")
        ticket = self._issue(account)
        subscriptions = "".join(_subscription_xml(fields) for fields in account.subscriptions)
        return self._reply(account, _LOGIN_TEMPLATE.format(
            namespace=escape(self._game.namespace), ticket=escape(ticket), subscriptions=subscriptions))

    def _refresh(self, request, element):
        ticket = soap.child_text(element, "ticket")
        user = None
        with self._context.lock:
            for record in self._context.shared.get(_TICKETS, []):
                if ticket is not None and record["ticket"] == ticket and not record["refreshed"]:
                    record["refreshed"] = True
                    user = record["user"]
                    break
        request.decoded = {"action": "RefreshTicket", "ticket": ticket, "accepted": user is not None}
        if user is None:
            return soap.fault("The ticket is not valid.")
        account = self._accounts[user]
        return self._reply(account, _REFRESH_TEMPLATE.format(
            namespace=escape(self._game.namespace), ticket=escape(self._issue(account))))

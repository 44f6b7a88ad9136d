"""The data-centre web service: SOAP 1.1 over POST.

    {"prefix": "/GLS.DataCenterServer/Service.asmx", "service": "datacenter"}

The request is told apart by its SOAPAction header:
  "<namespace>/GetDatacenters" (in double quotes)
      -> the game's data centres with their worlds. A <game> other than the
         game's name gets a reply without any data centre.
  no SOAPAction, a GetDatacenterStatus body
      -> the bulk status reply: one StatusServerResult per world, its Results
         holding the world's status document, escaped, under the literal
         "soap:" prefix.
Any other action, or a body that is not a SOAP envelope, gets a SOAP fault
with HTTP 500. Only POST is served (405 otherwise).

A data centre's or world's "extra_xml" is put as it stands at the start of
its element, for replies carrying fields the launcher does not know.
"""

from xml.sax.saxutils import escape

from opcore import soap
from opcore.messages import Response

from .world_status import status_document

OPTIONS = set()

_DATACENTERS_TEMPLATE = (
    '<GetDatacentersResponse xmlns="{namespace}"><GetDatacentersResult>{datacenters}'
    "</GetDatacentersResult></GetDatacentersResponse>"
)
_DATACENTER_TEMPLATE = (
    "<Datacenter>{extra}<Name>{name}</Name><AuthServer>{auth_server}</AuthServer>"
    "<PatchServer>{patch_server}</PatchServer>"
    "<LauncherConfigurationServer>{launcher_configuration_server}</LauncherConfigurationServer>"
    "<Worlds>{worlds}</Worlds></Datacenter>"
)
_WORLD_TEMPLATE = (
    "<World>{extra}<Name>{name}</Name><LoginServerUrl>{login_server_url}</LoginServerUrl>"
    "<ChatServerUrl>{chat_server_url}</ChatServerUrl><StatusServerUrl>{status_server_url}</StatusServerUrl>"
    "<Order>{order}</Order><Language>{language}</Language></World>"
)
_STATUS_TEMPLATE = (
    '<GetDatacenterStatusResponse xmlns="{namespace}"><GetDatacenterStatusResult>{results}'
    "</GetDatacenterStatusResult></GetDatacenterStatusResponse>"
)
_STATUS_RESULT_TEMPLATE = "<StatusServerResult><Name>{name}</Name><Results>{document}</Results></StatusServerResult>"


def create(route, context):
    return DataCenterService(context.require_game(route), context)


class DataCenterService:
    def __init__(self, game, context):
        self._game = game
        self._context = context

    def handle(self, request):
        action, element = soap.read_post(request)
        if isinstance(element, Response):
            return element
        if action is not None:
            if action != f'"{self._game.namespace}/GetDatacenters"':
                return soap.fault(f"unknown SOAPAction {action}")
            if soap.local_name(element.tag) != "GetDatacenters":
                return soap.fault("the body does not hold GetDatacenters")
            return self._datacenters(request, soap.child_text(element, "game"))
        if soap.local_name(element.tag) == "GetDatacenterStatus":
            return self._status(request, soap.child_text(element, "game"))
        return soap.fault("no SOAPAction and no GetDatacenterStatus")

    def _text(self, value, request):
        return escape(self._context.expand(value, request))

    def _datacenters(self, request, game_name):
        datacenters = ""
        if game_name == self._game.name:
            datacenters = "".join(self._datacenter(d, request) for d in self._game.datacenters)
        return soap.reply(_DATACENTERS_TEMPLATE.format(namespace=escape(self._game.namespace),
                                                       datacenters=datacenters))

    def _datacenter(self, datacenter, request):
        worlds = "".join(
            _WORLD_TEMPLATE.format(
                extra=world.extra_xml, name=escape(world.name),
                login_server_url=self._text(world.login_server_url, request),
                chat_server_url=self._text(world.chat_server_url, request),
                status_server_url=self._text(world.status_server_url, request),
                order=escape(world.order), language=escape(world.language))
            for world in datacenter.worlds)
        return _DATACENTER_TEMPLATE.format(
            extra=datacenter.extra_xml, name=escape(datacenter.name),
            auth_server=self._text(datacenter.auth_server, request),
            patch_server=self._text(datacenter.patch_server, request),
            launcher_configuration_server=self._text(datacenter.launcher_configuration_server, request),
            worlds=worlds)

    def _status(self, request, game_name):
        results = ""
        steps = {}
        if game_name == self._game.name:
            for world in self._game.worlds():
                document, step = status_document(world, self._context, request)
                steps[world.plain_name] = step
                results += _STATUS_RESULT_TEMPLATE.format(name=escape(world.name), document=escape(document))
        request.decoded = {"action": "GetDatacenterStatus", "game": game_name, "steps": steps}
        return soap.reply(_STATUS_TEMPLATE.format(namespace=escape(self._game.namespace), results=results))

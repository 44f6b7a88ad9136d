"""What the SOAP services of the operator share: reading a request
envelope, and the envelope and fault of a reply. Replies are written as text
templates with the literal prefix "soap:", as the operator's services send
them; values go in XML-escaped."""

import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

from .messages import Response, text_response

ENVELOPE_NAMESPACE = "http://schemas.xmlsoap.org/soap/envelope/"

REPLY_TEMPLATE = (
    '<?xml version="1.0" encoding="utf-8"?>'
    '<{prefix}:Envelope xmlns:{prefix}="http://schemas.xmlsoap.org/soap/envelope/" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
    "<{prefix}:Body>{content}</{prefix}:Body></{prefix}:Envelope>"
)

FAULT_TEMPLATE = (
    "<soap:Fault><faultcode>soap:{code}</faultcode><faultstring>{text}</faultstring><detail /></soap:Fault>"
)


def local_name(tag):
    """"{namespace}Name" or "Name" -> "Name"."""
    return tag.rsplit("}", 1)[-1]


def action_element(request):
    """The first element inside the request's SOAP Body, or None when the body
    is not a SOAP envelope."""
    try:
        root = ElementTree.fromstring(request.body)
    except ElementTree.ParseError:
        return None
    if local_name(root.tag) != "Envelope":
        return None
    for child in root:
        if local_name(child.tag) == "Body":
            return next(iter(child), None)
    return None


def read_post(request):
    """(SOAPAction header or None, the first element inside the Body) of a
    POST carrying a SOAP envelope; otherwise (None, Response) with the reply
    that refuses it: 405 for another method, a SOAP fault for another body."""
    if request.method != "POST":
        return None, text_response(405, "only POST\n", [("Allow", "POST")])
    element = action_element(request)
    if element is None:
        return None, fault("the request is not a SOAP envelope")
    return request.header("SOAPAction"), element


def child_text(element, name):
    """The text of the first child with local name `name`, or None."""
    for child in element:
        if local_name(child.tag) == name:
            return child.text or ""
    return None


def reply(content, status=200, prefix="soap"):
    """The envelope around `content`; `prefix` is the envelope's prefix."""
    body = REPLY_TEMPLATE.format(content=content, prefix=prefix).encode("utf-8")
    return Response(status, [("Content-Type", "text/xml; charset=utf-8")], body)


def fault(text, code="Client"):
    """A SOAP fault, sent with HTTP 500 as SOAP 1.1 does."""
    return reply(FAULT_TEMPLATE.format(code=code, text=escape(text)), 500)

#pragma once
// What every hand-built request to the operator's game services shares: the
// service namespace, the SOAP 1.1 envelope start tag, the escaping of values
// put into a body, and the raw headers in their fixed order.
//
// The requests set their headers themselves, beginning with an extra header
// line named "POST" whose value names the service path (the HTTP client still
// writes the real request line), then "Host" (the URL's host, no port),
// "User-Agent", "Content-Type", "Content-Length" (bytes of the UTF-8 body) and,
// for SOAP actions, "SOAPAction". The values are taken exactly as the caller
// gives them; nothing here completes or normalises them.

#include <QByteArray>
#include <QString>

class QNetworkReply;
class QNetworkRequest;

namespace GlsSoap {

// The namespace of the data-centre and login service's actions.
extern const QString ServiceNamespace;
// The namespaces the envelope declares.
extern const QString SchemaInstanceNamespace; // prefix xsi
extern const QString SchemaNamespace; // prefix xsd
extern const QString EnvelopeNamespace; // prefix soap (and soapenv)

// `<soap:Envelope xmlns:xsi="..." xmlns:xsd="..." xmlns:soap="...">`: the
// start tag with its three declarations in that order.
QString EnvelopeStartTag();

// `value` with "<", ">", "&" and '"' turned into entities; nothing else
// changes, so a value without those characters keeps its bytes.
QString Escape(const QString& value);

// The "SOAPAction" value of `action`: the service namespace, "/" and the
// action, in double quotation marks (part of the value).
QByteArray SoapAction(const QString& action);

// The header values of one request, as given.
struct RawHeaders {
    QByteArray post; // value of the extra "POST" header line
    QByteArray userAgent = "User Agent";
    QByteArray contentType = "text/xml; charset=utf-8";
    QByteArray soapAction; // from SoapAction(); empty: no "SOAPAction" header
};

// Sets the headers on `request` in the fixed order: POST, Host (the host of
// the request's URL, UTF-8, without port), User-Agent, Content-Type,
// Content-Length (`body`'s byte count) and, when given, SOAPAction.
void SetRawHeaders(QNetworkRequest& request, const RawHeaders& headers, const QByteArray& body);

// Why a finished game-services request failed, or an empty text when it
// worked: the reply's network error text, or, for a redirect (HTTP 3xx,
// never followed), a text of the same form naming the status. Every request
// to the game services judges its reply with this.
QString ReplyFailure(const QNetworkReply& reply);

} // namespace GlsSoap

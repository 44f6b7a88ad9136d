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
//
// Every reply the launcher reads whole (these services', the world status,
// the news feed, the banner picture, the download lists) is sent under its
// bounds (RequestBounds.h) and read here once it has finished: ReadReply
// reports a reply those bounds ended as failed with their text. Its XML is
// read through the launcher's one reader (XmlReader.h), which refuses a
// document type declaration (the services never send one, and it is how
// entity expansion reaches an XML reader) and bounds depth and text.

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

class QDomDocument;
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

// --- Reading finished replies ------------------------------------------------

// "Document type declarations are not accepted".
QString DocumentTypeRefusedText();

// What a finished reply gave.
struct ReplyRead {
    QByteArray body; // the bytes received; empty when the reply was ended by its bounds
    // As request_bounds::ErrorCode and ErrorText report it; the text is empty
    // without an error.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool tooLarge = false; // past its byte bound; counts as a network error
    bool timedOut = false; // no progress for its time-out, or past its deadline (TimeoutError)
    bool compressed = false; // carried a Content-Encoding; a network error
    bool cancelled = false; // ended by request_bounds::Cancel; a network error nobody reports
    // The HTTP status of a redirect (300-399), which counts as a failure too:
    // the services answer requests themselves and none is followed. Its body
    // is dropped (it is not the service's answer); errorText names it.
    int redirectStatus = 0;

    bool Failed() const
    {
        return tooLarge || timedOut || compressed || cancelled || redirectStatus != 0 ||
            error != QNetworkReply::NoError;
    }
};

// Reads a finished reply sent through request_bounds.
[[nodiscard]] ReplyRead ReadReply(QNetworkReply* reply);

// Why a body could not be read as XML, and where.
struct XmlProblem {
    QString message;
    int line = 0;
    int column = 0;
};

// False (with `problem` filled: DocumentTypeRefusedText() and where the
// declaration was read) when `body` holds a document type declaration; true
// otherwise, also for a body that is not XML at all (its reader says why).
[[nodiscard]] bool CheckBody(const QByteArray& body, XmlProblem* problem = nullptr);

// The body parsed into `document` through XmlReader (its text at most
// `textBound` characters, the bound of the reply it came in), without
// namespace processing: elements are found by their literal names, prefix
// included. False with `problem` filled (a document type declaration gives
// DocumentTypeRefusedText(), where it was read) when it is not read whole.
[[nodiscard]] bool ParseDocument(
    const QByteArray& body, qint64 textBound, QDomDocument& document, XmlProblem* problem = nullptr);

} // namespace GlsSoap

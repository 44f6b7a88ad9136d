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
// Every reply from these services is read through the bounded reply reader
// below: BoundReply watches a reply while it arrives and aborts it once it
// grows past its byte bound (kMaxReplyBytes unless the caller gives another)
// or outlasts its time-out, ReadReply then reports the reading as failed with
// ReplyTooLargeText() or ReplyTimedOutText(), and CheckBody refuses a body
// that holds a document type declaration before any XML reader sees it (the
// services never send one, and it is how entity expansion reaches Qt's
// readers). The other replies the launcher reads whole from the operator's
// servers (world status, news feed, banner picture) go through the same
// reader with bounds of their own; CancelReply ends one that a newer request
// replaces.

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

// --- Bounded replies ----------------------------------------------------------

// The most a game-services reply may declare or deliver: 1 MiB.
inline constexpr qint64 kMaxReplyBytes = 1024 * 1024;

// "The server's reply is too large": the failure text of an aborted reply.
QString ReplyTooLargeText();
// "The server did not answer in time": the failure text of a reply that
// outlasted its time-out.
QString ReplyTimedOutText();
// "Document type declarations are not accepted".
QString DocumentTypeRefusedText();

// What one reply may take.
struct ReplyBounds {
    // The most its Content-Length may declare and its body deliver.
    qint64 maxBytes = kMaxReplyBytes;
    // From the request to the reply's end, in ms; 0: no time limit.
    int timeoutMs = 0;
};

// Watches `reply` while it arrives and aborts it as soon as its declared
// Content-Length or the bytes received pass `bounds.maxBytes`, or when it has
// not finished `bounds.timeoutMs` after this call. It also limits the reply's
// read buffer to twice the byte bound, so a server that sends faster than
// the checks run is held back by TCP instead of filling memory: the
// caller reads the body only once the reply has finished (ReadReply). Call it
// right after the request was sent, before control returns to the event loop.
void BoundReply(QNetworkReply* reply, const ReplyBounds& bounds = {});

// Aborts `reply` because the caller no longer wants it (a newer request
// replaces it, or what asked for it has stopped). Qt delivers its finished()
// during this call; ReadReply then reports it as cancelled, which callers
// drop without a word. Nothing for a null or finished reply.
void CancelReply(QNetworkReply* reply);

// What a finished reply gave.
struct ReplyRead {
    QByteArray body; // the bytes received; empty when the reply was aborted
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // as the reply reported it
    // The reply's error text, ReplyTooLargeText() or ReplyTimedOutText() for
    // a reply BoundReply aborted; empty without an error.
    QString errorText;
    bool tooLarge = false; // aborted by BoundReply; counts as a network error
    bool timedOut = false; // aborted by BoundReply's time-out; a network error (TimeoutError)
    bool cancelled = false; // ended by CancelReply; a network error nobody reports
    // The HTTP status of a redirect (300-399), which counts as a failure too:
    // the services answer requests themselves and none is followed. Its body
    // is dropped (it is not the service's answer); errorText names it.
    int redirectStatus = 0;

    bool Failed() const
    {
        return tooLarge || timedOut || cancelled || redirectStatus != 0 || error != QNetworkReply::NoError;
    }
};

// Reads a finished reply that went through BoundReply.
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

// CheckBody, then the body parsed into `document` without namespace
// processing (elements are found by their literal names, prefix included).
// False with `problem` filled when either fails.
[[nodiscard]] bool ParseDocument(
    const QByteArray& body, QDomDocument& document, XmlProblem* problem = nullptr);

} // namespace GlsSoap

/*
 * Builds the shared parts of hand-written SOAP requests (the envelope start tag, escaped values,
 * the quoted SOAPAction value and the raw headers) and turns a finished network reply into a
 * ReplyRead. That ReplyRead merges the request_bounds verdict, the network error and any
 * unfollowed redirect into one view of failure. A caller reads a reply with ReadReply after it has
 * finished, then passes the body to CheckBody or ParseDocument. Both of those read through
 * XmlReader and report problems the same way, through XmlProblem.
 */
#include "core/GlsSoap.h"

#include "core/RequestBounds.h"
#include "core/XmlReader.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

namespace GlsSoap {

const QString ServiceNamespace = QStringLiteral("http://www.nimra.example/SE/GLS");
const QString SchemaInstanceNamespace = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
const QString SchemaNamespace = QStringLiteral("http://www.w3.org/2001/XMLSchema");
const QString EnvelopeNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");

QString EnvelopeStartTag()
{
    return QStringLiteral("<soap:Envelope xmlns:xsi=\"") + SchemaInstanceNamespace +
        QStringLiteral("\" xmlns:xsd=\"") + SchemaNamespace + QStringLiteral("\" xmlns:soap=\"") +
        EnvelopeNamespace + QStringLiteral("\">");
}

QString Escape(const QString& value)
{
    return value.toHtmlEscaped();
}

QByteArray SoapAction(const QString& action)
{
    // For an action "Login" the value is the namespace, "/Login", with both double quotation marks
    // as bytes of the value.
    return '"' + ServiceNamespace.toUtf8() + '/' + action.toUtf8() + '"';
}

void SetRawHeaders(QNetworkRequest& request, const RawHeaders& headers, const QByteArray& body)
{
    request.setRawHeader("POST", headers.post);
    // Host comes from the URL already on the request, so the URL must be set before this call.
    request.setRawHeader("Host", request.url().host().toUtf8());
    request.setRawHeader("User-Agent", headers.userAgent);
    request.setRawHeader("Content-Type", headers.contentType);
    // This counts the bytes of `body`, so the caller must pass exactly the bytes it sends.
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    if (!headers.soapAction.isEmpty())
        request.setRawHeader("SOAPAction", headers.soapAction);
}

QString DocumentTypeRefusedText()
{
    return XmlReader::DocumentTypeRefusedText();
}

ReplyRead ReadReply(QNetworkReply* reply)
{
    ReplyRead read;
    // A null reply gives the defaults: an empty body, and Failed() is false.
    if (reply == nullptr)
        return read;
    // Only one verdict comes back, so at most one of the four flags is set, and the body is taken
    // only when no bound ended the reply.
    const request_bounds::Verdict verdict = request_bounds::VerdictOf(reply);
    read.cancelled = verdict == request_bounds::Verdict::Cancelled;
    read.timedOut = verdict == request_bounds::Verdict::TimedOut;
    read.tooLarge = verdict == request_bounds::Verdict::TooLarge;
    read.compressed = verdict == request_bounds::Verdict::Compressed;
    if (verdict == request_bounds::Verdict::None)
        read.body = request_bounds::TakeBody(reply);
    const qint64 bound = request_bounds::ReadBound(reply);
    // A bound of zero or less skips this check. With a bound of 1000 and a 1500-byte body, the
    // body is dropped and the read counts as too large.
    if (bound > 0 && read.body.size() > bound) {
        // It came whole before a check ran.
        read.body.clear();
        read.tooLarge = true;
    }
    // Being too large overrides whatever error code and text the reply itself carried.
    read.error = read.tooLarge ? QNetworkReply::OperationCanceledError : request_bounds::ErrorCode(reply);
    read.errorText = read.tooLarge ? request_bounds::TooLargeText() : request_bounds::ErrorText(reply);
    if (!read.Failed()) {
        // A missing status attribute converts to 0, which falls outside 300-399.
        if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            status >= 300 && status < 400) {
            // Qt hands a redirect it does not follow over as a success; the
            // text has the form of Qt's own for a failed HTTP status.
            read.redirectStatus = status;
            read.body.clear();
            // For example "Error transferring <url> - server replied: 302 Found"; trimming drops
            // the trailing space when there is no reason phrase.
            read.errorText = QStringLiteral("Error transferring %1 - server replied: %2 %3")
                                 .arg(reply->url().toDisplayString())
                                 .arg(status)
                                 .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                                 .trimmed();
        }
    }
    return read;
}

bool CheckBody(const QByteArray& body, XmlProblem* problem)
{
    // A declaration can only stand before the first element, so the prolog
    // is all that needs reading; the reader expands nothing on the way.
    XmlReader reader(body, body.size());
    while (!reader.atEnd()) {
        const XmlReader::TokenType token = reader.readNext();
        // Stopping at Invalid means a body that is not XML still returns true, unless a refused
        // declaration was already read.
        if (token == XmlReader::StartElement || token == XmlReader::Invalid)
            break;
    }
    if (!reader.RefusedDocumentType())
        return true;
    if (problem != nullptr) {
        problem->message = DocumentTypeRefusedText();
        problem->line = static_cast<int>(reader.lineNumber());
        problem->column = static_cast<int>(reader.columnNumber());
    }
    return false;
}

bool ParseDocument(const QByteArray& body, qint64 textBound, QDomDocument& document, XmlProblem* problem)
{
    XmlReader reader(body, textBound);
    if (reader.ReadDocument(document))
        return true;
    if (problem != nullptr) {
        problem->message = reader.errorString();
        problem->line = static_cast<int>(reader.lineNumber());
        problem->column = static_cast<int>(reader.columnNumber());
    }
    return false;
}

} // namespace GlsSoap

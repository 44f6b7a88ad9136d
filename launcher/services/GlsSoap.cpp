/*
 * Builds the shared parts of the hand-written SOAP requests to the game services and judges their
 * replies. EnvelopeStartTag and SoapAction assemble text from the namespace constants, and Escape
 * prepares values for a body. SetRawHeaders writes the headers onto a request whose URL must
 * already be set, since Host is read from it. ReplyFailure turns a finished reply into an error
 * text, or into an empty text when the request worked.
 */
#include "services/GlsSoap.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace GlsSoap {

// Used by SoapAction, so every SOAPAction value begins with this namespace.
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
    // toHtmlEscaped turns "a<b & c" into "a&lt;b &amp; c"; any other character passes through
    // unchanged.
    return value.toHtmlEscaped();
}

QByteArray SoapAction(const QString& action)
{
    // For the action "LoginAccount" this gives the namespace, a slash and "LoginAccount", all
    // inside one pair of double quotation marks that belong to the value.
    return '"' + ServiceNamespace.toUtf8() + '/' + action.toUtf8() + '"';
}

void SetRawHeaders(QNetworkRequest& request, const RawHeaders& headers, const QByteArray& body)
{
    request.setRawHeader("POST", headers.post);
    request.setRawHeader("Host", request.url().host().toUtf8());
    request.setRawHeader("User-Agent", headers.userAgent);
    request.setRawHeader("Content-Type", headers.contentType);
    // Counts the bytes of `body` as given, so the caller must post exactly this array or the
    // length will not match.
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    if (!headers.soapAction.isEmpty())
        request.setRawHeader("SOAPAction", headers.soapAction);
}

QString ReplyFailure(const QNetworkReply& reply)
{
    // A network error wins, so its text is returned even when a status code is also present.
    if (reply.error() != QNetworkReply::NoError)
        return reply.errorString();
    // Qt reports a redirect as a success with its status; the services answer
    // requests themselves, so one that sends the launcher elsewhere failed.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only 300 to 399 count as a failure here; a status of 200 with no network error returns the
    // empty text. For example, 302 with the reason "Found" ends in "server replied: 302 Found",
    // and trimmed() drops the trailing blank when the reason phrase is empty.
    if (status >= 300 && status < 400) {
        const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return QStringLiteral("Error transferring %1 - server replied: %2 %3")
            .arg(reply.url().toDisplayString())
            .arg(status)
            .arg(reason)
            .trimmed();
    }
    return QString();
}

} // namespace GlsSoap

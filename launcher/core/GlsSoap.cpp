#include "core/GlsSoap.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QXmlStreamReader>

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
    return '"' + ServiceNamespace.toUtf8() + '/' + action.toUtf8() + '"';
}

void SetRawHeaders(QNetworkRequest& request, const RawHeaders& headers, const QByteArray& body)
{
    request.setRawHeader("POST", headers.post);
    request.setRawHeader("Host", request.url().host().toUtf8());
    request.setRawHeader("User-Agent", headers.userAgent);
    request.setRawHeader("Content-Type", headers.contentType);
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    if (!headers.soapAction.isEmpty())
        request.setRawHeader("SOAPAction", headers.soapAction);
}

namespace {

// Set on a reply that BoundReply or CancelReply aborted, and why.
const char kTooLargeProperty[] = "eldGlsReplyTooLarge";
const char kTimedOutProperty[] = "eldGlsReplyTimedOut";
const char kCancelledProperty[] = "eldGlsReplyCancelled";
// The byte bound BoundReply was given.
const char kMaxBytesProperty[] = "eldGlsReplyMaxBytes";

// Aborts `reply` once, marked with `why`; a reply that already finished or
// was aborted for another reason keeps what it has.
void AbortMarked(QNetworkReply* reply, const char* why)
{
    if (reply->isFinished() || reply->property(kTooLargeProperty).toBool() ||
        reply->property(kTimedOutProperty).toBool() || reply->property(kCancelledProperty).toBool())
        return;
    reply->setProperty(why, true);
    reply->abort();
}

} // namespace

QString ReplyTooLargeText()
{
    return QCoreApplication::translate("QObject", "The server's reply is too large");
}

QString ReplyTimedOutText()
{
    return QCoreApplication::translate("QObject", "The server did not answer in time");
}

QString DocumentTypeRefusedText()
{
    return QCoreApplication::translate("QObject", "Document type declarations are not accepted");
}

void BoundReply(QNetworkReply* reply, const ReplyBounds& bounds)
{
    if (reply == nullptr)
        return;
    const qint64 maxBytes = bounds.maxBytes;
    reply->setProperty(kMaxBytesProperty, maxBytes);
    // Qt stops taking bytes from the socket once about this many wait unread
    // (short of it by up to one read from the socket, 64 KiB); twice the
    // bound lets a reply that is too large show itself before that.
    reply->setReadBufferSize(2 * maxBytes + 1);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes] {
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toLongLong() > maxBytes)
            AbortMarked(reply, kTooLargeProperty);
    });
    // readyRead comes with every piece (downloadProgress is held back to a
    // few a second); nothing is read before the end, so what is available
    // is what has arrived.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes] {
        if (reply->bytesAvailable() > maxBytes)
            AbortMarked(reply, kTooLargeProperty);
    });
    if (bounds.timeoutMs > 0) {
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        QObject::connect(
            deadline, &QTimer::timeout, reply, [reply] { AbortMarked(reply, kTimedOutProperty); });
        QObject::connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
        deadline->start(bounds.timeoutMs);
    }
}

void CancelReply(QNetworkReply* reply)
{
    if (reply != nullptr)
        AbortMarked(reply, kCancelledProperty);
}

ReplyRead ReadReply(QNetworkReply* reply)
{
    ReplyRead read;
    if (reply == nullptr)
        return read;
    read.cancelled = reply->property(kCancelledProperty).toBool();
    read.timedOut = reply->property(kTimedOutProperty).toBool();
    read.tooLarge = reply->property(kTooLargeProperty).toBool();
    const bool aborted = read.cancelled || read.timedOut || read.tooLarge;
    if (!aborted && reply->isOpen())
        read.body = reply->readAll();
    const QVariant bound = reply->property(kMaxBytesProperty);
    if (read.body.size() > (bound.isValid() ? bound.toLongLong() : kMaxReplyBytes)) {
        // A reply that was not watched, or arrived whole before a check ran.
        read.body.clear();
        read.tooLarge = true;
    }
    read.error = reply->error();
    if (read.cancelled) {
        read.error = QNetworkReply::OperationCanceledError;
        read.errorText = reply->errorString();
    } else if (read.timedOut) {
        read.error = QNetworkReply::TimeoutError;
        read.errorText = ReplyTimedOutText();
    } else if (read.tooLarge) {
        read.error = QNetworkReply::OperationCanceledError;
        read.errorText = ReplyTooLargeText();
    } else if (read.error != QNetworkReply::NoError) {
        read.errorText = reply->errorString();
    } else if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
               status >= 300 && status < 400) {
        // Qt hands a redirect it does not follow over as a success; the text
        // has the form of Qt's own for a failed HTTP status.
        read.redirectStatus = status;
        read.body.clear();
        read.errorText = QStringLiteral("Error transferring %1 - server replied: %2 %3")
                             .arg(reply->url().toDisplayString())
                             .arg(status)
                             .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                             .trimmed();
    }
    return read;
}

bool CheckBody(const QByteArray& body, XmlProblem* problem)
{
    // A declaration can only stand before the first element, so the prolog
    // is all that needs reading; the reader expands nothing on the way.
    QXmlStreamReader reader(body);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            if (problem != nullptr) {
                problem->message = DocumentTypeRefusedText();
                problem->line = static_cast<int>(reader.lineNumber());
                problem->column = static_cast<int>(reader.columnNumber());
            }
            return false;
        }
        if (token == QXmlStreamReader::StartElement || token == QXmlStreamReader::Invalid)
            break;
    }
    return true;
}

bool ParseDocument(const QByteArray& body, QDomDocument& document, XmlProblem* problem)
{
    XmlProblem found;
    bool ok = CheckBody(body, &found);
    if (ok)
        ok = document.setContent(body, false, &found.message, &found.line, &found.column);
    else
        document.clear();
    if (!ok && problem != nullptr)
        *problem = found;
    return ok;
}

} // namespace GlsSoap

/*
 * Gives the transfer wizard one process-wide current service instance and the frame that each of
 * its SOAP requests runs through. The static accessors all read s_pInstance, so a request posts to
 * whichever instance is current at the moment it posts. SendRequest builds the envelope and Post
 * sends it with manual redirects. The reply then leads to OnRequestError for transport failures or
 * to OnNetworkReply. That either posts again to a checked redirect target or passes the bounded
 * body through HandleReplyBody to the subclass's ParseReply. ReadElements and its helpers give
 * subclasses a stack-based walk over the reply XML.
 */
#include "transfer/CorvaneTransferService.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/GlsSoap.h"
#include "core/LauncherUtils.h"
#include "core/RequestBounds.h"
#include "core/XmlReader.h"

#include <QDebug>
#include <QVariant>

namespace TransferSoap {

const QString ServiceNamespace = QStringLiteral("http://www.nimra.example/");
const QString DataContractsNamespace =
    QStringLiteral("http://www.nimra.example/Platform/Corvane/DataContracts");
const QString EntitiesNamespace =
    QStringLiteral("http://www.nimra.example/2004/07/Corvane.Xfs.Logic.Entities");
const QString ArraysNamespace = QStringLiteral("http://www.nimra.example/2003/10/Serialization/Arrays");

QString ActionUri(const QString& operation)
{
    return ServiceNamespace + QStringLiteral("CorvaneTransferService/") + operation;
}

} // namespace TransferSoap

namespace {

CorvaneTransferService* s_pInstance = nullptr;

} // namespace

// --- CorvaneTransferService ---------------------------------------------------

CorvaneTransferService::CorvaneTransferService()
    : m_serviceURL(Config::GetValue(QStringLiteral("ShardTransfer.ServiceURL"))),
      m_pNetworkAccessManager(new BoundedNetworkAccess(this))
{
}

CorvaneTransferService::~CorvaneTransferService()
{
    // The manager also has this object as its parent; deleting it here, before the QObject base
    // destructor runs, takes it out of the children list, so it is not deleted a second time.
    delete m_pNetworkAccessManager;
    // A replaced instance is destroyed later through deleteLater, after CreateInstance has stored
    // its successor, so the pointer is cleared only when it still names this object.
    if (s_pInstance == this)
        s_pInstance = nullptr;
}

void CorvaneTransferService::CreateInstance()
{
    // The replaced instance's requests belonged to a wizard that is gone; its
    // replies may still be delivering, so it goes on the event loop.
    if (s_pInstance != nullptr)
        s_pInstance->deleteLater();
    s_pInstance = new CorvaneTransferService();
}

CorvaneTransferService* CorvaneTransferService::GetInstance()
{
    // Only this accessor asserts the GUI thread; the other static accessors read s_pInstance
    // without the check.
    LAUNCHER_CHECK_GUI_THREAD("CorvaneTransferService::GetInstance");
    return s_pInstance;
}

QUrl CorvaneTransferService::GetServiceURL()
{
    // Read on every post, so an address stored by SetServiceURL after a redirect applies to the
    // next post of any request on this instance.
    return s_pInstance != nullptr ? s_pInstance->m_serviceURL : QUrl();
}

void CorvaneTransferService::SetServiceURL(const QUrl& url)
{
    // Without an instance the new address is dropped.
    if (s_pInstance != nullptr)
        s_pInstance->m_serviceURL = url;
}

BoundedNetworkAccess* CorvaneTransferService::GetNetworkAccessManager()
{
    return s_pInstance != nullptr ? s_pInstance->m_pNetworkAccessManager : nullptr;
}

// --- CorvaneTransferServiceRequest --------------------------------------------

CorvaneTransferServiceRequest::CorvaneTransferServiceRequest(const QString& actionURI, QObject* parent)
    : QObject(parent), m_action(actionURI)
{
    qDebug().noquote() << QStringLiteral("CorvaneTransferServiceRequest::CorvaneTransferServiceRequest> ") +
            m_action;
}

CorvaneTransferServiceRequest::~CorvaneTransferServiceRequest()
{
    qDebug().noquote() << QStringLiteral("CorvaneTransferServiceRequest::~CorvaneTransferServiceRequest> ") +
            m_action;
    if (m_pReply != nullptr)
        m_pReply->deleteLater();
}

void CorvaneTransferServiceRequest::SendRequest()
{
    // The bytes are made once, when the request is sent: a redirect resends
    // them as they were, whatever the wizard holds by then.
    m_envelope = CreateEnvelope();
    // nullptr marks a first post: there is no earlier reply whose deadline carries over.
    Post(nullptr);
}

void CorvaneTransferServiceRequest::Post(const QNetworkReply* redirectOf)
{
    qDebug().noquote() << QStringLiteral(
                              "CorvaneTransferServiceRequest::SendRequest> StartNetworkRequest: ") +
            m_action;

    const QUrl url = CorvaneTransferService::GetServiceURL();
    // An empty or malformed configured address ends here: AdmitFailure is emitted and no reply is
    // created.
    if (!url.isValid()) {
        OnError(QStringLiteral("Invalid URL [") + url.toString() + QStringLiteral("]!"));
        return;
    }

    m_request = QNetworkRequest(url);
    // Redirects are judged here (OnNetworkReply), never by the network layer.
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    GlsSoap::RawHeaders headers;
    headers.post = url.toString().toUtf8() + " HTTP/1.1";
    headers.userAgent = "Corvane Launcher";
    // The SOAPAction value is the action URI in double quotes, as the header requires.
    headers.soapAction = '"' + m_action.toUtf8() + '"';
    GlsSoap::SetRawHeaders(m_request, headers, m_envelope);

    // The previous reply (before a redirect) is finished and read; it goes
    // later, after it gave its deadline to this request.
    if (m_pReply != nullptr)
        m_pReply->deleteLater();
    // Cleared before each post, so ParseReply never reads a body left from an earlier reply of
    // this request.
    m_replyBody.clear();
    BoundedNetworkAccess* manager = CorvaneTransferService::GetNetworkAccessManager();
    // With no current instance there is no manager, and the post is reported as a failed open.
    m_pReply = manager != nullptr ? request_bounds::Post(*manager, m_request, m_envelope,
                                        request_bounds::RequestKind::TransferService, redirectOf)
                                  : nullptr;
    if (m_pReply == nullptr) {
        OnError(QStringLiteral("Failed to open request for [") + url.toString() + QStringLiteral("]!"));
        return;
    }
    // Qt emits errorOccurred before finished, which OnNetworkReply relies on to skip failures
    // already reported.
    connect(m_pReply, &QNetworkReply::errorOccurred, this, &CorvaneTransferServiceRequest::OnRequestError);
    connect(m_pReply, &QNetworkReply::sslErrors, this, &CorvaneTransferServiceRequest::OnSSLErrors);
    connect(m_pReply, &QNetworkReply::finished, this, &CorvaneTransferServiceRequest::OnNetworkReply);
}

void CorvaneTransferServiceRequest::OnError(const QString& message)
{
    qWarning().noquote() << QStringLiteral(
                                "CorvaneTransferServiceRequest::OnError> Transfer Service Error: ") +
            message;
    emit AdmitFailure(message);
}

void CorvaneTransferServiceRequest::OnSSLErrors(const QList<QSslError>& errors)
{
    Q_UNUSED(errors);
    // Never ignored: the connection fails and OnRequestError follows.
    OnError(QStringLiteral("SSL Error"));
}

void CorvaneTransferServiceRequest::OnRequestError(QNetworkReply::NetworkError code)
{
    // sender() is null when the slot is called directly; the current reply is used then.
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr)
        reply = m_pReply;
    if (reply == nullptr)
        return;
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    // An oversized body is reported with the reader's text alone, without code or status.
    if (read.tooLarge) {
        OnError(read.errorText);
        return;
    }
    // A call that stalled (or came compressed) fails as a failed call does,
    // with what ended it in place of Qt's "Operation canceled".
    if (read.timedOut || read.compressed)
        code = read.error;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // %1 is the reason, %2 the numeric error code and %3 the HTTP status, which is empty when the
    // reply carries none. A stalled call, for example, gives the reader's text as %1 and the
    // number of read.error as %2.
    OnError(
        tr("Network request failed [HTTP Response Code:%3] reason [%1][%2]!")
            .arg(read.timedOut || read.compressed ? read.errorText : reply->errorString(),
                QString::number(static_cast<int>(code)), status.isValid() ? status.toString() : QString()));
    // The body of the failed reply is kept for debugging only.
    qDebug().noquote() << QString::fromUtf8(read.body);
}

void CorvaneTransferServiceRequest::OnNetworkReply()
{
    qDebug().noquote() << QStringLiteral("CorvaneTransferServiceRequest::OnNetworkReply> ") + m_action;
    QNetworkReply* reply = m_pReply;
    // m_pReply is a QPointer, so a reply deleted elsewhere reads as null. A finished() arriving
    // from any reply other than the current one is rejected as well.
    if (reply == nullptr || (sender() != nullptr && sender() != reply)) {
        OnError(tr("Internal error, invalid network reply received!"));
        return;
    }
    // Already reported by OnRequestError, which comes before finished().
    if (reply->error() != QNetworkReply::NoError)
        return;

    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isValid()) {
        // No redirect: the bounded reader decides whether the body may be used, and its own error
        // text is reported when it may not.
        const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
        if (read.Failed()) {
            OnError(read.errorText);
            return;
        }
        HandleReplyBody(read.body);
        return;
    }

    const QUrl current = CorvaneTransferService::GetServiceURL();
    QUrl next;
    // A redirect is followed only when all of these hold: the count is below kMaxRedirects,
    // CheckRedirect gives Follow, the host matches case-insensitively and the target differs from
    // the current address. The count is kept per request object, so its sixth redirect fails even
    // if each target would pass.
    const bool follow = m_redirects < kMaxRedirects &&
        download_rules::CheckRedirect(current, target.toUrl(), 0, &next) ==
            download_rules::RedirectVerdict::Follow &&
        next.host().compare(current.host(), Qt::CaseInsensitive) == 0 && next != current;
    if (!follow) {
        OnError(tr("Network request failed, redirection URL was invalid!"));
        return;
    }
    ++m_redirects;
    qDebug().noquote() << QStringLiteral("Redirected to: ") + next.toString();
    // Stored before Post, because Post reads the address from the instance rather than from this
    // request.
    CorvaneTransferService::SetServiceURL(next);
    // The finished reply is passed along so the new post keeps its deadline; Post schedules its
    // deletion.
    Post(reply);
}

void CorvaneTransferServiceRequest::HandleReplyBody(const QByteArray& body)
{
    GlsSoap::XmlProblem problem;
    // A rejected body is logged with the checker's message, and ParseReply still runs, on an empty
    // body.
    if (GlsSoap::CheckBody(body, &problem)) {
        m_replyBody = body;
    } else {
        qDebug().noquote() << QStringLiteral("CorvaneTransferServiceRequest::HandleReplyBody> ") + m_action +
                QStringLiteral(": ") + problem.message;
        m_replyBody.clear();
    }
    ParseReply();
}

qint64 CorvaneTransferServiceRequest::ReplyTextBound()
{
    return request_bounds::BoundsOf(request_bounds::RequestKind::TransferService).maxBytes;
}

QString CorvaneTransferServiceRequest::PopElement(
    const QString& endName, QStack<QString>& stack, const char* conditionText, const char* method)
{
    // On a mismatch the assertion reports, but the top is still popped, so the stack depth keeps
    // following the document; an empty stack yields an empty name.
    LauncherAssertCheck(!stack.isEmpty() && stack.top() == endName, conditionText, method);
    return stack.isEmpty() ? QString() : stack.pop();
}

QString CorvaneTransferServiceRequest::TopElement(const QStack<QString>& stack)
{
    return stack.isEmpty() ? QString() : stack.top();
}

void CorvaneTransferServiceRequest::LogText(
    const char* method, const QStack<QString>& stack, const QString& text)
{
    qDebug().noquote() << QString::fromLatin1(method) + QStringLiteral("> ") + TopElement(stack) +
            QStringLiteral(": ") + text;
}

bool CorvaneTransferServiceRequest::ReadElements(
    XmlReader& reader, QStack<QString>& stack, const ElementHandlers& handlers)
{
    // onStart sees the new name already on top, onText gets the element open around the text, and
    // onEnd gets the name after it has been popped. A reader error ends the loop through atEnd and
    // returns false.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            stack.push(reader.name().toString());
            if (handlers.onStart)
                handlers.onStart(reader, stack);
        } else if (reader.isEndElement()) {
            const QString name =
                PopElement(reader.name().toString(), stack, handlers.popCondition, handlers.method);
            if (handlers.onEnd && handlers.onEnd(name))
                return true;
        } else if (reader.isCharacters()) {
            const QString text = reader.text().toString();
            LogText(handlers.method, stack, text);
            if (handlers.onText)
                handlers.onText(TopElement(stack), text);
        }
    }
    return false;
}

#include "services/GLSDataCenterServer.h"

#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GlsSoap.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"
#include "core/XmlReader.h"

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>

namespace {

// The schemes the launcher talks to the operator's services with: the one
// web-address rule of the URL opener.
bool IsWebAddress(const QUrl& url)
{
    return UrlOpener::IsOpenable(url);
}

QByteArray GetDatacentersBody(const QString& gameName)
{
    const QString envelope = GlsSoap::EnvelopeStartTag() + QStringLiteral("  <soap:Body>") +
        QStringLiteral("    <GetDatacenters xmlns=\"") + GlsSoap::ServiceNamespace + QStringLiteral("\">") +
        QStringLiteral("      <game>") + GlsSoap::Escape(gameName) + QStringLiteral("</game>") +
        QStringLiteral("    </GetDatacenters>") + QStringLiteral("  </soap:Body></soap:Envelope>");
    return envelope.toUtf8();
}

// What the log is given of a peer's body: its start and its size. A whole
// reply (up to its bound, again at every retry) is not log material.
QByteArray LogExcerpt(const QByteArray& body)
{
    constexpr int kMost = 2048;
    return body.size() <= kMost ? body
                                : body.left(kMost) + "... (" + QByteArray::number(body.size()) + " bytes)";
}

} // namespace

GLSDataCenterServer::GLSDataCenterServer(QObject* parent) : QObject(parent)
{
}

GLSDataCenterServer::~GLSDataCenterServer()
{
    DropPendingReply();
    delete m_pResponse;
}

void GLSDataCenterServer::Go(QString gameName, QUrl i_URL)
{
    DropPendingReply();
    m_bAddressAuthenticated =
        Config::IsAuthenticated(Config::GetValueOrigin(QStringLiteral("Launcher.DataCenterService.GLS")));
    qWarning() << "Data Center URL: " << i_URL.toDisplayString();
    // A bad address is the operator's configuration, not a reason to end the
    // launcher: it is reported like a failed request.
    if (!IsWebAddress(i_URL)) {
        qCritical() << "GLSDataCenterServer::Go - unusable data center URL:" << i_URL.toDisplayString();
        ReportLater(QStringLiteral("Invalid data center URL: %1").arg(i_URL.toDisplayString()));
        return;
    }

    const QByteArray body = GetDatacentersBody(gameName);
    QNetworkRequest request(i_URL);
    GlsSoap::RawHeaders headers;
    headers.post = "/Service.asmx";
    headers.soapAction = GlsSoap::SoapAction(QStringLiteral("GetDatacenters"));
    GlsSoap::SetRawHeaders(request, headers, body);
    qDebug() << "GLSDataCenterServer::Go - request:" << body;
    Track(request_bounds::Post(m_networkManager, request, body, request_bounds::RequestKind::DataCenter),
        &GLSDataCenterServer::GetDatacentersRequestDone);
}

void GLSDataCenterServer::GetDatacentersRequestDone(QNetworkReply* reply)
{
    if (reply == nullptr || reply != m_pReply)
        return; // not this run's request
    m_pReply = nullptr;
    reply->deleteLater();
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    if (read.Failed()) {
        qDebug() << "GLSDataCenterServer::GetDatacentersRequestDone - error:" << read.errorText;
        emit ErrorResponse(read.errorText);
        return;
    }

    // The reply before this one goes, unless it is the one announced (which
    // Config still holds); a retry every 30 s would otherwise keep every
    // reply of the run, each a record of all its worlds.
    if (m_pResponse != nullptr && m_pResponse != m_pAnnounced)
        m_pResponse->deleteLater();
    m_pResponse = new GLSDataCenterServerResponse(this);
    m_bDataCenterOverHttps = reply->url().scheme() == QLatin1String("https");
    const QByteArray& body = read.body;
    qDebug() << "GLSDataCenterServer::GetDatacentersRequestDone - reply:" << LogExcerpt(body);
    emit DatacenterRequestDone();
    if (m_pReply != nullptr)
        return; // a receiver started a new run
    GlsSoap::XmlProblem problem;
    if (!GlsSoap::CheckBody(body, &problem)) {
        emit ErrorResponse(problem.message);
        return;
    }
    if (!m_pResponse->ReadXML(body)) {
        emit ErrorResponse(QStringLiteral("Failed parsing response"));
        return;
    }

    // The reply names where the configuration comes from; only a web address
    // is fetched, never a local file or another kind of resource.
    const QUrl configUrl = m_pResponse->GetLauncherConfigurationServerUrl();
    if (!IsWebAddress(configUrl)) {
        qCritical() << "GLSDataCenterServer::GetDatacentersRequestDone - unusable configuration URL:"
                    << configUrl.toDisplayString();
        emit ErrorResponse(
            QStringLiteral("Invalid launcher configuration URL: %1").arg(configUrl.toDisplayString()));
        return;
    }
    qDebug() << "GLSDataCenterServer::GetDatacentersRequestDone - fetching" << configUrl.toDisplayString();
    Track(request_bounds::Get(m_networkManager, QNetworkRequest(configUrl),
              request_bounds::RequestKind::LauncherConfiguration),
        &GLSDataCenterServer::GetServerConfigFileDone);
}

void GLSDataCenterServer::GetServerConfigFileDone(QNetworkReply* reply)
{
    if (reply == nullptr || reply != m_pReply)
        return;
    m_pReply = nullptr;
    reply->deleteLater();
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    if (read.Failed()) {
        qDebug() << "GLSDataCenterServer::GetServerConfigFileDone - error:" << read.errorText;
        emit ErrorResponse(read.errorText);
        return;
    }
    qDebug() << "GLSDataCenterServer::GetServerConfigFileDone - configuration:" << LogExcerpt(read.body);
    GlsSoap::XmlProblem problem;
    if (!GlsSoap::CheckBody(read.body, &problem)) {
        emit ErrorResponse(problem.message);
        return;
    }
    XmlReader reader(
        read.body, request_bounds::BoundsOf(request_bounds::RequestKind::LauncherConfiguration).maxBytes);
    // Certificate errors fail a reply, so an HTTPS reply is a verified one.
    const bool verified =
        m_bDataCenterOverHttps && m_bAddressAuthenticated && reply->url().scheme() == QLatin1String("https");
    Config::ReadAppSettings(
        reader, verified ? Config::ValueOrigin::ServerVerified : Config::ValueOrigin::ServerUnverified);
    GLSDataCenterServerResponse* previous = m_pAnnounced;
    m_pAnnounced = m_pResponse;
    emit Response(m_pResponse);
    // Its receivers have moved on to the new one.
    if (previous != nullptr && previous != m_pAnnounced)
        previous->deleteLater();
}

void GLSDataCenterServer::Track(QNetworkReply* reply, void (GLSDataCenterServer::*done)(QNetworkReply*))
{
    m_pReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, done] { (this->*done)(reply); });
}

void GLSDataCenterServer::DropPendingReply()
{
    if (m_pReply == nullptr)
        return;
    QNetworkReply* reply = m_pReply;
    m_pReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

void GLSDataCenterServer::ReportLater(const QString& error)
{
    QMetaObject::invokeMethod(
        this, [this, error] { emit ErrorResponse(error); }, Qt::QueuedConnection);
}

// --- Config's part --------------------------------------------------------------

void Config::SetupGLSDataCenterUpdates(GLSDataCenterServer* server)
{
    if (server == nullptr || s_pInstance == nullptr)
        return;
    connect(server, &GLSDataCenterServer::Response, s_pInstance, &Config::onDataCenterUpdated,
        Qt::UniqueConnection);
    const QString gameName = GetValue(QStringLiteral("DataCenter.GameName"));
    const QString dataCenterUrl = GetValue(QStringLiteral("Launcher.DataCenterService.GLS"));
    server->Go(gameName, QUrl(dataCenterUrl));
    qDebug() << "Config::SetupGLSDataCenterUpdates - gameNameStr:" << gameName
             << ", dataCenterUrl:" << dataCenterUrl;
}

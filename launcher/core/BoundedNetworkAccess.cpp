/*
 * Admits only requests made from inside Send and routes every other request to OwnRequest. Send
 * raises m_sending around the base get or post. createRequest reads the flag and clears it in one
 * step, so only the first request made during that call passes. SendWatched calls the base
 * createRequest directly, so the flag is never consulted.
 */
#include "core/BoundedNetworkAccess.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QtDebug>

#include <utility>

BoundedNetworkAccess::BoundedNetworkAccess(QObject* parent) : QNetworkAccessManager(parent)
{
}

BoundedNetworkAccess::~BoundedNetworkAccess() = default;

QNetworkReply* BoundedNetworkAccess::Send(const QNetworkRequest& request, const QByteArray* body)
{
    // QNetworkAccessManager::get and post make the request at once, through
    // createRequest; only that one call is the module's.
    const bool outer = std::exchange(m_sending, true);
    QNetworkReply* reply =
        body == nullptr ? QNetworkAccessManager::get(request) : QNetworkAccessManager::post(request, *body);
    // The value from before the call is put back, so a flag that createRequest did not consume
    // does not admit a later request.
    m_sending = outer;
    return reply;
}

QNetworkReply* BoundedNetworkAccess::createRequest(
    Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    // Clearing the flag here means a second request made during the same Send goes to OwnRequest.
    if (std::exchange(m_sending, false))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    return OwnRequest(op, request, outgoingData);
}

QNetworkReply* BoundedNetworkAccess::OwnRequest(Operation op, const QNetworkRequest& request, QIODevice*)
{
    // User info and query are stripped from the logged address, so credentials or tokens never
    // reach the log.
    qWarning().noquote() << QStringLiteral("Network access: refused a request sent around its bounds (%1 %2)")
                                .arg(static_cast<int>(op))
                                .arg(request.url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    return Refuse();
}

QNetworkReply* BoundedNetworkAccess::SendWatched(
    Operation op, QNetworkRequest request, QIODevice* outgoingData, request_bounds::RequestKind kind)
{
    request_bounds::PrepareRequest(request);
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
    request_bounds::Watch(reply, kind);
    return reply;
}

QNetworkReply* BoundedNetworkAccess::Refuse()
{
    // A request without an address fails with the network layer's own
    // error, delivered like any other reply's.
    return QNetworkAccessManager::createRequest(GetOperation, QNetworkRequest(QUrl()), nullptr);
}

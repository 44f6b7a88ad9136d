#pragma once
// The launcher's one kind of network access manager: every manager the
// launcher makes is one of these (or of a subclass), and none sends a request
// it was not asked for through the request module (RequestBounds.h).
//
// Contract:
// - request_bounds::Get and Post are the way to send: they ask this manager,
//   which makes the request they prepared and nothing else.
// - Any other request made on it (its own get, post, put, head,
//   deleteResource or sendCustomRequest, connectToHost or
//   connectToHostEncrypted, a call of createRequest however it is reached)
//   goes to OwnRequest, which refuses it unless a subclass admits it: a web
//   page's manager admits its engine's loads, each watched as its kind
//   (SendWatched). A refused request gets a reply that fails at once and
//   never touches the network.
// - A QNetworkAccessManager otherwise; the thread of the manager and its
//   replies (the GUI thread).

#include "core/RequestBounds.h"

#include <QByteArray>
#include <QNetworkAccessManager>

class BoundedNetworkAccess : public QNetworkAccessManager {
public:
    explicit BoundedNetworkAccess(QObject* parent = nullptr);
    ~BoundedNetworkAccess() override;

protected:
    // A request not sent through the request module: refused (logged, and a
    // reply that fails at once). A subclass that admits some answers them
    // with SendWatched or Refuse.
    virtual QNetworkReply* OwnRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData);
    // Sends `request` prepared and watched as `kind` (RequestBounds.h).
    QNetworkReply* SendWatched(
        Operation op, QNetworkRequest request, QIODevice* outgoingData, request_bounds::RequestKind kind);
    // A reply that fails at once with the network layer's own error.
    QNetworkReply* Refuse();

private:
    friend QNetworkReply* request_bounds::Get(
        BoundedNetworkAccess&, QNetworkRequest, request_bounds::RequestKind, const QNetworkReply*);
    friend QNetworkReply* request_bounds::Post(BoundedNetworkAccess&, QNetworkRequest, const QByteArray&,
        request_bounds::RequestKind, const QNetworkReply*);

    // For Get and Post: `request` (prepared by them) sent as a GET, or a POST
    // of `body`.
    QNetworkReply* Send(const QNetworkRequest& request, const QByteArray* body);

    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) final;

    bool m_sending = false; // within Send: the request being made is the module's
};

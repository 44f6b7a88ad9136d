#pragma once
// The client of the operator's data-centre service. Go sends GetDatacenters
// (SOAP 1.1 over HTTP or HTTPS) for the game, has the reply parsed into a
// GLSDataCenterServerResponse, then fetches the server copy of the launcher
// configuration file from the address the reply names and merges it into
// Config. Response announces the parsed reply once both steps have worked;
// ErrorResponse reports any failure with a text. Nothing is retried here.
//
// The main window owns one for the whole run; the configuration viewer makes
// its own. Each request is read through its own reply's finished signal, and
// a new Go abandons a run still under way, so a reply is never handed to the
// wrong step. TLS certificate errors end a request like any network error.
// Both replies go through GlsSoap's bounded reply reader: one past its cap,
// or a body with a document type declaration, is reported with its text.
// GUI thread only.

#include "core/BoundedNetworkAccess.h"

#include <QObject>
#include <QString>
#include <QUrl>

class GLSDataCenterServerResponse;
class QNetworkReply;

class GLSDataCenterServer : public QObject {
    Q_OBJECT
public:
    explicit GLSDataCenterServer(QObject* parent = nullptr);
    ~GLSDataCenterServer() override;

    // Sends GetDatacenters for `gameName` to the service at `i_URL`, used as
    // given. An address that is invalid, empty or neither http nor https is
    // reported through ErrorResponse (from the event loop) and nothing is sent.
    // While the configured data-centre address ("Launcher.DataCenterService.GLS")
    // comes from a server copy over plain HTTP, the copy this run fetches is
    // never a verified one: an address that copy chose may not make its
    // successors trusted.
    void Go(QString gameName, QUrl i_URL);

    // The latest reply (a child of this object); null until a GetDatacenters
    // reply arrived without a network error, also when parsing then failed.
    // A reply lives until the next one replaces it, or, once announced
    // through Response, until the next one is announced.
    GLSDataCenterServerResponse* GetResponse() const { return m_pResponse; }

signals:
    // A GetDatacenters reply arrived and the response object was just made;
    // it is not parsed yet.
    void DatacenterRequestDone();
    // The reply was parsed and the configuration file merged.
    void Response(GLSDataCenterServerResponse* response);
    // A step failed; the text says why.
    void ErrorResponse(QString error);

public slots:
    void GetDatacentersRequestDone(QNetworkReply* reply);
    void GetServerConfigFileDone(QNetworkReply* reply);

private:
    // Connects the reply's own finished signal to `done` and keeps it.
    void Track(QNetworkReply* reply, void (GLSDataCenterServer::*done)(QNetworkReply*));
    // Abandons the request under way, if any; its reply reaches no slot.
    void DropPendingReply();
    // Reports `error` from the event loop, as a network failure would be.
    void ReportLater(const QString& error);

    BoundedNetworkAccess m_networkManager;
    QNetworkReply* m_pReply = nullptr; // the request under way; not owned
    GLSDataCenterServerResponse* m_pResponse = nullptr;
    // The reply last announced through Response, which its receivers (Config)
    // hold until the next one is announced; every other one before
    // m_pResponse is freed when it is replaced.
    GLSDataCenterServerResponse* m_pAnnounced = nullptr;
    // Whether this run's data-centre reply came over HTTPS: the server copy
    // it names is verified only when both steps were, and the address of
    // the data centre came from an authenticated origin.
    bool m_bDataCenterOverHttps = false;
    bool m_bAddressAuthenticated = false;
};

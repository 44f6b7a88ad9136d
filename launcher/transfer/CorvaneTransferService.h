#pragma once
// The client side of the character-transfer web service.
//
// CorvaneTransferService holds the service's address and the network access
// manager every transfer request posts through. There is one current
// instance for the process: CreateInstance makes a new one (each wizard does,
// so the address starts again from "ShardTransfer.ServiceURL") and destroys
// the one it replaces later on the event loop; replies of that instance go
// with it. A redirect followed by a request changes the address for every
// later request of the same instance.
//
// CorvaneTransferServiceRequest is the frame of one SOAP exchange: it builds
// the envelope (CreateEnvelope) once, when it is sent, posts it with the
// service's raw headers, follows redirects within bounds resending those very
// bytes (within the first post's deadline), reads the reply through the game
// services' bounded reader and hands a successful body to ParseReply. Every call is
// bounded as a transfer-service request (RequestBounds.h), so one that stalls
// fails as a failed call does. Every failure, the transport's and those a
// subclass finds in the body, goes out through AdmitFailure. One object serves one exchange; it does not own
// its replies. GUI thread only.
//
// Redirects: at most kMaxRedirects per request object; the target is resolved
// against the service address and must be http or https, on the same host,
// never from https down to http, and not the current address. A redirect
// changes where the transfer order (with the login ticket) goes, so nothing
// else is followed.

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QStack>
#include <QString>
#include <QUrl>

#include <functional>

class BoundedNetworkAccess;
class XmlReader;

// The namespaces of the transfer service's wire contract, in one place.
namespace TransferSoap {
// The service namespace (prefix tem); action URIs extend it.
extern const QString ServiceNamespace;
extern const QString DataContractsNamespace; // prefix dat
extern const QString EntitiesNamespace; // prefix tur
extern const QString ArraysNamespace; // prefix arr

// ServiceNamespace + "CorvaneTransferService/" + operation.
QString ActionUri(const QString& operation);
} // namespace TransferSoap

class CorvaneTransferService : public QObject {
    Q_OBJECT
public:
    ~CorvaneTransferService() override;

    // Makes a new instance the current one; the previous one is destroyed
    // once control returns to the event loop.
    static void CreateInstance();
    // The current instance; null before the first CreateInstance.
    static CorvaneTransferService* GetInstance();
    // The current instance's service address; empty without an instance.
    static QUrl GetServiceURL();
    static void SetServiceURL(const QUrl& url);
    // The current instance's manager; null without an instance.
    static BoundedNetworkAccess* GetNetworkAccessManager();

private:
    CorvaneTransferService();

    QUrl m_serviceURL;
    BoundedNetworkAccess* m_pNetworkAccessManager = nullptr;
};

class CorvaneTransferServiceRequest : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 5;

    CorvaneTransferServiceRequest(const QString& actionURI, QObject* parent = nullptr);
    ~CorvaneTransferServiceRequest() override;

    // Builds the envelope and posts it to the current service address.
    virtual void SendRequest();

    // Reads `body` as this request's reply, as a successful exchange does: a
    // body holding a document type declaration is read as empty (the end
    // signals still come), anything else goes to ParseReply.
    void HandleReplyBody(const QByteArray& body);

    const QString& GetAction() const { return m_action; }
    // The envelope of the most recent send (what a redirect resends).
    const QByteArray& GetEnvelope() const { return m_envelope; }

signals:
    void AdmitFailure(QString message);

public slots:
    void OnSSLErrors(const QList<QSslError>& errors);
    void OnRequestError(QNetworkReply::NetworkError code);
    void OnNetworkReply();

protected:
    // Reads ReplyBody() and emits the request's result signals.
    virtual void ParseReply() = 0;
    // The SOAP envelope as UTF-8 bytes.
    virtual QByteArray CreateEnvelope() = 0;

    // Logs the failure as a warning and emits AdmitFailure.
    void OnError(const QString& message);

    // The body ParseReply reads.
    const QByteArray& ReplyBody() const { return m_replyBody; }
    // The most text a reader of the body (or of a document inside it) may
    // hand out: the reply's bound.
    static qint64 ReplyTextBound();

    // What ReadElements does with each token, after its own work.
    struct ElementHandlers {
        const char* method; // qualified name for log lines and assertions
        const char* popCondition; // condition text of the end tag check
        // After a start tag was pushed; the reader is on it.
        std::function<void(XmlReader&, QStack<QString>&)> onStart;
        // A text run (logged already) under `top`.
        std::function<void(const QString& top, const QString& text)> onText;
        // After an end tag popped `name`; true stops reading there.
        std::function<bool(const QString& name)> onEnd;
    };
    // Reads tokens until the reader is at its end (document end or the
    // first error, which is not reported) or onEnd asks to stop: start tags
    // are pushed, end tags checked and popped, text runs logged. True when
    // onEnd stopped it.
    static bool ReadElements(XmlReader& reader, QStack<QString>& stack, const ElementHandlers& handlers);

    // For the readers: the stack of open local names. PopElement checks the
    // end tag against the top (LauncherAssert with `conditionText` and
    // `method` when it differs) and pops; it returns the popped name.
    static QString PopElement(
        const QString& endName, QStack<QString>& stack, const char* conditionText, const char* method);
    // The top of the stack, empty when there is none.
    static QString TopElement(const QStack<QString>& stack);
    // The debug line every text run gets: method, "> ", top, ": ", text.
    static void LogText(const char* method, const QStack<QString>& stack, const QString& text);

private:
    // Posts the envelope built by SendRequest to the current service
    // address; `redirectOf`: the reply whose redirect it follows.
    void Post(const QNetworkReply* redirectOf);

    QNetworkRequest m_request;
    QPointer<QNetworkReply> m_pReply;
    QByteArray m_envelope;
    QByteArray m_replyBody;
    QString m_action;
    int m_redirects = 0;
};

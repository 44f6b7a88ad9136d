#pragma once
// Carries the player from the login button to a running game client: logs
// the account in with the login service (LoginAccount), keeps the login ticket
// fresh (RefreshTicket), holds the account's subscriptions to this game, and
// hands over to the login queue. Every failure on that road goes through
// AdmitFailure, which logs it and emits ReportProgress(text, -1, 5) and
// ClientLaunched(false, text); AuthenticationComplete follows once per
// LoginAccount reply.
//
// One instance, a child of the main window, for the whole run; the phases read
// its three flags (m_bAuthenticated, m_bSubscriptionSelected,
// m_bReadyToLaunch), so the members are public. Reset returns it to the
// logged-out state but leaves its timers, the token sets, the configuration
// flags and m_nContextNumber alone.
//
// Requests: each is read through its own reply's finished and sslErrors
// signals, so a reply only ever reaches the handler of its own request; every
// reply goes through GlsSoap's bounded reply reader. TLS certificate errors
// are logged and end the request like any network error. While a
// RefreshTicket request is in flight (m_bRefreshInFlight) StartLoginQueue
// takes no number; the refresh reply's handler takes it. A reply to a request
// sent before the last Reset is dropped unread.
//
// Subscriptions: PopulateSubscriptionWidget lists them with their status
// texts (translated in the QObject context) and chooses a sole one without
// asking; OnSelectionChanged sets the main window's four subscription
// buttons; OnChooseSubscription records the choice.
//
// Login queue: DoStartClient_TakeANumber picks one of the chosen world's
// queues (by an index drawn once per process, s_nQueueIndex) and posts a
// form to "WorldQueue.LoginQueue.URL"; OnNumberTaken reads the place in line
// and re-takes the number whenever m_loginQueueTimer runs out, until the
// queue serves it (ReadyToLaunchClient). World-status updates that Config
// announces while the player is in line can bring the turn earlier.
//
// Game start: StartClient_LaunchClient fills the configuration's argument
// template, checks that the configured program lies inside the launcher's
// folder and is none of the suite's own programs (core/SuitePrograms.h), and
// starts it detached there, with an argument list (never through a shell)
// and without the password in its environment; a start that fails asks the
// player for the executable once. Every value that chooses the program or
// its arguments (the "GameClient." keys) is read only from an authenticated origin
// (Config::TryGetAuthenticatedValue): a server copy that came over plain
// HTTP chooses nothing that is run, its values are passed over and logged.
// What the game services sent for the template's placeholders (the
// subscription's name, the world's login and chat servers, the ticket) may
// come over plain HTTP too: a value that begins with '-' would be an option
// of its own, and fails the start.
//
// Secrets: the password goes only into the LoginAccount body, the ticket only
// into the RefreshTicket and TakeANumber bodies and the game client's
// arguments; traces of the requests and every text built from the client's
// arguments show "[hidden]" for them, the TakeANumber body is never traced,
// and reply bodies (which hold the ticket) are never traced. GUI thread only.

#include "core/BoundedNetworkAccess.h"
#include "core/GameSubscription.h"
#include "core/GlsSoap.h"
#include "core/RequestBounds.h"

#include <QByteArray>
#include <QDomDocument>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class GLSDataCenterServerResponse;
struct GLSWorld;
class SubscriptionPage;
class QNetworkReply;
class QTreeWidget;

class GameClientStarter : public QObject {
    Q_OBJECT
public:
    // `parent` is the main window (kept in m_mainWindow, with its subscription
    // page in m_pPage, when it implements SubscriptionPage).
    explicit GameClientStarter(QObject* parent = nullptr);
    ~GameClientStarter() override;

    // Starts a fresh login: sets the login-queue interval, Reset, keeps the
    // credentials and sends LoginAccount.
    void StartClient_GLS(QString userName, QString password);
    // True and a copy in `subscription` when a subscription of exactly that
    // name is held; false and `subscription` untouched otherwise.
    [[nodiscard]] bool FindSubscription(const QString& name, GameSubscription& subscription) const;
    // The ticket-refresh interval in minutes from the configuration; 0 = none.
    [[nodiscard]] static int GetTicketRefreshInterval();
    // Starts the login queue for `worldIndex`, unless a ticket refresh is in
    // flight: then its reply takes the number.
    void StartLoginQueue(int worldIndex);

    // --- Game start -----------------------------------------------------------
    // The arguments of the game client: `text` as one line (the form the
    // messages show) and `arguments` as the list the client gets. The
    // template is split at blanks before its placeholders are filled, so a
    // value holding a blank stays one argument. False, after the failure
    // was reported (AdmitFailure, then "Failed To Launch Client!" at step 5),
    // when the configuration holds no template.
    [[nodiscard]] bool BuildClientStartupArgs(QString& text, QStringList& arguments);
    // The text form of BuildClientStartupArgs; empty after a reported failure.
    QString GetClientStartupArgs();
    // The configured file-name value of the game client (program, then any
    // leading arguments, separated by blanks); empty after a reported failure.
    QString GetClientStartupFilename();
    // The configured file-name value, without reporting anything: false
    // when none is configured (by an authenticated origin).
    [[nodiscard]] static bool ReadClientStartupFilename(QString& value);
    // The program part of that value (its first blank-separated part, a
    // path relative to the launcher's folder); empty when none is configured.
    static QString ConfiguredClientProgram();
    // Starts the game client for the world `i_WorldIndexToUse` with the
    // ticket, and reports ClientLaunched once.
    void StartClient_LaunchClient(int i_WorldIndexToUse);

    // Back to the logged-out state (see the class comment for what stays).
    void Reset();
    // The one failure path: a critical log line, then
    // ReportProgress(text, -1, 5) and ClientLaunched(false, text).
    void AdmitFailure(QString strError);
    // Whether the failure being reported (ClientLaunched with false) is a
    // failed login (a LoginAccount reply that logged nobody in), as opposed
    // to a later step: the ticket, the login queue or the game's start.
    bool IsLoginFailure() const { return m_bLoginFailure; }
    // ReportProgress(text, step, 5).
    void ReportLaunchProgress(QString text, qint32 step);

    // What OnLoginAccountRequestDone, OnTicketRefreshed and OnNumberTaken do
    // with a reply once its bytes are read (the reply robustness test feeds
    // them directly).
    void ReadLoginAccountReply(const GlsSoap::ReplyRead& read);
    void ReadTicketRefreshReply(const GlsSoap::ReplyRead& read);
    void ReadNumberTakenReply(const GlsSoap::ReplyRead& read);

    // --- Subscription choice --------------------------------------------------
    // Appends one item per subscription to `tree` (column 0 the description,
    // with the name under Qt::UserRole; column 1 the status text), connects
    // its selection to OnSelectionChanged (once, however often it is filled)
    // and chooses a sole subscription that is VIP, or any sole one while
    // "Activate.Account.BuyNow" is off. False only for a null tree.
    [[nodiscard]] bool PopulateSubscriptionWidget(QTreeWidget* tree);
    // VIPStatus "Active" and either no VIP token list, or a VIP token outside
    // the days-left window.
    bool IsVIPSubscription(const GameSubscription& subscription) const;
    // The text of the subscription list's status column.
    QString GetSubscriptionStatusText(const GameSubscription& subscription) const;
    // "1 Day Left", "%1 Days Left" or "VIP".
    QString GetVIPStatusText(const GameSubscription& subscription) const;
    // The days until a subscription that does not renew expires, from 1 to
    // the threshold; -1 outside that window or when the days are not shown.
    static int GetDaysLeft(const GameSubscription& subscription);
    // Days from the billing system's date to the expiration date, minus 1;
    // `threshold` + 1 when either date lacks its three parts (M/D/Y).
    static int DaysUntilExpiration(const GameSubscription& subscription, int threshold);
    // "Threshold.Account.DaysLeft" when above 0, else 10.
    static int GetDaysLeftThreshold();
    // Whether any of `tokens` is a converted (VIP) token; exact comparison.
    bool HasConvertedToken(const QStringList& tokens) const;
    bool HasVIPToken(const QStringList& tokens) const;

    // The login queue every take of this process uses, among the chosen
    // world's queues; -1 until the first take that finds a queue draws it.
    static qint32 s_nQueueIndex;

    BoundedNetworkAccess m_networkManager; // carries every request of the starter
    QString m_strUserName;
    QString m_strPassword; // sent only inside the LoginAccount request
    QString m_strTicket; // empty when logged out
    QTimer m_ticketRefreshTimer; // single-shot; interval 0 until a login sets it
    QTimer m_loginQueueTimer; // single-shot; interval set by every StartClient_GLS
    QByteArray m_baAuthRequest; // body of the last LoginAccount or RefreshTicket request
    QByteArray m_baTakeANumberRequest;
    QHash<QString, GameSubscription> m_subscriptions; // by Name
    QString m_strSubscriptionName;
    QString m_strLoginServer;
    QString m_strChatServer;
    QUrl m_urlQueueServer;
    qint32 m_nWorldIndex = -1; // the chosen world; -1 = none
    quint32 m_nQueueNumber = 0;
    quint32 m_nContextNumber = 0;
    bool m_bAuthenticated = false; // a LoginAccount reply with a subscription was accepted
    bool m_bSubscriptionSelected = false; // a subscription was chosen
    bool m_bReadyToLaunch = false; // the login queue let the player in
    QDomDocument m_domReply; // the last LoginAccount or RefreshTicket reply
    bool m_bBuyNow = false; // "Activate.Account.BuyNow"
    QSet<QString> m_convertedTokens; // "ConvertedTokenList"
    bool m_bVIPDisplay = false; // "Activate.Account.VIPDisplay"
    QSet<QString> m_vipTokens; // "VIPTokenList"
    bool m_bFreeToPlay = false; // "Subscription.FreeToPlay"
    SubscriptionPage* m_pPage;
    QPointer<QObject> m_mainWindow; // null unless m_pPage is set
    // A RefreshTicket request was posted and its reply not yet handled.
    bool m_bRefreshInFlight = false;

signals:
    void AuthenticationComplete(bool success);
    void SubscriptionSelected(bool selected);
    void ReadyToLaunchClient();
    void ReportLoginQueueStatus(QString line1, QString line2, QString line3);
    void ReportProgress(QString text, qint32 step, qint32 steps);
    void ClientLaunched(bool success, QString error);

public slots:
    // Takes a number in the chosen world's login queue, or lets the player
    // through at once when the world runs none; nothing while no world is
    // chosen.
    void DoStartClient_TakeANumber();
    // Sets the main window's selectSubscriptionButton, purchaseButton,
    // reactivateButton and accountButton for the selection in its
    // treSubscriptions (whichever tree sent the signal).
    void OnSelectionChanged();
    // Sends LoginAccount with the stored credentials; the argument is unused.
    void OnGLSResponse(const GLSDataCenterServerResponse* response);
    // Reports `text` unchanged through AdmitFailure.
    void OnGLSErrorResponse(QString text);
    // Logs the TLS errors of any request of the starter; the request then
    // ends with its TLS error.
    void OnLoginAccountSSLError(QNetworkReply* reply, const QList<QSslError>& errors);
    void OnLoginAccountRequestDone(QNetworkReply* reply);
    // Records the choice of the subscription `name` and emits
    // SubscriptionSelected(true) (twice when a world is chosen already).
    // False, and nothing emitted, for an empty or unknown name and for a
    // "Banned" subscription (whose name is stored all the same).
    bool OnChooseSubscription(QString name);
    void OnNumberTaken(QNetworkReply* reply);
    void OnTicketRefreshed(QNetworkReply* reply);
    // Sends RefreshTicket with the current ticket; nothing when it is empty.
    void OnTicketRefreshTimeout();
    // Sends LoginAccount with the stored credentials, without a reset (also
    // the subscription refresh).
    void StartClient_LoginAccount();

protected slots:
    void OnWorldStatusUpdateFailed();
    void OnWorldStatusUpdated(int worldIndex);

private:
    // Posts `body` to the login service with the six headers; the reply is
    // bounded and read by `done`. Null when there is no usable address.
    QNetworkReply* PostToLoginService(
        const QUrl& url, const QString& action, void (GameClientStarter::*done)(QNetworkReply*));
    // Posts `body` with `headers` to `url` under the bounds of `kind`; the
    // reply is tagged with the Reset count and read by `done`.
    QNetworkReply* Post(const QUrl& url, const GlsSoap::RawHeaders& headers, const QByteArray& body,
        request_bounds::RequestKind kind, void (GameClientStarter::*done)(QNetworkReply*));
    // The chosen world, after the launcher assertions that a data-centre reply
    // exists, the index lies in its list and the world's status is valid;
    // null after a failed one (nothing missing is read then).
    const GLSWorld* CheckedChosenWorld(const char* method);
    // `text` with the ticket replaced by "[hidden]".
    QString MaskTicket(QString text) const;
    // The configured file-name value; false after the failure was reported.
    [[nodiscard]] bool FindClientStartupFilename(QString& value);
    // Reports a failure of the game start: AdmitFailure, then "Failed To
    // Launch Client!" at step 5, so the status line keeps the latter.
    void LaunchFailed(const QString& text);
    // Ready to launch: the flag and ReadyToLaunchClient.
    void LetThrough();
    // Once ready: no more status updates, no re-take.
    void StopFollowingTheQueue();
    // Failure of a LoginAccount reply: AdmitFailure, then AuthenticationComplete.
    void LoginFailed(const QString& text);
    // Drops the LoginAccount replies still outstanding: the first reply to
    // arrive is the answer.
    void DropLoginReplies();
    void ReadConfigurationMembers();
    void ReadSubscriptions(const QDomElement& subscriptions);

    QList<QPointer<QNetworkReply>> m_loginReplies; // LoginAccount requests under way
    quint32 m_nResets = 0; // Reset count, to tell a reply sent before the last Reset
    bool m_bLoginFailure = false; // set while LoginFailed reports
};

/*
 * Drives one launch of the game client as a chain of requests and signals: LoginAccount to the
 * login service named in Config's data-centre reply, reading this game's subscriptions, an
 * optional timed ticket refresh and the subscription choice. It then takes a number at the world's
 * login queue, follows the queue until the turn comes, builds the client's arguments and starts it
 * detached. Each step leaves state (ticket, subscription name, login and chat servers, world
 * index) for later ones, so StartClient_GLS comes first. Replies carry the Reset count at sending,
 * which lets handlers drop those of an ended session; failures go through AdmitFailure.
 */
#include "services/GameClientStarter.h"

#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GlsSoap.h"
#include "core/LauncherConstants.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/SuitePrograms.h"
#include "core/UserSettings.h"
#include "services/ClientProcess.h"
#include "services/SubscriptionPage.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDomElement>
#include <QDomNodeList>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTreeWidget>
#include <QtDebug>

#include <climits>
#include <utility>

namespace LC = LauncherConstants;

namespace {

// Set on a request's reply: the starter's Reset count when it was sent.
const char kResetCountProperty[] = "eldStarterResets";
// What request traces show in place of a secret.
const QString kHidden = QStringLiteral("[hidden]");

// The bound of a login service reply, which bounds the text read from it.
qint64 LoginReplyBound()
{
    return request_bounds::BoundsOf(request_bounds::RequestKind::LoginService).maxBytes;
}

// Builds the LoginAccount SOAP envelope; the values are pasted in as they are, so the caller
// passes user name and password already escaped.
QString LoginAccountBody(const QString& userName, const QString& password)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + GlsSoap::EnvelopeStartTag() +
        QStringLiteral("\n  <soap:Body>\n    <LoginAccount xmlns=\"") + GlsSoap::ServiceNamespace +
        QStringLiteral("\">\n      <username>") + userName + QStringLiteral("</username>\n      <password>") +
        password +
        QStringLiteral("</password>\n      <additionalInfo></additionalInfo>\n    </LoginAccount>\n"
                       "  </soap:Body>\n</soap:Envelope>\n");
}

// The RefreshTicket envelope; the ticket is inserted by arg, so the caller escapes it first.
QString RefreshTicketBody(const QString& ticket)
{
    return GlsSoap::EnvelopeStartTag() + QStringLiteral("\n  <soap:Body>\n    <RefreshTicket xmlns=\"") +
        GlsSoap::ServiceNamespace + QStringLiteral("\">\n") +
        QStringLiteral("      <ticket>%1</ticket>\n    </RefreshTicket>\n  </soap:Body>\n</soap:Envelope>\n")
            .arg(ticket);
}

// The login service's address in the current data-centre reply; empty when
// there is none yet.
QUrl AuthServerUrl()
{
    const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    // Before any data-centre reply this is an empty, invalid URL, which both callers test before
    // sending anything.
    return response != nullptr ? response->GetAuthServerUrl() : QUrl();
}

// A configured number of seconds or minutes as timer milliseconds, held
// within what a timer takes.
int ToMilliseconds(qint64 count, qint64 unitMs)
{
    // The product is taken in 64 bits and clamped to 0..INT_MAX. For example 30 minutes gives 30 *
    // 60000 = 1800000 ms, a negative count gives 0, and milliseconds past INT_MAX give INT_MAX.
    return static_cast<int>(qBound<qint64>(0, count * unitMs, INT_MAX));
}

QString ChildText(const QDomElement& element, const QString& name)
{
    // A missing child gives an empty text, never an error, so absent fields simply read as empty.
    return element.firstChildElement(name).text();
}

// The texts of the "string" elements below `list`, in document order.
QStringList Tokens(const QDomElement& list, const char* logPrefix)
{
    QStringList tokens;
    // Searches every descendant of the list, not only its direct children.
    const QDomNodeList strings = list.elementsByTagName(LC::ElementString);
    for (int i = 0; i < strings.size(); ++i) {
        const QString token = strings.at(i).toElement().text();
        // Each token is written to the log as it is read, with the caller's prefix.
        qWarning() << logPrefix << token;
        tokens << token;
    }
    return tokens;
}

QSet<QString> TokenSet(const QString& key)
{
    // A comma-separated configuration value; empty parts are skipped, so "a,,b" gives {a, b} and
    // an empty value gives an empty set.
    const QStringList parts = Config::GetValue(key).split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(parts.begin(), parts.end());
}

bool AnyIn(const QStringList& tokens, const QSet<QString>& set)
{
    for (const QString& token : tokens) {
        if (set.contains(token))
            return true;
    }
    return false;
}

// A month/day/year date as the billing system writes it; false when it has
// fewer than three parts.
[[nodiscard]] bool ReadBillingDate(const QString& text, QDate& date)
{
    // Empty parts are kept so that each part keeps its position: month, day, year.
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() < 3)
        return false;
    // A part that is not a number reads as 0, and the function still returns true; parts after the
    // third are ignored.
    date =
        QDate(parts.at(2).toInt(nullptr, 10), parts.at(0).toInt(nullptr, 10), parts.at(1).toInt(nullptr, 10));
    return true;
}

// The take-a-number body: every "{0}", then "{1}", then "{2}" of the template
// replaced by the percent-encoded value, each on the text the one before left.
QByteArray TakeANumberBody(
    const QString& parameters, const QString& subscription, const QString& ticket, const QString& queueServer)
{
    // Percent-encoding escapes braces, so a value inserted for {0} cannot contain a "{1}" that the
    // next replacement would hit.
    QString body = parameters;
    body.replace(QStringLiteral("{0}"), QString::fromLatin1(QUrl::toPercentEncoding(subscription)));
    body.replace(QStringLiteral("{1}"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
    body.replace(QStringLiteral("{2}"), QString::fromLatin1(QUrl::toPercentEncoding(queueServer)));
    return body.toUtf8();
}

} // namespace

// One queue index for the whole process, shared by every starter; -1 until the first take draws
// one.
qint32 GameClientStarter::s_nQueueIndex = -1;

// The page is found by casting the parent; m_mainWindow is set only when that cast worked, so
// OnSelectionChanged's check of it also guards m_pPage.
GameClientStarter::GameClientStarter(QObject* parent)
    : QObject(parent),
      m_ticketRefreshTimer(this),
      m_loginQueueTimer(this),
      m_pPage(dynamic_cast<SubscriptionPage*>(parent)),
      m_mainWindow(m_pPage != nullptr ? parent : nullptr)
{
    // Single-shot: after a login it is started once, and each refresh reply restarts it, so
    // refreshes never overlap.
    m_ticketRefreshTimer.setSingleShot(true);
    m_ticketRefreshTimer.setInterval(0);
    // Single-shot as well; its interval is set at each StartClient_GLS, and each reply that leaves
    // the player waiting starts it again.
    m_loginQueueTimer.setSingleShot(true);
}

GameClientStarter::~GameClientStarter()
{
    // Replies still under way die with the network manager; none may reach a
    // handler of this half-destroyed object.
    for (QNetworkReply* reply : m_networkManager.findChildren<QNetworkReply*>())
        disconnect(reply, nullptr, this, nullptr);
}

void GameClientStarter::Reset()
{
    m_strUserName.clear();
    m_strPassword.clear();
    m_strTicket.clear();
    m_baAuthRequest.clear();
    m_baTakeANumberRequest.clear();
    m_subscriptions.clear();
    m_strSubscriptionName.clear();
    m_strLoginServer.clear();
    m_strChatServer.clear();
    m_urlQueueServer.clear();
    // -1 means no world chosen; the take, the refresh reply and the re-take timer all test it.
    m_nWorldIndex = -1;
    m_nQueueNumber = 0;
    m_bAuthenticated = false;
    m_bSubscriptionSelected = false;
    m_bReadyToLaunch = false;
    // The counter makes replies still out from the ended session, which carry the old count, be
    // ignored by the handlers that compare it. The timers, the refresh-in-flight flag, the context
    // number and the process-wide queue index are left as they are.
    ++m_nResets;
}

void GameClientStarter::AdmitFailure(QString strError)
{
    // An empty line first, to set the failure apart in the log.
    qCritical().noquote() << QStringLiteral("\n");
    qCritical().noquote() << QStringLiteral("GameClientStart::AdmitFailure - strError: ") + strError +
            QLatin1Char('\n');
    // Reported with step -1, then as a failed launch carrying the same text.
    emit ReportProgress(strError, -1, 5);
    emit ClientLaunched(false, strError);
}

void GameClientStarter::ReportLaunchProgress(QString text, qint32 step)
{
    emit ReportProgress(text, step, 5);
}

// --- Account login ----------------------------------------------------------------

void GameClientStarter::StartClient_GLS(QString userName, QString password)
{
    // Read before Reset at every start, so the queue follows the configuration in force. A value
    // that is not a number reads as 0, and the re-take then fires at the next pass of the event
    // loop.
    const int seconds = Config::GetValue(QStringLiteral("WorldQueue.LoginQueue.RefreshSeconds")).toInt();
    m_loginQueueTimer.setInterval(ToMilliseconds(seconds, 1000));
    qDebug() << "Setting login queue refersh to " << seconds << " sec.";
    Reset();
    m_strUserName = userName;
    m_strPassword = password;
    emit ReportProgress(tr("Beginning launch process"), 0, 5);
    // The check's result is not used: the login request follows either way.
    LauncherAssertCheck(Config::ConfigIsUpToDate(), "Config::GetInstance()->ConfigIsUpToDate()",
        "GameClientStarter::StartClient_GLS");
    StartClient_LoginAccount();
}

void GameClientStarter::StartClient_LoginAccount()
{
    emit ReportProgress(tr("Login Account"), 1, 5);
    // Taken from the data-centre reply Config holds, so a data-centre run must have announced one
    // before this step.
    const QUrl rURL = AuthServerUrl();
    // Either failed check is reported through the assertion; nothing is sent and no failure signal
    // is emitted.
    if (!LauncherAssert(rURL.isValid(), "GameClientStarter::StartClient_LoginAccount") ||
        !LauncherAssert(!rURL.isEmpty(), "GameClientStarter::StartClient_LoginAccount"))
        return; // no request without the login service's address

    // Escaped once and reused for both the real body and the trace copy.
    const QString escapedUser = GlsSoap::Escape(m_strUserName);
    m_baAuthRequest = LoginAccountBody(escapedUser, GlsSoap::Escape(m_strPassword)).toUtf8();
    // The trace is built from a copy that never held the password.
    qDebug() << "GameClientStarter::StartClient_LoginAccount - request:"
             << LoginAccountBody(escapedUser, kHidden);
    // Plain http only adds a warning; the request is still sent.
    if (rURL.scheme() == QLatin1String("http")) {
        qWarning() << "GameClientStarter::StartClient_LoginAccount - the login service is reached without "
                      "encryption:"
                   << rURL.host();
    }
    QNetworkReply* reply = PostToLoginService(
        rURL, QStringLiteral("LoginAccount"), &GameClientStarter::OnLoginAccountRequestDone);
    // Kept so that the first LoginAccount reply to finish can drop any other one still out.
    m_loginReplies << reply;
}

QNetworkReply* GameClientStarter::PostToLoginService(
    const QUrl& url, const QString& action, void (GameClientStarter::*done)(QNetworkReply*))
{
    GlsSoap::RawHeaders headers;
    // The same path serves both login-service actions; only the SOAP action differs.
    headers.post = "/GLS.AuthServer/Service.asmx HTTP/1.1";
    headers.soapAction = GlsSoap::SoapAction(action);
    // The body is always m_baAuthRequest, so every caller fills it before calling.
    return Post(url, headers, m_baAuthRequest, request_bounds::RequestKind::LoginService, done);
}

QNetworkReply* GameClientStarter::Post(const QUrl& url, const GlsSoap::RawHeaders& headers,
    const QByteArray& body, request_bounds::RequestKind kind, void (GameClientStarter::*done)(QNetworkReply*))
{
    QNetworkRequest request(url);
    GlsSoap::SetRawHeaders(request, headers, body);
    QNetworkReply* reply = request_bounds::Post(m_networkManager, request, body, kind);
    // Tags the reply with the session it belongs to; handlers compare it with m_nResets when it
    // finishes.
    reply->setProperty(kResetCountProperty, m_nResets);
    // The reply is captured in both lambdas, so each handler knows which reply it is given.
    connect(reply, &QNetworkReply::sslErrors, this,
        [this, reply](const QList<QSslError>& errors) { OnLoginAccountSSLError(reply, errors); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, done] { (this->*done)(reply); });
    return reply;
}

void GameClientStarter::OnLoginAccountSSLError(QNetworkReply* reply, const QList<QSslError>& errors)
{
    Q_UNUSED(reply)
    qWarning("%s", "");
    qWarning() << "GameClientStarter::OnLoginAccountSSLError - Failed to login!";
    for (int i = 0; i < errors.size(); ++i)
        qWarning() << "\tSTATUS: SSL Error " << i << ": " << errors.at(i).errorString();
    // The errors are not ignored: the request ends with its TLS error and its
    // handler reports it as that request's failure.
}

void GameClientStarter::DropLoginReplies()
{
    // A QPointer goes null once its reply has been deleted elsewhere; those entries are skipped.
    for (const QPointer<QNetworkReply>& pending : qAsConst(m_loginReplies)) {
        if (pending.isNull())
            continue;
        // Disconnected before abort, so the finished signal the abort raises reaches no handler.
        disconnect(pending, nullptr, this, nullptr);
        pending->abort();
        pending->deleteLater();
    }
    m_loginReplies.clear();
}

void GameClientStarter::LoginFailed(const QString& text)
{
    // m_bLoginFailure is true only while AdmitFailure emits its signals.
    m_bLoginFailure = true;
    AdmitFailure(text);
    m_bLoginFailure = false;
    emit AuthenticationComplete(m_bAuthenticated);
}

void GameClientStarter::OnLoginAccountRequestDone(QNetworkReply* reply)
{
    emit ReportProgress(tr("Read Response"), 1, 5);
    if (reply == nullptr)
        return;
    // deleteLater keeps the reply readable for the rest of this call.
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);
    // Taken out of the list first, so DropLoginReplies does not abort the reply being read.
    m_loginReplies.removeAll(QPointer<QNetworkReply>(reply));
    DropLoginReplies();

    ReadLoginAccountReply(GlsSoap::ReadReply(reply));
}

void GameClientStarter::ReadLoginAccountReply(const GlsSoap::ReplyRead& read)
{
    // The body is read first, whatever the network result: a SOAP fault
    // arrives with HTTP 500 and means wrong credentials.
    GlsSoap::XmlProblem problem;
    // On success the parsed reply stays in m_domReply; the refresh later parses into the same
    // document.
    if (!GlsSoap::ParseDocument(read.body, LoginReplyBound(), m_domReply, &problem)) {
        // A failed request with no readable body reports the network's text; a reply that arrived
        // but does not parse reports the parser's message, line and column.
        if (read.Failed()) {
            qWarning()
                << "GameClientStarter::OnLoginAccountRequestDone - ERROR logging in!  (Invalid Username or "
                   "Password?)  error: "
                << read.error << ", errorStr: " << read.errorText;
            LoginFailed(tr("Error logging in!\n  %1").arg(read.errorText));
        } else {
            const QString text = tr("Failed to read authentication response [err: %1][line: %2][col: %3]")
                                     .arg(problem.message)
                                     .arg(problem.line)
                                     .arg(problem.column);
            qWarning() << "GameClientStarter::OnLoginAccountRequestDone - " << text;
            LoginFailed(text);
        }
        return;
    }

    // Read at each login reply before the subscriptions, because ReadSubscriptions depends on
    // m_bFreeToPlay.
    ReadConfigurationMembers();

    const QDomElement response = m_domReply.documentElement()
                                     .firstChildElement(LC::ElementSoapBody)
                                     .firstChildElement(LC::ElementLoginAccountResponse);
    // A parsed body without LoginAccountResponse, such as a fault's body, is reported as wrong
    // credentials.
    if (response.isNull()) {
        LoginFailed(tr("The username and/or password provided is incorrect.  Please try again.\nUsername and "
                       "password are case sensitive."));
        return;
    }

    // Recorded before the subscriptions are checked, so an account without any still becomes the
    // most recent.
    UserSettings::MakeAccountMostRecent(m_strUserName);
    qWarning() << "GameClientStarter::OnLoginAccountRequestDone - User Name: " << m_strUserName;

    const QDomElement result = response.firstChildElement(LC::ElementLoginAccountResult);
    // An absent result or ticket leaves an empty ticket, and OnTicketRefreshTimeout then sends
    // nothing.
    m_strTicket = ChildText(result, LC::ElementTicket);
    const QDomElement subscriptions = result.firstChildElement(LC::ElementSubscriptions);
    if (!subscriptions.isNull())
        ReadSubscriptions(subscriptions);
    // Also reached when every subscription was filtered out by game name.
    if (m_subscriptions.isEmpty()) {
        qWarning() << "GameClientStarter::OnLoginAccountRequestDone - No subscription found!";
        LoginFailed(tr("No subscription for %1 found").arg(Config::GetValue(QStringLiteral("GameName"))));
        return;
    }

    const int minutes = GetTicketRefreshInterval();
    qDebug() << "GLS ticket refresh interval: " << minutes;
    // A negative interval is a broken setting: no refresh, as for 0.
    if (minutes > 0) {
        // For example 60 minutes becomes 3600000 ms; the timer is single-shot, so each refresh
        // reply restarts it.
        m_ticketRefreshTimer.setInterval(ToMilliseconds(minutes, 60000));
        // UniqueConnection keeps one connection across logins; the take later disconnects it.
        connect(&m_ticketRefreshTimer, &QTimer::timeout, this, &GameClientStarter::OnTicketRefreshTimeout,
            Qt::UniqueConnection);
        m_ticketRefreshTimer.start();
    }

    m_bAuthenticated = true;
    emit AuthenticationComplete(true);
}

void GameClientStarter::ReadConfigurationMembers()
{
    m_convertedTokens = TokenSet(QStringLiteral("ConvertedTokenList"));
    m_vipTokens = TokenSet(QStringLiteral("VIPTokenList"));
    m_bBuyNow = Config::GetBoolValue(QStringLiteral("Activate.Account.BuyNow"));
    m_bVIPDisplay = Config::GetBoolValue(QStringLiteral("Activate.Account.VIPDisplay"));
    m_bFreeToPlay = Config::GetBoolValue(QStringLiteral("Subscription.FreeToPlay"));
}

void GameClientStarter::ReadSubscriptions(const QDomElement& subscriptions)
{
    const QString gameName = Config::GetValue(QStringLiteral("GameName"));
    const QString dataCenterGameName = Config::GetValue(QStringLiteral("DataCenter.GameName"));
    qWarning() << "GameClientStarter::OnLoginAccountRequestDone - Game Name: " << gameName;
    // Every GameSubscription descendant is visited, at any depth.
    const QDomNodeList list = subscriptions.elementsByTagName(LC::ElementGameSubscription);
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement element = list.at(i).toElement();
        const QString game = ChildText(element, LC::ElementGame);
        // A subscription is kept only when its game equals both GameName and DataCenter.GameName.
        if (game != dataCenterGameName || game != gameName)
            continue;
        GameSubscription subscription;
        subscription.Game = game;
        subscription.Name = ChildText(element, LC::ElementName);
        subscription.Description = ChildText(element, LC::ElementDescription);
        subscription.Status = ChildText(element, LC::ElementStatus);
        subscription.ExpirationDate = ChildText(element, LC::ElementExpirationDate);
        subscription.NextBillingDate = ChildText(element, LC::ElementNextBillingDate);
        subscription.PendingCancelDate = ChildText(element, LC::ElementPendingCancelDate);
        subscription.AutoRenew = ChildText(element, LC::ElementAutoRenew);
        subscription.BillingSystemTime = ChildText(element, LC::ElementBillingSystemTime);
        subscription.AdditionalInfo = ChildText(element, LC::ElementAdditionalInfo);
        // VIPStatus keeps the status the service sent; Status may be overwritten below.
        subscription.VIPStatus = subscription.Status;
        // In free-to-play mode every status but banned counts as active, so an expired
        // subscription can play, while the VIP texts still read the sent status.
        if (m_bFreeToPlay && subscription.Status != LC::StatusBanned) {
            subscription.Status = LC::StatusActive;
            subscription.FreeToPlayActive = true;
        }
        const QDomElement productTokens = element.firstChildElement(LC::ElementProductTokens);
        if (!productTokens.isNull()) {
            subscription.ProductTokens =
                Tokens(productTokens, "GameClientStarter::OnLoginAccountRequestDone - Product Token: ");
        }
        const QDomElement serviceTokens = element.firstChildElement(LC::ElementCustomerServiceTokens);
        if (!serviceTokens.isNull()) {
            subscription.CustomerServiceTokens = Tokens(
                serviceTokens, "GameClientStarter::OnLoginAccountRequestDone - Customer Service Token: ");
        }
        // Keyed by name: two subscriptions with the same name leave only the later one.
        m_subscriptions.insert(subscription.Name, subscription);
    }
}

bool GameClientStarter::FindSubscription(const QString& name, GameSubscription& subscription) const
{
    const auto found = m_subscriptions.constFind(name);
    if (found == m_subscriptions.constEnd())
        return false;
    // The subscription is copied out; when the name is unknown the output is left untouched and
    // false is returned.
    subscription = found.value();
    return true;
}

void GameClientStarter::OnGLSResponse(const GLSDataCenterServerResponse* response)
{
    // The reply itself is not read: AuthServerUrl fetches the current one from Config.
    Q_UNUSED(response)
    StartClient_LoginAccount();
}

// --- Ticket refresh -----------------------------------------------------------------

int GameClientStarter::GetTicketRefreshInterval()
{
    // An explicit setting wins; a value that does not parse counts as 0 and falls through to the
    // next source.
    const int minutes = Config::GetValue(QStringLiteral("DataCenter.TicketRefreshInterval")).toInt();
    if (minutes != 0)
        return minutes;
    QString value;
    if (Config::TryGetValue(QStringLiteral("GameClient.Arg.glsticketlifetime"), value))
        return value.toInt() / 120; // half the lifetime in seconds, in minutes
    if (Config::TryGetValue(QStringLiteral("GameClient.Filename"), value)) {
        // Looks for the option in the client command line: with "client --glsticketlifetime 7200"
        // the next word, 7200, gives 60 minutes.
        const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const int at = parts.indexOf(QStringLiteral("--glsticketlifetime"));
        if (at >= 0)
            return at + 1 < parts.size() ? parts.at(at + 1).toInt() / 120 : 0;
    }
    return 0;
}

void GameClientStarter::OnTicketRefreshTimeout()
{
    qDebug() << "DoGameClientStarter::OnTicketRefreshTimeout()";
    // Nothing to refresh before a login set a ticket, or after Reset cleared it.
    if (m_strTicket.isEmpty())
        return;
    const QUrl url = AuthServerUrl();
    // Built before the address check, and it replaces the LoginAccount body kept in
    // m_baAuthRequest.
    m_baAuthRequest = RefreshTicketBody(GlsSoap::Escape(m_strTicket)).toUtf8();
    qDebug() << "GameClientStarter::OnTicketRefreshTimeout - request:" << RefreshTicketBody(kHidden);
    // Without an address this is reported as a launch failure, and the timer is not restarted.
    if (!url.isValid() || url.isEmpty()) {
        qWarning() << "GameClientStarter::OnTicketRefreshTimeout - no login service address";
        AdmitFailure(tr("Error refreshing authentication ticket"));
        return;
    }
    // Stopped while the request is in flight (a timeout has stopped it
    // already; a direct call must not leave a second refresh pending).
    m_ticketRefreshTimer.stop();
    // Marks the refresh so StartLoginQueue waits for its reply instead of taking a number with the
    // old ticket.
    m_bRefreshInFlight = true;
    PostToLoginService(url, QStringLiteral("RefreshTicket"), &GameClientStarter::OnTicketRefreshed);
}

void GameClientStarter::OnTicketRefreshed(QNetworkReply* reply)
{
    qDebug() << "GameClientStarter::OnTicketRefreshed()";
    if (reply == nullptr)
        return;
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);
    // Cleared before the session check, whatever becomes of the reply.
    m_bRefreshInFlight = false;
    // Dropped after a Reset: the ticket it would renew is gone, also when a
    // new login has set another one since.
    if (m_strTicket.isEmpty() || reply->property(kResetCountProperty).toUInt() != m_nResets)
        return;

    ReadTicketRefreshReply(GlsSoap::ReadReply(reply));
}

void GameClientStarter::ReadTicketRefreshReply(const GlsSoap::ReplyRead& read)
{
    // A parse failure or a network error both end as a launch failure; the timer is not restarted,
    // so refreshing stops.
    if (!GlsSoap::ParseDocument(read.body, LoginReplyBound(), m_domReply)) {
        if (read.Failed())
            qWarning() << "Error refreshing GLS ticket";
        else
            qWarning() << "Error reading GLS ticket refresh response";
        AdmitFailure(tr("Error refreshing authentication ticket"));
        return;
    }
    const QDomElement response = m_domReply.documentElement()
                                     .firstChildElement(LC::ElementSoapBody)
                                     .firstChildElement(LC::ElementRefreshTicketResponse);
    if (response.isNull()) {
        qWarning() << "Can't find RefreshTicketResponse node in GLS ticket refresh response";
        AdmitFailure(tr("Error refreshing authentication ticket"));
        return;
    }
    // A missing result element leaves an empty ticket, which stops later refreshes.
    m_strTicket = ChildText(response, LC::ElementRefreshTicketResult);
    // A world chosen while the refresh was out means the take was deferred until now.
    if (m_nWorldIndex >= 0)
        DoStartClient_TakeANumber(); // StartLoginQueue waited for this reply
    else
        m_ticketRefreshTimer.start();
}

void GameClientStarter::StartLoginQueue(int worldIndex)
{
    // Stored first, so a refresh reply still pending finds the world and takes the number.
    m_nWorldIndex = worldIndex;
    if (m_bRefreshInFlight)
        return; // the refresh reply takes the number with the new ticket
    // Stopped so that no refresh starts during the take; the take also disconnects the timer.
    m_ticketRefreshTimer.stop();
    DoStartClient_TakeANumber();
}

// --- Login queue ----------------------------------------------------------------------

const GLSWorld* GameClientStarter::CheckedChosenWorld(const char* method)
{
    GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    // Each failed check is reported through the assertion and gives null: no response, an index
    // out of range, or an invalid status.
    if (!LauncherAssertCheck(response != nullptr, "Config::GetGLSDataCenterResponse() != NULL", method) ||
        !LauncherAssertCheck(m_nWorldIndex > -1, "m_nWorldIndex > -1", method) ||
        !LauncherAssertCheck(m_nWorldIndex < response->GetWorldCount(),
            "m_nWorldIndex < Config::GetGLSDataCenterResponse()->GetWorldCount()", method))
        return nullptr;
    // A reference into the response Config holds; the returned pointer is good only while that
    // response lives.
    const GLSWorld& world = response->AccessWorld(m_nWorldIndex);
    if (!LauncherAssertCheck(world.m_status.m_bValidStatus,
            "Config::GetGLSDataCenterResponse()->AccessWorld( m_nWorldIndex ).m_status.m_bValidStatus",
            method))
        return nullptr;
    return &world;
}

void GameClientStarter::DoStartClient_TakeANumber()
{
    // A queue or refresh timer left over from before a Reset finds no world.
    if (m_nWorldIndex < 0)
        return;
    emit ReportProgress(tr("Take a number"), 3, 5);
    // From here on the ticket is no longer refreshed: it is the one the game
    // client gets.
    disconnect(&m_ticketRefreshTimer, &QTimer::timeout, this, &GameClientStarter::OnTicketRefreshTimeout);

    static const char kMethod[] = "GameClientStarter::DoStartClient_TakeANumber";
    // After a failed check there is nothing sound to read: the take stops
    // (the assertion has asked the launcher to quit).
    const GLSWorld* world = CheckedChosenWorld(kMethod);
    if (world == nullptr)
        return;
    const GLSWorldStatus status = world->m_status;

    if (!status.IsLoginQueueEnabled()) {
        // A valid status names at least one login server.
        m_strLoginServer = status.m_urlLoginServers.value(0);
        LetThrough();
        return;
    }

    const int listSize = status.m_urlQueueServers.size();
    // Queue servers and login servers pair by position, so their lengths must match.
    if (!LauncherAssertCheck(status.m_urlLoginServers.size() == listSize,
            "Config::GetGLSDataCenterResponse()->AccessWorld( m_nWorldIndex "
            ").m_status.m_urlLoginServers.size() "
            "== listSize",
            kMethod))
        return;
    // One queue for the whole process; a kept index that this world's list
    // does not reach (another world, or a list that shrank) is drawn again.
    if (s_nQueueIndex < 0 || s_nQueueIndex >= listSize)
        s_nQueueIndex = static_cast<qint32>(QRandomGenerator::global()->bounded(listSize));
    m_urlQueueServer = QUrl(status.m_urlQueueServers.at(s_nQueueIndex));
    // The same index picks the paired login server, which later goes into the client's arguments.
    m_strLoginServer = status.m_urlLoginServers.at(s_nQueueIndex);

    const QUrl serviceUrl(Config::GetValue(QStringLiteral("WorldQueue.LoginQueue.URL")));
    const QString parameters = Config::GetValue(QStringLiteral("WorldQueue.TakeANumber.Parameters"));
    // The queue server's own address is one of the body's parameters, as {2}.
    m_baTakeANumberRequest =
        TakeANumberBody(parameters, m_strSubscriptionName, m_strTicket, m_urlQueueServer.toString());
    // The body holds the ticket: only where the request goes is traced.
    qDebug() << "GameClientStarter::DoStartClient_TakeANumber - queue:" << m_urlQueueServer.toString()
             << "service:" << serviceUrl.toString();

    GlsSoap::RawHeaders headers;
    headers.post = "/GLS.AuthServer/LoginQueue.aspx HTTP/1.1";
    // A form post rather than SOAP: the body is the filled parameter template.
    headers.userAgent = "Qt Launcher";
    headers.contentType = "application/x-www-form-urlencoded";
    // Sent with the session tag like every Post, so OnNumberTaken drops it after a Reset.
    Post(serviceUrl, headers, m_baTakeANumberRequest, request_bounds::RequestKind::LoginQueue,
        &GameClientStarter::OnNumberTaken);
}

void GameClientStarter::OnNumberTaken(QNetworkReply* reply)
{
    if (reply == nullptr)
        return;
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);
    // A take sent before a Reset belongs to a session that has ended.
    if (reply->property(kResetCountProperty).toUInt() != m_nResets)
        return;
    ReadNumberTakenReply(GlsSoap::ReadReply(reply));
}

void GameClientStarter::ReadNumberTakenReply(const GlsSoap::ReplyRead& read)
{
    // Through is through until Reset: the reply to a take that was still out
    // when a status update let the player in changes nothing.
    if (m_bReadyToLaunch) {
        qDebug() << "GameClientStarter::OnNumberTaken - already ready to launch; the reply is ignored";
        return;
    }
    if (read.Failed()) {
        qWarning() << "GameClientStarter::OnNumberTaken - ERROR taking a number in the queue!  error: "
                   << read.error << ", errorStr: " << read.errorText << "\n";
        AdmitFailure(QStringLiteral("Error taking a number in the queue!\n\n") + read.errorText);
        return;
    }
    QDomDocument document;
    GlsSoap::XmlProblem problem;
    // Parsed only after a network success, unlike the login reply, and bounded by the login
    // queue's limit.
    if (!GlsSoap::ParseDocument(read.body,
            request_bounds::BoundsOf(request_bounds::RequestKind::LoginQueue).maxBytes, document, &problem)) {
        AdmitFailure(tr("Failed to read number taken response [err: %1][line: %2][col: %3]")
                         .arg(problem.message)
                         .arg(problem.line)
                         .arg(problem.column));
        return;
    }

    // The fields are looked for under a Result element, or directly under the root when there is
    // none.
    QDomElement result = document.documentElement().firstChildElement(LC::ElementResult);
    if (result.isNull())
        result = document.documentElement();
    const QString command = ChildText(result, LC::ElementCommand);
    const QString hresultText = ChildText(result, LC::ElementHResult);
    const QString queueName = ChildText(result, LC::ElementQueueName);
    const QString queueNumberText = ChildText(result, LC::ElementQueueNumber);
    const QString nowServingText = ChildText(result, LC::ElementNowServingNumber);
    const QString loginTier = ChildText(result, LC::ElementLoginTier);
    const QString contextText = ChildText(result, LC::ElementContextNumber);
    qDebug() << "GameClientStarter::OnNumberTaken - Command:" << command << "HResult:" << hresultText
             << "QueueName:" << queueName << "QueueNumber:" << queueNumberText
             << "NowServingNumber:" << nowServingText << "LoginTier:" << loginTier
             << "ContextNumber:" << contextText;

    bool queueNumberRead = false;
    bool nowServingRead = false;
    bool hresultRead = false;
    // The numbers are hexadecimal text: "1A" reads as 26.
    const quint32 queueNumber = queueNumberText.toUInt(&queueNumberRead, 16);
    // A queue number that cannot be read keeps the earlier one, but the check below then fails the
    // take.
    if (queueNumberRead)
        m_nQueueNumber = queueNumber;
    // Kept even when unreadable, as 0.
    m_nContextNumber = contextText.toUInt(nullptr, 16);
    const quint32 hr = hresultText.toUInt(&hresultRead, 16);
    const quint32 now = nowServingText.toUInt(&nowServingRead, 16);
    // Both numbers decide the turn: one that cannot be read must not count as
    // 0, which would let the player through at once.
    if (command != QLatin1String("TakeANumber") || !hresultRead || !queueNumberRead || !nowServingRead) {
        AdmitFailure(tr("Could not parse response"));
        return;
    }
    // The top bit set is a failure code in the HRESULT convention.
    if ((hr & 0x80000000u) != 0) {
        AdmitFailure(tr("Failed to queue for server (%1)\n").arg(hresultText));
        return;
    }

    // Unsigned subtraction taken as signed: queue 0x30 and now serving 0x2A give 48 - 42 = 6. A
    // now-serving number at or past the queue number gives zero or less, which lets the player
    // through.
    const qint32 position = static_cast<qint32>(m_nQueueNumber - now);
    if (position <= 0) {
        LetThrough();
        return;
    }
    // A status update may let the player in before the next re-take; UniqueConnection keeps one
    // connection across re-takes.
    connect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, this,
        &GameClientStarter::OnWorldStatusUpdated, Qt::UniqueConnection);
    emit ReportLoginQueueStatus(
        tr("You must wait before logging in to this world..."), tr("Position %1").arg(position), QString());
    // Each timeout takes a fresh number; the single-shot timer is restarted by the next reply that
    // leaves the player waiting.
    connect(&m_loginQueueTimer, &QTimer::timeout, this, &GameClientStarter::DoStartClient_TakeANumber,
        Qt::UniqueConnection);
    m_loginQueueTimer.start();
}

void GameClientStarter::LetThrough()
{
    // From here on, later take replies and status updates change nothing until Reset.
    m_bReadyToLaunch = true;
    emit ReadyToLaunchClient();
}

void GameClientStarter::OnWorldStatusUpdated(int worldIndex)
{
    if (worldIndex != -1 && worldIndex != m_nWorldIndex)
        return;
    if (m_bReadyToLaunch) {
        // Let through by a reply meanwhile: the update only ends the following.
        StopFollowingTheQueue();
        return;
    }
    static const char kMethod[] = "GameClientStarter::OnWorldStatusUpdated";
    if (!LauncherAssertCheck(m_nWorldIndex > -1, "m_nWorldIndex > -1", kMethod))
        return;
    const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
    // With no response, or a world index past its end, the update is only logged and the queue is
    // still followed.
    if (response == nullptr || m_nWorldIndex >= response->GetWorldCount()) {
        qWarning() << "GameClientStarter::OnWorldStatusUpdated - no world" << m_nWorldIndex;
        return;
    }
    const GLSWorldStatus status = response->GetWorld(m_nWorldIndex).m_status;
    if (!LauncherAssertCheck(status.m_bValidStatus, "bRefreshWasValid", kMethod))
        return;

    if (!status.IsLoginQueueEnabled()) {
        LetThrough(); // the queue was switched off while the player waited
    } else if (m_nQueueNumber <= status.m_nNowServingQueueNumber) {
        LetThrough();
    } else {
        // For example number 50 with now serving 45 gives position 5.
        const qint32 position = static_cast<qint32>(m_nQueueNumber - status.m_nNowServingQueueNumber);
        emit ReportLoginQueueStatus(QString(), tr("Position %1").arg(position), QString());
    }
    // Stops the timer and the status connection, whichever branch let the player through.
    if (m_bReadyToLaunch)
        StopFollowingTheQueue();
}

void GameClientStarter::StopFollowingTheQueue()
{
    disconnect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, this,
        &GameClientStarter::OnWorldStatusUpdated);
    // The turn has come: a re-take would only ask again.
    m_loginQueueTimer.stop();
}

// --- Subscription choice ----------------------------------------------------------------

// The texts of the subscription list belong to the general QObject context.

bool GameClientStarter::HasConvertedToken(const QStringList& tokens) const
{
    return AnyIn(tokens, m_convertedTokens);
}

bool GameClientStarter::HasVIPToken(const QStringList& tokens) const
{
    return AnyIn(tokens, m_vipTokens);
}

int GameClientStarter::GetDaysLeftThreshold()
{
    // Read in base 10; zero, a negative value or an unreadable one gives the default of 10 days.
    const int threshold = Config::GetValue(QStringLiteral("Threshold.Account.DaysLeft")).toInt(nullptr, 10);
    return threshold > 0 ? threshold : 10;
}

int GameClientStarter::DaysUntilExpiration(const GameSubscription& subscription, int threshold)
{
    QDate expiration;
    // An unreadable date returns threshold + 1, just past the threshold, so GetDaysLeft shows no
    // countdown.
    if (!ReadBillingDate(subscription.ExpirationDate, expiration))
        return threshold + 1;
    // Today is the billing system's day, never the local clock's.
    const QStringList time = subscription.BillingSystemTime.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QDate billing;
    // The day is the first word of BillingSystemTime; without one there is no countdown either.
    if (time.isEmpty() || !ReadBillingDate(time.first(), billing))
        return threshold + 1;
    // One less than the difference: a subscription expiring 5 days after the billing day gives 4.
    return static_cast<int>(billing.daysTo(expiration)) - 1;
}

int GameClientStarter::GetDaysLeft(const GameSubscription& subscription)
{
    // Only when the countdown is switched on (TRUE in any case) and the subscription does not
    // renew itself (AutoRenew exactly FALSE).
    if (Config::GetValue(QStringLiteral("Activate.Account.DaysLeft")).toUpper() != QLatin1String("TRUE") ||
        subscription.AutoRenew != QLatin1String("FALSE"))
        return -1;
    const int threshold = GetDaysLeftThreshold();
    const int days = DaysUntilExpiration(subscription, threshold);
    // With threshold 10, 4 days gives 4; 0, a negative count or 11 gives -1, meaning no countdown.
    return days > 0 && days <= threshold ? days : -1;
}

QString GameClientStarter::GetVIPStatusText(const GameSubscription& subscription) const
{
    const int days = GetDaysLeft(subscription);
    // A running countdown takes precedence over the VIP label.
    if (days == 1)
        return QCoreApplication::translate("QObject", "1 Day Left");
    if (days >= 0)
        return QCoreApplication::translate("QObject", "%1 Days Left").arg(days);
    return QCoreApplication::translate("QObject", "VIP");
}

bool GameClientStarter::IsVIPSubscription(const GameSubscription& subscription) const
{
    // An active VIP status is enough when no VIP token list is configured; otherwise the
    // subscription also needs a VIP token and no running countdown.
    return subscription.VIPStatus == LC::StatusActive &&
        (m_vipTokens.isEmpty() || (HasVIPToken(subscription.ProductTokens) && GetDaysLeft(subscription) < 0));
}

QString GameClientStarter::GetSubscriptionStatusText(const GameSubscription& subscription) const
{
    const int days = GetDaysLeft(subscription);
    if (days == 1)
        return QCoreApplication::translate("QObject", "1 Day Left");
    if (days >= 0)
        return QCoreApplication::translate("QObject", "%1 Days Left").arg(days);

    // In VIP display mode the sent VIPStatus decides, not the free-to-play status.
    if (m_bVIPDisplay) {
        if (subscription.VIPStatus == LC::StatusBanned)
            return QCoreApplication::translate("QObject", "Inaccessible");
        if (subscription.VIPStatus == LC::StatusActive &&
            (m_vipTokens.isEmpty() || HasVIPToken(subscription.ProductTokens)))
            return GetVIPStatusText(subscription);
        return QCoreApplication::translate("QObject", "Non-VIP");
    }
    // Otherwise Status decides, which free-to-play may have turned into active.
    const QString& status = subscription.Status;
    if (status == LC::StatusActive || status == LC::StatusVIP)
        return QCoreApplication::translate("QObject", "Active");
    if (status == LC::StatusSuspended)
        return QCoreApplication::translate("QObject", "Suspended");
    if (status == LC::StatusExpired)
        return QCoreApplication::translate("QObject", "Expired");
    if (status == LC::StatusBanned)
        return QCoreApplication::translate("QObject", "Inaccessible");
    if (status == LC::StatusExpiredTrial)
        return QCoreApplication::translate("QObject", "Expired Trial");
    if (status == LC::StatusNotVIP)
        return QCoreApplication::translate("QObject", "Non-VIP");
    return QCoreApplication::translate("QObject", "?");
}

bool GameClientStarter::PopulateSubscriptionWidget(QTreeWidget* tree)
{
    if (tree == nullptr) {
        qWarning()
            << "GameClientStarter::PopulateSubscriptionWidget - invalid subscription list!  bailing.\n";
        return false;
    }
    // The list is filled again after every login: one connection serves all.
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &GameClientStarter::OnSelectionChanged,
        Qt::UniqueConnection);
    // Each row keeps the subscription's name in UserRole, the key by which the selection and the
    // choice look it up.
    for (auto it = m_subscriptions.constBegin(); it != m_subscriptions.constEnd(); ++it) {
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, it.value().Description);
        item->setData(0, Qt::UserRole, it.key());
        item->setText(1, GetSubscriptionStatusText(it.value()));
    }
    for (int column = 0; column < tree->columnCount(); ++column)
        tree->resizeColumnToContents(column);
    // Sets the buttons for the current selection, also when nothing is selected.
    OnSelectionChanged();
    // A single subscription is chosen without asking when it is VIP or there is no buy-now offer.
    if (m_subscriptions.size() == 1) {
        const GameSubscription& sole = m_subscriptions.constBegin().value();
        if (IsVIPSubscription(sole) || !m_bBuyNow) {
            m_bSubscriptionSelected = true;
            OnChooseSubscription(sole.Name);
        }
    }
    return true;
}

void GameClientStarter::OnSelectionChanged()
{
    static const char kMethod[] = "GameClientStarter::OnSelectionChanged";
    // Without the main window there are no buttons to set.
    if (!LauncherAssertCheck(!m_mainWindow.isNull(), "!m_mainWindow.isNull()", kMethod))
        return;
    const QList<QTreeWidgetItem*> selected = m_pPage->SubscriptionList()->selectedItems();
    // More than one selected row is only reported; the first one is used.
    LauncherAssertCheck(selected.size() <= 1, "selected.size() <= 1", kMethod);

    bool play = false;
    bool purchase = false;
    bool reactivate = false;
    bool inaccessible = false;
    if (!selected.isEmpty()) {
        const GameSubscription subscription =
            m_subscriptions.value(selected.first()->data(0, Qt::UserRole).toString());
        // An active subscription can play. Buy-now offers a purchase when there is no converted
        // token, and a reactivation when there is one and a countdown runs.
        if (subscription.VIPStatus == LC::StatusActive) {
            play = true;
            const bool converted = HasConvertedToken(subscription.ProductTokens);
            purchase = m_bBuyNow && !converted;
            reactivate = m_bBuyNow && converted && GetDaysLeft(subscription) >= 0;
        } else if (subscription.VIPStatus == LC::StatusBanned) {
            inaccessible = true;
        } else {
            play = true;
            if (m_bBuyNow) {
                const bool converted = HasConvertedToken(subscription.ProductTokens);
                reactivate = converted;
                purchase = !converted;
            }
        }
    }
    m_pPage->ShowSubscriptionButtons(play, purchase, reactivate, inaccessible);
}

bool GameClientStarter::OnChooseSubscription(QString name)
{
    if (name.isEmpty()) {
        qWarning() << "GameClientStarter::OnChooseSubscription - invalid subscription name!";
        return false;
    }
    const auto found = m_subscriptions.constFind(name);
    if (found == m_subscriptions.constEnd()) {
        qWarning() << "GameClientStarter::OnChooseSubscription - Failed to locate subscription with name: "
                   << name;
        return false;
    }
    // The name is kept even for a banned subscription, although the choice is then refused.
    m_strSubscriptionName = name;
    // The login service refuses a banned subscription later.
    if (found.value().Status == LC::StatusBanned)
        return false;
    m_bSubscriptionSelected = true;
    emit SubscriptionSelected(true);
    if (m_nWorldIndex >= 0)
        emit SubscriptionSelected(true);
    else
        qDebug() << "GameClientStarter::OnChooseSubscription - the choice waits for a world";
    return true;
}

// --- Errors reported by others ------------------------------------------------------------

void GameClientStarter::OnGLSErrorResponse(QString text)
{
    qWarning("%s", "");
    qWarning() << "GameClientStarter::OnGLSErrorResponse";
    AdmitFailure(text);
}

void GameClientStarter::OnWorldStatusUpdateFailed()
{
    qWarning() << "GameClientStarter::StartClient_WorldStatusUpdateFailed - Failed to update world status!";
    AdmitFailure(tr("Failed to update world status!"));
}

// --- Game start -----------------------------------------------------------------

namespace {

// Replaces each placeholder, in order, in `text` and inside each part of
// `parts`; parts left empty are dropped, as the split drops empty parts.
void FillPlaceholders(const QList<QPair<QString, QString>>& placeholders, QString& text, QStringList& parts)
{
    // Each placeholder is applied to the whole text and to every part before the next one, so a
    // value that contains a later placeholder is replaced as well.
    for (const auto& placeholder : placeholders) {
        text.replace(placeholder.first, placeholder.second);
        for (QString& part : parts)
            part.replace(placeholder.first, placeholder.second);
    }
    // A part that held only a placeholder with an empty value disappears from the list; the text
    // keeps its blanks.
    parts.removeAll(QString());
}

QStringList SplitAtBlanks(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The program named by the configuration must stay inside `folder`: a safe
// relative name whose deepest existing part, and the file itself when it
// exists (a symbolic link out of the folder), resolve inside the folder.
bool IsClientProgramInside(const QString& folder, const QString& program)
{
    QString resolved;
    QString why;
    // The name must first pass the folder rule, and the reason is logged when it does not.
    if (!download_rules::ConfineToFolder(folder, program, &resolved, &why)) {
        qWarning() << "GameClientStarter::StartClient_LaunchClient - refused game client file name:" << why;
        return false;
    }
    const QFileInfo file(resolved);
    // A file that does not exist yet passes; starting it will then fail and the player is asked
    // for the client.
    if (!file.exists())
        return true;
    const QString base = QFileInfo(folder).canonicalFilePath();
    // The trailing slash keeps a sibling such as folder2 from passing as inside folder.
    if (!file.canonicalFilePath().startsWith(base + QLatin1Char('/'))) {
        qWarning() << "GameClientStarter::StartClient_LaunchClient - refused game client file name: it "
                      "leads outside the launcher folder";
        return false;
    }
    return true;
}

} // namespace

QString GameClientStarter::MaskTicket(QString text) const
{
    // Every occurrence of the ticket is hidden; with no ticket the text comes back unchanged.
    if (!m_strTicket.isEmpty())
        text.replace(m_strTicket, kHidden);
    return text;
}

void GameClientStarter::LaunchFailed(const QString& text)
{
    AdmitFailure(text);
    ReportLaunchProgress(tr("Failed To Launch Client!"), 5);
}

bool GameClientStarter::ReadClientStartupFilename(QString& value)
{
    // The WIN32 key decides when it is present; the legacy setting then swaps in the legacy key's
    // value.
    if (Config::TryGetAuthenticatedValue(QStringLiteral("GameClient.WIN32.Filename"), value)) {
        if (UserSettings::GetUseLegacyClient())
            value = Config::GetAuthenticatedValue(QStringLiteral("GameClient.WIN32Legacy.Filename"));
        return true;
    }
    // Otherwise the generic key is used; false when neither key is present.
    return Config::TryGetAuthenticatedValue(QStringLiteral("GameClient.Filename"), value);
}

QString GameClientStarter::ConfiguredClientProgram()
{
    QString value;
    if (!ReadClientStartupFilename(value))
        return QString();
    const QStringList parts = SplitAtBlanks(value);
    // Only the first word counts, since the value may carry arguments after the program's name.
    return parts.isEmpty() ? QString() : parts.first();
}

bool GameClientStarter::FindClientStartupFilename(QString& value)
{
    if (ReadClientStartupFilename(value))
        return true;
    qWarning() << "GameClientStarter::GetClientStartupFilename - ERROR: Did not find gameclient filename in "
                  "remote launcher config!";
    // Reported as a launch failure here, so callers only return.
    LaunchFailed(tr("Failed to start client - missing game client file name!"));
    value.clear();
    return false;
}

QString GameClientStarter::GetClientStartupFilename()
{
    QString value;
    return FindClientStartupFilename(value) ? value : QString();
}

bool GameClientStarter::BuildClientStartupArgs(QString& text, QStringList& arguments)
{
    // English is passed by name, other languages by their code.
    const QString language = LocaleManager::GetCurrentLanguage() == QLocale::English
        ? QStringLiteral("English")
        : LocaleManager::GetCurrentLanguageCode();
    QString value;
    // The WIN32 template takes named placeholders and may get extra arguments before and after it;
    // the generic template below takes numbered ones.
    if (Config::TryGetAuthenticatedValue(QStringLiteral("GameClient.WIN32.ArgTemplate"), value)) {
        text = value;
        arguments = SplitAtBlanks(value);
        const auto key = [](const char* name) {
            return Config::GetAuthenticatedValue(QString::fromLatin1(name));
        };
        FillPlaceholders(
            {{QStringLiteral("{SUBSCRIPTION}"), m_strSubscriptionName},
                {QStringLiteral("{LOGIN}"), m_strLoginServer}, {QStringLiteral("{GLS}"), m_strTicket},
                {QStringLiteral("{CHAT}"), m_strChatServer}, {QStringLiteral("{LANG}"), language},
                {QStringLiteral("{CRASHRECEIVER}"), key("GameClient.Arg.crashreceiver")},
                {QStringLiteral("{UPLOADTHROTTLE}"), key("GameClient.Arg.DefaultUploadThrottleMbps")},
                {QStringLiteral("{BUGURL}"), key("GameClient.Arg.bugurl")},
                {QStringLiteral("{SUPPORTURL}"), key("GameClient.Arg.supporturl")},
                {QStringLiteral("{SUPPORTSERVICEURL}"), key("GameClient.Arg.supportserviceurl")},
                {QStringLiteral("{AUTHSERVERURL}"), key("GameClient.Arg.authserverurl")},
                {QStringLiteral("{GLSTICKETLIFETIME}"), key("GameClient.Arg.glsticketlifetime")}},
            text, arguments);
        QString extra;
        if (Config::TryGetAuthenticatedValue(
                QStringLiteral("GameClient.WIN32.Arg.additionalpreargs"), extra)) {
            // Pre-arguments go before the template, in both the text and the list.
            text = extra + QLatin1Char(' ') + text;
            arguments = SplitAtBlanks(extra) + arguments;
        }
        extra.clear();
        if (Config::TryGetAuthenticatedValue(QStringLiteral("GameClient.WIN32.Arg.additionalargs"), extra)) {
            text += QLatin1Char(' ') + extra;
            arguments += SplitAtBlanks(extra);
        }
        return true;
    }
    if (Config::TryGetAuthenticatedValue(QStringLiteral("GameClient.ArgTemplate"), value)) {
        text = value;
        arguments = SplitAtBlanks(value);
        FillPlaceholders({{QStringLiteral("{0}"), m_strSubscriptionName},
                             {QStringLiteral("{1}"), m_strLoginServer}, {QStringLiteral("{2}"), m_strTicket},
                             {QStringLiteral("{3}"), m_strChatServer}, {QStringLiteral("{4}"), language}},
            text, arguments);
        return true;
    }
    qWarning() << "GameClientStarter::GetClientStartupArgs - ERROR: Did not find gameclient arg template in "
                  "remote launcher config!";
    LaunchFailed(tr("Failed to start client - no arg template found!"));
    text.clear();
    arguments.clear();
    return false;
}

QString GameClientStarter::GetClientStartupArgs()
{
    QString text;
    QStringList arguments;
    return BuildClientStartupArgs(text, arguments) ? text : QString();
}

void GameClientStarter::StartClient_LaunchClient(int i_WorldIndexToUse)
{
    static const char kMethod[] = "GameClientStarter::StartClient_LaunchClient";
    // A world already fixed by the queue must be the one launched; when none is set, the given
    // index is taken.
    if (m_nWorldIndex != -1 &&
        !LauncherAssertCheck(
            i_WorldIndexToUse == m_nWorldIndex, "i_WorldIndexToUse == m_nWorldIndex", kMethod))
        return;
    m_nWorldIndex = i_WorldIndexToUse;
    ReportLaunchProgress(tr("Launching Game Client"), 4);

    const GLSWorld* world = CheckedChosenWorld(kMethod);
    if (world == nullptr ||
        !LauncherAssertCheck(!world->m_status.m_urlLoginServers.isEmpty(),
            "!Config::GetGLSDataCenterResponse()->AccessWorld( m_nWorldIndex "
            ").m_status.m_urlLoginServers.isEmpty()",
            kMethod))
        return;
    // The chat server comes from the world itself, not from its status.
    m_strChatServer = world->ChatServerUrl;
    // What the game services sent may have come over plain HTTP: it stays
    // the value of its option, never an option of its own.
    const std::pair<const char*, const QString*> sent[] = {
        {"the subscription's name", &m_strSubscriptionName}, {"the world's login server", &m_strLoginServer},
        {"the ticket", &m_strTicket}, {"the world's chat server", &m_strChatServer}};
    // A value beginning with '-' would be read by the client as an option, so the launch stops.
    for (const auto& [what, value] : sent) {
        if (value->startsWith(QLatin1Char('-'))) {
            qWarning().noquote() << QStringLiteral("%1 - refused %2: it begins as an option")
                                        .arg(QLatin1String(kMethod), QLatin1String(what));
            LaunchFailed(
                tr("Failed to start client - the game services sent an argument that is an option!"));
            return;
        }
    }

    QString argsText;
    QStringList arguments;
    if (!BuildClientStartupArgs(argsText, arguments))
        return;
    // Only when the setting is on and the player confirms; a refusal launches without the reset
    // argument.
    if (UserSettings::GetResetGraphics() &&
        Prompter::Warning(QApplication::activeWindow(), tr("Warning"),
            tr("Are you sure you want to reset your game graphics settings to defaults?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) == QMessageBox::Yes) {
        const QString reset = Config::GetAuthenticatedValue(QStringLiteral("GameClient.ResetGraphicsArg"));
        if (!reset.isEmpty()) {
            argsText += QLatin1Char(' ') + reset;
            arguments += SplitAtBlanks(reset);
        }
    }
    // A configured account adds --transmogrify and its value as two separate arguments.
    const QString transmogrify = Config::GetTransmogrifyAccount();
    if (!transmogrify.isEmpty()) {
        argsText += QStringLiteral(" --transmogrify ") + transmogrify;
        arguments << QStringLiteral("--transmogrify") << transmogrify;
    }

    QDir configDir = Config::GetConfigDir();
    // Made absolute so that the program's path and the working folder do not depend on the current
    // directory.
    configDir.makeAbsolute();
    const QString folder = configDir.path();
    QString fileName;
    // Read again here; a failure has already been reported inside.
    if (!FindClientStartupFilename(fileName))
        return;
    // The value may carry arguments after the program's name: they come
    // before the template's.
    QStringList program = SplitAtBlanks(fileName);
    // The first word is the program; the rest are its own arguments.
    const QString programName = program.isEmpty() ? QString() : program.takeFirst();
    if (!IsClientProgramInside(folder, programName)) {
        LaunchFailed(tr("Failed to start client - invalid game client file name!"));
        return;
    }
    // Only the game client: rundll32 or the self-patcher would run whatever
    // their arguments say.
    QString suiteProgram;
    if (suite_programs::IsSuiteProgram(folder, programName, &suiteProgram)) {
        qWarning() << "GameClientStarter::StartClient_LaunchClient - refused game client file name:"
                   << suiteProgram;
        LaunchFailed(tr("Failed to start client - invalid game client file name!"));
        return;
    }
    // For example "client -a" with template "-b x" gives the arguments -a -b x.
    arguments = program + arguments;
    QString path = folder + QLatin1Char('/') + programName;

    // Settings are saved before the start, however it ends.
    UserSettings::Save();
    if (!StartClientProcess(path, arguments, folder)) {
        qWarning().noquote().nospace()
            << "GameClientStarter::StartClient_LaunchClient - Failed to start the client!  (gameClientPath: "
            << MaskTicket(path) << ")";
        qWarning() << "\t --> Asking user for client location.";
        const QWidgetList topLevel = QApplication::topLevelWidgets();
        // The first top-level widget parents the file dialog; without one the dialog has no
        // parent.
        path = Prompter::OpenFileName(topLevel.isEmpty() ? nullptr : topLevel.first(),
            QStringLiteral("Where is the game client executable?"));
        // The player's own choice is used as chosen, for this start only.
        if (path.isEmpty() || !StartClientProcess(path, arguments, folder)) {
            qWarning("%s", "");
            qWarning() << "GameClientStarter::StartClient_LaunchClient - Failed to start the client AGAIN!\n";
            // The ticket is masked in the reported path and arguments, since the arguments carry
            // it.
            LaunchFailed(tr("Failed to start client\n\t[gameClientPath: %1]\n\t[strArgs: %2]\n")
                             .arg(MaskTicket(path), MaskTicket(argsText)));
            return;
        }
    }
    ReportLaunchProgress(tr("Done!"), 5);
    // Success carries an empty error text.
    emit ClientLaunched(true, QString());
}

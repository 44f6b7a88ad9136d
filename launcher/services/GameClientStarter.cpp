#include "services/GameClientStarter.h"

#include "core/Config.h"
#include "core/LauncherConstants.h"
#include "core/LauncherUtils.h"
#include "core/Patcher.h"
#include "core/UserSettings.h"
#include "services/GLSDataCenterServerResponse.h"
#include "services/GlsSoap.h"

#include <QDomElement>
#include <QDomNodeList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>

#include <climits>

namespace LC = LauncherConstants;

namespace {

// Set on a request's reply: the starter's Reset count when it was sent.
const char kResetCountProperty[] = "eldStarterResets";
// What request traces show in place of a secret.
const QString kHidden = QStringLiteral("[hidden]");

QString LoginAccountBody(const QString& userName, const QString& password)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + GlsSoap::EnvelopeStartTag() +
        QStringLiteral("\n  <soap:Body>\n    <LoginAccount xmlns=\"") + GlsSoap::ServiceNamespace +
        QStringLiteral("\">\n      <username>") + userName + QStringLiteral("</username>\n      <password>") +
        password +
        QStringLiteral("</password>\n      <additionalInfo></additionalInfo>\n    </LoginAccount>\n"
                       "  </soap:Body>\n</soap:Envelope>\n");
}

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
    return response != nullptr ? response->GetAuthServerUrl() : QUrl();
}

// A configured number of seconds or minutes as timer milliseconds, held
// within what a timer takes.
int ToMilliseconds(qint64 count, qint64 unitMs)
{
    return static_cast<int>(qBound<qint64>(0, count * unitMs, INT_MAX));
}

QString ChildText(const QDomElement& element, const QString& name)
{
    return element.firstChildElement(name).text();
}

// The texts of the "string" elements below `list`, in document order.
QStringList Tokens(const QDomElement& list, const char* logPrefix)
{
    QStringList tokens;
    const QDomNodeList strings = list.elementsByTagName(LC::ElementString);
    for (int i = 0; i < strings.size(); ++i) {
        const QString token = strings.at(i).toElement().text();
        qWarning() << logPrefix << token;
        tokens << token;
    }
    return tokens;
}

QSet<QString> TokenSet(const QString& key)
{
    const QStringList parts = Config::GetValue(key).split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(parts.begin(), parts.end());
}

} // namespace

GameClientStarter::GameClientStarter(QObject* parent)
    : QObject(parent),
      m_ticketRefreshTimer(this),
      m_loginQueueTimer(this),
      m_patcher(qobject_cast<Patcher*>(parent))
{
    m_ticketRefreshTimer.setSingleShot(true);
    m_ticketRefreshTimer.setInterval(0);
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
    m_nWorldIndex = -1;
    m_nQueueNumber = 0;
    m_bAuthenticated = false;
    m_bSubscriptionSelected = false;
    m_bReadyToLaunch = false;
    ++m_nResets;
}

void GameClientStarter::AdmitFailure(QString strError)
{
    qCritical() << "\n";
    qCritical() << "GameClientStart::AdmitFailure - strError: " << strError << "\n";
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
    const int seconds = Config::GetValue(QStringLiteral("WorldQueue.LoginQueue.RefreshSeconds")).toInt();
    m_loginQueueTimer.setInterval(ToMilliseconds(seconds, 1000));
    qDebug() << "Setting login queue refersh to " << seconds << " sec.";
    Reset();
    m_strUserName = userName;
    m_strPassword = password;
    emit ReportProgress(tr("Beginning launch process"), 0, 5);
    LauncherAssertCheck(Config::ConfigIsUpToDate(), "Config::GetInstance()->ConfigIsUpToDate()",
        "GameClientStarter::StartClient_GLS");
    StartClient_LoginAccount();
}

void GameClientStarter::StartClient_LoginAccount()
{
    emit ReportProgress(tr("Login Account"), 1, 5);
    const QUrl rURL = AuthServerUrl();
    if (!LauncherAssert(rURL.isValid(), "GameClientStarter::StartClient_LoginAccount") ||
        !LauncherAssert(!rURL.isEmpty(), "GameClientStarter::StartClient_LoginAccount"))
        return; // no request without the login service's address

    const QString escapedUser = GlsSoap::Escape(m_strUserName);
    m_baAuthRequest = LoginAccountBody(escapedUser, GlsSoap::Escape(m_strPassword)).toUtf8();
    // The trace is built from a copy that never held the password.
    qDebug() << "GameClientStarter::StartClient_LoginAccount - request:"
             << LoginAccountBody(escapedUser, kHidden);
    if (rURL.scheme() == QLatin1String("http")) {
        qWarning() << "GameClientStarter::StartClient_LoginAccount - the login service is reached without "
                      "encryption:"
                   << rURL.host();
    }
    QNetworkReply* reply = PostToLoginService(
        rURL, QStringLiteral("LoginAccount"), &GameClientStarter::OnLoginAccountRequestDone);
    m_loginReplies << reply;
}

QNetworkReply* GameClientStarter::PostToLoginService(
    const QUrl& url, const QString& action, void (GameClientStarter::*done)(QNetworkReply*))
{
    QNetworkRequest request(url);
    GlsSoap::RawHeaders headers;
    headers.post = "/GLS.AuthServer/Service.asmx HTTP/1.1";
    headers.soapAction = GlsSoap::SoapAction(action);
    GlsSoap::SetRawHeaders(request, headers, m_baAuthRequest);
    QNetworkReply* reply = m_networkManager.post(request, m_baAuthRequest);
    reply->setProperty(kResetCountProperty, m_nResets);
    GlsSoap::BoundReply(reply);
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
    for (const QPointer<QNetworkReply>& pending : qAsConst(m_loginReplies)) {
        if (pending.isNull())
            continue;
        disconnect(pending, nullptr, this, nullptr);
        pending->abort();
        pending->deleteLater();
    }
    m_loginReplies.clear();
}

void GameClientStarter::LoginFailed(const QString& text)
{
    AdmitFailure(text);
    emit AuthenticationComplete(m_bAuthenticated);
}

void GameClientStarter::OnLoginAccountRequestDone(QNetworkReply* reply)
{
    emit ReportProgress(tr("Read Response"), 1, 5);
    if (reply == nullptr)
        return;
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);
    m_loginReplies.removeAll(QPointer<QNetworkReply>(reply));
    DropLoginReplies();

    ReadLoginAccountReply(GlsSoap::ReadReply(reply));
}

void GameClientStarter::ReadLoginAccountReply(const GlsSoap::ReplyRead& read)
{
    // The body is read first, whatever the network result: a SOAP fault
    // arrives with HTTP 500 and means wrong credentials.
    GlsSoap::XmlProblem problem;
    if (!GlsSoap::ParseDocument(read.body, m_domReply, &problem)) {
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

    ReadConfigurationMembers();

    const QDomElement response = m_domReply.documentElement()
                                     .firstChildElement(LC::ElementSoapBody)
                                     .firstChildElement(LC::ElementLoginAccountResponse);
    if (response.isNull()) {
        LoginFailed(tr("The username and/or password provided is incorrect.  Please try again.\nUsername and "
                       "password are case sensitive."));
        return;
    }

    UserSettings::MakeAccountMostRecent(m_strUserName);
    qWarning() << "GameClientStarter::OnLoginAccountRequestDone - User Name: " << m_strUserName;

    const QDomElement result = response.firstChildElement(LC::ElementLoginAccountResult);
    m_strTicket = ChildText(result, LC::ElementTicket);
    const QDomElement subscriptions = result.firstChildElement(LC::ElementSubscriptions);
    if (!subscriptions.isNull())
        ReadSubscriptions(subscriptions);
    if (m_subscriptions.isEmpty()) {
        qWarning() << "GameClientStarter::OnLoginAccountRequestDone - No subscription found!";
        LoginFailed(tr("No subscription for %1 found").arg(Config::GetValue(QStringLiteral("GameName"))));
        return;
    }

    const int minutes = GetTicketRefreshInterval();
    qDebug() << "GLS ticket refresh interval: " << minutes;
    // A negative interval is a broken setting: no refresh, as for 0.
    if (minutes > 0) {
        m_ticketRefreshTimer.setInterval(ToMilliseconds(minutes, 60000));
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
    const QDomNodeList list = subscriptions.elementsByTagName(LC::ElementGameSubscription);
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement element = list.at(i).toElement();
        const QString game = ChildText(element, LC::ElementGame);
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
        subscription.VIPStatus = subscription.Status;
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
        m_subscriptions.insert(subscription.Name, subscription);
    }
}

bool GameClientStarter::FindSubscription(const QString& name, GameSubscription& subscription) const
{
    const auto found = m_subscriptions.constFind(name);
    if (found == m_subscriptions.constEnd())
        return false;
    subscription = found.value();
    return true;
}

void GameClientStarter::OnGLSResponse(const GLSDataCenterServerResponse* response)
{
    Q_UNUSED(response)
    StartClient_LoginAccount();
}

// --- Ticket refresh -----------------------------------------------------------------

int GameClientStarter::GetTicketRefreshInterval()
{
    const int minutes = Config::GetValue(QStringLiteral("DataCenter.TicketRefreshInterval")).toInt();
    if (minutes != 0)
        return minutes;
    QString value;
    if (Config::TryGetValue(QStringLiteral("GameClient.Arg.glsticketlifetime"), value))
        return value.toInt() / 120; // half the lifetime in seconds, in minutes
    if (Config::TryGetValue(QStringLiteral("GameClient.Filename"), value)) {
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
    if (m_strTicket.isEmpty())
        return;
    const QUrl url = AuthServerUrl();
    m_baAuthRequest = RefreshTicketBody(GlsSoap::Escape(m_strTicket)).toUtf8();
    qDebug() << "GameClientStarter::OnTicketRefreshTimeout - request:" << RefreshTicketBody(kHidden);
    if (!url.isValid() || url.isEmpty()) {
        qWarning() << "GameClientStarter::OnTicketRefreshTimeout - no login service address";
        AdmitFailure(tr("Error refreshing authentication ticket"));
        return;
    }
    // Stopped while the request is in flight (a timeout has stopped it
    // already; a direct call must not leave a second refresh pending).
    m_ticketRefreshTimer.stop();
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
    m_bRefreshInFlight = false;
    // Dropped after a Reset: the ticket it would renew is gone, also when a
    // new login has set another one since.
    if (m_strTicket.isEmpty() || reply->property(kResetCountProperty).toUInt() != m_nResets)
        return;

    ReadTicketRefreshReply(GlsSoap::ReadReply(reply));
}

void GameClientStarter::ReadTicketRefreshReply(const GlsSoap::ReplyRead& read)
{
    if (!GlsSoap::ParseDocument(read.body, m_domReply)) {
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
    m_strTicket = ChildText(response, LC::ElementRefreshTicketResult);
    if (m_nWorldIndex >= 0)
        DoStartClient_TakeANumber(); // StartLoginQueue waited for this reply
    else
        m_ticketRefreshTimer.start();
}

void GameClientStarter::StartLoginQueue(int worldIndex)
{
    m_nWorldIndex = worldIndex;
    if (m_bRefreshInFlight)
        return; // the refresh reply takes the number with the new ticket
    m_ticketRefreshTimer.stop();
    DoStartClient_TakeANumber();
}

// --- Login queue ----------------------------------------------------------------------

void GameClientStarter::DoStartClient_TakeANumber()
{
    // A queue or refresh timer left over from before a Reset finds no world.
    if (m_nWorldIndex < 0)
        return;
    emit ReportProgress(tr("Take a number"), 3, 5);
    // From here on the ticket is no longer refreshed: it is the one the game
    // client gets.
    disconnect(&m_ticketRefreshTimer, &QTimer::timeout, this, &GameClientStarter::OnTicketRefreshTimeout);
    // Choosing the queue and taking the number follow here.
}

void GameClientStarter::OnNumberTaken(QNetworkReply* reply)
{
    Q_UNUSED(reply)
}

void GameClientStarter::OnWorldStatusUpdated(int worldIndex)
{
    Q_UNUSED(worldIndex)
}

// --- Subscription choice ----------------------------------------------------------------

void GameClientStarter::OnSelectionChanged()
{
}

bool GameClientStarter::OnChooseSubscription(QString name)
{
    Q_UNUSED(name)
    return false;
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

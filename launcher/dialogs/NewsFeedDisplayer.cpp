#include "dialogs/NewsFeedDisplayer.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/GlsSoap.h"
#include "core/LauncherConstants.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "dialogs/NewsFeedAlertDialog.h"
#include "forms/NewsFeedReader.h"
#include "forms/WebContentView.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWheelEvent>
#include <QtDebug>

namespace {

// The request attribute that carries how many redirects led to a request.
constexpr QNetworkRequest::Attribute kRedirectCount = QNetworkRequest::User;

constexpr int kDefaultRefreshSeconds = 300;
// The shortest period: the server's configuration sets it, and each refresh
// fetches the feed and may bring an alert.
constexpr int kMinRefreshSeconds = 60;
// The longest period a QTimer takes, in whole seconds.
constexpr int kMaxRefreshSeconds = 2147483;

const QString kPageTemplate = QStringLiteral("<!doctype html><html> <head>  <link rel='stylesheet' "
                                             "type='text/css' />  <style type='text/css'>%2</style> "
                                             "</head> <body>   <div class='launcherNewsItemsContainer'>     "
                                             "<div class='launcherNewsChannelContainer'>NIMRA "
                                             "Launcher</div>     %3   </div> </body></html>");

} // namespace

NewsFeedDisplayer::NewsFeedDisplayer(QWidget* parent)
    : QWebView(parent), m_pManager(new BoundedNetworkAccess(this)), m_pRefreshTimer(new QTimer(this))
{
    SetUpWebContentView(this);
    connect(this, &QWebView::linkClicked, this, &NewsFeedDisplayer::OnLinkClicked);
    connect(m_pManager, &QNetworkAccessManager::finished, this, &NewsFeedDisplayer::readData);
    connect(m_pRefreshTimer, &QTimer::timeout, this, &NewsFeedDisplayer::start);
}

NewsFeedDisplayer::~NewsFeedDisplayer()
{
    disconnect(m_pManager, nullptr, this, nullptr);
    m_pRefreshTimer->stop();
    disconnect(m_pRefreshTimer, nullptr, this, nullptr);
}

void NewsFeedDisplayer::ConnectSignals(QObject* receiver)
{
    if (receiver != nullptr)
        connect(this, SIGNAL(FeedLoaded(bool)), receiver, SLOT(OnRSSFeedLoaded(bool)), Qt::UniqueConnection);
    if (LocaleManager* locales = LocaleManager::GetInstance())
        connect(locales, &LocaleManager::CurrentLocaleChanged, this,
            &NewsFeedDisplayer::OnCurrentLocaleChanged, Qt::UniqueConnection);
    start();
    if (Config* config = Config::GetInstance())
        connect(config, &Config::onConfigIsUpToDate, this, &NewsFeedDisplayer::onConfigIsUpToDate,
            Qt::UniqueConnection);
}

int NewsFeedDisplayer::RefreshPeriodMs(const QString& configured)
{
    bool ok = false;
    const int seconds = configured.trimmed().toInt(&ok, 10);
    if (!ok || seconds <= 0)
        return kDefaultRefreshSeconds * 1000;
    return qBound(kMinRefreshSeconds, seconds, kMaxRefreshSeconds) * 1000;
}

void NewsFeedDisplayer::start()
{
    Fetch(Config::GetValue(QStringLiteral("URL.NewsFeed")));
    m_pRefreshTimer->start(
        RefreshPeriodMs(Config::GetValue(QStringLiteral("Launcher.NewsFeedRefreshInSec"))));
}

void NewsFeedDisplayer::onConfigIsUpToDate()
{
    const QString address = Config::GetValue(QStringLiteral("URL.NewsFeed"));
    if (address == m_feedAddress)
        return;
    qDebug().noquote() << "NewsFeedDisplayer::onConfigIsUpToDate"
                       << " RLC news feed url is different from default, fetching " << address;
    Fetch(address);
}

void NewsFeedDisplayer::OnCurrentLocaleChanged()
{
    start();
}

void NewsFeedDisplayer::Fetch(const QString& address)
{
    FetchAfterRedirects(address, 0);
}

void NewsFeedDisplayer::FetchAfterRedirects(
    const QString& address, int redirects, const QNetworkReply* redirectOf)
{
    m_feedAddress = address;
    QString localized;
    LocaleManager::Localize(address, localized);
    const QUrl url(localized);
    // The address may come from the server's configuration: no local file.
    if (!download_rules::IsWebUrl(url)) {
        qWarning().noquote() << "NewsFeedDisplayer::Fetch - refusing feed address: " + url.toString() +
                " (only absolute http and https addresses are fetched)";
        return;
    }
    // The newer address or language wins; the old reply is handled (and
    // dropped) within this call.
    if (m_pReply != nullptr) {
        disconnect(m_pReply, &QNetworkReply::errorOccurred, this, nullptr);
        request_bounds::Cancel(m_pReply);
    }
    QNetworkRequest request{url};
    request.setAttribute(kRedirectCount, redirects);
    m_pReply = request_bounds::Get(*m_pManager, request, request_bounds::RequestKind::NewsFeed, redirectOf);
    connect(m_pReply, &QNetworkReply::errorOccurred, this, &NewsFeedDisplayer::slotError);
}

void NewsFeedDisplayer::slotError(QNetworkReply::NetworkError code)
{
    qDebug() << "NewsFeedDisplayer::slotError"
             << ": err: " << static_cast<int>(code);
}

void NewsFeedDisplayer::readData(QNetworkReply* reply)
{
    reply->deleteLater();
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    if (read.cancelled)
        return; // a newer fetch took its place
    if (reply == m_pReply)
        m_pReply = nullptr;
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty()) {
        const int redirects = reply->request().attribute(kRedirectCount).toInt();
        if (!download_rules::IsWebUrl(target)) {
            qWarning().noquote() << "NewsFeedDisplayer::readData - refusing redirect to: " +
                    target.toString() + " (only absolute http and https addresses are followed)";
            return;
        }
        if (redirects >= download_rules::kMaxRedirects) {
            qWarning().noquote() << "NewsFeedDisplayer::readData - too many redirects, not following: " +
                    target.toString();
            return;
        }
        qDebug().noquote() << "NewsFeedDisplayer::readData"
                           << "RSS response redirects to: " + target.toString();
        FetchAfterRedirects(target.toString(), redirects + 1, reply);
        return;
    }
    if (read.tooLarge || read.timedOut || read.compressed)
        qWarning().noquote() << "NewsFeedDisplayer::readData - feed not read: " + read.errorText;
    qDebug().noquote() << "NewsFeedDisplayer::readData"
                       << ": RSS response" << (reply->isFinished() ? "finished." : "not finished.");
    ParseFeed(read.body);
}

void NewsFeedDisplayer::ParseFeed(const QByteArray& body)
{
    NewsFeedDocument document = ReadNewsFeed(
        body, request_bounds::BoundsOf(request_bounds::RequestKind::NewsFeed).maxBytes, kMaxItemsShown);
    if (!document.ok)
        qWarning().noquote() << "XML ERROR:" << document.errorLine << ": " + document.error;
    m_items = std::move(document.items);

    ShowWebContentHtml(this, BuildPage(m_items));
    ShowFatalAlerts();
    ShowNewAlerts();
    emit FeedLoaded(document.ok);
}

QString NewsFeedDisplayer::BuildPage(const QList<NewsFeedItem>& items)
{
    // One budget for the page: what its items hold shares it in order.
    WebContentHtml::Budget budget;
    QString html;
    int shown = 0;
    for (const NewsFeedItem& item : items) {
        if (shown == kMaxItemsShown || budget.exhausted)
            break;
        const QString block = item.ToHtml(budget);
        if (block.isEmpty())
            break; // not even its template fitted
        html += block;
        ++shown;
    }
    if (shown < items.size() || budget.exhausted)
        qWarning().noquote() << QStringLiteral(
            "NewsFeedDisplayer - %1 of the feed's %2 items shown%3, the rest dropped")
                                    .arg(shown)
                                    .arg(items.size())
                                    .arg(
                                        budget.exhausted ? QStringLiteral(" (the last in part)") : QString());
    return kPageTemplate.arg(LauncherConstants::NewsFeedStyleSheet, html);
}

QList<NewsFeedItem> NewsFeedDisplayer::FilterByPriority(int mask) const
{
    QList<NewsFeedItem> selected;
    for (const NewsFeedItem& item : m_items)
        if ((item.priority & mask) != 0)
            selected.append(item);
    return selected;
}

void NewsFeedDisplayer::ShowFatalAlerts()
{
    const QList<NewsFeedItem> fatal = FilterByPriority(NewsFeedItem::Fatal);
    if (fatal.isEmpty())
        return;
    // No refresh while the dialog is open: a nested one would stack dialogs.
    m_pRefreshTimer->stop();
    NewsFeedAlertDialog dialog(fatal, nullptr);
    (void)Prompter::Exec(dialog); // however it closes, the launcher ends
    m_pRefreshTimer->start();
    QCoreApplication::exit(0);
}

void NewsFeedDisplayer::ShowNewAlerts()
{
    const QList<NewsFeedItem> high = FilterByPriority(NewsFeedItem::High);
    if (high.isEmpty())
        return;
    const QDateTime latest = NewsFeedAlertDialog::LatestOf(high);
    const QDateTime acknowledged = UserSettings::GetLastAlertAcknowledged();
    // No acknowledgement counts as earlier than every time.
    const bool show = !acknowledged.isValid() || acknowledged < latest;
    qDebug().noquote() << (show ? "Showing Alert(s)" : "Alert already Aknowledged")
                       << "Last Article Aknowledged [" << acknowledged.toString(Qt::ISODate) << "]"
                       << "Most Recent High Priority Article [" << latest.toString(Qt::ISODate) << "]";
    if (!show)
        return;
    // One alert at a time: the one open stays until the player closes it,
    // and a later alert comes with the first refresh after that.
    if (!m_pAlertDialog.isNull()) {
        qDebug() << "An alert is open already";
        return;
    }
    m_pAlertDialog = new NewsFeedAlertDialog(high, this);
    // Freed once closed, however: a later refresh may bring a new dialog
    // (with its web view), and closed ones would otherwise live as long as
    // the view.
    m_pAlertDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_pAlertDialog, &QDialog::accepted, this, &NewsFeedDisplayer::OnAcceptAlertDialog);
    m_pAlertDialog->show();
}

void NewsFeedDisplayer::OnAcceptAlertDialog()
{
    // The dialog the player pressed OK on, which need not be the one shown
    // last: OK acknowledges that dialog's alerts only, so a newer dialog
    // closed with Escape comes back at the next refresh.
    const auto* dialog = qobject_cast<const NewsFeedAlertDialog*>(sender());
    if (dialog == nullptr)
        return;
    const QDateTime latest = dialog->GetLatestAlertDate();
    const QDateTime stored = UserSettings::GetLastAlertAcknowledged();
    // An older dialog never takes back what a newer one acknowledged.
    if (stored.isValid() && stored >= latest)
        return;
    UserSettings::SetLastAlertAcknowledged(latest);
    qDebug().noquote() << "Alert Aknowledged [" << latest.toString(Qt::ISODate) << "]";
}

void NewsFeedDisplayer::OnLinkClicked(const QUrl& url)
{
    if (url.isValid())
        (void)UrlOpener::Open(url, UrlOpener::Schemes::WebAndMail); // the opener logs what it refuses
}

void NewsFeedDisplayer::wheelEvent(QWheelEvent* event)
{
    page()->currentFrame()->scroll(0, -event->angleDelta().y());
    event->accept();
}

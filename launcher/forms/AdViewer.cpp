/*
 * Drives the banner through one cycle per load. InitAdView hides it and reads the source and
 * target addresses from the configuration, or waits for Config::onConfigIsUpToDate. LoadAd checks
 * the localized source address, and StartLoad sends one bounded GET on a fresh network manager.
 * AdReplyReceived then follows a web redirect with a raised count, logs a failure, or hands the
 * body to PictureDoor to decode off the GUI thread; ShowPicture sets the pixmap and shows the
 * banner with its placeholder. A newer load replaces the shared state in m_pReply, m_pManager,
 * m_decode and m_bDecoding, while the enter and leave handlers hold at most one application
 * override cursor.
 */
#include "forms/AdViewer.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/DownloadRules.h"
#include "core/GlsSoap.h"
#include "core/LocaleManager.h"
#include "core/PictureDoor.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QtDebug>

namespace {

// The request attribute that carries how many redirects led to a request.
constexpr QNetworkRequest::Attribute kRedirectCount = QNetworkRequest::User;

// Called at each use rather than once at set-up, so the address follows the current locale.
// QUrl::toString gives "{lang}" back percent-encoded, so the token is restored before Localize
// looks for it. The result is parsed as a new QUrl, which may be invalid.
QUrl Localized(const QUrl& storedUrl, const char* logPrefix)
{
    // QUrl keeps "{" and "}" percent-encoded; the token is looked for as
    // the configuration wrote it.
    const QString stored = storedUrl.toString().replace(
        QLatin1String("%7Blang%7D"), QLatin1String("{lang}"), Qt::CaseInsensitive);
    QString text;
    LocaleManager::Localize(stored, text);
    qDebug().noquote().nospace() << logPrefix << "Final URL is [" << text << "]...\n";
    return QUrl(text);
}

} // namespace

AdViewer::AdViewer(bool steam, QWidget* parent)
    : QLabel(parent), m_adSourceUrl(QString()), m_clickTargetUrl(QString()), m_bSteam(steam)
{
}

AdViewer::~AdViewer()
{
    // The override cursor is application-wide, and a banner destroyed while the mouse is over it
    // gets no leaveEvent, so the hand cursor is given back here.
    if (m_bCursorOverridden)
        QApplication::restoreOverrideCursor();
}

void AdViewer::HideBanner()
{
    // The parent is the placeholder in the main window, so it is hidden along with the label; when
    // the label is already not visible, nothing is touched.
    if (!isVisible())
        return;
    if (parentWidget() != nullptr)
        parentWidget()->hide();
    hide();
}

void AdViewer::ShowBanner()
{
    if (isVisible())
        return;
    if (parentWidget() != nullptr)
        parentWidget()->show();
    show();
}

bool AdViewer::LoadAdView()
{
    // On false nothing is loaded; InitAdView has then connected UpdateAdView, which calls back
    // here once the configuration is current.
    if (!InitAdView())
        return false;
    LoadAd(GetAdSourceUrl());
    return true;
}

void AdViewer::UpdateAdView()
{
    qDebug() << "AdViewer::UpdateAdView - recieved signal from Config::onConfigUpToDate - will now load the "
                "ad view.";
    (void)LoadAdView(); // a banner that cannot load yet waits for the configuration
}

void AdViewer::OnCurrentLocaleChanged()
{
    qDebug() << "AdViewer::OnCurrentLocaleChanged> Updating ad...";
    UpdateAdView();
}

bool AdViewer::InitAdView()
{
    HideBanner();
    const bool bConfigAvailable = Config::IsConfigAvailable(this);
    const bool bConfigUpToDate = Config::ConfigIsUpToDate();
    // Both checks must pass: a configuration that exists but is not yet up to date also defers the
    // load.
    if (!bConfigAvailable || !bConfigUpToDate) {
        qDebug().nospace() << "AdViewer::InitAdView - Config is not available...waiting for availability...  "
                              "(bConfigAvailable: "
                           << bConfigAvailable << ", bConfigUpToDate: " << bConfigUpToDate << ")";
        // Qt::UniqueConnection keeps a single wait connection however many times set-up fails, so
        // one onConfigIsUpToDate gives one load.
        if (Config* config = Config::GetInstance())
            connect(config, &Config::onConfigIsUpToDate, this, &AdViewer::UpdateAdView, Qt::UniqueConnection);
        return false;
    }

    // The Steam key is used only for a launcher started with "-steam" and only when that key holds
    // text; otherwise both addresses come from the ordinary keys.
    const bool steamBanner =
        m_bSteam && !Config::GetValue(QStringLiteral("URL.BannerSource.Steam")).isEmpty();
    const QString sourceKey =
        steamBanner ? QStringLiteral("URL.BannerSource.Steam") : QStringLiteral("URL.BannerSource");
    const QString targetKey = steamBanner ? QStringLiteral("#") : QStringLiteral("URL.BannerTarget");
    m_adSourceUrl = QUrl(Config::GetValue(sourceKey));
    m_clickTargetUrl = QUrl(Config::GetValue(targetKey));
    qDebug() << "AdViewer::InitAdView - Read in ad urls from config.";

    // Once the addresses are read, the wait is over; dropping the connection keeps a later
    // onConfigIsUpToDate from loading the banner again.
    disconnect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &AdViewer::UpdateAdView);
    // Unique: a second successful set-up must not load twice per change.
    if (LocaleManager* locales = LocaleManager::GetInstance())
        connect(locales, &LocaleManager::CurrentLocaleChanged, this, &AdViewer::OnCurrentLocaleChanged,
            Qt::UniqueConnection);
    return true;
}

QUrl AdViewer::GetAdSourceUrl() const
{
    return Localized(m_adSourceUrl, "AdViewer::GetAdSourceUrl> ");
}

QUrl AdViewer::GetAdClickTargetURL() const
{
    return Localized(m_clickTargetUrl, "AdViewer::GetAdClickTargetURL> ");
}

void AdViewer::LoadAd(QUrl adUrl)
{
    // The address may come from the server's configuration: the picture
    // comes from the web, never from a local file or another scheme.
    if (adUrl.isValid() && !download_rules::IsWebUrl(adUrl)) {
        qWarning().noquote() << "AdViewer::LoadAd - Refusing adUrl: " + adUrl.toString() +
                " (only absolute http and https addresses are loaded)";
        return;
    }
    // An invalid address passes the check above and is dropped without a log by StartLoad.
    StartLoad(adUrl, 0);
}

void AdViewer::StartLoad(const QUrl& adUrl, int redirects, const QNetworkReply* redirectOf)
{
    // Redirect targets come here directly rather than through LoadAd, so AdReplyReceived checks
    // their scheme first.
    if (!adUrl.isValid())
        return;
    // Its reply is handled (and freed) within this call; its picture, if
    // it is being decoded, is never shown.
    request_bounds::Cancel(m_pReply);
    // Setting the previous ticket marks a decode still under way as superseded; m_bDecoding is
    // cleared so IsLoading reports only the new request until its body arrives.
    if (m_decode)
        m_decode->store(true);
    m_bDecoding = false;
    qDebug().noquote() << "AdViewer::LoadAd - loading adUrl: " + adUrl.toString();
    // Each request gets a manager of its own, a child of the banner, so it is freed with the
    // banner even if no reply arrives.
    m_pManager = new BoundedNetworkAccess(this);
    connect(m_pManager, &QNetworkAccessManager::finished, this, &AdViewer::AdReplyReceived);
    QNetworkRequest request(adUrl);
    request.setAttribute(kRedirectCount, redirects);
    // redirectOf lets a redirect's bounds continue the first request's deadline; for a first load
    // it is null.
    m_pReply = request_bounds::Get(*m_pManager, request, request_bounds::RequestKind::Banner, redirectOf);
}

void AdViewer::AdReplyReceived(QNetworkReply* reply)
{
    const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(reply);
    // The cases are tried in order: a cancelled reply is passed over silently, an error is logged
    // and the banner stays hidden, a redirect is followed or refused, and only a plain body is
    // decoded.
    if (read.cancelled) {
        // A newer load took its place.
    } else if (read.error != QNetworkReply::NoError) {
        qDebug().noquote() << "AdViewer::AdReplyReceived - Failed to load ad. error: " + read.errorText;
    } else if (redirect.isValid()) {
        const QUrl target = redirect.toUrl();
        // The count travels on the request. A first load carries 0; with kMaxRedirects at 10, as
        // the header gives, requests carrying 0 to 9 may redirect and the one carrying 10 is
        // refused, so at most 10 redirects are followed in a row.
        const int redirects = reply->request().attribute(kRedirectCount).toInt();
        if (!download_rules::IsWebUrl(target)) {
            qWarning().noquote() << "AdViewer::AdReplyReceived - Refusing redirect to: " + target.toString() +
                    " (only absolute http and https addresses are followed)";
        } else if (redirects >= download_rules::kMaxRedirects) {
            qWarning().noquote() << "AdViewer::AdReplyReceived - Too many redirects, not following: " +
                    target.toString();
        } else {
            qDebug().noquote() << "AdViewer::AdReplyReceived - Redirecting to: " + target.toString();
            // StartLoad replaces m_pReply and m_pManager with the new request's, which is why the
            // clean-up below compares before clearing.
            StartLoad(target, redirects + 1, reply);
        }
    } else {
        // Decoded off the GUI thread; a newer load drops the result.
        m_bDecoding = true;
        // The bound is 16 × 361 × 518 = 2,991,968 pixels; the callback hands the decode's result
        // to ShowPicture.
        m_decode = PictureDoor::DecodeLater(read.body, kMaxPicturePixels, PictureDoor::Output::Image, this,
            [this](const PictureDoor::Decoded& decoded) { ShowPicture(decoded); });
    }

    // Both the reply and its own manager are freed with deleteLater, because this slot runs inside
    // that manager's finished signal.
    QNetworkAccessManager* manager = reply->manager();
    reply->deleteLater();
    if (manager != nullptr)
        manager->deleteLater();
    // The members are cleared only while they still point at this reply's objects; after a
    // redirect they already hold the next request's, which must stay.
    if (m_pReply == reply)
        m_pReply = nullptr;
    if (m_pManager == manager)
        m_pManager = nullptr;
}

void AdViewer::ShowPicture(const PictureDoor::Decoded& decoded)
{
    m_bDecoding = false;
    // Every outcome falls through to the pixmap and ShowBanner below: a refused or unreadable
    // picture is only logged here.
    if (decoded.tooManyPixels) {
        qWarning().noquote() << QStringLiteral(
            "AdViewer::AdReplyReceived - Refusing a picture of %1 x %2 pixels (at most %3 are shown)")
                                    .arg(decoded.width)
                                    .arg(decoded.height)
                                    .arg(kMaxPicturePixels);
    } else if (decoded.image.isNull() && !decoded.problem.isEmpty()) {
        qDebug().noquote() << "AdViewer::ShowPicture - not shown: " + decoded.problem;
    }
    qDebug() << "AdViewer::AdReplyReceived - Displaying image";
    // A body that is no picture (or a refused one) gives the empty picture;
    // the banner shows regardless.
    setPixmap(decoded.image.isNull() ? QPixmap() : QPixmap::fromImage(decoded.image));
    ShowBanner();
}

bool AdViewer::AdClicked()
{
    // Localized at click time, so a change of language since the load also moves the target.
    const QUrl target = GetAdClickTargetURL();
    if (!target.isValid()) {
        qDebug() << "AdViewer::AdClicked - targetUrl is invalid!  Not launching click target.";
        return false;
    }
    qDebug().noquote() << "AdViewer::AdClicked - targetUrl: " + target.toString();
    return UrlOpener::Open(target);
}

void AdViewer::enterEvent(QEvent* event)
{
    // One override at a time: replaced, never stacked, and given back on leaving.
    if (m_bCursorOverridden) {
        // QApplication keeps a stack of override cursors, and restoreOverrideCursor pops one. A
        // second enter without a leave therefore changes the top cursor instead of pushing one
        // that the single leave would not remove.
        QApplication::changeOverrideCursor(QCursor(Qt::PointingHandCursor));
    } else {
        QApplication::setOverrideCursor(QCursor(Qt::PointingHandCursor));
        m_bCursorOverridden = true;
    }
    QLabel::enterEvent(event);
}

void AdViewer::leaveEvent(QEvent* event)
{
    if (m_bCursorOverridden) {
        QApplication::restoreOverrideCursor();
        m_bCursorOverridden = false;
    }
    QLabel::leaveEvent(event);
}

void AdViewer::mousePressEvent(QMouseEvent*)
{
    (void)AdClicked(); // a refused or invalid target is logged; a click does nothing more
}

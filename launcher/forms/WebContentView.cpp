#include "forms/WebContentView.h"

#include "core/BoundedNetworkAccess.h"
#include "core/DownloadRules.h"
#include "core/RequestBounds.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>
#include <QtDebug>

namespace {

// An address as the log may show it: a form's values travel in the query.
QString LoggedAddress(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

// The page's network access: web GETs, bounded as web content, and the one
// local document.
class WebContentNetworkAccess : public BoundedNetworkAccess {
public:
    using BoundedNetworkAccess::BoundedNetworkAccess;

    void SetDocument(const QUrl& document) { m_document = document; }

protected:
    // Every load the engine makes.
    QNetworkReply* OwnRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override
    {
        const QUrl url = request.url();
        const bool allowed = op == GetOperation &&
            (download_rules::IsWebUrl(url) || (!m_document.isEmpty() && url == m_document));
        if (allowed && !download_rules::IsWebUrl(url))
            return ReadLocalFile(request); // the local document
        if (allowed) {
            // What the page loads from the web is bounded as web content.
            return SendWatched(op, request, outgoingData, request_bounds::RequestKind::WebContent);
        }
        qWarning().noquote() << "Web content: refused to load " + LoggedAddress(url) +
                " (only http and https resources are read)";
        return Refuse();
    }

private:
    QUrl m_document;
};

WebContentPage::WebContentPage(QObject* parent)
    : QWebPage(parent), m_pNetwork(new WebContentNetworkAccess(this))
{
    setNetworkAccessManager(m_pNetwork);
}

void WebContentPage::ShowDocument(const QUrl& url)
{
    m_document = url;
    m_pNetwork->SetDocument(url);
    m_bDocumentPending = true;
    mainFrame()->load(url);
}

bool WebContentPage::acceptNavigationRequest(
    QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    // Link clicks are delegated to the view (its linkClicked signal).
    if (type == NavigationTypeLinkClicked)
        return QWebPage::acceptNavigationRequest(frame, request, type);
    if (frame == mainFrame() && m_bDocumentPending && request.url() == m_document &&
        type == NavigationTypeOther) {
        m_bDocumentPending = false;
        return true;
    }
    qWarning().noquote() << "Web content: refused navigation to " + LoggedAddress(request.url()) +
            " (the view shows its own content only)";
    return false;
}

WebContentPage* SetUpWebContentView(QWebView* view)
{
    const QUrl start = view->url();
    auto* page = new WebContentPage(view);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    page->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    page->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    page->mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAsNeeded);
    QWebSettings* settings = page->settings();
    settings->setAttribute(QWebSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebSettings::JavaEnabled, false);
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
    settings->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, false);
    if (!start.isEmpty())
        page->ShowDocument(start);
    return page;
}

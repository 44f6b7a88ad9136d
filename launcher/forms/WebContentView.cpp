#include "forms/WebContentView.h"

#include "core/BoundedNetworkAccess.h"
#include "core/DownloadRules.h"
#include "core/LauncherUtils.h"
#include "core/RequestBounds.h"
#include "forms/WebContentHtml.h"
#include "forms/WebContentReply.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextCodec>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>
#include <QtDebug>

#include <memory>

namespace {

// An address as the log may show it: a form's values travel in the query.
QString LoggedAddress(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

// The page's network access: web GETs, bounded as web content and checked
// (WebContentReply), within the page's budget, and the one local document.
class WebContentNetworkAccess : public BoundedNetworkAccess {
public:
    using BoundedNetworkAccess::BoundedNetworkAccess;

    void SetDocument(const QUrl& document) { m_document = document; }
    // A new budget for the loads of the page's next content.
    void NewBudget() { m_budget = std::make_shared<WebContentBudget>(); }

protected:
    // Every load the engine makes.
    QNetworkReply* OwnRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override
    {
        const QUrl url = request.url();
        const bool allowed = op == GetOperation &&
            (download_rules::IsWebUrl(url) || (!m_document.isEmpty() && url == m_document));
        if (!allowed)
            return RefuseLoad(request, QStringLiteral("only http and https resources are read"));
        if (!download_rules::IsWebUrl(url))
            return ReadDocument(request);
        // A frame's, an object's or an embed's page: nothing the views show.
        if (WebContentReply::KindOf(request) == WebContentReply::Kind::Document)
            return RefuseLoad(request, QStringLiteral("pages in a page are not loaded"));
        if (m_budget->loads >= WebContentBudget::kMaxLoads || m_budget->bytes > WebContentBudget::kMaxBytes)
            return RefuseLoad(request, QStringLiteral("the page has loaded all it may"));
        ++m_budget->loads;
        // What the page loads from the web is bounded as web content, read
        // whole and checked before the engine sees any of it.
        QNetworkReply* inner =
            SendWatched(op, request, outgoingData, request_bounds::RequestKind::WebContent);
        auto* reply = WebContentReply::Checked(request, inner, m_budget, this);
        connect(reply, &QNetworkReply::finished, reply, [reply] {
            if (reply->error() != QNetworkReply::NoError &&
                reply->error() != QNetworkReply::OperationCanceledError)
                qWarning().noquote() << "Web content: refused to load " + LoggedAddress(reply->url()) + " (" +
                        reply->errorString() + ")";
        });
        return reply;
    }

private:
    QNetworkReply* RefuseLoad(const QNetworkRequest& request, const QString& why)
    {
        qWarning().noquote() << "Web content: refused to load " + LoggedAddress(request.url()) + " (" + why +
                ")";
        return WebContentReply::Refused(request, why, this);
    }

    // The local document, read only as a regular file and within the web
    // content bound, and shown as WebContentHtml writes it: whole, or not
    // at all (an agreement is never shown in part).
    QNetworkReply* ReadDocument(const QNetworkRequest& request)
    {
        QByteArray content;
        QString error;
        if (!ReadRegularFile(request.url().toLocalFile(), &content, &error, nullptr,
                request_bounds::BoundsOf(request_bounds::RequestKind::WebContent).maxBytes))
            return RefuseLoad(request, error);
        // Its character set as the engine would find it: a byte order mark,
        // a <meta> near its start, else windows-1252.
        const QTextCodec* codec = QTextCodec::codecForHtml(content, QTextCodec::codecForName("windows-1252"));
        WebContentHtml::Budget budget;
        bool complete = false;
        const QByteArray page = WebContentHtml::Document(codec->toUnicode(content), budget, &complete);
        if (!complete)
            return RefuseLoad(request, QStringLiteral("the document holds more than a page may show"));
        return WebContentReply::Content(request, page, QByteArrayLiteral("text/html"), this);
    }

    QUrl m_document;
    std::shared_ptr<WebContentBudget> m_budget = std::make_shared<WebContentBudget>();
};

WebContentPage::WebContentPage(QObject* parent)
    : QWebPage(parent), m_pNetwork(new WebContentNetworkAccess(this))
{
    setNetworkAccessManager(m_pNetwork);
    // Each new content of the page (a document, a page set as text) starts
    // before any of its loads.
    connect(this, &QWebPage::loadStarted, this, [this] { m_pNetwork->NewBudget(); });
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

void ShowWebContentHtml(QWebView* view, const QString& html)
{
    view->setHtml(WebContentReply::WithPolicy(html), QUrl());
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

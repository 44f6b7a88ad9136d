#pragma once
// The set-up every launcher web view shares (news, alerts, agreements): the
// pages come from the configuration or a server and are shown in an engine
// that no longer receives fixes, so nothing in them runs (no JavaScript,
// Java or plugins), a local page reaches neither other local files nor the
// network, there is no context menu, and every link click is delegated to
// the view (its linkClicked signal), whose owner hands it to UrlOpener.
// The main frame never shows a horizontal scroll bar. GUI thread only.
//
// The view shows its owner's content and nothing else. Its page
// (WebContentPage) refuses every navigation the content asks for (a meta
// refresh, a form's submission, a frame's page, a redirect), so the
// launcher never leaves the content and never sends a form; link clicks
// still reach linkClicked. Its network access manager loads only GET
// requests for http and https addresses (pictures, style sheets), each
// bounded as web content (RequestBounds.h), and, for an owner that shows a
// local document, that one file: no other local file or scheme is ever read. Refusals are logged as warnings,
// without the address's query (a form's values stay out of the log).

#include <QUrl>
#include <QWebPage>

class QNetworkRequest;
class QWebFrame;
class QWebView;
class WebContentNetworkAccess;

class WebContentPage : public QWebPage {
    Q_OBJECT
public:
    explicit WebContentPage(QObject* parent = nullptr);

    // Loads `url` as the page's content: the one navigation this page
    // accepts and, for a local file, the one local file its network access
    // manager reads. A later call replaces it.
    void ShowDocument(const QUrl& url);

protected:
    bool acceptNavigationRequest(
        QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;

private:
    WebContentNetworkAccess* m_pNetwork; // the page's child
    QUrl m_document;
    // Whether the main frame's load of m_document is still to come.
    bool m_bDocumentPending = false;
};

// Gives `view` a WebContentPage (the view's child, replacing its page, whose
// address, such as a form's "about:blank", the new page shows) and the
// settings above; returns the page. Content shown through the view's setHtml
// (with an empty base address) needs no navigation and is kept.
WebContentPage* SetUpWebContentView(QWebView* view);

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
// requests for http and https addresses, each bounded as web content
// (RequestBounds.h) and handed to the engine only as WebContentReply checks
// it (WebContentReply.h), by what the engine asked for and by the bytes:
// pictures through the picture door, as the PNG the door wrote, style sheets
// as text within their bound, no font, no page in a page (refused before it
// is sent); one page's loads share one budget of loads, bytes and pixels,
// renewed when the page starts new content. For an owner that shows a local
// document, it reads that one file (a regular file, at most the web content
// bound) and hands the engine what WebContentHtml writes of it, whole, or
// nothing when it does not fit a page's budget: no other local file or scheme
// is ever read. Refusals are logged as warnings, without the address's query
// (a form's values stay out of the log).
//
// Every page is shown under WebContentReply::Policy(), put into its head: the
// local document as the view's access reads it, a page given as text through
// ShowWebContentHtml (never through the view's setHtml; a page whose peer
// markup WebContentHtml wrote, as the news page and the alerts' are). So the engine
// decodes no picture written into the page itself (a data: address): every
// picture it shows has come through the door.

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

// Shows `html` in `view` (set up by SetUpWebContentView) with an empty base
// address, under WebContentReply::Policy().
void ShowWebContentHtml(QWebView* view, const QString& html);

// Gives `view` a WebContentPage (the view's child, replacing its page, whose
// address, such as a form's "about:blank", the new page shows) and the
// settings above; returns the page. Content shown through the view's setHtml
// (with an empty base address) needs no navigation and is kept.
WebContentPage* SetUpWebContentView(QWebView* view);

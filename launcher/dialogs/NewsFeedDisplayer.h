#pragma once
// The news view of the main window (the form's wvRSSFeedView): fetches the
// RSS document at "URL.NewsFeed" ("{lang}" replaced by the current language
// code), shows its items as one HTML page, refreshes every
// "Launcher.NewsFeedRefreshInSec" seconds, fetches again at once when the
// language changes or a configuration update names another address, and
// hands the alerts among the items to the alert dialogs: fatal items in a
// modal dialog after which the launcher quits (exit code 0), high items in a
// non-blocking dialog until the player acknowledges them: OK on a dialog
// stores the latest time of that dialog's alerts (never an earlier time than
// the one stored), and a high-alert dialog is freed once it is closed. One
// high-alert dialog is open at a time: while one is, a refresh opens none.
//
// Nothing is fetched before ConnectSignals. One fetch is under way at a time:
// a new one (a refresh, a language or address change) aborts the one before,
// whose reply is dropped unread. FeedLoaded(ok) follows each parsed reply
// (false only for a document that is not well-formed), and replies are
// released once read. Each fetch is bounded as a news-feed request
// (RequestBounds.h: bytes, a time-out without progress and a deadline); one
// past its bounds is aborted and read like a failed connection: an empty
// page. Only absolute http and https
// addresses are fetched, and redirects followed to them, at most 10 in a row. The page runs no scripts and
// shows the feed's items and nothing else (WebContentPage: no refresh, form or frame leaves it, no local file
// is read); item titles and dates are shown as text; links open only through UrlOpener (web and mail
// addresses). GUI thread only.

#include "forms/NewsFeedItem.h"

#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebView>

class NewsFeedAlertDialog;
class BoundedNetworkAccess;
class QTimer;
class QWheelEvent;

class NewsFeedDisplayer : public QWebView {
    Q_OBJECT
public:
    explicit NewsFeedDisplayer(QWidget* parent = nullptr);
    ~NewsFeedDisplayer() override;

    // Wires FeedLoaded to the receiver's OnRSSFeedLoaded(bool), the locale
    // change to a new fetch, fetches the feed, then follows configuration
    // updates. Each connection is made once however often this runs.
    void ConnectSignals(QObject* receiver);

    // Keeps `address` (with "{lang}") as the current feed address and GETs it.
    void Fetch(const QString& address);

    // The most items a page shows (and a feed is read for): about ten times
    // what the operator's feed holds.
    static constexpr int kMaxItemsShown = 200;

    // The news page of `items` (also the alert dialogs' page): the first
    // kMaxItemsShown of them, as many as fit in one page's budget of peer
    // markup (WebContentHtml::Budget: the last of them perhaps in part); the
    // rest are dropped with a warning in the log.
    static QString BuildPage(const QList<NewsFeedItem>& items);
    // The refresh period for a configured text: its seconds, at least 60 s
    // (the server's configuration sets it), or 300 s for a value that is
    // not a positive number.
    static int RefreshPeriodMs(const QString& configured);

    // The current items whose priority shares a bit with `mask`, in order.
    QList<NewsFeedItem> FilterByPriority(int mask) const;
    // The alert handling after each parsed document (fatal, then high).
    void ShowFatalAlerts();
    void ShowNewAlerts();

    const QList<NewsFeedItem>& Items() const { return m_items; }
    const QString& CurrentFeedAddress() const { return m_feedAddress; }
    const QTimer& RefreshTimer() const { return *m_pRefreshTimer; }

signals:
    void FeedLoaded(bool ok);

protected slots:
    void OnCurrentLocaleChanged();
    void OnLinkClicked(const QUrl& url);

private slots:
    // Fetches "URL.NewsFeed" and restarts the refresh countdown.
    virtual void start();
    virtual void onConfigIsUpToDate();
    virtual void readData(QNetworkReply* reply);
    virtual void slotError(QNetworkReply::NetworkError code);
    void OnAcceptAlertDialog();

protected:
    // Scrolls by the wheel's vertical delta, in pixels, the other way round.
    void wheelEvent(QWheelEvent* event) override;

private:
    // `redirectOf`: the reply whose redirect this fetch follows (its
    // deadline goes on), null for a first fetch.
    void FetchAfterRedirects(
        const QString& address, int redirects, const QNetworkReply* redirectOf = nullptr);
    // Reads the items of `body`, shows them, runs the alert handling and
    // emits FeedLoaded.
    void ParseFeed(const QByteArray& body);

    QList<NewsFeedItem> m_items;
    BoundedNetworkAccess* m_pManager;
    QPointer<QNetworkReply> m_pReply; // the fetch under way
    QString m_feedAddress;
    QPointer<NewsFeedAlertDialog> m_pAlertDialog;
    QTimer* m_pRefreshTimer;
};

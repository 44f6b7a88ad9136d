#pragma once
// The news-feed view of the main window (the form's wvRSSFeedView), a web
// view. For now a shell: it is set up as the feed needs it (no context menu,
// every link click handed to OnLinkClicked instead of followed, no horizontal
// scroll bar) but loads nothing; the feed itself comes with the news part.

#include <QUrl>
#include <QWebView>

class NewsFeedDisplayer : public QWebView {
    Q_OBJECT
public:
    explicit NewsFeedDisplayer(QWidget* parent = nullptr);

    // Wires the view to the configuration, the locale and `receiver` (the
    // main window). Nothing to wire while the view loads no feed.
    void ConnectSignals(QObject* receiver);

signals:
    // The feed was loaded (true) or could not be (false).
    void FeedLoaded(bool ok);

public slots:
    void OnLinkClicked(const QUrl& url);
};

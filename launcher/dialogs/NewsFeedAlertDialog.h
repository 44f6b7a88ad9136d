#pragma once
// The dialog that shows news alerts (fatal or high-priority news items) as
// the news page shows them, with an OK button. It keeps the latest
// publication time among its items (the epoch when none reads), which the
// news view stores as acknowledged when the player presses OK. Links open
// only through UrlOpener (web and mail addresses). GUI thread only.

#include "forms/NewsFeedItem.h"

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QUrl>

class Ui_NewsFeedAlertDialog;

class NewsFeedAlertDialog : public QDialog {
    Q_OBJECT
public:
    NewsFeedAlertDialog(const QList<NewsFeedItem>& items, QWidget* parent);
    ~NewsFeedAlertDialog() override;

    QDateTime GetLatestAlertDate() const { return m_latest; }
    // The latest publication time among `items`: the epoch, raised to every
    // later date that reads.
    static QDateTime LatestOf(const QList<NewsFeedItem>& items);
    const QList<NewsFeedItem>& Items() const { return m_items; }
    // The dialog's view (the alerts page).
    class QWebView* View() const;

protected slots:
    void OnLinkClicked(const QUrl& url);

private:
    Ui_NewsFeedAlertDialog* ui;
    QList<NewsFeedItem> m_items;
    QDateTime m_latest;
};

/*
 * Shows the given news items in a web view, built with the same page builder as the news view, and
 * keeps the latest publication date among them, computed once at construction. Link clicks go to
 * UrlOpener, limited to web and mail addresses.
 */
#include "dialogs/NewsFeedAlertDialog.h"

#include "core/UrlOpener.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/Ui_NewsFeedAlertDialog.h"
#include "forms/WebContentView.h"

#include <QWebView>

NewsFeedAlertDialog::NewsFeedAlertDialog(const QList<NewsFeedItem>& items, QWidget* parent)
    : QDialog(parent), ui(new Ui_NewsFeedAlertDialog()), m_items(items), m_latest(LatestOf(items))
{
    ui->setupUi(this);
    SetUpWebContentView(ui->webView);
    connect(ui->webView, &QWebView::linkClicked, this, &NewsFeedAlertDialog::OnLinkClicked);
    ShowWebContentHtml(ui->webView, NewsFeedDisplayer::BuildPage(m_items));
}

NewsFeedAlertDialog::~NewsFeedAlertDialog()
{
    delete ui;
}

QDateTime NewsFeedAlertDialog::LatestOf(const QList<NewsFeedItem>& items)
{
    // Starting at the epoch means an empty list, or items whose dates do not parse, yield the
    // epoch.
    QDateTime latest = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    for (const NewsFeedItem& item : items) {
        const QDateTime published = item.ParsePubDate();
        // Only a valid, strictly later date raises the result.
        if (published.isValid() && latest < published)
            latest = published;
    }
    return latest;
}

QWebView* NewsFeedAlertDialog::View() const
{
    return ui->webView;
}

void NewsFeedAlertDialog::OnLinkClicked(const QUrl& url)
{
    if (url.isValid())
        (void)UrlOpener::Open(url, UrlOpener::Schemes::WebAndMail); // the opener logs what it refuses
}

#include "forms/NewsFeedDisplayer.h"

#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

NewsFeedDisplayer::NewsFeedDisplayer(QWidget* parent) : QWebView(parent)
{
    setContextMenuPolicy(Qt::NoContextMenu);
    page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(this, &QWebView::linkClicked, this, &NewsFeedDisplayer::OnLinkClicked);
    page()->mainFrame()->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
    page()->mainFrame()->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAsNeeded);
    // The view shows remote content in an engine that no longer receives
    // fixes; the feed needs neither scripts nor plugins.
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
    settings()->setAttribute(QWebSettings::PluginsEnabled, false);
}

void NewsFeedDisplayer::ConnectSignals(QObject*)
{
}

void NewsFeedDisplayer::OnLinkClicked(const QUrl&)
{
}

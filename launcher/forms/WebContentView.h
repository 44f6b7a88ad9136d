#pragma once
// The set-up every launcher web view shares (news, alerts, agreements): the
// pages come from the configuration or a server and are shown in an engine
// that no longer receives fixes, so nothing in them runs (no JavaScript,
// Java or plugins), a local page reaches neither other local files nor the
// network, there is no context menu, and every link click is delegated to
// the view (its linkClicked signal), whose owner hands it to UrlOpener.
// The main frame never shows a horizontal scroll bar. GUI thread only.

class QWebView;

void SetUpWebContentView(QWebView* view);

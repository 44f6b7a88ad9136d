#pragma once
// The reader of a news-feed document (RSS 2.0 as the operator sends it):
// the items from "item" elements' "title", "pubDate", "description" and
// "category" texts. Fields of the channel before the first item fill the
// first item where it has none (the work item is emptied only after an
// item ends), and namespaces are not looked at. An early end of the
// document (an empty or cut-off body included) is no error: the items read
// so far stand. Reading stops once `maxItems` items are read (what a page
// shows at most): the rest of the document is not looked at. Any other XML error gives ok = false with its
// line and text, and the items read before it. The document is read through XmlReader: a document type
// declaration, nesting past its bound or more than `textBound` characters of text (the feed reply's bound) is
// such an error. Qt Core and Xml only, any thread; the result's items have no parent.

#include "forms/NewsFeedItem.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct NewsFeedDocument {
    QList<NewsFeedItem> items;
    bool ok = true;
    qint64 errorLine = 0;
    QString error; // empty when ok
};

NewsFeedDocument ReadNewsFeed(const QByteArray& body, qint64 textBound, int maxItems);

/*
 * Parses a feed body in one pass with XmlReader. One work item is filled from character data
 * according to the last element opened, and it is copied into the result at each closing "item",
 * until the document ends or maxItems are read.
 */
#include "forms/NewsFeedReader.h"

#include "core/XmlReader.h"

NewsFeedDocument ReadNewsFeed(const QByteArray& body, qint64 textBound, int maxItems)
{
    NewsFeedDocument document;
    // A reader of its own for each body: bodies of overlapping fetches must
    // not run into each other.
    XmlReader reader(body, textBound);
    NewsFeedItem work;
    while (!reader.atEnd() && document.items.size() < maxItems) {
        reader.readNext();
        if (reader.isStartElement()) {
            // Every start element, channel and item included, replaces the name, so text goes to
            // the innermost element last opened.
            work.elementName = reader.name().toString();
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item")) {
            document.items.append(work);
            work.Clear();
        } else if (reader.isCharacters() && !reader.isWhitespace()) {
            if (work.elementName == QLatin1String("title"))
                work.title = reader.text().toString();
            else if (work.elementName == QLatin1String("pubDate"))
                work.pubDate = reader.text().toString();
            else if (work.elementName == QLatin1String("description"))
                work.description = reader.text().toString();
            else if (work.elementName == QLatin1String("category"))
                work.SetCategory(reader);
        }
    }
    // An early end only stops the read, so a cut-off body returns its items with ok still true.
    if (reader.hasError() && reader.error() != XmlReader::PrematureEndOfDocumentError) {
        document.ok = false;
        document.errorLine = reader.lineNumber();
        document.error = reader.errorString();
    }
    return document;
}

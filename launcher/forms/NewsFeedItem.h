#pragma once
// One item of the news feed: title, publication date text, description
// (HTML), category text and the priority the category gives it (1 normal,
// 2 high, 4 fatal; bits, so that a mask selects several). Copied by value;
// a copy takes the source's parent. GUI thread only.

#include <QDateTime>
#include <QObject>
#include <QString>

class XmlReader;

class NewsFeedItem : public QObject {
    Q_OBJECT
public:
    enum Priority {
        Normal = 1,
        High = 2,
        Fatal = 4,
    };

    explicit NewsFeedItem(QObject* parent = nullptr);
    NewsFeedItem(const NewsFeedItem& other);
    NewsFeedItem& operator=(const NewsFeedItem& other);

    // The publication date: "<weekday>, <day> <month> <year> <h>:<m>:<s>"
    // (English month abbreviation, whatever the player's language), the zone
    // ignored, as local time; invalid when the text does not have that form.
    QDateTime ParsePubDate() const;
    static QDateTime ParsePubDateText(const QString& text);

    // Appends the reader's text to the category and sets the priority from it.
    void SetCategory(XmlReader& reader);
    void AppendCategory(const QString& text);
    // The priority a category text gives: "fatal" anywhere (any case) 4,
    // else "high" anywhere 2, else 1.
    static int PriorityOf(const QString& category);

    // The item's block of the news page. The title and date are text and are
    // escaped; the description is the feed's HTML (shown with scripts off),
    // without inline graphics (WithoutInlineGraphics).
    QString ToHtml() const;

    // `html` with every <svg>, <math> and <canvas> element made an inert
    // element of no kind (<x-dropped hidden>): the engine draws those itself,
    // with no load through the view's access (an SVG filter takes a buffer of
    // its whole region for each of its steps), so a feed's inline graphics
    // are never drawn. Start and end tags are renamed as the HTML tokenizer
    // reads them (the name in any case, ended by white space, '/' or '>'),
    // so no spelling of one is missed.
    static QString WithoutInlineGraphics(const QString& html);

    // Empties every text and sets the priority back to normal.
    void Clear();

    QString elementName;
    QString title;
    QString pubDate;
    QString description;
    QString category;
    int priority = Normal;
};

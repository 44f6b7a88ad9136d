#pragma once
// One item of the news feed: title, publication date text, description
// (HTML), category text and the priority the category gives it (1 normal,
// 2 high, 4 fatal; bits, so that a mask selects several). Copied by value;
// a copy takes the source's parent. GUI thread only.

#include "forms/WebContentHtml.h"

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

    // The item's block of the news page, within `budget` (the page's): the
    // title and date as text, escaped; the description, the feed's HTML, as
    // WebContentHtml writes it (no style, script, form, frame or inline
    // graphic; balanced; bounded). The template's own elements count in the
    // budget as well. Empty when the budget is exhausted already.
    QString ToHtml(WebContentHtml::Budget& budget) const;
    // The same within a budget of its own.
    QString ToHtml() const;
    // The elements of the item's block that are not the description's.
    static constexpr int kTemplateElements = 6;

    // Empties every text and sets the priority back to normal.
    void Clear();

    QString elementName;
    QString title;
    QString pubDate;
    QString description;
    QString category;
    int priority = Normal;
};

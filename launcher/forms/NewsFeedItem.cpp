#include "forms/NewsFeedItem.h"

#include "core/XmlReader.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

const QString kItemTemplate = QStringLiteral(
    "<div class='launcherNewsItemContainer'>  <div class='launcherNewsItemTitle'>%1</div>  <br>  "
    "<div class='launcherNewsItemDate'>%2</div>  <div "
    "class='launcherNewsItemDescription'><div>%3</div></div></div>");

} // namespace

NewsFeedItem::NewsFeedItem(QObject* parent) : QObject(parent)
{
}

NewsFeedItem::NewsFeedItem(const NewsFeedItem& other)
    : QObject(other.parent()),
      elementName(other.elementName),
      title(other.title),
      pubDate(other.pubDate),
      description(other.description),
      category(other.category),
      priority(other.priority)
{
}

NewsFeedItem& NewsFeedItem::operator=(const NewsFeedItem& other)
{
    if (this == &other)
        return *this;
    setParent(other.parent());
    elementName = other.elementName;
    title = other.title;
    pubDate = other.pubDate;
    description = other.description;
    category = other.category;
    priority = other.priority;
    return *this;
}

QDateTime NewsFeedItem::ParsePubDate() const
{
    return ParsePubDateText(pubDate);
}

QDateTime NewsFeedItem::ParsePubDateText(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\w+,\\s(\\d+\\s\\w+\\s\\d+\\s\\d+:\\d+:\\d+)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return QDateTime();
    // Feeds write English month names; the player's language (Qt's default
    // locale) must not decide whether "Jan" reads. "d" takes one or two digits.
    QDateTime time = QLocale::c().toDateTime(match.captured(1), QStringLiteral("d MMM yyyy HH:mm:ss"));
    if (time.isValid())
        time.setTimeSpec(Qt::LocalTime);
    return time;
}

void NewsFeedItem::SetCategory(XmlReader& reader)
{
    AppendCategory(reader.text().toString());
}

void NewsFeedItem::AppendCategory(const QString& text)
{
    // A category comes in pieces (split by comments, entities, CDATA); the
    // priority is read from the new piece and the end of the text before it
    // that a word could start in, not from the whole text again, so that
    // the pieces cost their length once.
    const QString around = category.right(4) + text;
    category += text;
    if (priority != Fatal)
        priority = qMax(priority, PriorityOf(around));
}

int NewsFeedItem::PriorityOf(const QString& category)
{
    if (category.contains(QLatin1String("fatal"), Qt::CaseInsensitive))
        return Fatal;
    if (category.contains(QLatin1String("high"), Qt::CaseInsensitive))
        return High;
    return Normal;
}

QString NewsFeedItem::ToHtml() const
{
    WebContentHtml::Budget budget;
    return ToHtml(budget);
}

QString NewsFeedItem::ToHtml(WebContentHtml::Budget& budget) const
{
    if (budget.exhausted)
        return QString();
    if (budget.elements < kTemplateElements) {
        budget.exhausted = true;
        return QString();
    }
    budget.elements -= kTemplateElements;
    const QString titleText = WebContentHtml::Text(title, budget);
    const QString dateText = WebContentHtml::Text(pubDate, budget);
    return kItemTemplate.arg(titleText, dateText, WebContentHtml::Fragment(description, budget));
}

void NewsFeedItem::Clear()
{
    elementName.clear();
    title.clear();
    pubDate.clear();
    description.clear();
    category.clear();
    priority = Normal;
}

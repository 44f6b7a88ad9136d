/*
 * Turns one "Character" element of a service reply into a record, prints it for the log and words
 * its last-saved time for the pages. FromXML and its caller share one stack of open element names.
 * Each text run is matched only against the innermost open name, and the first end tag named
 * "Character" ends the read. Read owns the record until FromXML succeeds.
 */
#include "transfer/CharacterInfo.h"

#include "core/LauncherUtils.h"
#include "core/XmlReader.h"

#include <QCoreApplication>

CharacterInfo::CharacterInfo(QObject* parent) : QObject(parent)
{
}

bool CharacterInfo::FromXML(XmlReader& i_rXMLReader, QStack<QString>& i_lstElementStack)
{
    LauncherAssert(i_rXMLReader.name() == "Character", "CharacterInfo::FromXML");

    // Success rests on this flag alone: a record with a name but no "Iid" text is refused.
    bool iidRead = false;
    while (!i_rXMLReader.atEnd()) {
        switch (i_rXMLReader.readNext()) {
        case XmlReader::StartElement: i_lstElementStack.push(i_rXMLReader.name().toString()); break;
        case XmlReader::Characters: {
            // Keeps top() from being called on an empty stack.
            if (i_lstElementStack.isEmpty())
                break;
            const QString& element = i_lstElementStack.top();
            const QString text = i_rXMLReader.text().toString();
            if (element == QLatin1String("Deleted")) {
                // Nothing resets the flag, so a later "false" does not undo an earlier "true".
                if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                    m_deleted = true;
            } else if (element == QLatin1String("Iid")) {
                m_iid = text;
                iidRead = true;
            } else if (element == QLatin1String("Name")) {
                m_name = text;
            } else if (element == QLatin1String("SavedTimestamp")) {
                m_savedTimestamp = QDateTime::fromString(text, Qt::ISODate);
            }
            break;
        }
        case XmlReader::EndElement: {
            // The reader refuses mismatched end tags itself, so this only
            // fires when a caller's stack and reader disagree.
            if (!LauncherAssert(!i_lstElementStack.isEmpty(), "CharacterInfo::FromXML"))
                break;
            LauncherAssert(i_lstElementStack.top() == i_rXMLReader.name(), "CharacterInfo::FromXML");
            if (i_lstElementStack.pop() == QLatin1String("Character"))
                return iidRead;
            break;
        }
        default: break;
        }
    }
    return false;
}

std::unique_ptr<CharacterInfo> CharacterInfo::Read(XmlReader& reader, QStack<QString>& elementStack)
{
    auto character = std::make_unique<CharacterInfo>();
    if (!character->FromXML(reader, elementStack))
        character.reset();
    return character;
}

QString CharacterInfo::ToString() const
{
    return QStringLiteral("CharacterInfo [Name:%1][IID:%2][Deleted:%3][LastSaved:%4]")
        .arg(m_name, m_iid, m_deleted ? QStringLiteral("TRUE") : QStringLiteral("FALSE"),
            m_savedTimestamp.toString(Qt::ISODate));
}

QString CharacterInfo::GetLastPlayedText(const QDateTime& now, const char* context) const
{
    // Counts date changes, not 24-hour spans. Saved at 23:50 and now 00:10 the next day gives 1,
    // "Yesterday". A saved time after now gives a negative count and "Today".
    const qint64 days = m_savedTimestamp.daysTo(now);
    if (days < 1)
        return QCoreApplication::translate(context, "Today");
    if (days < 2)
        return QCoreApplication::translate(context, "Yesterday");
    // Thirty-one days still reads "31 days ago"; 32 falls through to the date.
    if (days < 32)
        return QCoreApplication::translate(context, "%n days ago", "X days", static_cast<int>(days));
    return m_savedTimestamp.toString(QStringLiteral("d MMM yyyy"));
}

#pragma once
// One game character as the transfer service reports it: name, the service's
// identifier (Iid), whether it is deleted and when it was last saved.
//
// Ownership: a record is made without a parent by the character request and
// handed to ShardTransferConfig::SetCharacters, which always takes it over
// (the world keeps it as a child, or it is destroyed); Read destroys a record
// whose element could not be read. GUI thread only.

#include <QDateTime>
#include <QObject>
#include <QStack>
#include <QString>

#include <memory>

class XmlReader;

class CharacterInfo : public QObject {
    Q_OBJECT
public:
    explicit CharacterInfo(QObject* parent = nullptr);

    // Reads one "Character" element. The caller has just pushed its start tag
    // onto the stack of open local names, which both share; the reader ends
    // on the matching end tag (popped). Children by local name: "Name",
    // "Iid", "Deleted" (only "true" in any letter case marks the record
    // deleted) and "SavedTimestamp" (ISO 8601; unreadable gives a null time).
    // True when an "Iid" text was read; false also when the document ends
    // first. A reader not on "Character", or an end tag that does not match
    // the stack, raises LauncherAssert and reading goes on.
    [[nodiscard]] bool FromXML(XmlReader& i_rXMLReader, QStack<QString>& i_lstElementStack);

    // A new record read with FromXML; null, the record already destroyed,
    // when FromXML failed.
    [[nodiscard]] static std::unique_ptr<CharacterInfo> Read(
        XmlReader& reader, QStack<QString>& elementStack);

    const QString& GetName() const { return m_name; }
    const QString& GetIid() const { return m_iid; }
    bool IsDeleted() const { return m_deleted; }
    const QDateTime& GetSavedTimestamp() const { return m_savedTimestamp; }

    // "CharacterInfo [Name:..][IID:..][Deleted:TRUE|FALSE][LastSaved:<ISO 8601>]".
    QString ToString() const;

    // When the character was last played, as the world and character pages
    // show it, counted in calendar days from the saved time to `now`: 0 or
    // fewer "Today", 1 "Yesterday", 2 to 31 "%n days ago", else the saved
    // date as "d MMM yyyy". The texts are translated in `context`.
    QString GetLastPlayedText(const QDateTime& now, const char* context) const;

private:
    QString m_name;
    QString m_iid;
    bool m_deleted = false;
    QDateTime m_savedTimestamp;
};

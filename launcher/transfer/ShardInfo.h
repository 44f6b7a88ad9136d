#pragma once
// One world of the transfer configuration: the name the transfer service
// knows it by, the name shown to the player, whether the account has shared
// items there, and the account's characters on it that are not deleted.
//
// Child of its ServerGroup; owns the CharacterInfo records it keeps. GUI
// thread only.

#include <QList>
#include <QObject>
#include <QString>

class CharacterInfo;
class XmlReader;
class ServerGroup;

class ShardInfo : public QObject {
    Q_OBJECT
public:
    // From a "server" element (attributes "name" and "display", empty when
    // missing); the reader is left where it stands.
    ShardInfo(XmlReader& reader, ServerGroup* parent);

    const QString& GetName() const { return m_name; }
    const QString& GetDisplayName() const { return m_displayName; }
    bool HasAccountData() const { return m_hasAccountData; }
    void SetHasAccountData(bool hasAccountData) { m_hasAccountData = hasAccountData; }
    // The group the world belongs to (its parent); null when it has none.
    ServerGroup* GetServerGroup() const;
    QList<CharacterInfo*> GetCharacters() const { return m_characters; }

    // Takes every record over: those not deleted whose Iid the world does not
    // hold yet are appended in the given order and become children of this
    // world; the others (deleted, or a character already listed) are
    // destroyed at once, since nothing else may keep them.
    void AddCharacters(const QList<CharacterInfo*>& characters);

    // "Server [NAME:..][DISPLAY:..][HAS ACCOUNT DATA:TRUE|FALSE]", then per
    // character a line feed, eight blanks and the character's dump.
    QString ToString() const;

private:
    // Whether a character with this Iid is listed.
    bool HoldsIid(const QString& iid) const;

    QString m_name;
    QString m_displayName;
    bool m_hasAccountData = false;
    QList<CharacterInfo*> m_characters;
};

#pragma once
// The transfer configuration: which worlds exist for the transfer wizard, how
// they are grouped, and from which group characters may be moved or copied
// to which other groups at which price. Filled from the configuration XML the
// transfer service sends, then from the account's characters per world.
//
// Owns the whole tree through QObject parents (groups, their worlds and
// permissions, the worlds' characters); deleting the configuration deletes
// it. Reading is additive: nothing is ever cleared. The world map holds only
// the worlds of groups with at least one permission. GUI thread only.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class CharacterInfo;
class ServerGroup;
class ServerGroupRef;
class ShardInfo;
class XmlReader;

class ShardTransferConfig : public QObject {
    Q_OBJECT
public:
    explicit ShardTransferConfig(QObject* parent = nullptr);

    // Reads a configuration document and emits Ready() once. It never fails:
    // reading stops where a malformed document stops the reader, and what was
    // read before stays. The document comes inside the transfer service's
    // reply and is read through XmlReader under that reply's bound, so one
    // with a document type declaration gives no groups at all.
    void FromXML(const QString& xml);
    // Whether a configuration document has been read (FromXML ran): until
    // then no world is known, and characters would find none to go to.
    bool IsRead() const { return m_bRead; }
    // The group list, from the reader on a "servergroups" start tag to the
    // end of the document. A later group of a name replaces the earlier one
    // in the groups hash.
    void ReadServerGroups(XmlReader& reader);

    // Takes every record over, whatever the result. For a world in the map
    // the records not deleted are appended to its characters, Updated() is
    // emitted and the result is true; otherwise the records are destroyed
    // (a reply's world that the configuration does not offer) and nothing
    // else happens.
    bool SetCharacters(const QString& worldName, const QList<CharacterInfo*>& characters);
    // For a world in the map: stores the flag, emits Updated(), true; else
    // false and nothing happens.
    bool SetHasAccountData(const QString& worldName, bool hasAccountData);

    const QMap<QString, ShardInfo*>& GetWorlds() const { return m_worlds; }
    const QHash<QString, ServerGroup*>& GetGroups() const { return m_groups; }
    // The group a permission names; null when there is none.
    ServerGroup* FindGroup(const ServerGroupRef* ref) const;
    // Every world of the groups the permissions name, mapped to the
    // permission that reaches it last in list order; the source itself is
    // never a destination. Empty for a null source or one without a group.
    QHash<ShardInfo*, ServerGroupRef*> GetDestinations(
        const ShardInfo* source, const QList<ServerGroupRef*>& permissions) const;

    // The dump for the log: "ShardTransferConfig\n", then, when there are
    // groups, "  Server Groups:\n" and each group's block followed by "\n"
    // (in the groups hash's order).
    QString ToString() const;

signals:
    void Ready();
    void Updated();
    void AdmitFailure(QString message);

private:
    QHash<QString, ServerGroup*> m_groups;
    QMap<QString, ShardInfo*> m_worlds;
    bool m_bRead = false;
};

#pragma once
// A named group of worlds with its permissions: the groups whose worlds its
// characters may be moved ("can transfer to") or copied ("can copy to") to.
//
// Child of the ShardTransferConfig; owns its ShardInfo and ServerGroupRef
// objects. Every Read operation expects the reader on the start tag it names,
// logs the critical line "Failed to parse <element> tag found: <name met>"
// and reads nothing on any other element, and otherwise leaves the reader on
// the matching end tag (or at the end of a document cut short). GUI thread
// only.

#include <QList>
#include <QObject>
#include <QString>

class XmlReader;
class ServerGroupRef;
class ShardInfo;

class ServerGroup : public QObject {
    Q_OBJECT
public:
    // From a "servergroup" element: "servers" and "perms" children are read,
    // everything else is passed over token by token.
    ServerGroup(XmlReader& reader, QObject* parent);

    void ReadServers(XmlReader& reader);
    void ReadPerms(XmlReader& reader);
    void ReadCanTransferTo(XmlReader& reader);
    void ReadCanCopyTo(XmlReader& reader);

    const QString& GetName() const { return m_name; }
    const QList<ShardInfo*>& GetServers() const { return m_servers; }
    const QList<ServerGroupRef*>& GetCanTransferTo() const { return m_canTransferTo; }
    const QList<ServerGroupRef*>& GetCanCopyTo() const { return m_canCopyTo; }
    // True when either permission list holds a reference.
    bool HasPerms() const { return !m_canTransferTo.isEmpty() || !m_canCopyTo.isEmpty(); }

    // The group's block of the configuration dump (lines end with "\n").
    QString ToString() const;

private:
    void ReadGroupRefs(XmlReader& reader, QLatin1String element, QList<ServerGroupRef*>& refs);

    QString m_name;
    QList<ShardInfo*> m_servers;
    QList<ServerGroupRef*> m_canTransferTo;
    QList<ServerGroupRef*> m_canCopyTo;
};

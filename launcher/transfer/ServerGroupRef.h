#pragma once
// A permission of a server group: the name of the group whose worlds may be
// moved or copied to, with the price per entry in points and in transfer
// tokens (0 when not given or not a base-10 32-bit number).
//
// Child of the group whose permission it is. GUI thread only.

#include <QObject>
#include <QString>

class XmlReader;

class ServerGroupRef : public QObject {
    Q_OBJECT
public:
    // Empty name, costs 0.
    explicit ServerGroupRef(QObject* parent = nullptr);
    // From a "servergroupref" element (attributes "name", "pointcost",
    // "tokencost"); on any other element a critical line is logged and the
    // reference stays empty. The reader is left where it stands.
    ServerGroupRef(XmlReader& reader, QObject* parent);

    const QString& GetName() const { return m_name; }
    int GetPointCost() const { return m_pointCost; }
    int GetTokenCost() const { return m_tokenCost; }

    // "Server Group Reference [NAME:..][POINT COST:..][TOKEN COST:..]".
    QString ToString() const;

private:
    QString m_name;
    int m_pointCost = 0;
    int m_tokenCost = 0;
};

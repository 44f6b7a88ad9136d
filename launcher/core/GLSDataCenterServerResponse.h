#pragma once
// The parsed reply of the data-centre service: the game's data centres, keyed
// by their exact Name, with their worlds and the worlds' live status. Every
// accessor answers for the default data centre, the one the configuration
// value "DataCenter.DefaultCenter" names (read again on every call); failing
// that, the entry under the empty name; failing that, an empty record.
//
// The data-centre client creates it (as its child) and fills it once with
// ReadXML; afterwards only the worlds' status changes (ParseWorldStatus and
// ApplyAccountRoles). Every launcher part reaches the one object through
// Config::GetGLSDataCenterResponse(). GUI thread only.

#include "core/GLSDataCenter.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QDomElement;
class XmlReader;
struct GameSubscription;

class GLSDataCenterServerResponse : public QObject {
    Q_OBJECT
public:
    explicit GLSDataCenterServerResponse(QObject* parent = nullptr);

    void Clear();

    // Reads a GetDatacenters reply (through XmlReader, its text bounded by
    // the data-centre reply's bound): "Datacenter" elements at any depth (the
    // enclosing elements are not looked at; local names, exact case). An empty
    // body shows the "Notice" box and gives false; so does a reply without the
    // default data centre (with a critical log line). What was read stays.
    bool ReadXML(QByteArray data);
    // The children of one "Datacenter", "Worlds" and "World" element; the
    // reader stands on its start tag and ends on its end tag. Unknown children
    // are skipped whole.
    GLSDataCenter ParseDataCenter(XmlReader& reader);
    void ParseWorlds(XmlReader& reader, QList<GLSWorld>& worlds);
    GLSWorld ParseWorld(XmlReader& reader);
    // A server text as an address: "host:port" gives a URL without scheme with
    // that host and port (0 when the port is not a number); anything else,
    // "scheme://host:port/path" among them, is read as a whole URL.
    static QUrl ParseServer(QString text);

    GLSDataCenter GetDefaultDataCenter() const;
    // The same data centre for changing it in place; when neither the
    // configured nor the empty name is present, an empty entry is made under
    // the empty name.
    GLSDataCenter& AccessDefaultDataCenter();

    QString GetDataCenterName() const;
    QUrl GetAuthServerUrl() const;
    QUrl GetPatchServerUrl() const;
    QUrl GetLauncherConfigurationServerUrl() const;
    int GetWorldCount() const;
    QList<GLSWorld> GetWorlds() const;
    // The world at `index`; a default record (and a critical log line) when
    // the index lies outside the world list.
    GLSWorld GetWorld(int index) const;
    // The world at `index` for changing it in place. Callers check the index
    // first; outside the list a throw-away record is returned (and a critical
    // line logged), so a stray write changes no world.
    GLSWorld& AccessWorld(int index);
    // The index of the world whose name equals the name part of `name`
    // (qualifiers dropped, exact case); -1 when none or when it is empty.
    int FindWorldIndex(QString name) const;

    // Reads a status reply: a one-world "Status" document (the world's index,
    // or -2), or a bulk GetDatacenterStatus reply (-1, whatever it held).
    // -2 as well when the body is not XML; no world changes then. The reply
    // and every document inside it are read through XmlReader, their text
    // bounded by the world-status reply's bound: an inner document that is
    // refused (a document type declaration, too deep, too much text) is
    // passed over as one that is not XML.
    int ParseWorldStatus(const QByteArray& body);
    // Stores one status element into the world it names: its index, or -2
    // when it names no world or lists no login server.
    int ParseIndividualWorldStatusXML(const QDomElement& status);
    // The role rule on every world of the default data centre.
    void ApplyAccountRoles(const GameSubscription& subscription);

private:
    QHash<QString, GLSDataCenter> m_dataCenters;
    GLSWorld m_strayWorld; // what AccessWorld hands out for a bad index
};

// Splits a world name text "before [qualifiers] after": the qualifiers are the
// text between the first "[" and the first "]" after it; the name is the text
// around them, simplified. Without a complete bracket pair the name is `full`
// unchanged and `qualifiers` is left as it was.
void SplitNameAndQualifiers(const QString& full, QString& name, QString& qualifiers);

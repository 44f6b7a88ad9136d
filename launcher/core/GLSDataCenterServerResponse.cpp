/*
 * Parses the data-centre service's XML into data centres keyed by their Name and answers each
 * query for the default one, then merges later world-status documents into those worlds. ReadXML
 * walks the reply with a streaming XmlReader and hands each Datacenter element to ParseDataCenter,
 * which calls ParseWorlds and ParseWorld; each is called with the reader on its element's start
 * tag and leaves it on the end tag. ParseWorldStatus instead builds DOM documents, unwraps a bulk
 * SOAP reply into inner documents, and passes each status element to
 * ParseIndividualWorldStatusXML, which finds the world by name and writes its status in place
 * through AccessWorld. The default data centre's name is looked up again on each call.
 */
#include "core/GLSDataCenterServerResponse.h"

#include "core/Config.h"
#include "core/GameSubscription.h"
#include "core/LauncherUtils.h"
#include "core/Prompter.h"
#include "core/RequestBounds.h"
#include "core/XmlReader.h"

#include <QApplication>
#include <QDomElement>
#include <QDomNodeList>
#include <QtDebug>

namespace {

// The element's text, child elements' text included, so a value the service
// wraps in markup is still read instead of stopping the whole reply.
QString ElementText(XmlReader& reader)
{
    return reader.readElementText(XmlReader::IncludeChildElements);
}

// The most text a document read from a reply of `kind` may hand out: the
// reply's own bound (a document inside it included).
qint64 TextBound(request_bounds::RequestKind kind)
{
    return request_bounds::BoundsOf(kind).maxBytes;
}

// The text of the first child element `name` of a status element; empty when
// there is none.
QString ChildText(const QDomElement& status, const QString& name)
{
    return status.firstChildElement(name).text();
}

// A list of a status document: split at every `separator`, then only the
// pieces with something besides white space, untrimmed.
QStringList StatusList(const QString& text, QChar separator)
{
    QStringList list;
    // Empty pieces are kept only to be tested: "a; ;b" gives "a" and "b", while "a; b" gives "a"
    // and " b", untrimmed.
    for (const QString& piece : text.split(separator, Qt::KeepEmptyParts)) {
        if (!piece.trimmed().isEmpty())
            list << piece;
    }
    return list;
}

// Queue numbers are hexadecimal, whatever digits they hold; 0 when not one.
quint32 StatusHex(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    return ok ? value : 0;
}

bool StatusFlag(const QString& text)
{
    // Only the word "true" in any case counts; "1" or "yes" give false.
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

GLSDataCenterServerResponse::GLSDataCenterServerResponse(QObject* parent) : QObject(parent)
{
}

void GLSDataCenterServerResponse::Clear()
{
    // Only the data centres are dropped; m_strayWorld keeps whatever was last written to it.
    m_dataCenters.clear();
}

// --- The GetDatacenters reply ---------------------------------------------------

bool GLSDataCenterServerResponse::ReadXML(QByteArray data)
{
    if (data.isEmpty()) {
        // The first top-level widget, or null when there is none, becomes the box's parent.
        QWidget* parent = QApplication::topLevelWidgets().value(0, nullptr);
        Prompter::Critical(parent, QObject::tr("Notice"), QObject::tr("The game is currently down"));
        // This return comes before Clear, so an empty body leaves the previously read data centres
        // untouched.
        return false;
    }
    XmlReader reader(data, TextBound(request_bounds::RequestKind::DataCenter));
    // Cleared only once a body is there: the data centres of an earlier read are dropped before
    // the new ones are collected.
    Clear();
    const QString datacenter = QStringLiteral("Datacenter");
    while (!reader.atEnd()) {
        // Any other element is passed over into its children, so data centres
        // are found at any depth.
        reader.readNext();
        if (reader.isStartElement() && reader.name() == datacenter) {
            const GLSDataCenter parsed = ParseDataCenter(reader);
            // A later data centre with the same Name replaces the earlier one; one without a Name
            // element is stored under the empty name, which the default lookups fall back to.
            m_dataCenters.insert(parsed.Name, parsed);
        }
    }
    // A parse error is only logged: the data centres read before it stay and the default-name
    // check below still decides the result.
    if (reader.hasError())
        qDebug() << "GLSDataCenterServerResponse::ReadXML - XML error:" << reader.errorString() << "line"
                 << reader.lineNumber();

    const QString defaultName = Config::GetDefaultDataCenterName();
    if (!m_dataCenters.contains(defaultName)) {
        qCritical() << "FAILED to find data center entry for default data center [" << defaultName << "]";
        // The data centres already read stay in place after this false.
        return false;
    }
    return true;
}

GLSDataCenter GLSDataCenterServerResponse::ParseDataCenter(XmlReader& reader)
{
    GLSDataCenter dataCenter;
    // readNextStartElement gives false on the Datacenter end tag, so the loop ends exactly there,
    // and ElementText consumes each value element through its own end tag.
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("Worlds")) {
            // ParseWorlds appends, so two Worlds elements in one data centre give one list, in
            // order.
            ParseWorlds(reader, dataCenter.Worlds);
        } else if (name == QLatin1String("Name")) {
            dataCenter.Name = ElementText(reader);
        } else if (name == QLatin1String("AuthServer")) {
            dataCenter.AuthServer = QUrl(ElementText(reader));
        } else if (name == QLatin1String("PatchServer")) {
            // Only the patch server goes through ParseServer; the other addresses are taken as
            // whole URLs.
            dataCenter.PatchServer = ParseServer(ElementText(reader));
        } else if (name == QLatin1String("LauncherConfigurationServer")) {
            dataCenter.LauncherConfigurationServer = QUrl(ElementText(reader));
        } else {
            // Skipped whole: a field the service added must not end the data
            // centre early and lose the addresses after it.
            qDebug() << "GLSDataCenterServerResponse::ParseDataCenter - skipping" << name;
            reader.skipCurrentElement();
        }
    }
    return dataCenter;
}

void GLSDataCenterServerResponse::ParseWorlds(XmlReader& reader, QList<GLSWorld>& worlds)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("World")) {
            worlds.append(ParseWorld(reader));
        } else {
            qDebug() << "GLSDataCenterServerResponse::ParseWorlds - skipping" << reader.name();
            // The whole unknown element is consumed so its children are not mistaken for worlds.
            reader.skipCurrentElement();
        }
    }
}

GLSWorld GLSDataCenterServerResponse::ParseWorld(XmlReader& reader)
{
    GLSWorld world;
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("Name")) {
            // Qualifiers is written only when the name has a complete bracket pair; otherwise it
            // keeps its empty default.
            SplitNameAndQualifiers(ElementText(reader), world.Name, world.Qualifiers);
        } else if (name == QLatin1String("LoginServerUrl")) {
            world.LoginServerUrl = QUrl(ElementText(reader));
        } else if (name == QLatin1String("ChatServerUrl")) {
            // Kept as text, not parsed as a URL.
            world.ChatServerUrl = ElementText(reader);
        } else if (name == QLatin1String("StatusServerUrl")) {
            world.StatusServerUrl = QUrl(ElementText(reader));
        } else if (name == QLatin1String("Order")) {
            bool ok = false;
            const int order = ElementText(reader).toInt(&ok, 10);
            // "12" gives 12; an empty or non-numeric text gives 0.
            world.Order = ok ? order : 0;
        } else if (name == QLatin1String("Language")) {
            world.Language = ElementText(reader);
        } else {
            // Unknown world fields are skipped without a log line, unlike those of the data centre
            // and the world list.
            reader.skipCurrentElement();
        }
    }
    return world;
}

QUrl GLSDataCenterServerResponse::ParseServer(QString text)
{
    // Only a bare "host:port" is split; a text with a scheme is an address of
    // its own, with or without a port.
    if (text.contains(QLatin1String("://")))
        return QUrl(text);
    const QStringList pieces = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // SkipEmptyParts drops a trailing or leading colon's empty piece, so "host:" has one piece and
    // "a:b:c" three; both are read as whole URLs.
    if (pieces.size() != 2)
        return QUrl(text);
    bool ok = false;
    const int port = pieces.at(1).toInt(&ok, 10);
    QUrl url;
    url.setHost(pieces.at(0));
    // "host:9000" gives host "host" with port 9000; "host:abc" or "host:70000" keep the host with
    // port 0.
    url.setPort(ok && port >= 0 && port <= 65535 ? port : 0);
    return url;
}

// --- The default data centre ---------------------------------------------------

GLSDataCenter GLSDataCenterServerResponse::GetDefaultDataCenter() const
{
    auto found = m_dataCenters.constFind(Config::GetDefaultDataCenterName());
    if (found == m_dataCenters.constEnd())
        found = m_dataCenters.constFind(QString());
    // A copy: each getter below copies the whole data centre, worlds included, to read one field.
    return found == m_dataCenters.constEnd() ? GLSDataCenter() : found.value();
}

GLSDataCenter& GLSDataCenterServerResponse::AccessDefaultDataCenter()
{
    auto found = m_dataCenters.find(Config::GetDefaultDataCenterName());
    if (found == m_dataCenters.end())
        found = m_dataCenters.find(QString());
    if (found == m_dataCenters.end())
        found = m_dataCenters.insert(QString(), GLSDataCenter());
    return found.value();
}

QString GLSDataCenterServerResponse::GetDataCenterName() const
{
    return GetDefaultDataCenter().Name;
}

QUrl GLSDataCenterServerResponse::GetAuthServerUrl() const
{
    return GetDefaultDataCenter().AuthServer;
}

QUrl GLSDataCenterServerResponse::GetPatchServerUrl() const
{
    return GetDefaultDataCenter().PatchServer;
}

QUrl GLSDataCenterServerResponse::GetLauncherConfigurationServerUrl() const
{
    return GetDefaultDataCenter().LauncherConfigurationServer;
}

int GLSDataCenterServerResponse::GetWorldCount() const
{
    return GetDefaultDataCenter().Worlds.size();
}

QList<GLSWorld> GLSDataCenterServerResponse::GetWorlds() const
{
    return GetDefaultDataCenter().Worlds;
}

GLSWorld GLSDataCenterServerResponse::GetWorld(int index) const
{
    // The world list is copied before the index test.
    const QList<GLSWorld> worlds = GetWorlds();
    if (index < 0 || index >= worlds.size()) {
        qCritical() << "GLSDataCenterServerResponse::GetWorld - no world at index" << index;
        return GLSWorld();
    }
    return worlds.at(index);
}

GLSWorld& GLSDataCenterServerResponse::AccessWorld(int index)
{
    QList<GLSWorld>& worlds = AccessDefaultDataCenter().Worlds;
    if (index < 0 || index >= worlds.size()) {
        qCritical() << "GLSDataCenterServerResponse::AccessWorld - no world at index" << index;
        // Reset on each bad index so a stray write made through an earlier call is not handed to
        // the next caller.
        m_strayWorld = GLSWorld();
        return m_strayWorld;
    }
    return worlds[index];
}

int GLSDataCenterServerResponse::FindWorldIndex(QString name) const
{
    QString plainName;
    QString qualifiers;
    // The qualifiers are dropped, so "Alpha [EN]" matches a world named "Alpha".
    SplitNameAndQualifiers(name, plainName, qualifiers);
    if (plainName.isEmpty())
        return -1;
    const QList<GLSWorld> worlds = GetWorlds();
    for (int i = 0; i < worlds.size(); ++i) {
        // The first world with the name wins when names repeat.
        if (worlds.at(i).Name == plainName)
            return i;
    }
    return -1;
}

void SplitNameAndQualifiers(const QString& full, QString& name, QString& qualifiers)
{
    // Set first so the early returns below leave the name as the full text.
    name = full;
    const int open = full.indexOf(QLatin1Char('['));
    if (open < 0)
        return;
    // The closing bracket is searched only after the opening one, so "a]b[c" has no pair and stays
    // whole.
    const int close = full.indexOf(QLatin1Char(']'), open + 1);
    if (close < 0)
        return;
    qualifiers = full.mid(open + 1, close - open - 1);
    // "Alpha [EN] x" gives qualifiers "EN" and name "Alpha x": "Alpha " joined to " x", then
    // simplified to one space.
    name = (full.left(open) + full.mid(close + 1)).simplified();
}

// --- World status -----------------------------------------------------------------

int GLSDataCenterServerResponse::ParseWorldStatus(const QByteArray& body)
{
    const QString failedText =
        QStringLiteral("Failed to read bulk world status response [err: %1][line: %2][col: %3]");
    const qint64 bound = TextBound(request_bounds::RequestKind::WorldStatus);
    QDomDocument document;
    // Without namespace processing: the bulk reply's elements are found by
    // their literal tag names, prefix included.
    XmlReader reader(body, bound);
    if (!reader.ReadDocument(document)) {
        qWarning()
            << "GLSDataCenterServerResponse::ParseWorldStatus - "
            << failedText.arg(reader.errorString()).arg(reader.lineNumber()).arg(reader.columnNumber());
        // A body that is not XML, or that the bounded reader refuses, changes no world.
        return -2;
    }
    const QDomElement root = document.documentElement();
    // A root named Status is a one-world document, and its result is the method's result.
    if (root.tagName() == QLatin1String("Status"))
        return ParseIndividualWorldStatusXML(root);

    // The tag names are matched literally, so a bulk reply using another prefix than "soap" finds
    // nothing and gives -1.
    const QDomElement result = root.firstChildElement(QStringLiteral("soap:Body"))
                                   .firstChildElement(QStringLiteral("GetDatacenterStatusResponse"))
                                   .firstChildElement(QStringLiteral("GetDatacenterStatusResult"));
    if (result.isNull())
        return -1;
    // elementsByTagName finds StatusServerResult elements at any depth under the result.
    const QDomNodeList results = result.elementsByTagName(QStringLiteral("StatusServerResult"));
    for (int i = 0; i < results.size(); ++i) {
        // Each Results element carries an inner status document as text, parsed below as XML of
        // its own.
        const QString text = results.at(i).firstChildElement(QStringLiteral("Results")).text();
        // A document of its own, read under the same bounds as the reply.
        QDomDocument worldDocument;
        XmlReader worldReader(text, bound);
        if (!worldReader.ReadDocument(worldDocument)) {
            qWarning() << QStringLiteral("Failed to read individual world status response [err: %1][line: "
                                         "%2][col: %3]")
                              .arg(worldReader.errorString())
                              .arg(worldReader.lineNumber())
                              .arg(worldReader.columnNumber())
                       << text.left(200); // its start: the log is no copy of the reply
            continue;
        }
        // The per-world result is dropped: a bulk reply gives -1 however many worlds it updated.
        ParseIndividualWorldStatusXML(worldDocument.documentElement());
    }
    return -1;
}

int GLSDataCenterServerResponse::ParseIndividualWorldStatusXML(const QDomElement& status)
{
    // queuenames, logintiers, logintierlastnumbers, logintiermultipliers and
    // farmid are not used by the launcher.
    const QString name = ChildText(status, QStringLiteral("name"));
    const bool worldFull = StatusFlag(ChildText(status, QStringLiteral("world_full")));
    const quint32 nowServing = StatusHex(ChildText(status, QStringLiteral("nowservingqueuenumber")));
    const QString loginServers = ChildText(status, QStringLiteral("loginservers"));
    const QString queueUrls = ChildText(status, QStringLiteral("queueurls"));
    bool ok = false;
    float waitHint = ChildText(status, QStringLiteral("wait_hint")).toFloat(&ok);
    // A missing or non-numeric wait hint counts as 0.
    if (!ok)
        waitHint = 0.0f;
    const quint32 lastAssigned = StatusHex(ChildText(status, QStringLiteral("lastassignedqueuenumber")));
    const QString allowAdmin = ChildText(status, QStringLiteral("allow_admin_role"));
    const QString allowBilling = ChildText(status, QStringLiteral("allow_billing_role"));
    const QString denyAdmin = ChildText(status, QStringLiteral("deny_admin_role"));
    const QString denyBilling = ChildText(status, QStringLiteral("deny_billing_role"));
    const bool requireSubscription =
        StatusFlag(ChildText(status, QStringLiteral("world_requiresubscription")));
    const bool legendary = StatusFlag(ChildText(status, QStringLiteral("we_server_legendary_active")));

    // The world is found through FindWorldIndex, so qualifiers in the status name are ignored.
    const int nWorldIndex = FindWorldIndex(name);
    if (nWorldIndex < 0) {
        qWarning() << "GLSDataCenterServerResponse::ParseWorldStatus - Failed to find a world index for this "
                      "server ("
                   << name << ")!\n";
        return -2;
    }
    if (!LauncherAssert(
            nWorldIndex < GetWorldCount(), "GLSDataCenterServerResponse::ParseIndividualWorldStatusXML"))
        return -2;

    // Written in place through AccessWorld, so the default data centre's world itself changes.
    GLSWorldStatus& world = AccessWorld(nWorldIndex).m_status;
    if (loginServers.isEmpty()) {
        world.m_bValidStatus = false;
        // Only the valid flag is cleared: the lists, queue numbers and m_bUp keep the values of
        // the last good status.
        return -2;
    }
    world.m_bValidStatus = true;
    // Each list is split by StatusList, so empty entries are dropped and entries keep their
    // spaces.
    world.m_urlLoginServers = StatusList(loginServers, QLatin1Char(';'));
    world.m_urlQueueServers = StatusList(queueUrls, QLatin1Char(';'));
    world.m_allowAdminRoles = StatusList(allowAdmin, QLatin1Char(','));
    world.m_allowBillingRoles = StatusList(allowBilling, QLatin1Char(','));
    world.m_denyAdminRoles = StatusList(denyAdmin, QLatin1Char(','));
    world.m_denyBillingRoles = StatusList(denyBilling, QLatin1Char(','));
    world.m_nNowServingQueueNumber = nowServing;
    world.m_nLastAssignedQueueNumber = lastAssigned;
    world.m_fWaitHint = waitHint;
    world.m_bWorldFull = worldFull;
    world.m_bRequireSubscription = requireSubscription;
    world.m_bLegendaryActive = legendary;
    // Set on each stored status and never cleared here, so a world stays up once a good status
    // arrived.
    world.m_bUp = true;
    return nWorldIndex;
}

void GLSDataCenterServerResponse::ApplyAccountRoles(const GameSubscription& subscription)
{
    // AccessDefaultDataCenter may create an empty entry; every world of the default data centre
    // gets the role rule, whatever its status.
    for (GLSWorld& world : AccessDefaultDataCenter().Worlds)
        world.m_status.ApplyAccountRoles(subscription);
}

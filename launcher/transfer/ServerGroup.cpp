/*
 * Builds one server group by walking a nested XML element tree: the constructor handles
 * "servergroup", passes "servers" to ReadServers and "perms" to ReadPerms, and ReadPerms passes
 * each permission list to ReadGroupRefs. Every level checks its start tag with ExpectElement and
 * loops with NextInside, which stops on that level's own end tag. An inner reader therefore
 * returns on its end tag, and the outer loop carries on from there. ToString turns the three lists
 * into one indented text block.
 */
#include "transfer/ServerGroup.h"

#include "core/XmlReader.h"
#include "transfer/ServerGroupRef.h"
#include "transfer/ShardInfo.h"

#include <QtDebug>

namespace {

// True when the reader stands on `element`; else logs the critical line.
[[nodiscard]] bool ExpectElement(const XmlReader& reader, QLatin1String element)
{
    if (reader.name() == element)
        return true;
    qCritical().noquote() << QStringLiteral("Failed to parse <") + element + QStringLiteral("> tag found: ") +
            reader.name();
    return false;
}

// Reads the next token; false at the end of the document, or on the end tag
// of `element`.
[[nodiscard]] bool NextInside(XmlReader& reader, QLatin1String element)
{
    if (reader.atEnd())
        return false;
    reader.readNext();
    // For "<servers><server/></servers>" this returns true on <server>, true on </server> (another
    // name), then false on </servers>, leaving the reader there.
    return !reader.atEnd() && !(reader.isEndElement() && reader.name() == element);
}

} // namespace

ServerGroup::ServerGroup(XmlReader& reader, QObject* parent)
    : QObject(parent), m_name(reader.attributes().value(QLatin1String("name")).toString())
{
    const QLatin1String element("servergroup");
    if (!ExpectElement(reader, element))
        return;
    while (NextInside(reader, element)) {
        // End tags and text are passed over. An unknown child is not skipped as a whole, so its
        // descendants are visited token by token: a "servers" nested inside it would still be
        // read.
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("servers"))
            ReadServers(reader);
        else if (reader.name() == QLatin1String("perms"))
            ReadPerms(reader);
    }
}

void ServerGroup::ReadServers(XmlReader& reader)
{
    const QLatin1String element("servers");
    if (!ExpectElement(reader, element))
        return;
    while (NextInside(reader, element)) {
        // ShardInfo reads only attributes and does not move the reader, so this loop passes over
        // the server's end tag itself.
        if (reader.isStartElement() && reader.name() == QLatin1String("server"))
            m_servers.append(new ShardInfo(reader, this));
    }
}

void ServerGroup::ReadPerms(XmlReader& reader)
{
    const QLatin1String element("perms");
    if (!ExpectElement(reader, element))
        return;
    while (NextInside(reader, element)) {
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("cantransferto"))
            ReadCanTransferTo(reader);
        else if (reader.name() == QLatin1String("cancopyto"))
            ReadCanCopyTo(reader);
    }
}

void ServerGroup::ReadCanTransferTo(XmlReader& reader)
{
    // Both permission lists share ReadGroupRefs and differ only in the tag name and the target
    // list.
    ReadGroupRefs(reader, QLatin1String("cantransferto"), m_canTransferTo);
}

void ServerGroup::ReadCanCopyTo(XmlReader& reader)
{
    ReadGroupRefs(reader, QLatin1String("cancopyto"), m_canCopyTo);
}

void ServerGroup::ReadGroupRefs(XmlReader& reader, QLatin1String element, QList<ServerGroupRef*>& refs)
{
    if (!ExpectElement(reader, element))
        return;
    while (NextInside(reader, element)) {
        // The group becomes the parent of each reference, and the reader is not moved by the
        // constructor.
        if (reader.isStartElement() && reader.name() == QLatin1String("servergroupref"))
            refs.append(new ServerGroupRef(reader, this));
    }
}

QString ServerGroup::ToString() const
{
    // Group lines are indented four blanks and entries six; a server's dump adds its own
    // eight-blank character lines after line feeds.
    QString text = QStringLiteral("    Server Group [NAME:") + m_name + QStringLiteral("]\n");
    for (const ShardInfo* server : m_servers)
        text += QStringLiteral("      ") + server->ToString() + QStringLiteral("\n");
    text += QStringLiteral("    Can Transfer To:\n");
    for (const ServerGroupRef* ref : m_canTransferTo)
        text += QStringLiteral("      ") + ref->ToString() + QStringLiteral("\n");
    text += QStringLiteral("    Can Copy To:\n");
    for (const ServerGroupRef* ref : m_canCopyTo)
        text += QStringLiteral("      ") + ref->ToString() + QStringLiteral("\n");
    return text;
}

/*
 * Builds the configuration in two steps. FromXML scans the document for a servergroups element and
 * lets ReadServerGroups create one ServerGroup per servergroup element, as a child of the
 * configuration. It then indexes, by name, the worlds of groups that have permissions. Later,
 * SetCharacters and SetHasAccountData attach per-world account data by world name and emit
 * Updated. GetDestinations answers which worlds a source may go to under a list of permissions.
 */
#include "transfer/ShardTransferConfig.h"

#include "core/RequestBounds.h"
#include "core/XmlReader.h"
#include "transfer/CharacterInfo.h"
#include "transfer/ServerGroup.h"
#include "transfer/ServerGroupRef.h"
#include "transfer/ShardInfo.h"

#include <QtDebug>

ShardTransferConfig::ShardTransferConfig(QObject* parent) : QObject(parent)
{
}

void ShardTransferConfig::FromXML(const QString& xml)
{
    // A document inside the transfer service's reply, bounded as the reply.
    XmlReader reader(xml, request_bounds::BoundsOf(request_bounds::RequestKind::TransferService).maxBytes);
    // ReadServerGroups reads on to the end of the document, so this loop ends after the first
    // servergroups element it meets.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("servergroups"))
            ReadServerGroups(reader);
    }
    for (const ServerGroup* group : qAsConst(m_groups)) {
        if (!group->HasPerms())
            continue;
        for (ShardInfo* server : group->GetServers())
            m_worlds.insert(server->GetName(), server);
    }
    // Set, and Ready emitted, even when no group was read.
    m_bRead = true;
    emit Ready();
}

void ShardTransferConfig::ReadServerGroups(XmlReader& reader)
{
    if (reader.name() != QLatin1String("servergroups")) {
        qCritical().noquote() << QStringLiteral("Failed to parse <servergroups> tag found: ") + reader.name();
        return;
    }
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("servergroup")) {
            auto* group = new ServerGroup(reader, this);
            m_groups.insert(group->GetName(), group);
        }
    }
}

bool ShardTransferConfig::SetCharacters(const QString& worldName, const QList<CharacterInfo*>& characters)
{
    ShardInfo* world = m_worlds.value(worldName);
    if (world == nullptr) {
        // Nothing else holds these records: keeping them would leak them.
        qDeleteAll(characters);
        return false;
    }
    world->AddCharacters(characters);
    emit Updated();
    return true;
}

bool ShardTransferConfig::SetHasAccountData(const QString& worldName, bool hasAccountData)
{
    ShardInfo* world = m_worlds.value(worldName);
    if (world == nullptr)
        return false;
    world->SetHasAccountData(hasAccountData);
    emit Updated();
    return true;
}

ServerGroup* ShardTransferConfig::FindGroup(const ServerGroupRef* ref) const
{
    return ref != nullptr ? m_groups.value(ref->GetName()) : nullptr;
}

QHash<ShardInfo*, ServerGroupRef*> ShardTransferConfig::GetDestinations(
    const ShardInfo* source, const QList<ServerGroupRef*>& permissions) const
{
    QHash<ShardInfo*, ServerGroupRef*> destinations;
    // The source's group is only tested here; the permissions alone decide which groups are
    // searched.
    if (source == nullptr || source->GetServerGroup() == nullptr)
        return destinations;
    for (ServerGroupRef* ref : permissions) {
        const ServerGroup* group = FindGroup(ref);
        if (group == nullptr)
            continue;
        for (ShardInfo* world : group->GetServers()) {
            if (world != source)
                destinations.insert(world, ref);
        }
    }
    return destinations;
}

QString ShardTransferConfig::ToString() const
{
    QString text = QStringLiteral("ShardTransferConfig\n");
    if (m_groups.isEmpty())
        return text;
    text += QStringLiteral("  Server Groups:\n");
    for (const ServerGroup* group : m_groups)
        text += group->ToString() + QStringLiteral("\n");
    return text;
}

#include "transfer/ShardInfo.h"

#include "core/XmlReader.h"
#include "transfer/CharacterInfo.h"
#include "transfer/ServerGroup.h"

#include <algorithm>

ShardInfo::ShardInfo(XmlReader& reader, ServerGroup* parent)
    : QObject(parent),
      m_name(reader.attributes().value(QLatin1String("name")).toString()),
      m_displayName(reader.attributes().value(QLatin1String("display")).toString())
{
}

ServerGroup* ShardInfo::GetServerGroup() const
{
    return qobject_cast<ServerGroup*>(parent());
}

void ShardInfo::AddCharacters(const QList<CharacterInfo*>& characters)
{
    for (CharacterInfo* character : characters) {
        if (character == nullptr)
            continue;
        // A character the world already holds (the same Iid, as a second
        // login's reply brings it) is not listed again: twice, it could be
        // ticked twice and paid for twice.
        if (character->IsDeleted() || HoldsIid(character->GetIid())) {
            delete character;
            continue;
        }
        character->setParent(this);
        m_characters.append(character);
    }
}

bool ShardInfo::HoldsIid(const QString& iid) const
{
    return std::any_of(m_characters.begin(), m_characters.end(),
        [&iid](const CharacterInfo* held) { return held->GetIid() == iid; });
}

QString ShardInfo::ToString() const
{
    QString text =
        QStringLiteral("Server [NAME:%1][DISPLAY:%2][HAS ACCOUNT DATA:%3]")
            .arg(m_name, m_displayName, m_hasAccountData ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    for (const CharacterInfo* character : m_characters)
        text += QStringLiteral("\n        ") + character->ToString();
    return text;
}

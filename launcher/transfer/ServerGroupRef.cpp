/*
 * Reads a permission reference from the attributes of the current element only and never moves the
 * reader, so the caller's loop steps past its end tag.
 */
#include "transfer/ServerGroupRef.h"
#include "core/XmlReader.h"

#include <QtDebug>

namespace {

// A cost attribute: base 10; absent or not a 32-bit number gives 0.
int ReadCost(const QXmlStreamAttributes& attributes, QLatin1String name)
{
    if (!attributes.hasAttribute(name))
        return 0;
    bool ok = false;
    // For example, "12" gives 12, while "1.5", "abc" or "3000000000" fail to parse and give 0.
    const int cost = attributes.value(name).toInt(&ok, 10);
    return ok ? cost : 0;
}

} // namespace

ServerGroupRef::ServerGroupRef(QObject* parent) : QObject(parent)
{
}

ServerGroupRef::ServerGroupRef(XmlReader& reader, QObject* parent) : QObject(parent)
{
    if (reader.name() != QLatin1String("servergroupref")) {
        qCritical().noquote() << QStringLiteral("Failed to parse <servergroupref> tag found: ") +
                reader.name();
        // On a mismatch the name stays empty and both costs keep their default of 0.
        return;
    }
    const QXmlStreamAttributes attributes = reader.attributes();
    m_name = attributes.value(QLatin1String("name")).toString();
    m_pointCost = ReadCost(attributes, QLatin1String("pointcost"));
    m_tokenCost = ReadCost(attributes, QLatin1String("tokencost"));
}

QString ServerGroupRef::ToString() const
{
    return QStringLiteral("Server Group Reference [NAME:") + m_name + QStringLiteral("][POINT COST:") +
        QString::number(m_pointCost) + QStringLiteral("][TOKEN COST:") + QString::number(m_tokenCost) +
        QStringLiteral("]");
}

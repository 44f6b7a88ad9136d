/*
 * Presents the configuration's worlds as a one-level tree under a type-0 root. Rebuild creates a
 * ShardTreeItem for each world with account data, sorts them, and swaps the root inside a model
 * reset; data, flags and the item texts read straight from the world each time. The constructor
 * builds at once and again on each Ready or Updated of the configuration. Selection runs the other
 * way: CurrentSelectionChanged reports the chosen world, and Rebuild reports none when it discards
 * a reported one.
 */
#include "transfer/SourceShardModel.h"

#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/ShardTransferConfig.h"

#include <QtDebug>

void SourceShardModel::TreeItem::SortChildren()
{
    SortChildrenBy([](const TransferTreeItem* a, const TransferTreeItem* b) {
        const auto* left = static_cast<const TreeItem*>(a);
        const auto* right = static_cast<const TreeItem*>(b);
        // Orders by type first; among world items, e.g. counts 5 and 2, the 5 comes first, and
        // items of any other equal type compare as equivalent.
        if (left->GetType() != right->GetType())
            return left->GetType() < right->GetType();
        if (left->GetType() != 1)
            return false;
        return static_cast<const ShardTreeItem*>(left)->GetCharacterCount() >
            static_cast<const ShardTreeItem*>(right)->GetCharacterCount();
    });
}

int SourceShardModel::ShardTreeItem::GetCharacterCount() const
{
    return m_world != nullptr ? m_world->GetCharacters().size() : 0;
}

QVariant SourceShardModel::ShardTreeItem::GetToolTip() const
{
    // The header row comes first, so a world without characters still shows a table with the two
    // headings.
    QString table = QStringLiteral("<table>") +
        QStringLiteral("<tr><td><b>%1</b></td><td><b>%2</b></td></tr>")
            .arg(SourceShardModel::tr("Character").toHtmlEscaped(),
                SourceShardModel::tr("Last Played").toHtmlEscaped());
    if (m_world != nullptr) {
        for (const CharacterInfo* character : m_world->GetCharacters()) {
            // Names come from the service and texts from the translation;
            // escaped so they cannot change the table.
            table += QStringLiteral("<tr>") +
                QStringLiteral("<td>%1 </td><td>%2</td>")
                    .arg(character->GetName().toHtmlEscaped(),
                        GetModel()->GetLastPlayedText(character).toHtmlEscaped()) +
                QStringLiteral("</tr>");
        }
    }
    return table + QStringLiteral("</table>");
}

QVariant SourceShardModel::ShardTreeItem::GetText0() const
{
    if (m_world == nullptr)
        return {};
    return m_world->GetDisplayName();
}

QVariant SourceShardModel::ShardTreeItem::GetText1() const
{
    const int count = GetCharacterCount();
    // An empty variant leaves column 1 blank rather than showing zero characters.
    if (count < 1)
        return {};
    return SourceShardModel::tr(
        "%n Character(s)", "Num characters shown on source shard tree by shard name", count);
}

SourceShardModel::SourceShardModel(ShardTransferConfig* config, QObject* parent)
    : TransferTreeModel(std::make_unique<TreeItem>(this), parent), m_config(config)
{
    if (m_config != nullptr) {
        connect(m_config, &ShardTransferConfig::Ready, this, &SourceShardModel::ConfigReady);
        connect(m_config, &ShardTransferConfig::Updated, this, &SourceShardModel::ConfigReady);
    }
    // Without a configuration the root gets no children and the list stays empty.
    Rebuild();
}

void SourceShardModel::ConnectChoices(ShardTransferChoices* choices)
{
    connect(this, &SourceShardModel::SelectedShardChanged, choices, &ShardTransferChoices::SetSourceShard);
}

QVariant SourceShardModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const TreeItem* item = ItemFor(index);
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0)
            return item->GetText0();
        if (index.column() == 1)
            return item->GetText1();
        return {};
    case Qt::ToolTipRole: return item->GetToolTip();
    default: return {};
    }
}

Qt::ItemFlags SourceShardModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void SourceShardModel::ConfigReady()
{
    qDebug().noquote() << QStringLiteral("Config Ready: ") +
            (m_config != nullptr ? m_config->ToString() : QString());
    Rebuild();
}

void SourceShardModel::CurrentSelectionChanged(const QModelIndex& current, const QModelIndex&)
{
    if (!current.isValid())
        return;
    const TreeItem* item = ItemFor(current);
    // Only world rows are reported; an invalid index or another item type leaves the last report
    // in place, while the same world chosen again is reported again.
    if (item->GetType() != 1)
        return;
    m_selected = static_cast<const ShardTreeItem*>(item)->GetWorld();
    emit SelectedShardChanged(m_selected);
}

void SourceShardModel::Rebuild()
{
    beginResetModel();
    auto root = std::make_unique<TreeItem>(this);
    if (m_config != nullptr) {
        for (ShardInfo* world : m_config->GetWorlds()) {
            // The map iterates in world-name order; the sort below then reorders by character
            // count.
            if (world != nullptr && world->HasAccountData())
                root->AppendChild(new ShardTreeItem(world, this));
        }
    }
    root->SortChildren();
    // The new tree is installed between beginResetModel and endResetModel, so attached views drop
    // every index into the old tree.
    SetRoot(std::move(root));
    endResetModel();
    // The reset cleared the view's choice without a word; the world chosen
    // before must not stay the order's source unseen (choosing it again
    // must start from nothing, like any other choice).
    if (m_selected != nullptr) {
        m_selected = nullptr;
        emit SelectedShardChanged(nullptr);
    }
}

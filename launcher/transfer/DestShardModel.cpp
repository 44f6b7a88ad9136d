/*
 * Builds and serves the destination tree. Rebuild makes a root with one category item per transfer
 * kind. Each is filled through AddShards from the configuration's destinations for the source
 * world and then sorted. data and flags read each item's texts and type. The model keeps m_chosen,
 * the world row the order holds, in step with the view's current index through
 * OnCurrentSelectionChanged and DropChoice, and sends type, world and price to the connected
 * choices by signal. Prices come from ShardTreeItem::GetPrice, which multiplies the stored count
 * by the permission's token or point cost through TotalCost.
 */
#include "transfer/DestShardModel.h"

#include "transfer/ServerGroup.h"
#include "transfer/ServerGroupRef.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferConfig.h"

#include <QItemSelectionModel>

#include <limits>

namespace {

// Item types: 0 is the root and 1 a category; these two mark world rows under "Move To" and "Copy
// To".
constexpr int kMoveType = 2;
constexpr int kCopyType = 3;

} // namespace

void DestShardModel::TreeItem::SortChildren()
{
    SortChildrenBy([](const TransferTreeItem* a, const TransferTreeItem* b) {
        const auto* left = static_cast<const TreeItem*>(a);
        const auto* right = static_cast<const TreeItem*>(b);
        // Children of different types are ordered by type first, so categories (1) come before
        // world rows (2 and 3).
        if (left->GetType() != right->GetType())
            return left->GetType() < right->GetType();
        if (left->GetType() == 1)
            return static_cast<const CategoryTreeItem*>(left)->GetName() <
                static_cast<const CategoryTreeItem*>(right)->GetName();
        if (left->GetType() == kMoveType || left->GetType() == kCopyType)
            return static_cast<const ShardTreeItem*>(left)->GetText0().toString() <
                static_cast<const ShardTreeItem*>(right)->GetText0().toString();
        // Items of any other type fall back to address order.
        return a < b;
    });
}

void DestShardModel::CategoryTreeItem::AddShards(
    const QHash<ShardInfo*, ServerGroupRef*>& destinations, int type)
{
    // Hash iteration order is arbitrary, which is why Rebuild sorts the children afterwards.
    for (auto it = destinations.constBegin(); it != destinations.constEnd(); ++it)
        AppendChild(new ShardTreeItem(it.key(), it.value(), type, GetModel()));
}

QVariant DestShardModel::ShardTreeItem::GetText0() const
{
    return m_world != nullptr ? m_world->GetDisplayName() : QString();
}

QVariant DestShardModel::ShardTreeItem::GetText1() const
{
    return ShardTransferChoices::GetCostText(GetPrice(), GetModel()->PayWithTokens());
}

int DestShardModel::ShardTreeItem::GetPrice() const
{
    // A world without a permission is priced 0.
    if (m_ref == nullptr)
        return 0;
    const int cost = GetModel()->PayWithTokens() ? m_ref->GetTokenCost() : m_ref->GetPointCost();
    // For example, 3 ticked entries at 50 tokens each give 150.
    return TotalCost(GetModel()->GetCount(), cost);
}

DestShardModel::DestShardModel(ShardTransferConfig* config, QObject* parent)
    : TransferTreeModel(std::make_unique<TreeItem>(this), parent),
      m_config(config),
      m_selectionModel(new QItemSelectionModel(this, this))
{
    // Connected before Rebuild. Without a source, that first Rebuild only resets the model over
    // the empty root passed to the base.
    connect(m_selectionModel, &QItemSelectionModel::currentChanged, this,
        &DestShardModel::OnCurrentSelectionChanged);
    Rebuild();
}

void DestShardModel::ConnectChoices(ShardTransferChoices* choices)
{
    // Kept for PayWithTokens, which decides each row's currency when the row is read.
    m_choices = choices;
    connect(this, &DestShardModel::OnDestShardChanged, choices, &ShardTransferChoices::SetDestShard);
    connect(this, &DestShardModel::OnFinalCostChanged, choices, &ShardTransferChoices::SetCost);
    connect(this, &DestShardModel::OnTransferTypeChanged, choices, &ShardTransferChoices::SetTransferType);
}

bool DestShardModel::PayWithTokens() const
{
    return m_choices != nullptr && m_choices->PayWithTokens();
}

int DestShardModel::TotalCost(int count, int costPerEntry)
{
    const qint64 total = qint64(count) * qint64(costPerEntry);
    // For example, 3 × 1,000,000,000 is 3,000,000,000 in 64 bits and is held to 2,147,483,647.
    return static_cast<int>(
        qBound<qint64>(std::numeric_limits<int>::min(), total, std::numeric_limits<int>::max()));
}

QVariant DestShardModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    const TreeItem* item = ItemFor(index);
    if (index.column() == 0)
        return item->GetText0();
    if (index.column() == 1)
        return item->GetText1();
    // Only columns 0 and 1 have texts.
    return QStringLiteral("ERROR");
}

Qt::ItemFlags DestShardModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const int type = ItemFor(index)->GetType();
    if (type == kMoveType || type == kCopyType)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled;
}

void DestShardModel::OnSourceShardChanged(ShardInfo* source)
{
    m_sourceShard = source;
    Rebuild();
}

void DestShardModel::OnCostChanged(int count)
{
    m_count = count;
    RefreshPrices();
}

void DestShardModel::RefreshPrices()
{
    const int rows = rowCount();
    // rowCount() without a parent counts the top-level category rows, and column 1 of those rows
    // is reported changed.
    if (rows > 0)
        emit dataChanged(index(0, 1), index(rows - 1, 1));
    // The order's destination is repriced, not the current row: that may be
    // a heading the player moved to.
    if (m_chosen != nullptr)
        emit OnFinalCostChanged(m_chosen->GetPrice());
}

void DestShardModel::OnCurrentSelectionChanged(const QModelIndex& current, const QModelIndex&)
{
    const TreeItem* item = current.isValid() ? ItemFor(current) : nullptr;
    // A missing index is treated as type 0, like the root, so it takes the same path as a heading.
    const int type = item != nullptr ? item->GetType() : 0;
    if (type != kMoveType && type != kCopyType) {
        // A heading (or nothing) current shows no world chosen: the order
        // must not keep one, at a price the tree no longer shows.
        DropChoice();
        return;
    }
    m_chosen = static_cast<const ShardTreeItem*>(item);
    // Shown chosen, also when the view made it current without selecting it.
    m_selectionModel->select(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    emit OnTransferTypeChanged(type == kMoveType ? ShardTransferChoices::Move : ShardTransferChoices::Copy);
    emit OnDestShardChanged(m_chosen->GetWorld());
    emit OnFinalCostChanged(m_chosen->GetPrice());
}

void DestShardModel::DropChoice()
{
    // Nothing is sent when nothing is chosen, so moving between headings does not repeat the empty
    // order.
    if (m_chosen == nullptr)
        return;
    m_chosen = nullptr;
    // No row stays shown chosen either (a heading cannot be selected, so
    // one that became current leaves nothing selected anyway).
    m_selectionModel->clearSelection();
    emit OnTransferTypeChanged(ShardTransferChoices::NoTransfer);
    emit OnDestShardChanged(nullptr);
    emit OnFinalCostChanged(0);
}

void DestShardModel::Rebuild()
{
    // The reset clears the view's selection without a word: the order's
    // destination goes with it (also when the tree stays for want of a
    // source, since the source it was chosen for is gone).
    DropChoice();
    beginResetModel();
    // Without a source the reset ends over the old items, which stay shown.
    if (m_sourceShard == nullptr) {
        endResetModel();
        return;
    }
    auto root = std::make_unique<TreeItem>(this);
    const ServerGroup* group = m_sourceShard->GetServerGroup();
    // Both categories are always built, so each shows even when its permission list is empty or
    // the group is missing.
    const struct {
        const char* name;
        int type;
        QList<ServerGroupRef*> permissions;
    } categories[] = {
        {QT_TR_NOOP("Move To"), kMoveType,
            group != nullptr ? group->GetCanTransferTo() : QList<ServerGroupRef*>()},
        {QT_TR_NOOP("Copy To"), kCopyType,
            group != nullptr ? group->GetCanCopyTo() : QList<ServerGroupRef*>()},
    };
    for (const auto& category : categories) {
        // The names are marked with QT_TR_NOOP and translated here, in this class's context.
        auto* item = new CategoryTreeItem(tr(category.name), this);
        if (m_config != nullptr)
            item->AddShards(m_config->GetDestinations(m_sourceShard, category.permissions), category.type);
        item->SortChildren();
        root->AppendChild(item);
    }
    // m_chosen was already cleared by DropChoice, so nothing points into the tree being replaced.
    SetRoot(std::move(root));
    endResetModel();
}

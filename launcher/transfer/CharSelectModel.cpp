/*
 * Presents the characters and shared account data of the current source shard as a checkable Qt
 * tree model, so a view can pick what to transfer. Each row is a TreeItem subclass that supplies
 * its own text, font and check state, and the model's data, setData and flags pass each request to
 * the item for the index. Ticking a row makes its item emit one of the model's signals, which
 * ConnectToChoices forwards to a ShardTransferChoices. After each edit, ReportTicks recounts the
 * ticked rows and emits CostUpdated. Rebuild clears every tick and replaces the whole tree when
 * the config becomes ready or updates, or when the source shard changes.
 */
#include "transfer/CharSelectModel.h"

#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/ShardTransferConfig.h"

QVariant CharSelectModel::TreeItem::GetDisplayText() const
{
    return CharSelectModel::tr("Select data to transfer ...");
}

QFont CharSelectModel::TreeItem::GetFont(int) const
{
    return QFont();
}

// Column 0 holds the real check box. Column 1 returns an empty variant so it shows no box, and any
// other column reports 0.
QVariant CharSelectModel::TreeItem::GetCheckState(int column) const
{
    if (column == 0)
        return m_checkState;
    if (column == 1)
        return {};
    return 0;
}

void CharSelectModel::TreeItem::SetCheckState(int state)
{
    // Returning early when the state is unchanged means OnCheckStateChanged fires only on a real
    // change. The select-all loop relies on this when it reaches its own row.
    if (state == m_checkState)
        return;
    m_checkState = state;
    OnCheckStateChanged(state);
}

void CharSelectModel::TreeItem::SortChildren()
{
    // Rows are grouped by ascending type. Only type 3 rows, which are cast to characters, are
    // ordered by name; equal non-character types compare as equal.
    SortChildrenBy([](const TransferTreeItem* a, const TransferTreeItem* b) {
        const auto* left = static_cast<const TreeItem*>(a);
        const auto* right = static_cast<const TreeItem*>(b);
        if (left->GetType() != right->GetType())
            return left->GetType() < right->GetType();
        if (left->GetType() != 3)
            return false;
        return static_cast<const CharacterTransferItem*>(left)->GetCharacter()->GetName() <
            static_cast<const CharacterTransferItem*>(right)->GetCharacter()->GetName();
    });
}

QVariant CharSelectModel::SelectAllItem::GetDisplayText() const
{
    switch (GetStoredCheckState()) {
    case Qt::Unchecked: return CharSelectModel::tr("Select All");
    case Qt::Checked: return CharSelectModel::tr("Unselect All");
    // A partially checked state shows no text.
    default: return {};
    }
}

QFont CharSelectModel::SelectAllItem::GetFont(int) const
{
    QFont font;
    font.setItalic(true);
    return font;
}

void CharSelectModel::SelectAllItem::OnCheckStateChanged(int state)
{
    TransferTreeItem* parent = GetParent();
    if (parent == nullptr)
        return;
    // The loop also visits this item itself, but that row already holds the new state, so
    // SetCheckState returns at once and does not recurse.
    for (int row = 0; row < parent->GetChildCount(); ++row)
        static_cast<TreeItem*>(parent->GetChild(row))->SetCheckState(state);
}

QVariant CharSelectModel::AccountItem::GetDisplayText() const
{
    return CharSelectModel::tr("Shared Items");
}

QVariant CharSelectModel::AccountItem::GetDetailText() const
{
    return CharSelectModel::tr("Storage, currencies, wardrobe ...",
        "In the select character stage, to the right of the 'Shared Items' selection");
}

QVariant CharSelectModel::AccountItem::GetToolTip() const
{
    return QStringLiteral("The following shared items will be transfered:") +
        ShardTransferChoices::GetSharedItemsText();
}

void CharSelectModel::AccountItem::OnCheckStateChanged(int state)
{
    // Any state other than Checked, including partially checked, turns the account transfer off.
    emit GetModel()->OnSetTransferAccountData(state == Qt::Checked);
}

QVariant CharSelectModel::CharacterTransferItem::GetDisplayText() const
{
    return m_character->GetName();
}

QVariant CharSelectModel::CharacterTransferItem::GetDetailText() const
{
    return CharSelectModel::tr("Last Played: %1").arg(GetModel()->GetLastPlayedText(m_character));
}

void CharSelectModel::CharacterTransferItem::OnCheckStateChanged(int state)
{
    // A partially checked state emits neither signal.
    if (state == Qt::Unchecked)
        emit GetModel()->OnUnSelectCharacter(m_character);
    else if (state == Qt::Checked)
        emit GetModel()->OnSelectCharacter(m_character);
}

CharSelectModel::CharSelectModel(ShardTransferConfig* config, QObject* parent)
    : TransferTreeModel(std::make_unique<TreeItem>(this), parent), m_config(config)
{
    // With no config, the tree is rebuilt only through OnSourceShardChanged. Both Ready and
    // Updated trigger a full rebuild, which drops the current selection.
    if (m_config != nullptr) {
        connect(m_config, &ShardTransferConfig::Ready, this, &CharSelectModel::ConfigReady);
        connect(m_config, &ShardTransferConfig::Updated, this, &CharSelectModel::ConfigReady);
    }
    Rebuild();
}

// Selections only reach the choices object through these connections, so anything ticked before
// this call is not forwarded.
void CharSelectModel::ConnectToChoices(ShardTransferChoices* choices)
{
    connect(this, &CharSelectModel::OnSetTransferAccountData, choices,
        &ShardTransferChoices::SetTransferAccountData);
    connect(this, &CharSelectModel::OnSelectCharacter, choices, &ShardTransferChoices::AddCharacter);
    connect(this, &CharSelectModel::OnUnSelectCharacter, choices, &ShardTransferChoices::RemoveCharacter);
}

QVariant CharSelectModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // Column 0 gives the name or label, column 1 the detail text, and the tooltip, font and check
    // state come from the same item.
    const TreeItem* item = ItemFor(index);
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0)
            return item->GetDisplayText();
        if (index.column() == 1)
            return item->GetDetailText();
        return {};
    case Qt::ToolTipRole: return item->GetToolTip();
    case Qt::FontRole: return item->GetFont(index.column());
    case Qt::CheckStateRole: return item->GetCheckState(index.column());
    default: return {};
    }
}

bool CharSelectModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool changed = false;
    // Only types 1 to 3 accept a tick. ReportTicks runs even when nothing changed, so the cost and
    // detail column are re-emitted on every call.
    if (index.isValid() && role == Qt::CheckStateRole) {
        TreeItem* item = ItemFor(index);
        const int type = item->GetType();
        if (type >= 1 && type <= 3) {
            item->SetCheckState(value.toInt());
            changed = true;
        }
    }
    ReportTicks();
    return changed;
}

// Only the root's direct children are scanned. For example, if three rows are checked and one of
// them does not count toward cost, CostUpdated reports 2.
void CharSelectModel::ReportTicks()
{
    const TransferTreeItem* root = GetRoot();
    int count = 0;
    for (int row = 0; row < root->GetChildCount(); ++row) {
        const auto* item = static_cast<const TreeItem*>(root->GetChild(row));
        if (item->GetStoredCheckState() == Qt::Checked && item->CountsTowardCost())
            ++count;
    }
    emit CostUpdated(count);
    const int rows = root->GetChildCount();
    // The whole detail column is refreshed because detail text may depend on what is ticked. The
    // check on rows skips an invalid range when the tree is empty.
    if (rows > 0)
        emit dataChanged(this->index(0, 1), this->index(rows - 1, 1));
}

void CharSelectModel::ClearTicks()
{
    const TransferTreeItem* root = GetRoot();
    bool cleared = false;
    for (int row = 0; row < root->GetChildCount(); ++row) {
        auto* item = static_cast<TreeItem*>(root->GetChild(row));
        if (item->GetStoredCheckState() != Qt::Unchecked) {
            item->SetCheckState(Qt::Unchecked); // "Select All" clears the rows after it too
            cleared = true;
        }
    }
    // If nothing was ticked, or the tree is empty, no signals are sent. Otherwise ReportTicks
    // follows and reports a cost of 0, since every row is now unchecked.
    if (!cleared)
        return;
    emit dataChanged(index(0, 0), index(root->GetChildCount() - 1, 0));
    ReportTicks();
}

Qt::ItemFlags CharSelectModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Only column 0 is user-checkable, so check edits from a view arrive at column 0.
    if (index.column() == 0)
        return Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    if (index.column() == 1)
        return Qt::ItemIsEnabled;
    return Qt::NoItemFlags;
}

void CharSelectModel::ConfigReady()
{
    Rebuild();
}

void CharSelectModel::OnSourceShardChanged(ShardInfo* world)
{
    m_currentShard = world;
    Rebuild();
}

void CharSelectModel::Rebuild()
{
    // The new rows start unticked: what the old ones had ticked leaves the
    // order (and the price) first, or the order would keep characters no
    // row shows ticked, and ticking one again would list it twice.
    ClearTicks();
    beginResetModel();
    // Without a current shard the new root has no children, and the view shows nothing. Select-all
    // is appended first, but SortChildren settles the final order by type. The account row appears
    // only when the shard has account data.
    auto root = std::make_unique<TreeItem>(this);
    if (m_currentShard != nullptr) {
        root->AppendChild(new SelectAllItem(this));
        if (m_currentShard->HasAccountData())
            root->AppendChild(new AccountItem(this));
        for (CharacterInfo* character : m_currentShard->GetCharacters())
            root->AppendChild(new CharacterTransferItem(character, this));
        root->SortChildren();
    }
    SetRoot(std::move(root));
    endResetModel();
}

/*
 * Implements the shared item tree and its Qt navigation. Each model index carries its item as the
 * internal pointer, and an invalid index stands for the root that m_root owns. index() steps from
 * a parent item down to a child, and parent() steps back up and finds the row by searching the
 * grandparent's child list.
 */
#include "transfer/TransferTreeModel.h"

#include "transfer/CharacterInfo.h"

#include <algorithm>

TransferTreeItem::~TransferTreeItem()
{
    // Each child's own destructor deletes its children, so deleting the root frees the whole tree.
    qDeleteAll(m_children);
}

void TransferTreeItem::AppendChild(TransferTreeItem* child)
{
    child->m_parent = this;
    m_children.append(child);
}

int TransferTreeItem::GetRow() const
{
    if (m_parent == nullptr)
        return 0;
    // This is a linear search of the parent's list, so each parent() call costs time in proportion
    // to the number of siblings.
    return static_cast<int>(m_parent->m_children.indexOf(const_cast<TransferTreeItem*>(this)));
}

void TransferTreeItem::SortChildrenBy(const Less& less)
{
    std::sort(m_children.begin(), m_children.end(), less);
}

TransferTreeModel::TransferTreeModel(std::unique_ptr<TransferTreeItem> root, QObject* parent)
    : QAbstractItemModel(parent), m_root(std::move(root))
{
}

TransferTreeModel::~TransferTreeModel() = default;

QModelIndex TransferTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex checks the row and column against rowCount and columnCount, so GetChild only
    // receives rows that exist.
    if (!hasIndex(row, column, parent))
        return {};
    TransferTreeItem* child = ItemAt(parent)->GetChild(row);
    // Both columns of a row carry the same item pointer; the column only tells the data which
    // field to show.
    return child != nullptr ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex TransferTreeModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    TransferTreeItem* parent = ItemAt(index)->GetParent();
    // Top-level items have the root as their parent, and the root has no index of its own, so they
    // report an invalid parent.
    if (parent == nullptr || parent == m_root.get())
        return {};
    return createIndex(parent->GetRow(), 0, parent);
}

int TransferTreeModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children, so a view does not show the subtree a second time under column
    // 1.
    if (parent.column() > 0)
        return 0;
    return ItemAt(parent)->GetChildCount();
}

int TransferTreeModel::columnCount(const QModelIndex&) const
{
    return 2;
}

QString TransferTreeModel::GetLastPlayedText(const CharacterInfo* character) const
{
    // The concrete subclass's class name is the translation context, so each derived model's texts
    // are looked up under its own name.
    return character->GetLastPlayedText(m_clock(), metaObject()->className());
}

TransferTreeItem* TransferTreeModel::ItemAt(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<TransferTreeItem*>(index.internalPointer()) : m_root.get();
}

void TransferTreeModel::SetRoot(std::unique_ptr<TransferTreeItem> root)
{
    m_root = std::move(root);
}

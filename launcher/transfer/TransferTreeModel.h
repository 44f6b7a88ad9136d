#pragma once
// What the transfer wizard's three item models share: a tree of items, each
// owning its children, and the QAbstractItemModel navigation over it (index,
// parent, row count, two columns), and the clock of the last-played texts.
// Each model derives its own item family from TransferTreeItem and replaces
// the whole tree inside a model reset. GUI thread only.

#include <QAbstractItemModel>
#include <QDateTime>
#include <QList>

#include <functional>
#include <memory>

class CharacterInfo;

class TransferTreeItem {
public:
    TransferTreeItem() = default;
    // Deletes the children.
    virtual ~TransferTreeItem();
    TransferTreeItem(const TransferTreeItem&) = delete;
    TransferTreeItem& operator=(const TransferTreeItem&) = delete;

    // Takes the child over and becomes its parent.
    void AppendChild(TransferTreeItem* child);
    // The child at `row`; null outside the children.
    TransferTreeItem* GetChild(int row) const { return m_children.value(row); }
    int GetChildCount() const { return m_children.size(); }
    // The index among the parent's children; 0 without a parent.
    int GetRow() const;
    TransferTreeItem* GetParent() const { return m_parent; }

protected:
    using Less = std::function<bool(const TransferTreeItem*, const TransferTreeItem*)>;
    // Orders the children by `less`, a strict weak ordering; items it holds
    // equal end in no defined order.
    void SortChildrenBy(const Less& less);

private:
    QList<TransferTreeItem*> m_children;
    TransferTreeItem* m_parent = nullptr;
};

class TransferTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // `root` is the model's own (empty) root item.
    TransferTreeModel(std::unique_ptr<TransferTreeItem> root, QObject* parent);
    ~TransferTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    // Invalid for a top-level item.
    QModelIndex parent(const QModelIndex& index) const override;
    // 0 below column 0; else the parent item's (or the root's) children.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;

    using Clock = std::function<QDateTime()>;
    // Replaces the source of "now" (the default reads the system clock).
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    // "Today", "Yesterday", "%n days ago" or the date, counted from the
    // character's last save to now, translated in the model's class context.
    QString GetLastPlayedText(const CharacterInfo* character) const;

protected:
    // The item an index carries; the root for an invalid index.
    TransferTreeItem* ItemAt(const QModelIndex& index) const;
    TransferTreeItem* GetRoot() const { return m_root.get(); }
    // Replaces the tree (the old one is deleted); call inside a model reset.
    void SetRoot(std::unique_ptr<TransferTreeItem> root);

private:
    std::unique_ptr<TransferTreeItem> m_root;
    Clock m_clock = &QDateTime::currentDateTime;
};

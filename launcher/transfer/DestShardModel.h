#pragma once
// The destination tree of the transfer wizard: for the chosen source world,
// a "Move To" and a "Copy To" category (both present once a source is set,
// even when empty) with the worlds its group's permissions reach, sorted by
// display name, each with the price of the current selection: the number of
// ticked entries times the permission's cost in the order's currency (tokens
// or points, as the connected choices pay). Category rows can be chosen by
// nothing.
//
// The order's destination is the world row the model last reported, and
// every price it reports is that row's: a new count or currency reprices
// that row, never whatever row is current. The choice goes, with the order's
// type, destination and price (none, none, 0), when a category row or no row
// becomes current (an arrow key or a click on a heading) and whenever the
// tree is rebuilt or its source changes, so the order never holds a world
// the tree does not show chosen.
//
// Does not own the configuration or its worlds; owns its item tree and the
// selection model the wizard puts on the tree view. Without a source world a
// rebuild keeps the last tree. Texts are translated in the context
// "DestShardModel". GUI thread only.

#include "transfer/ShardTransferChoices.h"
#include "transfer/TransferTreeModel.h"

#include <QHash>
#include <QString>
#include <QVariant>

class QItemSelectionModel;
class ServerGroupRef;
class ShardInfo;
class ShardTransferConfig;

class DestShardModel : public TransferTreeModel {
    Q_OBJECT
public:
    // An item of the tree; the root has type 0 and no texts.
    class TreeItem : public TransferTreeItem {
    public:
        explicit TreeItem(DestShardModel* model) : m_model(model) { }

        virtual QVariant GetText0() const { return {}; }
        virtual QVariant GetText1() const { return {}; }
        virtual int GetType() const { return 0; }
        // Different types by type; categories by name; worlds by display
        // name; anything else by address.
        virtual void SortChildren();

        DestShardModel* GetModel() const { return m_model; }

    private:
        DestShardModel* m_model;
    };

    // "Move To" or "Copy To" (type 1).
    class CategoryTreeItem : public TreeItem {
    public:
        CategoryTreeItem(const QString& name, DestShardModel* model) : TreeItem(model), m_name(name) { }
        QVariant GetText0() const override { return m_name; }
        int GetType() const override { return 1; }
        const QString& GetName() const { return m_name; }
        // One world item of `type` per destination, with the permission
        // that allows it.
        void AddShards(const QHash<ShardInfo*, ServerGroupRef*>& destinations, int type);

    private:
        QString m_name;
    };

    // A destination world: type 2 under "Move To", 3 under "Copy To".
    class ShardTreeItem : public TreeItem {
    public:
        ShardTreeItem(ShardInfo* world, ServerGroupRef* ref, int type, DestShardModel* model)
            : TreeItem(model), m_world(world), m_ref(ref), m_type(type)
        {
        }
        // The world's display name.
        QVariant GetText0() const override;
        // The price of the current selection, in the order's currency.
        QVariant GetText1() const override;
        int GetType() const override { return m_type; }
        ShardInfo* GetWorld() const { return m_world; }
        ServerGroupRef* GetRef() const { return m_ref; }
        // Ticked entries times the cost per entry in the order's currency.
        int GetPrice() const;

    private:
        ShardInfo* m_world;
        ServerGroupRef* m_ref;
        int m_type;
    };

    DestShardModel(ShardTransferConfig* config, QObject* parent);

    // Sends the chosen world, its price and the transfer type to the
    // choices, and prices in their currency from then on.
    void ConnectChoices(ShardTransferChoices* choices);
    // Whether prices are in tokens: as the connected choices pay; points
    // without choices.
    bool PayWithTokens() const;
    // The selection model the tree view must use; owned by this model.
    QItemSelectionModel* GetSelectionModel() const { return m_selectionModel; }
    // The number of ticked entries last reported.
    int GetCount() const { return m_count; }

    // count × cost per entry, held to the 32-bit range: a wrapped product
    // could show a huge price as free or negative.
    static int TotalCost(int count, int costPerEntry);

    // Display role only; a column past 1 reads "ERROR".
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // World rows selectable and enabled; category rows only enabled.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void OnDestShardChanged(ShardInfo* world);
    void OnFinalCostChanged(int cost);
    void OnTransferTypeChanged(ShardTransferChoices::TransferType type);

public slots:
    void OnSourceShardChanged(ShardInfo* source);
    // Stores the count, reports column 1 of the top-level rows changed and
    // reports the chosen world's new price, so the order's price follows at
    // once.
    void OnCostChanged(int count);
    // The payment currency changed (a balance arrived): the prices are
    // shown again and the chosen world's price is reported again, in it.
    void RefreshPrices();
    // For a world row: it becomes the choice, with OnTransferTypeChanged (2
    // move, 1 copy), OnDestShardChanged and OnFinalCostChanged. A category
    // row or no row: the choice, if any, goes (DropChoice).
    void OnCurrentSelectionChanged(const QModelIndex& current, const QModelIndex& previous);

private:
    // Drops the choice before the rows change, so the order loses it too.
    void Rebuild();
    // When a world is chosen: no choice any more, and the order is told so
    // (no type, no destination, price 0).
    void DropChoice();
    TreeItem* ItemFor(const QModelIndex& index) const { return static_cast<TreeItem*>(ItemAt(index)); }

    ShardTransferConfig* m_config;
    ShardInfo* m_sourceShard = nullptr;
    int m_count = 0;
    QItemSelectionModel* m_selectionModel;
    const ShardTransferChoices* m_choices = nullptr;
    // The world row the order holds (in the current tree), or none.
    const ShardTreeItem* m_chosen = nullptr;
};

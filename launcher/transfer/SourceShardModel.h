#pragma once
// The source-world list of the transfer wizard: one row per world of the
// configuration's world map on which the account has data, the worlds with
// more characters first, with the number of characters in column 1 and a
// tooltip table of the characters and when each was last played. Rebuilt on
// the configuration's Ready() and Updated(); every rebuild resets the model.
// The current row's world is reported through SelectedShardChanged; a
// rebuild clears the view's choice, so when a world had been reported it
// reports none (null), and the order, the character list and the
// destinations drop what hung on it.
//
// Does not own the configuration or its worlds; owns its item tree. "Now"
// for the last-played texts comes from a replaceable clock. Texts are
// translated in the context "SourceShardModel". GUI thread only.

#include "transfer/TransferTreeModel.h"

#include <QString>
#include <QVariant>

class ShardInfo;
class ShardTransferChoices;
class ShardTransferConfig;

class SourceShardModel : public TransferTreeModel {
    Q_OBJECT
public:
    // An item of the list; the root has type 0 and no texts.
    class TreeItem : public TransferTreeItem {
    public:
        explicit TreeItem(SourceShardModel* model) : m_model(model) { }

        virtual QVariant GetToolTip() const { return {}; }
        virtual QVariant GetText0() const { return {}; }
        virtual QVariant GetText1() const { return {}; }
        virtual int GetType() const { return 0; }
        // Different types by type; worlds with more characters first (equal
        // counts in no defined order).
        virtual void SortChildren();

        SourceShardModel* GetModel() const { return m_model; }

    private:
        SourceShardModel* m_model;
    };

    // One world (type 1).
    class ShardTreeItem : public TreeItem {
    public:
        ShardTreeItem(ShardInfo* world, SourceShardModel* model) : TreeItem(model), m_world(world) { }

        // The table of the world's characters with their last-played texts.
        QVariant GetToolTip() const override;
        // The world's display name.
        QVariant GetText0() const override;
        // "%n Character(s)"; none without characters.
        QVariant GetText1() const override;
        int GetType() const override { return 1; }
        ShardInfo* GetWorld() const { return m_world; }
        int GetCharacterCount() const;

    private:
        ShardInfo* m_world;
    };

    // Builds the list at once from what the configuration holds.
    SourceShardModel(ShardTransferConfig* config, QObject* parent);

    // Sends SelectedShardChanged to the choices' SetSourceShard.
    void ConnectChoices(ShardTransferChoices* choices);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void CostUpdated(int cost);
    void SelectedShardChanged(ShardInfo* world);

public slots:
    // Logs the configuration's dump at debug level and rebuilds.
    void ConfigReady();
    void CurrentSelectionChanged(const QModelIndex& current, const QModelIndex& previous);

private:
    void Rebuild();
    TreeItem* ItemFor(const QModelIndex& index) const { return static_cast<TreeItem*>(ItemAt(index)); }

    ShardTransferConfig* m_config;
    // The world last reported through SelectedShardChanged, or none.
    ShardInfo* m_selected = nullptr;
};

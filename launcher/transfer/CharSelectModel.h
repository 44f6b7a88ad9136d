#pragma once
// The character page of the transfer wizard: for the source world, a
// "Select All" row, a "Shared Items" row when the account has data there,
// and one row per character (by name, capital letters first), each with a
// check box in column 0. Ticks become selection signals for the transfer
// order and, after every setData, CostUpdated with the number of ticked
// characters. The ticks and the order stay one: every rebuild (the
// configuration's Ready() and Updated(), a new source world) starts with
// nothing ticked, and first clears the ticks it drops as ClearTicks does, so
// the order drops them too.
//
// Does not own the configuration, its worlds or their characters; owns its
// item tree. "Now" for the last-played texts comes from a replaceable clock.
// Texts are translated in the context "CharSelectModel". GUI thread only.

#include "transfer/TransferTreeModel.h"

#include <QFont>
#include <QString>
#include <QVariant>

class CharacterInfo;
class ShardInfo;
class ShardTransferChoices;
class ShardTransferConfig;

class CharSelectModel : public TransferTreeModel {
    Q_OBJECT
public:
    // An item of the list; the root has type 0.
    class TreeItem : public TransferTreeItem {
    public:
        explicit TreeItem(CharSelectModel* model) : m_model(model) { }

        virtual QVariant GetDisplayText() const;
        virtual QVariant GetDetailText() const { return {}; }
        virtual QFont GetFont(int column) const;
        virtual QVariant GetToolTip() const { return {}; }
        // Column 0: the check state; column 1: none; others: 0.
        virtual QVariant GetCheckState(int column) const;
        // Stores a state that differs and runs OnCheckStateChanged with it.
        virtual void SetCheckState(int state);
        virtual int GetType() const { return 0; }
        virtual bool CountsTowardCost() const { return false; }
        // By type; characters by name (UTF-16 code units), others unordered.
        virtual void SortChildren();
        virtual void OnCheckStateChanged(int) { }

        int GetStoredCheckState() const { return m_checkState; }
        CharSelectModel* GetModel() const { return m_model; }

    private:
        int m_checkState = Qt::Unchecked;
        CharSelectModel* m_model;
    };

    // "Select All" (type 1): ticks or clears every top-level row.
    class SelectAllItem : public TreeItem {
    public:
        using TreeItem::TreeItem;
        QVariant GetDisplayText() const override;
        QFont GetFont(int column) const override;
        int GetType() const override { return 1; }
        void OnCheckStateChanged(int state) override;
    };

    // "Shared Items" (type 2): the account's shared items go along.
    class AccountItem : public TreeItem {
    public:
        using TreeItem::TreeItem;
        QVariant GetDisplayText() const override;
        QVariant GetDetailText() const override;
        QVariant GetToolTip() const override;
        int GetType() const override { return 2; }
        void OnCheckStateChanged(int state) override;
    };

    // One character (type 3), counted in the price.
    class CharacterTransferItem : public TreeItem {
    public:
        CharacterTransferItem(CharacterInfo* character, CharSelectModel* model)
            : TreeItem(model), m_character(character)
        {
        }
        QVariant GetDisplayText() const override;
        // "Last Played: <when>".
        QVariant GetDetailText() const override;
        int GetType() const override { return 3; }
        bool CountsTowardCost() const override { return true; }
        void OnCheckStateChanged(int state) override;
        CharacterInfo* GetCharacter() const { return m_character; }

    private:
        CharacterInfo* m_character;
    };

    // Builds the (empty: no world yet) tree.
    CharSelectModel(ShardTransferConfig* config, QObject* parent);

    // Sends the ticks to the choices: the shared items, added and removed characters.
    void ConnectToChoices(ShardTransferChoices* choices);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // A tick on a valid row of type 1 to 3 for the check-state role (true);
    // anything else changes nothing (false). Either way CostUpdated follows,
    // and dataChanged over column 1 of the top-level rows.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Column 0 checkable and enabled; column 1 enabled; rows not selectable.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void CostUpdated(int count);
    void OnSetTransferAccountData(bool transferAccountData);
    void OnSelectCharacter(CharacterInfo* character);
    void OnUnSelectCharacter(CharacterInfo* character);

public slots:
    void ConfigReady();
    void OnSourceShardChanged(ShardInfo* world);
    // Clears every tick through the rows' own signals (the order loses the
    // characters and the shared items) and, when one was ticked, reports the
    // rows changed and the count as setData does.
    void ClearTicks();

private:
    void Rebuild();
    // CostUpdated with the ticked characters, and dataChanged over column 1.
    void ReportTicks();
    TreeItem* ItemFor(const QModelIndex& index) const { return static_cast<TreeItem*>(ItemAt(index)); }

    ShardTransferConfig* m_config;
    ShardInfo* m_currentShard = nullptr;
};

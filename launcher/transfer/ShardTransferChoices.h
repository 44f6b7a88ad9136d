#pragma once
// The transfer order the wizard builds while the player goes through its
// pages: move or copy, the source world, the characters and whether the
// account's shared items go along, the destination world and the price.
// After every change (each slot up to OnPointBalanceUpdate) it re-checks what
// is complete and emits, in this order: CharacterSelectionValid,
// SourceServerValid, DestServerValid, ReadyToTransfer, UpdatedActionString.
// Slots marked "if changed" do nothing at all for an equal value.
//
// It holds the worlds and characters without owning them (the configuration
// does). The payment currency belongs to the order: it starts in points and
// turns to transfer tokens when this order's balance holds tokens, so every
// price of one wizard (its texts, its readiness test and the destination
// tree's prices) is in that wizard's currency, whatever another wizard was
// told. Texts are translated in the context "ShardTransferChoices". GUI
// thread only.

#include <QList>
#include <QObject>
#include <QString>

class CharacterInfo;
class ShardInfo;

class ShardTransferChoices : public QObject {
    Q_OBJECT
public:
    enum TransferType : qint32 {
        NoTransfer = 0,
        Copy = 1,
        Move = 2
    };
    Q_ENUM(TransferType)

    explicit ShardTransferChoices(QObject* parent = nullptr);

    // True when this order's prices are token prices (its last balance held
    // tokens); false until a balance arrives.
    bool PayWithTokens() const { return m_payWithTokens; }
    // What "shared items" means, as an HTML list; always the source text, as
    // it was taken before any translator was installed.
    static const QString& GetSharedItemsText();

    // "FREE" for 0, else "%n NIMRA Point(s)" or, when paid with tokens,
    // "%n Transfer Token(s)".
    static QString GetCostText(int cost, bool payWithTokens);
    // The same in this order's currency.
    QString GetCostText(int cost) const { return GetCostText(cost, m_payWithTokens); }
    // "copy" for type 1, "move" for anything else.
    QString GetTransferTypeText() const;
    // "shared items" when they go along, then the character names, joined by ", ".
    QString GetItemsText() const;
    // "<type> <items> from <source> to <destination> for <cost>" ("???" for a
    // world not chosen yet).
    QString GetActionString() const;
    // The confirmation page: four definition lists (what, from, to, cost) in
    // the twelve-line page template. Names from the service are escaped.
    QString GetConfirmationHtml() const;
    // A type of 1 or 2, something to transfer, both worlds, and a balance in
    // the payment currency of at least the cost.
    bool IsReadyToTransfer() const;

    TransferType GetTransferType() const { return m_transferType; }
    bool GetTransferAccountData() const { return m_transferAccountData; }
    ShardInfo* GetSourceShard() const { return m_sourceShard; }
    ShardInfo* GetDestShard() const { return m_destShard; }
    int GetCost() const { return m_cost; }
    const QList<CharacterInfo*>& GetCharacters() const { return m_characters; }
    int GetPointBalance() const { return m_pointBalance; }
    int GetTokenBalance() const { return m_tokenBalance; }
    const QString& GetAccountEmail() const { return m_accountEmail; }

signals:
    void UpdatedActionString(QString summary, QString html);
    void ReadyToTransfer(bool ready);
    void SourceServerValid(bool valid);
    void CharacterSelectionValid(bool valid);
    void DestServerValid(bool valid);

public slots:
    // If changed.
    void SetTransferAccountData(bool transferAccountData);
    // If changed: clears the destination and the cost; the characters stay.
    void SetSourceShard(ShardInfo* source);
    // If changed.
    void SetDestShard(ShardInfo* destination);
    // If changed.
    void SetCost(int cost);
    // Appends, also a character already listed.
    void AddCharacter(CharacterInfo* character);
    // Removes every occurrence.
    void RemoveCharacter(CharacterInfo* character);
    // Clears the characters and the shared items.
    void ClearSourceSelections();
    // If changed.
    void SetTransferType(ShardTransferChoices::TransferType type);
    // Stores both balances, pays with tokens from now on exactly when
    // tokens > 0, and re-checks the order as every change does: readiness and
    // texts follow a balance that arrives after the order was made.
    void OnPointBalanceUpdate(int points, int tokens);
    void OnAccountEmailRecieved(QString email);

private:
    void Update();

    TransferType m_transferType = NoTransfer;
    bool m_transferAccountData = false;
    ShardInfo* m_sourceShard = nullptr;
    ShardInfo* m_destShard = nullptr;
    int m_cost = 0;
    QList<CharacterInfo*> m_characters;
    int m_pointBalance = 0;
    int m_tokenBalance = 0;
    bool m_payWithTokens = false;
    QString m_accountEmail;
};

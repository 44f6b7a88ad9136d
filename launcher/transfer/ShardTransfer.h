#pragma once
// The character-transfer wizard: a modal, frameless dialog whose pages follow
// TransferFlow's phases as the player logs in, chooses a subscription, a
// source world, characters and a destination, confirms, and orders the move
// or copy.
//
// The parent must be the main window: the wizard logs in through the
// GameClientStarter that is the parent's direct child, so a login made here
// is the launcher's login, and a player already logged in starts past the
// login page. The dialog owns the
// form, the flow, the transfer configuration, the three item models, the
// choices and the current request of each kind (a new one replaces and
// deletes the previous). Each wizard makes a new transfer service instance
// before its first request. Boxes go through Prompter, addresses through
// UrlOpener (http and https only); an empty password field sends nothing and
// reports a failed login. GUI thread only.
//
// The configuration, character and balance requests may go out together and
// their replies may come in any order (the character request waits for the
// configuration). The order sent is the order the player confirmed: when its
// terms (what, from, to, price) changed while the question was open, it is
// asked about again. After the confirmation the in-progress page waits for
// the transfer service's answer and thanks the player only once the order is
// queued; any failed request shows the error page, which has a Close button.

#include <QDialog>
#include <QModelIndex>
#include <QString>

class CharSelectModel;
class DestShardModel;
class GameClientStarter;
class GetAllCharactersRequest;
class GetPointBalanceRequest;
class MigrateRequest;
class ShardTransferChoices;
class ShardTransferConfig;
class SourceShardModel;
class TransferFlow;
class Ui_ShardTransfer;

class ShardTransfer : public QDialog {
    Q_OBJECT
public:
    explicit ShardTransfer(QWidget* parent);
    ~ShardTransfer() override;

    // For the wizard's own tests: the form and the flow.
    Ui_ShardTransfer* Form() const { return m_pUI; }
    TransferFlow* Flow() const { return m_pFlow; }
    ShardTransferChoices* Choices() const { return m_pChoices; }

private slots:
    void OnReceiveTransferConfiguration(QString xml);
    void LoginButtonClicked();
    void BuyPointsPressed();
    void OnTransferButtonPressed();
    void AuthenticationComplete(bool ok);
    void SubscriptionSelected();
    void SubscriptionListSelectionChanged();
    void UpdateActionString(QString summary, QString html);
    void OnPointBalanceUpdate(int points, int tokens);
    void OnMigrationQueued(bool queued);
    void OnDestinationTreeRefresh();
    void OnCharacterTreeRefresh();
    void OnSourceTreeRefresh();
    void OnSourceTreeNodeExpandRequest(QModelIndex index);
    void OnError(QString message);

public slots:
    // Enter in the password field logs in and keeps the dialog open; any
    // other accept closes it.
    void accept() override;

private:
    // The parent's GameClientStarter child; null without one.
    GameClientStarter* Starter() const;
    // The in-progress page: waiting for the service's answer (no Close
    // there; the window's own close button still works), or the order
    // queued (the thanks and Close).
    void ShowOrderQueued(bool queued);
    void PrepareLoginPage();
    void PrepareLinks();

    Ui_ShardTransfer* m_pUI;
    TransferFlow* m_pFlow;
    ShardTransferConfig* m_pConfig;
    DestShardModel* m_pDestModel;
    SourceShardModel* m_pSourceModel;
    CharSelectModel* m_pCharModel;
    ShardTransferChoices* m_pChoices;
    GetAllCharactersRequest* m_pCharacterRequest = nullptr;
    GetPointBalanceRequest* m_pBalanceRequest = nullptr;
    MigrateRequest* m_pMigrateRequest = nullptr;
};

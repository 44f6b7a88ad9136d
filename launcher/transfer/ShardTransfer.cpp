#include "transfer/ShardTransfer.h"

#include "core/Config.h"
#include "core/Prompter.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "forms/Ui_ShardTransfer.h"
#include "services/GameClientStarter.h"
#include "transfer/CharSelectModel.h"
#include "transfer/CharacterInfo.h"
#include "transfer/CorvaneTransferRequests.h"
#include "transfer/CorvaneTransferService.h"
#include "transfer/DestShardModel.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/ShardTransferConfig.h"
#include "transfer/SourceShardModel.h"
#include "transfer/TransferFlow.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>

namespace {
const QString kStoreUrlKey = QStringLiteral("ShardTransfer.StoreURL");
const QString kGuideUrlKey = QStringLiteral("ShardTransfer.GuideURL");

// What an order sends and costs: the question's words (type, what, from, to,
// price) and what goes to the service.
struct OrderTerms {
    QString action;
    ShardTransferChoices::TransferType type = ShardTransferChoices::NoTransfer;
    ShardInfo* source = nullptr;
    ShardInfo* destination = nullptr;
    QList<CharacterInfo*> characters;
    bool accountData = false;
    int cost = 0;
    bool tokens = false;
    bool operator==(const OrderTerms&) const = default;
};

OrderTerms TermsOf(const ShardTransferChoices& choices)
{
    return {choices.GetActionString(), choices.GetTransferType(), choices.GetSourceShard(),
        choices.GetDestShard(), choices.GetCharacters(), choices.GetTransferAccountData(), choices.GetCost(),
        choices.PayWithTokens()};
}

// Whose order it is: the login the pages were built for (account,
// subscription and the ticket that proves it).
struct OrderOwner {
    QString account;
    QString subscription;
    QString ticket;
    bool operator==(const OrderOwner&) const = default;
};

OrderOwner OwnerOf(const GameClientStarter* starter)
{
    if (starter == nullptr)
        return {};
    return {starter->m_strUserName, starter->m_strSubscriptionName, starter->m_strTicket};
}
} // namespace

ShardTransfer::ShardTransfer(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_pUI(new Ui_ShardTransfer),
      m_pFlow(new TransferFlow()),
      m_pConfig(new ShardTransferConfig()),
      m_pDestModel(nullptr),
      m_pSourceModel(nullptr),
      m_pCharModel(nullptr),
      m_pChoices(new ShardTransferChoices())
{
    m_pUI->setupUi(this);

    // The service address starts again from the configuration for each wizard.
    CorvaneTransferService::CreateInstance();
    auto* configRequest = new GetTransferConfigurationRequest(this);
    connect(configRequest, &GetTransferConfigurationRequest::ConfigurationReceived, this,
        &ShardTransfer::OnReceiveTransferConfiguration);
    connect(configRequest, &CorvaneTransferServiceRequest::AdmitFailure, this, &ShardTransfer::OnError);
    configRequest->SendRequest();

    m_pSourceModel = new SourceShardModel(m_pConfig, this);
    m_pUI->treeSource->setModel(m_pSourceModel);
    connect(m_pSourceModel, &QAbstractItemModel::modelReset, this, &ShardTransfer::OnSourceTreeRefresh);
    QItemSelectionModel* oldSourceSelection = m_pUI->treeSource->selectionModel();
    auto* sourceSelection = new QItemSelectionModel(m_pSourceModel, m_pSourceModel);
    m_pUI->treeSource->setSelectionModel(sourceSelection);
    delete oldSourceSelection;
    connect(sourceSelection, &QItemSelectionModel::currentChanged, m_pSourceModel,
        &SourceShardModel::CurrentSelectionChanged);
    // The row the order takes as its source is the row shown chosen: the
    // view may make a row current without selecting it (the first row when
    // the list gets the focus), and the order takes it all the same.
    connect(sourceSelection, &QItemSelectionModel::currentChanged, sourceSelection,
        [sourceSelection](const QModelIndex& current) {
            if (current.isValid())
                sourceSelection->select(
                    current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        });

    m_pCharModel = new CharSelectModel(m_pConfig, this);
    m_pUI->treeCharacters->setModel(m_pCharModel);
    connect(m_pCharModel, &QAbstractItemModel::modelReset, this, &ShardTransfer::OnCharacterTreeRefresh);
    connect(m_pSourceModel, &SourceShardModel::SelectedShardChanged, m_pCharModel,
        &CharSelectModel::OnSourceShardChanged);

    m_pDestModel = new DestShardModel(m_pConfig, this);
    m_pUI->treeDestination->setModel(m_pDestModel);
    connect(m_pSourceModel, &SourceShardModel::SelectedShardChanged, m_pDestModel,
        &DestShardModel::OnSourceShardChanged);
    connect(m_pCharModel, &CharSelectModel::CostUpdated, m_pDestModel, &DestShardModel::OnCostChanged);
    connect(m_pDestModel, &QAbstractItemModel::modelReset, this, &ShardTransfer::OnDestinationTreeRefresh);
    QItemSelectionModel* oldDestSelection = m_pUI->treeDestination->selectionModel();
    m_pUI->treeDestination->setSelectionModel(m_pDestModel->GetSelectionModel());
    if (oldDestSelection != m_pDestModel->GetSelectionModel())
        delete oldDestSelection;

    connect(m_pChoices, &ShardTransferChoices::UpdatedActionString, this, &ShardTransfer::UpdateActionString);
    m_pSourceModel->ConnectChoices(m_pChoices);
    m_pDestModel->ConnectChoices(m_pChoices);
    m_pCharModel->ConnectToChoices(m_pChoices);
    connect(m_pChoices, &ShardTransferChoices::SourceServerValid, m_pUI->btnSelectServer_Next,
        &QPushButton::setEnabled);
    connect(m_pChoices, &ShardTransferChoices::CharacterSelectionValid, m_pUI->btnSelectCharacters_Next,
        &QPushButton::setEnabled);
    connect(m_pChoices, &ShardTransferChoices::DestServerValid, m_pUI->btnSelectNewServer_Next,
        &QPushButton::setEnabled);

    connect(m_pUI->btnLogin, &QPushButton::clicked, this, &ShardTransfer::LoginButtonClicked);
    connect(m_pUI->btnSelectSub, &QPushButton::clicked, this, &ShardTransfer::SubscriptionSelected);
    connect(m_pFlow, &TransferFlow::PhaseChanged, m_pUI->transferFlow, &QStackedWidget::setCurrentIndex);
    connect(m_pFlow, &TransferFlow::TransferRequested, this, &ShardTransfer::OnTransferButtonPressed);
    connect(
        m_pUI->btnSelectServer_Next, &QPushButton::clicked, m_pFlow, &TransferFlow::OnRequestCharacterPhase);
    connect(m_pUI->btnSelectCharacters_Prev, &QPushButton::clicked, m_pFlow,
        &TransferFlow::OnRequestSourceServerPhase);
    connect(m_pUI->btnSelectCharacters_Prev, &QPushButton::clicked, m_pChoices,
        &ShardTransferChoices::ClearSourceSelections);
    // The list goes back with the order: ticks left on it would price the
    // next order for characters it does not hold.
    connect(
        m_pUI->btnSelectCharacters_Prev, &QPushButton::clicked, m_pCharModel, &CharSelectModel::ClearTicks);
    connect(m_pUI->btnSelectCharacters_Next, &QPushButton::clicked, m_pFlow,
        &TransferFlow::OnRequestDestServerPhase);
    connect(m_pUI->btnSelectNewServer_Prev, &QPushButton::clicked, m_pFlow,
        &TransferFlow::OnRequestCharacterPhase);
    connect(m_pUI->btnSelectNewServer_Next, &QPushButton::clicked, m_pFlow,
        &TransferFlow::OnRequestConfirmationPhase);
    connect(m_pUI->btnConfirm_Prev, &QPushButton::clicked, m_pFlow, &TransferFlow::OnRequestDestServerPhase);
    connect(m_pUI->btnConfirm_Next, &QPushButton::clicked, m_pFlow, &TransferFlow::OnRequestTransfer);
    // Service texts are shown as they are, never read as markup.
    m_pUI->lblError->setTextFormat(Qt::PlainText);
    m_pFlow->UpdatePhase();
    // The configuration request can fail while it is sent (no service
    // address), before the flow was wired to the pages: show the phase the
    // flow is in, not the login page.
    m_pUI->transferFlow->setCurrentIndex(m_pFlow->CurrentPhase());

    GameClientStarter* starter = Starter();
    if (starter != nullptr && starter->m_bAuthenticated)
        AuthenticationComplete(true);
    else
        PrepareLoginPage();

    m_pUI->btnConfirm_Next->setEnabled(false);
    connect(
        m_pChoices, &ShardTransferChoices::ReadyToTransfer, m_pUI->btnConfirm_Next, &QPushButton::setEnabled);
    PrepareLinks();
}

ShardTransfer::~ShardTransfer()
{
    // Requests and models first: they refer to the configuration and the
    // choices, which have no parent and go last.
    delete m_pMigrateRequest;
    delete m_pBalanceRequest;
    delete m_pCharacterRequest;
    delete m_pDestModel;
    delete m_pCharModel;
    delete m_pSourceModel;
    delete m_pUI;
    delete m_pFlow;
    delete m_pChoices;
    delete m_pConfig;
}

GameClientStarter* ShardTransfer::Starter() const
{
    QWidget* parent = parentWidget();
    return parent != nullptr ? parent->findChild<GameClientStarter*>(QString(), Qt::FindDirectChildrenOnly)
                             : nullptr;
}

void ShardTransfer::PrepareLoginPage()
{
    QComboBox* combo = m_pUI->comboUserName;
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) {
        style->setParent(combo);
        combo->setStyle(style);
    }
    combo->addItems(UserSettings::GetUserNames());
    combo->setInsertPolicy(QComboBox::InsertAtTop);
}

void ShardTransfer::PrepareLinks()
{
    if (Config::GetValue(kStoreUrlKey).isEmpty())
        m_pUI->btnBuyPoints_Conf->hide();

    // The address can come from the server's copy of the configuration: it is
    // escaped into the link, and a click goes through the URL opener, which
    // lets only web addresses through.
    const QString guide = Config::GetValue(kGuideUrlKey);
    if (guide.isEmpty()) {
        m_pUI->lblTransferGuide->hide();
        return;
    }
    m_pUI->lblTransferGuide->setText(tr("<a href=\"%1\"><span style=\" text-decoration: underline; "
                                        "color:#ffff00;\">Click to view character transfer guide</span></a>")
                                         .arg(guide.toHtmlEscaped()));
    m_pUI->lblTransferGuide->show();
    connect(m_pUI->lblTransferGuide, &QLabel::linkActivated, this, [](const QString& link) {
        // A refused address is logged by the opener; nothing else to do.
        (void)UrlOpener::Open(QUrl(link));
    });
}

void ShardTransfer::OnReceiveTransferConfiguration(QString xml)
{
    m_pConfig->FromXML(xml);
}

void ShardTransfer::LoginButtonClicked()
{
    GameClientStarter* starter = Starter();
    if (starter == nullptr)
        return;
    // One connection however often Login is pressed: one box per failed login.
    connect(starter, &GameClientStarter::AuthenticationComplete, this, &ShardTransfer::AuthenticationComplete,
        Qt::UniqueConnection);
    const QString password = m_pUI->txtPassword->text();
    if (password.isEmpty()) {
        // No password is made up for the player: the login fails here.
        AuthenticationComplete(false);
        return;
    }
    starter->StartClient_GLS(m_pUI->comboUserName->lineEdit()->text(), password);
}

void ShardTransfer::BuyPointsPressed()
{
    // A refused address is logged by the opener; nothing else to do.
    (void)UrlOpener::Open(QUrl(Config::GetValue(kStoreUrlKey)));
}

void ShardTransfer::OnTransferButtonPressed()
{
    // The question is modal and events run under it: a balance (which may
    // turn the price to tokens), a character list, a new page or a login may
    // arrive while it is open. What is sent is what the player confirmed: an
    // order whose terms changed is asked about again, and one that is no
    // longer ready, a wizard that left the confirmation, or a login begun or
    // ended meanwhile (another owner) sends nothing. The order's bytes are
    // made once, at the confirmation, and only those are sent.
    const int phase = m_pFlow->CurrentPhase();
    const OrderOwner owner = OwnerOf(Starter());
    GameClientStarter* starter = nullptr;
    for (;;) {
        const OrderTerms asked = TermsOf(*m_pChoices);
        Prompter::Box box;
        box.parent = this;
        box.icon = QMessageBox::Question;
        box.title = tr("World Transfer");
        box.text = tr("Are you sure you want to %1?").arg(asked.action);
        box.buttons = QMessageBox::Yes | QMessageBox::No;
        // The names of characters and worlds come from the service: as markup,
        // one could hide the destination and the price.
        box.textFormat = Qt::PlainText;
        const QMessageBox::StandardButton answer = Prompter::Current().ShowBox(box);
        starter = Starter();
        // Without a ticket there is no login the order could go with.
        if (answer != QMessageBox::Yes || starter == nullptr || owner.ticket.isEmpty() ||
            OwnerOf(starter) != owner || m_pFlow->CurrentPhase() != phase || !m_pChoices->IsReadyToTransfer())
            return;
        if (TermsOf(*m_pChoices) == asked)
            break;
    }
    // The in-progress page waits for the service: the order is in progress
    // only once the service has queued it.
    ShowOrderQueued(false);
    m_pFlow->SetTransferRequested();
    delete m_pMigrateRequest;
    m_pMigrateRequest = new MigrateRequest(m_pChoices, owner.subscription, owner.account, owner.ticket, this);
    connect(m_pMigrateRequest, &CorvaneTransferServiceRequest::AdmitFailure, this, &ShardTransfer::OnError);
    connect(m_pMigrateRequest, &MigrateRequest::MigrationQueued, this, &ShardTransfer::OnMigrationQueued);
    m_pMigrateRequest->SendRequest();
}

void ShardTransfer::ShowOrderQueued(bool queued)
{
    m_pUI->lblOrderWaiting->setVisible(!queued);
    m_pUI->lblThankYou->setVisible(queued);
    m_pUI->buttonBox->setEnabled(queued);
}

void ShardTransfer::AuthenticationComplete(bool ok)
{
    GameClientStarter* starter = Starter();
    if (!ok || starter == nullptr) {
        Prompter::Critical(this, tr("Failed to authenticate"),
            tr("The username and/or password provided is incorrect.  Please try again.\nUsername and "
               "password are case sensitive."),
            QMessageBox::Ok);
        m_pUI->txtPassword->clear();
        return;
    }
    m_pFlow->SetAuthenticated(true);
    m_pUI->treeSubscriptions->clear();
    // False only for a null tree, and the form always has one.
    (void)starter->PopulateSubscriptionWidget(m_pUI->treeSubscriptions);
    if (starter->m_bSubscriptionSelected) {
        SubscriptionSelected();
        return;
    }
    connect(starter, &GameClientStarter::SubscriptionSelected, m_pUI->btnSelectSub, &QPushButton::setEnabled,
        Qt::UniqueConnection);
    connect(m_pUI->treeSubscriptions, &QTreeWidget::itemSelectionChanged, this,
        &ShardTransfer::SubscriptionListSelectionChanged, Qt::UniqueConnection);
}

void ShardTransfer::SubscriptionSelected()
{
    GameClientStarter* starter = Starter();
    if (starter == nullptr || !starter->m_bSubscriptionSelected)
        return;
    m_pFlow->SetSubscriptionSelected(true);
    const QString subscription = starter->m_strSubscriptionName;

    delete m_pCharacterRequest;
    m_pCharacterRequest = new GetAllCharactersRequest(subscription, m_pConfig, this);
    connect(m_pCharacterRequest, &CorvaneTransferServiceRequest::AdmitFailure, this, &ShardTransfer::OnError);
    connect(m_pCharacterRequest, &GetAllCharactersRequest::CharacterDataReceived, m_pFlow,
        &TransferFlow::OnCharacterListReceived);
    connect(m_pCharacterRequest, &GetAllCharactersRequest::CharacterDataReceived, m_pSourceModel,
        &SourceShardModel::ConfigReady);
    m_pCharacterRequest->SendRequest();

    delete m_pBalanceRequest;
    m_pBalanceRequest = new GetPointBalanceRequest(subscription, this);
    connect(m_pBalanceRequest, &CorvaneTransferServiceRequest::AdmitFailure, this, &ShardTransfer::OnError);
    connect(m_pBalanceRequest, &GetPointBalanceRequest::PointBalanceReceived, this,
        &ShardTransfer::OnPointBalanceUpdate);
    connect(m_pBalanceRequest, &GetPointBalanceRequest::PointBalanceReceived, m_pChoices,
        &ShardTransferChoices::OnPointBalanceUpdate);
    // After the choices took the currency: the destinations' prices, and the
    // chosen one's in the order, follow it.
    connect(m_pBalanceRequest, &GetPointBalanceRequest::PointBalanceReceived, m_pDestModel,
        &DestShardModel::RefreshPrices);
    connect(m_pBalanceRequest, &GetPointBalanceRequest::AccountEmailReceived, m_pChoices,
        &ShardTransferChoices::OnAccountEmailRecieved);
    m_pBalanceRequest->SendRequest();
}

void ShardTransfer::SubscriptionListSelectionChanged()
{
    GameClientStarter* starter = Starter();
    QTreeWidgetItem* item = m_pUI->treeSubscriptions->currentItem();
    if (starter == nullptr || item == nullptr)
        return;
    if (starter->OnChooseSubscription(item->data(0, Qt::UserRole).toString()))
        m_pUI->btnSelectSub->setEnabled(true);
}

void ShardTransfer::UpdateActionString(QString summary, QString html)
{
    Q_UNUSED(summary); // the choices build both; the page shows the HTML
    widget_text::RichText(m_pUI->txtActionDescription, html);
}

void ShardTransfer::OnPointBalanceUpdate(int points, int tokens)
{
    if (tokens > 0)
        m_pUI->lblPoints->setText(tr("You have %n Transfer Token(s)", nullptr, tokens));
    else
        m_pUI->lblPoints->setText(tr("You have %n NIMRA Points(s)", nullptr, points));
}

void ShardTransfer::OnMigrationQueued(bool queued)
{
    if (queued) {
        ShowOrderQueued(true);
        m_pFlow->SetTransferRequested();
    } else {
        m_pFlow->SetFailed(); // the request's failure text follows
    }
}

void ShardTransfer::OnDestinationTreeRefresh()
{
    m_pUI->treeDestination->expandAll();
}

void ShardTransfer::OnCharacterTreeRefresh()
{
}

void ShardTransfer::OnSourceTreeRefresh()
{
}

void ShardTransfer::OnSourceTreeNodeExpandRequest(QModelIndex index)
{
    m_pUI->treeSource->collapseAll();
    m_pUI->treeSource->expand(index);
}

void ShardTransfer::OnError(QString message)
{
    m_pFlow->SetFailed();
    m_pUI->lblError->setText(message);
}

void ShardTransfer::accept()
{
    if (m_pUI->txtPassword->hasFocus()) {
        LoginButtonClicked();
        return;
    }
    QDialog::accept();
}

// The transfer wizard driven in-process with the real main window and its
// game services client against the test operator's login and transfer
// services over loopback. Boxes are answered by ScriptedPrompter, addresses
// recorded by UrlOpenerRecorder, requests read from the operator's journal,
// phases recorded from the flow's PhaseChanged.

#include "GameServicesFixture.h"
#include "LabelText.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "ShortRequestTimeouts.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/RequestBounds.h"
#include "core/UserSettings.h"
#include "forms/Ui_ShardTransfer.h"
#include "services/GameClientStarter.h"
#include "testsupport/JsonValue.h"
#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransfer.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/TransferFlow.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using testsupport::OperatorRequest;

namespace {

const std::string kTransferPath = "/CorvaneTransferService.svc";

// Two groups: East may move to West and copy to West; West may move to East.
const std::string kConfiguration =
    "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><transferconfiguration><servergroups>"
    "<servergroup name=\\\"East\\\"><servers><server name=\\\"east1\\\" display=\\\"East One\\\"/>"
    "<server name=\\\"east2\\\" display=\\\"East Two\\\"/></servers><perms><cantransferto>"
    "<servergroupref name=\\\"West\\\" pointcost=\\\"100\\\" tokencost=\\\"2\\\"/></cantransferto>"
    "<cancopyto><servergroupref name=\\\"West\\\" pointcost=\\\"250\\\"/></cancopyto></perms></servergroup>"
    "<servergroup name=\\\"West\\\"><servers><server name=\\\"west1\\\" display=\\\"West One\\\"/></servers>"
    "<perms><cantransferto><servergroupref name=\\\"East\\\" pointcost=\\\"100\\\"/></cantransferto></perms>"
    "</servergroup></servergroups></transferconfiguration>";

// Characters of "sub1" on two worlds.
const std::string kCharacters = R"({"sub1": [
    {"shard": "east1", "has_account_data": "true", "characters": [
        {"name": "Ada", "iid": "1001", "deleted": "false", "saved": "2026-03-01T10:00:00"},
        {"name": "Bo", "iid": "1002", "deleted": "false", "saved": "2026-03-02T10:00:00"}]},
    {"shard": "west1", "has_account_data": "false", "characters": [
        {"name": "Cy", "iid": "3001", "deleted": "false", "saved": "2026-03-03T10:00:00"}]}]})";

struct WizardScenario {
    // game.transfer's "configuration" (JSON-escaped).
    std::string configuration = kConfiguration;
    // game.transfer's "characters".
    std::string characters = kCharacters;
    // Members of game.transfer after "configuration" and "characters", each
    // starting with a comma.
    std::string transferExtra = R"(, "point_balance": {"points": "500", "tokens": "0"})";
    std::string transferFaults = "[]";
    // Members of the launcher configuration, each starting with a comma.
    // With "Activate.Account.BuyNow" on and a VIP token the subscription
    // lacks, a sole subscription is not chosen for the player, so the
    // subscription page waits for a choice.
    std::string launcherConfig = R"(, "ShardTransfer.ServiceURL": "{base}/CorvaneTransferService.svc",
        "Activate.Account.BuyNow": "true", "VIPTokenList": "VIPTOK")";
};

GameServicesScenario ServicesFor(const WizardScenario& wizard)
{
    GameServicesScenario scenario;
    scenario.accounts = R"([{"user": "player", "password": "secret", "tickets": ["TKT-FIRST", "TKT-SECOND"],
        "subscriptions": [{"name": "sub1", "description": "Subscription One"}]}])";
    scenario.launcherConfig = wizard.launcherConfig;
    scenario.extraRoutes = R"(, {"prefix": ")" + kTransferPath + R"(", "service": "transfer", "faults": )" +
        wizard.transferFaults + "}";
    scenario.gameExtra = R"(, "transfer": {"configuration": ")" + wizard.configuration +
        R"(", "characters": )" + wizard.characters + wizard.transferExtra + "}";
    return scenario;
}

class TransferWizard : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }

    void TearDown() override
    {
        m_dialog.reset();
        m_patcher.reset();
        m_services.reset();
    }

    // The operator, the main window and its client; no dialog yet.
    void Start(const WizardScenario& wizard = WizardScenario())
    {
        qRegisterMetaType<ShardInfo*>();
        qRegisterMetaType<CharacterInfo*>();
        m_services = std::make_unique<GameServicesFixture>(ServicesFor(wizard));
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        m_starter = m_patcher->m_pGameClientStarter;
    }

    // Opens the wizard on the main window, shown and active, and starts
    // recording its phases (the first one included).
    void Open()
    {
        m_dialog = std::make_unique<ShardTransfer>(m_patcher.get());
        m_phases = {m_dialog->Flow()->CurrentPhase()};
        QObject::connect(m_dialog->Flow(), &TransferFlow::PhaseChanged, m_dialog.get(),
            [this](int phase) { m_phases << phase; });
        m_dialog->show();
        QApplication::setActiveWindow(m_dialog.get());
    }

    Ui_ShardTransfer& Form() const { return *m_dialog->Form(); }
    int Page() const { return Form().transferFlow->currentIndex(); }

    bool WaitForPage(int page)
    {
        return WaitUntil([&] { return Page() == page; });
    }

    // Types the credentials and presses Enter in the password field.
    void EnterLogin(const QString& user, const QString& password)
    {
        Form().comboUserName->lineEdit()->setText(user);
        Form().txtPassword->setText(password);
        Form().txtPassword->setFocus();
        ASSERT_TRUE(Form().txtPassword->hasFocus());
        QTest::keyClick(Form().txtPassword, Qt::Key_Return);
    }

    // Logs in through the wizard and chooses the one subscription.
    void LoginAndChoose()
    {
        EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
        ASSERT_TRUE(WaitForPage(1));
        ASSERT_EQ(Form().treeSubscriptions->topLevelItemCount(), 1);
        Form().treeSubscriptions->setCurrentItem(Form().treeSubscriptions->topLevelItem(0));
        ASSERT_TRUE(Form().btnSelectSub->isEnabled());
        Form().btnSelectSub->click();
        ASSERT_TRUE(WaitForPage(3)) << "page " << Page();
    }

    // The service at its own address, "player" logged in, and the order of
    // ChooseUpToConfirmation on the confirmation page.
    void LogInUpToConfirmation()
    {
        WizardScenario scenario;
        scenario.launcherConfig = R"(, "ShardTransfer.ServiceURL": "{base}/CorvaneTransferService.svc")";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        Open();
        ASSERT_NO_FATAL_FAILURE(EnterLogin(QStringLiteral("player"), QStringLiteral("secret")));
        ASSERT_TRUE(WaitForPage(3)) << "page " << Page();
        ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    }

    // The row of `model` under `parent` whose column-0 text is `text`.
    static QModelIndex Row(
        const QAbstractItemModel* model, const QString& text, const QModelIndex& parent = {})
    {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            if (index.data().toString() == text)
                return index;
        }
        ADD_FAILURE() << "no row " << text.toStdString();
        return {};
    }

    // From page 3 to page 6: East One, `names` (Ada and Bo), moved to West
    // One. The point balance is waited for first unless `balanceFirst` is off.
    void ChooseUpToConfirmation(
        bool balanceFirst = true, const QStringList& names = {QStringLiteral("Ada"), QStringLiteral("Bo")})
    {
        if (balanceFirst) {
            ASSERT_NO_FATAL_FAILURE(WaitForBalance());
        }
        ASSERT_NO_FATAL_FAILURE(ChooseEastOne());
        ASSERT_NO_FATAL_FAILURE(TickAndChooseWestOne(names));
    }

    // The operator holds the balance reply (`balance`, its JSON) until
    // `release` exists; meanwhile the player, logged in through the main
    // window, goes on to the confirmation of East One's Ada and Bo moved to
    // West One, under `configuration`.
    void ConfirmWithTheBalanceHeld(
        const QString& release, const std::string& balance, const std::string& configuration = kConfiguration)
    {
        WizardScenario scenario;
        scenario.configuration = configuration;
        scenario.transferExtra = R"(, "point_balance": )" + balance;
        scenario.transferFaults = R"([{"action": "GetPointBalance", "hold_until": )" +
            testsupport::JsonValue::Quote(release.toStdString()) + "}]";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
        Open();
        ASSERT_TRUE(WaitForPage(3));
        ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation(false));
        ASSERT_TRUE(Form().lblPoints->text().isEmpty()) << "the balance is held back";
    }

    void WaitForBalance()
    {
        ASSERT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); })) << "no point balance";
    }

    // From page 3 to page 4 with East One as the source world.
    void ChooseEastOne()
    {
        QTreeView* source = Form().treeSource;
        source->selectionModel()->setCurrentIndex(
            Row(source->model(), QStringLiteral("East One")), QItemSelectionModel::ClearAndSelect);
        ASSERT_TRUE(Form().btnSelectServer_Next->isEnabled());
        Form().btnSelectServer_Next->click();
        ASSERT_EQ(Page(), 4);
    }

    // From page 4 to page 6: ticks the rows named, Next, the move to West One
    // (its price in m_price), Next.
    void TickAndChooseWestOne(const QStringList& names)
    {
        QAbstractItemModel* characters = Form().treeCharacters->model();
        for (const QString& name : names)
            ASSERT_TRUE(characters->setData(Row(characters, name), Qt::Checked, Qt::CheckStateRole));
        ASSERT_TRUE(Form().btnSelectCharacters_Next->isEnabled());
        Form().btnSelectCharacters_Next->click();
        ASSERT_EQ(Page(), 5);

        QTreeView* destination = Form().treeDestination;
        const QModelIndex move = destination->model()->index(0, 0);
        const QModelIndex west = Row(destination->model(), QStringLiteral("West One"), move);
        destination->selectionModel()->setCurrentIndex(west, QItemSelectionModel::ClearAndSelect);
        m_price = WestOnePrice();
        ASSERT_TRUE(Form().btnSelectNewServer_Next->isEnabled());
        Form().btnSelectNewServer_Next->click();
        ASSERT_EQ(Page(), 6);
    }

    // The price the destination tree shows for moving to West One.
    QString WestOnePrice() const
    {
        const QAbstractItemModel* model = Form().treeDestination->model();
        const QModelIndex west = Row(model, QStringLiteral("West One"), model->index(0, 0));
        return west.sibling(west.row(), 1).data().toString();
    }

    // Presses Confirm, answers `answer` and gives what the player read in the question.
    QString AskTheQuestion(QMessageBox::StandardButton answer)
    {
        m_prompter.AnswerNextBox(answer);
        const size_t before = m_prompter.Boxes().size();
        Form().btnConfirm_Next->click();
        if (m_prompter.Boxes().size() != before + 1)
            return QStringLiteral("<no question>");
        const Prompter::Box& box = m_prompter.Boxes().back();
        return ShownText(box.text, box.textFormat);
    }

    std::vector<OperatorRequest> TransferRequests() const
    {
        return GameServicesFixture::RequestsTo(m_services->Operator(), kTransferPath);
    }

    // The operation of each request to the transfer service, from its
    // SOAPAction header (a request answered by an injected fault was never
    // decoded).
    QStringList Operations() const
    {
        QStringList operations;
        for (const OperatorRequest& request : TransferRequests()) {
            QString action = QString::fromStdString(request.Header("SOAPAction").value_or(""));
            action.remove(QLatin1Char('"'));
            operations << action.section(QLatin1Char('/'), -1);
        }
        return operations;
    }

    bool WaitForRequests(int count)
    {
        return WaitUntil([&] { return int(TransferRequests().size()) >= count; });
    }

    // Logs in through the main window and chooses the subscription, so that
    // the wizard sends its three requests at once when it opens.
    void LogInBeforeTheWizard()
    {
        m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
        ASSERT_TRUE(WaitUntil([&] { return m_starter->m_bAuthenticated; }));
        ASSERT_TRUE(m_starter->OnChooseSubscription(QStringLiteral("sub1")));
    }

    // The error page's Close button is there and closes the dialog.
    void ExpectErrorPageCloses()
    {
        QPushButton* close = Form().buttonBoxError->button(QDialogButtonBox::Close);
        ASSERT_NE(close, nullptr);
        EXPECT_TRUE(close->isVisible());
        close->click();
        EXPECT_FALSE(m_dialog->isVisible());
        EXPECT_EQ(m_dialog->result(), QDialog::Rejected);
    }

    // The column-0 texts of the top rows of `tree`.
    static QStringList TopRows(const QTreeView* tree)
    {
        QStringList rows;
        for (int row = 0; row < tree->model()->rowCount(); ++row)
            rows << tree->model()->index(row, 0).data().toString();
        return rows;
    }

    ScriptedPrompter m_prompter;
    UrlOpenerRecorder m_opener;
    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    std::unique_ptr<ShardTransfer> m_dialog;
    GameClientStarter* m_starter = nullptr;
    QList<int> m_phases;
    QString m_price;
};

TEST_F(TransferWizard, FullWalkFromLoginToTheOrderedMove)
{
    Start();
    Open();
    EXPECT_EQ(Page(), 0);
    ASSERT_TRUE(WaitForRequests(1)) << "the configuration is asked for at once";

    ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
    EXPECT_TRUE(m_dialog->isVisible()) << "Enter in the password field logs in; the dialog stays";
    EXPECT_EQ(m_starter->m_strUserName, QStringLiteral("player")) << "the wizard's login is the launcher's";
    EXPECT_TRUE(m_starter->m_bAuthenticated);
    ASSERT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); }));
    EXPECT_EQ(Form().lblPoints->text(), QStringLiteral("You have 500 NIMRA Points(s)"));

    ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    EXPECT_EQ(m_price, QStringLiteral("200 NIMRA Point(s)")) << "two characters at 100 each";
    const QString confirmation = Form().txtActionDescription->toPlainText();
    EXPECT_TRUE(confirmation.contains(QStringLiteral("Ada"))) << confirmation.toStdString();
    EXPECT_TRUE(confirmation.contains(QStringLiteral("West One"))) << confirmation.toStdString();
    ASSERT_TRUE(Form().btnConfirm_Next->isEnabled());

    m_prompter.AnswerNextBox(QMessageBox::Yes);
    const QString action = m_dialog->Choices()->GetActionString();
    Form().btnConfirm_Next->click();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    const Prompter::Box& box = m_prompter.Boxes()[0];
    EXPECT_EQ(box.title, QStringLiteral("World Transfer"));
    EXPECT_EQ(box.text, QStringLiteral("Are you sure you want to %1?").arg(action));
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.defaultButton, QMessageBox::NoButton);
    EXPECT_EQ(Page(), 7);
    ASSERT_TRUE(WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }));

    EXPECT_EQ(m_phases, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    const QStringList operations = Operations();
    ASSERT_EQ(operations.size(), 4) << operations.join(',').toStdString();
    EXPECT_EQ(operations[0], QStringLiteral("GetTransferConfiguration"));
    QStringList middle = operations.mid(1, 2);
    middle.sort();
    EXPECT_EQ(middle, (QStringList{"GetAllCharacters", "GetPointBalance"})) << "in either order";
    EXPECT_EQ(operations[3], QStringLiteral("Migrate"));
    ASSERT_TRUE(WaitUntil([&] { return Form().lblThankYou->isVisible(); })) << "the order was queued";
    ASSERT_EQ(m_services->LoginRequests().size(), 1u);
    const testsupport::JsonValue order = TransferRequests()[3].decoded;
    EXPECT_EQ(order["ticket"].AsString(), "TKT-FIRST") << "the ticket of the LoginAccount reply";
    EXPECT_EQ(order["account"].AsString(), "player");
    EXPECT_EQ(order["subscription"].AsString(), "sub1");
    EXPECT_EQ(order["source"].AsString(), "east1");
    EXPECT_EQ(order["target"].AsString(), "west1");
    ASSERT_EQ(order["iids"].AsArray().size(), 2u);
    EXPECT_EQ(order["iids"][0].AsString(), "1001");
    EXPECT_EQ(order["iids"][1].AsString(), "1002");

    Form().buttonBox->button(QDialogButtonBox::Close)->click();
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
}

TEST_F(TransferWizard, TheMainWindowsTransferSlotRunsTheWizardModally)
{
    Start();
    int page = -1;
    bool frameless = false;
    m_prompter.HandleNextDialog([&](QDialog& dialog) {
        auto* wizard = qobject_cast<ShardTransfer*>(&dialog);
        if (wizard != nullptr) {
            page = wizard->Form()->transferFlow->currentIndex();
            frameless = wizard->windowFlags().testFlag(Qt::FramelessWindowHint);
        }
        return int(QDialog::Rejected);
    });
    m_patcher->ShowShardTransferDialog();
    EXPECT_EQ(m_prompter.DialogTitles(), QStringList{QStringLiteral("World Transfer")});
    EXPECT_EQ(page, 0);
    EXPECT_TRUE(frameless);
    EXPECT_TRUE(m_patcher->findChildren<ShardTransfer*>().isEmpty())
        << "the dialog is gone when exec returns";
}

TEST_F(TransferWizard, LoggedInThroughTheMainWindowStartsPastTheLogin)
{
    Start();
    m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return m_starter->m_bAuthenticated; }));
    Open();
    EXPECT_EQ(Page(), 1);
    EXPECT_EQ(Form().treeSubscriptions->topLevelItemCount(), 1);
    EXPECT_FALSE(Form().btnSelectSub->isEnabled());
    m_dialog.reset();

    // With a subscription already chosen: the initialising page, then the
    // source worlds once the characters arrive.
    ASSERT_TRUE(m_starter->OnChooseSubscription(QStringLiteral("sub1")));
    Open();
    EXPECT_EQ(Page(), 2);
    ASSERT_TRUE(WaitForPage(3));
    EXPECT_EQ(m_phases, (QList<int>{2, 3}));
    EXPECT_EQ(m_services->LoginRequests().size(), 1u) << "no second login";
    EXPECT_TRUE(m_prompter.Boxes().empty());
}

TEST_F(TransferWizard, RefusedPasswordShowsOneBoxPerLoginAndEmptiesTheField)
{
    Start();
    Open();
    const QString text = QStringLiteral(
        "The username and/or password provided is incorrect.  Please try again.\nUsername and password are "
        "case sensitive.");
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EnterLogin(QStringLiteral("player"), QStringLiteral("wrong"));
        ASSERT_TRUE(WaitUntil([&] { return m_prompter.Boxes().size() >= attempt; }));
        // Time for a second box, should one come.
        WaitUntil([&] { return m_prompter.Boxes().size() > attempt; }, 300);
        ASSERT_EQ(m_prompter.Boxes().size(), attempt) << "one box per failed login";
        const Prompter::Box& box = m_prompter.Boxes().back();
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.title, QStringLiteral("Failed to authenticate"));
        EXPECT_EQ(box.text, text);
        EXPECT_EQ(box.parent, m_dialog.get());
        EXPECT_TRUE(Form().txtPassword->text().isEmpty());
        EXPECT_EQ(Page(), 0);
        EXPECT_TRUE(m_dialog->isVisible());
    }
    EXPECT_EQ(m_services->LoginRequests().size(), 2u);
}

TEST_F(TransferWizard, EmptyPasswordSendsNothingAndFails)
{
    Start();
    Open();
    EnterLogin(QStringLiteral("player"), QString());
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Failed to authenticate"));
    WaitUntil([&] { return !m_services->LoginRequests().empty(); }, 300);
    EXPECT_TRUE(m_services->LoginRequests().empty()) << "no LoginAccount without a password";
    EXPECT_TRUE(m_starter->m_strPassword.isEmpty());
    EXPECT_EQ(Page(), 0);
}

TEST_F(TransferWizard, BalanceSentenceFollowsTheTokens)
{
    Start();
    Open();
    const struct {
        int points;
        int tokens;
        const char* text;
    } cases[] = {
        {5, 0, "You have 5 NIMRA Points(s)"},
        {0, 0, "You have 0 NIMRA Points(s)"},
        {0, 2, "You have 2 Transfer Token(s)"},
        {700, 1, "You have 1 Transfer Token(s)"},
        {9, -1, "You have 9 NIMRA Points(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(QMetaObject::invokeMethod(
            m_dialog.get(), "OnPointBalanceUpdate", Q_ARG(int, c.points), Q_ARG(int, c.tokens)));
        EXPECT_EQ(Form().lblPoints->text(), QString::fromUtf8(c.text));
    }
}

TEST_F(TransferWizard, TokenBalanceFromTheServiceShowsTokens)
{
    WizardScenario scenario;
    scenario.transferExtra = R"(, "point_balance": {"points": "5", "tokens": "2"})";
    Start(scenario);
    Open();
    ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
    ASSERT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); }));
    EXPECT_EQ(Form().lblPoints->text(), QStringLiteral("You have 2 Transfer Token(s)"));
}

TEST_F(TransferWizard, NoToTheQuestionStaysOnTheConfirmationAndSendsNothing)
{
    Start();
    Open();
    ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
    ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    m_prompter.AnswerNextBox(QMessageBox::No);
    Form().btnConfirm_Next->click();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(Page(), 6);
    WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }, 300);
    EXPECT_FALSE(Operations().contains(QStringLiteral("Migrate")));
    EXPECT_TRUE(Form().btnConfirm_Next->isEnabled()) << "the player may still confirm";
}

// Answers boxes as ScriptedPrompter does, after running `whileOpen` (the
// first box only) as the event loop runs under a real modal box.
class OpenQuestionPrompter : public ScriptedPrompter {
public:
    std::function<void()> whileOpen;
    QMessageBox::StandardButton ShowBox(const Box& box) override
    {
        if (whileOpen)
            std::exchange(whileOpen, nullptr)();
        return ScriptedPrompter::ShowBox(box);
    }
};

// A route free in points and 2 tokens a character, and a token balance that
// arrives while the question "... for FREE?" is open: the order now costs 4
// tokens, so Yes to the free order sends nothing and the question is asked
// again with the new price; only Yes to that one sends the order.
TEST_F(TransferWizard, ABalanceArrivingWhileTheQuestionIsOpenAsksAgainBeforeTheOrderIsSent)
{
    std::string freeInPoints = kConfiguration;
    const std::string paid = R"(pointcost=\"100\" tokencost=\"2\")";
    ASSERT_NE(freeInPoints.find(paid), std::string::npos);
    freeInPoints.replace(freeInPoints.find(paid), paid.size(), R"(pointcost=\"0\" tokencost=\"2\")");
    const QString asked =
        QStringLiteral("Are you sure you want to move Ada, Bo from East One to West One for %1?");
    for (const QMessageBox::StandardButton second : {QMessageBox::Yes, QMessageBox::No}) {
        SCOPED_TRACE(second == QMessageBox::Yes ? "Yes to the new price" : "No to the new price");
        const QTemporaryDir releaseDir;
        ASSERT_TRUE(releaseDir.isValid());
        const QString release = releaseDir.filePath(QStringLiteral("release-balance"));
        ASSERT_NO_FATAL_FAILURE(
            ConfirmWithTheBalanceHeld(release, R"({"points": "0", "tokens": "5"})", freeInPoints));
        EXPECT_EQ(m_price, QStringLiteral("FREE"));
        ASSERT_TRUE(Form().btnConfirm_Next->isEnabled()) << "free: ready before any balance";

        OpenQuestionPrompter prompter;
        prompter.whileOpen = [&] {
            EXPECT_TRUE(QFile(release).open(QIODevice::WriteOnly));
            EXPECT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); })) << "no balance";
        };
        prompter.AnswerNextBox(QMessageBox::Yes);
        prompter.AnswerNextBox(second);
        Form().btnConfirm_Next->click();

        ASSERT_EQ(prompter.Boxes().size(), 2u);
        EXPECT_EQ(ShownText(prompter.Boxes()[0].text, prompter.Boxes()[0].textFormat),
            asked.arg(QStringLiteral("FREE")));
        EXPECT_EQ(ShownText(prompter.Boxes()[1].text, prompter.Boxes()[1].textFormat),
            asked.arg(QStringLiteral("4 Transfer Token(s)")));
        if (second == QMessageBox::Yes) {
            EXPECT_EQ(Page(), 7);
            ASSERT_TRUE(WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }));
            EXPECT_EQ(Operations().count(QStringLiteral("Migrate")), 1);
        } else {
            EXPECT_EQ(Page(), 6);
            WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }, 300);
            EXPECT_FALSE(Operations().contains(QStringLiteral("Migrate"))) << "the free order was sent";
        }
        m_dialog.reset();
        m_patcher.reset();
        m_services.reset();
    }
}

// What goes to the service is the order the player said Yes to, also when
// the service redirects the order: the order (East One's Ada and Bo to West
// One) is confirmed and sent, the service answers with a redirect that it
// holds back; meanwhile a second login rebuilds the lists, which empties
// what was chosen on them. The order that follows the redirect must be the
// confirmed one, not what the wizard's choices hold by then.
TEST_F(TransferWizard, AnOrderFollowingARedirectIsTheOrderConfirmed)
{
    const QTemporaryDir releaseDir;
    ASSERT_TRUE(releaseDir.isValid());
    const QString release = releaseDir.filePath(QStringLiteral("release-migrate"));
    WizardScenario scenario;
    scenario.launcherConfig = R"(, "ShardTransfer.ServiceURL": "{base}/CorvaneTransferService.svc")";
    scenario.transferFaults = R"([{"action": "Migrate", "times": 1, "status": 307, "redirect": ")" +
        kTransferPath + R"(?again", "hold_until": )" + testsupport::JsonValue::Quote(release.toStdString()) +
        "}]";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    Open();
    ASSERT_NO_FATAL_FAILURE(EnterLogin(QStringLiteral("player"), QStringLiteral("secret")));
    ASSERT_TRUE(WaitForPage(3)) << "page " << Page();
    ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    EXPECT_EQ(AskTheQuestion(QMessageBox::Yes),
        QStringLiteral(
            "Are you sure you want to move Ada, Bo from East One to West One for 200 NIMRA Point(s)?"));
    ASSERT_TRUE(WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }));

    // While the service holds its redirect: a second login, another order on the pages.
    m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return Operations().count(QStringLiteral("GetAllCharacters")) == 2; }));
    QSignalSpy rebuilt(Form().treeSource->model(), &QAbstractItemModel::modelReset);
    WaitUntil([&] { return rebuilt.count() >= 5; }, 2000);
    EXPECT_EQ(Page(), 7) << "the order stays in progress";
    EXPECT_EQ(m_prompter.Boxes().size(), 1u) << "nothing else was confirmed";

    ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));
    ASSERT_TRUE(WaitUntil([&] { return Operations().count(QStringLiteral("Migrate")) == 2; }));
    std::vector<std::string> orders;
    for (const OperatorRequest& request : TransferRequests()) {
        if (QString::fromStdString(request.Header("SOAPAction").value_or(""))
                .contains(QLatin1String("Migrate")))
            orders.push_back(request.body);
    }
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1], orders[0]) << "the order confirmed was\n"
                                    << orders[0] << "\nthe order sent after the redirect\n"
                                    << orders[1];
}

// A second login while the question is open rebuilds the worlds and the
// characters and empties the order: Yes then sends nothing.
TEST_F(TransferWizard, ASecondLoginWhileTheQuestionIsOpenSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(LogInUpToConfirmation());
    OpenQuestionPrompter prompter;
    prompter.whileOpen = [&] {
        QSignalSpy rebuilt(Form().treeSource->model(), &QAbstractItemModel::modelReset);
        m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
        EXPECT_TRUE(WaitUntil([&] { return Operations().count(QStringLiteral("GetAllCharacters")) == 2; }));
        EXPECT_TRUE(WaitUntil([&] { return rebuilt.count() >= 5; }));
    };
    prompter.AnswerNextBox(QMessageBox::Yes);
    Form().btnConfirm_Next->click();
    EXPECT_EQ(prompter.Boxes().size(), 1u);
    WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }, 500);
    EXPECT_FALSE(Operations().contains(QStringLiteral("Migrate"))) << "an order was sent";
}

// A login that begins while the question is open (the shared client starts
// over: another account, no ticket, no subscription yet) and has not ended
// when the player answers Yes: the order the player confirmed belongs to
// the account and subscription the pages were built for, so either nothing
// is sent or the order goes with them.
TEST_F(TransferWizard, ALoginBegunWhileTheQuestionIsOpenDoesNotChangeWhoseOrderIsSent)
{
    ASSERT_NO_FATAL_FAILURE(LogInUpToConfirmation());
    OpenQuestionPrompter prompter;
    prompter.whileOpen = [&] {
        m_starter->StartClient_GLS(QStringLiteral("someone"), QStringLiteral("else"));
    };
    prompter.AnswerNextBox(QMessageBox::Yes);
    Form().btnConfirm_Next->click();
    WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }, 1000);
    for (const OperatorRequest& request : TransferRequests()) {
        if (!QString::fromStdString(request.Header("SOAPAction").value_or(""))
                 .contains(QLatin1String("Migrate")))
            continue;
        EXPECT_NE(request.body.find("<dat:Account>player</dat:Account>"), std::string::npos) << request.body;
        EXPECT_NE(request.body.find("<dat:Subscription>sub1</dat:Subscription>"), std::string::npos)
            << request.body;
        EXPECT_EQ(request.body.find("<dat:GlsTicket></dat:GlsTicket>"), std::string::npos) << request.body;
    }
    // The login's reply (a refusal) may still come with its box.
    WaitUntil([&] { return m_services->LoginRequests().size() == 2; }, 1000);
}

TEST_F(TransferWizard, FailuresLeadToTheErrorPageWithTheirMessage)
{
    const char* const kNoService = R"(, "Activate.Account.BuyNow": "true", "VIPTokenList": "VIPTOK")";
    const struct {
        const char* name;
        std::string transferExtra;
        std::string faults;
        std::string launcherConfig;
        bool confirm; // walk up to Yes before the failure
        const char* failedOperation; // empty: no request at all
    } cases[] = {
        {"HTTP 500 for the characters", WizardScenario().transferExtra,
            R"([{"delay_ms": 1, "times": 1}, {"status": 500}])", WizardScenario().launcherConfig, false,
            "GetAllCharacters"},
        {"HasError for the balance", R"(, "point_balance": {"has_error": "true", "points": "9"})", "[]",
            WizardScenario().launcherConfig, false, "GetPointBalance"},
        {"no service address", WizardScenario().transferExtra, "[]", kNoService, false, ""},
        {"HTTP 500 for the order", WizardScenario().transferExtra,
            R"([{"delay_ms": 1, "times": 3}, {"status": 500}])", WizardScenario().launcherConfig, true,
            "Migrate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        WizardScenario scenario;
        scenario.transferExtra = c.transferExtra;
        scenario.transferFaults = c.faults;
        scenario.launcherConfig = c.launcherConfig;
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        Open();
        if (std::string(c.failedOperation).empty()) {
            EXPECT_EQ(Page(), 8) << "the configuration request failed at once";
            EXPECT_EQ(Form().lblError->text(), QStringLiteral("Invalid URL []!"));
            WaitUntil([&] { return !TransferRequests().empty(); }, 300);
            EXPECT_TRUE(TransferRequests().empty());
            ExpectErrorPageCloses();
            continue;
        }
        EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
        ASSERT_TRUE(WaitForPage(1));
        Form().treeSubscriptions->setCurrentItem(Form().treeSubscriptions->topLevelItem(0));
        Form().btnSelectSub->click();
        if (c.confirm) {
            ASSERT_TRUE(WaitForPage(3));
            ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
            ASSERT_TRUE(WaitUntil([&] { return Form().btnConfirm_Next->isEnabled(); }));
            m_prompter.AnswerNextBox(QMessageBox::Yes);
            Form().btnConfirm_Next->click();
            EXPECT_EQ(Page(), 7);
        }
        ASSERT_TRUE(WaitForPage(8)) << "page " << Page();
        EXPECT_EQ(m_phases.last(), 8);
        if (c.confirm) {
            EXPECT_EQ(m_phases.mid(m_phases.size() - 2), (QList<int>{7, 8}));
        }
        EXPECT_FALSE(Form().lblError->text().isEmpty());
        EXPECT_NE(Form().lblError->text(), QStringLiteral("Error")) << "the failure's message is shown";
        EXPECT_EQ(Form().label->text(), QStringLiteral("There was an error:"));
        const QString failed = QString::fromUtf8(c.failedOperation);
        EXPECT_TRUE(WaitUntil([&] { return Operations().contains(failed); }))
            << "the journal names the request";
        // Page 8 cannot be left by the navigation; its Close button ends the dialog.
        Form().btnSelectServer_Next->click();
        EXPECT_EQ(Page(), 8);
        ExpectErrorPageCloses();
    }
}

TEST_F(TransferWizard, TheWorldsAreFilledWhicheverOfTheThreeRepliesComesLast)
{
    for (const char* delayed : {"GetTransferConfiguration", "GetAllCharacters", "GetPointBalance"}) {
        SCOPED_TRACE(delayed);
        TearDown();
        WizardScenario scenario;
        scenario.transferFaults = R"([{"action": ")" + std::string(delayed) + R"(", "delay_ms": 400}])";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
        Open();
        EXPECT_EQ(Page(), 2);
        ASSERT_TRUE(WaitForRequests(3)) << "the three requests go out together";
        ASSERT_TRUE(WaitForPage(3)) << "page " << Page() << ": " << Form().lblError->text().toStdString();
        EXPECT_EQ(TopRows(Form().treeSource), QStringList{"East One"})
            << "the worlds are there when the page shows";
        ASSERT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); }));
        EXPECT_EQ(Form().lblPoints->text(), QStringLiteral("You have 500 NIMRA Points(s)"));
        EXPECT_EQ(m_phases, (QList<int>{2, 3}));
        EXPECT_EQ(TransferRequests().size(), 3u) << "nothing had to be asked again";
        // The walk goes on from here.
        ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    }
}

TEST_F(TransferWizard, AConfigurationThatFailsOrIsMissingShowsTheErrorWithAWayOut)
{
    const char* const kEmptyReply =
        R"(, "raw": {"GetTransferConfiguration": "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetTransferConfigurationResponse xmlns=\"http://www.nimra.example/\"/></s:Body></s:Envelope>"})";
    const struct {
        const char* name;
        std::string transferExtra;
        std::string faults;
        const char* message; // the start of the error text
    } cases[] = {
        {"HTTP 500", "", R"([{"action": "GetTransferConfiguration", "delay_ms": 300, "status": 500}])",
            "Network request failed [HTTP Response Code:500]"},
        {"no configuration element", kEmptyReply,
            R"([{"action": "GetTransferConfiguration", "delay_ms": 300}])",
            "The transfer service sent no transfer configuration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        WizardScenario scenario;
        scenario.transferExtra += c.transferExtra;
        scenario.transferFaults = c.faults;
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
        Open();
        ASSERT_TRUE(WaitForPage(8)) << "page " << Page();
        EXPECT_TRUE(Form().lblError->text().startsWith(QString::fromLatin1(c.message)))
            << Form().lblError->text().toStdString();
        EXPECT_EQ(m_phases, (QList<int>{2, 8})) << "no empty world list on the way";
        ExpectErrorPageCloses();
    }
}

TEST_F(TransferWizard, TheOrderWaitsForTheServiceBeforeItSaysInProgress)
{
    const struct {
        const char* name;
        const char* migrate; // game.transfer's "migrate"
        bool queued;
    } cases[] = {
        {"accepted", R"({"queued": "true"})", true},
        {"refused", R"({"queued": "false"})", false},
        {"not answered", R"({"queued": null})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        WizardScenario scenario;
        scenario.transferExtra += R"(, "migrate": )" + std::string(c.migrate);
        scenario.transferFaults = R"([{"action": "Migrate", "delay_ms": 4000}])";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        Open();
        ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
        ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
        ASSERT_TRUE(WaitUntil([&] { return Form().btnConfirm_Next->isEnabled(); }));
        m_prompter.AnswerNextBox(QMessageBox::Yes);
        Form().btnConfirm_Next->click();

        // Until the service answers: waiting, no thanks, no Close there.
        QPushButton* close = Form().buttonBox->button(QDialogButtonBox::Close);
        for (const char* moment : {"at once", "with the order at the service"}) {
            SCOPED_TRACE(moment);
            EXPECT_EQ(Page(), 7);
            EXPECT_TRUE(Form().lblOrderWaiting->isVisible());
            EXPECT_FALSE(Form().lblThankYou->isVisible());
            EXPECT_FALSE(close->isEnabled());
            ASSERT_TRUE(WaitUntil([&] { return Operations().contains(QStringLiteral("Migrate")); }));
        }

        if (c.queued) {
            ASSERT_TRUE(WaitUntil([&] { return Form().lblThankYou->isVisible(); }));
            EXPECT_FALSE(Form().lblOrderWaiting->isVisible());
            EXPECT_EQ(Page(), 7);
            EXPECT_FALSE(m_phases.contains(8));
            ASSERT_TRUE(close->isEnabled());
            close->click();
            EXPECT_FALSE(m_dialog->isVisible());
            EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
        } else {
            ASSERT_TRUE(WaitForPage(8));
            EXPECT_EQ(Form().lblError->text(), QStringLiteral("Failed to queue transfer."));
            EXPECT_EQ(m_phases.mid(m_phases.size() - 2), (QList<int>{7, 8}));
            EXPECT_TRUE(Form().lblThankYou->isHidden()) << "the thanks were never shown";
            ExpectErrorPageCloses();
        }
    }
}

// An order the service takes and then never answers, or answers halfway and
// then stalls, ends like a failed order after the time-out without progress:
// the error page with the time-out's text, and a way out. Before, the player
// waited on page 7 for good, not knowing whether the order was queued.
TEST_F(TransferWizard, AStalledOrderEndsOnTheErrorPageAfterItsTimeOut)
{
    constexpr int kTimeoutMs = 1000;
    for (const char* fault : {R"("silent": true)", R"("stall_after": 40)"}) {
        SCOPED_TRACE(fault);
        TearDown();
        WizardScenario scenario;
        scenario.transferFaults = std::string(R"([{"action": "Migrate", )") + fault + "}]";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        const ShortRequestTimeouts timeouts(kTimeoutMs);
        Open();
        ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
        ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
        ASSERT_TRUE(WaitUntil([&] { return Form().btnConfirm_Next->isEnabled(); }));
        m_prompter.AnswerNextBox(QMessageBox::Yes);
        QElapsedTimer clock;
        clock.start();
        Form().btnConfirm_Next->click();
        EXPECT_EQ(Page(), 7);
        ASSERT_TRUE(WaitForPage(8)) << "page " << Page();
        EXPECT_LT(clock.elapsed(), 2 * kTimeoutMs + 3000);
        EXPECT_EQ(m_phases.mid(m_phases.size() - 2), (QList<int>{7, 8}));
        EXPECT_EQ(Form().lblError->text(),
            QStringLiteral("Network request failed [HTTP Response Code:%1] reason [%2][4]!")
                .arg(std::string(fault).find("stall_after") != std::string::npos ? QStringLiteral("200")
                                                                                 : QString(),
                    request_bounds::TimedOutText()));
        EXPECT_TRUE(Form().lblThankYou->isHidden());
        ExpectErrorPageCloses();
    }
}

TEST_F(TransferWizard, ASecondLoginReturnsToTheWorldsAndPreviousClearsTheCharacters)
{
    Start();
    Open();
    ASSERT_NO_FATAL_FAILURE(LoginAndChoose());
    QTreeView* source = Form().treeSource;
    source->selectionModel()->setCurrentIndex(
        Row(source->model(), QStringLiteral("East One")), QItemSelectionModel::ClearAndSelect);
    Form().btnSelectServer_Next->click();
    ASSERT_EQ(Page(), 4);
    QAbstractItemModel* characters = Form().treeCharacters->model();
    ASSERT_TRUE(characters->setData(Row(characters, QStringLiteral("Ada")), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(Form().btnSelectCharacters_Next->isEnabled());
    EXPECT_TRUE(m_dialog->Choices()->GetItemsText().contains(QStringLiteral("Ada")));

    Form().btnSelectCharacters_Prev->click();
    EXPECT_EQ(Page(), 3);
    EXPECT_TRUE(m_dialog->Choices()->GetItemsText().isEmpty()) << "Previous clears the chosen characters";
    EXPECT_FALSE(Form().btnSelectCharacters_Next->isEnabled());

    Form().btnSelectServer_Next->click();
    ASSERT_EQ(Page(), 4);
    // A second authentication result (a login through the main window).
    m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return m_services->LoginRequests().size() == 2; }));
    ASSERT_TRUE(WaitForPage(3));
    EXPECT_TRUE(m_prompter.Boxes().empty());
}

// Previous on the character page empties the order and the list together:
// what is ticked on the way back in is all that is priced, in the tree, on
// the confirmation page and in the question.
TEST_F(TransferWizard, AfterPreviousOnlyWhatIsTickedAgainIsPriced)
{
    const struct {
        const char* name;
        QStringList ticks; // on the second visit
        const char* price;
        bool affordable; // with 150 points
        QStringList iids; // of the order
    } cases[] = {
        {"shared items only", {"Shared Items"}, "FREE", true, {}},
        {"one character", {"Bo"}, "100 NIMRA Point(s)", true, {"1002"}},
        {"both again", {"Ada", "Bo"}, "200 NIMRA Point(s)", false, {"1001", "1002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        WizardScenario scenario;
        scenario.transferExtra = R"(, "point_balance": {"points": "150", "tokens": "0"})";
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
        Open();
        ASSERT_TRUE(WaitForPage(3));
        ASSERT_NO_FATAL_FAILURE(WaitForBalance());
        ASSERT_NO_FATAL_FAILURE(ChooseEastOne());
        QAbstractItemModel* characters = Form().treeCharacters->model();
        ASSERT_TRUE(characters->setData(characters->index(0, 0), Qt::Checked, Qt::CheckStateRole))
            << "Select All";
        Form().btnSelectCharacters_Prev->click();
        ASSERT_EQ(Page(), 3);
        EXPECT_TRUE(m_dialog->Choices()->GetCharacters().isEmpty());
        Form().btnSelectServer_Next->click();
        ASSERT_EQ(Page(), 4);
        for (int row = 0; row < characters->rowCount(); ++row)
            EXPECT_EQ(characters->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked))
                << "row " << row << " is ticked but not in the order";

        ASSERT_NO_FATAL_FAILURE(TickAndChooseWestOne(c.ticks));
        EXPECT_EQ(m_price, QString::fromLatin1(c.price));
        QStringList iids;
        for (const CharacterInfo* character : m_dialog->Choices()->GetCharacters())
            iids << character->GetIid();
        EXPECT_EQ(iids, c.iids);
        EXPECT_TRUE(Form().txtActionDescription->toPlainText().contains(QLatin1String(c.price)));
        EXPECT_EQ(Form().btnConfirm_Next->isEnabled(), c.affordable);
        if (c.affordable) {
            EXPECT_TRUE(AskTheQuestion(QMessageBox::No).endsWith(QStringLiteral(" for %1?").arg(c.price)));
        }
    }
}

// A balance that comes after the destination was chosen reprices the order
// at once: the tree, the confirmation page and the question agree, in the
// currency the balance brought, and Confirm follows what it affords.
TEST_F(TransferWizard, ALateBalanceRepricesTheWholeOrder)
{
    const QTemporaryDir releaseDir;
    ASSERT_TRUE(releaseDir.isValid());
    const QString release = releaseDir.filePath(QStringLiteral("release-balance"));
    ASSERT_NO_FATAL_FAILURE(ConfirmWithTheBalanceHeld(release, R"({"points": "500", "tokens": "5"})"));
    EXPECT_EQ(m_price, QStringLiteral("200 NIMRA Point(s)"));
    EXPECT_TRUE(Form().txtActionDescription->toPlainText().contains(QStringLiteral("200 NIMRA Point(s)")));
    EXPECT_FALSE(Form().btnConfirm_Next->isEnabled()) << "no balance yet";

    ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));
    ASSERT_TRUE(WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); }));
    EXPECT_EQ(Form().lblPoints->text(), QStringLiteral("You have 5 Transfer Token(s)"));
    EXPECT_EQ(WestOnePrice(), QStringLiteral("4 Transfer Token(s)")) << "two characters at 2 tokens";
    EXPECT_EQ(m_dialog->Choices()->GetCost(), 4);
    const QString page = Form().txtActionDescription->toPlainText();
    EXPECT_TRUE(page.contains(QStringLiteral("4 Transfer Token(s)"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("200"))) << page.toStdString();
    ASSERT_TRUE(Form().btnConfirm_Next->isEnabled()) << "5 tokens afford 4";
    EXPECT_EQ(AskTheQuestion(QMessageBox::No),
        QStringLiteral(
            "Are you sure you want to move Ada, Bo from East One to West One for 4 Transfer Token(s)?"));
}

// The walks' characters: two source worlds with account data (east1 with
// three characters, west1 with one); east2 has none, so it is only ever a
// destination.
const std::string kWalkCharacters = R"({"sub1": [
    {"shard": "east1", "has_account_data": "true", "characters": [
        {"name": "Ada", "iid": "1001", "deleted": "false", "saved": "2026-03-01T10:00:00"},
        {"name": "Bo", "iid": "1002", "deleted": "false", "saved": "2026-03-02T10:00:00"},
        {"name": "Di", "iid": "1004", "deleted": "false", "saved": "2026-03-04T10:00:00"}]},
    {"shard": "west1", "has_account_data": "true", "characters": [
        {"name": "Cy", "iid": "3001", "deleted": "false", "saved": "2026-03-03T10:00:00"}]}]})";

// The price of one character under kConfiguration, in points and in tokens,
// read off the configuration by hand (not by the code under test): East's
// worlds move to West at 100 points or 2 tokens and copy to it at 250 points
// (no token cost: 0); West's move to East's worlds at 100 points (0 tokens).
// Null for an order kConfiguration does not allow.
std::optional<std::pair<int, int>> PricePerCharacter(
    const QString& source, ShardTransferChoices::TransferType type, const QString& destination)
{
    const bool fromEast = source.startsWith(QLatin1String("east"));
    if (fromEast && destination == QLatin1String("west1"))
        return type == ShardTransferChoices::Move ? std::make_pair(100, 2) : std::make_pair(250, 0);
    if (source == QLatin1String("west1") && destination.startsWith(QLatin1String("east")) &&
        type == ShardTransferChoices::Move)
        return std::make_pair(100, 0);
    return std::nullopt;
}

// A price as the player reads it: "FREE", "%n NIMRA Point(s)" or "%n Transfer Token(s)".
QString PriceText(int cost, bool tokens)
{
    if (cost == 0)
        return QStringLiteral("FREE");
    return QStringLiteral("%1 %2").arg(cost).arg(
        tokens ? QLatin1String("Transfer Token(s)") : QLatin1String("NIMRA Point(s)"));
}

QString WorldNameOf(const QString& displayName)
{
    static const QHash<QString, QString> names = {{QStringLiteral("East One"), QStringLiteral("east1")},
        {QStringLiteral("East Two"), QStringLiteral("east2")},
        {QStringLiteral("West One"), QStringLiteral("west1")}};
    return names.value(displayName, QStringLiteral("?") + displayName);
}

// One wizard's random walk through pages 3 to 6: what the player did and
// what the test knows of the balance the service gave this wizard.
struct Walk {
    unsigned seed = 0;
    int points = 0; // the service's balance
    int tokens = 0;
    bool balanceArrived = false;
    std::vector<int> heldBalances; // requests whose release file is still to come
    bool secondLoginAllowed = false;
    QStringList steps; // what was done, for the report of a failing walk
};

class TransferWalk : public TransferWizard {
protected:
    // The file that lets the operator answer balance request `index`.
    QString ReleaseFile(int index) const
    {
        return m_releases.filePath(QStringLiteral("balance-%1").arg(index));
    }
    void Release(int index) const { QFile(ReleaseFile(index)).open(QIODevice::WriteOnly); }

    // A scenario whose first `holds` balance requests are each held until
    // their release file exists (numbered on from m_balanceRequests, so no
    // earlier operator's file lets one through), with the walks' characters.
    WizardScenario HeldBalances(int points, int tokens, int holds) const
    {
        WizardScenario scenario;
        scenario.characters = kWalkCharacters;
        scenario.transferExtra = QStringLiteral(R"(, "point_balance": {"points": "%1", "tokens": "%2"})")
                                     .arg(points)
                                     .arg(tokens)
                                     .toStdString();
        std::string faults = "[";
        for (int index = 0; index < holds; ++index) {
            faults += (index > 0 ? ", " : "") + std::string(R"({"action": "GetPointBalance", "times": 1, )") +
                R"("hold_until": )" +
                testsupport::JsonValue::Quote(ReleaseFile(m_balanceRequests + index).toStdString()) + "}";
        }
        scenario.transferFaults = faults + "]";
        // The sole subscription is chosen at each login, so each login (also
        // a second one) asks for the characters and the balance again.
        scenario.launcherConfig = R"(, "ShardTransfer.ServiceURL": "{base}/CorvaneTransferService.svc")";
        return scenario;
    }

    // The next balance request is answered at once or held until released.
    void NextBalance(Walk& walk, bool late)
    {
        if (late)
            walk.heldBalances.push_back(m_balanceRequests);
        else
            Release(m_balanceRequests);
        ++m_balanceRequests;
    }

    // What the wizard shows and what its order holds, against the order's
    // own rule: the cost is the price of one character for the order's
    // source, type and destination, in the currency of this wizard's balance,
    // times the characters ticked; the tree, the confirmation page and the
    // buttons agree with it. Each disagreement, as a sentence.
    QStringList Disagreements(const Walk& walk) const
    {
        QStringList problems;
        const ShardTransferChoices& order = *m_dialog->Choices();
        const bool tokens = walk.balanceArrived && walk.tokens > 0;
        const QString source =
            order.GetSourceShard() != nullptr ? order.GetSourceShard()->GetName() : QString();
        const QString destination =
            order.GetDestShard() != nullptr ? order.GetDestShard()->GetName() : QString();

        // The source row shown chosen is the order's source.
        QStringList shownSources;
        for (const QModelIndex& row : Form().treeSource->selectionModel()->selectedRows())
            shownSources << WorldNameOf(row.data().toString());
        if (shownSources != (source.isEmpty() ? QStringList() : QStringList{source}))
            problems << QStringLiteral("the source list shows %1 chosen, the order holds '%2'")
                            .arg(shownSources.join(QLatin1Char(',')), source);
        if (Form().btnSelectServer_Next->isEnabled() != !source.isEmpty())
            problems << QStringLiteral("the source page's Next is %1")
                            .arg(Form().btnSelectServer_Next->isEnabled() ? "enabled" : "disabled");

        // The ticks shown are the order's characters and shared items.
        const QAbstractItemModel* list = Form().treeCharacters->model();
        QStringList ticked;
        bool sharedTicked = false;
        for (int row = 1; row < list->rowCount(); ++row) {
            const QModelIndex index = list->index(row, 0);
            const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            if (index.data().toString() == QLatin1String("Shared Items"))
                sharedTicked = checked;
            else if (checked)
                ticked << index.data().toString();
        }
        QStringList ordered;
        for (const CharacterInfo* character : order.GetCharacters())
            ordered << character->GetName();
        ticked.sort();
        ordered.sort();
        if (ticked != ordered)
            problems << QStringLiteral("the list ticks %1, the order holds %2")
                            .arg(ticked.join(QLatin1Char(',')), ordered.join(QLatin1Char(',')));
        if (sharedTicked != order.GetTransferAccountData())
            problems << QStringLiteral("the shared items are ticked %1 but ordered %2")
                            .arg(sharedTicked)
                            .arg(order.GetTransferAccountData());
        const int count = int(ordered.size());

        // The destination row shown chosen is the order's destination.
        QStringList shownDestinations;
        for (const QModelIndex& row : Form().treeDestination->selectionModel()->selectedRows())
            shownDestinations << row.parent().data().toString() + QLatin1Char('/') +
                    WorldNameOf(row.data().toString());
        QStringList orderedDestination;
        if (!destination.isEmpty())
            orderedDestination << QLatin1String(order.GetTransferType() == ShardTransferChoices::Copy
                                          ? "Copy To/"
                                          : order.GetTransferType() == ShardTransferChoices::Move ? "Move To/"
                                                                                                  : "?/") +
                    destination;
        if (shownDestinations != orderedDestination)
            problems << QStringLiteral("the destination tree shows %1 chosen, the order holds %2")
                            .arg(shownDestinations.join(QLatin1Char(',')),
                                orderedDestination.join(QLatin1Char(',')));
        if (Form().btnSelectNewServer_Next->isEnabled() != !destination.isEmpty())
            problems << QStringLiteral("the destination page's Next is %1 with destination '%2'")
                            .arg(Form().btnSelectNewServer_Next->isEnabled() ? "enabled" : "disabled",
                                destination);

        // The cost, by the rule.
        int cost = 0;
        if (!destination.isEmpty()) {
            const auto price = PricePerCharacter(source, order.GetTransferType(), destination);
            if (!price)
                problems << QStringLiteral("the order %1 -> %2 is not allowed").arg(source, destination);
            else
                cost = (tokens ? price->second : price->first) * count;
        }
        if (order.GetCost() != cost)
            problems << QStringLiteral("the order costs %1, %2 character(s) there cost %3")
                            .arg(order.GetCost())
                            .arg(count)
                            .arg(cost);
        const QString costText = PriceText(cost, tokens);

        // Every price the tree shows, once it is the order's source's tree.
        const QAbstractItemModel* tree = Form().treeDestination->model();
        if (!source.isEmpty()) {
            for (int category = 0; category < tree->rowCount(); ++category) {
                const QModelIndex heading = tree->index(category, 0);
                const auto type = heading.data().toString() == QLatin1String("Copy To")
                    ? ShardTransferChoices::Copy
                    : ShardTransferChoices::Move;
                for (int row = 0; row < tree->rowCount(heading); ++row) {
                    const QModelIndex world = tree->index(row, 0, heading);
                    const auto price = PricePerCharacter(source, type, WorldNameOf(world.data().toString()));
                    const QString shown = world.sibling(row, 1).data().toString();
                    const QString wanted = price
                        ? PriceText((tokens ? price->second : price->first) * count, tokens)
                        : QString();
                    if (shown != wanted)
                        problems << QStringLiteral("the tree prices %1/%2 at '%3', not '%4'")
                                        .arg(heading.data().toString(), world.data().toString(), shown,
                                            wanted);
                }
            }
        }

        // The confirmation page names the destination and the cost.
        // (Before the order's first change the page is still empty.)
        const QString text = Form().txtActionDescription->toPlainText();
        const QStringList page = text.split(QLatin1Char('\n'));
        const int costLine = int(page.indexOf(QStringLiteral("COST:")));
        const int toLine = int(page.indexOf(QStringLiteral("TO WORLD:")));
        const QString pageCost = costLine >= 0 ? page.value(costLine + 1).trimmed() : QString();
        QString pageDestination = toLine >= 0 ? page.value(toLine + 1).trimmed() : QString();
        if (pageDestination == QLatin1String("COST:"))
            pageDestination.clear(); // an empty entry has no line of its own
        const bool untouched = text.trimmed().isEmpty() && destination.isEmpty() && cost == 0;
        if (!untouched && pageCost != costText)
            problems << QStringLiteral("the confirmation page says '%1', not '%2'").arg(pageCost, costText);
        if (!untouched &&
            (pageDestination.isEmpty() ? QString() : WorldNameOf(pageDestination)) != destination)
            problems << QStringLiteral("the confirmation page goes to '%1'").arg(pageDestination);

        // Confirm exactly when the order is whole and the balance pays it.
        const int balance = !walk.balanceArrived ? 0 : tokens ? walk.tokens : walk.points;
        const bool ready =
            !destination.isEmpty() && (count > 0 || order.GetTransferAccountData()) && balance >= cost;
        if (Form().btnConfirm_Next->isEnabled() != ready)
            problems << QStringLiteral("Confirm is %1 for %2 against a balance of %3")
                            .arg(Form().btnConfirm_Next->isEnabled() ? "enabled" : "disabled", costText)
                            .arg(balance);
        if (Form().btnSelectCharacters_Next->isEnabled() != (count > 0 || order.GetTransferAccountData()))
            problems << QStringLiteral("the character page's Next does not follow the order");
        return problems;
    }

    // Clicks the centre of the row, as the player does.
    static void Click(QTreeView* tree, const QModelIndex& index)
    {
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(index).center());
    }

    // Every row of the destination tree, headings and worlds.
    static QModelIndexList AllRows(const QAbstractItemModel* model)
    {
        QModelIndexList rows;
        for (int category = 0; category < model->rowCount(); ++category) {
            const QModelIndex heading = model->index(category, 0);
            rows << heading;
            for (int row = 0; row < model->rowCount(heading); ++row)
                rows << model->index(row, 0, heading);
        }
        return rows;
    }

    // One step the player may take on the page shown; its description.
    QString Step(Walk& walk, std::mt19937& random)
    {
        auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
        if (!walk.heldBalances.empty() && pick(8) == 0) {
            for (int index : walk.heldBalances)
                Release(index);
            walk.heldBalances.clear();
            if (!WaitUntil([&] { return !Form().lblPoints->text().isEmpty(); }))
                return QStringLiteral("balance released; it never came");
            walk.balanceArrived = true;
            return QStringLiteral("the balance arrives");
        }
        if (walk.secondLoginAllowed && pick(12) == 0) {
            walk.secondLoginAllowed = false;
            QSignalSpy rebuilt(Form().treeSource->model(), &QAbstractItemModel::modelReset);
            const size_t logins = m_services->LoginRequests().size();
            NextBalance(walk, true); // the second login's balance is held
            m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
            // Two worlds named twice each, and once at the reply's end.
            if (!WaitUntil(
                    [&] { return m_services->LoginRequests().size() == logins + 1 && rebuilt.count() >= 5; }))
                return QStringLiteral("second login; the lists were not rebuilt");
            return QStringLiteral("second login");
        }
        switch (Page()) {
        case 3: {
            QTreeView* sources = Form().treeSource;
            if (pick(2) == 0 || !Form().btnSelectServer_Next->isEnabled()) {
                const QModelIndex row = sources->model()->index(pick(sources->model()->rowCount()), 0);
                Click(sources, row);
                return QStringLiteral("click source ") + row.data().toString();
            }
            Form().btnSelectServer_Next->click();
            return QStringLiteral("Next to the characters");
        }
        case 4: {
            const int choice = pick(8);
            if (choice == 0) {
                Form().btnSelectCharacters_Prev->click();
                return QStringLiteral("Previous to the sources");
            }
            if (choice <= 2 && Form().btnSelectCharacters_Next->isEnabled()) {
                Form().btnSelectCharacters_Next->click();
                return QStringLiteral("Next to the destinations");
            }
            QAbstractItemModel* list = Form().treeCharacters->model();
            const QModelIndex row = list->index(pick(list->rowCount()), 0);
            const bool checked = row.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            const QString name = row.row() == 0 ? QStringLiteral("Select All") : row.data().toString();
            list->setData(row, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
            return (checked ? QStringLiteral("untick ") : QStringLiteral("tick ")) + name;
        }
        case 5: {
            QTreeView* tree = Form().treeDestination;
            const int choice = pick(10);
            if (choice == 0) {
                Form().btnSelectNewServer_Prev->click();
                return QStringLiteral("Previous to the characters");
            }
            if (choice <= 2 && Form().btnSelectNewServer_Next->isEnabled()) {
                Form().btnSelectNewServer_Next->click();
                return QStringLiteral("Next to the confirmation");
            }
            if (choice <= 5) {
                const QModelIndexList rows = AllRows(tree->model());
                const QModelIndex row = rows.value(pick(int(rows.size())));
                Click(tree, row);
                return QStringLiteral("click ") + row.data().toString();
            }
            static const struct {
                Qt::Key key;
                const char* name;
            } keys[] = {
                {Qt::Key_Up, "Up"}, {Qt::Key_Down, "Down"}, {Qt::Key_Home, "Home"}, {Qt::Key_End, "End"}};
            const auto& key = keys[pick(4)];
            tree->setFocus();
            QTest::keyClick(tree, key.key);
            return QStringLiteral("key %1 to %2")
                .arg(QLatin1String(key.name), tree->currentIndex().data().toString());
        }
        case 6: {
            if (pick(3) == 0 || !Form().btnConfirm_Next->isEnabled()) {
                Form().btnConfirm_Prev->click();
                return QStringLiteral("Previous to the destinations");
            }
            const QString question = AskTheQuestion(QMessageBox::No);
            m_lastQuestion = question;
            return QStringLiteral("Confirm, No");
        }
        default: return QStringLiteral("on page %1").arg(Page());
        }
    }

    // The transfer service's requests of this row: operation [fault].
    QString Journal() const
    {
        QStringList entries;
        for (const OperatorRequest& request : TransferRequests()) {
            QString action = QString::fromStdString(request.Header("SOAPAction").value_or(""));
            action.remove(QLatin1Char('"'));
            entries << action.section(QLatin1Char('/'), -1) +
                    (request.fault.empty() ? QString() : QStringLiteral(" [%1]").arg(request.fault.c_str()));
        }
        return entries.join(QStringLiteral(", "));
    }

    QTemporaryDir m_releases;
    int m_balanceRequests = 0;
    QString m_lastQuestion;
};

// Seeded random walks of the pages from the source to the confirmation, by
// clicks and arrow keys (headings included), ticks, Previous and Next, a
// balance that comes late and (in one row) a second login that rebuilds the
// lists: after every step the order's cost is the price of one character
// times the characters ticked, in this wizard's currency, and the tree, the
// confirmation page, the question and the buttons agree with it. Each row
// runs on its own operator; the rows run in order, so the points-only row
// follows wizards that were paid in tokens. A failing walk prints its seed
// and steps; ELD_TRANSFER_WALK_SEED replaces the base seed.
TEST_F(TransferWalk, RandomWalksPriceTheOrdersDestinationAfterEveryStep)
{
    const unsigned base = qEnvironmentVariableIsSet("ELD_TRANSFER_WALK_SEED")
        ? unsigned(qEnvironmentVariableIntValue("ELD_TRANSFER_WALK_SEED"))
        : 81u;
    constexpr int kWalks = 6;
    constexpr int kSteps = 30;
    const struct {
        const char* name;
        int points;
        int tokens;
        bool secondLogin;
    } rows[] = {
        {"150 points", 150, 0, false},
        {"5 tokens", 500, 5, false},
        {"a second wizard after a token balance: 300 points", 300, 0, false},
        {"a rebuild after a second login", 200, 3, true},
    };
    ASSERT_TRUE(m_releases.isValid());
    for (size_t r = 0; r < std::size(rows); ++r) {
        const auto& row = rows[r];
        SCOPED_TRACE(row.name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(HeldBalances(row.points, row.tokens, 2 * kWalks)));
        for (int w = 0; w < kWalks; ++w) {
            Walk walk;
            walk.seed = base * 1000 + unsigned(r * 100 + w);
            walk.points = row.points;
            walk.tokens = row.tokens;
            walk.secondLoginAllowed = row.secondLogin;
            std::mt19937 random(walk.seed);
            const bool late = std::uniform_int_distribution<int>(0, 1)(random) == 1;
            m_dialog.reset();
            m_starter->Reset(); // the wizard logs in itself, so it hears a second login
            Open();
            NextBalance(walk, late);
            ASSERT_NO_FATAL_FAILURE(EnterLogin(QStringLiteral("player"), QStringLiteral("secret")));
            ASSERT_TRUE(WaitForPage(3)) << "page " << Page();
            if (!late) {
                ASSERT_NO_FATAL_FAILURE(WaitForBalance());
                walk.balanceArrived = true;
            }
            walk.steps << (late ? QStringLiteral("balance held") : QStringLiteral("balance at once"));
            for (int step = 0; step < kSteps; ++step) {
                m_lastQuestion.clear();
                walk.steps << Step(walk, random);
                QStringList problems = Disagreements(walk);
                if (!m_lastQuestion.isEmpty()) {
                    const QString wanted = QStringLiteral(" for %1?")
                                               .arg(PriceText(m_dialog->Choices()->GetCost(),
                                                   walk.balanceArrived && walk.tokens > 0));
                    if (!m_lastQuestion.endsWith(wanted))
                        problems << QStringLiteral("the question asks '%1'").arg(m_lastQuestion);
                }
                if (!problems.isEmpty()) {
                    ADD_FAILURE() << "walk seed " << walk.seed << " (" << row.name << ", walk " << w
                                  << "), after step " << step + 1 << ":\n  "
                                  << problems.join("\n  ").toStdString()
                                  << "\nsteps: " << walk.steps.join("; ").toStdString()
                                  << "\nrequests: " << Journal().toStdString();
                    break;
                }
            }
            for (int index : walk.heldBalances)
                Release(index);
        }
    }
}

// A second login on the shared client asks for the characters again: each is
// still listed once, the list's ticks and the order are cleared together, and
// a character ticked again is ordered (and paid for) once.
TEST_F(TransferWizard, ASecondLoginListsEachCharacterOnce)
{
    WizardScenario scenario;
    // Without the VIP rule the sole subscription is chosen at each login, so
    // each login sends the character request again.
    scenario.launcherConfig = R"(, "ShardTransfer.ServiceURL": "{base}/CorvaneTransferService.svc")";
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    Open();
    EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitForPage(3)) << "page " << Page();
    ASSERT_NO_FATAL_FAILURE(WaitForBalance());
    ASSERT_NO_FATAL_FAILURE(ChooseEastOne());
    QAbstractItemModel* characters = Form().treeCharacters->model();
    ASSERT_TRUE(characters->setData(Row(characters, QStringLiteral("Ada")), Qt::Checked, Qt::CheckStateRole));
    ASSERT_EQ(m_dialog->Choices()->GetCharacters().size(), 1);

    // The reply rebuilds the source list once per world it names, twice, and
    // once more at its end.
    QSignalSpy rebuilt(Form().treeSource->model(), &QAbstractItemModel::modelReset);
    m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return Operations().count(QStringLiteral("GetAllCharacters")) == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return rebuilt.count() >= 5; })) << rebuilt.count();
    ASSERT_TRUE(WaitForPage(3));
    EXPECT_TRUE(m_dialog->Choices()->GetCharacters().isEmpty()) << "the untick reached the order";

    ASSERT_NO_FATAL_FAILURE(ChooseEastOne());
    EXPECT_EQ(TopRows(Form().treeCharacters), (QStringList{"Select All", "Shared Items", "Ada", "Bo"}));
    ASSERT_NO_FATAL_FAILURE(TickAndChooseWestOne({QStringLiteral("Select All")}));
    QStringList iids;
    for (const CharacterInfo* character : m_dialog->Choices()->GetCharacters())
        iids << character->GetIid();
    EXPECT_EQ(iids, (QStringList{"1001", "1002"}));
    EXPECT_EQ(m_price, QStringLiteral("200 NIMRA Point(s)"));
}

// A second login rebuilds the lists; what was chosen on the old ones is gone
// from the order too: choosing the same world again starts from nothing, the
// destination page offers no Next until a destination is chosen again, and
// then the order costs what the tree shows.
TEST_F(TransferWizard, ASecondLoginLeavesNothingChosenOnTheListsItRebuilds)
{
    ASSERT_NO_FATAL_FAILURE(LogInUpToConfirmation());
    ASSERT_EQ(m_price, QStringLiteral("200 NIMRA Point(s)"));

    QSignalSpy rebuilt(Form().treeSource->model(), &QAbstractItemModel::modelReset);
    m_starter->StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return Operations().count(QStringLiteral("GetAllCharacters")) == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return rebuilt.count() >= 5; })) << rebuilt.count();
    ASSERT_TRUE(WaitForPage(3));
    const ShardTransferChoices& order = *m_dialog->Choices();
    EXPECT_EQ(order.GetSourceShard(), nullptr);
    EXPECT_EQ(order.GetDestShard(), nullptr);
    EXPECT_EQ(order.GetCost(), 0);
    EXPECT_TRUE(Form().treeSource->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(Form().btnSelectServer_Next->isEnabled());

    ASSERT_NO_FATAL_FAILURE(ChooseEastOne());
    QAbstractItemModel* characters = Form().treeCharacters->model();
    for (const QString& name : {QStringLiteral("Ada"), QStringLiteral("Bo")})
        ASSERT_TRUE(characters->setData(Row(characters, name), Qt::Checked, Qt::CheckStateRole));
    Form().btnSelectCharacters_Next->click();
    ASSERT_EQ(Page(), 5);
    EXPECT_TRUE(Form().treeDestination->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(order.GetDestShard(), nullptr);
    EXPECT_FALSE(Form().btnSelectNewServer_Next->isEnabled()) << "no destination is shown chosen";
    EXPECT_FALSE(Form().btnConfirm_Next->isEnabled());

    QTreeView* destination = Form().treeDestination;
    destination->selectionModel()->setCurrentIndex(
        Row(destination->model(), QStringLiteral("West One"), destination->model()->index(0, 0)),
        QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(WestOnePrice(), QStringLiteral("200 NIMRA Point(s)"));
    EXPECT_EQ(order.GetCost(), 200);
    ASSERT_TRUE(Form().btnSelectNewServer_Next->isEnabled());
    Form().btnSelectNewServer_Next->click();
    EXPECT_TRUE(Form().txtActionDescription->toPlainText().contains(QStringLiteral("200 NIMRA Point(s)")));
    ASSERT_TRUE(Form().btnConfirm_Next->isEnabled());
    EXPECT_EQ(AskTheQuestion(QMessageBox::No),
        QStringLiteral(
            "Are you sure you want to move Ada, Bo from East One to West One for 200 NIMRA Point(s)?"));
}

// The currency is the wizard's own: after a wizard paid in tokens, the next
// one, for an account with points only, prices in points from its start,
// also while its balance request stalls.
TEST_F(TransferWizard, ASecondWizardAfterATokenBalancePricesInPoints)
{
    WizardScenario tokens;
    tokens.transferExtra = R"(, "point_balance": {"points": "500", "tokens": "5"})";
    ASSERT_NO_FATAL_FAILURE(Start(tokens));
    ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
    Open();
    ASSERT_TRUE(WaitForPage(3));
    ASSERT_NO_FATAL_FAILURE(ChooseUpToConfirmation());
    ASSERT_EQ(m_price, QStringLiteral("4 Transfer Token(s)"));
    TearDown();

    const QTemporaryDir releaseDir;
    ASSERT_TRUE(releaseDir.isValid());
    const QString release = releaseDir.filePath(QStringLiteral("release-balance"));
    ASSERT_NO_FATAL_FAILURE(ConfirmWithTheBalanceHeld(release, R"({"points": "500", "tokens": "0"})"));
    EXPECT_EQ(m_price, QStringLiteral("200 NIMRA Point(s)"));
    EXPECT_EQ(m_dialog->Choices()->GetCost(), 200);
    EXPECT_TRUE(Form().txtActionDescription->toPlainText().contains(QStringLiteral("200 NIMRA Point(s)")));
    EXPECT_FALSE(Form().btnConfirm_Next->isEnabled()) << "no balance yet";

    ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));
    ASSERT_NO_FATAL_FAILURE(WaitForBalance());
    EXPECT_EQ(Form().lblPoints->text(), QStringLiteral("You have 500 NIMRA Points(s)"));
    EXPECT_EQ(WestOnePrice(), QStringLiteral("200 NIMRA Point(s)"));
    ASSERT_TRUE(Form().btnConfirm_Next->isEnabled());
    EXPECT_EQ(AskTheQuestion(QMessageBox::No),
        QStringLiteral(
            "Are you sure you want to move Ada, Bo from East One to West One for 200 NIMRA Point(s)?"));
}

// Names and texts from the service are read as written, never as markup: a
// character's name cannot hide the destination and price from the question,
// nor a service's text the rest of the error.
TEST_F(TransferWizard, HostileNamesAndServiceTextsAreReadAsWritten)
{
    const std::string hostile = "<b>Ada</b><!--";
    WizardScenario scenario;
    scenario.characters.replace(
        scenario.characters.find(R"("Ada")"), 5, testsupport::JsonValue::Quote(hostile));
    ASSERT_NO_FATAL_FAILURE(Start(scenario));
    ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
    Open();
    ASSERT_TRUE(WaitForPage(3));
    ASSERT_NO_FATAL_FAILURE(
        ChooseUpToConfirmation(true, {QString::fromStdString(hostile), QStringLiteral("Bo")}));
    EXPECT_EQ(AskTheQuestion(QMessageBox::No),
        QStringLiteral("Are you sure you want to move <b>Ada</b><!--, Bo from East One to West One for 200 "
                       "NIMRA Point(s)?"));
    EXPECT_TRUE(Form().txtActionDescription->toPlainText().contains(QString::fromStdString(hostile)));

    TearDown();
    WizardScenario failing;
    failing.transferExtra += R"(, "characters_has_error": "<b>Oops</b><!-- hidden")";
    ASSERT_NO_FATAL_FAILURE(Start(failing));
    ASSERT_NO_FATAL_FAILURE(LogInBeforeTheWizard());
    Open();
    ASSERT_TRUE(WaitForPage(8)) << "page " << Page();
    EXPECT_EQ(LabelShownText(Form().lblError),
        QStringLiteral("FAILURE retreiving characters.  ERROR: <b>Oops</b><!-- hidden"));
}

TEST_F(TransferWizard, HelpOpensTheStoreThroughTheOpenerOnlyForWebAddresses)
{
    const struct {
        const char* name;
        const char* config; // the store entry, or empty for none
        bool shown;
        bool opened;
    } cases[] = {
        {"absent", "", false, false},
        {"https", R"(, "ShardTransfer.StoreURL": "https://store.example/points?a=1&b=2")", true, true},
        {"file", R"(, "ShardTransfer.StoreURL": "file:///etc/passwd")", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        WizardScenario scenario;
        scenario.launcherConfig += c.config;
        ASSERT_NO_FATAL_FAILURE(Start(scenario));
        UrlOpenerRecorder opener;
        Open();
        EXPECT_EQ(!Form().btnBuyPoints_Conf->isHidden(), c.shown);
        if (!c.shown)
            continue;
        Form().btnBuyPoints_Conf->click();
        if (c.opened) {
            ASSERT_EQ(opener.Opened().size(), 1);
            EXPECT_EQ(opener.Opened()[0], QUrl(QStringLiteral("https://store.example/points?a=1&b=2")));
        } else {
            EXPECT_TRUE(opener.Opened().isEmpty());
        }
    }
}

TEST_F(TransferWizard, GuideLinkIsEscapedAndOpenedThroughTheOpener)
{
    WizardScenario scenario;
    scenario.launcherConfig += R"(, "ShardTransfer.GuideURL": "https://guide.example/x\"y<z")";
    Start(scenario);
    Open();
    QLabel* guide = Form().lblTransferGuide;
    EXPECT_FALSE(guide->isHidden());
    EXPECT_FALSE(guide->openExternalLinks());
    EXPECT_TRUE(guide->text().startsWith(QStringLiteral("<a href=\"https://guide.example/x&quot;y&lt;z\">")))
        << guide->text().toStdString();
    EXPECT_TRUE(guide->text().contains(QStringLiteral("Click to view character transfer guide")));

    // The player reaches the link with the keyboard and activates it.
    guide->setFocus();
    QTest::keyClick(guide, Qt::Key_Tab);
    QTest::keyClick(guide, Qt::Key_Return);
    ASSERT_EQ(m_opener.Opened().size(), 1);
    EXPECT_EQ(m_opener.Opened()[0], QUrl(QStringLiteral("https://guide.example/x\"y<z")));

    // An empty entry hides the link; without one, the built-in guide shows.
    TearDown();
    WizardScenario empty;
    empty.launcherConfig += R"(, "ShardTransfer.GuideURL": "")";
    Start(empty);
    Open();
    EXPECT_TRUE(Form().lblTransferGuide->isHidden());
    TearDown();
    Start();
    Open();
    EXPECT_FALSE(Form().lblTransferGuide->isHidden());
    EXPECT_TRUE(Form().lblTransferGuide->text().contains(
        QStringLiteral("href=\"https://www.nimra.example/en/game/articles/nimra-world-transfer-guide\"")));
}

TEST_F(TransferWizard, AcceptLogsInFromThePasswordFieldAndClosesOtherwise)
{
    Start();
    Open();
    Form().comboUserName->lineEdit()->setText(QStringLiteral("player"));
    Form().txtPassword->setText(QStringLiteral("secret"));
    Form().txtPassword->setFocus();
    m_dialog->accept();
    EXPECT_TRUE(m_dialog->isVisible());
    ASSERT_TRUE(WaitForPage(1));
    EXPECT_EQ(m_services->LoginRequests().size(), 1u);

    Form().treeSubscriptions->setFocus();
    ASSERT_FALSE(Form().txtPassword->hasFocus());
    m_dialog->accept();
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    EXPECT_EQ(m_services->LoginRequests().size(), 1u);
}

// The phase rule: each step is an operation on the flow and the phase after
// it; PhaseChanged comes only when the phase changes.
TEST(TransferFlowRule, FlagsAndRequestsGiveThePhase)
{
    TestApplication();
    using Step = std::function<void(TransferFlow&)>;
    const Step authenticated = [](TransferFlow& f) { f.SetAuthenticated(true); };
    const Step loggedOut = [](TransferFlow& f) { f.SetAuthenticated(false); };
    const Step subscription = [](TransferFlow& f) { f.SetSubscriptionSelected(true); };
    const Step characters = [](TransferFlow& f) { f.OnCharacterListReceived(); };
    const Step toCharacters = [](TransferFlow& f) { f.OnRequestCharacterPhase(); };
    const Step toDestination = [](TransferFlow& f) { f.OnRequestDestServerPhase(); };
    const Step toConfirmation = [](TransferFlow& f) { f.OnRequestConfirmationPhase(); };
    const Step toSource = [](TransferFlow& f) { f.OnRequestSourceServerPhase(); };
    const Step requested = [](TransferFlow& f) { f.SetTransferRequested(); };
    const Step failed = [](TransferFlow& f) { f.SetFailed(); };
    const Step rule = [](TransferFlow& f) { f.UpdatePhase(); };
    const struct {
        const char* name;
        std::vector<std::pair<Step, int>> steps;
        QList<int> announced;
    } cases[] = {
        {"the walk",
            {{rule, 0}, {authenticated, 1}, {subscription, 2}, {characters, 3}, {toCharacters, 4},
                {toDestination, 5}, {toConfirmation, 6}, {requested, 7}},
            {0, 1, 2, 3, 4, 5, 6, 7}},
        {"subscription first", {{subscription, 0}, {authenticated, 2}}, {0, 2}},
        {"no change, no signal", {{rule, 0}, {rule, 0}, {loggedOut, 0}, {toConfirmation, 0}}, {0}},
        {"navigation needs the characters",
            {{authenticated, 1}, {toConfirmation, 1}, {subscription, 2}, {toDestination, 2}}, {1, 2}},
        {"a flag change returns to the worlds", {{characters, 3}, {toConfirmation, 6}, {authenticated, 3}},
            {3, 6, 3}},
        {"back and forth", {{characters, 3}, {toDestination, 5}, {toSource, 3}, {toCharacters, 4}},
            {3, 5, 3, 4}},
        {"the transfer page cannot be left",
            {{characters, 3}, {requested, 7}, {toSource, 7}, {authenticated, 7}}, {3, 7}},
        {"a failure wins",
            {{characters, 3}, {requested, 7}, {failed, 8}, {toConfirmation, 8}, {requested, 8}}, {3, 7, 8}},
        {"failed before anything", {{failed, 8}, {authenticated, 8}}, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferFlow flow;
        EXPECT_EQ(flow.CurrentPhase(), -1);
        QList<int> announced;
        QObject::connect(&flow, &TransferFlow::PhaseChanged, [&](int phase) { announced << phase; });
        for (size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].first(flow);
            EXPECT_EQ(flow.CurrentPhase(), c.steps[i].second) << "step " << i;
        }
        EXPECT_EQ(announced, c.announced);
    }
    TransferFlow flow;
    QSignalSpy transfer(&flow, &TransferFlow::TransferRequested);
    flow.OnRequestTransfer();
    EXPECT_EQ(transfer.count(), 1);
    EXPECT_EQ(flow.CurrentPhase(), -1) << "asking for the transfer changes no phase";
}

TEST_F(TransferWizard, LoginPageOffersTheStoredAccountsInAPlainStyle)
{
    Start();
    UserSettings::MakeAccountMostRecent(QStringLiteral("older"));
    UserSettings::MakeAccountMostRecent(QStringLiteral("player"));
    Open();
    QComboBox* combo = Form().comboUserName;
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("player"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("older"));
    EXPECT_EQ(combo->insertPolicy(), QComboBox::InsertAtTop);
    EXPECT_EQ(combo->style()->parent(), combo) << "the box owns its own style";
    EXPECT_EQ(combo->style()->objectName().toLower(), QStringLiteral("windows"));
}

} // namespace

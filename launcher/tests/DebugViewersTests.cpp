// The two developer viewers, shown offscreen: the configuration viewer with
// a fresh data-centre reply from the test operator, and the account viewer
// with a LoginAccount reply the operator sent.

#include "GameServicesFixture.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "forms/Ui_DbgViewers.h"
#include "services/DbgAccountViewer.h"
#include "services/DbgSettingsViewer.h"
#include "services/GameClientStarter.h"

#include <QDomDocument>
#include <QGridLayout>
#include <QHeaderView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>

namespace {

// The name is matched against the first column of top-level rows only. A second match is a
// non-fatal failure and the later row is returned; no match returns null.
QTreeWidgetItem* TopLevel(QTreeWidget* tree, const QString& name)
{
    QTreeWidgetItem* found = nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == name) {
            EXPECT_EQ(found, nullptr) << "two rows named " << name.toStdString();
            found = tree->topLevelItem(i);
        }
    }
    return found;
}

// A null parent returns null instead of crashing. A missing name also returns null, which the
// callers below then dereference.
QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& name)
{
    for (int i = 0; parent != nullptr && i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

// "name=value" of every child, sorted (the tree sorts its rows itself).
QStringList Children(QTreeWidgetItem* parent)
{
    QStringList rows;
    // A row with an empty value still gives "name=", as the token containers show below.
    for (int i = 0; parent != nullptr && i < parent->childCount(); ++i)
        rows << parent->child(i)->text(0) + QLatin1Char('=') + parent->child(i)->text(1);
    rows.sort();
    return rows;
}

// Every row, at any depth, is expanded.
bool AllExpanded(QTreeWidget* tree)
{
    // This is a breadth-first walk that stops at the first collapsed row. Rows without children
    // are checked the same way.
    QList<QTreeWidgetItem*> pending;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        pending << tree->topLevelItem(i);
    while (!pending.isEmpty()) {
        QTreeWidgetItem* item = pending.takeFirst();
        if (!item->isExpanded())
            return false;
        for (int i = 0; i < item->childCount(); ++i)
            pending << item->child(i);
    }
    return true;
}

// The layout checks shared by both dialogs. An ASSERT failing here returns only from this helper;
// the calling test goes on.
void ExpectForm(QDialog& dialog, const char* name, const char* treeName)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(dialog.objectName(), QString::fromLatin1(name));
    EXPECT_EQ(dialog.size(), QSize(548, 385));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Dialog"));
    EXPECT_TRUE(dialog.isSizeGripEnabled());
    EXPECT_FALSE(dialog.windowIcon().isNull());
    auto* grid = dialog.findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    auto* tree = dialog.findChild<QTreeWidget*>(QString::fromLatin1(treeName));
    ASSERT_NE(grid, nullptr);
    ASSERT_NE(tree, nullptr);
    int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
    // If the tree is not in the grid, indexOf gives -1 and the position stays at -1, -1, 0, 0, so
    // the check below fails.
    grid->getItemPosition(grid->indexOf(tree), &row, &column, &rowSpan, &columnSpan);
    // The tree must sit at row 0, column 0, spanning one row and two columns.
    EXPECT_EQ((std::vector<int>{row, column, rowSpan, columnSpan}), (std::vector<int>{0, 0, 1, 2}));
    EXPECT_EQ(tree->columnCount(), 2);
    EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(tree->headerItem()->text(1), QStringLiteral("Value"));
    EXPECT_EQ(tree->indentation(), 20);
    EXPECT_TRUE(tree->isSortingEnabled());
    EXPECT_TRUE(tree->wordWrap());
    EXPECT_TRUE(tree->header()->cascadingSectionResizes());
    EXPECT_EQ(tree->header()->defaultSectionSize(), 150);
}

class DebugViewers : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
};

// --- The configuration viewer --------------------------------------------------------------

TEST_F(DebugViewers, SettingsViewerShowsConfigurationAndDataCentre)
{
    // Alpha carries chat and login URLs; Nimra has only an order.
    GameServicesScenario scenario;
    // "Nimra" is also the configuration's default data centre: that world is bold.
    scenario.worlds = R"([{"name": "Alpha", "order": 1, "chat_server_url": "chat.example:2900",
        "login_server_url": "http://login.example:9000/"}, {"name": "Nimra", "order": 2}])";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    // The configuration row "Launcher Data Center" must show this address.
    const std::string url = services.Operator().Url(GameServicesFixture::kDataCenterPath);
    // The request count before showing, so the check after the reply counts only what the viewer
    // asked for.
    const size_t before = services.Operator().Journal().size();

    DbgSettingsViewer viewer;
    ExpectForm(viewer, "DbgSettingsViewer", "treeDataCenterInfo");
    QTreeWidget* tree = viewer.findChild<QTreeWidget*>(QStringLiteral("treeDataCenterInfo"));
    ASSERT_NE(tree, nullptr);
    viewer.show();
    // The fixed rows at once, the reply's rows when it arrives.
    QTreeWidgetItem* file = TopLevel(tree, Config::GetConfigFilePath());
    ASSERT_NE(file, nullptr);
    // The configuration file row is only a heading; its value column stays empty.
    EXPECT_TRUE(file->text(1).isEmpty());
    EXPECT_EQ(Children(file),
        (QStringList{QStringLiteral("Game Name=NIMRA"), QString::fromStdString("Launcher Data Center=" + url),
            QStringLiteral("World=Nimra")}));
    // The reply rows appear later than the fixed ones, so the test waits for the server row before
    // reading them.
    ASSERT_TRUE(WaitUntil([&] { return TopLevel(tree, QStringLiteral("GLS.DataCenterServer")) != nullptr; }));
    // Exactly two requests per show; a retry or a duplicate request would raise the count.
    EXPECT_EQ(services.Operator().Journal().size(), before + 2) << "GetDatacenters and the configuration";

    QTreeWidgetItem* server = TopLevel(tree, QStringLiteral("GLS.DataCenterServer"));
    // Four fixed rows plus one row per world; the case without worlds below sees just the four.
    EXPECT_EQ(server->childCount(), 6);
    const std::string base = services.Operator().Url("");
    EXPECT_EQ(Child(server, QStringLiteral("Game Name"))->text(1), QStringLiteral("Nimra"));
    EXPECT_EQ(Child(server, QStringLiteral("Auth Server"))->text(1).toStdString(),
        base + "/GLS.AuthServer/Service.asmx");
    EXPECT_EQ(Child(server, QStringLiteral("Launch Config Server"))->text(1).toStdString(),
        base + "/config/launcher.config");
    EXPECT_FALSE(Child(server, QStringLiteral("Patch Server"))->text(1).isEmpty());
    int worlds = 0;
    for (int i = 0; i < server->childCount(); ++i) {
        QTreeWidgetItem* world = server->child(i);
        // World rows are named "World " with a trailing space and hold the world's name as their
        // value.
        if (world->text(0) != QStringLiteral("World "))
            continue;
        ++worlds;
        SCOPED_TRACE(world->text(1).toStdString());
        const bool bold = world->text(1) == QStringLiteral("Nimra");
        // 75 is Qt 5's bold weight. Other worlds must keep the default font's weight in both
        // columns.
        EXPECT_EQ(world->font(0).weight(), bold ? 75 : QFont().weight());
        EXPECT_EQ(world->font(1).weight(), bold ? 75 : QFont().weight());
        EXPECT_EQ(world->childCount(), 3);
        EXPECT_FALSE(Child(world, QStringLiteral("Status Server"))->text(1).isEmpty());
        // Only Alpha has chat and login URLs in the scenario, so only its values are compared.
        if (!bold) {
            EXPECT_EQ(
                Child(world, QStringLiteral("Chat Server"))->text(1), QStringLiteral("chat.example:2900"));
            EXPECT_EQ(Child(world, QStringLiteral("Login Server"))->text(1),
                QStringLiteral("http://login.example:9000/"));
        }
    }
    EXPECT_EQ(worlds, 2);

    QTreeWidgetItem* values = TopLevel(tree, QStringLiteral("All Config Values"));
    ASSERT_NE(values, nullptr);
    QStringList expected;
    // The expected rows are built from Config itself, so this checks that the viewer mirrors every
    // value, not any particular one.
    for (auto it = Config::ValuesBegin(); it != Config::ValuesEnd(); ++it)
        expected << it.key() + QLatin1Char('=') + Config::GetValue(it.key());
    expected.sort();
    EXPECT_EQ(Children(values), expected);
    EXPECT_GT(values->childCount(), 3);
    QTreeWidgetItem* overrides = TopLevel(tree, QStringLiteral("Override Values"));
    ASSERT_NE(overrides, nullptr);
    // No override has been set yet at this point.
    EXPECT_EQ(overrides->childCount(), 0);
    EXPECT_TRUE(AllExpanded(tree));

    // A second show rebuilds: one set of reply rows, now with an override,
    // which "All Config Values" shows in place of the ordinary value.
    Config::SetValue(QStringLiteral("GameName"), QStringLiteral("OVERRIDDEN"), true);
    viewer.hide();
    viewer.show();
    ASSERT_TRUE(WaitUntil([&] { return TopLevel(tree, QStringLiteral("GLS.DataCenterServer")) != nullptr; }));
    // This waits the full 200 ms unconditionally, giving a duplicate reply time to arrive before
    // the rows are counted.
    WaitUntil([] { return false; }, 200); // a second reply section would come now
    // Four top-level rows: the file, the server, all values and overrides. A second reply section
    // would make five.
    EXPECT_EQ(tree->topLevelItemCount(), 4);
    // The override set as "GameName" is listed under the lowercase key.
    EXPECT_EQ(Children(TopLevel(tree, QStringLiteral("Override Values"))),
        QStringList{QStringLiteral("gamename=OVERRIDDEN")});
    EXPECT_TRUE(Children(TopLevel(tree, QStringLiteral("All Config Values")))
                    .contains(QStringLiteral("gamename=OVERRIDDEN")));
}

TEST_F(DebugViewers, SettingsViewerWithoutWorlds)
{
    GameServicesScenario scenario;
    scenario.worlds = "[]";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    DbgSettingsViewer viewer;
    viewer.show();
    QTreeWidget* tree = viewer.findChild<QTreeWidget*>(QStringLiteral("treeDataCenterInfo"));
    ASSERT_TRUE(WaitUntil([&] { return TopLevel(tree, QStringLiteral("GLS.DataCenterServer")) != nullptr; }));
    QTreeWidgetItem* server = TopLevel(tree, QStringLiteral("GLS.DataCenterServer"));
    // With an empty world list, only the four fixed server rows remain.
    EXPECT_EQ(Children(server).size(), 4);
    EXPECT_EQ(Child(server, QStringLiteral("World ")), nullptr);
}

// --- The account viewer (last: it fills once per process) ---------------------------------

const std::string kAccounts = R"([{"user": "player", "password": "secret", "tickets": ["TKT-view-1"],
    "subscriptions": [
        {"name": "other", "description": "Other game", "game": "OTHERGAME"},
        {"name": "gold", "description": "Gold Plan", "status": "Active", "expiration_date": "1/2/2031",
         "next_billing_date": "1/1/2031", "pending_cancel_date": "", "auto_renew": "TRUE",
         "billing_system_time": "12/14/2026", "additional_info": "info",
         "product_tokens": ["TOKEN_A", "TOKEN_B"], "customer_service_tokens": ["CS_1"]}]}])";

TEST_F(DebugViewers, AccountViewerShowsTicketAndThisGamesSubscriptions)
{
    GameServicesScenario scenario;
    scenario.accounts = kAccounts;
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    GameClientStarter starter;
    int authentications = 0;
    QObject::connect(
        &starter, &GameClientStarter::AuthenticationComplete, &starter, [&](bool) { ++authentications; });
    // The login goes through the real client starter, so the viewer below gets an actual
    // LoginAccount reply.
    starter.StartClient_GLS(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return authentications > 0; }));
    ASSERT_TRUE(starter.m_bAuthenticated);

    // This clears the once-per-process flag, so an earlier fill cannot leave this viewer empty.
    DbgAccountViewer::ClearFilledForTest();
    DbgAccountViewer viewer;
    ExpectForm(viewer, "DbgAccountViewer", "treeAccountInfo");
    QTreeWidget* tree = viewer.findChild<QTreeWidget*>(QStringLiteral("treeAccountInfo"));
    ASSERT_NE(tree, nullptr);
    // The reply is injected; the viewer does not log in itself.
    viewer.SetReplyForTest(starter.m_domReply);
    viewer.show();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(TopLevel(tree, QStringLiteral("Ticket"))->text(1), QStringLiteral("TKT-view-1"));
    QTreeWidgetItem* subscriptions = TopLevel(tree, QStringLiteral("Subscriptions"));
    ASSERT_NE(subscriptions, nullptr);
    // The "other" subscription belongs to game OTHERGAME and is dropped.
    ASSERT_EQ(subscriptions->childCount(), 1) << "only this game's subscription";
    QTreeWidgetItem* gold = subscriptions->child(0);
    EXPECT_EQ(gold->text(0), QStringLiteral("GameSubscription"));
    // "gold" names no game in the scenario, yet its Game row reads NIMRA. The token containers
    // have empty values; their tokens are children with empty names.
    EXPECT_EQ(Children(gold),
        (QStringList{QStringLiteral("AdditionalInfo=info"), QStringLiteral("AutoRenew=TRUE"),
            QStringLiteral("BillingSystemTime=12/14/2026"), QStringLiteral("CustomerServiceTokens="),
            QStringLiteral("Description=Gold Plan"), QStringLiteral("ExpirationDate=1/2/2031"),
            QStringLiteral("Game=NIMRA"), QStringLiteral("Name=gold"),
            QStringLiteral("NextBillingDate=1/1/2031"), QStringLiteral("PendingCancelDate="),
            QStringLiteral("ProductTokens="), QStringLiteral("Status=Active")}));
    EXPECT_EQ(Children(Child(gold, QStringLiteral("ProductTokens"))),
        (QStringList{QStringLiteral("=TOKEN_A"), QStringLiteral("=TOKEN_B")}));
    EXPECT_EQ(
        Children(Child(gold, QStringLiteral("CustomerServiceTokens"))), QStringList{QStringLiteral("=CS_1")});
    EXPECT_TRUE(AllExpanded(tree));

    // Filled once per process: a second show, of this or another instance,
    // changes nothing.
    viewer.hide();
    // With an empty document, a refill would lose the ticket; it is still there below.
    viewer.SetReplyForTest(QDomDocument());
    viewer.show();
    EXPECT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(TopLevel(tree, QStringLiteral("Ticket"))->text(1), QStringLiteral("TKT-view-1"));
    DbgAccountViewer other;
    other.SetReplyForTest(starter.m_domReply);
    other.show();
    // Another instance shows no rows at all, since the flag is per process, not per instance.
    EXPECT_EQ(other.findChild<QTreeWidget*>(QStringLiteral("treeAccountInfo"))->topLevelItemCount(), 0);
}

// Last in the program, by a direct show: the assertion's quit request
// outlives the case.
TEST(DebugViewersAssertions, ReplyWithoutTicket)
{
    TestApplication();
    GameServicesFixture services;
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    ScriptedPrompter prompter;
    QDomDocument reply;
    // A LoginAccountResult with subscriptions but no Ticket element.
    ASSERT_TRUE(reply.setContent(QStringLiteral(
        "<soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><LoginAccountResponse>"
        "<LoginAccountResult><Subscriptions/></LoginAccountResult></LoginAccountResponse></soap:Body>"
        "</soap:Envelope>")));
    // This clears the flag again, so this show actually fills the tree.
    DbgAccountViewer::ClearFilledForTest();
    DbgAccountViewer viewer;
    viewer.SetReplyForTest(reply);
    // Announcing the one error box beforehand keeps the prompter from failing the case on it.
    prompter.ExpectErrorBoxes(1);
    viewer.show();
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(prompter.Boxes().back().title, QStringLiteral("Error"));
    QTreeWidget* tree = viewer.findChild<QTreeWidget*>(QStringLiteral("treeAccountInfo"));
    QTreeWidgetItem* ticket = TopLevel(tree, QStringLiteral("Ticket"));
    ASSERT_NE(ticket, nullptr);
    // The Ticket row is still added, with an empty value, and the subscriptions stay empty.
    EXPECT_TRUE(ticket->text(1).isEmpty());
    EXPECT_EQ(TopLevel(tree, QStringLiteral("Subscriptions"))->childCount(), 0);
}

} // namespace

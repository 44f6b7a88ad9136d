// The world models and the character model of the transfer wizard, driven
// through the configuration's signals, and the character record. The clock
// is fixed at 2026-03-10 00:10 local time (TZ=UTC); the English test
// translation gives the plural forms.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TransferTestSupport.h"
#include "core/XmlReader.h"
#include "transfer/CharSelectModel.h"
#include "transfer/DestShardModel.h"
#include "transfer/ServerGroupRef.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/SourceShardModel.h"

#include <QAbstractItemModelTester>
#include <QFont>
#include <QItemSelectionModel>
#include <QSet>
#include <QSignalSpy>

#include <climits>
#include <functional>

namespace {

// The clock handed to the models in place of the current time, so texts relative to today do not
// change from run to run.
QDateTime FixedNow()
{
    return QDateTime(QDate(2026, 3, 10), QTime(0, 10));
}

QStringList Column(
    const QAbstractItemModel& model, int column, const QModelIndex& parent = {}, int role = Qt::DisplayRole)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QVariant value = model.index(row, column, parent).data(role);
        texts << (value.isValid() ? value.toString() : QStringLiteral("<none>"));
    }
    return texts;
}

// Builds `count` copies of `text` for comparing columns where every row must read the same.
QStringList Repeat(int count, const QString& text)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << text;
    return texts;
}

// Reaches a cell outside the model's two columns, which index() refuses.
class DestShardModelProbe : public DestShardModel {
public:
    using DestShardModel::DestShardModel;
    // `createIndex` is protected, and `index()` refuses columns past the second. This builds such
    // a cell to see what `data` returns for it.
    QModelIndex CellBeside(const QModelIndex& index, int column) const
    {
        return createIndex(index.row(), column, index.internalPointer());
    }
};

using TransferModels = TransferCasesTest;

// The testers report in warning mode, and `MessageRecorder` collects those warnings. The empty
// list checked at the end means no model broke its contract through loading, source changes,
// ticks, pricing, selection and the account-data rebuild.
TEST_F(TransferModels, AllThreeModelsPassTheModelTesterThroughTheirRebuilds)
{
    MessageRecorder messages;
    ShardTransferConfig config;
    SourceShardModel source(&config, nullptr);
    DestShardModel destination(&config, nullptr);
    CharSelectModel characters(&config, nullptr);
    source.SetClock(FixedNow);
    characters.SetClock(FixedNow);
    {
        using Tester = QAbstractItemModelTester;
        // The testers live only inside this block. They are gone before the warnings are read,
        // while the models outlive them.
        const Tester sourceTester(&source, Tester::FailureReportingMode::Warning);
        const Tester destinationTester(&destination, Tester::FailureReportingMode::Warning);
        const Tester charactersTester(&characters, Tester::FailureReportingMode::Warning);
        config.FromXML(TransferFixture(QStringLiteral("config_cases.xml")));
        (void)ApplyCharacterReply(config, TransferFixture(QStringLiteral("characters_cases.xml")));
        ASSERT_EQ(source.rowCount(), 4);
        // `home1` comes twice, so the last pass rebuilds from a source already seen. Each pass
        // ticks, unticks, sends an invalid index, prices and selects.
        for (const char* name : {"home1", "twinA", "shared", "late1", "home1"}) {
            ShardInfo* world = config.GetWorlds().value(QString::fromLatin1(name));
            destination.OnSourceShardChanged(world);
            characters.OnSourceShardChanged(world);
            (void)characters.setData(characters.index(0, 0), Qt::Checked, Qt::CheckStateRole);
            (void)characters.setData(
                characters.index(characters.rowCount() - 1, 0), Qt::Unchecked, Qt::CheckStateRole);
            (void)characters.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole);
            destination.OnCostChanged(3);
            destination.GetSelectionModel()->setCurrentIndex(
                destination.index(0, 0, destination.index(1, 0)), QItemSelectionModel::ClearAndSelect);
            source.CurrentSelectionChanged(source.index(1, 0), QModelIndex());
        }
        destination.OnSourceShardChanged(nullptr);
        characters.OnSourceShardChanged(nullptr);
        (void)characters.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole);
        (void)config.SetHasAccountData(QStringLiteral("home2"), false);
        EXPECT_EQ(source.rowCount(), 3);
    }
    EXPECT_EQ(messages.Texts(QtWarningMsg), QStringList());
}

TEST_F(TransferModels, SourceListShowsWorldsWithAccountDataMostCharactersFirst)
{
    ShardTransferChoices choices;
    SourceShardModel model(m_config.get(), nullptr);
    model.SetClock(FixedNow);
    model.ConnectChoices(&choices);
    // late1 has characters but no account data; store1 and ghost are not offered.
    EXPECT_EQ(Column(model, 0), (QStringList{"Home One", "Twin A", "Home Two", "Home Three"}));
    EXPECT_EQ(Column(model, 1), (QStringList{"4 Characters", "2 Characters", "1 Character", "<none>"}));
    const QString header = QStringLiteral("<tr><td><b>Character</b></td><td><b>Last Played</b></td></tr>");
    // The tooltip is an HTML table of name and last-played text per character. The name is
    // escaped, so "A&B<c>" appears as entities.
    EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(),
        QStringLiteral("<table>") + header +
            QStringLiteral(
                "<tr><td>Zed </td><td>Yesterday</td></tr><tr><td>bram </td><td>2 days ago</td></tr>"
                "<tr><td>A&amp;B&lt;c&gt; </td><td>29 Jan 2026</td></tr><tr><td>Ada "
                "</td><td>Today</td></tr>") +
            QStringLiteral("</table>"));
    // A world without characters still gets the header row, and column 1 gives the same tooltip as
    // column 0.
    EXPECT_EQ(model.index(3, 1).data(Qt::ToolTipRole).toString(),
        QStringLiteral("<table>") + header + QStringLiteral("</table>"));
    EXPECT_FALSE(model.index(0, 0).data(Qt::DecorationRole).isValid());
    EXPECT_EQ(model.flags(model.index(2, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    // A flat list: no cell has children.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
    EXPECT_EQ(model.rowCount(model.index(0, 1)), 0);

    QSignalSpy selected(&model, &SourceShardModel::SelectedShardChanged);
    // An invalid current index reports nothing and leaves the choice alone.
    model.CurrentSelectionChanged(QModelIndex(), QModelIndex());
    EXPECT_EQ(selected.count(), 0);
    // Any column of the new row picks its world, and the previous index is ignored. Row 1 is
    // twinA, which is also passed into the connected choices.
    model.CurrentSelectionChanged(model.index(1, 1), model.index(0, 0));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<ShardInfo*>(), World("twinA"));
    EXPECT_EQ(choices.GetSourceShard(), World("twinA"));

    // Updates rebuild the list: the first mark of account data adds a row.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Returns true because the mark changed. The change rebuilds the list through a single model
    // reset.
    EXPECT_TRUE(m_config->SetHasAccountData(QStringLiteral("late1"), true));
    EXPECT_EQ(reset.count(), 1);
    // Late One and Home Two have one character each: their order is open.
    const QStringList worlds = Column(model, 0);
    // Asserted first, so the slices below stay in range.
    ASSERT_EQ(worlds.size(), 5);
    EXPECT_EQ(worlds.mid(0, 2), (QStringList{"Home One", "Twin A"}));
    EXPECT_EQ(QSet<QString>(worlds.begin() + 2, worlds.begin() + 4), (QSet<QString>{"Home Two", "Late One"}));
    EXPECT_EQ(worlds.last(), QStringLiteral("Home Three"));
}

// Last-played text counts calendar days between the saved time and the clock, not 24-hour spans. A
// time twenty minutes back but on the previous date reads "Yesterday". Up to 31 days gives "N days
// ago", and one day more gives the date. A future time or an unparseable one reads "Today".
TEST_F(TransferModels, LastPlayedTextsCountCalendarDaysFromAFixedClock)
{
    struct Case {
        const char* saved;
        QDateTime now;
        const char* expected;
    };
    const QDateTime now = FixedNow();
    const Case cases[] = {
        {"2026-03-09T23:50:00", now, "Yesterday"},
        {"2026-03-09T23:50:00Z", now, "Yesterday"},
        {"2026-03-10T00:00:00", QDateTime(QDate(2026, 3, 10), QTime(23, 59, 59)), "Today"},
        {"2026-03-10T12:00:00", now, "Today"},
        {"2027-01-01T00:00:00", now, "Today"},
        {"2026-03-09T00:00:00", now, "Yesterday"},
        {"2026-03-08T23:59:59", now, "2 days ago"},
        {"2026-02-07T10:00:00", now, "31 days ago"},
        {"2026-02-06T10:00:00", now, "6 Feb 2026"},
        {"2026-01-29T08:00:00", now, "29 Jan 2026"},
        {"1900-01-01T00:00:00", now, "1 Jan 1900"},
        {"not a time", now, "Today"},
    };
    SourceShardModel source(m_config.get(), nullptr);
    CharSelectModel characters(m_config.get(), nullptr);
    for (const Case& c : cases) {
        // Both lambdas capture the current case by reference. Each clock is replaced before that
        // case is read, so neither outlives its case.
        source.SetClock([&] { return c.now; });
        characters.SetClock([&] { return c.now; });
        const std::unique_ptr<CharacterInfo> character =
            MakeCharacter(QStringLiteral("Ivo"), QStringLiteral("1"), QString::fromLatin1(c.saved));
        // Both models must give the same text for the same record and clock.
        EXPECT_EQ(source.GetLastPlayedText(character.get()), QString::fromLatin1(c.expected)) << c.saved;
        EXPECT_EQ(characters.GetLastPlayedText(character.get()), QString::fromLatin1(c.expected)) << c.saved;
    }
}

TEST_F(TransferModels, DestinationTreeListsMoveAndCopyWorldsWithTheirPrices)
{
    DestShardModelProbe model(m_config.get(), nullptr);
    ShardTransferChoices choices; // the currency of the prices
    model.ConnectChoices(&choices);
    // Empty until a source world arrives.
    EXPECT_EQ(model.rowCount(), 0);
    model.OnSourceShardChanged(World("home1"));
    // Both categories, also the empty one (its permission names no group).
    EXPECT_EQ(Column(model, 0), (QStringList{"Move To", "Copy To"}));
    // Category rows carry no price.
    EXPECT_EQ(Column(model, 1), (QStringList{"<none>", "<none>"}));
    const QModelIndex move = model.index(0, 0);
    // Worlds under a category are in display-name order.
    EXPECT_EQ(Column(model, 0, move), (QStringList{"Home Three", "Home Two", "Store One"}));
    // Without a character count every world reads free.
    EXPECT_EQ(Column(model, 1, move), (QStringList{"FREE", "FREE", "FREE"}));
    EXPECT_EQ(model.rowCount(model.index(1, 0)), 0);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // A count of 2 sends one `dataChanged` from (0,1) to (1,1). The priced worlds then read 10, a
    // per-character price of 5. Store One's price stays free at any count.
    model.OnCostChanged(2);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex(), model.index(0, 1));
    EXPECT_EQ(changed.at(0).at(1).toModelIndex(), model.index(1, 1));
    EXPECT_EQ(Column(model, 1, move), (QStringList{"10 NIMRA Points", "10 NIMRA Points", "FREE"}));
    ShardTransferChoices other;
    // A second choices object is not connected to this tree, so its token balance changes nothing
    // here.
    other.OnPointBalanceUpdate(0, 1);
    EXPECT_EQ(Column(model, 1, move), (QStringList{"10 NIMRA Points", "10 NIMRA Points", "FREE"}))
        << "another order's tokens are not this tree's currency";
    choices.OnPointBalanceUpdate(0, 1);
    // With tokens as the currency, a world costs one token per character: a count of 2 shows 2
    // tokens. Free worlds stay free.
    EXPECT_EQ(Column(model, 1, move), (QStringList{"2 Transfer Tokens", "2 Transfer Tokens", "FREE"}));
    // Back to points for the rest of the test.
    choices.OnPointBalanceUpdate(0, 0);

    // A world that is a move and a copy destination: in both, at its own price.
    model.OnSourceShardChanged(World("twinA"));
    EXPECT_EQ(Column(model, 0, model.index(0, 0)), (QStringList{"Home One", "Home Three", "Home Two"}));
    EXPECT_EQ(Column(model, 0, model.index(1, 0)), (QStringList{"Home One", "Home Three", "Home Two"}));
    // Under twinA, a move costs 20 per character and a copy 30, so at a count of 2 they read 40
    // and 60.
    EXPECT_EQ(Column(model, 1, model.index(0, 0)), Repeat(3, QStringLiteral("40 NIMRA Points")));
    EXPECT_EQ(Column(model, 1, model.index(1, 0)), Repeat(3, QStringLiteral("60 NIMRA Points")));
    // A column past the model's two columns reads "ERROR", on a category row and on a world row
    // alike.
    EXPECT_EQ(model.data(model.CellBeside(model.index(0, 0), 2)), QVariant(QStringLiteral("ERROR")));
    EXPECT_EQ(model.data(model.CellBeside(model.index(1, 0, model.index(0, 0)), 2)),
        QVariant(QStringLiteral("ERROR")));
    // World rows carry no tooltip.
    EXPECT_FALSE(model.index(0, 0, model.index(0, 0)).data(Qt::ToolTipRole).isValid());

    // No source: the last tree stays.
    model.OnSourceShardChanged(nullptr);
    // A null source leaves the previous tree and its prices in place.
    EXPECT_EQ(Column(model, 1, model.index(1, 0)), Repeat(3, QStringLiteral("60 NIMRA Points")));
}

TEST_F(TransferModels, ChoosingADestinationReportsTypeWorldAndPrice)
{
    DestShardModel model(m_config.get(), nullptr);
    ShardTransferChoices choices;
    model.ConnectChoices(&choices);
    model.OnSourceShardChanged(World("twinA"));
    model.OnCostChanged(2);
    // The three signals report what a chosen world means for the order, and they are mirrored into
    // the connected choices.
    QSignalSpy type(&model, &DestShardModel::OnTransferTypeChanged);
    QSignalSpy world(&model, &DestShardModel::OnDestShardChanged);
    QSignalSpy cost(&model, &DestShardModel::OnFinalCostChanged);
    QItemSelectionModel* selection = model.GetSelectionModel();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->model(), &model);

    // Category rows: enabled, not selectable, and choosing one does nothing.
    const QModelIndex copyCategory = model.index(1, 0);
    // Category rows are enabled but not selectable.
    EXPECT_EQ(model.flags(copyCategory), Qt::ItemIsEnabled);
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    selection->setCurrentIndex(copyCategory, QItemSelectionModel::ClearAndSelect);
    // The sum must stay zero: making a heading current reports nothing.
    EXPECT_EQ(type.count() + world.count() + cost.count(), 0);

    // Row 2 under Copy To is Home Two, following display-name order (One, Three, Two).
    const QModelIndex copyHomeTwo = model.index(2, 0, copyCategory);
    EXPECT_EQ(model.flags(copyHomeTwo), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    selection->setCurrentIndex(copyHomeTwo, QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(type.count(), 1);
    EXPECT_EQ(type.at(0).at(0).value<ShardTransferChoices::TransferType>(), ShardTransferChoices::Copy);
    EXPECT_EQ(world.at(0).at(0).value<ShardInfo*>(), World("home2"));
    // Copy at 30 per character times a count of 2.
    EXPECT_EQ(cost.at(0).at(0).toInt(), 60);
    EXPECT_EQ(choices.GetTransferType(), ShardTransferChoices::Copy);
    EXPECT_EQ(choices.GetDestShard(), World("home2"));
    EXPECT_EQ(choices.GetCost(), 60);

    // Home One under Move To, at 20 × 2 = 40.
    selection->setCurrentIndex(model.index(0, 0, model.index(0, 0)), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(type.last().at(0).value<ShardTransferChoices::TransferType>(), ShardTransferChoices::Move);
    EXPECT_EQ(world.last().at(0).value<ShardInfo*>(), World("home1"));
    EXPECT_EQ(cost.last().at(0).toInt(), 40);

    // A new count changes the price of the chosen world at once.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The chosen world is repriced at once. A move at 20 × 3 = 60 is both emitted and written into
    // the choices.
    model.OnCostChanged(3);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().column(), 1);
    EXPECT_EQ(cost.last().at(0).toInt(), 60);
    EXPECT_EQ(choices.GetCost(), 60);
    // A count of zero makes the chosen world's price zero.
    model.OnCostChanged(0);
    EXPECT_EQ(cost.last().at(0).toInt(), 0);
    EXPECT_EQ(choices.GetCost(), 0);
}

// The order's destination is the world last chosen, and only its price is
// reported: a heading (or no row) that becomes current, a rebuild and a new
// source each drop the choice from the order, and a later count or currency
// prices nothing until a world is chosen again.
TEST_F(TransferModels, AHeadingOrARebuildDropsTheChosenDestination)
{
    struct Case {
        const char* name;
        std::function<void(DestShardModel&)> drop;
    };
    const Case cases[] = {
        {"a heading becomes current",
            [](DestShardModel& model) {
                model.GetSelectionModel()->setCurrentIndex(
                    model.index(1, 0), QItemSelectionModel::ClearAndSelect);
            }},
        {"no row is current", [](DestShardModel& model) { model.GetSelectionModel()->clearCurrentIndex(); }},
        {"the same source again (a rebuilt tree)",
            [this](DestShardModel& model) { model.OnSourceShardChanged(World("twinA")); }},
        {"another source", [this](DestShardModel& model) { model.OnSourceShardChanged(World("home1")); }},
        {"no source (the tree stays)", [](DestShardModel& model) { model.OnSourceShardChanged(nullptr); }},
    };
    // Each case starts from a new model and new choices, so no drop leaks into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DestShardModel model(m_config.get(), nullptr);
        ShardTransferChoices choices;
        model.ConnectChoices(&choices);
        choices.SetSourceShard(World("twinA"));
        model.OnSourceShardChanged(World("twinA"));
        model.OnCostChanged(2);
        QItemSelectionModel* selection = model.GetSelectionModel();
        // Home Two under Move To: 20 × 2 = 40, which the assertions below confirm before the drop.
        const QModelIndex moveHomeTwo = model.index(2, 0, model.index(0, 0));
        selection->setCurrentIndex(moveHomeTwo, QItemSelectionModel::ClearAndSelect);
        ASSERT_EQ(choices.GetDestShard(), World("home2"));
        ASSERT_EQ(choices.GetCost(), 40);
        // One row is selected, so the check after the drop shows that the drop also clears what
        // the view shows.
        ASSERT_EQ(selection->selectedRows().size(), 1);

        c.drop(model);
        EXPECT_EQ(choices.GetDestShard(), nullptr);
        EXPECT_EQ(choices.GetTransferType(), ShardTransferChoices::NoTransfer);
        EXPECT_EQ(choices.GetCost(), 0);
        EXPECT_TRUE(selection->selectedRows().isEmpty()) << "no row is shown chosen";
        // Spied only after the drop, so only repricing that happens afterward is counted.
        QSignalSpy cost(&model, &DestShardModel::OnFinalCostChanged);
        // A new count, a new currency and an explicit refresh would each reprice a chosen world.
        // With none chosen, all three must stay silent.
        model.OnCostChanged(3);
        choices.OnPointBalanceUpdate(0, 4);
        model.RefreshPrices();
        EXPECT_EQ(cost.count(), 0) << "nothing chosen, nothing priced";
        EXPECT_EQ(choices.GetCost(), 0);
        // No destination remains, so the order is not ready.
        EXPECT_FALSE(choices.IsReadyToTransfer());
    }
}

// Rebuilding the source list clears the view's choice; the order, the
// character list and the destinations hear of it (no world), so choosing
// the same world again is a new choice.
TEST_F(TransferModels, ARebuiltSourceListReportsThatNoWorldIsChosen)
{
    SourceShardModel model(m_config.get(), nullptr);
    ShardTransferChoices choices;
    model.ConnectChoices(&choices);
    // A separate selection model wired to the slot, standing in for a view.
    QItemSelectionModel selection(&model);
    QObject::connect(
        &selection, &QItemSelectionModel::currentChanged, &model, &SourceShardModel::CurrentSelectionChanged);
    QSignalSpy chosen(&model, &SourceShardModel::SelectedShardChanged);

    // A rebuild with nothing chosen reports nothing.
    model.ConfigReady();
    EXPECT_EQ(chosen.count(), 0) << "nothing was chosen: nothing to report";
    selection.setCurrentIndex(model.index(0, 0), QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(chosen.count(), 1);
    ShardInfo* world = chosen.at(0).at(0).value<ShardInfo*>();
    ASSERT_NE(world, nullptr);
    // A destination and cost are set by hand, to show that the rebuild clears them too.
    choices.SetDestShard(World("home2"));
    choices.SetCost(7);

    // The rebuild clears the current index and reports a null world once. That null empties the
    // choices' source, destination and cost.
    model.ConfigReady();
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(1).at(0).value<ShardInfo*>(), nullptr);
    EXPECT_EQ(choices.GetSourceShard(), nullptr);
    EXPECT_EQ(choices.GetDestShard(), nullptr);
    EXPECT_EQ(choices.GetCost(), 0);
    EXPECT_FALSE(selection.currentIndex().isValid());
    // Now nothing is chosen, so a further rebuild stays silent.
    model.ConfigReady();
    EXPECT_EQ(chosen.count(), 2) << "reported once";
}

TEST_F(TransferModels, PricesHoldToTheThirtyTwoBitRange)
{
    struct Case {
        int count;
        int cost;
        int total;
    };
    // `TotalCost` is count × per-character cost, clamped to the int range. 2 × 2^30 and 65536 ×
    // 65536 overflow to `INT_MAX`, 2 × `INT_MIN` clamps to `INT_MIN`, and negative costs multiply
    // normally (3 × −5 = −15).
    const Case cases[] = {
        {0, INT_MAX, 0},
        {1, INT_MAX, INT_MAX},
        {2, INT_MAX, INT_MAX},
        {2, 1073741824, INT_MAX},
        {65536, 65536, INT_MAX},
        {2, INT_MIN, INT_MIN},
        {3, -5, -15},
        {4, 25, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DestShardModel::TotalCost(c.count, c.cost), c.total) << c.count << " x " << c.cost;

    ShardTransferConfig config;
    // One group of two worlds that may transfer within itself at the largest int price per
    // character.
    config.FromXML(
        QStringLiteral("<servergroups><servergroup name=\"g\"><servers><server name=\"a\" display=\"A\"/>"
                       "<server name=\"b\" display=\"B\"/></servers><perms><cantransferto>"
                       "<servergroupref name=\"g\" pointcost=\"2147483647\"/></cantransferto></perms>"
                       "</servergroup></servergroups>"));
    DestShardModel model(&config, nullptr);
    // From world `a`, only `b` is listed: one row. At a count of 2 its price saturates to
    // `INT_MAX` instead of wrapping.
    model.OnSourceShardChanged(config.GetWorlds().value(QStringLiteral("a")));
    model.OnCostChanged(2);
    EXPECT_EQ(Column(model, 1, model.index(0, 0)), QStringList{"2147483647 NIMRA Points"});
}

TEST_F(TransferModels, CharacterListOffersSelectAllSharedItemsAndCharactersByName)
{
    CharSelectModel model(m_config.get(), nullptr);
    model.SetClock(FixedNow);
    EXPECT_EQ(model.rowCount(), 0);
    model.OnSourceShardChanged(World("home1"));
    // The two fixed rows come first, then characters by name in case-sensitive order, so uppercase
    // names sort before "bram". Names are shown unescaped.
    EXPECT_EQ(Column(model, 0), (QStringList{"Select All", "Shared Items", "A&B<c>", "Ada", "Zed", "bram"}));
    EXPECT_EQ(Column(model, 1),
        (QStringList{"<none>", "Storage, currencies, wardrobe ...", "Last Played: 29 Jan 2026",
            "Last Played: Today", "Last Played: Yesterday", "Last Played: 2 days ago"}));
    // Check state 0 is Unchecked on every first-column cell. The second column has no check state.
    EXPECT_EQ(Column(model, 0, {}, Qt::CheckStateRole), Repeat(6, QStringLiteral("0")));
    EXPECT_EQ(Column(model, 1, {}, Qt::CheckStateRole), Repeat(6, QStringLiteral("<none>")));
    for (int row = 0; row < model.rowCount(); ++row) {
        // 48 is user-checkable plus enabled and 32 is enabled only. No row is selectable, and only
        // the first column can be ticked.
        EXPECT_EQ(int(model.flags(model.index(row, 0))), 48);
        EXPECT_EQ(int(model.flags(model.index(row, 1))), 32);
    }
    EXPECT_EQ(int(model.flags(QModelIndex())), 0);
    // Only the Select All row is italic.
    EXPECT_TRUE(model.index(0, 0).data(Qt::FontRole).value<QFont>().italic());
    EXPECT_FALSE(model.index(2, 0).data(Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(model.index(1, 0).data(Qt::ToolTipRole).toString(),
        QStringLiteral("The following shared items will be transfered:") +
            ShardTransferChoices::GetSharedItemsText());
    EXPECT_FALSE(model.index(2, 0).data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::DecorationRole).isValid());

    // Shared items only; no characters.
    model.OnSourceShardChanged(World("home3"));
    EXPECT_EQ(Column(model, 0), (QStringList{"Select All", "Shared Items"}));
    // Characters without account data.
    model.OnSourceShardChanged(World("late1"));
    // A world whose characters lack account data shows a single "Hidden" row after Select All.
    EXPECT_EQ(Column(model, 0), (QStringList{"Select All", "Hidden"}));
    // Neither: "Select All" alone, and ticking it counts nothing.
    model.OnSourceShardChanged(World("shared"));
    EXPECT_EQ(Column(model, 0), QStringList{"Select All"});
    QSignalSpy cost(&model, &CharSelectModel::CostUpdated);
    // Ticking still succeeds with no characters and reports a count of zero.
    EXPECT_TRUE(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
    ASSERT_EQ(cost.count(), 1);
    EXPECT_EQ(cost.at(0).at(0).toInt(), 0);
}

TEST_F(TransferModels, TicksBecomeSelectionsAndCounts)
{
    CharSelectModel model(m_config.get(), nullptr);
    ShardTransferChoices choices;
    model.ConnectToChoices(&choices);
    model.OnSourceShardChanged(World("home1"));
    QSignalSpy cost(&model, &CharSelectModel::CostUpdated);
    QSignalSpy account(&model, &CharSelectModel::OnSetTransferAccountData);
    QSignalSpy selected(&model, &CharSelectModel::OnSelectCharacter);
    QSignalSpy unselected(&model, &CharSelectModel::OnUnSelectCharacter);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Reads a row's first-column text, used here for the Select All label.
    const auto character = [&](int row) { return model.index(row, 0).data().toString(); };

    // Ticking Select All ticks all six rows (2 is Checked) and relabels it "Unselect All". It asks
    // for account data, selects the four characters in row order and counts 4, with one
    // `dataChanged` over column 1, rows 0 to 5.
    EXPECT_TRUE(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(Column(model, 0, {}, Qt::CheckStateRole), Repeat(6, QStringLiteral("2")));
    EXPECT_EQ(character(0), QStringLiteral("Unselect All"));
    ASSERT_EQ(account.count(), 1);
    EXPECT_TRUE(account.at(0).at(0).toBool());
    QStringList names;
    for (const QList<QVariant>& emitted : selected)
        names << emitted.at(0).value<CharacterInfo*>()->GetName();
    EXPECT_EQ(names, (QStringList{"A&B<c>", "Ada", "Zed", "bram"}));
    ASSERT_EQ(cost.count(), 1);
    EXPECT_EQ(cost.last().at(0).toInt(), 4);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex(), model.index(0, 1));
    EXPECT_EQ(changed.at(0).at(1).toModelIndex(), model.index(5, 1));
    EXPECT_TRUE(choices.GetTransferAccountData());
    EXPECT_EQ(choices.GetCharacters().size(), 4);

    // One character off: "Select All" stays ticked.
    EXPECT_TRUE(model.setData(model.index(4, 0), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_EQ(unselected.count(), 1);
    EXPECT_EQ(unselected.at(0).at(0).value<CharacterInfo*>()->GetName(), QStringLiteral("Zed"));
    EXPECT_EQ(cost.last().at(0).toInt(), 3);
    EXPECT_EQ(character(0), QStringLiteral("Unselect All"));
    EXPECT_EQ(choices.GetCharacters().size(), 3);

    // Nothing to change, still a count.
    EXPECT_FALSE(model.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(model.setData(model.index(2, 0), Qt::Unchecked, Qt::DisplayRole));
    EXPECT_EQ(cost.count(), 4);
    EXPECT_EQ(cost.last().at(0).toInt(), 3);
    // The same state again selects nothing twice.
    EXPECT_TRUE(model.setData(model.index(2, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(selected.count(), 4);

    // Partly ticked "Select All": no label, characters report nothing.
    EXPECT_TRUE(model.setData(model.index(0, 0), Qt::PartiallyChecked, Qt::CheckStateRole));
    EXPECT_FALSE(model.index(0, 0).data().isValid());
    EXPECT_EQ(selected.count() + unselected.count(), 5);
    EXPECT_FALSE(account.last().at(0).toBool());
    EXPECT_EQ(cost.last().at(0).toInt(), 0);

    // A rebuild shows nothing ticked, and what it dropped leaves the order:
    // the partly ticked rows are cleared through their own signals.
    ASSERT_EQ(choices.GetCharacters().size(), 3) << "partly ticked rows left the order as it was";
    // The mark changes `home1`'s data and rebuilds the list. The rebuild unticks every row and
    // empties the choices through its own signals.
    EXPECT_TRUE(m_config->SetHasAccountData(QStringLiteral("home1"), true));
    EXPECT_EQ(Column(model, 0, {}, Qt::CheckStateRole), Repeat(6, QStringLiteral("0")));
    EXPECT_EQ(character(0), QStringLiteral("Select All"));
    EXPECT_TRUE(choices.GetCharacters().isEmpty());
    EXPECT_FALSE(choices.GetTransferAccountData());
    EXPECT_EQ(cost.last().at(0).toInt(), 0);
    // A rebuild with nothing ticked tells the order nothing.
    const int before = account.count() + selected.count() + unselected.count() + cost.count();
    model.ConfigReady();
    EXPECT_EQ(account.count() + selected.count() + unselected.count() + cost.count(), before);

    // "Shared Items" alone counts nothing.
    EXPECT_TRUE(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(cost.last().at(0).toInt(), 0);
    EXPECT_TRUE(account.last().at(0).toBool());

    // ClearTicks (Previous) and another world clear the list and the order together.
    const struct {
        const char* name;
        std::function<void()> clear;
    } clears[] = {
        {"ClearTicks", [&] { model.ClearTicks(); }},
        {"another world", [&] { model.OnSourceShardChanged(World("late1")); }},
    };
    for (const auto& c : clears) {
        SCOPED_TRACE(c.name);
        // Each pass starts from `home1` fully ticked: four characters and a count of 4.
        model.OnSourceShardChanged(World("home1"));
        EXPECT_TRUE(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
        ASSERT_EQ(choices.GetCharacters().size(), 4);
        ASSERT_EQ(cost.last().at(0).toInt(), 4);
        c.clear();
        EXPECT_TRUE(choices.GetCharacters().isEmpty());
        EXPECT_FALSE(choices.GetTransferAccountData());
        EXPECT_EQ(cost.last().at(0).toInt(), 0);
        // Every row ends unchecked, whatever rows the new world has.
        EXPECT_EQ(Column(model, 0, {}, Qt::CheckStateRole), Repeat(model.rowCount(), QStringLiteral("0")));
    }
}

TEST(CharacterRecord, ReadsItsElementAndDumpsItself)
{
    RegisterTransferTypes();
    struct Case {
        const char* xml;
        bool read;
        const char* dump;
    };
    // Deleted reads "true" in any case; "1" is false. An unreadable timestamp leaves LastSaved
    // empty. An Iid nested in an unknown element still overwrites the outer one. A missing or
    // empty Iid fails, and so does an unclosed element, which keeps the fields read so far.
    const Case cases[] = {
        {"<Character><Name>Ivo</Name><Iid>7</Iid><Deleted>TRUE</Deleted><SavedTimestamp>2026-03-01T10:00:00</"
         "SavedTimestamp></Character>",
            true, "CharacterInfo [Name:Ivo][IID:7][Deleted:TRUE][LastSaved:2026-03-01T10:00:00]"},
        {"<Character><Deleted>tRuE</Deleted><Iid>8</Iid></Character>", true,
            "CharacterInfo [Name:][IID:8][Deleted:TRUE][LastSaved:]"},
        {"<Character><Deleted>1</Deleted><Iid>9</Iid><Name>A&amp;B</Name></Character>", true,
            "CharacterInfo [Name:A&B][IID:9][Deleted:FALSE][LastSaved:]"},
        {"<Character><Deleted>false</Deleted><Iid>x</Iid><SavedTimestamp>2026-02-28T21:15:30Z</"
         "SavedTimestamp></Character>",
            true, "CharacterInfo [Name:][IID:x][Deleted:FALSE][LastSaved:2026-02-28T21:15:30Z]"},
        {"<Character><Iid>1</Iid><SavedTimestamp>soon</SavedTimestamp><Unknown><Iid>2</Iid></Unknown></"
         "Character>",
            true, "CharacterInfo [Name:][IID:2][Deleted:FALSE][LastSaved:]"},
        {"<Character><Name>NoIid</Name></Character>", false,
            "CharacterInfo [Name:NoIid][IID:][Deleted:FALSE][LastSaved:]"},
        {"<Character><Name>Empty</Name><Iid></Iid></Character>", false,
            "CharacterInfo [Name:Empty][IID:][Deleted:FALSE][LastSaved:]"},
        {"<Character><Name>Cut</Name><Iid>3</Iid>", false,
            "CharacterInfo [Name:Cut][IID:3][Deleted:FALSE][LastSaved:]"},
    };
    for (const Case& c : cases) {
        XmlReader reader(QString::fromLatin1(c.xml), 1024 * 1024);
        ASSERT_TRUE(reader.readNextStartElement());
        QStack<QString> stack;
        // The caller pushes the element name before reading. A successful read pops it, leaving
        // the stack empty.
        stack.push(QStringLiteral("Character"));
        CharacterInfo character;
        EXPECT_EQ(character.FromXML(reader, stack), c.read) << c.xml;
        EXPECT_EQ(character.ToString(), QString::fromLatin1(c.dump)) << c.xml;
        if (c.read) {
            EXPECT_TRUE(stack.isEmpty()) << c.xml;
        }
    }
    XmlReader reader(QStringLiteral("<Character><Name>NoIid</Name></Character>"), 1024 * 1024);
    ASSERT_TRUE(reader.readNextStartElement());
    QStack<QString> stack;
    stack.push(QStringLiteral("Character"));
    // `Read` gives null where `FromXML` fails.
    EXPECT_EQ(CharacterInfo::Read(reader, stack), nullptr);
    // The fourth argument is the deleted flag, here lower-case "true".
    const std::unique_ptr<CharacterInfo> deleted = MakeCharacter(QStringLiteral("Gone"), QStringLiteral("5"),
        QStringLiteral("2026-01-02T03:04:05"), QStringLiteral("true"));
    EXPECT_TRUE(deleted->IsDeleted());
    EXPECT_EQ(deleted->GetIid(), QStringLiteral("5"));
    // A timestamp without a zone is read as local time.
    EXPECT_EQ(deleted->GetSavedTimestamp(), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
}

// Kept last: the assertion's 3 s quit timer outlives this test (no later
// test runs an event loop).
TEST(CharacterRecord, ReadingAnotherElementRaisesTheLauncherAssertionAndGoesOn)
{
    RegisterTransferTypes();
    ScriptedPrompter prompter;
    // One error box is scripted, because the wrong root element raises the launcher's assertion.
    prompter.ExpectErrorBoxes(1);
    MessageRecorder messages;
    XmlReader reader(QStringLiteral("<Name>Ivo</Name>"), 1024 * 1024);
    ASSERT_TRUE(reader.readNextStartElement());
    QStack<QString> stack;
    stack.push(QStringLiteral("Name"));
    CharacterInfo character;
    // The read fails on a root other than Character, yet goes on to read the element's text as the
    // name.
    EXPECT_FALSE(character.FromXML(reader, stack));
    EXPECT_EQ(character.GetName(), QStringLiteral("Ivo"));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(prompter.Boxes()[0].title, QStringLiteral("Error"));
    // The assertion is also logged as a critical message naming the failed check and the method.
    EXPECT_EQ(messages.Texts(QtCriticalMsg),
        QStringList{"ASSERT  i_rXMLReader.name() == \"Character\"  IN:  CharacterInfo::FromXML"});
}

} // namespace

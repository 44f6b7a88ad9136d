// The transfer order: its readiness and the signals after every change, the
// texts that describe it and the confirmation page. The English test
// translation gives the plural forms.

#include "TransferTestSupport.h"
#include "transfer/ServerGroup.h"
#include "transfer/ShardTransferChoices.h"

#include <QSignalSpy>

#include <climits>
#include <vector>

namespace {

using TransferChoices = TransferCasesTest;

// The names of the signals a choices object emits, in order.
class SignalLog {
public:
    // Each slot appends a fixed name and ignores the value it carries, so the log records only
    // which signals fired and in what order; the values are checked separately with QSignalSpy.
    explicit SignalLog(ShardTransferChoices& choices)
    {
        QObject::connect(&choices, &ShardTransferChoices::CharacterSelectionValid,
            [this](bool) { m_names << "characters"; });
        QObject::connect(
            &choices, &ShardTransferChoices::SourceServerValid, [this](bool) { m_names << "source"; });
        QObject::connect(
            &choices, &ShardTransferChoices::DestServerValid, [this](bool) { m_names << "destination"; });
        QObject::connect(
            &choices, &ShardTransferChoices::ReadyToTransfer, [this](bool) { m_names << "ready"; });
        QObject::connect(&choices, &ShardTransferChoices::UpdatedActionString,
            [this](const QString&, const QString&) { m_names << "text"; });
    }
    // Returns the names logged since the last call and empties the log, so each step sees only its
    // own emissions.
    QStringList Take() { return std::exchange(m_names, {}); }

private:
    QStringList m_names;
};

// A setter given the value already held must emit nothing. Adding, removing, clearing and a
// balance update must emit the full set even when nothing changes, and setting the e-mail must
// emit nothing at all.
TEST_F(TransferChoices, EveryChangeEmitsTheFiveSignalsInOrderAndEqualValuesNothing)
{
    ShardTransferChoices choices;
    SignalLog log(choices);
    // One full update: the three validity signals, then readiness, then the two texts.
    const QStringList update{"characters", "source", "destination", "ready", "text"};
    // This record is the one the action text below shows as Zed.
    CharacterInfo* zed = Character("home1", 0);
    struct Step {
        const char* what;
        std::function<void()> change;
        bool emits;
    };
    // The steps share one object and depend on their order: 'same source' emits nothing only
    // because 'source' has just set that world, and 'remove one not listed' relies on 'remove'
    // having taken out both of zed's entries.
    const Step steps[] = {
        {"shared items", [&] { choices.SetTransferAccountData(true); }, true},
        {"shared items again", [&] { choices.SetTransferAccountData(true); }, false},
        {"source", [&] { choices.SetSourceShard(World("home1")); }, true},
        {"same source", [&] { choices.SetSourceShard(World("home1")); }, false},
        {"destination", [&] { choices.SetDestShard(World("home2")); }, true},
        {"same destination", [&] { choices.SetDestShard(World("home2")); }, false},
        {"cost", [&] { choices.SetCost(5); }, true},
        {"same cost", [&] { choices.SetCost(5); }, false},
        {"type", [&] { choices.SetTransferType(ShardTransferChoices::Move); }, true},
        {"same type", [&] { choices.SetTransferType(ShardTransferChoices::Move); }, false},
        {"add", [&] { choices.AddCharacter(zed); }, true},
        {"add again", [&] { choices.AddCharacter(zed); }, true},
        {"remove", [&] { choices.RemoveCharacter(zed); }, true},
        {"remove one not listed", [&] { choices.RemoveCharacter(zed); }, true},
        {"clear", [&] { choices.ClearSourceSelections(); }, true},
        {"balance", [&] { choices.OnPointBalanceUpdate(100, 0); }, true},
        {"e-mail", [&] { choices.OnAccountEmailRecieved(QStringLiteral("p@example.test")); }, false},
    };
    for (const Step& step : steps) {
        step.change();
        // Take both checks this step's emissions and clears them for the next step.
        EXPECT_EQ(log.Take(), step.emits ? update : QStringList()) << step.what;
    }
    // The balance step stored its points, and the e-mail step stored its address even though it
    // emitted nothing.
    EXPECT_EQ(choices.GetPointBalance(), 100);
    EXPECT_EQ(choices.GetAccountEmail(), QStringLiteral("p@example.test"));

    // The values sent are those of the state after the change.
    QSignalSpy characters(&choices, &ShardTransferChoices::CharacterSelectionValid);
    QSignalSpy ready(&choices, &ShardTransferChoices::ReadyToTransfer);
    QSignalSpy text(&choices, &ShardTransferChoices::UpdatedActionString);
    // The clear step left the source, the destination, the Move type and the cost of 5 in place,
    // and the balance of 100 points covers the 5, so adding zed makes the order both valid and
    // ready.
    choices.AddCharacter(zed);
    EXPECT_TRUE(characters.takeFirst().at(0).toBool());
    EXPECT_TRUE(ready.takeFirst().at(0).toBool());
    const QList<QVariant> texts = text.takeFirst();
    EXPECT_EQ(texts.at(0).toString(),
        QStringLiteral("You have selected to move Zed from Home One to Home Two for 5 NIMRA Points."));
    // The second argument of UpdatedActionString must be the confirmation page of the same state.
    EXPECT_EQ(texts.at(1).toString(), choices.GetConfirmationHtml());
}

// Each case builds a fresh object and checks readiness against the chosen type, something to
// transfer, both worlds, and whether the balance in the order's currency covers the cost.
TEST_F(TransferChoices, ReadinessFollowsTheOrderAndTheBalanceOfItsCurrency)
{
    struct Case {
        const char* what;
        ShardTransferChoices::TransferType type;
        bool sharedItems;
        int characters;
        bool source;
        bool destination;
        int cost;
        int points;
        int tokens;
        bool charactersValid;
        bool ready;
    };
    using T = ShardTransferChoices;
    // A nonzero token balance switches the order to tokens, so 1000 points do not cover a cost of
    // 4 when only 3 tokens are held. A cost of 0 is ready with any balance, and the INT_MAX rows
    // check the comparison at the edge of int.
    const Case cases[] = {
        {"points enough", T::Move, false, 1, true, true, 100, 100, 0, true, true},
        {"points one short", T::Move, false, 1, true, true, 101, 100, 0, true, false},
        {"copy", T::Copy, false, 2, true, true, 10, 10, 0, true, true},
        {"tokens enough", T::Move, false, 1, true, true, 3, 0, 3, true, true},
        {"tokens one short", T::Move, false, 1, true, true, 4, 1000, 3, true, false},
        {"a token makes points not count", T::Move, false, 1, true, true, 5, 1000, 1, true, false},
        {"free with nothing", T::Move, false, 1, true, true, 0, 0, 0, true, true},
        {"free with tokens", T::Copy, false, 1, true, true, 0, 0, 7, true, true},
        {"shared items only", T::Move, true, 0, true, true, 0, 0, 0, true, true},
        {"nothing to transfer", T::Move, false, 0, true, true, 0, 0, 0, false, false},
        {"type not chosen", T::NoTransfer, true, 2, true, true, 0, 10, 0, true, false},
        {"no source", T::Move, false, 1, false, true, 0, 0, 0, true, false},
        {"no destination", T::Move, false, 1, true, false, 0, 0, 0, true, false},
        {"largest price, largest balance", T::Move, false, 1, true, true, INT_MAX, INT_MAX, 0, true, true},
        {"largest price, one short", T::Move, false, 1, true, true, INT_MAX, INT_MAX - 1, 0, true, false},
        {"largest token price", T::Copy, false, 1, true, true, INT_MAX, 0, INT_MAX, true, true},
    };
    for (const Case& c : cases) {
        ShardTransferChoices choices;
        // The balance is set first, so the currency is fixed before any other state exists.
        choices.OnPointBalanceUpdate(c.points, c.tokens);
        choices.SetTransferType(c.type);
        choices.SetTransferAccountData(c.sharedItems);
        if (c.source)
            choices.SetSourceShard(World("home1"));
        for (int i = 0; i < c.characters; ++i)
            choices.AddCharacter(Character("home1", i));
        if (c.destination)
            choices.SetDestShard(World("home2"));
        QSignalSpy characters(&choices, &ShardTransferChoices::CharacterSelectionValid);
        QSignalSpy ready(&choices, &ShardTransferChoices::ReadyToTransfer);
        choices.SetCost(c.cost == 0 ? 1 : 0); // a change on the way, so the last one emits
        choices.SetCost(c.cost);
        // ASSERT ends the test before last() could be called on an empty spy.
        ASSERT_FALSE(ready.isEmpty()) << c.what;
        EXPECT_EQ(ready.last().at(0).toBool(), c.ready) << c.what;
        EXPECT_EQ(characters.last().at(0).toBool(), c.charactersValid) << c.what;
        // The getter must agree with the value carried by the last signal.
        EXPECT_EQ(choices.IsReadyToTransfer(), c.ready) << c.what;
    }
}

// A balance that arrives after the order was made re-checks it at once: its
// readiness and its texts use the new balance and currency.
TEST_F(TransferChoices, ABalanceReEvaluatesTheOrderAtOnce)
{
    // Each order costs 50. The cost text expected after the balance depends only on the currency,
    // not on whether the balance covers the 50.
    const struct {
        const char* name;
        int points;
        int tokens;
        bool ready;
        const char* cost; // the cost text of the order's 50
    } cases[] = {
        {"points enough", 50, 0, true, "50 NIMRA Points"},
        {"points short", 49, 0, false, "50 NIMRA Points"},
        {"tokens short", 500, 1, false, "50 Transfer Tokens"},
        {"tokens enough", 0, 50, true, "50 Transfer Tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShardTransferChoices choices;
        // An explicit zero balance means points are the currency, so the first SetCost leaves the
        // order unready.
        choices.OnPointBalanceUpdate(0, 0);
        choices.SetTransferType(ShardTransferChoices::Copy);
        choices.SetSourceShard(World("home1"));
        choices.AddCharacter(Character("home1", 0));
        choices.SetDestShard(World("home2"));
        QSignalSpy ready(&choices, &ShardTransferChoices::ReadyToTransfer);
        QSignalSpy text(&choices, &ShardTransferChoices::UpdatedActionString);
        choices.SetCost(50);
        // SetCost emits readiness once, so taking that value empties the spy, and the count of 1
        // below belongs to the balance update alone.
        EXPECT_FALSE(ready.takeLast().at(0).toBool()) << "no balance yet";
        choices.OnPointBalanceUpdate(c.points, c.tokens);
        ASSERT_EQ(ready.count(), 1);
        EXPECT_EQ(ready.takeLast().at(0).toBool(), c.ready);
        EXPECT_EQ(choices.IsReadyToTransfer(), c.ready);
        // The text spy was not emptied: it holds one emission from SetCost and one from the
        // balance update.
        ASSERT_EQ(text.count(), 2);
        // The one-line text and the page must both use the new currency; for example, 500 points
        // with 1 token still reads 50 Transfer Tokens.
        EXPECT_TRUE(text.last().at(0).toString().endsWith(QLatin1String(c.cost) + QLatin1Char('.')))
            << text.last().at(0).toString().toStdString();
        EXPECT_TRUE(text.last().at(1).toString().contains(QLatin1String(c.cost)));
    }
}

// A new source must drop the destination and the cost but keep the characters and the shared-items
// flag. Clearing the source selections must drop the characters and the flag but keep the source.
TEST_F(TransferChoices, SourceAndPreviousClearWhatDependsOnThem)
{
    ShardTransferChoices choices;
    CharacterInfo* zed = Character("home1", 0);
    CharacterInfo* bram = Character("home1", 1);
    choices.SetSourceShard(World("home1"));
    choices.SetTransferAccountData(true);
    choices.AddCharacter(zed);
    choices.AddCharacter(bram);
    // Adding zed a second time lists him twice, and the items text shows both entries, after
    // shared items.
    choices.AddCharacter(zed);
    EXPECT_EQ(choices.GetItemsText(), QStringLiteral("shared items, Zed, bram, Zed"));
    choices.SetDestShard(World("home2"));
    choices.SetCost(12);

    // Another source: no destination, no cost; the characters stay.
    choices.SetSourceShard(World("twinA"));
    EXPECT_EQ(choices.GetSourceShard(), World("twinA"));
    EXPECT_EQ(choices.GetDestShard(), nullptr);
    EXPECT_EQ(choices.GetCost(), 0);
    EXPECT_EQ(choices.GetCharacters(), (QList<CharacterInfo*>{zed, bram, zed}));
    EXPECT_TRUE(choices.GetTransferAccountData());

    // A character listed twice goes both times.
    choices.RemoveCharacter(zed);
    EXPECT_EQ(choices.GetCharacters(), QList<CharacterInfo*>{bram});

    choices.ClearSourceSelections();
    EXPECT_TRUE(choices.GetCharacters().isEmpty());
    EXPECT_FALSE(choices.GetTransferAccountData());
    EXPECT_EQ(choices.GetSourceShard(), World("twinA"));
}

// GetCostText is checked both as a static function with an explicit currency flag and as a member
// that takes the currency from the object's last balance.
TEST_F(TransferChoices, CostTextsInPointsAndInTokens)
{
    struct Case {
        int cost;
        const char* points;
        const char* tokens;
    };
    const Case cases[] = {
        {0, "FREE", "FREE"},
        {1, "1 NIMRA Point", "1 Transfer Token"},
        {2, "2 NIMRA Points", "2 Transfer Tokens"},
        {INT_MAX, "2147483647 NIMRA Points", "2147483647 Transfer Tokens"},
    };
    ShardTransferChoices choices;
    EXPECT_FALSE(choices.PayWithTokens()) << "an order starts in points";
    for (const Case& c : cases) {
        EXPECT_EQ(ShardTransferChoices::GetCostText(c.cost, false), QString::fromLatin1(c.points));
        EXPECT_EQ(ShardTransferChoices::GetCostText(c.cost, true), QString::fromLatin1(c.tokens));
        // A balance with zero tokens selects points and one with a token selects tokens, so each
        // pass switches the same object back and forth.
        choices.OnPointBalanceUpdate(5, 0);
        EXPECT_FALSE(choices.PayWithTokens());
        EXPECT_EQ(choices.GetCostText(c.cost), QString::fromLatin1(c.points));
        choices.OnPointBalanceUpdate(0, 1);
        EXPECT_TRUE(choices.PayWithTokens());
        EXPECT_EQ(choices.GetCostText(c.cost), QString::fromLatin1(c.tokens));
    }
    // The currency is each order's own: another order's token balance, before
    // or beside this one, leaves a new order in points.
    {
        ShardTransferChoices other;
        other.OnPointBalanceUpdate(0, 2);
        EXPECT_TRUE(other.PayWithTokens());
        EXPECT_FALSE(ShardTransferChoices().PayWithTokens());
    }
    EXPECT_FALSE(ShardTransferChoices().PayWithTokens());
    EXPECT_TRUE(choices.PayWithTokens());
    // A negative token count counts as none, which puts the order back in points.
    choices.OnPointBalanceUpdate(9, -1);
    EXPECT_FALSE(choices.PayWithTokens());
}

TEST_F(TransferChoices, ActionStringWithAndWithoutWorlds)
{
    ShardTransferChoices choices;
    EXPECT_EQ(choices.GetTransferTypeText(), QStringLiteral("move"));
    EXPECT_EQ(choices.GetActionString(), QStringLiteral("move  from ??? to ??? for FREE"));
    choices.SetTransferType(ShardTransferChoices::Copy);
    choices.SetTransferAccountData(true);
    choices.AddCharacter(Character("home1", 0));
    // This record is the one shown as Kara; items are listed with shared items first, then the
    // characters in the order they were added.
    choices.AddCharacter(Character("home2", 0));
    choices.SetSourceShard(World("home1"));
    EXPECT_EQ(choices.GetActionString(),
        QStringLiteral("copy shared items, Zed, Kara from Home One to ??? for FREE"));
    choices.SetDestShard(World("home2"));
    choices.SetCost(2);
    EXPECT_EQ(choices.GetActionString(),
        QStringLiteral("copy shared items, Zed, Kara from Home One to Home Two for 2 NIMRA Points"));
    choices.SetTransferType(ShardTransferChoices::Move);
    EXPECT_EQ(choices.GetTransferTypeText(), QStringLiteral("move"));
    // A name that looks like a place marker stays as it is.
    std::unique_ptr<CharacterInfo> marker = MakeCharacter(QStringLiteral("%1%5"), QStringLiteral("9"));
    choices.ClearSourceSelections();
    choices.AddCharacter(marker.get());
    EXPECT_EQ(
        choices.GetActionString(), QStringLiteral("move %1%5 from Home One to Home Two for 2 NIMRA Points"));
    // Removed before marker's unique_ptr destroys the record at scope end, since choices was
    // declared earlier and outlives it, so choices never holds a freed pointer.
    choices.RemoveCharacter(marker.get());
}

// The pages are compared whole against the fixtures, so any change to their markup or wording must
// also update confirm_copy.html or confirm_move.html.
TEST_F(TransferChoices, ConfirmationPagesByteForByte)
{
    {
        ShardTransferChoices copy;
        copy.SetTransferType(ShardTransferChoices::Copy);
        copy.SetTransferAccountData(true);
        copy.SetSourceShard(World("home1"));
        copy.AddCharacter(Character("home1", 0));
        copy.AddCharacter(Character("home2", 0));
        copy.SetDestShard(World("home2"));
        copy.SetCost(60);
        EXPECT_EQ(copy.GetConfirmationHtml(), TransferFixture(QStringLiteral("confirm_copy.html")));
    }
    {
        ShardTransferChoices move;
        move.SetTransferType(ShardTransferChoices::Move);
        move.SetSourceShard(World("home1"));
        move.AddCharacter(Character("home1", 3));
        // The destination is the first server of the Storage group, taken from the group's list
        // rather than through World(). This order never sets a cost, so it stays at 0.
        move.SetDestShard(m_config->GetGroups().value(QStringLiteral("Storage"))->GetServers().value(0));
        EXPECT_EQ(move.GetConfirmationHtml(), TransferFixture(QStringLiteral("confirm_move.html")));
    }
    // The shared-items list keeps its source text under a translation.
    EXPECT_TRUE(ShardTransferChoices::GetSharedItemsText().contains(QStringLiteral("Veltrium Coints")));
}

// The inline configuration gives the worlds display names holding XML entities and a non-ASCII
// letter; the reader decodes A&amp;B&lt;c&gt; into A&B<c>, as the action string below shows.
TEST_F(TransferChoices, NamesAreEscapedInTheConfirmationPageAndNothingElseChanges)
{
    ShardTransferConfig names;
    names.FromXML(
        QStringLiteral("<servergroups><servergroup name=\"g\"><servers>"
                       "<server name=\"a\" display=\"A&amp;B&lt;c&gt;\"/><server name=\"u\" display=\"Ü\"/>"
                       "</servers><perms><cantransferto><servergroupref name=\"g\"/></cantransferto></perms>"
                       "</servergroup></servergroups>"));
    std::unique_ptr<CharacterInfo> odd = MakeCharacter(QStringLiteral("A&B<c>"), QStringLiteral("1"));
    std::unique_ptr<CharacterInfo> umlaut = MakeCharacter(QStringLiteral("Ü"), QStringLiteral("2"));
    ShardTransferChoices choices;
    choices.SetTransferType(ShardTransferChoices::Copy);
    choices.SetTransferAccountData(true);
    choices.SetSourceShard(names.GetWorlds().value(QStringLiteral("a")));
    choices.AddCharacter(odd.get());
    choices.AddCharacter(umlaut.get());
    choices.SetDestShard(names.GetWorlds().value(QStringLiteral("u")));
    choices.SetCost(60);
    QString expected = TransferFixture(QStringLiteral("confirm_copy.html"));
    // The expected page is the copy fixture with only the names swapped for their escaped forms,
    // so escaping &, < and > is the only difference allowed, and Ü passes unchanged.
    expected.replace(
        QStringLiteral("<dd>Zed</dd><dd>Kara</dd>"), QStringLiteral("<dd>A&amp;B&lt;c&gt;</dd><dd>Ü</dd>"));
    expected.replace(QStringLiteral("<dd>Home One</dd>"), QStringLiteral("<dd>A&amp;B&lt;c&gt;</dd>"));
    expected.replace(QStringLiteral("<dd>Home Two</dd>"), QStringLiteral("<dd>Ü</dd>"));
    EXPECT_EQ(choices.GetConfirmationHtml(), expected);
    // The one-line texts are plain text: the names as they are.
    EXPECT_EQ(choices.GetActionString(),
        QStringLiteral("copy shared items, A&B<c>, Ü from A&B<c> to Ü for 60 NIMRA Points"));
}

} // namespace

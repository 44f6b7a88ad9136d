// The transfer configuration: reading the XML into groups, worlds and
// permissions, destinations, the log dump, the characters per world and who
// owns their records.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TransferTestSupport.h"
#include "core/XmlReader.h"
#include "transfer/ServerGroup.h"
#include "transfer/ServerGroupRef.h"

#include <QSignalSpy>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

// A destination as the tests compare it: the permission's name and costs.
using Permission = std::tuple<std::string, int, int>;
using Destinations = std::map<std::string, Permission>;

// Turns the pointer-keyed hash into an ordered std::map keyed by world name, whose equality and
// gtest printing work on plain values. Each world maps to its permission's group name, point cost
// and token cost.
Destinations ByWorldName(const QHash<ShardInfo*, ServerGroupRef*>& destinations)
{
    Destinations byName;
    for (auto it = destinations.constBegin(); it != destinations.constEnd(); ++it) {
        byName[it.key()->GetName().toStdString()] = Permission(
            it.value()->GetName().toStdString(), it.value()->GetPointCost(), it.value()->GetTokenCost());
    }
    return byName;
}

// World names as an ordered set, so comparisons ignore the hash's iteration order.
std::set<std::string> WorldNames(const ShardTransferConfig& config)
{
    std::set<std::string> names;
    for (const QString& name : config.GetWorlds().keys())
        names.insert(name.toStdString());
    return names;
}

// The group blocks of a dump (or of the expected text), without the blank
// line that ends each.
std::multiset<std::string> GroupBlocks(QString text)
{
    // Splitting on blank lines and trimming each block makes the comparison ignore block order and
    // surrounding whitespace, while the multiset still counts a block that appears twice.
    std::multiset<std::string> blocks;
    for (const QString& block : text.split(QStringLiteral("\n\n"))) {
        if (!block.trimmed().isEmpty())
            blocks.insert(block.trimmed().toStdString());
    }
    return blocks;
}

// An empty configuration dumps only its header line. A loaded one, after a character reply of 3
// records, must match the fixture exactly, so the one-group dump has a fixed order.
TEST(TransferConfig, OneGroupDumpEqualsTheExpectedTextByteForByte)
{
    RegisterTransferTypes();
    const auto empty = std::make_unique<ShardTransferConfig>();
    EXPECT_EQ(empty->ToString(), QStringLiteral("ShardTransferConfig\n"));

    const auto config = LoadTransferConfig(QStringLiteral("config_one_group.xml"));
    EXPECT_EQ(ApplyCharacterReply(*config, TransferFixture(QStringLiteral("characters_solo.xml"))), 3);
    EXPECT_EQ(config->ToString(), TransferFixture(QStringLiteral("config_one_group_dump.txt")));
}

// With several groups the test accepts the blocks in any order, so only the header, the ending and
// the set of blocks are compared.
TEST(TransferConfig, SeveralGroupsDumpEveryGroupBlockOnceInAnyOrder)
{
    RegisterTransferTypes();
    const auto config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
    const QString dump = config->ToString();
    const QString head = QStringLiteral("ShardTransferConfig\n  Server Groups:\n");
    ASSERT_TRUE(dump.startsWith(head)) << dump.toStdString();
    // The dump ends with one blank line after its last block, whose final line closes with ] or a
    // colon, and never with two.
    EXPECT_TRUE(dump.endsWith(QStringLiteral("]\n\n")) || dump.endsWith(QStringLiteral(":\n\n")));
    EXPECT_FALSE(dump.endsWith(QStringLiteral("\n\n\n")));
    // head.size() skips the fixed header, so only the group blocks are compared.
    EXPECT_EQ(GroupBlocks(dump.mid(head.size())),
        GroupBlocks(TransferFixture(QStringLiteral("config_cases_dump.txt"))));
}

TEST(TransferConfig, WorldMapHoldsOnlyWorldsOfGroupsWithPermissions)
{
    RegisterTransferTypes();
    const auto config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
    // Storage has no "perms" and Idle empty lists: store1 and idle1 are absent.
    EXPECT_EQ(
        WorldNames(*config), (std::set<std::string>{"home1", "home2", "home3", "late1", "shared", "twinA"}));
    // All six groups are in the group map, including those without permissions, although their
    // worlds are not offered.
    EXPECT_EQ(config->GetGroups().size(), 6);
    // "shared" is in TwinA and TwinB: one entry, from either group.
    const ShardInfo* shared = config->GetWorlds().value(QStringLiteral("shared"));
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->GetDisplayName() == QStringLiteral("Shared (A)") ||
        shared->GetDisplayName() == QStringLiteral("Shared (B)"));
    // Every offered world points back to a group, and that group has permissions.
    for (const ShardInfo* world : config->GetWorlds()) {
        ASSERT_NE(world->GetServerGroup(), nullptr);
        EXPECT_TRUE(world->GetServerGroup()->HasPerms()) << world->GetName().toStdString();
    }
}

// For each source world and permission list, the destinations must be exactly the expected worlds,
// each with its permission's group name and costs.
TEST(TransferConfig, DestinationsFollowThePermissions)
{
    RegisterTransferTypes();
    const auto config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
    const auto world = [&](const char* name) { return config->GetWorlds().value(QString::fromLatin1(name)); };
    const Permission homeMove{"Home", 5, 1};
    const Permission storage{"Storage", 0, 0};
    const Permission lateSecond{"Home", 9, 4};
    struct Case {
        const char* what;
        const char* source;
        bool copy;
        Destinations expected;
    };
    const Case cases[] = {
        // Its own group: the other worlds of it, never the source itself;
        // Storage (no permissions of its own) is still a destination, its
        // "abc" point cost and missing token cost read as 0.
        {"own group and a group without perms", "home1", false,
            {{"home2", homeMove}, {"home3", homeMove}, {"store1", storage}}},
        {"own group from another world", "home3", false,
            {{"home1", homeMove}, {"home2", homeMove}, {"store1", storage}}},
        {"a permission naming no group", "home1", true, {}},
        {"two references reach one world: the later sets the cost", "late1", false,
            {{"home1", lateSecond}, {"home2", lateSecond}, {"home3", lateSecond}}},
        {"move and copy to one group at their own prices", "twinA", false,
            {{"home1", {"Home", 20, 2}}, {"home2", {"Home", 20, 2}}, {"home3", {"Home", 20, 2}}}},
        {"copy", "twinA", true,
            {{"home1", {"Home", 30, 3}}, {"home2", {"Home", 30, 3}}, {"home3", {"Home", 30, 3}}}},
    };
    for (const Case& c : cases) {
        const ShardInfo* source = world(c.source);
        ASSERT_NE(source, nullptr) << c.what;
        const ServerGroup* group = source->GetServerGroup();
        // Copy cases use the source group's copy list, all others its transfer list.
        const auto& permissions = c.copy ? group->GetCanCopyTo() : group->GetCanTransferTo();
        EXPECT_EQ(ByWorldName(config->GetDestinations(source, permissions)), c.expected) << c.what;
    }
    // A null source or an empty permission list gives no destinations. FindGroup returns null for
    // a reference naming no group and for a null reference, and returns the group itself for its
    // own move permission.
    const ServerGroup* home = world("home1")->GetServerGroup();
    EXPECT_TRUE(config->GetDestinations(nullptr, home->GetCanTransferTo()).isEmpty());
    EXPECT_TRUE(config->GetDestinations(world("home1"), {}).isEmpty());
    EXPECT_EQ(config->FindGroup(home->GetCanCopyTo().value(0)), nullptr);
    EXPECT_EQ(config->FindGroup(home->GetCanTransferTo().value(0)), home);
    EXPECT_EQ(config->FindGroup(nullptr), nullptr);
}

// Costs must be whole base-ten numbers within int range, and anything else reads as 0: 4294967296
// overflows and gives 0, -1 gives -1, 010 gives 10 rather than an octal 8, and 12abc, 0x10 and 1e3
// all give 0.
TEST(TransferConfig, CostsAreBaseTenThirtyTwoBitNumbersElseZero)
{
    RegisterTransferTypes();
    struct Case {
        const char* attributes;
        int point;
        int token;
    };
    const Case cases[] = {
        {"", 0, 0},
        {R"(pointcost="0" tokencost="1")", 0, 1},
        {R"(pointcost="2147483647" tokencost="-2147483648")", INT_MAX, INT_MIN},
        {R"(pointcost="2147483648" tokencost="-2147483649")", 0, 0},
        {R"(pointcost="4294967296" tokencost="-1")", 0, -1},
        {R"(pointcost="abc" tokencost="")", 0, 0},
        {R"(pointcost="0x10" tokencost="1e3")", 0, 0},
        {R"(pointcost="12abc" tokencost="010")", 0, 10},
    };
    for (const Case& c : cases) {
        const QString xml =
            QStringLiteral("<servergroupref name=\"G\" %1/>").arg(QString::fromLatin1(c.attributes));
        XmlReader reader(xml, 1024 * 1024);
        // The constructor reads the element the reader stands on, so readNextStartElement must
        // move onto it first.
        ASSERT_TRUE(reader.readNextStartElement());
        const ServerGroupRef ref(reader, nullptr);
        EXPECT_EQ(ref.GetName(), QStringLiteral("G")) << c.attributes;
        EXPECT_EQ(ref.GetPointCost(), c.point) << c.attributes;
        EXPECT_EQ(ref.GetTokenCost(), c.token) << c.attributes;
    }
    const ServerGroupRef empty;
    EXPECT_EQ(empty.ToString(), QStringLiteral("Server Group Reference [NAME:][POINT COST:0][TOKEN COST:0]"));
}

// A document broken partway keeps the groups and servers read before the break, and Ready is still
// emitted exactly once.
TEST(TransferConfig, MalformedXmlKeepsWhatWasReadAndIsStillReady)
{
    RegisterTransferTypes();
    MessageRecorder messages;
    ShardTransferConfig config;
    QSignalSpy ready(&config, &ShardTransferConfig::Ready);
    config.FromXML(TransferFixture(QStringLiteral("config_malformed.xml")));
    EXPECT_EQ(ready.count(), 1);
    ASSERT_TRUE(config.GetGroups().contains(QStringLiteral("Second")));
    const ServerGroup* second = config.GetGroups().value(QStringLiteral("Second"));
    // The reader stopped inside Second's servers: both were read, its
    // permissions were not, so only First's world is offered.
    EXPECT_EQ(second->GetServers().size(), 2);
    EXPECT_FALSE(second->HasPerms());
    EXPECT_EQ(WorldNames(config), (std::set<std::string>{"first1"}));
    const ShardInfo* first = config.GetWorlds().value(QStringLiteral("first1"));
    const Destinations expected{{"second1", {"Second", 3, 0}}, {"second2", {"Second", 3, 0}}};
    EXPECT_EQ(
        ByWorldName(config.GetDestinations(first, first->GetServerGroup()->GetCanTransferTo())), expected);
    // Every critical line logged for the broken document must carry the reader's Failed to parse
    // prefix; the loop also passes when none was logged.
    for (const QString& line : messages.Texts(QtCriticalMsg))
        EXPECT_TRUE(line.startsWith(QStringLiteral("Failed to parse <"))) << line.toStdString();

    // Not XML at all, and nothing: an empty configuration, Ready() each time.
    ShardTransferConfig other;
    QSignalSpy otherReady(&other, &ShardTransferConfig::Ready);
    // Garbage and an empty string each still emit Ready and leave no groups or worlds.
    other.FromXML(QStringLiteral("servergroups <<<"));
    other.FromXML(QString());
    EXPECT_EQ(otherReady.count(), 2);
    EXPECT_TRUE(other.GetGroups().isEmpty());
    EXPECT_TRUE(other.GetWorlds().isEmpty());
}

// Each reader is handed an XmlReader standing on an element other than the one it expects. It must
// log exactly one critical line naming the expected and the found tag, and take nothing from that
// element.
TEST(TransferConfig, EachReaderOnTheWrongElementLogsItsLineAndReadsNothing)
{
    RegisterTransferTypes();
    struct Case {
        const char* xml;
        std::function<void(XmlReader&, ShardTransferConfig&)> read;
        const char* line;
    };
    // Wraps a ServerGroup member reader: builds an empty group g from its own small document, runs
    // the member on the case's reader, and checks the group gained neither servers nor
    // permissions.
    const auto inGroup = [](void (ServerGroup::*read)(XmlReader&)) {
        return [read](XmlReader& reader, ShardTransferConfig& config) {
            XmlReader groupReader(QStringLiteral("<servergroup name=\"g\"/>"), 1024 * 1024);
            groupReader.readNextStartElement();
            ServerGroup group(groupReader, &config);
            (group.*read)(reader);
            EXPECT_TRUE(group.GetServers().isEmpty());
            EXPECT_FALSE(group.HasPerms());
        };
    };
    const Case cases[] = {
        {"<servergroup name=\"x\"><servergroup name=\"y\"/></servergroup>",
            [](XmlReader& reader, ShardTransferConfig& config) {
                config.ReadServerGroups(reader);
                EXPECT_TRUE(config.GetGroups().isEmpty());
            },
            "Failed to parse <servergroups> tag found: servergroup"},
        {"<group name=\"x\"><servers><server name=\"s\"/></servers></group>",
            [](XmlReader& reader, ShardTransferConfig& config) {
                // The constructor still takes the wrong element's name attribute but reads no
                // servers from it.
                const ServerGroup group(reader, &config);
                EXPECT_EQ(group.GetName(), QStringLiteral("x"));
                EXPECT_TRUE(group.GetServers().isEmpty());
            },
            "Failed to parse <servergroup> tag found: group"},
        {"<server name=\"s\"/>", inGroup(&ServerGroup::ReadServers),
            "Failed to parse <servers> tag found: server"},
        {"<cantransferto><servergroupref name=\"g\"/></cantransferto>", inGroup(&ServerGroup::ReadPerms),
            "Failed to parse <perms> tag found: cantransferto"},
        {"<cancopyto><servergroupref name=\"g\"/></cancopyto>", inGroup(&ServerGroup::ReadCanTransferTo),
            "Failed to parse <cantransferto> tag found: cancopyto"},
        {"<cantransferto><servergroupref name=\"g\"/></cantransferto>", inGroup(&ServerGroup::ReadCanCopyTo),
            "Failed to parse <cancopyto> tag found: cantransferto"},
        {"<groupref name=\"g\" pointcost=\"4\"/>",
            [](XmlReader& reader, ShardTransferConfig&) {
                const ServerGroupRef ref(reader, nullptr);
                EXPECT_TRUE(ref.GetName().isEmpty());
                EXPECT_EQ(ref.GetPointCost(), 0);
            },
            "Failed to parse <servergroupref> tag found: groupref"},
    };
    // A fresh recorder, configuration and reader per case, so each case's message list holds only
    // its own line.
    for (const Case& c : cases) {
        MessageRecorder messages;
        ShardTransferConfig config;
        XmlReader reader(QString::fromLatin1(c.xml), 1024 * 1024);
        ASSERT_TRUE(reader.readNextStartElement());
        c.read(reader, config);
        EXPECT_EQ(messages.Texts(QtCriticalMsg), QStringList{QString::fromLatin1(c.line)}) << c.xml;
    }
}

// Only worlds in the world map accept characters or the account-data flag. Names match exactly, so
// HOME1 and an empty name are refused as well.
TEST(TransferConfig, CharactersAndAccountFlagsReachOnlyOfferedWorlds)
{
    RegisterTransferTypes();
    const auto config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
    QSignalSpy updated(config.get(), &ShardTransferConfig::Updated);
    int destroyed = 0;
    std::unique_ptr<CharacterInfo> lost = MakeCharacter(QStringLiteral("Lost"), QStringLiteral("1"));
    QObject::connect(lost.get(), &QObject::destroyed, [&] { ++destroyed; });
    for (const char* name : {"store1", "idle1", "ghost", "", "HOME1"}) {
        EXPECT_FALSE(config->SetHasAccountData(QString::fromLatin1(name), true)) << name;
        EXPECT_FALSE(config->SetCharacters(QString::fromLatin1(name), {})) << name;
    }
    // Handed over even when the world is not offered: destroyed, not leaked.
    EXPECT_FALSE(config->SetCharacters(QStringLiteral("store1"), {lost.release()}));
    EXPECT_EQ(destroyed, 1);
    // None of the refused calls emitted Updated.
    EXPECT_EQ(updated.count(), 0);

    ShardInfo* home1 = config->GetWorlds().value(QStringLiteral("home1"));
    EXPECT_TRUE(config->SetHasAccountData(QStringLiteral("home1"), true));
    EXPECT_TRUE(home1->HasAccountData());
    std::unique_ptr<CharacterInfo> kept = MakeCharacter(QStringLiteral("Kept"), QStringLiteral("2"));
    std::unique_ptr<CharacterInfo> gone =
        MakeCharacter(QStringLiteral("Gone"), QStringLiteral("3"), {}, "true");
    QObject::connect(gone.get(), &QObject::destroyed, [&] { ++destroyed; });
    CharacterInfo* keptRecord = kept.get();
    // The record made with the deleted flag, Gone, is destroyed rather than listed. Updated has
    // now been emitted twice across the two accepted calls, and destroyed counts Lost and Gone.
    EXPECT_TRUE(config->SetCharacters(QStringLiteral("home1"), {kept.release(), gone.release()}));
    EXPECT_EQ(updated.count(), 2);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(home1->GetCharacters(), QList<CharacterInfo*>{keptRecord});
    // The kept record is reparented to its world, so the world's QObject tree owns it.
    EXPECT_EQ(keptRecord->parent(), home1);
    // A second list for the same world is appended.
    std::unique_ptr<CharacterInfo> more = MakeCharacter(QStringLiteral("More"), QStringLiteral("4"));
    CharacterInfo* moreRecord = more.get();
    EXPECT_TRUE(config->SetCharacters(QStringLiteral("home1"), {more.release()}));
    EXPECT_EQ(home1->GetCharacters(), (QList<CharacterInfo*>{keptRecord, moreRecord}));
    // A character the world holds already (its Iid, as a second login's reply
    // brings it, or twice in one list) is destroyed, never listed twice.
    std::unique_ptr<CharacterInfo> again = MakeCharacter(QStringLiteral("Kept"), QStringLiteral("2"));
    std::unique_ptr<CharacterInfo> renamed = MakeCharacter(QStringLiteral("Renamed"), QStringLiteral("4"));
    std::unique_ptr<CharacterInfo> fresh = MakeCharacter(QStringLiteral("Fresh"), QStringLiteral("5"));
    std::unique_ptr<CharacterInfo> freshTwice = MakeCharacter(QStringLiteral("Fresh"), QStringLiteral("5"));
    for (CharacterInfo* record : {again.get(), renamed.get(), freshTwice.get()})
        QObject::connect(record, &QObject::destroyed, [&] { ++destroyed; });
    CharacterInfo* freshRecord = fresh.get();
    EXPECT_TRUE(config->SetCharacters(QStringLiteral("home1"),
        {again.release(), renamed.release(), fresh.release(), freshTwice.release()}));
    // Two were destroyed before. again (Iid 2, already held), renamed (Iid 4, held under another
    // name) and freshTwice (Iid 5, repeated within this list) make 5, so duplicates are found by
    // Iid, not by name.
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(home1->GetCharacters(), (QList<CharacterInfo*>{keptRecord, moreRecord, freshRecord}));
}

TEST(TransferConfig, DeletingTheConfigurationDestroysEveryRecordOfAReply)
{
    RegisterTransferTypes();
    auto config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
    int destroyed = 0;
    // The callback is given each record read, so a destroyed counter can be hooked to every one of
    // them.
    const int read = ApplyCharacterReply(
        *config, TransferFixture(QStringLiteral("characters_cases.xml")), [&](CharacterInfo* character) {
            QObject::connect(character, &QObject::destroyed, [&] { ++destroyed; });
        });
    // The record without Iid is dropped at once by Read; 11 were read.
    EXPECT_EQ(read, 11);
    // Deleted ("Gone") and those of worlds not offered ("Lost", "Ghost") are gone already.
    EXPECT_EQ(destroyed, 3);
    const ShardInfo* home1 = config->GetWorlds().value(QStringLiteral("home1"));
    QStringList names;
    for (const CharacterInfo* character : home1->GetCharacters())
        names << character->GetName();
    // Only home1's surviving records, in reply order; Gone, Lost and Ghost are no longer there.
    EXPECT_EQ(names, (QStringList{"Zed", "bram", "A&B<c>", "Ada"}));
    config.reset();
    // Deleting the configuration must have destroyed every record read, including those dropped
    // earlier, so destroyed equals read.
    EXPECT_EQ(destroyed, read);
}

// Every truncation and some seeded mutations of a fixture.
QStringList DamagedCopies(const QString& xml, std::mt19937& random)
{
    // Characters common in XML markup, which the mutations write over random positions.
    const QString noise = QStringLiteral("<>/=\"' &;!-?[]xsa9\n");
    QStringList inputs;
    // size runs up to xml.size() inclusive, so the empty string and the whole document are both
    // among the inputs.
    for (int size = 0; size <= xml.size(); ++size)
        inputs << xml.left(size);
    for (int i = 0; i < 300; ++i) {
        QString mutated = xml;
        // Each mutation overwrites 1 to 4 positions; the fixed mt19937 seed makes the same inputs
        // recur on every run.
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            mutated[int(random() % uint(mutated.size()))] = noise[int(random() % uint(noise.size()))];
        inputs << mutated;
    }
    return inputs;
}

// Every damaged document must still emit Ready once and leave only worlds whose group has
// permissions. Destinations and the dump are computed just to run that code on the damaged data.
TEST(TransferConfig, TruncatedAndMutatedDocumentsAreReadSafely)
{
    RegisterTransferTypes();
    ScriptedPrompter prompter; // an assertion box would fail the test
    MessageRecorder messages;
    std::mt19937 random(4501);
    for (const char* name : {"config_one_group.xml", "config_cases.xml", "config_malformed.xml"}) {
        for (const QString& input : DamagedCopies(TransferFixture(QString::fromLatin1(name)), random)) {
            ShardTransferConfig config;
            QSignalSpy ready(&config, &ShardTransferConfig::Ready);
            config.FromXML(input);
            ASSERT_EQ(ready.count(), 1);
            for (const ShardInfo* world : config.GetWorlds()) {
                ASSERT_NE(world, nullptr);
                ASSERT_NE(world->GetServerGroup(), nullptr);
                ASSERT_TRUE(world->GetServerGroup()->HasPerms());
                (void)config.GetDestinations(world, world->GetServerGroup()->GetCanTransferTo());
            }
            (void)config.ToString();
        }
    }
}

// For every damaged reply, no deleted character may be listed, and deleting the configuration must
// destroy exactly as many records as were read.
TEST(TransferConfig, DamagedCharacterRepliesLeaveNoRecordBehind)
{
    RegisterTransferTypes();
    ScriptedPrompter prompter; // an assertion box would fail the test
    std::mt19937 random(4502);
    const QString configuration = TransferFixture(QStringLiteral("config_cases.xml"));
    for (const QString& input :
        DamagedCopies(TransferFixture(QStringLiteral("characters_cases.xml")), random)) {
        // A fresh configuration per input, so the records of one input are never counted under
        // another.
        auto config = std::make_unique<ShardTransferConfig>();
        config->FromXML(configuration);
        int destroyed = 0;
        const int read = ApplyCharacterReply(
            *config, input,
            [&](CharacterInfo* character) {
                QObject::connect(character, &QObject::destroyed, [&] { ++destroyed; });
            },
            true);
        for (const ShardInfo* world : config->GetWorlds()) {
            for (const CharacterInfo* character : world->GetCharacters())
                ASSERT_FALSE(character->IsDeleted());
        }
        config.reset();
        ASSERT_EQ(destroyed, read);
    }
}

} // namespace

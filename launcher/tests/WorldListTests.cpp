// The main window's subscription and world pages with a real Patcher whose
// form is built (its start-up is not run): the data-centre reply and the
// world status come from the test operator, the subscriptions from a real
// LoginAccount reply. Links go to the URL opener's recorder.

#include "GameServicesFixture.h"
#include "LabelText.h"
#include "MessageRecorder.h"
#include "PassedPhase.h"
#include "PatchFlowTestAccess.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "WorldStatusPollingTestAccess.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Phase_WorldSelect.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "forms/MainPageButton.h"
#include "patching/PatchFlow.h"
#include "services/GameClientStarter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimerEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

// Tests how the Patcher builds, orders, colours and refreshes its world list and subscription
// list, driven through a fixture of scripted game services. Each fixture test follows a fixed
// order. Start builds the services from JSON scenarios, sets up the form and applies every world's
// status except "Down". Login then authenticates through the real GameClientStarter and overrides
// the chosen subscription. After that the test calls BuildWorldList or BuildSubscriptionList, or
// emits the signals the window reacts to, and checks tree rows, labels, style sheets and the
// m_entered counter. kDay is one day in milliseconds (24 × 3600 × 1000), the unit
// GetRelativeDateText is fed.
constexpr qint64 kDay = 86400000;

// Probes the bucket edges of GetRelativeDateText. Anything under one day, including negative ages,
// is "Today", and 86400000 is the first "Yesterday". 1209599999 is 14 × kDay − 1, so it still
// reads "1 Week Ago". 63072000000 is 730 days, which gives "2 Years Ago". The last row divides
// qint64's maximum by 365 × kDay, about 292471208.7, so years are 365 days long and the count is
// truncated.
TEST(RelativeDate, Table)
{
    TestApplication();
    const struct {
        qint64 age;
        const char* text;
    } rows[] = {
        {0, "Today"},
        {-5, "Today"},
        {86399999, "Today"},
        {86400000, "Yesterday"},
        {172800000, "2 Days Ago"},
        {7 * kDay, "1 Week Ago"},
        {1209599999, "1 Week Ago"},
        {14 * kDay, "2 Weeks Ago"},
        {30 * kDay, "1 Month Ago"},
        {60 * kDay, "2 Months Ago"},
        {365 * kDay, "1 Year Ago"},
        {63072000000, "2 Years Ago"},
        {std::numeric_limits<qint64>::max(), "292471208 Years Ago"},
    };
    // Streaming row.age names the failing row, since every row goes through the same EXPECT.
    for (const auto& row : rows)
        EXPECT_EQ(Patcher::GetRelativeDateText(row.age), QString::fromLatin1(row.text)) << row.age;
}

// Worlds: one per status the page tells apart. "Down" never gets a status.
const std::string kWorlds = R"([
    {"name": "Up"},
    {"name": "Full", "status": {"world_full": true}},
    {"name": "Closed", "status": {"allow_billing_role": ["OTHER"]}},
    {"name": "Down"},
    {"name": "Vip [PvP]", "status": {"world_requiresubscription": true}},
    {"name": "Legend", "status": {"we_server_legendary_active": true}},
    {"name": "<b>Bold</b>"}])";

// Both accounts use the password Login sends. "player" has an active "vip" and an Expired "novip"
// subscription, so the tests can switch between the two. "nosubs" has an empty list, which drives
// the no-subscriptions warning.
const std::string kAccounts = R"([{"user": "player", "password": "secret", "subscriptions": [
    {"name": "vip", "description": "VIP"},
    {"name": "novip", "description": "Lapsed", "status": "Expired"}]},
    {"user": "nosubs", "password": "secret", "subscriptions": []}])";

// Declared in this order so the prompter and URL recorder are constructed before the services and
// Patcher and are destroyed after TearDown has released them.
class WorldList : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }

    // launcherConfig is a fragment that starts with a comma, such as the VIP upsell URL or the
    // poll timer, and goes into the scenario's launcher configuration. The Patcher is built with
    // false and only setupUi is run, so no start-up flow starts. The locale is fixed to US English
    // first, which puts the "EN" group first in OrderWorlds and makes "{lang}" become "en".
    void Start(const std::string& worlds = kWorlds, const std::string& launcherConfig = std::string())
    {
        GameServicesScenario scenario;
        scenario.worlds = worlds;
        scenario.accounts = kAccounts;
        scenario.launcherConfig = launcherConfig;
        m_services = std::make_unique<GameServicesFixture>(scenario);
        // An ASSERT inside a void helper only returns from Start, so every caller wraps Start in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        // Puts "player", the user name the tests key UserSettings calls with, into the form's
        // username box.
        m_patcher->m_pUI->comboUsername->addItem(QStringLiteral("player"));
        // A non-owning pointer into the Patcher; it is valid only until TearDown resets m_patcher.
        m_starter = m_patcher->m_pGameClientStarter;
        // Counts each UserSelectedWorld emission, whether it comes from automatic entry of the
        // last-played world, from row activation or from PLAY.
        QObject::connect(
            m_patcher.get(), &Patcher::UserSelectedWorld, m_patcher.get(), [this] { ++m_entered; });
        GLSDataCenterServerResponse* response = Response();
        // "Down" is skipped, so it keeps the status it had before any status was applied, which
        // the page shows as DOWN in red.
        for (int i = 0; i < response->GetWorldCount(); ++i) {
            if (response->GetWorld(i).Name != QLatin1String("Down")) {
                ASSERT_TRUE(m_services->ApplyWorldStatus(i)) << m_services->Error().toStdString();
            }
        }
    }

    // Waits for AuthenticationComplete whatever its result. It then sets the subscription name
    // directly, replacing whatever authentication chose, so each test controls the VIP colouring.
    void Login(
        const QString& user = QStringLiteral("player"), const QString& subscription = QStringLiteral("vip"))
    {
        bool done = false;
        auto connection = QObject::connect(m_starter, &GameClientStarter::AuthenticationComplete,
            m_patcher.get(), [&](bool) { done = true; });
        m_starter->StartClient_GLS(user, QStringLiteral("secret"));
        ASSERT_TRUE(WaitUntil([&] { return done; }));
        // The lambda captures the local done by reference, so the connection must go before Login
        // returns. A later AuthenticationComplete, which SubscriptionPage emits, would otherwise
        // write to a dead variable.
        QObject::disconnect(connection);
        m_starter->m_strSubscriptionName = subscription;
    }

    // Releases the Patcher before the services it talks to, the reverse of the order Start made
    // them.
    void TearDown() override
    {
        m_patcher.reset();
        m_services.reset();
    }

    // The stored data-centre reply. Tests change its worlds and statuses in place to simulate
    // server changes before rebuilding.
    static GLSDataCenterServerResponse* Response() { return Config::GetGLSDataCenterResponse(); }
    Ui_Patcher& Ui() const { return *m_patcher->m_pUI; }
    QTreeWidget* Tree() const { return m_patcher->m_pUI->treWorldSelection; }

    // Matches on column 0's UserRole data, not on the shown text. The world named "Vip [PvP]" is
    // found as "Vip", so this key is not always the full name. Returns nullptr when no row
    // matches.
    QTreeWidgetItem* Row(const QString& name) const
    {
        for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
            if (Tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == name)
                return Tree()->topLevelItem(i);
        }
        return nullptr;
    }

    // Row keys in tree order, which is the order OrderWorlds produced.
    QStringList RowNames() const
    {
        QStringList names;
        for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
            names << Tree()->topLevelItem(i)->data(0, Qt::UserRole).toString();
        return names;
    }

    // Setting the current item runs the Patcher's selection handling, which fills worldTitle,
    // worldStatus and lblServerInfo; the tests read those labels right after. A missing row is a
    // fatal failure.
    void Select(const QString& name)
    {
        QTreeWidgetItem* item = Row(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        Tree()->setCurrentItem(item);
    }

    // An empty result means the label holds no link; VipLinkSafety relies on this.
    static QString Href(const QLabel* label) { return LabelHref(label); }
    static QString PlainText(const QLabel* label) { return LabelPlainText(label); }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
    // Every link the Patcher opens ends up in this recorder instead of a browser, so tests can
    // count and compare them.
    UrlOpenerRecorder m_opener;
    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    GameClientStarter* m_starter = nullptr;
    // Never reset between steps, so tests compare it against a running total.
    int m_entered = 0;
};

// The reply mixes case and gaps in its language codes. "en" and "EN" both fall into the English
// group, and C's empty language is treated as English too. Within each group and in the rest,
// reply order is kept.
TEST_F(WorldList, OrderTable)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Only Name and Language are set, since ordering reads nothing else.
    const auto world = [](const char* name, const char* language) {
        GLSWorld w;
        w.Name = QString::fromLatin1(name);
        w.Language = QString::fromLatin1(language);
        return w;
    };
    const QList<GLSWorld> reply = {world("A", "DE"), world("B", "en"), world("C", ""), world("D", "FR"),
        world("E", "EN"), world("F", "de")};
    // Joins names with spaces so a whole ordering is compared as one string.
    const auto names = [&](const QList<GLSWorld>& worlds) {
        QStringList out;
        for (const GLSWorld& w : worlds)
            out << w.Name;
        return out.join(QLatin1Char(' '));
    };
    // No history: the language group, then the rest.
    EXPECT_EQ(names(m_patcher->OrderWorlds(reply)), QStringLiteral("B C E A D F"));
    // The last-played world first, exact name.
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("D"));
    // D is moved to the front by its exact name, and the others keep their earlier order: B C E,
    // then A F.
    EXPECT_EQ(names(m_patcher->OrderWorlds(reply)), QStringLiteral("D B C E A F"));
    // German current.
    LocaleManager::SetCurrentLocale(QLocale(QLocale::German, QLocale::Germany));
    // Under German, the "DE" and "de" worlds form the leading group after D. B, C and E follow in
    // reply order, and the empty-language C still sits with the English ones.
    EXPECT_EQ(names(m_patcher->OrderWorlds(reply)), QStringLiteral("D A F B C E"));
    // Restores English so the rest of the test orders as Start arranged.
    LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    // Every Language empty: all in the "EN" group after the last-played one.
    const QList<GLSWorld> empty = {world("A", ""), world("B", ""), world("D", ""), world("C", "")};
    // The last-played D leads, and the others keep reply order A B C even though C comes after D
    // in the reply.
    EXPECT_EQ(names(m_patcher->OrderWorlds(empty)), QStringLiteral("D A B C"));
    // An empty reply yields an empty list, not an error.
    EXPECT_EQ(names(m_patcher->OrderWorlds({})), QString());
}

// Checks four colours per case: the row's text, the status label's style sheet, the tree's
// selection background and whether launching is allowed.
TEST_F(WorldList, ColourAndStatusTable)
{
    // Sets an upsell URL containing "{lang}" so the Vip row with the lapsed subscription renders a
    // link.
    ASSERT_NO_FATAL_FAILURE(Start(kWorlds, R"(, "URL.VIPUpsell": "https://shop.nimra.example/{lang}/vip")"));
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(m_patcher->BuildWorldList());
    // Seven rows, so "Down" is listed even though it never got a status.
    ASSERT_EQ(Tree()->topLevelItemCount(), 7);

    // colour is compared through QColor::name(), lowercase hex. label is text spliced into the
    // style sheet, which is why the red rows read "red" there but "#ff0000" in column 0.
    struct Case {
        const char* world;
        const char* subscription;
        const char* status; // worldStatus's plain text
        const char* colour; // column 0
        const char* label; // worldStatus's style colour
        const char* selection; // the tree's selection colour
        bool launch;
    };
    // Full and billing-role Closed both show CLOSED. Vip stays launchable with either
    // subscription: with "novip" the row text stays green but the label and selection turn orange
    // #D87100. Up selects in a darker green (#006400), while Vip selects in its text colour.
    const Case rows[] = {
        {"Up", "vip", "UP", "#008000", "#008000", "#006400", true},
        {"Full", "vip", "CLOSED", "#ff0000", "red", "#8b0000", false},
        {"Closed", "vip", "CLOSED", "#ff0000", "red", "#8b0000", false},
        {"Down", "vip", "DOWN", "#ff0000", "red", "#8b0000", false},
        {"Vip", "vip", "VIP REQUIRED", "#008000", "#008000", "#008000", true},
        {"Vip", "novip", "VIP REQUIRED", "#008000", "#D87100", "#D87100", true},
    };
    // The list is rebuilt for every case because the colouring depends on the subscription name in
    // force at build time. The last case, Vip with "novip", leaves the page ready for the link
    // checks below.
    for (const Case& row : rows) {
        SCOPED_TRACE(row.world + std::string(" ") + row.subscription);
        m_starter->m_strSubscriptionName = QString::fromLatin1(row.subscription);
        ASSERT_TRUE(m_patcher->BuildWorldList());
        ASSERT_NO_FATAL_FAILURE(Select(QString::fromLatin1(row.world)));
        QTreeWidgetItem* item = Row(QString::fromLatin1(row.world));
        EXPECT_EQ(item->foreground(0).color().name(), QString::fromLatin1(row.colour));
        // Column 1 is white for every status.
        EXPECT_EQ(item->foreground(1).color(), QColor(Qt::white));
        EXPECT_EQ(PlainText(Ui().worldStatus), QString::fromLatin1(row.status));
        EXPECT_EQ(Ui().worldStatus->styleSheet(), QStringLiteral("QLabel { color : %1; }").arg(row.label));
        EXPECT_EQ(Tree()->styleSheet(),
            QStringLiteral("QTreeWidget::item:selected { background-color: %1; }").arg(row.selection));
        EXPECT_EQ(Ui().launchClientButton->isEnabled(), row.launch);
    }

    // The VIP link with "{lang}" replaced; its colour is in the span.
    EXPECT_EQ(Href(Ui().worldStatus), QStringLiteral("https://shop.nimra.example/en/vip"));
    // The link span carries the orange itself, besides the label's style sheet.
    EXPECT_TRUE(Ui().worldStatus->text().contains(QStringLiteral("color:#D87100;")));
    // The title shows the full name, including the "[PvP]" part that the row key leaves out.
    EXPECT_EQ(Ui().worldTitle->text(), QStringLiteral("Vip [PvP]"));
    // Activating the link reaches the recorder, nothing else.
    emit Ui().worldStatus->linkActivated(Href(Ui().worldStatus));
    // Exactly one URL was opened, so no other handler opened it again.
    ASSERT_EQ(m_opener.Opened().size(), 1);
    EXPECT_EQ(m_opener.Opened().front(), QUrl(QStringLiteral("https://shop.nimra.example/en/vip")));

    // A full world stays closed when its row is activated twice.
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Full")));
    // Each activation of an open world emits UserSelectedWorld (see LaunchRecordsTheWorld). For
    // Full, two activations still emit nothing and leave the button off.
    emit Tree()->itemActivated(Row(QStringLiteral("Full")), 0);
    emit Tree()->itemActivated(Row(QStringLiteral("Full")), 0);
    EXPECT_FALSE(Ui().launchClientButton->isEnabled());
    EXPECT_EQ(m_entered, 0);
    // -1 means no world has been entered.
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, -1);

    // Markup in a world's name is shown as its characters.
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("<b>Bold</b>")));
    // PlainText format stops the label from interpreting the world's name as rich text.
    EXPECT_EQ(Ui().worldTitle->textFormat(), Qt::PlainText);
    EXPECT_EQ(Ui().worldTitle->text(), QStringLiteral("<b>Bold</b>"));
    // Only the legendary world writes lblServerInfo, so any other world leaves it empty.
    EXPECT_TRUE(Ui().lblServerInfo->text().isEmpty());
}

// Only an https address becomes a link. file, javascript and qrc values produce no link but still
// show VIP REQUIRED. The quote, apostrophe and "<" in the third value come back unchanged in the
// href, so the URL is escaped in the markup rather than breaking it.
TEST_F(WorldList, VipLinkSafety)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    const struct {
        const char* value;
        const char* href; // expected; "" = no link
    } rows[] = {
        {"file:///etc/passwd", ""},
        {"javascript:x", ""},
        {"qrc:/x", ""},
        {"https://a.example/?q='x\"<y", "https://a.example/?q='x\"<y"},
        {"https://b.example/{lang}/vip", "https://b.example/en/vip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        Config::SetValue(QStringLiteral("URL.VIPUpsell"), QString::fromUtf8(row.value), true);
        // Rebuilt after each config change so the new URL is read for the Vip row.
        ASSERT_TRUE(m_patcher->BuildWorldList());
        ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Vip")));
        EXPECT_EQ(Href(Ui().worldStatus), QString::fromUtf8(row.href))
            << Ui().worldStatus->text().toStdString();
        EXPECT_EQ(PlainText(Ui().worldStatus), QStringLiteral("VIP REQUIRED"));
    }
}

// Uses the lapsed subscription. The legendary note appears bold orange and, when the configured
// address is a web address, as a link that reaches the recorder.
TEST_F(WorldList, LegendaryNote)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("player"), QStringLiteral("novip")));
    // The built-in default is a web address: a link.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Legend")));
    EXPECT_EQ(Href(Ui().lblServerInfo), QStringLiteral("http://www.nimra.example/en/legendary"));
    EXPECT_EQ(PlainText(Ui().lblServerInfo), QStringLiteral("This is a Legendary Server"));
    EXPECT_TRUE(Ui().lblServerInfo->text().contains(QStringLiteral("color:#D87100; font-weight: bold;")));
    emit Ui().lblServerInfo->linkActivated(Href(Ui().lblServerInfo));
    ASSERT_EQ(m_opener.Opened().size(), 1);
    EXPECT_EQ(m_opener.Opened().front(), QUrl(QStringLiteral("http://www.nimra.example/en/legendary")));
    // A value that is not a web address: the plain note.
    Config::SetValue(QStringLiteral("URL.LegendaryServerInfo"), QStringLiteral("file:///etc/passwd"), true);
    // Selecting another world clears the note. Reselecting Legend then reads the changed config
    // again without a rebuild.
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Up")));
    EXPECT_TRUE(Ui().lblServerInfo->text().isEmpty());
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Legend")));
    EXPECT_EQ(Href(Ui().lblServerInfo), QString());
    // With no usable address, the note keeps its bold orange styling as a bare span.
    EXPECT_EQ(Ui().lblServerInfo->text(),
        QStringLiteral(
            "<span style=\" color:#D87100; font-weight: bold;\">This is a Legendary Server</span>"));
    // A link the opener refuses never reaches the handler.
    emit Ui().lblServerInfo->linkActivated(QStringLiteral("file:///etc/passwd"));
    // Still one, the URL opened earlier.
    EXPECT_EQ(m_opener.Opened().size(), 1);
}

// Automatic entry is ticked from the start, so each build shows whether the last-played world is
// entered.
TEST_F(WorldList, History)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    Ui().checkEnterLastPlayed->setChecked(true);

    // No history: no bold, column 1 empty, no automatic entry.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    // Without history, no row is bold and the age column is blank.
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
        EXPECT_FALSE(Tree()->topLevelItem(i)->font(0).bold());
        EXPECT_TRUE(Tree()->topLevelItem(i)->text(1).isEmpty());
    }
    EXPECT_EQ(m_entered, 0);
    // The first row is described as recommended when nothing was played.
    EXPECT_EQ(Ui().worldDescription->text(), QStringLiteral("Recommended World"));

    // Played 23 hours ago: bold, "Today", first, entered at once.
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Legend"));
    // Reads back the time SetLastPlayedWorld stored, so the injected clock below can set an exact
    // age.
    const qint64 played = UserSettings::GetWorldLastPlayed(QStringLiteral("player"), QStringLiteral("Legend"))
                              .toMSecsSinceEpoch();
    // 23 hours is 82,800,000 ms, under one kDay, so the age column reads "Today".
    m_patcher->m_worldListClock = [played] { return played + 23 * 3600 * 1000; };
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(RowNames().first(), QStringLiteral("Legend"));
    EXPECT_TRUE(Row(QStringLiteral("Legend"))->font(0).bold());
    EXPECT_EQ(Row(QStringLiteral("Legend"))->text(1), QStringLiteral("Today"));
    EXPECT_EQ(Ui().worldDescription->text(), QStringLiteral("Last Played World"));
    // The build entered Legend automatically, because it is the last-played world and open.
    EXPECT_EQ(m_entered, 1);
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, Response()->FindWorldIndex(QStringLiteral("Legend")));
    // The entry recorded the world again with the current time.
    const qint64 entered =
        UserSettings::GetWorldLastPlayed(QStringLiteral("player"), QStringLiteral("Legend"))
            .toMSecsSinceEpoch();
    // The entry stored a new last-played time no earlier than the one before.
    EXPECT_GE(entered, played);
    // Three days after the new time gives "3 Days Ago", and the build enters Legend again.
    m_patcher->m_worldListClock = [entered] { return entered + 3 * kDay; };
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(Row(QStringLiteral("Legend"))->text(1), QStringLiteral("3 Days Ago"));
    EXPECT_EQ(m_entered, 2);

    // Unticked: no automatic entry.
    Ui().checkEnterLastPlayed->setChecked(false);
    // With automatic entry off, the build also resets the selected world index to -1.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(m_entered, 2);
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, -1);

    // The last-played world gone from the reply: row 0 is recommended and
    // entered when available.
    Ui().checkEnterLastPlayed->setChecked(true);
    // "Gone" matches no world, so nothing is moved to the front.
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Gone"));
    ASSERT_TRUE(m_patcher->BuildWorldList());
    // Every world here has an empty language, so the English group is the whole reply in reply
    // order and "Up" is row 0.
    EXPECT_EQ(RowNames().first(), QStringLiteral("Up"));
    EXPECT_EQ(Ui().worldDescription->text(), QStringLiteral("Recommended World"));
    EXPECT_EQ(m_entered, 3);
    // Entering row 0 also recorded it as the user's last world.
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral("player")), QStringLiteral("Up"));
}

TEST_F(WorldList, StatusUpdatesRecolourAndRemoveRows)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(m_patcher->BuildWorldList());
    const QStringList before = RowNames();
    // Rows 1 to 3 are Full, Closed and Down in reply order, since none was played.
    ASSERT_EQ(before.mid(1, 3),
        (QStringList{QStringLiteral("Full"), QStringLiteral("Closed"), QStringLiteral("Down")}));

    // A single-world update recolours only that world's row.
    GLSDataCenterServerResponse* response = Response();
    // Both Full and Down are changed in the stored reply, but only Full's index is announced, so
    // Down keeps its red.
    response->AccessWorld(response->FindWorldIndex(QStringLiteral("Full"))).m_status.m_bWorldFull = false;
    GLSWorldStatus& down = response->AccessWorld(response->FindWorldIndex(QStringLiteral("Down"))).m_status;
    down.m_bUp = true;
    down.m_bClosedToAccount = false;
    m_patcher->OnWorldStatusIsUpToDate(response->FindWorldIndex(QStringLiteral("Full")));
    EXPECT_EQ(Row(QStringLiteral("Full"))->foreground(0).color().name(), QStringLiteral("#008000"));
    EXPECT_EQ(Row(QStringLiteral("Down"))->foreground(0).color(), QColor(Qt::red));

    // Two adjacent worlds vanish: a -1 update removes both rows and
    // recolours the rest.
    QList<GLSWorld>& worlds = response->AccessDefaultDataCenter().Worlds;
    // Each index is looked up right before its removal, so the first removal cannot shift the
    // second.
    worlds.removeAt(response->FindWorldIndex(QStringLiteral("Closed")));
    worlds.removeAt(response->FindWorldIndex(QStringLiteral("Full")));
    // -1 announces every world: the missing rows go and every remaining row is recoloured,
    // including the now-up Down.
    m_patcher->OnWorldStatusIsUpToDate(-1);
    QStringList expected = before;
    expected.removeAll(QStringLiteral("Full"));
    expected.removeAll(QStringLiteral("Closed"));
    EXPECT_EQ(RowNames(), expected);
    EXPECT_EQ(Row(QStringLiteral("Down"))->foreground(0).color().name(), QStringLiteral("#008000"));
}

TEST_F(WorldList, StatusSlotIsQueuedAndConnectedOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Five builds, so the checks below show that rebuilding does not add status connections.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(m_patcher->BuildWorldList());
    // The slot ends by re-reading the selection, which sets the title.
    Ui().worldTitle->setText(QStringLiteral("marker"));
    // Emitted directly. A queued connection leaves the title unchanged until the event loop runs.
    emit Config::GetInstance()->onWorldStatusIsUpToDate(0);
    EXPECT_EQ(Ui().worldTitle->text(), QStringLiteral("marker")) << "the slot ran before the emit returned";
    // Delivers the queued call, which re-reads the selection and overwrites the marker.
    QCoreApplication::processEvents();
    EXPECT_NE(Ui().worldTitle->text(), QStringLiteral("marker"));
    // Exactly one connection: disconnecting it once leaves none.
    EXPECT_TRUE(QObject::disconnect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, m_patcher.get(),
        &Patcher::OnWorldStatusIsUpToDate));
    EXPECT_FALSE(QObject::disconnect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, m_patcher.get(),
        &Patcher::OnWorldStatusIsUpToDate));
}

// Select first so the launch button reflects Legend before the first activation.
TEST_F(WorldList, LaunchRecordsTheWorld)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(m_patcher->BuildWorldList());
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Legend")));
    emit Tree()->itemActivated(Row(QStringLiteral("Legend")), 0);
    // After the first activation the button is off, yet the second activation below still enters
    // the world, making two entries.
    EXPECT_FALSE(Ui().launchClientButton->isEnabled());
    emit Tree()->itemActivated(Row(QStringLiteral("Legend")), 0);
    EXPECT_EQ(m_entered, 2);
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, Response()->FindWorldIndex(QStringLiteral("Legend")));
    // Launching stores the world name and a valid last-played time for the user.
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral("player")), QStringLiteral("Legend"));
    EXPECT_TRUE(
        UserSettings::GetWorldLastPlayed(QStringLiteral("player"), QStringLiteral("Legend")).isValid());
}

// While a PatchFlow exists and is not done, both builds return false, change nothing and log a
// warning. Once the flow is done, building works again.
TEST_F(WorldList, PatchingGuard)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(m_patcher->BuildWorldList());
    ASSERT_TRUE(m_patcher->BuildSubscriptionList());
    const QStringList worlds = RowNames();
    const int subscriptions = Ui().treSubscriptions->topLevelItemCount();
    const QString title = Ui().worldTitle->text();
    // The flow is parented to the Patcher. DeletePatchFlow at the end clears it before TearDown.
    m_patcher->m_pPatchFlow = new PatchFlow(m_patcher.get());
    // Records the warnings issued after this point.
    MessageRecorder messages;
    EXPECT_FALSE(m_patcher->BuildWorldList());
    EXPECT_FALSE(m_patcher->BuildSubscriptionList());
    EXPECT_EQ(RowNames(), worlds);
    EXPECT_EQ(Ui().treSubscriptions->topLevelItemCount(), subscriptions);
    EXPECT_EQ(Ui().worldTitle->text(), title);
    EXPECT_TRUE(messages.Contains(
        QtWarningMsg, QStringLiteral("Patcher::BuildWorldList - still patching client.  Bailing out!")))
        << messages.Texts(QtWarningMsg).join(QLatin1Char('\n')).toStdString();
    // Marking the flow as done is enough for BuildWorldList to proceed.
    PatchFlowTestAccess::SetProgress(*m_patcher->m_pPatchFlow, PatchFlow::PatchFlow_Done);
    EXPECT_TRUE(m_patcher->BuildWorldList());
    m_patcher->DeletePatchFlow();
}

// Covers the subscription tree: its first selection, its single forwarding connection, the select
// button, activation and both outcomes of authentication.
TEST_F(WorldList, SubscriptionPage)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    QTreeWidget* tree = Ui().treSubscriptions;
    // Whether the window's forwarding was connected when each selection
    // change was announced (probed by disconnecting; each build connects it
    // again at its end).
    QList<bool> forwarded;
    // On each selection change the probe disconnects the Patcher's handler and records whether the
    // connection existed. So it shows whether the build had connected before or after selecting,
    // and each build has to connect again.
    const auto probe = QObject::connect(tree, &QTreeWidget::itemSelectionChanged, m_patcher.get(), [&] {
        forwarded << QObject::disconnect(tree, &QTreeWidget::itemSelectionChanged, m_patcher.get(),
            &Patcher::OnSubscriptionSelectionChanged);
    });
    // Two rows, for the "vip" and "novip" subscriptions of "player".
    ASSERT_TRUE(m_patcher->BuildSubscriptionList());
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
    EXPECT_EQ(m_patcher->SelectSubscription(), tree->topLevelItem(0)->data(0, Qt::UserRole).toString());
    // The connections come after the selection: the first build's selection
    // is not forwarded, a later build's is.
    EXPECT_EQ(forwarded, QList<bool>{false});
    forwarded.clear();
    // Since the probe removed the first build's connection, this build's reported true shows the
    // handler is connected again by the next selection.
    ASSERT_TRUE(m_patcher->BuildSubscriptionList());
    ASSERT_FALSE(forwarded.isEmpty());
    EXPECT_TRUE(forwarded.first());
    // Without the probe, the third build's connection stays in place for the count below.
    QObject::disconnect(probe);
    ASSERT_TRUE(m_patcher->BuildSubscriptionList());
    // Made once, however often the list is built.
    EXPECT_TRUE(QObject::disconnect(
        tree, &QTreeWidget::itemSelectionChanged, m_patcher.get(), &Patcher::OnSubscriptionSelectionChanged));
    EXPECT_FALSE(QObject::disconnect(
        tree, &QTreeWidget::itemSelectionChanged, m_patcher.get(), &Patcher::OnSubscriptionSelectionChanged));

    // The select button without a selection: the warning, no choice.
    tree->clearSelection();
    {
        // Scoped so only the click's messages are checked.
        MessageRecorder messages;
        // Cleared so an old subscription name cannot hide that the click chose nothing.
        m_starter->m_strSubscriptionName.clear();
        // The expected warning ends in a newline, which Contains must match exactly.
        m_patcher->on_selectSubscriptionButton_clicked();
        EXPECT_TRUE(messages.Contains(QtWarningMsg,
            QStringLiteral(
                "Patcher::on_selectSubscriptionButton_clicked - no subscription selected yet!\n")));
        EXPECT_TRUE(m_starter->m_strSubscriptionName.isEmpty());
    }
    // Activating a row chooses it.
    ASSERT_TRUE(m_patcher->BuildSubscriptionList());
    // Activating row 0 stores its key as the chosen subscription and turns the select button off.
    emit tree->itemActivated(tree->topLevelItem(0), 0);
    EXPECT_EQ(m_starter->m_strSubscriptionName, tree->topLevelItem(0)->data(0, Qt::UserRole).toString());
    EXPECT_FALSE(Ui().selectSubscriptionButton->isEnabled());

    // Authentication complete: the list, the refresh link, the connection gone.
    QObject::connect(m_starter, &GameClientStarter::AuthenticationComplete, m_patcher.get(),
        &Patcher::OnAuthenticationComplete);
    // Puts the refresh labels in the opposite state and empties the tree so that each effect of
    // the handler can be seen.
    Ui().lblRefresh->setEnabled(false);
    Ui().lblRefresh->hide();
    Ui().lblRefreshDisabled->show();
    tree->clear();
    // A successful completion refills the tree with both rows and shows and enables the refresh
    // link.
    emit m_starter->AuthenticationComplete(true);
    EXPECT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_TRUE(Ui().lblRefresh->isEnabled());
    EXPECT_FALSE(Ui().lblRefresh->isHidden());
    EXPECT_TRUE(Ui().lblRefreshDisabled->isHidden());
    EXPECT_TRUE(Ui().selectSubscriptionButton->isEnabled()) << "the starter set the buttons for row 0";
    // The handler removed its own connection on completion, so there is nothing left to
    // disconnect.
    EXPECT_FALSE(QObject::disconnect(m_starter, &GameClientStarter::AuthenticationComplete, m_patcher.get(),
        &Patcher::OnAuthenticationComplete));

    // Failure: the password selected, the login button enabled.
    Ui().txtPassword->setText(QStringLiteral("secret"));
    // Called directly: on failure the password text is selected for retyping and the login button
    // is enabled again.
    Ui().loginButton->setEnabled(false);
    m_patcher->OnAuthenticationComplete(false);
    EXPECT_EQ(Ui().txtPassword->selectedText(), QStringLiteral("secret"));
    EXPECT_TRUE(Ui().loginButton->isEnabled());
}

// Empty worlds and no subscriptions are not failures. Both builds return true, warn and leave the
// select and launch buttons off.
TEST_F(WorldList, NoSubscriptionsAndNoWorlds)
{
    // "[]" gives a reply with no worlds, so Start's status loop does nothing.
    ASSERT_NO_FATAL_FAILURE(Start("[]"));
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("nosubs")));
    MessageRecorder messages;
    EXPECT_TRUE(m_patcher->BuildSubscriptionList());
    EXPECT_TRUE(m_patcher->BuildWorldList());
    EXPECT_TRUE(messages.Contains(
        QtWarningMsg, QStringLiteral("Patcher::BuildSubscriptionList - No subscriptions!")));
    EXPECT_TRUE(messages.Contains(QtWarningMsg, QStringLiteral("Patcher::BuildWorldList - No worlds!")));
    EXPECT_FALSE(Ui().selectSubscriptionButton->isEnabled());
    EXPECT_FALSE(Ui().launchClientButton->isEnabled());
}

TEST_F(WorldList, TheChosenWorldStaysChosenAcrossStatusUpdates)
{
    ASSERT_NO_FATAL_FAILURE(Start(
        R"([{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}])", R"(, "WorldQueue.PollTimer": "1")"));
    ASSERT_NO_FATAL_FAILURE(Login());
    // The world page as its phase runs it: every status update rebuilds the
    // list; the other phases are passed.
    m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
    // The factory makes only the world-select phase real and passes all the others, so entering
    // that phase runs the world page as it runs in the app.
    m_patcher->m_pPhaseManager = new PhaseManager(
        m_patcher.get(), [](PhaseManager* manager, Patcher* parent, PhaseType type) -> Phase* {
            if (type == PhaseType_WorldSelect)
                return new Phase_WorldSelect(manager, parent, type);
            return new PassedPhase(manager, parent, type);
        });
    // A direct connection on the same thread. It counts each status update as it is emitted,
    // before the Patcher's queued slot runs.
    int updates = 0;
    QObject::connect(
        Config::GetInstance(), &Config::onWorldStatusIsUpToDate, m_patcher.get(), [&] { ++updates; });
    // Entering the phase builds the list with Alpha current, the first row.
    ASSERT_TRUE(m_patcher->m_pPhaseManager->SetCurrentPhase(PhaseType_WorldSelect));
    ASSERT_EQ(RowNames(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(Tree()->currentItem(), Row(QStringLiteral("Alpha")));
    // Waits for the first update from the polling that runs once the phase is entered (the poll
    // timer is set to "1").
    ASSERT_TRUE(WaitUntil([&] { return updates > 0; })) << "the polling's first round";

    // The player chooses the second world; two status updates follow.
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Beta")));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const int before = updates;
        // A timer event carrying the polling timer's id starts a polling round at once, without
        // waiting for the timer.
        QTimerEvent tick(WorldStatusPollingTestAccess::TimerId());
        QCoreApplication::sendEvent(Config::GetInstance(), &tick);
        ASSERT_TRUE(WaitUntil([&] { return updates > before; }));
        QCoreApplication::processEvents(); // the queued recolouring
        EXPECT_EQ(RowNames(), (QStringList{"Alpha", "Beta", "Gamma"})) << "rebuilt";
        // The rebuild keeps exactly one selected row, Beta, instead of falling back to row 0.
        ASSERT_EQ(Tree()->selectedItems().size(), 1);
        EXPECT_EQ(Tree()->selectedItems().first(), Row(QStringLiteral("Beta")));
        EXPECT_EQ(Ui().worldTitle->text(), QStringLiteral("Beta"));
        EXPECT_TRUE(Ui().launchClientButton->isEnabled());
    }

    // PLAY enters the chosen world.
    Ui().launchClientButton->click();
    // PLAY entered the world chosen before the updates.
    EXPECT_EQ(m_entered, 1);
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, Response()->FindWorldIndex(QStringLiteral("Beta")));
    EXPECT_EQ(UserSettings::GetLastWorldName(QStringLiteral("player")), QStringLiteral("Beta"));
    // Stopped here so the polling does not run on after the fixture is gone.
    Config::StopWorldStatusPolling();
}

TEST_F(WorldList, AChosenWorldThatIsGoneGivesWayToTheFirstRow)
{
    ASSERT_NO_FATAL_FAILURE(Start(R"([{"name": "Alpha"}, {"name": "Beta"}, {"name": "Gamma"}])"));
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(m_patcher->BuildWorldList());
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Gamma")));
    // Rebuilding keeps the current world while it is still in the reply.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(Tree()->currentItem(), Row(QStringLiteral("Gamma")));
    QList<GLSWorld>& worlds = Response()->AccessDefaultDataCenter().Worlds;
    worlds.removeAt(Response()->FindWorldIndex(QStringLiteral("Gamma")));
    // With Gamma removed, the current row falls back to row 0, which is described as recommended.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(RowNames(), (QStringList{"Alpha", "Beta"}));
    EXPECT_EQ(Tree()->currentItem(), Row(QStringLiteral("Alpha")));
    EXPECT_EQ(Ui().worldDescription->text(), QStringLiteral("Recommended World"));

    // With the automatic entry, the last-played world is entered once it
    // is available, whatever the player selected meanwhile; while it is
    // not, the selection stays.
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Alpha"));
    // From here each build may enter the last-played world on its own.
    Ui().checkEnterLastPlayed->setChecked(true);
    // A reference into the stored reply, so later changes to it take effect at the next build.
    GLSWorldStatus& alpha =
        Response()->AccessWorld(Response()->FindWorldIndex(QStringLiteral("Alpha"))).m_status;
    // While Alpha is full it is not entered, and the player's choice survives rebuilds.
    alpha.m_bWorldFull = true;
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(m_entered, 0);
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Beta")));
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(m_entered, 0);
    EXPECT_EQ(Tree()->currentItem(), Row(QStringLiteral("Beta")));
    // Once Alpha is open again, the next build enters it in place of the selected Beta.
    alpha.m_bWorldFull = false;
    ASSERT_TRUE(m_patcher->BuildWorldList());
    EXPECT_EQ(m_entered, 1);
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, Response()->FindWorldIndex(QStringLiteral("Alpha")));
}

// Flip's status_sequence hands out one step per status request: step 0 went to Start, step 1 to
// the first poll and step 2, full, to the forced tick.
TEST_F(WorldList, PollingFlipsAWorldDown)
{
    ASSERT_NO_FATAL_FAILURE(Start(R"([{"name": "Up"}, {"name": "Flip",
        "status_sequence": [{}, {}, {"world_full": true}]}])",
        R"(, "WorldQueue.PollTimer": "1")"));
    ASSERT_NO_FATAL_FAILURE(Login());
    // Start() took step 0 of Flip's sequence already.
    ASSERT_TRUE(m_patcher->BuildWorldList());
    ASSERT_NO_FATAL_FAILURE(Select(QStringLiteral("Flip")));
    EXPECT_TRUE(Ui().launchClientButton->isEnabled());
    // Counts the status requests the operator has received for Flip.
    const auto statusGets = [this] {
        return GameServicesFixture::RequestsTo(m_services->Operator(), "/status/Flip").size();
    };
    const size_t before = statusGets();
    Config::StartWorldStatusPolling(); // step 1: up
    // Answered before the tick: a world has one request under way at most.
    ASSERT_TRUE(WaitUntil(
        [&] { return statusGets() == before + 1 && WorldStatusPollingTestAccess::RequestsUnderWay() == 0; }));
    QTimerEvent tick(WorldStatusPollingTestAccess::TimerId());
    QCoreApplication::sendEvent(Config::GetInstance(), &tick); // step 2: full
    const int index = Response()->FindWorldIndex(QStringLiteral("Flip"));
    // Waits on the stored reply rather than on the page, since the page is recoloured later
    // through the queued slot.
    ASSERT_TRUE(WaitUntil([&] { return Response()->GetWorld(index).m_status.m_bWorldFull; }));
    QCoreApplication::processEvents(); // the queued recolouring
    // After the queued recolouring Flip is red, not launchable and shows CLOSED.
    EXPECT_EQ(Row(QStringLiteral("Flip"))->foreground(0).color(), QColor(Qt::red));
    EXPECT_FALSE(Ui().launchClientButton->isEnabled());
    EXPECT_EQ(PlainText(Ui().worldStatus), QStringLiteral("CLOSED"));
    // Stops the polling started above so it cannot run into the next test.
    Config::StopWorldStatusPolling();
}

} // namespace

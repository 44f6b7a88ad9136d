// The subscription list, its status texts, the days-left window, the VIP
// rule, the main window's four subscription buttons and the choice of a
// subscription, on subscriptions from real LoginAccount replies of the test
// operator, with a real main window whose form is built (without running its
// start-up) and its own game client starter.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "forms/MainPageButton.h"
#include "services/GameClientStarter.h"

#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Subscriptions for the status texts: one per status word, two "Active"
// ones with and without the VIP token.
const std::string kStatusAccount = R"({"user": "table", "password": "pw", "subscriptions": [
    {"name": "active", "description": "Active VIP", "product_tokens": ["VIPTOK"]},
    {"name": "active_plain", "description": "Active plain"},
    {"name": "suspended", "status": "Suspended"},
    {"name": "expired", "status": "Expired"},
    {"name": "banned", "status": "Banned", "product_tokens": ["VIPTOK"]},
    {"name": "trial", "status": "ExpiredTrial"},
    {"name": "vip", "status": "VIP", "product_tokens": ["VIPTOK"]},
    {"name": "notvip", "status": "notVIP"},
    {"name": "lower", "status": "active"},
    {"name": "empty", "status": ""}]})";

// Subscriptions for the days left, all billed on 1/2/2030 unless said.
std::string DaysSubscription(const std::string& name, const std::string& expiration,
    const std::string& billing = "1/2/2030 10:00:00", const std::string& autoRenew = "FALSE",
    const std::string& tokens = R"(["VIPTOK"])")
{
    // The pieces are spliced into the JSON text unescaped, so no argument may contain a quote.
    // `tokens` goes in raw as a JSON array. Example: DaysSubscription("d9", "1/12/2030") gives
    // billing "1/2/2030 10:00:00", auto_renew "FALSE" and product_tokens ["VIPTOK"].
    return R"({"name": ")" + name + R"(", "expiration_date": ")" + expiration +
        R"(", "billing_system_time": ")" + billing + R"(", "auto_renew": ")" + autoRenew +
        R"(", "product_tokens": )" + tokens + "}";
}

// Each expiration is set against the billing date 1/2/2030. The rows in
// DaysLeftFromTheBillingSystemDate expect one day less than the calendar difference: d9 is 10 days
// away and expects 9, d1 is 2 days away and expects 1, and past (1/1) expects -2. The later
// entries vary only one field each: lower-case auto_renew, a year-less expiration, padded blanks,
// an empty billing date, a year-less billing date, or a plain token.
const std::string kDaysAccount = R"({"user": "days", "password": "pw", "subscriptions": [)" +
    DaysSubscription("d1", "1/4/2030") + ", " + DaysSubscription("d0", "1/3/2030") + ", " +
    DaysSubscription("d9", "1/12/2030") + ", " + DaysSubscription("d10", "1/13/2030") + ", " +
    DaysSubscription("d11", "1/14/2030") + ", " + DaysSubscription("past", "1/1/2030") + ", " +
    DaysSubscription("renews", "1/12/2030", "1/2/2030 10:00:00", "false") + ", " +
    DaysSubscription("short", "12/31") + ", " +
    DaysSubscription("blanks", "1/12/2030", "   1/2/2030   10:00:00") + ", " +
    DaysSubscription("newyear", "1/1/2031", "12/25/2030 23:59:59") + ", " +
    DaysSubscription("leap", "3/1/2032", "2/28/2032") + ", " +
    DaysSubscription("nobilling", "1/12/2030", "") + ", " +
    DaysSubscription("twoparts", "1/12/2030", "1/2 10:00:00") + ", " +
    DaysSubscription("plain9", "1/12/2030", "1/2/2030", "FALSE", R"(["NIMRA_TEST_PRODUCT"])") + "]}";

// Subscriptions for the buttons: converted tokens are "a" and "b".
const std::string kButtonsAccount = R"({"user": "buttons", "password": "pw", "subscriptions": [
    {"name": "active_plain"},
    {"name": "active_conv_window", "product_tokens": ["a"], "expiration_date": "1/12/2030",
     "billing_system_time": "1/2/2030", "auto_renew": "FALSE"},
    {"name": "active_conv", "product_tokens": ["x", "a"]},
    {"name": "banned", "status": "Banned", "product_tokens": ["a"]},
    {"name": "suspended_conv", "status": "Suspended", "product_tokens": ["b"]},
    {"name": "suspended_plain", "status": "Suspended"}]})";

// A fragment of array elements without brackets or a leading comma; SubscriptionScenario splices
// it in after a ", " separator.
const std::string kSoleAccounts = R"(
    {"user": "solevip", "password": "pw", "subscriptions": [{"name": "v", "product_tokens": ["VIPTOK"]}]},
    {"user": "solenonvip", "password": "pw", "subscriptions": [{"name": "n"}]},
    {"user": "solebanned", "password": "pw", "subscriptions": [{"name": "b", "status": "Banned"}]},
    {"user": "two", "password": "pw", "subscriptions": [{"name": "t1"}, {"name": "t2"}]},
    {"user": "none", "password": "pw", "subscriptions": [{"name": "x", "game": "OTHER"}]})";

// All accounts share one operator, so each test picks its subscriptions by logging in as a
// different user. ConvertedTokenList "a,,b, c" is read at login into {"a", "b", " c"}: the empty
// piece is dropped and the blank before c is kept, as TokenListsFromTheLoginsConfiguration checks.
GameServicesScenario SubscriptionScenario()
{
    GameServicesScenario scenario;
    scenario.accounts =
        "[" + kStatusAccount + ", " + kDaysAccount + ", " + kButtonsAccount + ", " + kSoleAccounts + "]";
    scenario.launcherConfig = R"(, "VIPTokenList": "VIPTOK", "ConvertedTokenList": "a,,b, c")";
    return scenario;
}

// The number of connections to `signal` of `object` (QObject::receivers is
// protected; a member pointer named through a subclass reaches it).
struct Receivers : QObject {
    // `signal` must be in the SIGNAL() string form, as at the calls below, for receivers() to find
    // the connection.
    static int Of(const QObject* object, const char* signal)
    {
        // Taken inside a subclass, &Receivers::receivers has the type int (QObject::*)(const
        // char*) const, so it can be applied to any QObject and not only to a Receivers.
        const auto count = &Receivers::receivers;
        return (object->*count)(signal);
    }
};

// Each test gets a fresh operator and a main window whose form is built. The starter is the
// window's own, so its slots reach the window's buttons. Authentications and SubscriptionSelected
// values are counted by the lambdas connected here.
class GLSSubscription : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        m_services = std::make_unique<GameServicesFixture>(SubscriptionScenario());
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        m_starter = m_patcher->m_pGameClientStarter;
        // Login compares against this counter, so a wait only ends on an authentication that came
        // after its own call.
        QObject::connect(m_starter, &GameClientStarter::AuthenticationComplete, m_patcher.get(),
            [this](bool) { ++m_authentications; });
        QObject::connect(m_starter, &GameClientStarter::SubscriptionSelected, m_patcher.get(),
            [this](bool selected) { m_selections << selected; });
    }

    // The window and its starter go first, before the operator they talked to.
    void TearDown() override
    {
        m_patcher.reset();
        m_services.reset();
    }

    // Logs `user` in (the configuration members are read from Config then).
    void Login(const QString& user)
    {
        // The counter keeps growing across logins within one test
        // (SoleSubscriptionIsChosenWithoutAsking logs in eight times), hence the snapshot.
        const int before = m_authentications;
        m_starter->StartClient_GLS(user, QStringLiteral("pw"));
        ASSERT_TRUE(WaitUntil([&] { return m_authentications > before; }));
        ASSERT_TRUE(m_starter->m_bAuthenticated) << user.toStdString();
        // Only selections made after this login are counted by the checks that follow.
        m_selections.clear();
    }

    // Uses EXPECT, not ASSERT, because gtest's ASSERT needs a void function. A missing name
    // records a failure and returns a default-constructed subscription.
    GameSubscription Find(const QString& name) const
    {
        GameSubscription subscription;
        EXPECT_TRUE(m_starter->FindSubscription(name, subscription)) << name.toStdString();
        return subscription;
    }

    QTreeWidget* Tree() const { return m_patcher->m_pUI->treSubscriptions; }

    // The main window's tree freshly filled.
    void Populate()
    {
        // PopulateSubscriptionWidget appends to whatever the tree holds: two fills without a clear
        // give 12 items at the check on the other tree.
        Tree()->clear();
        ASSERT_TRUE(m_starter->PopulateSubscriptionWidget(Tree()));
    }

    // Matches the subscription name kept under Qt::UserRole in column 0, not the visible
    // description. Returns nullptr when no item carries the name.
    QTreeWidgetItem* Item(const QString& name) const
    {
        for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
            if (Tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == name)
                return Tree()->topLevelItem(i);
        }
        return nullptr;
    }

    // The four buttons: "enabled/visible" each, in the order select,
    // purchase, reactivate, account; 1 or 0.
    QString Buttons() const
    {
        // The window is never shown, so isVisible() would be false for every button; !isHidden()
        // reads each button's own visibility flag instead.
        const Ui_Patcher& ui = *m_patcher->m_pUI;
        QStringList states;
        for (const QWidget* button : std::initializer_list<const QWidget*>{
                 ui.selectSubscriptionButton, ui.purchaseButton, ui.reactivateButton, ui.accountButton})
            states << QStringLiteral("%1/%2").arg(button->isEnabled()).arg(!button->isHidden());
        return states.join(QLatin1Char(' '));
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    GameClientStarter* m_starter = nullptr;
    int m_authentications = 0;
    QList<bool> m_selections;
};

TEST_F(GLSSubscription, StatusTextsOfEveryStatus)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("table")));
    // One subscription for each of the ten entries of kStatusAccount.
    ASSERT_EQ(m_starter->m_subscriptions.size(), 10);
    ASSERT_EQ(m_starter->m_vipTokens, QSet<QString>{QStringLiteral("VIPTOK")});

    struct Row {
        const char* name;
        const char* plain; // VIPDisplay clear: by Status
        const char* vip; // VIPDisplay set, VIP token list "VIPTOK": by VIPStatus
        const char* anyVip; // VIPDisplay set, no VIP token list
    };
    const Row rows[] = {
        {"active", "Active", "VIP", "VIP"},
        {"active_plain", "Active", "Non-VIP", "VIP"},
        {"suspended", "Suspended", "Non-VIP", "Non-VIP"},
        {"expired", "Expired", "Non-VIP", "Non-VIP"},
        {"banned", "Inaccessible", "Inaccessible", "Inaccessible"},
        {"trial", "Expired Trial", "Non-VIP", "Non-VIP"},
        {"vip", "Active", "Non-VIP", "Non-VIP"},
        {"notvip", "Non-VIP", "Non-VIP", "Non-VIP"},
        {"lower", "?", "Non-VIP", "Non-VIP"},
        {"empty", "?", "Non-VIP", "Non-VIP"},
    };
    // A copy, because each row clears m_vipTokens for its third check and restores it before the
    // next row.
    const QSet<QString> vipTokens = m_starter->m_vipTokens;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GameSubscription subscription = Find(QString::fromLatin1(row.name));
        // Three readings per row. Example: "active_plain" reads "Active" by its status, "Non-VIP"
        // with the list "VIPTOK" because it has no such token, and "VIP" with no list. "lower" has
        // status "active" and reads "?", so the status words are matched case-sensitively.
        m_starter->m_bVIPDisplay = false;
        m_starter->m_vipTokens = vipTokens;
        EXPECT_EQ(m_starter->GetSubscriptionStatusText(subscription), QString::fromLatin1(row.plain));
        m_starter->m_bVIPDisplay = true;
        EXPECT_EQ(m_starter->GetSubscriptionStatusText(subscription), QString::fromLatin1(row.vip));
        m_starter->m_vipTokens.clear();
        EXPECT_EQ(m_starter->GetSubscriptionStatusText(subscription), QString::fromLatin1(row.anyVip));
    }

    // The list shows them in the table's order, with the name under the
    // user role and the status text in column 1.
    m_starter->m_bVIPDisplay = false;
    // Restored so that the list is built with the token list in place.
    m_starter->m_vipTokens = vipTokens;
    ASSERT_NO_FATAL_FAILURE(Populate());
    // The tree is compared index by index with keys(), so its order must match the order of the
    // container's keys.
    const QStringList names = m_starter->m_subscriptions.keys();
    ASSERT_EQ(Tree()->topLevelItemCount(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        const QTreeWidgetItem* item = Tree()->topLevelItem(i);
        const GameSubscription subscription = Find(names[i]);
        EXPECT_EQ(item->data(0, Qt::UserRole).toString(), names[i]);
        EXPECT_EQ(item->text(0), subscription.Description);
        EXPECT_EQ(item->text(1), m_starter->GetSubscriptionStatusText(subscription));
    }
    EXPECT_EQ(Item(QStringLiteral("active"))->text(0), QStringLiteral("Active VIP"));
    EXPECT_EQ(Item(QStringLiteral("lower"))->text(1), QStringLiteral("?"));
    // Ten subscriptions: populating leaves the choice to the player and emits nothing.
    EXPECT_FALSE(m_starter->m_bSubscriptionSelected) << "several subscriptions: none chosen";
    EXPECT_TRUE(m_selections.isEmpty());
}

TEST_F(GLSSubscription, DaysLeftFromTheBillingSystemDate)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("days")));
    const QString daysKey = QStringLiteral("Activate.Account.DaysLeft");
    const QString thresholdKey = QStringLiteral("Threshold.Account.DaysLeft");

    // The threshold: above 0, else 10.
    struct Threshold {
        QString value;
        int threshold;
    };
    // Empty, zero, negative, non-numeric and 2147483648 (one above the int maximum) all fall back
    // to 10. 2147483647, the int maximum, is kept as it is.
    const Threshold thresholds[] = {{QString(), 10}, {QStringLiteral("0"), 10}, {QStringLiteral("-3"), 10},
        {QStringLiteral("x"), 10}, {QStringLiteral("1"), 1}, {QStringLiteral("5"), 5},
        {QStringLiteral("2147483647"), 2147483647}, {QStringLiteral("2147483648"), 10}};
    for (const Threshold& t : thresholds) {
        SCOPED_TRACE(t.value.toStdString());
        Config::SetValue(thresholdKey, t.value, false);
        EXPECT_EQ(GameClientStarter::GetDaysLeftThreshold(), t.threshold);
    }

    // The rows below assume a threshold of 10 with the days-left display on.
    Config::SetValue(thresholdKey, QStringLiteral("10"), false);
    Config::SetValue(daysKey, QStringLiteral("true"), false);
    struct Row {
        const char* name;
        int untilExpiration; // DaysUntilExpiration with threshold 10
        int daysLeft;
        const char* text; // status text and VIP text alike when days apply
    };
    // Days left apply only from 1 up to the threshold. d0 (0) and d11 (11 > 10) give -1, as does
    // renews: its 9 days would count, but its lower-case "false" is not taken as "FALSE". The
    // texts fall back to "Active" and "VIP" whenever the days give -1.
    const Row rows[] = {
        {"d9", 9, 9, "9 Days Left"},
        {"d10", 10, 10, "10 Days Left"},
        {"d11", 11, -1, nullptr},
        {"d1", 1, 1, "1 Day Left"},
        {"d0", 0, -1, nullptr},
        {"past", -2, -1, nullptr},
        {"renews", 9, -1, nullptr}, // AutoRenew "false": compared exactly
        {"short", 11, -1, nullptr}, // "12/31": threshold + 1
        {"blanks", 9, 9, "9 Days Left"},
        {"newyear", 6, 6, "6 Days Left"},
        {"leap", 1, 1, "1 Day Left"}, // 2032 has 29 February
        {"nobilling", 11, -1, nullptr},
        {"twoparts", 11, -1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GameSubscription subscription = Find(QString::fromLatin1(row.name));
        // DaysUntilExpiration takes the threshold as an argument, while GetDaysLeft reads it and
        // the on/off key from Config.
        EXPECT_EQ(GameClientStarter::DaysUntilExpiration(subscription, 10), row.untilExpiration);
        EXPECT_EQ(GameClientStarter::GetDaysLeft(subscription), row.daysLeft);
        if (row.text != nullptr) {
            EXPECT_EQ(m_starter->GetSubscriptionStatusText(subscription), QString::fromLatin1(row.text));
            EXPECT_EQ(m_starter->GetVIPStatusText(subscription), QString::fromLatin1(row.text));
        } else {
            // The fallback texts: every row here has the default status and the VIP token.
            EXPECT_EQ(m_starter->GetSubscriptionStatusText(subscription), QStringLiteral("Active"));
            EXPECT_EQ(m_starter->GetVIPStatusText(subscription), QStringLiteral("VIP"));
        }
    }
    // Another threshold moves the window: 9 days are outside 5.
    Config::SetValue(thresholdKey, QStringLiteral("5"), false);
    // "12/31" has no year, and an unreadable date gives threshold + 1: 5 + 1 = 6, just outside the
    // window.
    EXPECT_EQ(GameClientStarter::DaysUntilExpiration(Find(QStringLiteral("short")), 5), 6);
    // d9's 9 days exceed the new threshold of 5, so it gets -1, while d1's single day stays
    // inside.
    EXPECT_EQ(GameClientStarter::GetDaysLeft(Find(QStringLiteral("d9"))), -1);
    EXPECT_EQ(GameClientStarter::GetDaysLeft(Find(QStringLiteral("d1"))), 1);
    // Put back before the on/off checks that follow, which expect d9 inside the window.
    Config::SetValue(thresholdKey, QStringLiteral("10"), false);

    // "Activate.Account.DaysLeft" in any case; anything else hides the days.
    for (const char* on : {"TRUE", "True"}) {
        Config::SetValue(daysKey, QString::fromLatin1(on), false);
        EXPECT_EQ(GameClientStarter::GetDaysLeft(Find(QStringLiteral("d9"))), 9) << on;
    }
    // Only a spelling of "true" counts: "yes", "1" and an empty value hide the days.
    for (const char* off : {"false", "yes", "1", ""}) {
        Config::SetValue(daysKey, QString::fromLatin1(off), false);
        EXPECT_EQ(GameClientStarter::GetDaysLeft(Find(QStringLiteral("d9"))), -1) << off;
    }
}

// A subscription is VIP when its VIPStatus is "Active", it carries a listed VIP token (when a list
// is configured), and it is not inside the days-left window.
TEST_F(GLSSubscription, VipRule)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("days")));
    Config::SetValue(QStringLiteral("Activate.Account.DaysLeft"), QStringLiteral("true"), false);
    Config::SetValue(QStringLiteral("Threshold.Account.DaysLeft"), QStringLiteral("10"), false);
    // Days settings are in place before the checks, since the rule depends on the window.
    const GameSubscription outside = Find(QStringLiteral("d11")); // VIP token, outside the window
    const GameSubscription inside = Find(QStringLiteral("d9")); // VIP token, inside the window
    const GameSubscription plain = Find(QStringLiteral("plain9")); // no VIP token, inside the window

    EXPECT_TRUE(m_starter->IsVIPSubscription(outside));
    EXPECT_FALSE(m_starter->IsVIPSubscription(inside)) << "inside the days-left window";
    EXPECT_FALSE(m_starter->IsVIPSubscription(plain));
    // Without a VIP token list every active subscription is VIP, also inside
    // the window.
    m_starter->m_vipTokens.clear();
    EXPECT_TRUE(m_starter->IsVIPSubscription(inside));
    EXPECT_TRUE(m_starter->IsVIPSubscription(plain));
    // Only VIPStatus "Active" counts.
    GameSubscription other = outside;
    for (const char* status : {"Banned", "Suspended", "active", "VIP", ""}) {
        other.VIPStatus = QString::fromLatin1(status);
        EXPECT_FALSE(m_starter->IsVIPSubscription(other)) << status;
    }
}

TEST_F(GLSSubscription, TokenListsFromTheLoginsConfiguration)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("table")));
    // Filled at login from the scenario's ConvertedTokenList "a,,b, c".
    EXPECT_EQ(m_starter->m_convertedTokens,
        (QSet<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(" c")}));
    struct Row {
        QStringList tokens;
        bool converted;
    };
    // Each token is compared whole and case-sensitively: "c" misses " c", "A" misses "a", and
    // "a,b" is not split. One matching token is enough, as with {"x", "b"}. None of these holds
    // VIPTOK, so HasVIPToken is false for each.
    const Row rows[] = {
        {{"a"}, true},
        {{"b"}, true},
        {{" c"}, true},
        {{"c"}, false},
        {{""}, false},
        {{}, false},
        {{"x", "b"}, true},
        {{"A"}, false},
        {{"a,b"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tokens.join('|').toStdString());
        EXPECT_EQ(m_starter->HasConvertedToken(row.tokens), row.converted);
        EXPECT_FALSE(m_starter->HasVIPToken(row.tokens));
    }
    EXPECT_TRUE(m_starter->HasVIPToken({QStringLiteral("x"), QStringLiteral("VIPTOK")}));
    EXPECT_FALSE(m_starter->HasVIPToken({QStringLiteral("viptok")}));

    // Empty lists in the configuration never match, not even an empty token.
    Config::SetValue(QStringLiteral("ConvertedTokenList"), QString(), false);
    Config::SetValue(QStringLiteral("VIPTokenList"), QStringLiteral(",,"), false);
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("table")));
    EXPECT_TRUE(m_starter->m_convertedTokens.isEmpty());
    EXPECT_TRUE(m_starter->m_vipTokens.isEmpty());
    // With empty sets even an empty-string token finds no match.
    for (const QStringList& tokens :
        {QStringList{QString()}, QStringList{QStringLiteral("a")}, QStringList()}) {
        EXPECT_FALSE(m_starter->HasConvertedToken(tokens));
        EXPECT_FALSE(m_starter->HasVIPToken(tokens));
    }
}

TEST_F(GLSSubscription, SoleSubscriptionIsChosenWithoutAsking)
{
    struct Row {
        const char* user;
        const char* buyNow;
        bool flag; // m_bSubscriptionSelected after the populate
        const char* stored; // m_strSubscriptionName
        int announced; // SubscriptionSelected(true)
    };
    // solevip is chosen whatever BuyNow says. solebanned without BuyNow is flagged and stored but
    // never announced. "two" has two subscriptions and gets no automatic choice.
    const Row rows[] = {
        {"solevip", "true", true, "v", 1}, // VIP: chosen whatever BuyNow says
        {"solevip", "false", true, "v", 1},
        {"solenonvip", "true", false, "", 0}, // the page waits for the player
        {"solenonvip", "false", true, "n", 1},
        {"solebanned", "false", true, "b", 0}, // flagged and stored, refused
        {"solebanned", "true", false, "", 0},
        {"two", "false", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.user) + " BuyNow " + row.buyNow);
        // Set before Login because the starter reads BuyNow from Config at login.
        Config::SetValue(QStringLiteral("Activate.Account.BuyNow"), QString::fromLatin1(row.buyNow), false);
        ASSERT_NO_FATAL_FAILURE(Login(QString::fromLatin1(row.user)));
        ASSERT_NO_FATAL_FAILURE(Populate());
        EXPECT_EQ(m_starter->m_bSubscriptionSelected, row.flag);
        EXPECT_EQ(m_starter->m_strSubscriptionName, QString::fromLatin1(row.stored));
        EXPECT_EQ(m_selections.size(), row.announced);
        // No row ever announces a false selection.
        EXPECT_FALSE(m_selections.contains(false));
    }
    // The banned one: the choice itself is refused and says nothing.
    Config::SetValue(QStringLiteral("Activate.Account.BuyNow"), QStringLiteral("false"), false);
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("solebanned")));
    // A direct choice of the banned subscription returns false and stores its name, yet unlike
    // populating it leaves the flag clear.
    EXPECT_FALSE(m_starter->OnChooseSubscription(QStringLiteral("b")));
    EXPECT_EQ(m_starter->m_strSubscriptionName, QStringLiteral("b"));
    EXPECT_FALSE(m_starter->m_bSubscriptionSelected);
    EXPECT_TRUE(m_selections.isEmpty());
}

TEST_F(GLSSubscription, ButtonsFollowTheSelection)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("buttons")));
    // Set before populating: active_conv_window's 9 days left (1/2 to 1/12) fall inside the window
    // of 10.
    Config::SetValue(QStringLiteral("Activate.Account.DaysLeft"), QStringLiteral("true"), false);
    Config::SetValue(QStringLiteral("Threshold.Account.DaysLeft"), QStringLiteral("10"), false);
    ASSERT_NO_FATAL_FAILURE(Populate());
    // Nothing selected: select visible but disabled, the others hidden.
    EXPECT_EQ(Buttons(), QStringLiteral("0/1 0/0 0/0 0/0"));

    struct Row {
        const char* name;
        bool buyNow;
        const char* buttons; // select, purchase, reactivate, account
    };
    // Purchase shows for unconverted subscriptions under BuyNow. Reactivate shows for a converted
    // one inside the window or a suspended converted one. A banned subscription disables select
    // and shows account instead.
    const Row rows[] = {
        {"active_plain", true, "1/1 1/1 0/0 0/0"},
        {"active_plain", false, "1/1 0/0 0/0 0/0"},
        {"active_conv_window", true, "1/1 0/0 1/1 0/0"}, // converted, 9 days left
        {"active_conv", true, "1/1 0/0 0/0 0/0"}, // converted, renews
        {"active_conv", false, "1/1 0/0 0/0 0/0"},
        {"banned", true, "0/1 0/0 0/0 1/1"},
        {"banned", false, "0/1 0/0 0/0 1/1"},
        {"suspended_conv", true, "1/1 0/0 1/1 0/0"},
        {"suspended_plain", true, "1/1 1/1 0/0 0/0"},
        {"suspended_plain", false, "1/1 0/0 0/0 0/0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.buyNow ? " BuyNow" : ""));
        // Set on the member directly: the button states read it when the selection changes, with
        // no new login.
        m_starter->m_bBuyNow = row.buyNow;
        QTreeWidgetItem* item = Item(QString::fromLatin1(row.name));
        ASSERT_NE(item, nullptr);
        // Clearing first checks the empty state each time and makes setSelected a real selection
        // change, which runs the slot.
        Tree()->clearSelection();
        EXPECT_EQ(Buttons(), QStringLiteral("0/1 0/0 0/0 0/0"));
        item->setSelected(true);
        EXPECT_EQ(Buttons(), QString::fromLatin1(row.buttons));
    }
}

TEST_F(GLSSubscription, RepeatedListsAndRefusedChoices)
{
    ASSERT_NO_FATAL_FAILURE(Login(QStringLiteral("buttons")));
    m_starter->m_bBuyNow = true;
    // Filled twice: one connection, so one selection change runs the slot once.
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_NO_FATAL_FAILURE(Populate());
    EXPECT_EQ(Tree()->topLevelItemCount(), 6);
    // Two fills leave one connection, so the slot runs once per change.
    EXPECT_EQ(Receivers::Of(Tree(), SIGNAL(itemSelectionChanged())), 1);

    // Another tree (the transfer wizard's) sets the main window's buttons
    // from the main window's selection.
    QTreeWidget other;
    // Two columns like the main window's tree: the description and the status text.
    other.setColumnCount(2);
    ASSERT_TRUE(m_starter->PopulateSubscriptionWidget(&other));
    ASSERT_TRUE(m_starter->PopulateSubscriptionWidget(&other));
    // 6 + 6 items, because the tree was not cleared between the fills.
    EXPECT_EQ(other.topLevelItemCount(), 12) << "the caller clears the tree";
    EXPECT_EQ(Receivers::Of(&other, SIGNAL(itemSelectionChanged())), 1);
    Item(QStringLiteral("banned"))->setSelected(true);
    EXPECT_EQ(Buttons(), QStringLiteral("0/1 0/0 0/0 1/1"));
    // With signals blocked, the main tree moves to active_plain without running the slot, so the
    // buttons still show banned's state until the other tree's change runs it.
    Tree()->blockSignals(true);
    Tree()->clearSelection();
    Item(QStringLiteral("active_plain"))->setSelected(true);
    Tree()->blockSignals(false);
    other.topLevelItem(0)->setSelected(true);
    // The result is active_plain's BuyNow row, not banned's, so the slot reads the main window's
    // selection rather than the other tree's.
    EXPECT_EQ(Buttons(), QStringLiteral("1/1 1/1 0/0 0/0"));

    MessageRecorder messages;
    // A null tree returns false and logs one warning.
    EXPECT_FALSE(m_starter->PopulateSubscriptionWidget(nullptr));
    EXPECT_EQ(messages.Texts(QtWarningMsg),
        QStringList{
            "GameClientStarter::PopulateSubscriptionWidget - invalid subscription list!  bailing.\n"});

    const QString before = m_starter->m_strSubscriptionName;
    EXPECT_FALSE(m_starter->OnChooseSubscription(QString()));
    EXPECT_FALSE(m_starter->OnChooseSubscription(QStringLiteral("nope")));
    EXPECT_FALSE(m_starter->OnChooseSubscription(QStringLiteral("Active_plain")));
    // mid(1) skips the populate warning. Names are matched case-sensitively, so "Active_plain" is
    // not found, and an empty name gets its own message.
    EXPECT_EQ(messages.Texts(QtWarningMsg).mid(1),
        (QStringList{"GameClientStarter::OnChooseSubscription - invalid subscription name!",
            "GameClientStarter::OnChooseSubscription - Failed to locate subscription with name:  \"nope\"",
            "GameClientStarter::OnChooseSubscription - Failed to locate subscription with name:  "
            "\"Active_plain\""}));
    // The failed choices leave the stored name and the flag as they were and emit nothing.
    EXPECT_EQ(m_starter->m_strSubscriptionName, before);
    EXPECT_FALSE(m_starter->m_bSubscriptionSelected);
    EXPECT_TRUE(m_selections.isEmpty());

    // A choice waits for a world, or announces itself twice with one chosen.
    EXPECT_TRUE(m_starter->OnChooseSubscription(QStringLiteral("active_plain")));
    EXPECT_EQ(m_selections, (QList<bool>{true}));
    m_selections.clear();
    // A world index is set directly; no world list is loaded in this test.
    m_starter->m_nWorldIndex = 0;
    EXPECT_TRUE(m_starter->OnChooseSubscription(QStringLiteral("suspended_plain")));
    EXPECT_EQ(m_selections, (QList<bool>{true, true}));
    EXPECT_EQ(m_starter->m_strSubscriptionName, QStringLiteral("suspended_plain"));
    EXPECT_TRUE(m_starter->m_bSubscriptionSelected);
}

// --- Assertions: last in the program (the assertion's quit request ends every
// event loop from then on) ---------------------------------------------------------------

TEST(GLSSubscriptionAssertions, SelectionWithoutMainWindowOrWithSeveralItems)
{
    TestApplication();
    ScriptedPrompter prompter;
    MessageRecorder messages;
    // A starter without a main window has no buttons to set.
    GameClientStarter alone;
    prompter.ExpectErrorBoxes(1);
    alone.OnSelectionChanged();
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_TRUE(messages.Contains(QtCriticalMsg,
        QStringLiteral("ASSERT  !m_mainWindow.isNull()  IN:  GameClientStarter::OnSelectionChanged")));

    // Several selected items: the slot carries on with the first one.
    Patcher patcher(false);
    patcher.m_pUI->setupUi(&patcher);
    GameClientStarter& starter = *patcher.m_pGameClientStarter;
    // Inserted straight into the map with no login; the two items below both carry the name "b".
    GameSubscription banned;
    banned.Name = QStringLiteral("b");
    banned.VIPStatus = QStringLiteral("Banned");
    starter.m_subscriptions.insert(banned.Name, banned);
    QTreeWidget* tree = patcher.m_pUI->treSubscriptions;
    for (int i = 0; i < 2; ++i) {
        auto* item = new QTreeWidgetItem(tree);
        item->setData(0, Qt::UserRole, banned.Name);
    }
    // MultiSelection keeps both items selected at once, reaching the selected.size() <= 1 check.
    tree->setSelectionMode(QAbstractItemView::MultiSelection);
    tree->topLevelItem(0)->setSelected(true);
    tree->topLevelItem(1)->setSelected(true);
    prompter.ExpectErrorBoxes(1);
    starter.OnSelectionChanged();
    // The box count is cumulative: the earlier one and this one.
    ASSERT_EQ(prompter.Boxes().size(), 2u);
    EXPECT_TRUE(messages.Contains(QtCriticalMsg,
        QStringLiteral("ASSERT  selected.size() <= 1  IN:  GameClientStarter::OnSelectionChanged")));
    // Carrying on with the first item, which is banned, gives banned's button states: account
    // enabled, select disabled.
    EXPECT_TRUE(patcher.m_pUI->accountButton->isEnabled());
    EXPECT_FALSE(patcher.m_pUI->selectSubscriptionButton->isEnabled());
}

} // namespace

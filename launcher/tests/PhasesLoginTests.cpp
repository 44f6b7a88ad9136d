// The launch phases from the login to the launch, driven through the phase
// machine on a main window whose form is built, against the test operator's
// login, status and login-queue services. The entries before the login are
// passed-over stand-ins here; the machine starts at the login phase.

#include "GameServicesFixture.h"
#include "PassedPhase.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "WorldStatusPollingTestAccess.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Phase_Authentication.h"
#include "app/Phase_EULA.h"
#include "app/Phase_Launch.h"
#include "app/Phase_LoginQueue.h"
#include "app/Phase_Subscription.h"
#include "app/Phase_Transmogrify.h"
#include "app/Phase_WorldSelect.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "core/XmlReader.h"
#include "dialogs/EULADialog.h"
#include "forms/MainPageButton.h"
#include "services/GameClientStarter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimerEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Phase factory handed to the PhaseManager in Start. Each phase type from the login through the
// launch gets its real class. Any other type gets a PassedPhase, so the machine's earlier entries
// do nothing here.
Phase* LoginPhases(PhaseManager* manager, Patcher* parent, PhaseType type)
{
    switch (type) {
    case PhaseType_Authentication: return new Phase_Authentication(manager, parent, type);
    case PhaseType_Transmogrify: return new Phase_Transmogrify(manager, parent, type);
    case PhaseType_Subscription: return new Phase_Subscription(manager, parent, type);
    case PhaseType_WorldSelect: return new Phase_WorldSelect(manager, parent, type);
    case PhaseType_EULA: return new Phase_EULA(manager, parent, type);
    case PhaseType_LoginQueue: return new Phase_LoginQueue(manager, parent, type);
    case PhaseType_Launch: return new Phase_Launch(manager, parent, type);
    default: return new PassedPhase(manager, parent, type);
    }
}

// Both accounts use the password "secret", so any other password makes the login fail. "player"
// has one subscription, which the subscription phase passes over. "twice" has two, so the machine
// stops on the subscription page until one is chosen.
const std::string kAccounts = R"([
    {"user": "player", "password": "secret", "subscriptions": [{"name": "sub1", "description": "One"}]},
    {"user": "twice", "password": "secret", "subscriptions": [
        {"name": "a", "description": "A"}, {"name": "b", "description": "B"}]}])";

// One world with one login queue that serves the number at the third take.
const std::string kWorlds = R"([{"name": "Alpha", "order": 1, "chat_server_url": "chat.example:2900",
    "status": {"queueurls": ["{base}/queues/a"], "loginservers": ["10.0.0.1:9000"],
               "nowservingqueuenumber": 0}}])";

// SetUp does not build the window. Each test calls Start itself, optionally with configuration
// entries, because those entries must be read before the Patcher and its phases exist.
class PhasesLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        // A fixed English locale keeps the texts compared below stable, such as the last-world
        // check box label and the login queue title.
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        // The queue index is a static member, so it would carry over from an earlier test in the
        // same process without this reset.
        GameClientStarter::s_nQueueIndex = -1;
    }

    // `entries`: local configuration entries read before the phases are made.
    void Start(const QByteArray& entries = {})
    {
        GameServicesScenario scenario;
        scenario.accounts = kAccounts;
        scenario.worlds = kWorlds;
        scenario.loginQueue = R"({"queue_number": 26, "now_serving": 16, "step": 8})";
        // The fragment starts with a comma, so it continues the fixture's launcher configuration.
        // A refresh period of 600 seconds keeps the login queue timer from re-taking a number
        // during a test, so the tests call the re-takes themselves.
        scenario.launcherConfig = R"(, "WorldQueue.LoginQueue.URL": "{base}/GLS.AuthServer/LoginQueue.aspx")"
                                  R"(, "WorldQueue.TakeANumber.Parameters": "sub={0}&ticket={1}&queue={2}")"
                                  R"(, "WorldQueue.LoginQueue.RefreshSeconds": "600")";
        m_services = std::make_unique<GameServicesFixture>(scenario);
        // A fatal assertion here only returns from Start, which is why every caller wraps Start in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        if (!entries.isEmpty()) {
            // The entries are wrapped into a configuration document and read with a 1 MiB limit.
            // An empty argument skips reading entirely.
            XmlReader reader(TempConfig::Document(entries), 1024 * 1024);
            ASSERT_TRUE(Config::ReadAppSettings(reader));
        }
        UserSettings::SetAllowMultipleInstances(false);
        m_patcher = std::make_unique<Patcher>(false);
        // The form is built before the PhaseManager because the phases already touch its widgets
        // when they are created. For example, the login button is expected to be disabled right
        // after creation.
        m_patcher->m_pUI->setupUi(m_patcher.get());
        m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
        m_patcher->m_pPhaseManager = new PhaseManager(m_patcher.get(), LoginPhases);
        // The starter is owned by the Patcher; this raw pointer is only kept so TearDown can stop
        // its timer.
        m_starter = m_patcher->m_pGameClientStarter;
    }

    void TearDown() override
    {
        // The pointer is null when Start never ran or failed before reaching it. The queue timer
        // is stopped before the Patcher is destroyed.
        if (m_starter != nullptr)
            m_starter->m_loginQueueTimer.stop();
        m_patcher.reset();
        m_services.reset();
        // Last-played worlds and the check box setting are stored in UserSettings, so they are
        // cleared here to keep one test from affecting the next.
        UserSettings::ResetForTest();
    }

    Ui_Patcher& Ui() const { return *m_patcher->m_pUI; }
    PhaseManager& Manager() const { return *m_patcher->m_pPhaseManager; }
    PhaseType Current() const { return Manager().GetCurrentPhaseType(); }
    QWidget* Page() const { return Ui().swFlow->currentWidget(); }

    // Counts the operator's journal entries of one kind; any other value of `what` gives 0. A
    // login counts only when its body names LoginAccount, since other calls can share the login
    // path. Status requests are matched by the "/status/" prefix, using rfind at position 0 as a
    // starts-with test.
    size_t Requests(const std::string& what) const
    {
        size_t count = 0;
        for (const auto& request : m_services->Operator().Journal()) {
            if (what == "LoginAccount")
                count += request.path == GameServicesFixture::kLoginPath &&
                    request.body.find("LoginAccount") != std::string::npos;
            else if (what == "status")
                count += request.path.rfind("/status/", 0) == 0;
            else if (what == "TakeANumber")
                count += request.path == GameServicesFixture::kLoginQueuePath;
        }
        return count;
    }

    // Waits a little so that a request that should not come would have.
    static void Settle()
    {
        // The predicate never holds, so the call always runs to its 150 ms limit, and its result
        // is ignored.
        WaitUntil([] { return false; }, 150);
    }

    static void Tick(int timerId)
    {
        // sendEvent delivers the timer event synchronously to Config's instance, as if the polling
        // timer with this id had fired, so no test waits for the real period.
        QTimerEvent event(timerId);
        QCoreApplication::sendEvent(Config::GetInstance(), &event);
    }

    // Enters the login phase with the account and password on the page.
    void EnterLogin(const QString& user, const QString& password)
    {
        Ui().comboUsername->setEditText(user);
        Ui().txtPassword->setText(password);
        // Both fields are filled before advancing because the login phase reads them when it is
        // entered.
        Manager().OnAdvanceToNextPhase();
    }

    // From the login page to world selection with "player".
    void ToWorldSelect()
    {
        EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
        // On failure, the name of the phase actually reached is streamed into the message.
        ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_WorldSelect; }))
            << PhaseTypeToString(Current()).toStdString();
    }

    // Chooses the world on the page as the player does, once its status came.
    void ChooseAlpha()
    {
        // The world list only counts once world 0 has a valid status, and the launch button is
        // asserted enabled only after that.
        ASSERT_TRUE(WaitUntil([] {
            const GLSDataCenterServerResponse* response = Config::GetGLSDataCenterResponse();
            return response != nullptr && response->GetWorld(0).m_status.m_bValidStatus;
        }));
        ASSERT_EQ(Ui().treWorldSelection->topLevelItemCount(), 1);
        Ui().treWorldSelection->setCurrentItem(Ui().treWorldSelection->topLevelItem(0));
        ASSERT_TRUE(Ui().launchClientButton->isEnabled());
        Ui().launchClientButton->click();
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
    UrlOpenerRecorder m_opener;
    LocaleManager m_locales;
    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    GameClientStarter* m_starter = nullptr;
};

// With the last world ticked and both fields filled, entering the login phase logs in directly and
// never shows the login page. The request is asynchronous: its count is 0 right after entry and 1
// once world selection is reached.
TEST_F(PhasesLogin, GivenCredentialsLogInAtOnceWithoutTheLoginPage)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Alpha"));
    Ui().checkEnterLastPlayed->setChecked(true);
    EXPECT_FALSE(Ui().loginButton->isEnabled()) << "disabled from the phase's creation";
    EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_NE(Page(), Ui().pageLogin);
    EXPECT_TRUE(Ui().checkEnterLastPlayed->isHidden());
    EXPECT_FALSE(Ui().checkEnterLastPlayed->isChecked());
    EXPECT_EQ(Requests("LoginAccount"), 0u) << "sent, not yet arrived";
    // Transmogrify (not enabled) and the sole subscription are passed over.
    ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_WorldSelect; }));
    EXPECT_EQ(Requests("LoginAccount"), 1u);
    EXPECT_TRUE(m_starter->m_bSubscriptionSelected);
    EXPECT_EQ(Page(), Ui().pageWorldSelect);
}

// An empty password keeps the login page up. The check box is shown and ticked from the stored
// setting, and its label names the account's last world.
TEST_F(PhasesLogin, TheLoginPageWithTheLastWorldAndAFailedLogin)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Alpha"));
    UserSettings::SetSelectLastPlayedWorld(true);
    EnterLogin(QStringLiteral("player"), QString());
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_EQ(Page(), Ui().pageLogin);
    EXPECT_FALSE(Ui().checkEnterLastPlayed->isHidden());
    EXPECT_TRUE(Ui().checkEnterLastPlayed->isChecked());
    EXPECT_EQ(Ui().checkEnterLastPlayed->text(), QStringLiteral("Enter last played world \"Alpha\""));

    // A wrong password: the login page again, the phase stays.
    Ui().txtPassword->setText(QStringLiteral("wrong"));
    Ui().loginButton->click();
    ASSERT_TRUE(WaitUntil([&] { return Requests("LoginAccount") == 1; }));
    // The button being re-enabled signals that the failed reply has been handled.
    ASSERT_TRUE(WaitUntil([&] { return Ui().loginButton->isEnabled(); }));
    EXPECT_EQ(Current(), PhaseType_Authentication);
    EXPECT_EQ(Page(), Ui().pageLogin);

    // The right one; the check box's state is stored.
    Ui().checkEnterLastPlayed->setChecked(false);
    Ui().txtPassword->setText(QStringLiteral("secret"));
    Ui().loginButton->click();
    ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_WorldSelect; }));
    // The unticked state is stored by the successful login.
    EXPECT_FALSE(UserSettings::GetSelectLastPlayedWorld());
}

TEST_F(PhasesLogin, ReturnAndTheCheckBoxClickTheLoginButtonOncePerPress)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Alpha"));
    // Entered twice: still one login per press.
    EnterLogin(QStringLiteral("player"), QString());
    // The login phase is entered a second time, so connections made on each entry could double.
    // The loop then proves each press sends exactly one login.
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_Authentication));
    Ui().txtPassword->setText(QStringLiteral("wrong"));
    ASSERT_TRUE(Ui().loginButton->isEnabled());

    const struct {
        const char* name;
        std::function<void()> press;
    } presses[] = {
        {"Return in the password", [&] { emit Ui().txtPassword->returnPressed(); }},
        {"Return in the account name", [&] { emit Ui().comboUsername->lineEdit()->returnPressed(); }},
        {"the last-world check box", [&] { emit Ui().checkEnterLastPlayed->pressed(); }},
    };
    size_t expected = 0;
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        // The button is disabled at once by the press and re-enabled by the failed reply. Settle
        // gives a duplicate request time to arrive before `expected`, one more per press, is
        // checked.
        press.press();
        ++expected;
        EXPECT_FALSE(Ui().loginButton->isEnabled());
        ASSERT_TRUE(WaitUntil([&] { return Ui().loginButton->isEnabled(); }))
            << "the failed login re-enables it";
        Settle();
        EXPECT_EQ(Requests("LoginAccount"), expected);
        EXPECT_EQ(Current(), PhaseType_Authentication);
    }
}

TEST_F(PhasesLogin, TransmogrifyWhenEnabled)
{
    // The entry turns transmogrify on; without it, the phase is passed over as in the first test.
    ASSERT_NO_FATAL_FAILURE(Start("<add key='EnableTransmogrify' value='TRUE'/>"));
    EnterLogin(QStringLiteral("player"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_Transmogrify; }));
    EXPECT_EQ(Page(), Ui().pageTransmogrify);
    Settle();
    EXPECT_EQ(Current(), PhaseType_Transmogrify) << "waits for the player";
    Ui().txtTransmogrify->setText(QStringLiteral("alt"));
    // Return stores the account and advances synchronously, so both are checked without waiting.
    emit Ui().txtTransmogrify->returnPressed();
    EXPECT_EQ(Config::GetTransmogrifyAccount(), QStringLiteral("alt"));
    EXPECT_EQ(Current(), PhaseType_WorldSelect);
}

TEST_F(PhasesLogin, TwoSubscriptionsWaitForTheChoice)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The header and the highlight colour are set when the form is built, before any login.
    const QHeaderView* header = Ui().treSubscriptions->header();
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_FALSE(header->sectionsMovable());
    EXPECT_TRUE(Ui().treSubscriptions->styleSheet().contains(QStringLiteral("#009BFF")));

    EnterLogin(QStringLiteral("twice"), QStringLiteral("secret"));
    ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_Subscription; }));
    EXPECT_EQ(Page(), Ui().pageSubscription);
    ASSERT_EQ(Ui().treSubscriptions->topLevelItemCount(), 2);
    Settle();
    EXPECT_EQ(Current(), PhaseType_Subscription);
    Ui().treSubscriptions->setCurrentItem(Ui().treSubscriptions->topLevelItem(1));
    ASSERT_TRUE(Ui().selectSubscriptionButton->isEnabled());
    // The click advances synchronously to world selection.
    Ui().selectSubscriptionButton->click();
    EXPECT_EQ(Current(), PhaseType_WorldSelect);
}

TEST_F(PhasesLogin, WorldSelectionPollsWhileCurrent)
{
    // The poll period is long, so only the hand-sent ticks below cause polls.
    // ShardTransfer.Enabled makes the world page show the transfer button, which is hidden
    // beforehand to prove it.
    ASSERT_NO_FATAL_FAILURE(Start("<add key='ShardTransfer.Enabled' value='true'/>"
                                  "<add key='WorldQueue.PollTimer' value='600'/>"));
    // Needs signing, so the machine stops at the agreements after the choice.
    ASSERT_TRUE(QFile(m_services->ProgramDir() + QStringLiteral("/eula.html")).open(QIODevice::WriteOnly));
    Config::SetValue(QStringLiteral("Legal.en.Titles"), QStringLiteral("EULA"), false);
    Config::SetValue(QStringLiteral("Legal.en.FilePaths"), QStringLiteral("eula.html"), false);
    Ui().transferButton->hide();
    ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
    EXPECT_EQ(Page(), Ui().pageWorldSelect);
    EXPECT_EQ(Ui().treWorldSelection->topLevelItemCount(), 1);
    EXPECT_FALSE(Ui().transferButton->isHidden());
    EXPECT_EQ(Ui().treWorldSelection->header()->sectionResizeMode(0), QHeaderView::Fixed);

    // The entry's fetch, then one per delivered tick (once the fetch before
    // has been answered: a world has one request under way at most).
    ASSERT_TRUE(WaitUntil(
        [&] { return Requests("status") == 1 && WorldStatusPollingTestAccess::RequestsUnderWay() == 0; }));
    // The id is read after the entry's fetch has been answered; a positive id means the polling
    // timer is running.
    const int timer = WorldStatusPollingTestAccess::TimerId();
    ASSERT_GT(timer, 0);
    Tick(timer);
    ASSERT_TRUE(WaitUntil([&] { return Requests("status") == 2; }));

    ASSERT_NO_FATAL_FAILURE(ChooseAlpha());
    EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, 0);
    EXPECT_EQ(Current(), PhaseType_EULA);
    // Left: the next tick sends nothing.
    Settle();
    // The count is taken after settling so that no late reply is mistaken for a poll from the
    // tick.
    const size_t before = Requests("status");
    Tick(timer);
    Settle();
    EXPECT_EQ(Requests("status"), before);
}

// After a log-out the world belongs to nobody: whoever logs in next gets the
// world page (the list and its access check), unless "Enter last played
// world" enters the account's own last world, and then no polling is left
// running behind the queue.
TEST_F(PhasesLogin, AfterALogOutTheNextLoginChoosesItsOwnWorld)
{
    // Each case logs in, reaches the queue through Alpha, logs out, and logs in again with `user`.
    const struct {
        const char* name;
        const char* user;
        bool enterLastWorld; // "Enter last played world" ticked on the login page
        PhaseType phase; // where the login ends
    } cases[] = {
        {"another account", "twice", false, PhaseType_WorldSelect},
        {"the same account", "player", false, PhaseType_WorldSelect},
        {"the same account entering its last world", "player", true, PhaseType_LoginQueue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh window and services; in the first case, TearDown finds nothing
        // to release yet.
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
        ASSERT_NO_FATAL_FAILURE(ChooseAlpha()); // the statuses are known from here on
        ASSERT_EQ(Current(), PhaseType_LoginQueue);
        // Stopped so the queue does not move on toward the launch during the log-out.
        m_starter->m_loginQueueTimer.stop();

        m_patcher->OnLogoutMenuItem();
        ASSERT_EQ(Current(), PhaseType_Authentication);
        EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, -1);
        Settle();
        // Statuses sent before this point belong to the first session; only later requests show
        // new polling.
        const size_t statusBefore = Requests("status");
        Ui().comboUsername->setEditText(QString::fromLatin1(c.user));
        Ui().checkEnterLastPlayed->setChecked(c.enterLastWorld);
        Ui().txtPassword->setText(QStringLiteral("secret"));
        Ui().loginButton->click();
        // "twice" passes through the subscription page, so that phase is also accepted and the
        // first subscription is chosen.
        ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_Subscription || Current() == c.phase; }))
            << PhaseTypeToString(Current()).toStdString();
        if (Current() == PhaseType_Subscription) {
            Ui().treSubscriptions->setCurrentItem(Ui().treSubscriptions->topLevelItem(0));
            ASSERT_TRUE(Ui().selectSubscriptionButton->isEnabled());
            Ui().selectSubscriptionButton->click();
        }
        EXPECT_EQ(Current(), c.phase) << PhaseTypeToString(Current()).toStdString();
        if (c.phase == PhaseType_WorldSelect) {
            EXPECT_EQ(Page(), Ui().pageWorldSelect);
            EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, -1);
            EXPECT_EQ(Ui().treWorldSelection->topLevelItemCount(), 1);
            EXPECT_TRUE(WaitUntil([&] { return Requests("status") > statusBefore; }))
                << "polls while the page is up";
        } else {
            EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, 0);
            // World selection was left inside its entry: no fetch, and the
            // running timer's tick (if any) sends nothing either.
            Settle();
            // The tick is sent only if a polling timer exists, to show that even a running one
            // sends nothing.
            if (WorldStatusPollingTestAccess::TimerId() > 0)
                Tick(WorldStatusPollingTestAccess::TimerId());
            Settle();
            EXPECT_EQ(Requests("status"), statusBefore);
        }
        // Stopped here because the next case's TearDown stops the new starter's timer, not this
        // one.
        m_starter->m_loginQueueTimer.stop();
    }
}

TEST_F(PhasesLogin, TheTransferButtonFollowsItsKey)
{
    // This test reads no ShardTransfer.Enabled entry.
    ASSERT_NO_FATAL_FAILURE(Start());
    Ui().transferButton->show();
    ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
    EXPECT_TRUE(Ui().transferButton->isHidden());
}

TEST_F(PhasesLogin, AgreementsDialogIsParentlessModelessAndNewOnEachEntry)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(QFile(m_services->ProgramDir() + QStringLiteral("/eula.html")).open(QIODevice::WriteOnly));
    Config::SetValue(QStringLiteral("Legal.en.Titles"), QStringLiteral("EULA"), false);
    Config::SetValue(QStringLiteral("Legal.en.FilePaths"), QStringLiteral("eula.html"), false);
    ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
    ASSERT_NO_FATAL_FAILURE(ChooseAlpha());
    ASSERT_EQ(Current(), PhaseType_EULA);
    // The static cast holds because LoginPhases makes a Phase_EULA for this type.
    auto* phase = static_cast<Phase_EULA*>(Manager().GetPhase(PhaseType_EULA));
    // QPointer becomes null when the dialog is deleted, which is how the dialog's removal is
    // checked below.
    QPointer<EULADialog> first = phase->Dialog();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(phase->IsSatisfied());

    // Entered again: a new dialog; the earlier one goes.
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_EULA));
    ASSERT_NE(phase->Dialog(), first.data());
    // The earlier dialog is removed through a deferred delete, so posted deletions are flushed
    // before checking that its pointer is null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // Accepting goes on to the login queue.
    phase->Dialog()->accept();
    EXPECT_TRUE(phase->IsSatisfied());
    EXPECT_EQ(Current(), PhaseType_LoginQueue);
    EXPECT_FALSE(phase->Dialog()->isVisible());
}

TEST_F(PhasesLogin, NothingToSignPassesTheAgreements)
{
    // No agreement entries are set, so there is nothing to sign and no dialog is ever made.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
    ASSERT_NO_FATAL_FAILURE(ChooseAlpha());
    EXPECT_EQ(Current(), PhaseType_LoginQueue);
    EXPECT_EQ(static_cast<Phase_EULA*>(Manager().GetPhase(PhaseType_EULA))->Dialog(), nullptr);
}

TEST_F(PhasesLogin, TheLoginQueueUntilTheLaunch)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(ToWorldSelect());
    ASSERT_NO_FATAL_FAILURE(ChooseAlpha());
    ASSERT_EQ(Current(), PhaseType_LoginQueue);
    EXPECT_EQ(Page(), Ui().pageLoginQueue);
    EXPECT_EQ(Ui().lblLQTitle->text(), QStringLiteral("Getting in line to connect..."));

    // In line: the reply's place reaches the page; re-takes are called here.
    ASSERT_TRUE(WaitUntil([&] { return m_starter->m_loginQueueTimer.isActive(); }));
    EXPECT_FALSE(Ui().lblLQPosition->text().isEmpty());
    m_starter->m_loginQueueTimer.stop();
    m_starter->DoStartClient_TakeANumber();
    ASSERT_TRUE(WaitUntil([&] { return m_starter->m_loginQueueTimer.isActive(); }));
    EXPECT_EQ(Current(), PhaseType_LoginQueue);
    m_starter->m_loginQueueTimer.stop();
    m_starter->DoStartClient_TakeANumber();

    // Served: the launch, which here has no game client to start.
    ASSERT_TRUE(WaitUntil([&] { return Current() == PhaseType_Launch; }));
    // One take on entry plus the two by hand; the last of them is served.
    EXPECT_EQ(Requests("TakeANumber"), 3u);
    EXPECT_EQ(Page(), Ui().pageInit);
    // With no game client to start, the launch reports its failure through a message box, which
    // the prompter records.
    ASSERT_FALSE(m_prompter.Boxes().empty());
    EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("Failed to launch client"));
    // Launch is the last phase, so advancing returns it and stays there.
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Launch);
    EXPECT_EQ(Current(), PhaseType_Launch);
}

} // namespace

// The phase machine with scripted phases on a main window whose form is
// built (offscreen): the advance rule, SetCurrentPhase, the page operations,
// the default-initial phase, the login-queue lines and the launcher's own
// phase list.

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/Phase.h"
#include "app/PhaseManager.h"
#include "app/Phase_Initial.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"

#include <QLabel>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

// Records every call the manager makes on a phase, as "Enter 6" and so on.
class ScriptedPhase : public Phase {
public:
    // Records calls under m_index, the manager's slot, which Build can make differ from the
    // phase's own type. The journal belongs to the fixture.
    ScriptedPhase(PhaseManager* manager, Patcher* parent, PhaseType type, int index, QStringList& journal)
        : Phase(manager, parent, type), m_index(index), m_journal(journal)
    {
    }

    // What IsSatisfied returns; SatisfyUpTo and single cases set it.
    bool satisfied = false;
    // Run after Enter is noted, so calls made from inside Enter appear after "Enter i" in the
    // journal.
    std::function<void()> onEnter;

    bool Enter() override
    {
        Note("Enter");
        if (onEnter)
            onEnter();
        return true;
    }
    bool Leave() override
    {
        Note("Leave");
        return true;
    }
    bool IsSatisfied() override
    {
        Note("IsSatisfied");
        return satisfied;
    }
    void SetupNextPhase() override { Note("SetupNextPhase"); }
    void ClearNextPhase() override { Note("ClearNextPhase"); }

private:
    void Note(const char* what)
    {
        // For example "IsSatisfied 6"; these are the strings that Calls builds for comparison.
        m_journal << QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(m_index);
    }

    // The slot index, kept apart from the type so a retyped phase is still journaled by its slot.
    int m_index;
    QStringList& m_journal;
};

// A phase that overrides nothing, to reach the base operations.
class BarePhase : public Phase {
public:
    using Phase::Phase;
};

// "<what> i" for every i in `indices`, in order.
QStringList Calls(const char* what, const std::vector<int>& indices)
{
    // For example Calls("Leave", {0, 2}) gives {"Leave 0", "Leave 2"}.
    QStringList calls;
    for (int i : indices)
        calls << QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(i);
    return calls;
}

// The indices 0..16 that hold a phase, less `except`.
std::vector<int> PhaseIndices(const std::set<int>& empty, const std::set<int>& except = {})
{
    std::vector<int> indices;
    for (int i = 0; i < PhaseType_Count; ++i) {
        // Slots 4 and 5 never hold a phase, as the launcher's own list shows. With no empty slots
        // and except {13}, 14 indices remain.
        if (i != PhaseType_DownloadManager && i != PhaseType_UpdaterSelect && !empty.count(i) &&
            !except.count(i))
            indices.push_back(i);
    }
    return indices;
}

// Fixture with a window and form but no install or configuration, since scripted phases read
// neither. Each case builds its own manager through Build.
class PhaseMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        m_patcher = std::make_unique<Patcher>(false);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        // The stacked widget gets the window, so the page operations can switch pages through it.
        m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
    }

    // Builds the manager with scripted phases; `empty` entries get none and
    // `types` gives some entries a type other than their index.
    PhaseManager& Build(const std::set<int>& empty = {}, const std::map<int, PhaseType>& types = {})
    {
        // Kept for SatisfyUpTo, which must skip the same empty slots.
        m_empty = empty;
        m_patcher->m_pPhaseManager = new PhaseManager(m_patcher.get(),
            [this, empty, types](PhaseManager* manager, Patcher* parent, PhaseType type) -> Phase* {
                // The factory is asked once per slot; nullptr leaves that slot empty, as the real
                // list does for slots 4 and 5.
                if (empty.count(type))
                    return nullptr;
                const auto typed = types.find(type);
                return new ScriptedPhase(
                    manager, parent, typed != types.end() ? typed->second : type, type, m_journal);
            });
        return *m_patcher->m_pPhaseManager;
    }

    // Null for an empty slot; callers go through PhaseIndices so they never reach one.
    ScriptedPhase* At(int index) { return static_cast<ScriptedPhase*>(Manager().GetPhase(index)); }
    PhaseManager& Manager() { return *m_patcher->m_pPhaseManager; }
    void SatisfyUpTo(int last)
    {
        // -1 satisfies nothing and 16 satisfies every phase; empty slots are skipped.
        for (int i : PhaseIndices(m_empty)) {
            if (i <= last)
                At(i)->satisfied = true;
        }
    }
    int CurrentPage() const { return m_patcher->m_pUI->swFlow->currentIndex(); }

    std::unique_ptr<Patcher> m_patcher;
    QStringList m_journal;
    std::set<int> m_empty;
};

TEST_F(PhaseMachine, AdvancePicksTheFirstUnsatisfiedPhase)
{
    struct Case {
        const char* name;
        std::set<int> empty;
        int satisfiedUpTo; // -1: none satisfied; 16: all
        int expected; // the chosen index; -1 when nothing is chosen
    };
    // With slots 0 to 3 satisfied and 4 and 5 empty, 6 is the first unsatisfied slot. With 7 also
    // empty and 0 to 6 satisfied, the choice moves on to 8.
    const Case cases[] = {
        {"nothing satisfied yet", {}, -1, 0},
        {"the two empty entries are skipped", {}, 3, 6},
        {"an empty entry from the factory is skipped too", {7}, 6, 8},
        {"the last phase", {}, 15, 16},
        {"everything satisfied", {}, 16, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is run again for a fresh window and manager. Resetting m_patcher frees the
        // previous window.
        SetUp();
        m_journal.clear();
        Build(c.empty);
        SatisfyUpTo(c.satisfiedUpTo);

        const PhaseType result = Manager().OnAdvanceToNextPhase();

        const int chosen = c.expected;
        EXPECT_EQ(result, chosen >= 0 ? PhaseType(chosen) : PhaseType_Invalid);
        EXPECT_EQ(Manager().GetCurrentPhaseType(), result);
        // IsSatisfied on every phase up to the chosen one and on none after it.
        std::vector<int> asked;
        for (int i : PhaseIndices(c.empty)) {
            if (chosen < 0 || i <= chosen)
                asked.push_back(i);
        }
        // The expected order is IsSatisfied up to the choice, then Leave on every other slot
        // including those after it, then Enter on the chosen one. When all are satisfied, only the
        // IsSatisfied calls are made.
        QStringList expected = Calls("IsSatisfied", asked);
        if (chosen >= 0) {
            expected << Calls("Leave", PhaseIndices(c.empty, {chosen}));
            expected << Calls("Enter", {chosen});
        }
        EXPECT_EQ(m_journal, expected);
    }
}

TEST_F(PhaseMachine, TheCurrentUnsatisfiedPhaseIsNeitherLeftNorEnteredAgain)
{
    Build();
    SatisfyUpTo(8);
    // Slots 0 to 8 are satisfied, so slot 9, PreCache, becomes current.
    ASSERT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_PreCache);
    m_journal.clear();

    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_PreCache);
    // The repeat advance asks slots 0 to 9 and stops at the current phase; it neither leaves it
    // nor enters it again.
    EXPECT_EQ(m_journal, Calls("IsSatisfied", PhaseIndices({}, {10, 11, 12, 13, 14, 15, 16})));

    // An earlier phase whose condition stops holding becomes current again.
    At(PhaseType_Init)->satisfied = false;
    m_journal.clear();
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Init);
    EXPECT_EQ(m_journal.filter(QStringLiteral("Enter")), QStringList{"Enter 2"});
    EXPECT_TRUE(m_journal.contains(QStringLiteral("Leave 9")));
}

TEST_F(PhaseMachine, NothingMovesOnceTheLaunchPhaseIsCurrent)
{
    Build();
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_Launch));
    m_journal.clear();

    // Once Launch is current, an advance asks no phase anything.
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Launch);
    EXPECT_TRUE(m_journal.isEmpty()) << m_journal.join(QStringLiteral(", ")).toStdString();

    // Only a direct SetCurrentPhase moves it.
    EXPECT_TRUE(Manager().SetCurrentPhase(PhaseType_Authentication));
    EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_Authentication);
}

TEST_F(PhaseMachine, SetCurrentPhaseRejectsTypesWithoutAPhase)
{
    Build();
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_Init));
    const QString invalid = QStringLiteral("PhaseManager::SetCurrentPhase - Setting an invalid phase!");
    struct Case {
        int type;
        QString detail;
    };
    const Case cases[] = {
        {PhaseType_DownloadManager,
            QStringLiteral("------------------------------> Phase  \"4\" :  \"PhaseType_DownloadManager\"  "
                           "is NULL! \n")},
        {PhaseType_UpdaterSelect,
            QStringLiteral(
                "------------------------------> Phase  \"5\" :  \"PhaseType_UpdaterSelect\"  is NULL! \n")},
        {PhaseType_Invalid,
            QStringLiteral("------------------------------> Phase  \"-1\"  is out of range!  "
                           "Acceptable:  \"0\"  --  \"16\" \n")},
        {PhaseType_DefaultInitial,
            QStringLiteral("------------------------------> Phase  \"-2\"  is out of "
                           "range!  Acceptable:  \"0\"  --  \"16\" \n")},
        {PhaseType_Count,
            QStringLiteral("------------------------------> Phase  \"17\"  is out of range!  "
                           "Acceptable:  \"0\"  --  \"16\" \n")},
        {99,
            QStringLiteral("------------------------------> Phase  \"99\"  is out of range!  "
                           "Acceptable:  \"0\"  --  \"16\" \n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        m_journal.clear();
        MessageRecorder messages;
        EXPECT_FALSE(Manager().SetCurrentPhase(PhaseType(c.type)));
        EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_Init);
        EXPECT_TRUE(m_journal.isEmpty()) << m_journal.join(QStringLiteral(", ")).toStdString();
        // Each rejection logs three warnings: an empty line, the common header, and a detail
        // naming either an empty slot or the accepted range 0 to 16. The current phase and every
        // phase stay untouched.
        EXPECT_EQ(messages.Texts(QtWarningMsg), (QStringList{QString(), invalid, c.detail}));
    }
}

TEST_F(PhaseMachine, SetCurrentPhaseLeavesEveryOtherPhaseThenEnters)
{
    Build();
    // No phase was ever entered; all are left all the same.
    EXPECT_TRUE(Manager().SetCurrentPhase(PhaseType_WorldSelect));
    // Leave goes to all 14 other filled slots, even though none was entered, and then Enter 13.
    EXPECT_EQ(m_journal, Calls("Leave", PhaseIndices({}, {13})) + Calls("Enter", {13}));
    EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_WorldSelect);

    // Naming the current phase directly enters it again.
    m_journal.clear();
    EXPECT_TRUE(Manager().SetCurrentPhase(PhaseType_WorldSelect));
    EXPECT_EQ(m_journal, Calls("Leave", PhaseIndices({}, {13})) + Calls("Enter", {13}));
}

TEST_F(PhaseMachine, AnAdvanceFromInsideEnterIsSafe)
{
    Build();
    // Slots 0 to 5 are satisfied, so the outer advance picks 6.
    SatisfyUpTo(5);
    // The download phase finds its work done when entered and advances at
    // once, as phases do.
    At(PhaseType_Download)->onEnter = [this] {
        At(PhaseType_Download)->satisfied = true;
        EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_RawDownload);
    };

    // The outer advance returns its own choice, 6, while the inner one has already moved the
    // machine on to 7.
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Download);
    EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_RawDownload);
    EXPECT_EQ(m_journal.filter(QStringLiteral("Enter")), (QStringList{"Enter 6", "Enter 7"}));
    // The inner advance left the download phase after it was entered.
    const int enteredDownload = m_journal.indexOf(QStringLiteral("Enter 6"));
    EXPECT_GT(m_journal.lastIndexOf(QStringLiteral("Leave 6")), enteredDownload);
    // Nothing follows the inner Enter 7, so the outer advance does no further work once Enter
    // returns.
    EXPECT_EQ(m_journal.last(), QStringLiteral("Enter 7"));
}

TEST_F(PhaseMachine, AnAdvanceThatCannotSetItsPhaseStays)
{
    // The entry at index 7 holds a phase that claims a type outside the list.
    Build({}, {{PhaseType_RawDownload, PhaseType_DefaultInitial}});
    SatisfyUpTo(6);
    ASSERT_TRUE(Manager().SetCurrentPhase(PhaseType_Download));
    m_journal.clear();
    MessageRecorder messages;

    // The advance chooses slot 7, but its phase names type -2, which SetCurrentPhase refuses, so
    // the machine stays at 6 and enters nothing.
    EXPECT_EQ(Manager().OnAdvanceToNextPhase(), PhaseType_Download);
    EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_Download);
    EXPECT_TRUE(m_journal.filter(QStringLiteral("Enter")).isEmpty());
    const QStringList warnings = messages.Texts(QtWarningMsg);
    // Only the last three of the six warnings are checked: an empty line, the failed type, and
    // where the machine remains.
    ASSERT_EQ(warnings.size(), 6);
    EXPECT_EQ(warnings[3], QString());
    EXPECT_EQ(warnings[4],
        QStringLiteral("PhaseManager::OnAdvanceToNextPhase - Couldn't set phase  "
                       "\"PhaseType_DefaultInitial\" ! [ -2 ]"));
    EXPECT_EQ(warnings[5],
        QStringLiteral("---------------------------------> Remaining at phase  "
                       "\"PhaseType_Download\" . [ 6 ]\n"));
}

TEST_F(PhaseMachine, PageOperationsShowTheirPages)
{
    Build();
    struct Case {
        void (PhaseManager::*show)();
        int page;
    };
    const Case cases[] = {
        {&PhaseManager::UIShowInitPage, 0},
        {&PhaseManager::UIShowGameIsRunningPage, 1},
        {&PhaseManager::UIShowDownloadPage, 2},
        {&PhaseManager::UIShowPreReqsPage, 3},
        {&PhaseManager::UIShowPatchingPage, 4},
        {&PhaseManager::UIShowPreCachePage, 5},
        {&PhaseManager::UIShowLoginPage, 6},
        {&PhaseManager::UIShowTransmogrifyPage, 7},
        {&PhaseManager::UIShowSubscriptionPage, 8},
        {&PhaseManager::UIShowWorldSelectPage, 9},
        {&PhaseManager::UIShowLoginQueuePage, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // Moved to another page first, so each check sees a real switch; page 0 starts from 1.
        m_patcher->m_pUI->swFlow->setCurrentIndex(c.page == 0 ? 1 : 0);
        (Manager().*c.show)();
        EXPECT_EQ(CurrentPage(), c.page);
    }
}

TEST_F(PhaseMachine, TheDefaultInitialPhaseShowsTheInitPageAndAdvances)
{
    Build();
    SatisfyUpTo(1);
    // The form starts on page 9, so the switch to the init page is visible in currentChanged.
    ASSERT_EQ(CurrentPage(), 9);
    QList<int> pagesShown;
    QObject::connect(m_patcher->m_pUI->swFlow, &QStackedWidget::currentChanged,
        [&pagesShown](int index) { pagesShown << index; });

    Manager().OnSetToDefaultInitialPhase();

    // Slots 0 and 1 are satisfied, so after the init page the advance enters Init.
    EXPECT_EQ(pagesShown.value(0, -1), 0) << "the init page comes first";
    EXPECT_EQ(Manager().GetCurrentPhaseType(), PhaseType_Init);
    EXPECT_EQ(m_journal.filter(QStringLiteral("Enter")), QStringList{"Enter 2"});
}

TEST_F(PhaseMachine, LoginQueueStatusFillsTheQueueLines)
{
    Build();
    Ui_Patcher& ui = *m_patcher->m_pUI;
    Manager().OnLoginQueueStatus(
        QStringLiteral("In line"), QStringLiteral("Position 4"), QStringLiteral("2 min"));
    EXPECT_EQ(ui.lblLQTitle->text(), QStringLiteral("In line"));
    EXPECT_EQ(ui.lblLQPosition->text(), QStringLiteral("Position 4"));
    EXPECT_EQ(ui.lblLQEstimate->text(), QStringLiteral("2 min"));

    // An empty first text keeps line one; the others always follow.
    Manager().OnLoginQueueStatus(QString(), QStringLiteral("Position 1"), QString());
    EXPECT_EQ(ui.lblLQTitle->text(), QStringLiteral("In line"));
    EXPECT_EQ(ui.lblLQPosition->text(), QStringLiteral("Position 1"));
    EXPECT_EQ(ui.lblLQEstimate->text(), QString());
}

TEST_F(PhaseMachine, TheInstanceReachesTheMainWindow)
{
    // Before any manager exists, both the instance and the elevation hooks' main window are null.
    EXPECT_EQ(PhaseManager::GetInstance(), nullptr);
    EXPECT_EQ(DefaultElevationHooks().mainWindow(), nullptr);
    PhaseManager& manager = Build();
    EXPECT_EQ(PhaseManager::GetInstance(), &manager);
    EXPECT_EQ(manager.GetPatcher(), m_patcher.get());
    EXPECT_EQ(DefaultElevationHooks().mainWindow(), m_patcher.get());

    // Deleting the manager clears the instance and the main window it gave the hooks.
    delete m_patcher->m_pPhaseManager;
    m_patcher->m_pPhaseManager = nullptr;
    EXPECT_EQ(PhaseManager::GetInstance(), nullptr);
    EXPECT_EQ(DefaultElevationHooks().mainWindow(), nullptr);
    // The phases went with the manager.
    EXPECT_TRUE(m_patcher->findChildren<Phase*>().isEmpty());
}

TEST_F(PhaseMachine, TheLaunchersOwnListHoldsSeventeenEntries)
{
    // The launcher's phases read the player settings and the configuration.
    TempInstall install{TempInstall::Binary::None};
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    UserSettings::ResetForTest();
    TempConfig config;
    ASSERT_TRUE(config.Load(QByteArray()));
    ScriptedPrompter prompter;
    // The manager is built without a factory, so it makes the launcher's own phases, which read
    // the install, configuration and settings made above.
    m_patcher->m_pPhaseManager = new PhaseManager(m_patcher.get());
    PhaseManager& manager = Manager();
    // Before any data-centre reply only these hold: not quitting, and
    // several instances allowed, and transmogrify is not enabled.
    const std::set<int> satisfied = {PhaseType_Restarting, PhaseType_GameIsRunning, PhaseType_Transmogrify};
    for (int i = 0; i < PhaseType_Count; ++i) {
        SCOPED_TRACE(i);
        Phase* phase = manager.GetPhase(i);
        if (i == PhaseType_DownloadManager || i == PhaseType_UpdaterSelect) {
            EXPECT_EQ(phase, nullptr);
            continue;
        }
        ASSERT_NE(phase, nullptr);
        EXPECT_EQ(phase->GetType(), PhaseType(i));
        EXPECT_EQ(phase->parent(), m_patcher.get());
        EXPECT_EQ(manager.IsPhaseSatisfied(i), satisfied.count(i) == 1);
    }
    EXPECT_EQ(manager.GetPhase(-1), nullptr);
    EXPECT_EQ(manager.GetPhase(PhaseType_Count), nullptr);
    EXPECT_FALSE(manager.IsPhaseSatisfied(PhaseType_Count));
    // The default-initial phase, outside the list.
    const QList<Phase_Initial*> initial = m_patcher->findChildren<Phase_Initial*>();
    ASSERT_EQ(initial.size(), 1);
    EXPECT_EQ(initial[0]->GetType(), PhaseType_DefaultInitial);
    // Phase_Initial is a child of the window but outside the 17 slots, and it is always satisfied
    // here.
    EXPECT_TRUE(initial[0]->IsSatisfied());

    // Start-up: the init page, then the data-centre phase (the first one not
    // satisfied) with its page, where the machine waits for the reply.
    MessageRecorder messages;
    manager.OnSetToDefaultInitialPhase();
    // Start-up lands on Datacenter, the first unsatisfied slot, which shows page 3.
    EXPECT_EQ(manager.GetCurrentPhaseType(), PhaseType_Datacenter);
    EXPECT_EQ(CurrentPage(), 3);
    // Advancing again keeps the current unsatisfied phase.
    EXPECT_EQ(manager.OnAdvanceToNextPhase(), PhaseType_Datacenter);
    // The machine and its phases complain of nothing (the data-centre
    // client may: this configuration names no service).
    const QStringList complaints =
        messages.Texts(QtWarningMsg).filter(QRegularExpression(QStringLiteral("^(Phase|PhaseManager)::")));
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('|').toStdString();
    // The window goes while the local prompter, configuration and install still exist, before the
    // settings reset.
    m_patcher.reset();
    UserSettings::ResetForTest();
}

TEST_F(PhaseMachine, TheBaseOperationsComplain)
{
    Build();
    BarePhase phase(&Manager(), m_patcher.get(), PhaseType_Init);
    MessageRecorder messages;
    EXPECT_FALSE(phase.IsSatisfied());
    phase.SetupNextPhase();
    phase.ClearNextPhase();
    EXPECT_TRUE(phase.Leave());
    // Each of the three base operations logs its name, a complaint and its name again; the base
    // Leave logs nothing and returns true.
    EXPECT_EQ(messages.Texts(QtWarningMsg),
        (QStringList{"Phase::IsSatisfied", "Phase::IsSatisfied - Why am I not overridden???",
            "Phase::IsSatisfied", "Phase::SetupNextPhase",
            "Phase::SetupNextPhase - Why am I not overridden???", "Phase::SetupNextPhase",
            "Phase::ClearNextPhase", "Phase::ClearNextPhase - Why am I not overridden???",
            "Phase::ClearNextPhase"}));

    m_patcher->m_pUI->swFlow->setCurrentIndex(5);
    EXPECT_TRUE(phase.Enter());
    EXPECT_EQ(CurrentPage(), 0) << "the base Enter shows the init page";
}

TEST(PhaseTypeNames, EveryTypeAndUnknown)
{
    // Every value from -2 to 17 has its own name; anything outside that range, such as 18, 99 or
    // -3, is "UNKNOWN PHASE".
    const std::pair<int, const char*> names[] = {
        {-2, "PhaseType_DefaultInitial"},
        {-1, "PhaseType_Invalid"},
        {0, "PhaseType_Restarting"},
        {1, "PhaseType_Datacenter"},
        {2, "PhaseType_Init"},
        {3, "PhaseType_GameIsRunning"},
        {4, "PhaseType_DownloadManager"},
        {5, "PhaseType_UpdaterSelect"},
        {6, "PhaseType_Download"},
        {7, "PhaseType_RawDownload"},
        {8, "PhaseType_Update"},
        {9, "PhaseType_PreCache"},
        {10, "PhaseType_Authentication"},
        {11, "PhaseType_Transmogrify"},
        {12, "PhaseType_Subscription"},
        {13, "PhaseType_WorldSelect"},
        {14, "PhaseType_EULA"},
        {15, "PhaseType_LoginQueue"},
        {16, "PhaseType_Launch"},
        {17, "PhaseType_Count"},
        {18, "UNKNOWN PHASE"},
        {99, "UNKNOWN PHASE"},
        {-3, "UNKNOWN PHASE"},
    };
    for (const auto& [value, name] : names)
        EXPECT_EQ(PhaseTypeToString(PhaseType(value)), QString::fromLatin1(name)) << value;
}

// Kept last: the assertion's 3 s quit timer outlives this test.
TEST_F(PhaseMachine, APhaseWithoutMainWindowAsserts)
{
    Build();
    ScriptedPrompter prompter;
    // Told to expect the assertion's error box before the phase is made.
    prompter.ExpectErrorBoxes(1);
    MessageRecorder messages;
    // A null parent makes the base constructor log exactly one critical ASSERT naming pParent and
    // Phase::Phase.
    BarePhase orphan(&Manager(), nullptr, PhaseType_Init);
    EXPECT_EQ(messages.Texts(QtCriticalMsg), QStringList{"ASSERT  pParent != NULL  IN:  Phase::Phase"});
}

} // namespace

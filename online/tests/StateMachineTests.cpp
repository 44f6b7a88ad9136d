// CAsyncStateMachine: transitions, numbering, removal, re-entrant signals
// and context values.

#include "RouterTestSupport.h"

#include "online/CAsyncStateMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace online_test;

namespace {

using Machine = CAsyncStateMachine;

// What a scripted state does when a context enters it.
enum class OnEnter {
    kStay,
    kNext,
    kSignal, // to the handler's signal target
    kAbort,
};

// A handler whose entry does one scripted action and writes what it sees into a log shared by
// every handler of a case, so a test can compare the whole run against one expected list of lines.
class ScriptedState final : public CAsyncStateHandler {
public:
    // `target` matters only for kSignal; `log` is held by reference and must outlive the handler.
    ScriptedState(int32_t state, OnEnter action, std::vector<std::string>& log, int32_t target = 0)
        : CAsyncStateHandler(state), m_action(action), m_log(log), m_target(target)
    {
    }

    void Enter(uint32_t context) override
    {
        // `depth` is one counter for all instances, so it counts Enter calls nested inside another
        // Enter on any handler, not only this one.
        static int depth = 0;
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        m_log.push_back("enter " + std::to_string(GetState()));
        switch (m_action) {
        case OnEnter::kStay: break;
        // Each of the three calls is made from inside Enter, which is the re-entrant case the
        // tests check: `maxDepth` stays 1 only if the machine queues the move and runs it after
        // this Enter returns.
        case OnEnter::kNext: lastResult = NextState(context); break;
        case OnEnter::kSignal: lastResult = Signal(context, m_target); break;
        case OnEnter::kAbort: Abort(context); break;
        }
        --depth;
    }
    // Leaves with code 1 are not logged, so the expected logs hold only leaves with another code
    // (4 on abort, 5 on removal in these tests).
    void Leave(uint32_t, uint32_t code) override
    {
        if (code != 1)
            m_log.push_back("leave " + std::to_string(GetState()) + " " + std::to_string(code));
    }
    // Only the handler numbered `firstState` logs, so each ended context gives one "ended" line
    // however many handlers hear of it.
    void OnContextEnded(uint32_t, uint32_t code) override
    {
        if (GetState() == firstState)
            m_log.push_back("ended " + std::to_string(code));
    }
    // Records every context the machine reports to this handler as removed, in order, for
    // RemoveStateHandler's checks.
    void OnContextRemoved(uint32_t context) override { removed.push_back(context); }

    // These statics outlive each case and test, so every test that relies on them sets them before
    // it runs.
    static inline int maxDepth = 0;
    static inline int32_t firstState = 0; // the one handler that logs endings
    // Kept so a state's own signal result can be read; the tables compare the outer call's result
    // instead.
    uint32_t lastResult = 0;
    std::vector<uint32_t> removed;

private:
    OnEnter m_action;
    std::vector<std::string>& m_log;
    int32_t m_target;
};

// One row of a case's state list: the state number, what it does on entry and, for kSignal, where
// it signals to.
struct StateScript {
    int32_t state;
    OnEnter action;
    int32_t target = 0;
};

// One row of the transition table: the handlers to add, the signals to send, and the log, result
// and state expected after the last signal.
struct MachineCase {
    const char* name;
    std::vector<StateScript> states;
    std::vector<int32_t> signals; // targets, the first through SignalContext on a new context
    std::vector<std::string> log; // what the states saw
    uint32_t lastResult; // of the last signal
    int32_t finalState; // kStateNone when ended
};

// Joins with ", " and adds no separator before the first item, so a mismatch shows as two readable
// strings rather than two vectors.
std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

TEST(CAsyncStateMachine, TransitionTable)
{
    const int32_t first = Machine::kStateFirst;
    const int32_t next = Machine::kStateNext;
    std::vector<StateScript> chain;
    std::vector<std::string> chainLog;
    // 300 states that each call NextState on entry; if the machine recursed, Enter would nest 300
    // deep instead of staying at depth 1.
    for (int32_t s = 1; s <= 300; ++s) {
        chain.push_back({s, OnEnter::kNext});
        chainLog.push_back("enter " + std::to_string(s));
    }
    // After state 300 there is no next state, so the context ends with code 2, as in the "next
    // state from the last one" case.
    chainLog.push_back("ended 2");

    // Worked example, "a target below the current state": from 30, signal 15 searches upward from
    // the lowest state and enters 20, the first state not below 15.
    const MachineCase cases[] = {
        {"a new context enters the first state",
            {{10, OnEnter::kStay}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first}, {"enter 10"}, 1, 10},
        {"next state from the last one finishes",
            {{10, OnEnter::kStay}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first, 30, next},
            {"enter 10", "enter 30", "ended 2"}, 2, Machine::kStateNone},
        {"a target between states enters the next one above it",
            {{10, OnEnter::kStay}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first, 15},
            {"enter 10", "enter 20"}, 1, 20},
        {"a target above every state finishes",
            {{10, OnEnter::kStay}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first, 35},
            {"enter 10", "ended 2"}, 2, Machine::kStateNone},
        {"a target below the current state starts from the first",
            {{10, OnEnter::kStay}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first, 30, 15},
            {"enter 10", "enter 30", "enter 20"}, 1, 20},
        {"next state of a context in no state is an error", {{10, OnEnter::kStay}}, {next}, {"ended 5"}, 5,
            Machine::kStateNone},
        {"states that move on at once run in one loop", chain, {first}, chainLog, 2, Machine::kStateNone},
        {"a state that signals a later state",
            {{10, OnEnter::kSignal, 30}, {20, OnEnter::kStay}, {30, OnEnter::kStay}}, {first},
            {"enter 10", "enter 30"}, 1, 30},
        {"a state that aborts: the run still reports a state", {{10, OnEnter::kAbort}, {20, OnEnter::kStay}},
            {first}, {"enter 10", "leave 10 4", "ended 4"}, 1, Machine::kStateNone},
    };
    // Each case gets a fresh machine and handlers, so context numbers restart at 1 and no state
    // carries over.
    for (const MachineCase& c : cases) {
        std::vector<std::string> log;
        TestClock* clock = new TestClock();
        Machine machine(clock);
        // Gives up the test's own hold on the clock as soon as the machine has it; this loop never
        // reads the clock itself.
        clock->Release();
        std::vector<std::unique_ptr<ScriptedState>> states;
        for (const StateScript& script : c.states) {
            states.push_back(
                std::make_unique<ScriptedState>(script.state, script.action, log, script.target));
            ASSERT_TRUE(machine.AddStateHandler(states.back().get())) << c.name;
        }
        // Points endings at the first state of this case, since state numbers differ between
        // cases.
        ScriptedState::firstState = c.states.front().state;
        ScriptedState::maxDepth = 0;
        const uint32_t context = machine.CreateContext();
        ASSERT_EQ(context, 1u);
        // The first signal goes through SignalContext and the rest through OnSignal, as the
        // `signals` field describes; `result` keeps only the last call's value.
        uint32_t result = machine.SignalContext(context, c.signals.front());
        for (size_t i = 1; i < c.signals.size(); ++i)
            result = machine.OnSignal(context, c.signals[i]);
        EXPECT_EQ(Join(log), Join(c.log)) << c.name;
        EXPECT_EQ(result, c.lastResult) << c.name;
        EXPECT_EQ(machine.GetContextState(context), c.finalState) << c.name;
        // A context that ended is gone from the machine as well as in kStateNone, so the two
        // checks must agree.
        EXPECT_EQ(machine.HasContext(context), c.finalState != Machine::kStateNone) << c.name;
        // Re-entrant signals loop; they never nest Enter calls.
        EXPECT_LE(ScriptedState::maxDepth, 1) << c.name;
        // Removed while both the machine and the handlers still exist; `states` is declared after
        // `machine`, so its handlers are destroyed first at the end of the iteration.
        for (auto& state : states)
            machine.RemoveStateHandler(state->GetState());
    }
}

// The machine accepts numbers from kStateMin to kStateMax, refuses kStateNext, duplicates and a
// handler added twice, and numbers kStatePickNumber handlers itself.
TEST(CAsyncStateMachine, StateNumbering)
{
    std::vector<std::string> log;
    Machine machine;
    ScriptedState top(Machine::kStateMax, OnEnter::kStay, log);
    ScriptedState picked(Machine::kStatePickNumber, OnEnter::kStay, log);
    ScriptedState pickedAgain(Machine::kStatePickNumber, OnEnter::kStay, log);
    ScriptedState lowest(Machine::kStateMin, OnEnter::kStay, log);
    ScriptedState belowLowest(Machine::kStateMin - 1, OnEnter::kStay, log);
    ScriptedState aboveHighest(Machine::kStateMax + 1, OnEnter::kStay, log);
    ScriptedState next(Machine::kStateNext, OnEnter::kStay, log);
    ScriptedState duplicate(Machine::kStateMax, OnEnter::kStay, log);

    EXPECT_TRUE(machine.AddStateHandler(&top));
    EXPECT_TRUE(machine.AddStateHandler(&picked));
    // The picked number is written back into the handler; a second pick gets the number one below
    // it.
    EXPECT_EQ(picked.GetState(), 0x7FFFFEFE);
    EXPECT_TRUE(machine.AddStateHandler(&pickedAgain));
    EXPECT_EQ(pickedAgain.GetState(), 0x7FFFFEFD);
    EXPECT_TRUE(machine.AddStateHandler(&lowest));
    EXPECT_FALSE(machine.AddStateHandler(&belowLowest));
    EXPECT_FALSE(machine.AddStateHandler(&aboveHighest));
    EXPECT_FALSE(machine.AddStateHandler(&next));
    EXPECT_FALSE(machine.AddStateHandler(&duplicate));
    EXPECT_FALSE(machine.AddStateHandler(&top)); // already added
    EXPECT_EQ(top.GetMachine(), &machine);
    // A refused handler is never attached, so its machine stays null.
    EXPECT_EQ(duplicate.GetMachine(), nullptr);

    // Context numbers count from 1; the first state is the lowest number.
    EXPECT_EQ(machine.CreateAndSignalContext(), 1u);
    // The lowest state added, kStateMin, is the one a new context enters first.
    EXPECT_EQ(machine.GetContextState(1), Machine::kStateMin);
    EXPECT_EQ(machine.CreateContext(), 2u);
    // CreateContext alone sends no signal, so context 2 stays in the created status.
    EXPECT_EQ(machine.GetContextStatus(2), Machine::kStatusCreated);
}

TEST(CAsyncStateMachine, RemovingAStateEndsTheContextsInIt)
{
    std::vector<std::string> log;
    Machine machine;
    ScriptedState ten(10, OnEnter::kStay, log);
    ScriptedState twenty(20, OnEnter::kStay, log);
    ScriptedState::firstState = 10;
    ASSERT_TRUE(machine.AddStateHandler(&ten));
    ASSERT_TRUE(machine.AddStateHandler(&twenty));
    const uint32_t inTen = machine.CreateAndSignalContext();
    const uint32_t inTwenty = machine.CreateAndSignalContext();
    // Moves the second context to 20, so each state holds one context before the removal.
    machine.OnSignal(inTwenty, 20);
    // Cleared so that only what the removal does is compared.
    log.clear();

    LogCapture capture;
    EXPECT_TRUE(machine.RemoveStateHandler(20));
    // The state is gone after the first call, so a second removal of it fails.
    EXPECT_FALSE(machine.RemoveStateHandler(20));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The single warning must match to the byte, trailing newline included.
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text,
        "CAsyncStateMachine::RemoveStateHandler - Removing state 20 from the machine but there is a context "
        "running in that state. Manually calling EndAndReleaseContext on it.\n");
    EXPECT_EQ(Join(log), "leave 20 5, ended 5");
    EXPECT_FALSE(machine.HasContext(inTwenty));
    EXPECT_TRUE(machine.HasContext(inTen));
    // The removed handler is told about the context in the other state; the
    // one left is told about the ended context.
    EXPECT_EQ(twenty.removed, (std::vector<uint32_t>{inTen, inTwenty}));
    // The remaining handler hears only of the context that ended, not of the one still in state
    // 10.
    EXPECT_EQ(ten.removed, (std::vector<uint32_t>{inTwenty}));
    EXPECT_EQ(twenty.GetMachine(), nullptr);

    // A handler destroyed while added leaves its machine.
    {
        // `thirty` is destroyed at the closing brace while still added, and the check below
        // expects the machine to have dropped it.
        ScriptedState thirty(30, OnEnter::kStay, log);
        ASSERT_TRUE(machine.AddStateHandler(&thirty));
    }
    EXPECT_EQ(machine.GetStateHandler(30), nullptr);
}

TEST(CAsyncStateMachine, ValuesArePointerSized)
{
    Machine machine;
    // Indices are handed out in order of first request; asking for a known name again returns its
    // old index.
    EXPECT_EQ(machine.GetValueIndex("request_message"), 0u);
    EXPECT_EQ(machine.GetValueIndex("time"), 1u);
    EXPECT_EQ(machine.GetValueIndex("request_message"), 0u);
    const uint32_t context = machine.CreateContext();
    // Index 2 is made after the context exists, so the context has no slot for it and the set
    // below fails.
    EXPECT_EQ(machine.GetValueIndex("late"), 2u); // made after the context: not in it
    // A value needing more than 32 bits, so storage narrower than a pointer would fail the
    // comparison.
    const uintptr_t pointer = static_cast<uintptr_t>(0x00007F12345678F0ull);
    EXPECT_TRUE(machine.SetContextValue(context, 0, pointer));
    EXPECT_EQ(machine.GetContextValue(context, 0), pointer);
    // A slot that was never set reads as 0.
    EXPECT_EQ(machine.GetContextValue(context, 1), 0u);
    EXPECT_FALSE(machine.SetContextValue(context, 2, 1));
    // Unknown context 99: setting fails, getting reads 0 and signalling returns kRunError.
    EXPECT_FALSE(machine.SetContextValue(99, 0, 1));
    EXPECT_EQ(machine.GetContextValue(99, 0), 0u);
    EXPECT_EQ(machine.SignalContext(99, Machine::kStateFirst), Machine::kRunError);
}

TEST(CAsyncStateMachine, ContextsAreStampedByTheClock)
{
    std::vector<std::string> log;
    TestClock* clock = new TestClock();
    Machine machine(clock);
    ScriptedState ten(10, OnEnter::kStay, log);
    ASSERT_TRUE(machine.AddStateHandler(&ten));
    clock->now = 7.5;
    const uint32_t context = machine.CreateContext();
    // No signal has reached the context yet, so its signal time is -1.
    EXPECT_EQ(machine.GetContextSignalTime(context), -1.0);
    machine.SignalContext(context, Machine::kStateFirst);
    // One SignalContext both stamps the signal and enters state 10, so both times read the clock's
    // 7.5.
    EXPECT_EQ(machine.GetContextSignalTime(context), 7.5);
    EXPECT_EQ(machine.GetContextEntryTime(context), 7.5);
    EXPECT_EQ(machine.GetContextHighestState(context), 10);
    // Released only after the last read of `now`, since the test writes the clock directly.
    clock->Release();
}

TEST(CAsyncStateMachine, DestructionAbortsEveryContext)
{
    std::vector<std::string> log;
    ScriptedState ten(10, OnEnter::kStay, log);
    ScriptedState::firstState = 10;
    {
        // The handler is declared outside this block so it outlives the machine and can be checked
        // once the machine is gone.
        Machine machine;
        ASSERT_TRUE(machine.AddStateHandler(&ten));
        machine.CreateAndSignalContext();
        machine.CreateContext();
        log.clear();
    }
    // Both contexts end with code 4, but only the signalled one was in state 10 and logs a leave.
    EXPECT_EQ(Join(log), "leave 10 4, ended 4, ended 4");
    EXPECT_EQ(ten.GetMachine(), nullptr);
}

} // namespace

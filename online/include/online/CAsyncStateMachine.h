#pragma once
// CAsyncStateMachine: runs contexts through ordered states without threads of
// its own. A context is one running operation (a request waiting for its
// reply, one file being patched) with an array of named values; a state is a
// CAsyncStateHandler under a state number; the machine moves a context from
// state to state when it is signalled.
//
// State numbers lie in [kStateMin, kStateMax]. Targets: a state number (the
// first state at or above it), kStateNext (the state after the current one),
// kStateFirst (the first state). A context that runs out of states finishes
// (end code 2); kEndAborted 4 and kEndError 5 are the other end codes.
//
// A context's life at a glance (its status in brackets; "first >= n" is the
// state with the lowest number at or above n):
//
//   CreateContext                          -> created [0]
//   created --SignalContext(n)             -> running [1] in first >= n
//   running --signal kStateNext            -> running in the next state up
//   running --signal n                     -> running in first >= n (back or on)
//   running --no state at or above target  -> finished [2]
//   running --kStateNext before any state,
//             or the machine has no states -> error [5]
//   running --RemoveStateHandler(its state)-> error [5]
//   created/running --AbortContext, ~machine -> aborted [4]
//
// Every move: the old state's Leave(1), then the new state's Enter. Every
// end: the current state's Leave(code) (when running), each handler's
// OnContextEnded, then OnContextRemoved; then the context is gone.
//
// Signalling a context from inside one of its states (re-entrant) only
// records the target; the running loop picks it up, so a chain of states
// never recurses.
//
// Context values are pointer-sized: they hold counted references to messages
// as well as numbers.
//
// One thread per machine.

#include "corelib/CountedPtr.h"
#include "online/CAsyncStateHandler.h"

#include "corelib/CClock.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <map>
#include <vector>

class CAsyncStateMachine {
public:
    static constexpr int32_t kStateMin = -0x7FFFFF00;
    static constexpr int32_t kStateMax = 0x7FFFFEFF;
    static constexpr int32_t kStatePickNumber = 0x7FFFFFFD; // AddStateHandler: pick a free number
    static constexpr int32_t kStateNext = 0x7FFFFFFE;
    static constexpr int32_t kStateNone = static_cast<int32_t>(0x80000001u);
    static constexpr int32_t kStateFirst = kStateMin;

    // RunContext and OnSignal results.
    static constexpr uint32_t kRunInState = 1;
    static constexpr uint32_t kRunFinished = 2;
    static constexpr uint32_t kRunError = 5;
    // Context status: 0 created, 1 running, else the end code.
    static constexpr uint32_t kStatusCreated = 0;
    static constexpr uint32_t kStatusRunning = 1;
    static constexpr uint32_t kEndFinished = 2;
    static constexpr uint32_t kEndAborted = 4;
    static constexpr uint32_t kEndError = 5;

    // clock: stamps the contexts; null for the module's game clock.
    explicit CAsyncStateMachine(CClock* clock = nullptr);
    CAsyncStateMachine(const CAsyncStateMachine&) = delete;
    CAsyncStateMachine& operator=(const CAsyncStateMachine&) = delete;
    // Ends every context with code 4 (the machine's own hooks only: a
    // derived machine that needs its hooks ends its contexts itself), then
    // detaches every handler.
    virtual ~CAsyncStateMachine();

    // Refuses numbers below kStateMin or above kStateMax (other than
    // kStatePickNumber, replaced by the highest free number), numbers
    // already taken and handlers added elsewhere. Calls Attached.
    [[nodiscard]] bool AddStateHandler(CAsyncStateHandler* handler);
    // Ends every context in the state with code 5 (logging it), tells the
    // handler every other context is removed, calls Detached and drops the
    // handler. False when no handler has the number.
    bool RemoveStateHandler(int32_t state);
    CAsyncStateHandler* GetStateHandler(int32_t state) const;

    // The index of a value name, registering it at the next index when new.
    // Contexts made later carry that many values.
    uint32_t GetValueIndex(const char* name);
    uint32_t ValueCount() const noexcept { return static_cast<uint32_t>(m_valueNames.size()); }

    // A new context (numbers count up from 1), values zeroed; 0 on failure.
    virtual uint32_t CreateContext();
    // False or 0 for an unknown context or index.
    [[nodiscard]] bool SetContextValue(uint32_t context, uint32_t index, uintptr_t value);
    uintptr_t GetContextValue(uint32_t context, uint32_t index) const;

    // Marks the context running, stamps the signal time, tells the hook and
    // every handler, then OnSignal. 5 for an unknown context.
    uint32_t SignalContext(uint32_t context, int32_t target);
    // CreateContext, then SignalContext to the first state; 0 when the
    // context could not be made.
    uint32_t CreateAndSignalContext();
    // RunContext; a result other than 1 ends the context with it.
    virtual uint32_t OnSignal(uint32_t context, int32_t target);
    // Ends the context with code 4.
    virtual void AbortContext(uint32_t context);
    // Ends a context that has not ended: its current state's Leave (when it
    // was running), the hook, every handler's OnContextEnded, the hook after,
    // every handler's OnContextRemoved; then the context is gone.
    void EndAndReleaseContext(uint32_t context, uint32_t code);
    // Moves the context to the target: 1 in a state, 2 finished, 5 error.
    virtual uint32_t RunContext(uint32_t context, int32_t target);

    // For the machine's users and tests.
    bool HasContext(uint32_t context) const;
    // The numbers of the live contexts, in creation order.
    std::vector<uint32_t> ContextNumbers() const;
    // kStateNone when unknown or between states.
    [[nodiscard]] int32_t GetContextState(uint32_t context) const;
    [[nodiscard]] int32_t GetContextHighestState(uint32_t context) const;
    uint32_t GetContextStatus(uint32_t context) const; // 0 when unknown
    double GetContextSignalTime(uint32_t context) const; // -1.0 until signalled
    double GetContextEntryTime(uint32_t context) const;
    CClock* GetClock() const noexcept { return m_clock.Get(); }

protected:
    // Hooks; nothing here.
    virtual void OnContextSignalledHook(uint32_t context);
    virtual void OnContextEndingHook(uint32_t context, uint32_t code);
    virtual void OnContextEndedHook(uint32_t context);

private:
    struct Context;
    Context* Find(uint32_t context) const;
    std::vector<CAsyncStateHandler*> HandlersInOrder() const;
    double Now() const;

    CountedPtr<CClock> m_clock;
    std::map<int32_t, CAsyncStateHandler*> m_handlers; // in ascending state order
    std::map<uint32_t, Context*> m_contexts; // each holds a reference; numbers ascend with creation
    std::vector<CoreString> m_valueNames;
    uint32_t m_nextContext = 1;
};

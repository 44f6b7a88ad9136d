#pragma once
// CAsyncStateHandler: one state of a CAsyncStateMachine, registered under its
// state number. Enter is the state's body; the other operations are hooks
// that do nothing here. Contexts are named by their numbers.
//
// A handler lives independently of its machine; destroying one that is still
// added removes it from its machine first (its own Detached no longer runs
// then: remove handlers that rely on it before destroying them).

#include <cstdint>

class CAsyncStateMachine;

class CAsyncStateHandler {
public:
    explicit CAsyncStateHandler(int32_t state) noexcept : m_state(state) { }
    CAsyncStateHandler(const CAsyncStateHandler&) = delete;
    CAsyncStateHandler& operator=(const CAsyncStateHandler&) = delete;
    virtual ~CAsyncStateHandler();

    // Every handler is told, in state order, when a context is signalled.
    virtual void OnContextSignalled(uint32_t context);
    // The state's body: runs when a context enters the state.
    virtual void Enter(uint32_t context) = 0;
    // The context leaves the state: code 1 when it moves on, else the end
    // code it ends with.
    virtual void Leave(uint32_t context, uint32_t code);
    // Every handler is told, in state order, when a context ends (code 2
    // finished, 4 aborted, 5 error), and then that it is removed.
    virtual void OnContextEnded(uint32_t context, uint32_t code);
    virtual void OnContextRemoved(uint32_t context);
    // The handler was added to or removed from a machine.
    virtual void Attached();
    virtual void Detached();

    [[nodiscard]] int32_t GetState() const noexcept { return m_state; }
    CAsyncStateMachine* GetMachine() const noexcept { return m_machine; }

    // Moves the context on to the state after this one's.
    uint32_t NextState(uint32_t context);
    // Moves the context to the target state.
    uint32_t Signal(uint32_t context, int32_t target);
    // Ends the context with code 4.
    void Abort(uint32_t context);

private:
    friend class CAsyncStateMachine;

    int32_t m_state;
    CAsyncStateMachine* m_machine = nullptr;
};

// CAsyncState: the layer the system's states derive from. Its default body
// moves the context to the next state at once; a state overrides Enter and
// whichever hooks it needs.
class CAsyncState : public CAsyncStateHandler {
public:
    explicit CAsyncState(int32_t state) noexcept : CAsyncStateHandler(state) { }
    void Enter(uint32_t context) override { NextState(context); }
};

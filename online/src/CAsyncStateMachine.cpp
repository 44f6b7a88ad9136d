/*
 * Runs numbered contexts through an ordered table of state handlers. A context is created, then
 * signalled toward a target state, and enters the lowest handler at or above it; that handler
 * moves it on with NextState or Signal, or leaves it waiting for a later signal. A run that fails
 * or finds no further handler ends the context, and so does an abort from a handler: every handler
 * is told, in state order, and the context is released. Contexts are reference counted, so a
 * callback may end or re-signal the context it is handling without the run freeing it underneath.
 * Each context also carries value slots indexed by GetValueIndex.
 */
#include "online/CAsyncStateMachine.h"

#include "OnlineLog.h"

#include "corelib/CGameClock.h"

#include <algorithm>
#include <cstring>

// The table's entry holds the first reference, and RunContext and EndAndReleaseContext each hold
// one more while they call handlers, so a callback that ends the context cannot free it under
// them. values gets the slot count ValueCount() gave at creation; indices at or past it are
// refused by SetContextValue and read as 0.
struct CAsyncStateMachine::Context {
    explicit Context(uint32_t n, uint32_t valueCount) : number(n), values(valueCount, 0) { }

    void AddRef() noexcept { ++refCount; }
    // Gives back count references at once.
    void Release(uint32_t count = 1) noexcept
    {
        refCount -= count;
        if (refCount == 0)
            delete this;
    }

    uint32_t refCount = 1;
    uint32_t number;
    // Created, then running once signalled. EndAndReleaseContext overwrites it with the end code,
    // and any value above kStatusRunning marks the context as ended.
    uint32_t status = kStatusCreated;
    bool running = false; // a transition is in progress
    // Set by a nested signal during a run; RunContext follows it after Enter returns.
    int32_t pendingTarget = kStateNone;
    CAsyncStateHandler* current = nullptr;
    // The highest state number entered so far, kStateNone before the first entry.
    int32_t highest = kStateNone;
    // Times from Now(), -1.0 until the first signal and the first entry.
    double signalTime = -1.0;
    double entryTime = -1.0;
    std::vector<uintptr_t> values;
};

// A null clock falls back to the game clock; Now() gives 0.0 if m_clock is still null.
CAsyncStateMachine::CAsyncStateMachine(CClock* clock) : m_clock(clock ? clock : GetGameClock())
{
}

CAsyncStateMachine::~CAsyncStateMachine()
{
    // Each live context is ended as aborted first, so the handlers still attached get Leave,
    // OnContextEnded and OnContextRemoved before they are detached.
    for (uint32_t context : ContextNumbers())
        EndAndReleaseContext(context, kEndAborted);
    // The table is emptied before the loop, so a Detached callback that reaches back into the
    // machine finds no handlers and cannot change the map being walked.
    auto handlers = std::move(m_handlers);
    m_handlers.clear();
    for (auto& [state, handler] : handlers) {
        handler->Detached();
        handler->m_machine = nullptr;
    }
}

double CAsyncStateMachine::Now() const
{
    return m_clock ? m_clock->Now() : 0.0;
}

CAsyncStateMachine::Context* CAsyncStateMachine::Find(uint32_t context) const
{
    auto found = m_contexts.find(context);
    return found == m_contexts.end() ? nullptr : found->second;
}

// A copy in ascending state order, so a callback that changes the table does not disturb the
// caller's loop.
std::vector<CAsyncStateHandler*> CAsyncStateMachine::HandlersInOrder() const
{
    std::vector<CAsyncStateHandler*> handlers;
    handlers.reserve(m_handlers.size());
    for (const auto& [state, handler] : m_handlers)
        handlers.push_back(handler);
    return handlers;
}

bool CAsyncStateMachine::AddStateHandler(CAsyncStateHandler* handler)
{
    if (!handler || handler->m_machine)
        return false;
    int32_t state = handler->m_state;
    if (state < kStateMin)
        return false;
    // Takes the highest free number, counting down from kStateMax: with kStateMax and kStateMax -
    // 1 taken it gets kStateMax - 2. It fails only when every number down to kStateMin is taken.
    if (state == kStatePickNumber) {
        state = kStateMax;
        while (m_handlers.count(state)) {
            if (state == kStateMin)
                return false;
            --state;
        }
    } else if (state > kStateMax || m_handlers.count(state)) {
        return false;
    }
    // The chosen number is written back, so a picked state is visible to the handler before
    // Attached runs.
    handler->m_state = state;
    m_handlers.emplace(state, handler);
    handler->m_machine = this;
    handler->Attached();
    return true;
}

bool CAsyncStateMachine::RemoveStateHandler(int32_t state)
{
    auto found = m_handlers.find(state);
    if (found == m_handlers.end())
        return false;
    CAsyncStateHandler* handler = found->second;
    // Walks a copy of the numbers because ending a context erases it from the table; Find skips
    // any context a callback already ended. A context sitting in this handler is ended with
    // kEndError, and every other one is reported to this handler as removed.
    for (uint32_t number : ContextNumbers()) {
        Context* context = Find(number);
        if (!context)
            continue;
        if (context->current == handler) {
            LogPrintf(kLogFailure, 0,
                "CAsyncStateMachine::RemoveStateHandler - Removing state %d from the machine but there is a "
                "context running in that state. Manually calling EndAndReleaseContext on it.",
                state);
            EndAndReleaseContext(number, kEndError);
        } else {
            handler->OnContextRemoved(number);
        }
    }
    handler->Detached();
    handler->m_machine = nullptr;
    m_handlers.erase(state);
    return true;
}

CAsyncStateHandler* CAsyncStateMachine::GetStateHandler(int32_t state) const
{
    auto found = m_handlers.find(state);
    return found == m_handlers.end() ? nullptr : found->second;
}

uint32_t CAsyncStateMachine::GetValueIndex(const char* name)
{
    const CoreString key(name);
    // A linear search. Names are only ever appended, so an index stays valid for the machine's
    // life.
    for (uint32_t i = 0; i < m_valueNames.size(); ++i) {
        if (m_valueNames[i] == key)
            return i;
    }
    m_valueNames.push_back(key);
    return static_cast<uint32_t>(m_valueNames.size() - 1);
}

uint32_t CAsyncStateMachine::CreateContext()
{
    // 0 is the failure value: once the counter wraps past its largest value to 0, no more contexts
    // are made.
    if (m_nextContext == 0) // the numbers ran out
        return 0;
    const uint32_t number = m_nextContext++;
    // The new context starts with one reference, the table's, and it enters no state until it is
    // signalled.
    m_contexts.emplace(number, new Context(number, ValueCount()));
    return number;
}

bool CAsyncStateMachine::SetContextValue(uint32_t context, uint32_t index, uintptr_t value)
{
    Context* found = Find(context);
    if (!found || index >= found->values.size())
        return false;
    found->values[index] = value;
    return true;
}

uintptr_t CAsyncStateMachine::GetContextValue(uint32_t context, uint32_t index) const
{
    Context* found = Find(context);
    if (!found || index >= found->values.size())
        return 0;
    return found->values[index];
}

uint32_t CAsyncStateMachine::SignalContext(uint32_t context, int32_t target)
{
    Context* found = Find(context);
    if (!found)
        return kRunError;
    // Signalling again resets signalTime. Every handler hears of the signal, in state order,
    // before the run starts.
    found->status = kStatusRunning;
    found->signalTime = Now();
    OnContextSignalledHook(context);
    for (CAsyncStateHandler* handler : HandlersInOrder())
        handler->OnContextSignalled(context);
    return OnSignal(context, target);
}

uint32_t CAsyncStateMachine::CreateAndSignalContext()
{
    const uint32_t context = CreateContext();
    // The number is returned even when the run already ended and released the context; HasContext
    // tells whether it is still alive.
    if (context != 0)
        SignalContext(context, kStateFirst);
    return context;
}

uint32_t CAsyncStateMachine::OnSignal(uint32_t context, int32_t target)
{
    // Any result but kRunInState ends the context with that result as its end code. When a handler
    // has already ended it, RunContext returns that end status, and this second end does nothing.
    const uint32_t result = RunContext(context, target);
    if (result != kRunInState)
        EndAndReleaseContext(context, result);
    return result;
}

void CAsyncStateMachine::AbortContext(uint32_t context)
{
    EndAndReleaseContext(context, kEndAborted);
}

void CAsyncStateMachine::EndAndReleaseContext(uint32_t number, uint32_t code)
{
    Context* context = Find(number);
    // Status is set before any callback, so a nested or repeated end is ignored here.
    if (!context || context->status > kStatusRunning)
        return;
    const bool wasRunning = context->status == kStatusRunning;
    context->status = code;
    context->AddRef();
    // Only a running context has a handler to leave; one created but never signalled goes straight
    // to the notifications.
    if (wasRunning && context->current)
        context->current->Leave(number, code);
    OnContextEndingHook(number, code);
    for (CAsyncStateHandler* handler : HandlersInOrder())
        handler->OnContextEnded(number, code);
    OnContextEndedHook(number);
    for (CAsyncStateHandler* handler : HandlersInOrder())
        handler->OnContextRemoved(number);
    context->current = nullptr;
    // Ours and, when it was still entered, the table's.
    context->Release(m_contexts.erase(number) ? 2 : 1);
}

uint32_t CAsyncStateMachine::RunContext(uint32_t number, int32_t target)
{
    Context* context = Find(number);
    if (!context)
        return kRunError;
    // A nested signal from a handler's callback only records its target. The outer run follows it
    // once Enter returns, and the last one recorded wins.
    if (context->running) {
        context->pendingTarget = target;
        return kRunInState;
    }
    context->running = true;
    context->AddRef();
    uint32_t result = kRunInState;
    for (;;) {
        if (context->current) {
            // Leaving may end the context; its end status is then the result.
            context->current->Leave(number, 1);
            if (context->status != kStatusRunning) {
                result = context->status;
                break;
            }
        }
        // This is cleared after Leave, so a target requested from inside Leave is dropped and only
        // one requested during Enter is followed.
        context->pendingTarget = kStateNone;

        CAsyncStateHandler* next = nullptr;
        bool failed = false;
        // With handlers at 10, 20 and 30, kStateNext from 20 enters 30, kStateNext from 30 finds
        // none and finishes, and kStateNext with no current handler is an error. A target of 15
        // enters 20, and one above 30 finishes.
        if (target == kStateNext) {
            if (!context->current) {
                failed = true;
            } else {
                auto after = m_handlers.upper_bound(context->current->m_state);
                next = after == m_handlers.end() ? nullptr : after->second;
            }
        } else if (m_handlers.empty()) {
            failed = true;
        } else {
            auto atOrAbove = m_handlers.lower_bound(target);
            next = atOrAbove == m_handlers.end() ? nullptr : atOrAbove->second;
        }
        if (failed || !next) {
            context->current = nullptr;
            result = failed ? kRunError : kRunFinished;
            break;
        }

        context->current = next;
        if (context->highest == kStateNone || next->m_state > context->highest)
            context->highest = next->m_state;
        context->entryTime = Now();
        next->Enter(number);
        // A nested signal during Enter continues the loop, which first leaves the handler just
        // entered. Otherwise, or when Enter ended the context, the context waits in this state.
        if (context->status == kStatusRunning && context->pendingTarget != kStateNone) {
            target = context->pendingTarget;
            continue;
        }
        result = kRunInState;
        break;
    }
    context->running = false;
    // Drops the run's own reference; if the context was ended meanwhile, this frees it.
    context->Release();
    return result;
}

bool CAsyncStateMachine::HasContext(uint32_t context) const
{
    return Find(context) != nullptr;
}

std::vector<uint32_t> CAsyncStateMachine::ContextNumbers() const
{
    std::vector<uint32_t> numbers;
    numbers.reserve(m_contexts.size());
    for (const auto& [number, context] : m_contexts)
        numbers.push_back(number);
    return numbers;
}

int32_t CAsyncStateMachine::GetContextState(uint32_t context) const
{
    Context* found = Find(context);
    return found && found->current ? found->current->m_state : kStateNone;
}

int32_t CAsyncStateMachine::GetContextHighestState(uint32_t context) const
{
    Context* found = Find(context);
    return found ? found->highest : kStateNone;
}

// 0 for an unknown number. Ended contexts are erased, so their end code is readable only from
// inside the end callbacks.
uint32_t CAsyncStateMachine::GetContextStatus(uint32_t context) const
{
    Context* found = Find(context);
    return found ? found->status : 0;
}

double CAsyncStateMachine::GetContextSignalTime(uint32_t context) const
{
    Context* found = Find(context);
    return found ? found->signalTime : -1.0;
}

double CAsyncStateMachine::GetContextEntryTime(uint32_t context) const
{
    Context* found = Find(context);
    return found ? found->entryTime : -1.0;
}

// These hooks do nothing here. EndAndReleaseContext calls the ending hook before OnContextEnded
// and the ended hook before OnContextRemoved.
void CAsyncStateMachine::OnContextSignalledHook(uint32_t)
{
}
void CAsyncStateMachine::OnContextEndingHook(uint32_t, uint32_t)
{
}
void CAsyncStateMachine::OnContextEndedHook(uint32_t)
{
}

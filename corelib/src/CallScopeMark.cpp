#include "corelib/CallScopeMark.h"

#include <atomic>

namespace {

constinit std::atomic<CallScopePush> g_push{nullptr};
constinit std::atomic<CallScopePop> g_pop{nullptr};

} // namespace

void SetCallScopeHooks(CallScopePush push, CallScopePop pop) noexcept
{
    const bool both = push && pop;
    g_pop.store(both ? pop : nullptr);
    g_push.store(both ? push : nullptr);
}

CallScopeMark::CallScopeMark(const char* name)
{
    const CallScopePush push = g_push.load();
    if (!push)
        return;
    m_pop = g_pop.load();
    m_id = push(name);
}

CallScopeMark::~CallScopeMark()
{
    // A pop that does not match the innermost scope changes nothing: the
    // profile then only misses this scope's end.
    if (m_pop)
        (void)m_pop(m_id);
}

/*
 * Keeps one process-wide stack of open call scopes behind a mutex, with an atomic switch tested
 * before any lock is taken. A push appends a scope stamped with game time. A pop removes only the
 * innermost scope when the ids match, then hands its name, elapsed seconds and children to the new
 * innermost scope.
 */
#include "sweepout/CallScope.h"

#include "corelib/CGameClock.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_lock;
std::vector<OpenCallScope> g_open; // innermost last
// Read and advanced only while g_lock is held.
uint32_t g_nextId = 0;

} // namespace

void SetCallScopesEnabled(bool on) noexcept
{
    g_enabled.store(on);
}

bool CallScopesEnabled() noexcept
{
    return g_enabled.load();
}

uint32_t PushCallScope(const char* name)
{
    if (!g_enabled.load())
        return 0;
    const double now = GetGameTime();
    std::lock_guard<std::mutex> guard(g_lock);
    const uint32_t id = g_nextId++;
    g_open.push_back(OpenCallScope{name ? name : "", id, now, {}});
    return id;
}

bool PopCallScope(uint32_t id)
{
    if (!g_enabled.load())
        return true;
    const double now = GetGameTime();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_open.empty() || g_open.back().id != id)
        return false;
    // Moved out before pop_back so its name and children outlive the removed element.
    OpenCallScope ended = std::move(g_open.back());
    g_open.pop_back();
    // For example, a scope pushed at game time 2.0 and popped at 3.5 becomes a child with 1.5
    // seconds. The outermost scope has no parent, so it is dropped.
    if (!g_open.empty()) {
        g_open.back().children.push_back(FinishedCallScope{
            std::move(ended.name), static_cast<float>(now - ended.startTime), std::move(ended.children)});
    }
    return true;
}

std::vector<OpenCallScope> OpenCallScopes()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_open;
}

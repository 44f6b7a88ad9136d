/*
 * CGameClock holds back SetTime until the next Update, then adds the real time that passed since
 * the request. The module keeps one global clock: it is installed once, and UpdateGameClock
 * publishes its times into atomics that readers load without a lock.
 */
#include "corelib/CGameClock.h"

#include <atomic>
#include <mutex>

void CGameClock::Update()
{
    std::lock_guard lock(m_lock);
    if (!m_pending) {
        UpdateLocked();
        return;
    }
    m_pending = 0;
    // A request for t=100 made at real time 50 and applied at real time 52 sets the game time to
    // 102.
    const double t = m_pendingTime + (RealSeconds() - m_requestRealTime);
    SetTimeLocked(t, m_pendingForce != 0);
}

void CGameClock::SetTime(double t, bool force)
{
    const double real = RealSeconds();
    std::lock_guard lock(m_lock);
    m_pendingTime = t;
    m_pendingForce = force ? 1 : 0;
    m_requestRealTime = real;
    m_pending = 1;
}

namespace {

// The module's clock. Installation happens once, under g_installLock; after
// g_installed is set the clock pointer never changes until the module ends.
std::mutex g_installLock;
// Keeps an update and its publication together, so that the published pair
// always comes from one update.
std::mutex g_updateLock;
constinit std::atomic<CClock*> g_clock{nullptr};
constinit std::atomic<bool> g_installed{false};
constinit std::atomic<double> g_publishedRealTime{0.0};
constinit std::atomic<double> g_publishedGameTime{0.0};

CClock* GetGameClockLocked()
{
    CClock* clock = g_clock.load(std::memory_order_acquire);
    // If no clock exists, a default CGameClock is made; callers hold g_installLock.
    if (!clock) {
        clock = new CGameClock();
        g_clock.store(clock, std::memory_order_release);
    }
    return clock;
}

// Releases the module's clock when the module ends.
struct ClockOwner {
    ~ClockOwner()
    {
        std::lock_guard lock(g_installLock);
        g_installed.store(false, std::memory_order_release);
        if (CClock* clock = g_clock.exchange(nullptr))
            clock->Release();
    }
} g_clockOwner;

} // namespace

CClock* GetGameClock()
{
    // After installation the pointer is fixed, so the lock is skipped.
    if (g_installed.load(std::memory_order_acquire))
        return g_clock.load(std::memory_order_acquire);
    std::lock_guard lock(g_installLock);
    return GetGameClockLocked();
}

void InitGameClock(CClock* clock)
{
    std::lock_guard lock(g_installLock);
    // Only the first install counts; a later call is ignored, along with its clock.
    if (g_installed.load(std::memory_order_relaxed))
        return;
    g_publishedRealTime.store(0.0, std::memory_order_relaxed);
    g_publishedGameTime.store(0.0, std::memory_order_relaxed);
    if (clock) {
        clock->AddRef();
        // The caller's clock replaces any default made earlier, and the old one is released.
        if (CClock* old = g_clock.exchange(clock, std::memory_order_acq_rel))
            old->Release();
    }
    CClock* installed = GetGameClockLocked();
    if (!installed)
        return;
    installed->Start();
    g_installed.store(true, std::memory_order_release);
}

void UpdateGameClock()
{
    // Does nothing until the clock is installed.
    if (!g_installed.load(std::memory_order_acquire))
        return;
    CClock* clock = g_clock.load(std::memory_order_acquire);
    std::lock_guard lock(g_updateLock);
    clock->Update();
    g_publishedRealTime.store(clock->GetRealTime(), std::memory_order_relaxed);
    g_publishedGameTime.store(clock->GetGameTime(), std::memory_order_relaxed);
}

double GetGameTime()
{
    if (!g_installed.load(std::memory_order_acquire))
        return 0.0;
    // Reads the live timer, unlike PublishedGameTime, which returns the value from the last
    // UpdateGameClock.
    return g_clock.load(std::memory_order_acquire)->Now();
}

double PublishedGameTime() noexcept
{
    // Stays 0 until the first UpdateGameClock after installation.
    return g_publishedGameTime.load(std::memory_order_relaxed);
}

double PublishedRealTime() noexcept
{
    return g_publishedRealTime.load(std::memory_order_relaxed);
}

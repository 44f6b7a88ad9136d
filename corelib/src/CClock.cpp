/*
 * Gives game time as timer seconds plus an offset, with all state guarded by m_lock. Update moves
 * the cached real and game times forward only, and SetTime shifts game time by changing the
 * offset.
 */
#include "corelib/CClock.h"

#include <cmath>
#include <ctime>

CClock::CClock(CTimerSource* source) noexcept : m_timer(source)
{
}

void CClock::Start()
{
    m_timer.Init();
    std::lock_guard lock(m_lock);
    m_started = 1;
}

double CClock::RealSeconds()
{
    return m_timer.GetSeconds(false);
}

double CClock::Now()
{
    const double real = RealSeconds();
    std::lock_guard lock(m_lock);
    return real + m_offset;
}

void CClock::Update()
{
    std::lock_guard lock(m_lock);
    UpdateLocked();
}

void CClock::SetTime(double t, bool force)
{
    std::lock_guard lock(m_lock);
    SetTimeLocked(t, force);
}

void CClock::UpdateLocked()
{
    CORE_CHECK_LOCK_HELD(m_lock);
    const double real = m_timer.GetSeconds(true);
    // A reading that is not later than the cached one is ignored, so the cached times do not go
    // backwards.
    if (real > m_realTime) {
        m_realTime = real;
        m_gameTime = real + m_offset;
    }
}

void CClock::SetTimeLocked(double t, bool force)
{
    CORE_CHECK_LOCK_HELD(m_lock);
    if (t > m_gameTime || force)
        UpdateLocked();
    // Checked again after the update, which may have moved the game time past t. For example, with
    // real time 10 and offset 0, SetTime(15) sets the offset to 5 and the game time to 15.
    if (t > m_gameTime || force) {
        m_offset = t - m_realTime;
        m_gameTime = t;
    }
}

double CClock::GetRealTime()
{
    std::lock_guard lock(m_lock);
    return m_realTime;
}

double CClock::GetGameTime()
{
    std::lock_guard lock(m_lock);
    return m_gameTime;
}

double CClock::GetOffset()
{
    std::lock_guard lock(m_lock);
    return m_offset;
}

bool CClock::IsStarted()
{
    std::lock_guard lock(m_lock);
    return m_started != 0;
}

int64_t CClock::WallSeconds()
{
    const double now = Now(); // a derived Now may take the lock itself
    std::lock_guard lock(m_lock);
    // The wall offset is fixed at the first call, so later results follow Now rather than the
    // system clock: a wall time of 1000.5 with now at 3.0 gives an offset of 997.5.
    if (!m_wallPaired) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        m_wallOffset = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9 - now;
        m_wallPaired = true;
    }
    return static_cast<int64_t>(std::floor(now + m_wallOffset));
}

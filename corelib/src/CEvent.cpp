/*
 * Auto-reset event: Set wakes one waiter, and a successful Wait consumes the signal. Close wakes
 * every waiter, and after it Set and Wait fail.
 */
#include "corelib/CEvent.h"

#include <chrono>

bool CEvent::Set()
{
    std::lock_guard lock(m_lock);
    if (m_closed)
        return false;
    m_signalled = true;
    m_changed.notify_one();
    return true;
}

bool CEvent::Wait(uint32_t milliseconds)
{
    std::unique_lock lock(m_lock);
    const auto ready = [this] { return m_signalled || m_closed; };
    if (milliseconds == kInfinite)
        m_changed.wait(lock, ready);
    else if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
        return false;
    // A close wins over a pending signal.
    if (m_closed)
        return false;
    m_signalled = false;
    return true;
}

void CEvent::Close()
{
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_signalled = false;
    m_changed.notify_all();
}

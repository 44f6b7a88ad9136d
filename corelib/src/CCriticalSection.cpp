#include "corelib/CCriticalSection.h"

#include "corelib/CThread.h"

void CCriticalSection::Lock()
{
    m_mutex.lock();
    m_count.fetch_add(1, std::memory_order_relaxed);
    m_owner.store(CoreCurrentThreadId(), std::memory_order_relaxed);
}

void CCriticalSection::Unlock()
{
    if (m_count.fetch_sub(1, std::memory_order_relaxed) == 1)
        m_owner.store(0, std::memory_order_relaxed);
    m_mutex.unlock();
}

bool CCriticalSection::HeldByThisThread() const noexcept
{
    // Only the holder stores its own id: a thread sees its id here exactly
    // while it holds the lock.
    return GetOwner() == CoreCurrentThreadId();
}

#include "corelib/ReportSafeMutex.h"

#include "CrashState.h"

#include <ctime>
#include <pthread.h>

namespace {

// pthread_self: no system call, usable in a signal handler, and no live
// thread has 0.
uintptr_t Self() noexcept
{
    return static_cast<uintptr_t>(pthread_self());
}

} // namespace

void ReportSafeMutex::lock()
{
    m_mutex.lock();
    m_owner.store(Self(), std::memory_order_relaxed);
}

bool ReportSafeMutex::try_lock()
{
    if (!m_mutex.try_lock())
        return false;
    m_owner.store(Self(), std::memory_order_relaxed);
    return true;
}

void ReportSafeMutex::unlock()
{
    m_owner.store(0, std::memory_order_relaxed);
    m_mutex.unlock();
}

bool ReportSafeMutex::HeldByThisThread() const noexcept
{
    return m_owner.load(std::memory_order_relaxed) == Self();
}

ReportSafeLock::ReportSafeLock(ReportSafeMutex& mutex) : m_mutex(mutex)
{
    if (!Debug::Internal::OnCrashPath()) {
        m_mutex.lock();
        m_owns = true;
        return;
    }
    // On the crash path: never for ever. The holder may be this thread (the
    // code the fault interrupted), also before it has stored its id, which
    // the time limit covers.
    const timespec pause{0, 1000000}; // 1 ms
    for (uint32_t waited = 0; !m_mutex.HeldByThisThread(); ++waited) {
        if (m_mutex.try_lock()) {
            m_owns = true;
            return;
        }
        if (waited >= kCrashWaitMs)
            return;
        nanosleep(&pause, nullptr);
    }
}

ReportSafeLock::~ReportSafeLock()
{
    if (m_owns)
        m_mutex.unlock();
}

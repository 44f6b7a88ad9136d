#include "kvxfettle/DatLock.h"

#include <algorithm>

namespace kvxfettle {

DatLock::Holder* DatLock::Find(std::thread::id thread)
{
    for (Holder& holder : m_holders) {
        if (holder.thread == thread)
            return &holder;
    }
    return nullptr;
}

uint32_t DatLock::HoldsOf(std::thread::id thread)
{
    const Holder* holder = Find(thread);
    return holder ? holder->holds : 0;
}

uint32_t DatLock::ActiveHoldsBesides(std::thread::id thread) const
{
    uint32_t holds = 0;
    for (const Holder& holder : m_holders) {
        if (holder.thread != thread && !holder.waitingExclusive)
            holds += holder.holds;
    }
    return holds;
}

void DatLock::AddHold(std::thread::id thread)
{
    ++m_readers;
    if (Holder* holder = Find(thread))
        ++holder->holds;
    else
        m_holders.push_back(Holder{thread, 1, false});
}

void DatLock::DropHold(std::thread::id thread)
{
    if (m_readers > 0)
        --m_readers;
    auto it = std::find_if(
        m_holders.begin(), m_holders.end(), [&](const Holder& holder) { return holder.thread == thread; });
    if (it != m_holders.end() && --it->holds == 0)
        m_holders.erase(it);
}

void DatLock::WakeWaiters()
{
    // Every waiter re-checks its own condition, so all of them are woken: a
    // single wake could reach a thread that still cannot enter.
    if (m_waiting > 0)
        m_changed.notify_all();
}

void DatLock::LockShared()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_mutex);
    ++m_waiting;
    m_changed.wait(guard, [&] {
        const bool blocked = m_writerDepth > 0 || (!m_readersMayJoin && m_readers > 0);
        // The writer and a thread already holding it shared are inside: making
        // them wait for a writer that waits for them would deadlock.
        return !blocked || (m_writerDepth > 0 && m_writer == self) || HoldsOf(self) > 0;
    });
    --m_waiting;
    AddHold(self);
}

void DatLock::EnterExclusive(std::unique_lock<std::mutex>& guard, std::thread::id self)
{
    ++m_waiting;
    if (Holder* holder = Find(self)) {
        holder->waitingExclusive = true;
        m_changed.notify_all(); // another upgrading thread may now enter
    }
    m_changed.wait(
        guard, [&] { return ActiveHoldsBesides(self) == 0 && (m_writerDepth == 0 || m_writer == self); });
    if (Holder* holder = Find(self))
        holder->waitingExclusive = false;
    --m_waiting;
    ++m_writerDepth;
    m_writer = self;
}

void DatLock::LockExclusive()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_mutex);
    ++m_writersAsking;
    m_readersMayJoin = false;
    EnterExclusive(guard, self);
}

void DatLock::Upgrade()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_mutex);
    DropHold(self);
    ++m_writersAsking;
    m_readersMayJoin = false;
    // Enters at once when no other thread is inside; else waits for the other
    // readers (and another writer) to leave. The caller's own remaining shared
    // holds never make it wait for itself.
    EnterExclusive(guard, self);
}

void DatLock::UnlockShared()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    DropHold(std::this_thread::get_id());
    WakeWaiters();
}

void DatLock::UnlockExclusive()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_writerDepth == 0)
        return;
    --m_writerDepth;
    if (m_writersAsking > 0)
        --m_writersAsking;
    if (m_writersAsking == 0)
        m_readersMayJoin = true;
    if (m_writerDepth == 0)
        m_writer = std::thread::id();
    WakeWaiters();
}

DatLock::State DatLock::GetState() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return State{m_readers, m_writerDepth, m_waiting, m_writersAsking, m_readersMayJoin};
}

} // namespace kvxfettle

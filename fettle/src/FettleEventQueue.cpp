/*
 * Carries events from one producer thread to one consumer through the ring and, when the ring is
 * full, through the locked overflow list. Push moves the list's oldest events into free ring slots
 * before it places a new one, and Pop checks the ring before the list, so events come out in push
 * order. Drain and the destructor are both built on Pop.
 */
#include "FettleEventQueue.h"

#include <mutex>

FettleEventQueue::~FettleEventQueue()
{
    FettleEvent* event = nullptr;
    while (Pop(event)) {
        if (event)
            event->Release();
    }
}

bool FettleEventQueue::Push(FettleEvent* event)
{
    uint32_t write = m_write.load(std::memory_order_relaxed);
    // Next(write) equal to m_read means the ring is full: with read 3 and write 2, nine of the ten
    // slots hold events.
    uint32_t next = Next(write);
    while (next != m_read.load(std::memory_order_acquire)) {
        if (m_overflowCount.load(std::memory_order_acquire) == 0) {
            m_ring[write] = event;
            m_write.store(next, std::memory_order_release);
            return true;
        }
        // Older events wait in the list: they go into the ring first.
        {
            std::lock_guard lock(m_lock);
            FettleEvent* oldest = nullptr;
            if (m_overflow.PopFront(oldest)) {
                m_overflowCount.fetch_sub(1, std::memory_order_release);
                m_ring[write] = oldest;
                m_write.store(next, std::memory_order_release);
            }
        }
        // Reloads the index after a list event may have been placed, and loops so the list empties
        // into the ring before the new event goes in.
        write = m_write.load(std::memory_order_relaxed);
        next = Next(write);
    }
    std::lock_guard lock(m_lock);
    if (!m_overflow.PushBack(event)) {
        if (event)
            event->Release();
        return false;
    }
    m_overflowCount.fetch_add(1, std::memory_order_release);
    return true;
}

bool FettleEventQueue::Pop(FettleEvent*& out)
{
    const uint32_t read = m_read.load(std::memory_order_relaxed);
    if (read != m_write.load(std::memory_order_acquire)) {
        out = m_ring[read];
        m_read.store(Next(read), std::memory_order_release);
        return true;
    }
    if (m_overflowCount.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lock(m_lock);
    // The producer may have moved the list's oldest events into the ring
    // meanwhile; those come first.
    if (read != m_write.load(std::memory_order_acquire)) {
        out = m_ring[read];
        m_read.store(Next(read), std::memory_order_release);
        return true;
    }
    if (!m_overflow.PopFront(out))
        return false;
    m_overflowCount.fetch_sub(1, std::memory_order_release);
    return true;
}

bool FettleEventQueue::Drain(IFettleEventSink* target)
{
    FettleEvent* event = nullptr;
    while (Pop(event)) {
        // The end marker stops draining; it carries no reference to release.
        if (!event)
            return false;
        if (target)
            event->Fire(target);
        event->Release();
    }
    return true;
}

uint32_t FettleEventQueue::RingCount() const noexcept
{
    const uint32_t write = m_write.load(std::memory_order_acquire);
    const uint32_t read = m_read.load(std::memory_order_acquire);
    // Handles wrap-around: write 2 and read 3 give 2 + 10 - 3 = 9.
    return write >= read ? write - read : write + kCapacity - read;
}

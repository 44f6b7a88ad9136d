#pragma once
// FettleEventQueue: the events of a patch operation, from the operation's
// thread (the one producer) to the owner thread (the one consumer), in the
// order they were pushed. An empty entry (nullptr) marks the end of the
// operation.
//
// A ring of kCapacity slots holds at most kCapacity - 1 events (one slot
// stays empty to tell full from empty); events that do not fit go to an
// overflow list under a lock. The producer never waits for the consumer.
// Order is kept because the list only ever holds events younger than every
// event in the ring, and the producer empties the list into the ring before
// it puts a new event there. Each ring index has one writer: the producer
// stores a slot and then publishes the write index (release); the consumer
// reads the write index (acquire) and then the slot. The lock guards the
// overflow list only and is never held while a sink is called.
//
// The queue owns one reference to every event it holds; events still queued
// when it is destroyed are released unfired.

#include "FettleEvent.h"

#include "corelib/CCriticalSection.h"
#include "corelib/CoreList.h"

#include <atomic>
#include <cstdint>

class FettleEventQueue {
public:
    static constexpr uint32_t kCapacity = 10;

    FettleEventQueue() = default;
    ~FettleEventQueue();
    FettleEventQueue(const FettleEventQueue&) = delete;
    FettleEventQueue& operator=(const FettleEventQueue&) = delete;

    // Producer: queues event, taking over the caller's reference; nullptr
    // queues the end marker. False only when the overflow list could not
    // take it (no memory); the event is then released unqueued.
    [[nodiscard]] bool Push(FettleEvent* event);

    // Consumer: takes the oldest entry into out (with the queue's reference;
    // nullptr for the end marker). False when the queue is empty.
    [[nodiscard]] bool Pop(FettleEvent*& out);

    // Consumer: fires and releases queued events in order at target (or
    // drops them unfired without one) until the queue is empty (true: the
    // operation still runs) or the end marker is taken (false: it has ended;
    // anything queued after the marker stays queued).
    [[nodiscard]] bool Drain(IFettleEventSink* target);

    // For checks; exact only while neither side is working.
    uint32_t RingCount() const noexcept;
    uint32_t OverflowCount() const noexcept { return m_overflowCount.load(std::memory_order_acquire); }

private:
    static uint32_t Next(uint32_t index) noexcept { return index == kCapacity - 1 ? 0 : index + 1; }

    FettleEvent* m_ring[kCapacity] = {};
    std::atomic<uint32_t> m_write{0}; // written by the producer only
    std::atomic<uint32_t> m_read{0}; // written by the consumer only
    CoreList<FettleEvent*> m_overflow; // under m_lock; oldest first
    std::atomic<uint32_t> m_overflowCount{0}; // changed under m_lock
    CCriticalSection m_lock;
};

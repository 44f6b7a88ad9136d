#pragma once
// The reader/writer lock of one dat archive. The controllers take it shared
// for reads and exclusive for writes, and nest those holds freely:
//  - the writer may take it again, shared or exclusive;
//  - a thread holding it shared may take it shared again, and is admitted
//    even while a writer waits (it is already inside);
//  - a thread holding it shared goes to exclusive with Upgrade, which gives
//    up one of its shared holds and waits only for the holds of other threads.
//    An upgrade is not atomic: while a thread waits for exclusive access its
//    remaining shared holds do not keep out other writers (it reads nothing
//    while it waits), so two threads upgrading at once, each with further
//    shared holds, take turns instead of waiting for each other forever.
// Writers are preferred: while an exclusive request is pending, a thread that
// is not already inside gets a new shared hold only when no reader is inside.
//
// Every operation waits without a time limit. Holds are tracked per thread,
// so each unlock must come from the thread that took the hold.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvxfettle {

class DatLock {
public:
    // A snapshot of the counters, for diagnostics and tests.
    struct State {
        uint32_t readers;
        uint32_t writerDepth;
        uint32_t waiting;
        uint32_t writersAsking;
        bool readersMayJoin;
    };

    DatLock() = default;
    DatLock(const DatLock&) = delete;
    DatLock& operator=(const DatLock&) = delete;

    void LockShared();
    void LockExclusive();
    // From one shared hold of this thread to an exclusive hold.
    void Upgrade();
    void UnlockShared();
    void UnlockExclusive();

    State GetState() const;

private:
    // The shared holds of one thread, and whether it waits for exclusive
    // access (its holds then do not keep other writers out).
    struct Holder {
        std::thread::id thread;
        uint32_t holds;
        bool waitingExclusive;
    };

    Holder* Find(std::thread::id thread);
    uint32_t HoldsOf(std::thread::id thread);
    // Shared holds of other threads that are not waiting for exclusive access.
    uint32_t ActiveHoldsBesides(std::thread::id thread) const;
    void AddHold(std::thread::id thread);
    void DropHold(std::thread::id thread);
    // Waits until the caller may hold the lock exclusively, then takes it.
    void EnterExclusive(std::unique_lock<std::mutex>& guard, std::thread::id self);
    void WakeWaiters();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_readers = 0;
    uint32_t m_writerDepth = 0;
    uint32_t m_waiting = 0;
    uint32_t m_writersAsking = 0;
    bool m_readersMayJoin = true;
    std::thread::id m_writer;
    // Threads with shared holds; a handful at most.
    std::vector<Holder> m_holders;
};

} // namespace kvxfettle

// The dat lock with real threads. Waiting is observed through the lock's own
// counters (a thread is known to be blocked once `waiting` counts it), never
// through sleeps. A deadlock fails through the test's time-out.

#include "kvxfettle/DatLock.h"
#include "kvxfettle/DatLockGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <vector>

using kvxfettle::DatLock;
using kvxfettle::DatLockGuard;

namespace {

template <typename Predicate> void WaitUntil(Predicate predicate)
{
    while (!predicate())
        std::this_thread::yield();
}

void WaitForWaiters(const DatLock& lock, uint32_t count)
{
    WaitUntil([&] { return lock.GetState().waiting == count; });
}

void ExpectIdle(const DatLock& lock)
{
    const DatLock::State s = lock.GetState();
    EXPECT_EQ(s.readers, 0u);
    EXPECT_EQ(s.writerDepth, 0u);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.writersAsking, 0u);
    EXPECT_TRUE(s.readersMayJoin);
}

// Takes the lock exclusively on another thread and releases it: finishes only
// when the lock is really free.
void ExclusiveFromAnotherThread(DatLock& lock)
{
    std::thread([&] {
        lock.LockExclusive();
        lock.UnlockExclusive();
    }).join();
}

TEST(DatLockEdge, WriterNestsSharedAndExclusiveHolds)
{
    DatLock lock;
    lock.LockExclusive();
    lock.LockShared();
    lock.LockExclusive(); // the writer, also holding it shared
    lock.LockShared();
    DatLock::State s = lock.GetState();
    EXPECT_EQ(s.writerDepth, 2u);
    EXPECT_EQ(s.readers, 2u);
    lock.UnlockShared();
    lock.UnlockExclusive();
    lock.UnlockShared();
    EXPECT_EQ(lock.GetState().writerDepth, 1u);
    lock.UnlockExclusive();
    ExpectIdle(lock);
    ExclusiveFromAnotherThread(lock);
}

TEST(DatLockEdge, WaitingWriterStopsNewReadersButNotNestedOnes)
{
    DatLock lock;
    std::atomic<bool> writerInside{false};
    std::atomic<bool> readerInside{false};
    std::atomic<bool> readerEntered{false};
    std::atomic<bool> overlap{false};

    lock.LockShared();
    std::thread writer([&] {
        lock.LockExclusive();
        writerInside = true;
        if (readerInside)
            overlap = true;
        std::this_thread::yield();
        writerInside = false;
        lock.UnlockExclusive();
    });
    WaitForWaiters(lock, 1);
    EXPECT_FALSE(lock.GetState().readersMayJoin);
    std::thread reader([&] {
        lock.LockShared(); // a new reader: may not join while a reader is inside
        readerInside = true;
        readerEntered = true;
        if (writerInside)
            overlap = true;
        std::this_thread::yield();
        readerInside = false;
        lock.UnlockShared();
    });
    WaitForWaiters(lock, 2);

    lock.LockShared(); // this thread is inside already: admitted at once
    EXPECT_EQ(lock.GetState().readers, 2u);
    EXPECT_FALSE(readerEntered);
    EXPECT_EQ(lock.GetState().waiting, 2u);
    lock.UnlockShared();
    lock.UnlockShared();

    // With no reader inside, the writer and the new reader go in turn.
    writer.join();
    reader.join();
    EXPECT_TRUE(readerEntered);
    EXPECT_FALSE(overlap);
    ExpectIdle(lock);

    // With no writer asking, readers join each other again.
    lock.LockShared();
    std::thread([&] {
        lock.LockShared();
        lock.UnlockShared();
    }).join();
    lock.UnlockShared();
    ExpectIdle(lock);
}

TEST(DatLockEdge, UpgradeOfTheOnlyReaderIsImmediate)
{
    DatLock lock;
    lock.LockShared();
    lock.Upgrade();
    const DatLock::State s = lock.GetState();
    EXPECT_EQ(s.readers, 0u);
    EXPECT_EQ(s.writerDepth, 1u);
    lock.UnlockExclusive();
    ExpectIdle(lock);
}

TEST(DatLockEdge, UpgradeWaitsForTheOtherReader)
{
    DatLock lock;
    std::atomic<bool> upgraded{false};
    std::latch otherInside(1);
    std::latch otherMayLeave(1);
    std::thread other([&] {
        lock.LockShared();
        otherInside.count_down();
        otherMayLeave.wait();
        lock.UnlockShared();
    });
    otherInside.wait();
    std::thread upgrader([&] {
        lock.LockShared();
        lock.Upgrade();
        upgraded = true;
        lock.UnlockExclusive();
    });
    WaitForWaiters(lock, 1);
    EXPECT_FALSE(upgraded);
    otherMayLeave.count_down();
    other.join();
    upgrader.join();
    EXPECT_TRUE(upgraded);
    ExpectIdle(lock);
}

TEST(DatLockEdge, UpgradeWithTwoHoldsWhileAWriterWaits)
{
    DatLock lock;
    std::atomic<bool> writerEntered{false};
    lock.LockShared();
    lock.LockShared();
    std::thread writer([&] {
        lock.LockExclusive();
        writerEntered = true;
        lock.UnlockExclusive();
    });
    WaitForWaiters(lock, 1);
    lock.Upgrade(); // only this thread's own hold remains: no waiting for itself
    DatLock::State s = lock.GetState();
    EXPECT_EQ(s.writerDepth, 1u);
    EXPECT_EQ(s.readers, 1u);
    EXPECT_FALSE(writerEntered);
    lock.UnlockExclusive();
    EXPECT_FALSE(writerEntered); // still one shared hold inside
    lock.UnlockShared();
    writer.join();
    EXPECT_TRUE(writerEntered);
    ExpectIdle(lock);
}

TEST(DatLockEdge, TwoUpgradersWithFurtherHoldsTakeTurns)
{
    // Each thread keeps a second shared hold while it upgrades; neither may
    // wait for the other's hold forever.
    DatLock lock;
    std::latch bothInside(2);
    std::atomic<int> writersInside{0};
    std::atomic<int> upgrades{0};
    auto upgrader = [&] {
        lock.LockShared();
        lock.LockShared();
        bothInside.arrive_and_wait();
        lock.Upgrade();
        if (writersInside.fetch_add(1) == 0)
            ++upgrades;
        writersInside.fetch_sub(1);
        lock.UnlockExclusive();
        lock.UnlockShared();
    };
    std::thread first(upgrader);
    std::thread second(upgrader);
    first.join();
    second.join();
    EXPECT_EQ(upgrades, 2);
    ExpectIdle(lock);
}

TEST(DatLockGuardTest, ModesAndUpgrade)
{
    DatLock lock;
    {
        DatLockGuard shared(lock, DatLockGuard::kShared);
        EXPECT_EQ(lock.GetState().readers, 1u);
        shared.Lock(DatLockGuard::kShared); // already held: no second hold
        EXPECT_EQ(lock.GetState().readers, 1u);
        shared.Lock(DatLockGuard::kExclusive);
        EXPECT_EQ(shared.Mode(), DatLockGuard::kExclusive);
        EXPECT_EQ(lock.GetState().writerDepth, 1u);
        EXPECT_EQ(lock.GetState().readers, 0u);
        {
            DatLockGuard nested(lock, DatLockGuard::kExclusive);
            DatLockGuard nestedShared(lock, DatLockGuard::kShared);
            EXPECT_EQ(lock.GetState().writerDepth, 2u);
            EXPECT_EQ(lock.GetState().readers, 1u);
        }
        shared.Lock(DatLockGuard::kShared); // never goes back down
        EXPECT_EQ(shared.Mode(), DatLockGuard::kExclusive);
    }
    ExpectIdle(lock);
    {
        DatLockGuard none(lock, DatLockGuard::kNone);
        EXPECT_EQ(none.Mode(), DatLockGuard::kNone);
        DatLockGuard other(lock, 7);
        EXPECT_EQ(other.Mode(), DatLockGuard::kNone);
    }
    ExpectIdle(lock);
    ExclusiveFromAnotherThread(lock);
}

// Eight threads mixing every kind of hold. Writers keep a == b by changing
// both; readers check it. The counters check that a writer is alone.
TEST(DatLockStress, MixedNestedHolds)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    DatLock lock;
    int64_t a = 0;
    int64_t b = 0;
    int64_t writes = 0;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> faults{0};
    std::atomic<int64_t> expectedWrites{0};

    auto write = [&] {
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0)
            ++faults;
        ++a;
        std::this_thread::yield();
        ++b;
        ++writes;
        writersInside.fetch_sub(1);
        ++expectedWrites;
    };
    auto read = [&] {
        readersInside.fetch_add(1);
        if (writersInside.load() != 0)
            ++faults;
        const int64_t seenA = a;
        std::this_thread::yield();
        if (seenA != b)
            ++faults;
        readersInside.fetch_sub(1);
    };

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                switch (random() % 6) {
                case 0: { // guard exclusive, with a nested shared hold
                    DatLockGuard guard(lock, DatLockGuard::kExclusive);
                    write();
                    DatLockGuard inner(lock, DatLockGuard::kShared);
                    write();
                    break;
                }
                case 1: { // nested shared holds
                    DatLockGuard outer(lock, DatLockGuard::kShared);
                    read();
                    DatLockGuard inner(lock, DatLockGuard::kShared);
                    read();
                    break;
                }
                case 2: { // shared, then upgrade through the guard
                    DatLockGuard guard(lock, DatLockGuard::kShared);
                    read();
                    guard.Lock(DatLockGuard::kExclusive);
                    write();
                    break;
                }
                case 3: { // two shared holds, then upgrade
                    lock.LockShared();
                    lock.LockShared();
                    read();
                    lock.Upgrade();
                    write();
                    lock.UnlockExclusive();
                    lock.UnlockShared();
                    break;
                }
                case 4: { // recursive exclusive
                    lock.LockExclusive();
                    lock.LockExclusive();
                    write();
                    lock.UnlockExclusive();
                    write();
                    lock.UnlockExclusive();
                    break;
                }
                default: { // plain shared
                    lock.LockShared();
                    read();
                    lock.UnlockShared();
                    break;
                }
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(writes, expectedWrites);
    ExpectIdle(lock);
}

} // namespace

// Worker threads, the critical section, the auto-reset event and the spin lock.

#include "corelib/CCriticalSection.h"
#include "corelib/CEvent.h"
#include "corelib/CSpinLock.h"
#include "corelib/CThread.h"
#include "corelib/InvariantCheck.h"
#include "corelib/ReportSafeMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// A thread whose body is a function; OnStopRequested sets an event the body
// may wait on.
class FunctionThread : public CThread {
public:
    // The stack request defaults to 32768 bytes. The body receives the thread object so it can
    // read the stop flag and wait on stopEvent.
    explicit FunctionThread(std::function<uint32_t(FunctionThread&)> body, uint32_t stackSize = 32768)
        : CThread(stackSize), m_body(std::move(body))
    {
    }
    uint32_t Run() override
    {
        // Counts calls, so tests can check that Run happened exactly once, even after a second
        // Start.
        runs.fetch_add(1);
        return m_body(*this);
    }
    // Runs when a stop is requested. Setting stopEvent wakes a body blocked in stopEvent.Wait so
    // it looks at IsStopRequested again.
    void OnStopRequested() override
    {
        stopCalls.fetch_add(1);
        EXPECT_TRUE(stopEvent.Set());
    }

    std::atomic<int> runs{0};
    std::atomic<int> stopCalls{0};
    CEvent stopEvent;

private:
    std::function<uint32_t(FunctionThread&)> m_body;
};

TEST(CThreadTest, JoinOfANeverStartedThreadReturnsAtOnceAndRunIsNeverCalled)
{
    std::atomic<int> ran{0};
    {
        FunctionThread thread([&](FunctionThread&) {
            ran = 1;
            return 0u;
        });
        // A never-started thread already reports a non-zero id, yet it is not running, and Join
        // returns true without waiting.
        EXPECT_NE(thread.GetThreadId(), 0u);
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_TRUE(thread.Join());
    }
    // The body never ran, so destroying the unstarted object did not start it either.
    EXPECT_EQ(ran.load(), 0);
}

TEST(CThreadTest, StartRunsOnceAndASecondStartFails)
{
    CEvent release;
    FunctionThread thread([&](FunctionThread& self) {
        // Inside Run, the thread's id is the running thread's own id, and it matches the id
        // reported before Start.
        EXPECT_EQ(self.GetThreadId(), CoreCurrentThreadId());
        EXPECT_TRUE(release.Wait());
        return 7u;
    });
    const uint32_t idBeforeStart = thread.GetThreadId();
    ASSERT_TRUE(thread.Start());
    // Start returns only once the thread runs.
    EXPECT_TRUE(thread.IsRunning());
    // A second Start while the thread runs fails and leaves the id unchanged.
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(thread.GetThreadId(), idBeforeStart);
    EXPECT_NE(idBeforeStart, CoreCurrentThreadId());
    EXPECT_TRUE(release.Set());
    EXPECT_TRUE(thread.Join());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetExitCode(), 7u);
    // A finished thread cannot be started again; runs stays at 1.
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(thread.runs.load(), 1);
    // Joining a finished thread again returns at once.
    EXPECT_TRUE(thread.Join());
}

TEST(CThreadTest, StopRequestCallsOnStopRequestedWhichWakesRun)
{
    FunctionThread thread([](FunctionThread& self) {
        while (!self.IsStopRequested())
            EXPECT_TRUE(self.stopEvent.Wait());
        return 1u;
    });
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.IsStopRequested());
    // A false request does not call OnStopRequested. Only the true request below does, and only
    // once.
    thread.SetStopRequested(false);
    EXPECT_EQ(thread.stopCalls.load(), 0);
    thread.SetStopRequested(true);
    EXPECT_EQ(thread.stopCalls.load(), 1);
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.GetExitCode(), 1u);
}

TEST(CThreadTest, DestroyingAFinishedThreadThatWasNeverJoinedIsClean)
{
    std::atomic<bool> done{false};
    {
        FunctionThread thread([&](FunctionThread&) {
            done = true;
            return 0u;
        });
        ASSERT_TRUE(thread.Start());
        // Yields until the body has returned, then lets the destructor run without any Join.
        while (thread.IsRunning())
            CoreYield();
    }
    EXPECT_TRUE(done.load());
}

TEST(CThreadTest, AThreadCannotJoinItself)
{
    std::atomic<int> result{-1};
    FunctionThread thread([&](FunctionThread& self) {
        // A Join from inside Run returns false instead of waiting on itself forever. The outer
        // Join still succeeds.
        result = self.Join() ? 1 : 0;
        return 0u;
    });
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(result.load(), 0);
}

// Frames the size of the log path's buffers, nested, then a zlib inflate at
// the bottom: what a patch operation's thread does on its 32 KiB request.
uint32_t DeepWork(int depth, const std::vector<unsigned char>& packed, size_t expected)
{
    char line[4096];
    char withNewline[2048];
    std::snprintf(line, sizeof line, "depth %d %s", depth, std::string(4000, 'x').c_str());
    std::snprintf(withNewline, sizeof withNewline, "%.2000s\n", line);
    // The volatile read uses both buffers, so every frame really occupies its stack space.
    volatile char sink = line[depth % 100] ^ withNewline[depth % 50];
    (void)sink;
    if (depth > 0)
        return DeepWork(depth - 1, packed, expected) + (line[0] == 'd' ? 0 : 1);
    std::vector<unsigned char> out(expected);
    uLongf outLength = static_cast<uLongf>(out.size());
    // A failed or short inflate returns 1000, which stands apart from the per-level additions.
    if (uncompress(out.data(), &outLength, packed.data(), static_cast<uLong>(packed.size())) != Z_OK)
        return 1000;
    return outLength == expected ? 0 : 1000;
}

TEST(CThreadTest, ASmallStackRequestStillGetsAStackForTheLogAndInflatePaths)
{
    std::vector<unsigned char> plain(1 << 20);
    // Mixing i * 7 with i >> 9 gives data that compresses but is not trivial to inflate.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>((i * 7) ^ (i >> 9));
    uLongf packedLength = compressBound(static_cast<uLong>(plain.size()));
    std::vector<unsigned char> packed(packedLength);
    ASSERT_EQ(compress(packed.data(), &packedLength, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
    packed.resize(packedLength);

    std::atomic<size_t> stackSize{0};
    FunctionThread thread(
        [&](FunctionThread&) {
            pthread_attr_t attr;
            size_t size = 0;
            // pthread_getattr_np reports the stack the thread really got. If it fails, size stays
            // 0 and the check below fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            stackSize = size;
            // About 40 x 6 KiB of frames: far beyond the 32 KiB asked for.
            return DeepWork(40, packed, plain.size());
        },
        32768);
    // The 32 KiB request is raised to at least 256 KiB, both in what the object reports before
    // Start and in the running thread's actual stack.
    EXPECT_GE(thread.GetStackSize(), 256u * 1024);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Join());
    EXPECT_GE(stackSize.load(), 256u * 1024);
    EXPECT_EQ(thread.GetExitCode(), 0u);
}

TEST(CThreadTest, StartHookAndDivideByZeroTrapApplyToNewThreads)
{
    static std::atomic<uint32_t> hookThread{0};
    // Both settings are static and apply to threads started afterwards. The hook runs on the new
    // thread and records its id. Trapping adds FE_DIVBYZERO to the enabled exceptions, which
    // fegetexcept returns as the exit code.
    CThread::SetStartHook([] { hookThread = CoreCurrentThreadId(); });
    CThread::SetTrapDivideByZero(true);
    FunctionThread trapping([](FunctionThread&) { return static_cast<uint32_t>(fegetexcept()); });
    ASSERT_TRUE(trapping.Start());
    ASSERT_TRUE(trapping.Join());
    EXPECT_EQ(hookThread.load(), trapping.GetThreadId());
    EXPECT_TRUE(trapping.GetExitCode() & FE_DIVBYZERO);

    // Resets both settings so later threads are plain. The hook's last recorded id stays the
    // trapping thread's, which shows the cleared hook did not run for the plain thread.
    CThread::SetStartHook(nullptr);
    CThread::SetTrapDivideByZero(false);
    FunctionThread plain([](FunctionThread&) { return static_cast<uint32_t>(fegetexcept()); });
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(plain.Join());
    EXPECT_FALSE(plain.GetExitCode() & FE_DIVBYZERO);
    EXPECT_EQ(hookThread.load(), trapping.GetThreadId());
}

TEST(CEventTest, WaitTimesOutWhenNotSignalled)
{
    CEvent event;
    const auto start = Clock::now();
    // A 30 ms wait returns false no sooner than 30 ms, and a 0 ms wait polls without blocking.
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(event.Wait(0));
}

TEST(CEventTest, ASignalLetsOneWaitThroughAndResets)
{
    CEvent event;
    EXPECT_TRUE(event.Set());
    // One Wait consumes the single pending signal and resets the event, so the next poll fails.
    EXPECT_TRUE(event.Set()); // signals do not add up
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(CEventTest, CloseFailsWaitsAndSets)
{
    CEvent event;
    EXPECT_TRUE(event.Set());
    // Close drops the pending signal. After it, every Wait, including an unbounded one, and every
    // Set fail at once.
    event.Close();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait());
    EXPECT_FALSE(event.Set());
}

TEST(CCriticalSectionTest, TheOwnerMayEnterAgainAndTheCountFollows)
{
    CCriticalSection section;
    // An owner of 0 means unowned. The lock count follows the owner's nested Lock calls.
    EXPECT_EQ(section.GetOwner(), 0u);
    section.Lock();
    section.Lock();
    EXPECT_EQ(section.GetOwner(), CoreCurrentThreadId());
    EXPECT_EQ(section.GetLockCount(), 2u);
    section.Unlock();
    EXPECT_EQ(section.GetOwner(), CoreCurrentThreadId());
    EXPECT_EQ(section.GetLockCount(), 1u);
    section.Unlock();
    EXPECT_EQ(section.GetOwner(), 0u);
    EXPECT_EQ(section.GetLockCount(), 0u);
}

// The question behind CORE_CHECK_LOCK_HELD: only the holding thread hears
// yes, also while another thread waits for the lock; a recursive lock stays
// held until its last unlock.
template <typename Lock> void ExpectHeldOnlyByTheHolder()
{
    Lock lock;
    EXPECT_FALSE(lock.HeldByThisThread());
    lock.lock();
    EXPECT_TRUE(lock.HeldByThisThread());
    // Starts as true, so only the other thread's answer can make it false.
    std::atomic<bool> seenByOther{true};
    std::thread other([&] { seenByOther = lock.HeldByThisThread(); });
    other.join();
    EXPECT_FALSE(seenByOther) << "another thread must not count as the holder";
    lock.unlock();
    EXPECT_FALSE(lock.HeldByThisThread());

    std::atomic<bool> otherHolds{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        lock.lock();
        otherHolds = true;
        while (!release)
            std::this_thread::yield();
        lock.unlock();
    });
    // Spins until the other thread holds the lock, then asks from this thread while the lock is
    // held elsewhere.
    while (!otherHolds)
        std::this_thread::yield();
    EXPECT_FALSE(lock.HeldByThisThread());
    release = true;
    holder.join();
}

TEST(LockHeldCheck, OnlyTheHoldingThreadHoldsTheLock)
{
    ExpectHeldOnlyByTheHolder<CCriticalSection>();
    // The log locks a crash report gets past (in every build).
    ExpectHeldOnlyByTheHolder<ReportSafeMutex>();
#if CORE_INVARIANT_CHECKS // a release build's CheckedMutex is a plain std::mutex
    ExpectHeldOnlyByTheHolder<CheckedMutex>();
#endif
    CCriticalSection section;
    section.Lock();
    section.Lock();
    section.Unlock();
    // After one of two Unlocks the section is still held.
    EXPECT_TRUE(section.HeldByThisThread());
    section.Unlock();
    EXPECT_FALSE(section.HeldByThisThread());
}

#if CORE_INVARIANT_CHECKS
TEST(LockHeldCheck, ACheckWithoutTheLockEndsTheProgramWithAMessage)
{
    // The threadsafe style runs the death test in a freshly started copy of the test program,
    // which matters because earlier tests started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CheckedMutex lock;
    // Checking a lock that is not held ends the process with this message. The same check passes
    // while the lock is held.
    EXPECT_DEATH(CORE_CHECK_LOCK_HELD(lock), "invariant failed: the caller must hold lock");
    lock.lock();
    CORE_CHECK_LOCK_HELD(lock);
    lock.unlock();
}
#endif

// The cases below run under ThreadSanitizer as well.

TEST(ThreadConcurrency, AutoResetWakesExactlyOneOfTwoWaiters)
{
    CEvent event;
    std::atomic<int> passed{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            // Each waiter counts itself before waiting, and the main thread Sets only after both
            // have counted. The signal stays pending until a Wait consumes it, so exactly one
            // waiter passes and the other times out after 300 ms.
            waiting.fetch_add(1);
            if (event.Wait(300))
                passed.fetch_add(1);
        });
    }
    while (waiting.load() < 2)
        CoreYield();
    EXPECT_TRUE(event.Set());
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(passed.load(), 1);
}

TEST(ThreadConcurrency, InfiniteWaitEndsWithASetFromAnotherThread)
{
    CEvent event;
    std::atomic<bool> through{false};
    FunctionThread waiter([&](FunctionThread&) {
        through = event.Wait();
        return 0u;
    });
    ASSERT_TRUE(waiter.Start());
    // Set may come before the waiter reaches Wait. The event stays signalled, so Wait still
    // returns true.
    EXPECT_TRUE(event.Set());
    ASSERT_TRUE(waiter.Join());
    EXPECT_TRUE(through.load());
}

TEST(ThreadConcurrency, CloseReleasesAWaiterWithFalse)
{
    CEvent event;
    std::atomic<int> result{-1};
    FunctionThread waiter([&](FunctionThread&) {
        result = event.Wait() ? 1 : 0;
        return 0u;
    });
    ASSERT_TRUE(waiter.Start());
    // Close may run before or during the waiter's Wait. Either way the Wait returns false, as
    // CloseFailsWaitsAndSets shows for a closed event.
    event.Close();
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(result.load(), 0);
}

TEST(ThreadConcurrency, ManyJoinersOfOneThreadAllReturnTrue)
{
    CEvent release;
    FunctionThread worker([&](FunctionThread&) {
        EXPECT_TRUE(release.Wait());
        return 0u;
    });
    ASSERT_TRUE(worker.Start());
    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 4; ++i)
        joiners.emplace_back([&] { joined.fetch_add(worker.Join() ? 1 : 0); });
    EXPECT_TRUE(release.Set());
    for (std::thread& t : joiners)
        t.join();
    EXPECT_EQ(joined.load(), 4);
    EXPECT_FALSE(worker.IsRunning());
}

TEST(ThreadConcurrency, ManyThreadsStartAndStopTogether)
{
    std::vector<std::unique_ptr<FunctionThread>> threads;
    for (int i = 0; i < 16; ++i) {
        threads.push_back(std::make_unique<FunctionThread>([](FunctionThread& self) {
            while (!self.IsStopRequested())
                // A time-out only means: look at the stop request again.
                (void)self.stopEvent.Wait(1000);
            return 0u;
        }));
    }
    for (auto& t : threads)
        ASSERT_TRUE(t->Start());
    // Stop requests go out only after every thread has started. Each body wakes through stopEvent
    // or, at the latest, through its 1000 ms time-out.
    for (auto& t : threads)
        t->SetStopRequested(true);
    for (auto& t : threads)
        EXPECT_TRUE(t->Join());
}

TEST(ThreadConcurrency, CriticalSectionExcludesOtherThreadsAcrossNestedLocks)
{
    CCriticalSection section;
    int counter = 0; // guarded by section
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (int n = 0; n < 5000; ++n) {
                // The lock_guard takes the outer lock and the explicit Lock nests inside it. The
                // owner must be this thread, and counter reaches 4 × 5000 only if no two threads
                // were inside at once.
                std::lock_guard outer(section);
                section.Lock();
                EXPECT_EQ(section.GetOwner(), CoreCurrentThreadId());
                ++counter;
                section.Unlock();
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(counter, 20000);
    // Every nested lock has been undone, so the count is back to 0.
    EXPECT_EQ(section.GetLockCount(), 0u);
}

TEST(ThreadConcurrency, SpinLockExcludesOtherThreads)
{
    CSpinLock lock;
    int counter = 0; // guarded by lock
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                // CSpinLock works with lock_guard. The counter reaches 4 × 20000 = 80000 only if
                // no increment was lost.
                std::lock_guard guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(counter, 80000);
}

} // namespace

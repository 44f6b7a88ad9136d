// The replaceable time source: clocks that already run follow a test's
// source from the moment it is installed, the time never jumps or goes back
// across installing and removing it, and CoreSleep goes to the source.

#include "corelib/CGameClock.h"
#include "corelib/CHighResTimer.h"
#include "corelib/CThread.h"
#include "corelib/TimeSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#ifdef ELD_TEST_HOOKS

namespace {

struct TestSource {
    std::atomic<uint64_t> now{5000000000000ull};
    std::atomic<uint32_t> slept{0};
    EldTestTimeSource table{this,
        [](void* self) -> uint64_t { return static_cast<TestSource*>(self)->now.load(); },
        [](void* self, uint32_t ms) { static_cast<TestSource*>(self)->slept += ms; }};
};

// Removes the test's source at the end of a case, whatever happens.
struct Installed {
    explicit Installed(const TestSource& source) { CoreSetTestTimeSource(&source.table); }
    ~Installed() { CoreSetTestTimeSource(nullptr); }
};

TEST(TimeSource, ARunningClockFollowsTheInstalledSourceAndNeverGoesBack)
{
    CClock* clock = new CClock();
    clock->Start();
    clock->Update();
    TestSource source;
    double atInstall = 0;
    {
        Installed installed(source);
        const uint64_t first = CoreMonotonicNanoseconds();
        clock->Update();
        atInstall = clock->GetRealTime();
        // Frozen while the source stands still, whatever real time passes.
        CoreSleep(20); // goes to the source: no real sleep
        EXPECT_EQ(source.slept.load(), 20u);
        EXPECT_EQ(CoreMonotonicNanoseconds(), first);
        source.now += 7500000000ull; // 7.5 s
        EXPECT_EQ(CoreMonotonicNanoseconds(), first + 7500000000ull);
        EXPECT_EQ(CTimerSource::System().TimeGetTime() - static_cast<uint32_t>(first / 1000000), 7500u);
        clock->Update();
        EXPECT_NEAR(clock->GetRealTime() - atInstall, 7.5, 0.01);
        // A source that goes back does not take the time with it.
        source.now -= 1000000000ull;
        EXPECT_EQ(CoreMonotonicNanoseconds(), first + 7500000000ull);
    }
    // Back on the system's clock: it goes on from where the source left it.
    const uint64_t after = CoreMonotonicNanoseconds();
    clock->Update();
    EXPECT_GE(clock->GetRealTime(), atInstall + 7.5 - 0.01);
    EXPECT_LT(clock->GetRealTime(), atInstall + 7.5 + 1.0);
    EXPECT_GE(CoreMonotonicNanoseconds(), after);
    clock->Release();
}

TEST(TimeSource, ASourceWithoutAClockIsNone)
{
    EldTestTimeSource empty{nullptr, nullptr, nullptr};
    const uint64_t before = CoreMonotonicNanoseconds();
    CoreSetTestTimeSource(&empty);
    const auto start = std::chrono::steady_clock::now();
    CoreSleep(30); // the system's sleep
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GE(CoreMonotonicNanoseconds() - before, 30000000ull);
}

} // namespace

#endif

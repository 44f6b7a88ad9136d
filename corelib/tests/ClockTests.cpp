// The high-resolution timer and the clocks, driven by fake time sources, and
// the wall-clock routines.

#include "corelib/CClock.h"
#include "corelib/CGameClock.h"
#include "corelib/CHighResTimer.h"
#include "corelib/CoreTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// A counter at 10 MHz and a millisecond tick that tests move by hand. Advance
// moves both in step; the other calls move one of them alone.
class FakeSource : public CTimerSource {
public:
    static constexpr uint64_t kFrequency = 10000000;

    bool QueryFrequency(uint64_t* ticksPerSecond) override
    {
        *ticksPerSecond = kFrequency;
        return hasCounter;
    }
    uint64_t QueryCounter() override { return counter.load(); }
    uint32_t TimeGetTime() override { return tick.load(); }

    void Advance(double seconds)
    {
        counter += static_cast<uint64_t>(seconds * kFrequency);
        tick += static_cast<uint32_t>(seconds * 1000);
    }

    bool hasCounter = true;
    std::atomic<uint64_t> counter{123456789};
    std::atomic<uint32_t> tick{5000};
};

TEST(CHighResTimerTest, ReadsZeroBeforeInitAndFollowsTheCounterAfter)
{
    FakeSource source;
    CHighResTimer timer(&source);
    EXPECT_EQ(timer.GetSeconds(true), 0.0);
    timer.Init();
    EXPECT_EQ(timer.GetSeconds(true), 0.0);
    source.counter += FakeSource::kFrequency / 4; // the counter sees 250 ms
    source.tick += 200; // the tick only 200: within half a second
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 0.25);
    EXPECT_FALSE(timer.GetState().flags & CHighResTimer::kUseTimeGetTime);
    EXPECT_EQ(timer.GetTicks(1), (source.counter.load()) / (FakeSource::kFrequency / 1000));
    EXPECT_EQ(timer.GetTicks(1024), source.counter.load() * 1024 / (FakeSource::kFrequency / 1000));
}

TEST(CHighResTimerTest, ACounterJumpSwitchesToTheTickAndSecondsStayMonotonic)
{
    FakeSource source;
    CHighResTimer timer(&source);
    timer.Init();
    source.Advance(1.0);
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 1.0);

    // The counter leaps 30 s ahead while the tick moves 1 s.
    source.counter += 30 * FakeSource::kFrequency;
    source.Advance(1.0);
    // A read that does not commit keeps the counter in use...
    EXPECT_DOUBLE_EQ(timer.GetSeconds(false), 2.0);
    EXPECT_FALSE(timer.GetState().flags & CHighResTimer::kUseTimeGetTime);
    source.Advance(0.5);
    // ...a committing one switches to the tick for good.
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 2.5);
    EXPECT_TRUE(timer.GetState().flags & CHighResTimer::kUseTimeGetTime);

    // The counter may now go anywhere, backwards too: only the tick counts.
    source.counter = 0;
    source.tick += 1500;
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 4.0);
    EXPECT_EQ(timer.GetTicks(2), uint64_t(source.tick.load()) * 2);

    // A counter that runs backwards against the tick is a jump as well.
    FakeSource backwards;
    CHighResTimer other(&backwards);
    other.Init();
    backwards.Advance(3.0);
    EXPECT_DOUBLE_EQ(other.GetSeconds(true), 3.0);
    backwards.counter -= 2 * FakeSource::kFrequency;
    backwards.tick += 100;
    EXPECT_DOUBLE_EQ(other.GetSeconds(true), 3.1);
    EXPECT_TRUE(other.GetState().flags & CHighResTimer::kUseTimeGetTime);
}

TEST(CHighResTimerTest, ResultsNeverDecrease)
{
    FakeSource source;
    CHighResTimer timer(&source);
    timer.Init();
    source.Advance(2.0);
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 2.0);
    // The counter steps back 0.3 s, within the tolerance: the result holds.
    source.counter -= 3 * FakeSource::kFrequency / 10;
    EXPECT_DOUBLE_EQ(timer.GetSeconds(true), 2.0);
    EXPECT_DOUBLE_EQ(timer.GetSeconds(false), 2.0);
}

TEST(CHighResTimerTest, TheTickWrappingNeverMakesSecondsDecrease)
{
    for (bool hasCounter : {true, false}) {
        SCOPED_TRACE(hasCounter ? "with counter" : "tick only");
        FakeSource source;
        source.hasCounter = hasCounter;
        source.tick = 0xFFFFFFFFu - 3000; // 3 s before the wrap
        CHighResTimer timer(&source);
        timer.Init();
        EXPECT_EQ(bool(timer.GetState().flags & CHighResTimer::kUseTimeGetTime), !hasCounter);
        double last = 0;
        for (int step = 0; step < 12; ++step) {
            source.Advance(0.5);
            const double now = timer.GetSeconds(true);
            EXPECT_GT(now, last) << "step " << step;
            EXPECT_NEAR(now, 0.5 * (step + 1), 1e-9);
            last = now;
        }
        EXPECT_LT(source.tick.load(), 4000u); // it did wrap
        EXPECT_EQ(bool(timer.GetState().flags & CHighResTimer::kUseTimeGetTime), !hasCounter);
    }
}

TEST(CHighResTimerTest, ARebaseHappensAfterOneHundredSeconds)
{
    FakeSource source;
    CHighResTimer timer(&source);
    timer.Init();
    const uint32_t startTick = source.tick.load();

    source.Advance(99.9);
    EXPECT_NEAR(timer.GetSeconds(true), 99.9, 1e-9);
    EXPECT_EQ(timer.GetState().baseTime, startTick);
    EXPECT_EQ(timer.GetState().baseSeconds, 0.0);

    source.Advance(0.2);
    const double now = timer.GetSeconds(true);
    EXPECT_NEAR(now, 100.1, 1e-9);
    const CHighResTimer::State rebased = timer.GetState();
    EXPECT_EQ(rebased.baseTime, source.tick.load());
    EXPECT_EQ(rebased.baseCounter, source.counter.load());
    EXPECT_DOUBLE_EQ(rebased.baseSeconds, now);

    // Measured from the new base from here on.
    source.Advance(1.0);
    EXPECT_NEAR(timer.GetSeconds(true), 101.1, 1e-9);

    // A read that does not commit never rebases.
    FakeSource quiet;
    CHighResTimer peek(&quiet);
    peek.Init();
    quiet.Advance(150);
    EXPECT_NEAR(peek.GetSeconds(false), 150, 1e-9);
    EXPECT_EQ(peek.GetState().baseSeconds, 0.0);
}

TEST(CClockTest, SetTimeMovesTheGameTimeOnlyForwardUnlessForced)
{
    FakeSource source;
    CClock* clock = new CClock(&source);
    clock->Start();
    EXPECT_TRUE(clock->IsStarted());
    source.Advance(1.0);
    clock->Update();
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 1.0);

    clock->SetTime(50, false);
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 50.0);
    EXPECT_DOUBLE_EQ(clock->GetOffset(), 49.0);
    clock->SetTime(20, false); // smaller, not forced: ignored
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 50.0);
    clock->SetTime(20, true);
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 20.0);

    source.Advance(2.0);
    EXPECT_DOUBLE_EQ(clock->Now(), 22.0);
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 20.0); // moves only on Update
    clock->Update();
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 22.0);
    EXPECT_DOUBLE_EQ(clock->GetRealTime(), 3.0);
    EXPECT_EQ(clock->Release(), 0u);
}

// The clock is paired with the wall clock once: from then on its wall
// seconds follow its own time by whole seconds, whoever asks and whenever
// (the real wall clock moving meanwhile changes nothing).
TEST(CClockTest, WallSecondsFollowTheClocksOwnTimeFromOnePairing)
{
    FakeSource source;
    CClock* clock = new CClock(&source);
    clock->Start();
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t first = clock->WallSeconds();
    EXPECT_GE(first, before - 1);
    EXPECT_LE(first, static_cast<int64_t>(std::time(nullptr)) + 1);
    EXPECT_EQ(clock->WallSeconds(), first) << "the clock did not move";
    source.Advance(3600.0);
    EXPECT_EQ(clock->WallSeconds(), first + 3600);
    source.Advance(0.25);
    const int64_t later = clock->WallSeconds();
    EXPECT_TRUE(later == first + 3600 || later == first + 3601) << later - first;
    source.Advance(1.0);
    EXPECT_EQ(clock->WallSeconds(), later + 1);
    EXPECT_EQ(clock->Release(), 0u);
}

TEST(CGameClockTest, SetTimeIsAppliedByTheNextUpdateAdvancedByTheTimeSinceTheRequest)
{
    FakeSource source;
    CGameClock* clock = new CGameClock(&source);
    clock->Start();
    source.Advance(3.0);
    clock->Update();
    clock->SetTime(500, false);
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 3.0); // deferred
    source.Advance(2.0);
    clock->Update();
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 502.0);

    clock->SetTime(100, false); // behind the game time: ignored
    source.Advance(1.0);
    clock->Update();
    // The ignored request took this update's turn; the next one catches up.
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 502.0);
    clock->Update();
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 503.0);

    clock->SetTime(100, true);
    source.Advance(0.5);
    clock->Update();
    EXPECT_DOUBLE_EQ(clock->GetGameTime(), 100.5);
    clock->Release();
}

// The module's game clock. One test, because installation happens once per
// process.
TEST(GameClockGlobals, BeforeAndAfterInstallation)
{
    EXPECT_EQ(GetGameTime(), 0.0);
    UpdateGameClock(); // nothing installed: no effect
    EXPECT_EQ(PublishedGameTime(), 0.0);

    FakeSource source;
    CGameClock* clock = new CGameClock(&source);
    InitGameClock(clock);
    EXPECT_EQ(clock->RefCount(), 2u);
    EXPECT_EQ(GetGameClock(), clock);
    clock->Release();
    EXPECT_TRUE(clock->IsStarted());

    InitGameClock(nullptr); // once only
    EXPECT_EQ(GetGameClock(), clock);

    source.Advance(1.0);
    EXPECT_DOUBLE_EQ(GetGameTime(), 1.0);
    EXPECT_EQ(PublishedGameTime(), 0.0); // published only by an update
    clock->SetTime(500, false);
    source.Advance(2.0);
    UpdateGameClock();
    EXPECT_DOUBLE_EQ(PublishedGameTime(), 502.0);
    EXPECT_DOUBLE_EQ(PublishedRealTime(), 3.0);
    EXPECT_DOUBLE_EQ(GetGameTime(), 502.0);

    // Readers on other threads while one thread updates.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            double last = 0;
            while (!stop.load()) {
                const double published = PublishedGameTime();
                EXPECT_GE(published, last);
                last = published;
                EXPECT_GE(GetGameTime(), 502.0);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        source.Advance(0.001);
        UpdateGameClock();
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_NEAR(PublishedGameTime(), 504.0, 1e-6);
}

TEST(CoreTimeTest, TextHasTheFixedLayoutInLocalTime)
{
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(std::string(CoreTimeText(0x5A4D3C2B).Data()), "Wed Jan  3 20:25:15 2018\n");
    EXPECT_EQ(std::string(CoreTimeText(86400 * 365 * 3).Data()), "Sun Dec 31 00:00:00 1972\n");
    tm local;
    EXPECT_FALSE(CoreLocalTime(local, 0x5A4D3C2B));
    EXPECT_EQ(local.tm_year, 118);
    EXPECT_EQ(local.tm_hour, 20);

    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_TRUE(CoreLocalTime(local, 1500000000)); // July 2017
    EXPECT_EQ(local.tm_hour, 4); // 02:40 UTC
    EXPECT_EQ(std::string(CoreTimeText(1500000000).Data()), "Fri Jul 14 04:40:00 2017\n");

    // 0 means now.
    const time_t before = CoreTime();
    const std::string now(CoreTimeText(0).Data());
    EXPECT_EQ(now.size(), 25u);
    EXPECT_EQ(now.back(), '\n');
    EXPECT_LE(before, CoreTime());
    EXPECT_GT(before, 1700000000);

    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace

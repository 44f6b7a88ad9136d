#pragma once
// The module's game clock: seconds since the module started its clock, as a
// double. Log stamps and the connection timers read the published game time,
// which changes only in UpdateGameClock.
//
// CGameClock defers SetTime: the request is applied by the next Update,
// advanced by the real time that passed since it was made.

#include "corelib/CClock.h"

class CGameClock : public CClock {
public:
    explicit CGameClock(CTimerSource* source = nullptr) noexcept : CClock(source) { }

    // Applies a pending SetTime (advanced by the real time since the
    // request); otherwise as CClock::Update.
    void Update() override;
    // Records the request for the next Update.
    void SetTime(double t, bool force) override;

private:
    double m_pendingTime = 0;
    double m_requestRealTime = 0;
    uint8_t m_pendingForce = 0;
    uint8_t m_pending = 0;
};

// The installed clock, creating the default CGameClock (not started) on first
// use. The module keeps its reference; callers do not release it. Before
// InitGameClock installs another clock the pointer may be replaced.
CClock* GetGameClock();

// Once per module (later calls do nothing): zeroes the published times,
// installs the given clock (taking a reference; nullptr keeps the current or
// default one), starts it and marks it installed.
void InitGameClock(CClock* clock);

// When a clock is installed: updates it and publishes its real and game time.
void UpdateGameClock();

// The installed clock's game time at this moment (CClock::Now); 0.0 before
// InitGameClock.
double GetGameTime();

// The values published by the last UpdateGameClock (0.0 before it). Any
// thread may read them.
double PublishedGameTime() noexcept;
double PublishedRealTime() noexcept;

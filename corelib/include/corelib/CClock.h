#pragma once
// A clock that runs a game time alongside the real time of its timer: game
// time = real time + offset. The game time moves only in Update (or SetTime),
// so readers between two updates see one value. Reference-counted.
//
// Every operation takes the clock's own lock, so several threads may use one
// clock.

#include "corelib/CHighResTimer.h"
#include "corelib/CRefCounted.h"
#include "corelib/InvariantCheck.h"

#include <cstdint>
#include <mutex>

class CClock : public CRefCounted {
public:
    // nullptr: the system's time sources. The source must outlive the clock.
    explicit CClock(CTimerSource* source = nullptr) noexcept;

    // Initialises the timer; the clock counts as started.
    virtual void Start();
    // The timer's seconds (a non-committing read).
    virtual double RealSeconds();
    // RealSeconds + offset: the game time at this moment, without updating.
    virtual double Now();
    // Reads the timer (committing); when it moved on, real time and game
    // time follow it.
    virtual void Update();
    // Sets the game time to t when t is ahead of it, or whenever force is set;
    // a smaller t without force is ignored.
    virtual void SetTime(double t, bool force);

    // The wall-clock second (seconds since 1970) that Now() stands for. The
    // clock is paired with the system's wall clock once, at the first call,
    // and whole seconds of Now() count from there: every user of one clock
    // turns one clock time into the same second.
    int64_t WallSeconds();

    // The values of the last update.
    double GetRealTime();
    double GetGameTime();
    double GetOffset();
    bool IsStarted();

protected:
    // The steps of Update and SetTime, for callers that hold m_lock (checked
    // in debug and test builds).
    void UpdateLocked();
    void SetTimeLocked(double t, bool force);

    CheckedMutex m_lock;
    CHighResTimer m_timer;
    double m_offset = 0;
    double m_realTime = 0;
    double m_gameTime = 0;
    uint32_t m_started = 0;
    bool m_wallPaired = false;
    double m_wallOffset = 0; // wall-clock seconds minus Now() at the pairing
};

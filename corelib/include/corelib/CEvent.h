#pragma once
// An auto-reset event: Set lets exactly one waiter through (or the next one to
// wait, when none is waiting) and the event resets itself as that waiter
// passes. Created unsignalled.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CEvent {
public:
    // Wait's time-out meaning "no limit".
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    CEvent() noexcept = default;
    ~CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Signals the event. False once it is closed.
    [[nodiscard]] bool Set();
    // Waits until the event is signalled (true) or the time is up (false);
    // kInfinite waits without a limit. False at once when closed.
    [[nodiscard]] bool Wait(uint32_t milliseconds);
    [[nodiscard]] bool Wait() { return Wait(kInfinite); }
    // Closes the event: waiters return false, and so does every later call.
    void Close();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_signalled = false;
    bool m_closed = false;
};

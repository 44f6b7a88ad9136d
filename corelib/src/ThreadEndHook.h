#pragma once
// Work done when a thread ends, for what the core library gives a thread (its
// alternate signal stack, its allocator slot); not part of the library's
// interface.
//
// A C++ thread_local object with a destructor cannot do it: a thread whose
// first call into the core library comes from a thread-specific-data
// destructor (another library's clean-up, which runs after the thread's
// thread_local destructors) would make the object then, and its destructor
// would never run. The routine here is itself a thread-specific-data
// destructor: a value set while those destructors run gets another round, so
// it runs for such a thread too. A value first set in the system's last round
// (PTHREAD_DESTRUCTOR_ITERATIONS, 4 with glibc: a destructor that sets its own
// value again three times over) is never seen: each user also keeps its
// thread's kernel id with what it gave and takes back what a thread that no
// longer exists kept (SignalStack.h, AllocatorEngine.h).

#include <atomic>
#include <pthread.h>

class ThreadEndHook {
public:
    using Routine = void (*)(void* value);

    // Constant-initialised, so it works before any constructor has run (the
    // allocator serves the earliest constructors).
    explicit constexpr ThreadEndHook(Routine routine) noexcept : m_routine(routine) { }
    ThreadEndHook(const ThreadEndHook&) = delete;
    ThreadEndHook& operator=(const ThreadEndHook&) = delete;

    // routine(value) runs when the calling thread ends (value not null; a
    // later call replaces it). False when the system has no key or no memory
    // left: the caller then gives the thread nothing that would need giving
    // back.
    [[nodiscard]] bool Arm(void* value) noexcept;
    // Nothing to do at the calling thread's end after all.
    void Disarm() noexcept;

private:
    [[nodiscard]] bool EnsureKey() noexcept;

    Routine m_routine;
    std::atomic<int> m_state{0};
    pthread_key_t m_key{};
};

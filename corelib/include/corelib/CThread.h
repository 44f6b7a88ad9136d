#pragma once
// Worker threads and the two sleep calls.
//
// CThread is the base of every worker thread of the patching libraries. The
// thread exists from construction on but waits at a gate until Start, so its
// id is known before it runs. Stopping is cooperative: SetStopRequested(true)
// sets the flag and calls OnStopRequested, so that the subclass can wake its
// thread; Run reads the flag (IsStopRequested) and returns.
//
// The destructor neither waits for nor stops a running thread (it lets it
// go): an owner requests a stop and joins before destroying the object. A
// thread that was never started is ended and reaped by the destructor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

class CThread {
public:
    // Thread stacks are never smaller than this. Callers ask for as little as
    // 32 KiB, which elsewhere is only the stack's first commitment; here the
    // size is a hard limit, and the log and decompression paths of a patch
    // operation need far more. 1 MiB is what such a thread gets elsewhere.
    static constexpr uint32_t kMinimumStackSize = 1024 * 1024;

    // Creates the thread, waiting at its gate, with a stack of at least
    // kMinimumStackSize bytes. When creation fails, Start returns false.
    explicit CThread(uint32_t stackSize);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The thread's body; its result is the thread's exit code.
    virtual uint32_t Run() = 0;
    // Stores the flag; when it is true, calls OnStopRequested.
    virtual void SetStopRequested(bool stop);
    // Called on the requesting thread when a stop is requested.
    virtual void OnStopRequested() = 0;

    // Opens the gate. False when the thread could not be created or was
    // already started; otherwise returns once the thread has marked itself
    // started.
    [[nodiscard]] bool Start();
    bool IsRunning() const noexcept { return m_running.load(std::memory_order_acquire) != 0; }
    bool IsStopRequested() const noexcept { return m_stopRequested.load(std::memory_order_acquire) != 0; }
    // True at once when the thread is not running (finished, or never
    // started); otherwise waits without a time limit until it has ended. False
    // when the thread joins itself.
    [[nodiscard]] bool Join();
    // The kernel's id of the thread (0 when creation failed).
    uint32_t GetThreadId() const noexcept { return m_threadId; }
    // The usable stack size the thread was created with (its thread-local
    // storage comes on top).
    size_t GetStackSize() const noexcept { return m_stackSize; }
    // Run's result once the thread has finished.
    uint32_t GetExitCode() const noexcept { return m_exitCode.load(std::memory_order_acquire); }

    // Whether new threads unmask the floating-point divide-by-zero trap before
    // Run (core initialisation sets it when asked to trap that fault).
    static void SetTrapDivideByZero(bool on) noexcept;
    // A routine each new thread calls before Run (the crash handler installs
    // its per-thread signal stack with it); nullptr for none.
    static void SetStartHook(void (*hook)()) noexcept;

private:
    enum class Gate : uint8_t {
        Closed, // created, waiting for Start
        Open, // Start was called
        Abandoned, // destroyed before Start: the thread ends without Run
    };

    static void* ThreadProc(void* self);

    pthread_t m_handle{};
    bool m_created = false;
    uint32_t m_threadId = 0;
    size_t m_stackSize = 0;
    std::atomic<uint8_t> m_running{0};
    std::atomic<uint8_t> m_stopRequested{0};
    std::atomic<uint8_t> m_started{0};
    std::atomic<uint32_t> m_exitCode{0};

    std::mutex m_gateLock; // guards m_gate, m_idKnown and the started hand-shake
    std::condition_variable m_gateChanged;
    Gate m_gate = Gate::Closed;
    bool m_idKnown = false;

    std::mutex m_joinLock; // one pthread_join; later joiners wait here
    bool m_joined = false;
};

// The kernel's id of the calling thread (gettid).
uint32_t CoreCurrentThreadId() noexcept;

// Sleeps for the given milliseconds. There are no asynchronous procedure
// calls on this platform, so alertable changes nothing.
void CoreSleep(uint32_t milliseconds, bool alertable = false);

// Gives the rest of the time slice to another thread.
void CoreYield();

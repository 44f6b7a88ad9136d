#include "corelib/CThread.h"

#include "corelib/TimeSource.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <climits>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>

namespace {

constinit std::atomic<bool> g_trapDivideByZero{false};
constinit std::atomic<void (*)()> g_startHook{nullptr};

size_t RoundUpToPages(size_t n)
{
    const long page = sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return (n + p - 1) / p * p;
}

// glibc places a thread's static TLS at the top of its stack, so the usable
// stack is smaller than the size asked for; large TLS (sanitizer runtimes)
// would eat most of it. glibc tells how much it takes through
// __pthread_get_minstack, which is not in its headers.
size_t StaticTlsSize(const pthread_attr_t* attr)
{
    using MinStack = size_t (*)(const pthread_attr_t*);
    static const MinStack s_minStack =
        reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    if (!s_minStack)
        return 0;
    const size_t minimum = s_minStack(attr);
    const size_t base = static_cast<size_t>(PTHREAD_STACK_MIN);
    return minimum > base ? minimum - base : 0;
}

} // namespace

CThread::CThread(uint32_t stackSize)
{
    m_stackSize = RoundUpToPages(std::max<size_t>(stackSize, kMinimumStackSize));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    if (pthread_attr_setstacksize(&attr, RoundUpToPages(m_stackSize + StaticTlsSize(&attr))) == 0)
        m_created = pthread_create(&m_handle, &attr, &CThread::ThreadProc, this) == 0;
    pthread_attr_destroy(&attr);
    if (!m_created) {
        m_stackSize = 0;
        return;
    }
    // The thread posts its id before it waits at the gate.
    std::unique_lock lock(m_gateLock);
    m_gateChanged.wait(lock, [this] { return m_idKnown; });
}

CThread::~CThread()
{
    if (!m_created)
        return;
    bool neverStarted;
    {
        std::lock_guard lock(m_gateLock);
        neverStarted = m_gate == Gate::Closed;
        if (neverStarted) {
            m_gate = Gate::Abandoned;
            m_gateChanged.notify_all();
        }
    }
    std::lock_guard lock(m_joinLock);
    if (m_joined)
        return;
    // A thread still waiting at its gate, or past Run, ends at once: reap it.
    // A running one is let go.
    if (neverStarted || !IsRunning())
        pthread_join(m_handle, nullptr);
    else
        pthread_detach(m_handle);
}

void* CThread::ThreadProc(void* arg)
{
    CThread* self = static_cast<CThread*>(arg);
    {
        std::unique_lock lock(self->m_gateLock);
        self->m_threadId = CoreCurrentThreadId();
        self->m_idKnown = true;
        self->m_gateChanged.notify_all();
        self->m_gateChanged.wait(lock, [self] { return self->m_gate != Gate::Closed; });
        if (self->m_gate == Gate::Abandoned)
            return nullptr;
        self->m_running.store(1, std::memory_order_release);
        self->m_started.store(1, std::memory_order_release);
        self->m_gateChanged.notify_all();
    }
    if (void (*hook)() = g_startHook.load(std::memory_order_acquire))
        hook();
    if (g_trapDivideByZero.load(std::memory_order_relaxed)) {
        std::feclearexcept(FE_ALL_EXCEPT);
        feenableexcept(FE_DIVBYZERO);
    }
    const uint32_t code = self->Run();
    self->m_exitCode.store(code, std::memory_order_release);
    // The last touch of the object: after this the owner may destroy it.
    self->m_running.store(0, std::memory_order_release);
    return nullptr;
}

bool CThread::Start()
{
    if (!m_created)
        return false;
    std::unique_lock lock(m_gateLock);
    if (m_gate != Gate::Closed)
        return false;
    m_gate = Gate::Open;
    m_gateChanged.notify_all();
    m_gateChanged.wait(lock, [this] { return m_started.load(std::memory_order_acquire) != 0; });
    return true;
}

void CThread::SetStopRequested(bool stop)
{
    m_stopRequested.store(stop ? 1 : 0, std::memory_order_release);
    if (stop)
        OnStopRequested();
}

bool CThread::Join()
{
    if (!IsRunning())
        return true;
    if (pthread_equal(m_handle, pthread_self()))
        return false;
    std::lock_guard lock(m_joinLock);
    if (m_joined)
        return true;
    if (pthread_join(m_handle, nullptr) != 0)
        return false;
    m_joined = true;
    return true;
}

void CThread::SetTrapDivideByZero(bool on) noexcept
{
    g_trapDivideByZero.store(on, std::memory_order_relaxed);
}

void CThread::SetStartHook(void (*hook)()) noexcept
{
    g_startHook.store(hook, std::memory_order_release);
}

uint32_t CoreCurrentThreadId() noexcept
{
    return static_cast<uint32_t>(gettid());
}

void CoreSleep(uint32_t milliseconds, bool /*alertable*/)
{
    CoreSleepMilliseconds(milliseconds);
}

void CoreYield()
{
    std::this_thread::yield();
}

#include "corelib/RunThreadAndWait.h"

#include "CrashState.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <pthread.h>

namespace {

// Shared by the caller and the thread; the last of the two frees it. Plain
// pthread primitives: the caller may be a signal handler on an alternate
// stack.
struct Launch {
    void (*routine)(void*) = nullptr;
    void* context = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
    // The caller is on the crash path (a report's own thread, a crash
    // dialog's): the thread is too, so no lock makes it wait for ever for the
    // caller, which waits for it.
    bool crashPath = false;
    int owners = 2;

    Launch() noexcept
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Launch()
    {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&lock);
    }
};

// Drops one owner's hold; frees the record with the last one. Called with
// the lock held; releases it.
void Drop(Launch* launch)
{
    const bool last = --launch->owners == 0;
    pthread_mutex_unlock(&launch->lock);
    if (last)
        delete launch;
}

void* ThreadMain(void* arg)
{
    Launch* launch = static_cast<Launch*>(arg);
    pthread_mutex_lock(&launch->lock);
    if (launch->abandoned) {
        Drop(launch);
        return nullptr;
    }
    launch->started = true;
    pthread_cond_broadcast(&launch->changed);
    pthread_mutex_unlock(&launch->lock);

    if (launch->crashPath)
        (void)Debug::Internal::ArmWatchdog(SIGABRT); // the caller's time limit runs already
    launch->routine(launch->context);
    Debug::Internal::DisarmWatchdog();

    pthread_mutex_lock(&launch->lock);
    launch->finished = true;
    pthread_cond_broadcast(&launch->changed);
    Drop(launch);
    return nullptr;
}

} // namespace

[[nodiscard]] bool RunThreadAndWait(void (*routine)(void* context), void* context, uint32_t startWindowMs)
{
    Launch* launch = new (std::nothrow) Launch;
    if (!launch)
        return false;
    launch->routine = routine;
    launch->context = context;
    launch->crashPath = Debug::Internal::OnCrashPath();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, &ThreadMain, launch);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        delete launch;
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += startWindowMs / 1000;
    deadline.tv_nsec += static_cast<long>(startWindowMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&launch->lock);
    while (!launch->started) {
        if (pthread_cond_timedwait(&launch->changed, &launch->lock, &deadline) == ETIMEDOUT &&
            !launch->started) {
            launch->abandoned = true;
            Drop(launch);
            return false;
        }
    }
    while (!launch->finished)
        pthread_cond_wait(&launch->changed, &launch->lock);
    Drop(launch);
    return true;
}

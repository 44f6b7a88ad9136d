#include "SignalStack.h"

#include "CrashState.h"
#include "RawSyscall.h"
#include "ThreadEndHook.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The first page of each mapping: its place in the list. Then a guard page
// (a handler that runs out of signal stack faults instead of writing over
// other memory), then the stack.
struct StackRecord {
    StackRecord* next;
    StackRecord* prev;
    int owner; // the kernel's id of the thread whose stack it is
};

constexpr int kLookedAtPerNewStack = 8;

// The list (a ring through its head), the next record a new stack looks at,
// and their lock.
constinit StackRecord g_stacks{&g_stacks, &g_stacks, 0};
constinit StackRecord* g_nextLook = &g_stacks;
constinit std::atomic<uint32_t> g_stacksLock{0};
constinit std::atomic<bool> g_forkHandlersSet{false};

thread_local constinit StackRecord* t_record = nullptr;
thread_local constinit void* t_stack = nullptr;
// Set once the thread's stack has been given back (the thread ends).
thread_local constinit bool t_gone = false;
// The forking thread's signal mask, while it holds the lock across fork.
thread_local sigset_t t_forkMask;

size_t StackPageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t StackMappingSize()
{
    return 2 * StackPageSize() + SignalStack::kSize;
}

// Under the lock.
void UnlinkStack(StackRecord* record)
{
    if (g_nextLook == record)
        g_nextLook = record->next;
    record->prev->next = record->next;
    record->next->prev = record->prev;
}

// Under the lock.
void LinkStack(StackRecord* record)
{
    record->next = &g_stacks;
    record->prev = g_stacks.prev;
    g_stacks.prev->next = record;
    g_stacks.prev = record;
}

// Under the lock: unmaps the stacks of threads that are gone, among the next
// few of the list.
void UnmapStacksOfEndedThreads()
{
    const int pid = RawSyscall::GetPid();
    for (int looked = 0; looked < kLookedAtPerNewStack; ++looked) {
        StackRecord* record = g_nextLook;
        g_nextLook = record->next;
        if (record == &g_stacks)
            continue;
        if (RawSyscall::Call(SYS_tgkill, pid, record->owner, 0) != -ESRCH)
            continue;
        UnlinkStack(record);
        munmap(record, StackMappingSize());
    }
}

// The thread ends: its stack is switched off (when still current) and
// unmapped, and a core call later in its end makes no new one.
void GiveStackBack(void* mapping)
{
    t_gone = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_sp == t_stack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    auto* record = static_cast<StackRecord*>(mapping);
    {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        UnlinkStack(record);
    }
    munmap(mapping, StackMappingSize());
    t_record = nullptr;
    t_stack = nullptr;
}

constinit ThreadEndHook g_stackEnd{&GiveStackBack};

// Forks: the list is whole in the child (no thread is halfway through a
// change), and only the forking thread's stack is the child's.
void StacksBeforeFork()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &t_forkMask);
    SpinLock::Acquire(g_stacksLock);
}

void StacksAfterForkInParent()
{
    SpinLock::Release(g_stacksLock);
    pthread_sigmask(SIG_SETMASK, &t_forkMask, nullptr);
}

void StacksAfterForkInChild()
{
    for (StackRecord* record = g_stacks.next; record != &g_stacks;) {
        StackRecord* next = record->next;
        if (record == t_record) {
            record->owner = RawSyscall::GetTid();
        } else {
            UnlinkStack(record);
            munmap(record, StackMappingSize());
        }
        record = next;
    }
    g_nextLook = &g_stacks;
    SpinLock::Release(g_stacksLock);
    pthread_sigmask(SIG_SETMASK, &t_forkMask, nullptr);
}

} // namespace

void SignalStack::InstallForThisThread() noexcept
{
    if (t_record || t_gone)
        return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kMinimum)
        return;
    // Without the fork handlers a forked child would take its own stack for
    // one whose thread is gone.
    if (!g_forkHandlersSet.load()) {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        if (!g_forkHandlersSet.load() &&
            pthread_atfork(&StacksBeforeFork, &StacksAfterForkInParent, &StacksAfterForkInChild) != 0)
            return;
        g_forkHandlersSet.store(true);
    }
    {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        UnmapStacksOfEndedThreads();
    }
    const size_t page = StackPageSize();
    void* mapping = mmap(nullptr, StackMappingSize(), PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    mprotect(static_cast<char*>(mapping) + page, page, PROT_NONE);
    auto* record = new (mapping) StackRecord{nullptr, nullptr, RawSyscall::GetTid()};
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + 2 * page;
    stack.ss_size = kSize;
    // A stack that could not be given back at the thread's end is not given.
    if (!g_stackEnd.Arm(mapping)) {
        munmap(mapping, StackMappingSize());
        return;
    }
    if (sigaltstack(&stack, nullptr) != 0) {
        g_stackEnd.Disarm();
        munmap(mapping, StackMappingSize());
        return;
    }
    {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        LinkStack(record);
    }
    t_record = record;
    t_stack = stack.ss_sp;
}

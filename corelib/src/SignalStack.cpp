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

// The first page of each mapping: its place in the list, then the data of
// the thread's out-of-line steps. The second page holds their code (no
// access until the first step). Then, when the mapping holds a stack, a
// guard page (a handler that runs out of signal stack faults instead of
// writing over other memory) and the stack.
struct StackRecord {
    StackRecord* next;
    StackRecord* prev;
    int owner; // the kernel's id of the thread whose mapping it is
    size_t size; // of the whole mapping
};
constexpr size_t kStepDataOffset = 64;
static_assert(sizeof(StackRecord) <= kStepDataOffset);

constexpr int kLookedAtPerNewStack = 8;

// The list (a ring through its head), the next record a new stack looks at,
// and their lock.
constinit StackRecord g_stacks{&g_stacks, &g_stacks, 0, 0};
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

// A mapping with a stack, or only the two pages of the record and the steps.
size_t MappingSize(bool withStack)
{
    return withStack ? 3 * StackPageSize() + SignalStack::kSize : 2 * StackPageSize();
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
        munmap(record, record->size);
    }
}

// The thread ends: its stack is switched off (when still current) and
// unmapped, and a core call later in its end makes no new one.
void GiveStackBack(void* mapping)
{
    t_gone = true;
    stack_t current{};
    if (t_stack && sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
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
    munmap(mapping, record->size);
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
            munmap(record, record->size);
        }
        record = next;
    }
    g_nextLook = &g_stacks;
    SpinLock::Release(g_stacksLock);
    pthread_sigmask(SIG_SETMASK, &t_forkMask, nullptr);
}

// Makes the calling thread's mapping (with a stack to install, or only the
// record and step pages) and hands it to the thread-end hook and the list.
// Null when it cannot be had.
StackRecord* MakeRecord(bool withStack)
{
    // Without the fork handlers a forked child would take its own mapping for
    // one whose thread is gone.
    if (!g_forkHandlersSet.load()) {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        if (!g_forkHandlersSet.load() &&
            pthread_atfork(&StacksBeforeFork, &StacksAfterForkInParent, &StacksAfterForkInChild) != 0)
            return nullptr;
        g_forkHandlersSet.store(true);
    }
    {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        UnmapStacksOfEndedThreads();
    }
    const size_t page = StackPageSize();
    const size_t size = MappingSize(withStack);
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    // The step code page, and the guard page below a stack.
    mprotect(static_cast<char*>(mapping) + page, withStack ? 2 * page : page, PROT_NONE);
    auto* record = new (mapping) StackRecord{nullptr, nullptr, RawSyscall::GetTid(), size};
    // A mapping that could not be given back at the thread's end is not given.
    if (!g_stackEnd.Arm(mapping)) {
        munmap(mapping, size);
        return nullptr;
    }
    return record;
}

void KeepRecord(StackRecord* record)
{
    {
        const Debug::Internal::BlockedSpinLock lock(g_stacksLock);
        LinkStack(record);
    }
    t_record = record;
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
    StackRecord* record = MakeRecord(true);
    if (!record)
        return;
    stack_t stack{};
    stack.ss_sp = reinterpret_cast<char*>(record) + 3 * StackPageSize();
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        g_stackEnd.Disarm();
        munmap(record, record->size);
        return;
    }
    KeepRecord(record);
    t_stack = stack.ss_sp;
}

bool SignalStack::StepPages(
    unsigned char*& data, size_t& dataSize, unsigned char*& code, size_t& codeSize) noexcept
{
    if (!t_record && !t_gone) {
        if (StackRecord* record = MakeRecord(false))
            KeepRecord(record);
    }
    if (!t_record)
        return false;
    const size_t page = StackPageSize();
    data = reinterpret_cast<unsigned char*>(t_record) + kStepDataOffset;
    dataSize = page - kStepDataOffset;
    code = reinterpret_cast<unsigned char*>(t_record) + page;
    codeSize = page;
    return true;
}

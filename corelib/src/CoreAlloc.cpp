#include "corelib/CoreAlloc.h"

#include "CrashState.h"
#include "corelib/AllocatorEngine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void DefaultOutOfMemory(size_t requested)
{
    std::fprintf(
        stderr, "CoreAlloc: out of memory: a request of %zu bytes could not be met; aborting\n", requested);
    std::fflush(stderr);
    std::abort();
}

constinit std::atomic<OutOfMemoryHook> g_outOfMemoryHook{&DefaultOutOfMemory};

// Non-null reserved argument of a process detach: the process is ending.
int g_processExit;

__attribute__((constructor)) void OnProcessAttach()
{
    AllocatorProcessHook(DLL_PROCESS_ATTACH, nullptr);
}

// The deliverables are linked with -z nodelete, so the library is never
// unloaded and this runs only at process exit, where nothing is released.
__attribute__((destructor)) void OnProcessDetach()
{
    AllocatorProcessHook(DLL_PROCESS_DETACH, &g_processExit);
}

} // namespace

void* CoreAlloc(uint32_t n)
{
    // Allocating is how a thread enters the core library: from here on a
    // stack overflow on it can be reported.
    Debug::Internal::PrepareThread();
#ifdef CORELIB_SYSTEM_ALLOC
    // malloc's blocks are 16-byte aligned on this platform.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        ReportOutOfMemory(n);
    return p;
#else
    return AllocatorEngine::Module().Alloc(n);
#endif
}

void CoreFree(void* p)
{
#ifdef CORELIB_SYSTEM_ALLOC
    std::free(p);
#else
    AllocatorEngine::Module().Free(p);
#endif
}

void AllocatorProcessHook(uint32_t reason, void* reserved)
{
    AllocatorEngine::Module().ProcessHook(reason, reserved);
}

OutOfMemoryHook SetOutOfMemoryHook(OutOfMemoryHook hook)
{
    return g_outOfMemoryHook.exchange(hook ? hook : &DefaultOutOfMemory);
}

void ReportOutOfMemory(size_t requested)
{
    g_outOfMemoryHook.load()(requested);
}

#pragma once
// The module's allocation routines. Every core type (string buffers, buffer
// blocks, container nodes, log objects) allocates through CoreAlloc and frees
// through CoreFree. The global operator new/delete are never replaced.
//
// CoreAlloc/CoreFree use the module's thread-caching allocator
// (AllocatorEngine::Module()); a build with CORELIB_SYSTEM_ALLOC routes them to
// malloc/free instead, so the sanitizers see every block.

#include <cstddef>
#include <cstdint>

// Returns at least n bytes aligned to 16, or nullptr when memory is exhausted
// and the out-of-memory handler returns.
void* CoreAlloc(uint32_t n);

// Frees a block from CoreAlloc. nullptr is ignored.
void CoreFree(void* p);

// The reasons a DLL entry point is called with.
inline constexpr uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t DLL_PROCESS_ATTACH = 1;
inline constexpr uint32_t DLL_THREAD_ATTACH = 2;
inline constexpr uint32_t DLL_THREAD_DETACH = 3;

// The allocator's part of the module's entry point. Process attach counts the
// attachment; thread detach gives the calling thread's slot back; the last
// process detach releases every slot heap when reserved is null (the library is
// unloaded) and nothing when it is not (the process is ending). The library
// calls it itself at load and at exit.
void AllocatorProcessHook(uint32_t reason, void* reserved);

// Called with the requested size when the allocator cannot get memory. The
// default writes a message to stderr and aborts. Should a hook return, the
// allocation returns nullptr.
using OutOfMemoryHook = void (*)(size_t requested);

// Installs a hook (nullptr restores the default) and returns the previous one.
OutOfMemoryHook SetOutOfMemoryHook(OutOfMemoryHook hook);

// Calls the current out-of-memory hook.
void ReportOutOfMemory(size_t requested);

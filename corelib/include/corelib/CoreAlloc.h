#pragma once
// The module's allocation routines. Every core type (string buffers, buffer
// blocks, container nodes, log objects) allocates through CoreAlloc and frees
// through CoreFree. The global operator new/delete are never replaced.

#include <cstdint>

// Returns at least n bytes aligned to 16, or nullptr when memory is exhausted
// and the out-of-memory handler returns.
void* CoreAlloc(uint32_t n);

// Frees a block from CoreAlloc. nullptr is ignored.
void CoreFree(void* p);

#include "corelib/CoreAlloc.h"

#include <cstdlib>

// Interim: the system allocator until the thread-caching engine lands.
void* CoreAlloc(uint32_t n)
{
    return std::malloc(n == 0 ? 1 : n);
}

void CoreFree(void* p)
{
    std::free(p);
}

// A stand-in for an outside library that must never be loaded: when it is
// loaded, its constructor writes the file that ELD_DETOUR_MARKER names.

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded()
{
    const char* path = std::getenv("ELD_DETOUR_MARKER");
    if (path == nullptr)
        return;
    if (FILE* file = std::fopen(path, "w"))
        std::fclose(file);
}

} // namespace

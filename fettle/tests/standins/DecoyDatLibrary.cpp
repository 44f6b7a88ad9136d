// A decoy dat library: loading it leaves the file "decoy-loaded" in its own
// folder. Tests place it where a search would find it (the current folder,
// LD_LIBRARY_PATH) to show the patch client never loads it.
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

[[gnu::constructor]] void MarkLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&MarkLoaded), &info) == 0 || !info.dli_fname)
        return;
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/decoy-loaded";
    if (FILE* f = std::fopen(path.c_str(), "w"))
        std::fclose(f);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int CreateDatFileFettleByGUID()
{
    return 0;
}

// A fresh process for the contract cases that need the library's first
// CreateFettle of a process. Loads the library like a host and reports on
// stdout, one line per step:
//
//   fettle_child <library> logger <path>   XDG_DATA_HOME=<path> (a file): the
//       first CreateFettle; then <path> is replaced by a folder and
//       CreateFettle runs again. Prints "first 0x%08x", "second 0x%08x" and
//       "log yes|no" (Fettle.log under the folder).
//   fettle_child <library> fpu <folder>    XDG_DATA_HOME=<folder>: CreateFettle
//       with no crash feature switched off; prints "result 0x%08x",
//       "excepts %d" (fegetexcept) and "inf yes|no" (1.0/0.0).

#include "fettle/FettleExports.h"
#include "fettle/IFettle.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(const char* what)
{
    std::printf("error %s\n", what);
    return 2;
}

HRESULT CreateAndRelease(CreateFettleFn create, uint32_t crashFeaturesOff)
{
    void* out = nullptr;
    const HRESULT hr = create(&out, &IID_IFettle, crashFeaturesOff);
    if (out)
        static_cast<IFettle*>(out)->Release();
    return hr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return Fail("usage");
    const std::string mode = argv[2];
    const std::string path = argv[3];
    setenv("XDG_DATA_HOME", path.c_str(), 1);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Fail("dlopen");
    auto create = reinterpret_cast<CreateFettleFn>(dlsym(library, kCreateFettleExport));
    if (!create)
        return Fail("dlsym");

    if (mode == "logger") {
        std::printf("first 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0x200)));
        std::fflush(stdout);
        if (unlink(path.c_str()) != 0 || mkdir(path.c_str(), 0755) != 0)
            return Fail("replace");
        std::printf("second 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0x200)));
        struct stat st;
        const bool log = stat((path + "/Eldavorn/Fettle.log").c_str(), &st) == 0 && S_ISREG(st.st_mode);
        std::printf("log %s\n", log ? "yes" : "no");
        return 0;
    }
    if (mode == "fpu") {
        std::printf("result 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0)));
        std::printf("excepts %d\n", fegetexcept());
        volatile double zero = 0.0;
        const double quotient = 1.0 / zero;
        std::printf("inf %s\n", std::isinf(quotient) ? "yes" : "no");
        return 0;
    }
    return Fail("mode");
}

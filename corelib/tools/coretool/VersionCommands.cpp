// coretool version: the build summary read from coretool's own version note.
// coretool version-report [<library>]: the version section of a crash report,
// with the library (loaded by path) as the faulting module.

#include "Commands.h"
#include "corelib/VersionInfo.h"

#include <cstdio>
#include <dlfcn.h>

int RunVersion(int argc, char**)
{
    if (argc != 0) {
        std::fputs("usage: coretool version\n", stderr);
        return 2;
    }
    std::printf("%s\n", GetCoreBuildSummary().Data());
    return 0;
}

int RunVersionReport(int argc, char** argv)
{
    if (argc > 1) {
        std::fputs("usage: coretool version-report [<library>]\n", stderr);
        return 2;
    }
    ModuleHandle errorModule = nullptr;
    if (argc == 1) {
        void* library = dlopen(argv[0], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "coretool: %s\n", dlerror());
            return 1;
        }
        // Any address inside the library names it.
        errorModule = GetModuleOfAddress(dlsym(library, "VersionProbe"));
        if (!errorModule) {
            std::fprintf(stderr, "coretool: %s has no VersionProbe\n", argv[0]);
            return 1;
        }
    }
    CoreString report = CoreVersion();
    report.Append("\n", 1);
    VersionReportSection::Generate(report, errorModule);
    std::fputs(report.Data(), stdout);
    return 0;
}

// The host that runs an entry point of one of our shared libraries as a
// program of its own:
//
//     rundll32 <library>,<entry> [rest...]
//
// The library is an absolute path, or a bare name taken from the host's own
// folder (a design name such as "Renewer.dll" through the module name table);
// a relative path is refused, and nothing is ever searched for. The rest of
// the arguments, joined with one blank each, is the command line handed on:
// as UTF-16 to <entry>W(nullptr, nullptr, line, 1) when the library exports
// it, else as UTF-8 to <entry>.
//
// Exit status: 0 when the entry returned non-zero, 1 when it returned 0, 2
// for the host's own failures (usage, library, entry), each with a line on
// stderr.

#include "platform/CommandLine.h"
#include "platform/ModuleNames.h"
#include "platform/ProgramFolder.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

namespace {

using WideEntry = int (*)(void*, void*, const char16_t*, int);
using NarrowEntry = int (*)(void*, void*, const char*, int);

constexpr int kHostFailure = 2;

int Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "rundll32: %s: %s\n", what, detail.c_str());
    return kHostFailure;
}

// The absolute path of the library named on the command line; empty when it
// is refused.
std::string LibraryPath(const std::string& named)
{
    if (named.empty())
        return {};
    if (named[0] == '/')
        return named;
    if (named.find('/') != std::string::npos || named.find('\\') != std::string::npos)
        return {};
    const std::string folder = platform::ProgramFolder();
    if (folder.empty())
        return {};
    const char* fileName = platform::ModuleFileName(named);
    return (folder == "/" ? std::string() : folder) + "/" + (fileName ? fileName : named);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Fail("usage", "rundll32 <library>,<entry> [arguments]");
    const std::string target = argv[1];
    const size_t comma = target.rfind(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == target.size())
        return Fail("usage", "rundll32 <library>,<entry> [arguments]");
    const std::string entry = target.substr(comma + 1);
    const std::string library = LibraryPath(target.substr(0, comma));
    if (library.empty())
        return Fail(
            "library must be an absolute path or a name in the host's folder", target.substr(0, comma));

    std::string rest;
    for (int i = 2; i < argc; ++i) {
        if (i > 2)
            rest += ' ';
        rest += argv[i];
    }

    // Never unloaded: the entry's library may leave threads and handlers
    // behind, and the process ends right after the call anyway.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        return Fail("cannot load the library", error ? error : library);
    }

    int result = 0;
    if (auto wide = reinterpret_cast<WideEntry>(dlsym(handle, (entry + "W").c_str()))) {
        std::u16string line;
        if (!platform::WidenUtf8(rest, line))
            return Fail("the command line is not UTF-8", rest);
        result = wide(nullptr, nullptr, line.c_str(), 1);
    } else if (auto narrow = reinterpret_cast<NarrowEntry>(dlsym(handle, entry.c_str()))) {
        result = narrow(nullptr, nullptr, rest.c_str(), 1);
    } else {
        return Fail("the library exports no such entry", entry);
    }
    return result != 0 ? 0 : 1;
}

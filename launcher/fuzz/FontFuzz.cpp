// libFuzzer target: the check of the buttons' font (installed_font::Problem)
// over arbitrary bytes. It never reads past them, and what it accepts is one
// TrueType or OpenType font whose every table lies within it
// (LooseFileChecks.h).

#include "LooseFileChecks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::string broke = loose_checks::CheckFont(bytes);
    if (!broke.empty()) {
        std::fprintf(stderr, "%s\n", broke.c_str());
        std::abort();
    }
    return 0;
}

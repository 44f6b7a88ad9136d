// libFuzzer target: the skin's door (SkinSheet) over arbitrary bytes, read
// as a skin is (Latin-1). What it writes, written again, is the same; it
// keeps its counts within their bounds and names no picture it was not
// given (LooseFileChecks.h).

#include "LooseFileChecks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::string broke = loose_checks::CheckSkin(bytes);
    if (!broke.empty()) {
        std::fprintf(stderr, "%s\n", broke.c_str());
        std::abort();
    }
    return 0;
}

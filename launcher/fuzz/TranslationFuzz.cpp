// libFuzzer target: the translations' reader (TranslationFile::Check) over
// arbitrary bytes. What it accepts it writes again as a file it accepts as
// it is; Qt's reader takes the written bytes and looks texts up in them
// without reading past them (LooseFileChecks.h).

#include "LooseFileChecks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::string broke = loose_checks::CheckTranslation(bytes);
    if (!broke.empty()) {
        std::fprintf(stderr, "%s\n", broke.c_str());
        std::abort();
    }
    return 0;
}

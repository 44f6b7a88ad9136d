// libFuzzer target: the reader of the secrets handed to the self-patcher
// beside its command line (docs/fuzzing.md).
#include "HandedSecretsHarness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!RenewerHandOverOne(data, size))
        std::abort();
    return 0;
}

// libFuzzer target: the self-patcher's progress-record reader (docs/fuzzing.md).
#include "ProgressRecordHarness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!RenewerProgressParseOne(data, size))
        std::abort();
    return 0;
}

// libFuzzer entry: arbitrary bytes through the patch client's readers (see
// PatchReaderHarness.h and docs/fuzzing.md).

#include "PatchReaderHarness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)PatchReadersRunOne(data, size);
    return 0;
}

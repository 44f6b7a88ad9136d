// libFuzzer entry: arbitrary bytes through every archive reader (see
// docs/fuzzing.md). The readers must never crash, read outside the input or
// allocate more than the input can justify.

#include "ArchiveHarness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ArchiveLoadOne(data, size);
    return 0;
}

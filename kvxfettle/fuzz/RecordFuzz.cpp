// libFuzzer entry: arbitrary bytes as a compressed record payload and as a
// directory node body (see docs/fuzzing.md).
#include "DatFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kvxfuzz::FuzzRecord(data, size);
    return 0;
}

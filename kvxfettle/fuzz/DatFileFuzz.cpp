// libFuzzer entry: arbitrary bytes as a whole dat file (see docs/fuzzing.md).
#include "DatFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kvxfuzz::FuzzWholeDat(data, size);
    return 0;
}

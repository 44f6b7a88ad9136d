// libFuzzer entry: arbitrary bytes as the journal of a small valid dat, with
// the marker that matches them (see docs/fuzzing.md).
#include "DatFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kvxfuzz::FuzzJournal(data, size);
    return 0;
}

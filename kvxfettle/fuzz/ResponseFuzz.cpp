// libFuzzer target of the server response reader (docs/fuzzing.md). Seed
// corpus: kvxfettle/tests/corpus/responses.

#include "kvxfettle/DatIterationMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    kvxfettle::IterationResponse response;
    (void)kvxfettle::ReadIterationResponse(std::span<const uint8_t>(bytes, size), response);
    return 0;
}

// libFuzzer target of the forward-item reader (docs/fuzzing.md): the input
// is read as a plain item and, deciphered, as an enciphered one. Seed
// corpus: kvxfettle/tests/corpus/items.

#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/ForwardItem.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static kvxfettle::DataIdTypeTable table;
    static const bool installed = kvxfettle::InstallDataIdTypeTable(&table);
    (void)installed;
    for (const int64_t value : {int64_t{-1}, int64_t{0x0123456789ABCDEF}}) {
        std::vector<uint8_t> data(bytes, bytes + size);
        CountedPtr<kvxfettle::ItemMessage> message;
        (void)kvxfettle::LoadItemMessage(value, message, data);
    }
    return 0;
}

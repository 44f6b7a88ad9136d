// libFuzzer entry: arbitrary bytes as a compressed record payload and as a
// directory node body (see docs/fuzzing.md). Neither reader may crash, read
// outside the input or allocate more than the input can justify.

#include "kvxfettle/DirNode.h"
#include "kvxfettle/RecordEncoding.h"

#include "corelib/LittleEndian.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kvxfettle;
    if (size > 0x100000)
        return 0;
    RecordBuffer source(static_cast<uint32_t>(size));
    std::copy(data, data + size, source.Payload());
    RecordBuffer target;
    if (DecompressRecord(source, target) && target.PayloadLength() != LoadLE32(source.Payload()))
        std::abort();
    if (size >= DirNode::kBodySize) {
        std::vector<uint8_t> body(data, data + DirNode::kBodySize);
        DirNode node;
        if (DirNode::Load(body.data(), node)) {
            uint32_t position = 0;
            node.Search(LoadLE32(data), position);
            if (position > node.count || !node.IsValid())
                std::abort();
            std::vector<uint8_t> again(DirNode::kBodySize);
            node.Store(again.data());
        }
    }
    return 0;
}

// Built into the test build of the library only (see kvxfettle/CMakeLists.txt).
#include "BlockFileFailpoint.h"

#include <atomic>

namespace kvxfettle {

namespace {
std::atomic<BlockWriteHook> g_blockFileHook{nullptr};
} // namespace

void SetBlockWriteHook(BlockWriteHook hook)
{
    g_blockFileHook.store(hook);
}

int32_t BlockWriteReached(uint32_t offset, uint32_t length)
{
    if (BlockWriteHook hook = g_blockFileHook.load())
        return hook(offset, length);
    return 0;
}

} // namespace kvxfettle

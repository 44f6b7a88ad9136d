// Built into the test build of the library only (see kvxfettle/CMakeLists.txt).
#include "DatSetTestHooks.h"

#include <atomic>

namespace kvxfettle {

namespace {
std::atomic<uint32_t> g_maximumSize{DiskConParams::kNoMaximum};
} // namespace

void SetDatSetMaximumFileSize(uint32_t size)
{
    g_maximumSize.store(size);
}

uint32_t DatSetMaximumFileSize()
{
    return g_maximumSize.load();
}

} // namespace kvxfettle

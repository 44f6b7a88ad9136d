#pragma once
// A hook on every write a block file makes, for the tests that count header
// writes or make one fail. It exists only in the test build of the library
// (KVXFETTLE_FAILPOINTS defined); in the product the check is the constant 0.

#include <cstdint>

namespace kvxfettle {

#if defined(KVXFETTLE_FAILPOINTS)
// Called with the file offset and length of each write before it is made; a
// non-zero result is returned by the write instead of writing.
using BlockWriteHook = int32_t (*)(uint32_t offset, uint32_t length);

void SetBlockWriteHook(BlockWriteHook hook);
[[nodiscard]] int32_t BlockWriteReached(uint32_t offset, uint32_t length);

#define KVXFETTLE_BLOCK_WRITE_FAILPOINT(offset, length) ::kvxfettle::BlockWriteReached(offset, length)
#else
#define KVXFETTLE_BLOCK_WRITE_FAILPOINT(offset, length) ((void)(offset), (void)(length), int32_t{0})
#endif

} // namespace kvxfettle

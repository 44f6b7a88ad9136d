// libFuzzer target: the download and prerequisite list reader over arbitrary
// bytes. It must never crash; a reader error other than an early end is a
// failed result with a line and a text, never a partial one without them.

#include "patching/RawDownloadList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const RawDownloadListResult result =
        ReadRawDownloadList(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (result.failed && result.error.isEmpty())
        std::abort();
    return 0;
}

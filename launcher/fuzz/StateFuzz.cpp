// libFuzzer target: the download state-file reader over arbitrary bytes. It
// must never crash or allocate what the input cannot hold, and whatever it
// accepts must be written back to bytes it accepts again.

#include "patching/DownloadState.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DownloadStateRead read =
        ReadDownloadState(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (read.verdict == DownloadStateVerdict::Ok &&
        ReadDownloadState(WriteDownloadState(read.state)).verdict != DownloadStateVerdict::Ok)
        std::abort();
    return 0;
}

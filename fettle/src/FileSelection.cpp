/*
 * Supplies an empty known-file table (only its end row) and one shared streaming-client probe that
 * always reports the download as complete.
 */
#include "FileSelection.h"

namespace {

// No rows: see DefaultKnownFileTable.
constexpr KnownFileRow kShippedKnownFiles[] = {kKnownFileTableEnd};

class LinuxStreamingClientProbe final : public IStreamingClientProbe {
public:
    bool IsDownloadComplete() override { return true; }
};

} // namespace

const KnownFileRow* DefaultKnownFileTable() noexcept
{
    return kShippedKnownFiles;
}

IStreamingClientProbe& DefaultStreamingClientProbe() noexcept
{
    // Built on the first call; every later call returns this same object.
    static LinuxStreamingClientProbe probe;
    return probe;
}

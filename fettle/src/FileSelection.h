#pragma once
// What file selection consults besides the files themselves: the table of
// known shipped states of the two dat files that a patch may only replace,
// and the probe of an outside streaming client that may still be fetching
// the game's videos.

#include <cstdint>

// One known shipped state of a file: the name (relative to the application
// folder), its MD5 in hexadecimal and its size. A table ends with a row of
// an empty name, an empty digest and a size with all bits set.
struct KnownFileRow {
    const char16_t* name;
    const char16_t* digest;
    uint64_t size;
};

inline constexpr KnownFileRow kKnownFileTableEnd = {u"", u"", ~uint64_t{0}};

// The table the client ships: empty. Its rows would be the digests of game
// data this project does not have, so every known-file entry whose file is
// installed stays unselected.
const KnownFileRow* DefaultKnownFileTable() noexcept;

// Whether the outside streaming client has finished fetching the game.
// While it has not, files ending in ".bik" are not patched. Asked once per
// client; the answer is kept.
class IStreamingClientProbe {
public:
    virtual bool IsDownloadComplete() = 0;

protected:
    ~IStreamingClientProbe() = default;
};

// The Linux probe: no such client runs beside this program, so the download
// always counts as complete and nothing is loaded.
IStreamingClientProbe& DefaultStreamingClientProbe() noexcept;

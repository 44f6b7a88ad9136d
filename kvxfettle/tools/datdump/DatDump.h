#pragma once
// datdump: a readable listing of one dat file, for review and for the tests'
// failure messages. It walks the file with the checker's own readers
// (DatCheck.h), so a damaged file still shows as far as it can be read, and
// decodes the reserved records with the library's codecs:
//   header fields; journal state; the directory entries (id, flags, format,
//   length, time, iteration, place); the free list or free map; the
//   reserved records decoded (iteration sets, version, extent and product
//   stamps, fix-ups, iteration log); and what datcheck finds.

#include "DatBytes.h"

#include <string>

namespace kvxdump {

struct DumpOptions {
    // Entries and free extents listed; the rest is counted.
    size_t maxListed = 1000;
};

// `journalPresent`: whether the file's journal (path + ".jrnl") exists.
std::string DumpDat(const kvxcheck::Bytes& file, bool journalPresent, const DumpOptions& options = {});
// Reads the file; false (and a message in `text`) when it cannot be read.
[[nodiscard]] bool DumpDatFile(const std::string& path, std::string& text, const DumpOptions& options = {});

} // namespace kvxdump

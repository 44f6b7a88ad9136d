#pragma once
// datcheck: the structural invariants of one dat file, checked on its bytes
// with readers of its own (not the library's), so that a writer and a reader
// that agree on a wrong layout are caught:
//  - the header: magic, structure sizes 104/32/8, an engine datpack version
//    of 111 or above, a block size that is a multiple of 4, a file size that
//    covers the prologue and is there on disk, no pending journal;
//  - the directory B-tree (DatTreeCheck.h): order, fill, depth, entries;
//  - every record's blocks or fragments inside [1024, file size), pairwise
//    disjoint, disjoint from free space and the free-map block; the free
//    totals equal the header's; no byte of the data area unaccounted for;
//  - every compressed record expands to exactly its announced length, and
//    no reserved record but 0xFFFF0006, 0xFFFF0007 and 0xFFFF0009 is
//    compressed.
// The tests call it after every phase; the `datcheck` command runs it on
// files.

#include "DatTreeCheck.h"

#include <string>
#include <vector>

namespace kvxcheck {

struct DatCheckOptions {
    // Every byte of the data area must belong to a record, free space or the
    // free-map block.
    bool requireFullCoverage = true;
    // Unused entry slots and child places must be zeros.
    bool strictUnused = true;
    // A set journal marker is reported unless this is set.
    bool allowPendingJournal = false;
};

struct DatCheckResult {
    std::vector<std::string> problems;
    TreeCheckResult tree;

    bool Clean() const { return problems.empty(); }
    std::string Text() const;
};

DatCheckResult CheckDat(const Bytes& file, const DatCheckOptions& options = {});
// Reads the file whole; a file that cannot be read is a problem.
DatCheckResult CheckDatFile(const std::string& path, const DatCheckOptions& options = {});

// The whole file's bytes; false when it cannot be read.
[[nodiscard]] bool ReadDatFile(const std::string& path, Bytes& out);

// The expansion of a compressed payload (u32 announced length, zlib stream):
// false, with `why`, unless it gives exactly the announced bytes.
[[nodiscard]] bool ExpandCompressed(const Bytes& payload, Bytes& out, std::string* why = nullptr);

} // namespace kvxcheck

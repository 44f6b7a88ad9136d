#pragma once
// datcheck: the structural invariants of one dat file, checked on its bytes
// with readers of its own (not the library's), so that a writer and a reader
// that agree on a wrong layout are caught:
//  - the header: magic, structure sizes 104/32/8, an engine datpack version
//    of 111 or above, a block size that is a multiple of 4, at most 64 KiB
//    and no larger than the data area, a file size that covers the prologue and is there
//    on disk, no pending journal;
//  - the directory B-tree (DatTreeCheck.h): order, fill, depth, entries;
//  - every record's blocks or fragments inside [1024, file size), pairwise
//    disjoint, disjoint from free space and the free-map block; the free
//    totals equal the header's; no byte of the data area unaccounted for;
//  - every compressed record expands to exactly its announced length, and
//    no reserved record but 0xFFFF0006, 0xFFFF0007 and 0xFFFF0009 is
//    compressed;
//  - every reserved record that ends with a record check (ReservedRecords.h)
//    matches it.
// Over the files of one archive (a dat "x.dat" and its extension files
// "x_aux_<n>.datx"), CheckDatFiles also reports every ordinary record (id
// below 0xFFFF0000) that more than one of them holds: an ordinary record
// lives in one file of its archive, and a second copy could hide it.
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

// The archive a file belongs to, by its name (a folder in front is kept):
// "d/x" for "d/x.dat" and "d/x_aux_<n>.datx"; empty for any other name (an
// overlay "x.dat.ovl" belongs to none: it holds copies of the archive's
// records by design).
std::string ArchiveOf(const std::string& path);

// An ordinary record that more than one file of an archive holds.
struct SharedRecord {
    std::string archive; // as ArchiveOf gives it
    uint32_t id = 0;
    std::vector<std::pair<std::string, int32_t>> holders; // file name, its copy's iteration

    std::string Text() const;
};

struct DatFilesResult {
    // Each file's own check, in the order given.
    std::vector<std::pair<std::string, DatCheckResult>> files;
    // Records held by more than one file of an archive, by archive and id.
    std::vector<SharedRecord> shared;

    bool Clean() const;
    std::string Text() const;
};
// Checks each file, then the records the files of each archive among them
// hold in common.
DatFilesResult CheckDatFiles(const std::vector<std::string>& paths, const DatCheckOptions& options = {});

// The whole file's bytes; false when it cannot be read.
[[nodiscard]] bool ReadDatFile(const std::string& path, Bytes& out);

// The expansion of a compressed payload (u32 announced length, zlib stream):
// false, with `why`, unless it gives exactly the announced bytes.
[[nodiscard]] bool ExpandCompressed(const Bytes& payload, Bytes& out, std::string* why = nullptr);

} // namespace kvxcheck

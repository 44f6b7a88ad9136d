#pragma once
// The journal file of a dat (dat path + ".jrnl"): the one reader and writer
// of its format. Little-endian, no magic, no trailer:
//
//   offset  size  field
//      0      8   u64 logical size of the dat when the journal was written
//      8    ...   one record per pending range, ascending offset:
//                   u32 length, u32 0, u64 file offset (high half 0), bytes
//
// The journal's checksum is not in the journal: it is the eexec running sum
// of every journal byte (ChecksumUpdate seeded with r = 55665, c1 = 52845,
// c2 = 22719), stored in the dat header as the journal marker, with 1 in
// place of a sum of 0 so that a pending journal never has the marker 0.

#include "corelib/ChecksumUpdate.h"
#include "kvxfettle/PendingWrites.h"

#include <cstdint>
#include <string>

namespace kvxfettle {

class Journal {
public:
    static constexpr const char* kSuffix = ".jrnl";

    static ChecksumState ChecksumSeed() { return ChecksumState{55665, 52845, 22719, 0}; }
    static uint32_t MarkerFromSum(uint32_t sum) { return sum == 0 ? 1 : sum; }

    // Creates the journal at `path` anew (whatever stood at the name, a
    // journal kept from the last commit or something planted, is removed
    // first and never written through) with the logical size and every
    // pending range, makes it durable (fsync of the file and of its folder,
    // so that its directory entry survives a power loss) and gives the
    // marker to store. kDiskErrOpen when it cannot be created;
    // kJournalErrRefused when a write or sync fails (the journal is then left
    // on disk, and must not be marked).
    [[nodiscard]] static int32_t Write(
        const std::string& path, uint64_t logicalSize, const PendingWrites& pending, uint32_t& marker);

    // Reads the journal at `path` into `pending` (which must be empty) and
    // `logicalSize`, and checks it against `marker`. kJournalErrMissing when
    // there is no journal, kJournalErrCannotOpen when it cannot be opened
    // (a link or anything but a regular file at the name is not opened),
    // kJournalErrBadJournal when the logical size is above 4 GiB, a record
    // does not fit in the journal or ends past the logical size, the records
    // do not end exactly at the journal's end, or the sum differs; on failure
    // `pending` is left empty.
    [[nodiscard]] static int32_t Read(
        const std::string& path, uint32_t marker, PendingWrites& pending, uint64_t& logicalSize);
};

} // namespace kvxfettle

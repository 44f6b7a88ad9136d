#pragma once
// The journal file of a dat (dat path + ".jrnl"): the one reader and writer
// of its format. Little-endian, no magic:
//
//   offset  size  field
//      0      8   u64 logical size of the dat when the journal was written
//      8    ...   one record per pending range, ascending offset:
//                   u32 length, u32 0, u64 file offset (high half 0), bytes
//    end-16  16   the check record: u32 0 (a record of length 0), u32 CRC-32
//                 of every byte before this record, u64 kCheckTag
//
// The marker's checksum is not in the journal: it is the eexec running sum
// of every journal byte (ChecksumUpdate seeded with r = 55665, c1 = 52845,
// c2 = 22719), stored in the dat header as the journal marker, with 1 in
// place of a sum of 0 so that a pending journal never has the marker 0.
//
// The sum is kept by about one damaged word in a few thousand, so a journal
// also carries a CRC-32, which every damaged word (every burst of 32 bits or
// less) changes. It lies in a record of length 0, which a reader of the
// format without it skips (its bytes are summed as any record's). A journal
// without the check record (written by an earlier version of this program)
// is read with the sum alone.

#include "corelib/ChecksumUpdate.h"
#include "kvxfettle/PendingWrites.h"

#include <cstdint>
#include <string>

namespace kvxfettle {

class Journal {
public:
    static constexpr const char* kSuffix = ".jrnl";
    // "JRNLCRC1" as a little-endian u64: the offset field of the check
    // record (no range's offset has a high half).
    static constexpr uint64_t kCheckTag = 0x314352434C4E524Aull;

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
    // `logicalSize`, and checks it against `marker` and its check record.
    // kJournalErrMissing when there is no journal; kJournalErrCannotOpen when
    // it cannot be opened (a link or anything but a regular file at the name
    // is not opened); kDiskErrRead when a read of it is refused or cut short
    // (the journal may be whole: that is no damage); kJournalErrBadJournal
    // when the logical size is above 4 GiB, a record does not fit in the
    // journal or ends past the logical size, the records do not end exactly
    // at the journal's end, the sum differs or the check word does not match.
    // On failure `pending` is left empty and `why` (when given) says why.
    [[nodiscard]] static int32_t Read(const std::string& path, uint32_t marker, PendingWrites& pending,
        uint64_t& logicalSize, std::string* why = nullptr);
};

} // namespace kvxfettle

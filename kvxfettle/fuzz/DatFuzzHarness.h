#pragma once
// The bodies of the dat libFuzzer targets (docs/fuzzing.md), shared with the
// test that replays their seed corpora in every build. Each takes any bytes;
// a crash, a read outside the input, an abort on a broken invariant or (under
// libFuzzer's limits) an allocation the input cannot justify is a finding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvxfuzz {

// The bytes as a compressed record payload and as a directory node body.
void FuzzRecord(const uint8_t* data, size_t size);

// The bytes as a whole dat file: opened read-only, listed, every record read;
// then opened writable for upgrade (as the dat set opens it), its free space
// checked, a new record saved (which grows a small file), the first existing
// one replaced by a longer payload, the second purged, two new records saved
// into what those freed, flushed, closed; a file that opened read-only
// before must still do so, every ordinary record no change touched that read
// whole before reads the same, a replaced record whose save failed reads as
// before or as saved, the purged one as before or not at all (not at all
// when its purge reported success), and a record reads back as saved when
// its save, the flush and the close reported success; the result is run
// through datcheck. The file never grows by more than what was written (the
// records, with the room a write keeps and the free map of a conversion),
// whatever its header claims. Then the same bytes as the one dat of an
// installation, changed through the dat set, with the same oracle.
void FuzzWholeDat(const uint8_t* data, size_t size);

// A valid small dat beside the bytes as its journal, with the marker that
// matches them: opened read-only (the journal laid over it), then writable
// (the journal replayed), every record read, one saved, free space and
// datcheck run. The dat never grows by more than the journal gives plus
// what was written.
void FuzzJournal(const uint8_t* data, size_t size);

// The dat FuzzJournal lays its journals beside (to make seeds for it).
const std::vector<uint8_t>& JournalBaseDat();

} // namespace kvxfuzz

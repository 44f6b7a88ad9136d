#pragma once
// Named points of a journaled file's commit sequence (and between the
// commits of an archive's files, and of an extension file's birth), where the
// crash tests stop a process. The hook exists only in the test
// build of the library (KVXFETTLE_FAILPOINTS defined); in the product KVXFETTLE_FAILPOINT expands to nothing.

#include <cstdint>

namespace kvxfettle {

enum class JournalFailpoint {
    BeforeJournalWrite, // the batch is in memory, and what bypasses the journal partly in the file
    AfterDirectWrite, // the last bytes that bypass the journal written, not yet synced
    AfterDirectSync, // the dat synced: the bytes that bypassed the journal durable, no journal yet
    AfterJournalSync, // journal written and durable, marker not yet set
    AfterMarkerSet, // marker durable, nothing applied yet
    AfterRangeApplied, // `count` ranges written to the dat
    AfterMarkerClear, // marker cleared, journal not yet deleted
    // A compound archive's file `count` committed, the next file (a lower
    // index; extent 0 comes last) not yet.
    BetweenArchiveFiles,
    // The birth of extension file `count` (every extent full): its file made
    // under its temporary name, nothing written into it yet;
    ExtensionFileCreated,
    // the record that did not fit elsewhere written into it and the file
    // synced, not yet renamed;
    ExtensionFileWritten,
    // renamed into place and opened as an extent of the archive, the other
    // extents not yet restamped with the new count.
    ExtensionFileAdded,
    // An overlay made at opening: whole and closed under its temporary name,
    // not yet renamed;
    OverlayMade,
    // renamed into place, not yet opened again as the archive's overlay.
    OverlayRenamed,
};

#if defined(KVXFETTLE_FAILPOINTS)
using JournalFailpointHook = void (*)(JournalFailpoint point, uint32_t count);

// Installs the hook the commit sequence calls at each failpoint (nullptr: none).
void SetJournalFailpointHook(JournalFailpointHook hook);
void JournalFailpointReached(JournalFailpoint point, uint32_t count);

#define KVXFETTLE_FAILPOINT(point, count) ::kvxfettle::JournalFailpointReached(point, count)
#else
#define KVXFETTLE_FAILPOINT(point, count) ((void)(point), (void)(count))
#endif

} // namespace kvxfettle

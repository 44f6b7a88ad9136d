#pragma once
// Open flags of a dat file: the controller's open flags (DiskConParams), of
// which the storage layers read the low bits; the others pass through them.

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kDatOpenWritable = 0x2; // the file may grow
inline constexpr uint32_t kDatOpenReadOnly = 0x4; // read access, shared with other readers
inline constexpr uint32_t kDatOpenCreate = 0x8; // create, or truncate an existing file
inline constexpr uint32_t kDatOpenAlways = 0x10; // open, creating the file when missing
inline constexpr uint32_t kDatOpenShared = 0x40; // several threads: the controller's lock is used
inline constexpr uint32_t kDatOpenTrackIterations = 0x80; // read the iteration record at open
inline constexpr uint32_t kDatOpenJournaled = 0x100; // writes go through the journal
inline constexpr uint32_t kDatOpenAnyKind = 0x200; // accept an identity that matches no dat kind
inline constexpr uint32_t kDatOpenSequentialBuild = 0x400; // skip all-zero writes, grow on demand;
                                                           // at creation no iteration record
inline constexpr uint32_t kDatOpenRepairShort = 0x800; // repair a file shorter than its header says
inline constexpr uint32_t kDatOpenWalkDirectory = 0x1000; // walk the whole directory at open
inline constexpr uint32_t kDatOpenSingleFile = 0x2000; // compound: no extension files, no overlay
inline constexpr uint32_t kDatOpenMayBeMissing = 0x4000; // compound: the dat may be missing
inline constexpr uint32_t kDatOpenNoOverlay = 0x8000; // compound: do not open an existing overlay
inline constexpr uint32_t kDatOpenMergeOverlay = 0x10000; // compound: merge the overlay at open
inline constexpr uint32_t kDatOpenCreateOverlay = 0x20000; // compound: create a missing overlay
inline constexpr uint32_t kDatOpenUpgrade = 0x40000; // upgrade a version-111 file
// Ours, never a caller's: the name is a temporary one of this library (an
// extension file or overlay before its rename, a journal). Created, whatever
// stands there is removed and the file made new (O_EXCL | O_NOFOLLOW);
// opened, a link there is not followed.
inline constexpr uint32_t kDatOpenTemporaryName = 0x1000000;
// Ours, never a caller's: a writable opening that takes its locks and makes
// every check, but writes nothing until it is completed (a pending journal
// is read as a reader reads it, a stale one left, no conversion, no overlay
// or removal): the dat set opens every dat so before it decides whether the
// set is writable. Completed (CompleteOpening), it writes what an opening
// writes; let go uncompleted, it has written nothing.
inline constexpr uint32_t kDatOpenDeferWrites = 0x2000000;

} // namespace kvxfettle

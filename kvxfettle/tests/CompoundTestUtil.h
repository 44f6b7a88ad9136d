#pragma once
// Helpers of the archive tests: archives of n files built through
// SimpleDiskController with chosen extent stamps, an extension file copied
// in from another set, compound controllers with a fixed record clock and
// numbered set GUIDs, and checks of every file an archive test changed.

#include "ControllerTestUtil.h"

#include "kvxfettle/CompoundDiskController.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvxfettle_test {

// Set GUID number n: Data1 = n, the rest zero.
GUID NumberedGuid(uint32_t n);

// One file of a built archive: its name, extent stamp (none: no record) and
// records (id -> payload length, payload from RecordPayload(id, 1, length)).
struct ArchiveFile {
    std::string name;
    std::optional<kvxfettle::ExtentStamp> stamp;
    std::vector<std::pair<uint32_t, uint32_t>> records;
    int32_t version = 112; // the engine datpack version it is created with
};
// Creates every file in `folder` (journaled, tracked: an empty iteration
// record), each with its stamp and records; iteration 1 on every record.
void BuildFiles(const std::string& folder, const std::vector<ArchiveFile>& files);
// "<base>.dat" and "<base>_aux_1.datx" ... "<base>_aux_<n-1>.datx", stamped
// {guid, k, n}; file k holds records 100k+1 ... 100k+perFile (200 bytes).
void BuildArchive(
    const std::string& folder, const std::string& base, uint32_t n, const GUID& guid, uint32_t perFile = 3);

// A compound controller whose records get kFixedTime and whose new set
// GUIDs are NumberedGuid(1000), (1001), ... (`guidCounter` counts them).
std::unique_ptr<kvxfettle::CompoundDiskController> NewCompound(uint32_t* guidCounter = nullptr);
kvxfettle::DiskConParams CompoundParams(const std::string& folder, const char* name, uint32_t flags);
// Opens the archive; the error code out (0 on success).
std::unique_ptr<kvxfettle::CompoundDiskController> OpenCompound(const std::string& folder, const char* name,
    uint32_t flags, int32_t* error = nullptr, uint32_t maximumSize = kvxfettle::DiskConParams::kNoMaximum);

// The flags of the archive tests: journaled, tracked, shared, growth.
constexpr uint32_t kArchiveFlags = kvxfettle::kDatOpenJournaled | kvxfettle::kDatOpenTrackIterations |
    kvxfettle::kDatOpenShared | kvxfettle::kDatOpenWritable;

// Creates the archive `name` in `folder` (kArchiveFlags; the identity of
// DatParams unless one is given) at the smallest maximum file size (about
// 900 KiB of records a file) with iteration 1 recorded; nullptr (and a test
// failure) when it cannot.
std::unique_ptr<kvxfettle::CompoundDiskController> CreateSmallArchive(
    const std::string& folder, const char* name, uint64_t identity = 0);
// Saves RecordPayload(id, 1, 3000) at iteration 1 for ids from `first` on
// until the archive has `files` files; the last id saved, 0 when none was
// needed (a failed save is a test failure).
uint32_t FillUntil(kvxfettle::CompoundDiskController& con, uint32_t files, uint32_t first = 1);

// Replaces the folder `to` by a copy of the files of `from`.
void CopyFolder(const std::string& from, const std::string& to);

// Saves only the entry of `id` (kSaveEntryOnly): its iteration and format.
bool EntryOnly(kvxfettle::DiskCon& con, uint32_t id, int32_t iteration, uint16_t format);

// The extent stamp stored in a file (opened on its own, read-only).
kvxfettle::ExtentStamp StampOf(const std::string& folder, const std::string& name);
// datcheck of each file, and of the records held by more than one file of
// an archive among them (but those in `mayBeShared`: right after a kill, a
// move cut between two files' commits leaves its old copy beside the new
// one until the archive's next change); the findings, empty when all are
// clean.
std::string CheckFiles(const std::string& folder, const std::vector<std::string>& names,
    const std::set<uint32_t>& mayBeShared = {});

} // namespace kvxfettle_test

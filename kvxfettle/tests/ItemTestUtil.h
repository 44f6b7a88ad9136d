#pragma once
// Helpers of the forward-item tests: the operator's item builder run through
// its command-line form, a two-file archive to apply items to, and the
// bytes of every file of a folder for before/after comparisons.

#include "CompoundTestUtil.h"

#include "kvxfettle/DatNameMaps.h"
#include "kvxfettle/IterationSet.h"

#include <map>
#include <string>
#include <vector>

namespace kvxfettle_test {

// Identity of the test archive: a "general" dat (kind 3, sub-kind 1).
constexpr uint64_t kItemDatIdentity = kGeneralIdentity;
constexpr const char* kItemDatName = "client_general.dat";
// The files of the test archive.
inline const std::vector<std::string> kItemDatFiles = {"client_general.dat", "client_general_aux_1.datx"};

// Runs tests/operator/build_items.py over `specJson` (written to
// folder/spec.json) into `folder`; the items are then <folder>/<name>.item.
void RunItemBuilder(const std::string& folder, const std::string& specJson);
// The item data the builder wrote for `name`.
Bytes BuiltItem(const std::string& folder, const std::string& name);

// Builds the archive client_general.dat (records 1, 2, 3) with
// client_general_aux_1.datx (records 101, 102, 103), iteration 1 on each,
// 200-byte payloads.
void BuildItemArchive(const std::string& folder);

// Every regular file below `folder` (relative name -> bytes).
std::map<std::string, Bytes> FolderImage(const std::string& folder);

// What the builder is asked to write (tests/operator/opcore/fwditem.py).
struct RecordSpec {
    uint32_t id = 0;
    Bytes payload;
    uint32_t format = 0;
    bool compress = false; // the builder compresses the payload and sets the flag
};
struct ItemSpec {
    std::string name;
    uint64_t identity = kItemDatIdentity;
    uint32_t handBack = 0;
    std::vector<uint32_t> first;
    std::vector<uint32_t> purge;
    std::vector<RecordSpec> records;
    int64_t keyValue = -1;
    std::string damage = "{}"; // JSON object of the builder's damage options
    bool lookaside = false;
};
std::string SpecJson(const std::vector<ItemSpec>& items, const std::vector<int64_t>& keysOf = {});
// Runs the builder over the items; name -> item data.
std::map<std::string, Bytes> BuildItems(const std::string& folder, const std::vector<ItemSpec>& items);

// The records (reserved ids aside) and iterations of an archive as a reader
// sees them.
struct LogicalRecord {
    int32_t iteration = 0;
    uint16_t format = 0;
    bool compressed = false;
    Bytes bytes; // as read (decompressed)

    friend bool operator==(const LogicalRecord&, const LogicalRecord&) = default;
};
struct LogicalDat {
    std::map<uint32_t, LogicalRecord> records;
    std::vector<int32_t> iterations;
    std::vector<kvxfettle::IterationStamp> stamps;

    friend bool operator==(const LogicalDat&, const LogicalDat&) = default;
};
// Opens the archive `name` in `folder` (writable, so a pending journal is
// replayed; or with other `flags`), reads it and closes it.
LogicalDat LogicalOf(
    const std::string& folder, const char* name = kItemDatName, uint32_t flags = kArchiveFlags);
std::string Describe(const LogicalDat& dat);
// What breaks the promise of an item's application, from `before` (the
// archive without it) to `after` (one application): a record of `now` that
// is neither its old nor its new version (absent counts as a version), or
// `iteration` recorded without every record new. Empty when it holds.
std::string OldOrNewProblems(
    const LogicalDat& now, const LogicalDat& before, const LogicalDat& after, int32_t iteration);

} // namespace kvxfettle_test

#pragma once
// Helpers of the controller tests: open parameters for a dat in a scratch
// folder, a controller with a fixed record clock, payloads made from an id,
// and the state of a file (every entry and record) for comparisons.

#include "BlockTestUtil.h"
#include "DatCheck.h"

#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/DiskConParams.h"
#include "kvxfettle/SimpleDiskController.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvxfettle_test {

// Identity of a "general" dat (kind 3, sub-kind 1).
constexpr uint64_t kGeneralIdentity = 0x0103000000000000ull;
constexpr uint32_t kFixedTime = 1000000000; // 2001-09-09 01:46:40 UTC
constexpr uint32_t kCreateFlags = kvxfettle::kDatOpenCreate | kvxfettle::kDatOpenWritable;

// Parameters of the dat `name` in `folder`: version 112 (or the given one),
// the executable's versions -1.
kvxfettle::DiskConParams DatParams(const std::string& folder, const char* name, uint32_t flags,
    int32_t engineVersion = 112, uint32_t blockSize = 0);

// A controller whose records get kFixedTime.
std::unique_ptr<kvxfettle::SimpleDiskController> NewController();

// Creates (or opens) the dat and expects success.
std::unique_ptr<kvxfettle::SimpleDiskController> CreateDat(const std::string& folder, const char* name,
    int32_t version = 112, uint32_t blockSize = 0, uint32_t extraFlags = 0);
std::unique_ptr<kvxfettle::SimpleDiskController> OpenDat(
    const std::string& folder, const char* name, uint32_t flags = kvxfettle::kDatOpenWritable);

// A dat of an install: `name` in `folder` with the given identity, version
// 112, journaled and tracked, records 1..3 (RecordPayload(id, 1, 100)) at
// iteration 1 and an empty history. Uses gtest assertions.
void CreateInstallDat(const std::string& folder, const char* name, uint64_t identity);

// `length` bytes that differ from id to id and version to version; every
// other id gets text that compresses well.
Bytes RecordPayload(uint32_t id, uint32_t version, uint32_t length);

// Saves with the given mode; the entry gets the id, format 1 and iteration.
bool Save(kvxfettle::DiskCon& con, uint32_t id, const Bytes& payload, int32_t iteration = 1,
    uint32_t mode = kvxfettle::kSaveStore, uint16_t format = 1);
// The record as the caller reads it (decompressed); nullopt when absent.
std::optional<Bytes> Load(kvxfettle::DiskCon& con, uint32_t id, uint32_t mode = 0);

// The free blocks or extents (in offset order) and the directory entries of
// the dat `name` in `folder`, as a read-only controller lists them (a file
// that does not list is a test failure).
struct DatLayout {
    std::vector<kvxfettle::BlockExtent> free;
    std::vector<kvxfettle::DirEntry> entries;
    // The entry of `id`; nullptr when there is none.
    const kvxfettle::DirEntry* Entry(uint32_t id) const;
};
DatLayout LayoutOf(const std::string& folder, const char* name = "x.dat");
// The records 1 ... lastId that read (Load) from a read-only opening of the dat.
std::map<uint32_t, Bytes> ReadRecords(const std::string& folder, uint32_t lastId, const char* name = "x.dat");

// Every entry and record of a file, as its controller sees them, with the
// free totals of the header.
struct DatState {
    std::vector<kvxfettle::DirEntry> entries;
    std::map<uint32_t, Bytes> records;
    uint64_t freeBytes = 0;
    uint64_t fileSize = 0;
};
DatState StateOf(kvxfettle::DiskCon& con);
// A readable difference of two states, empty when equal.
std::string Difference(const DatState& expected, const DatState& actual);

// Runs `body` in a child process in which no file may grow past
// `fileSizeLimit` bytes (a write past it fails, as on a full disk; the
// signal that would end the process is ignored). Returns the child's exit
// status: `body`'s result (0-255), 128 + n when a signal ended it.
int RunWithFileSizeLimit(uint64_t fileSizeLimit, const std::function<int()>& body);

} // namespace kvxfettle_test

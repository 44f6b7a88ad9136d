#include "DatFuzzHarness.h"

#include "DatCheck.h"

#include "kvxfettle/BlockFile.h"
#include "kvxfettle/CompoundDiskController.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DirNode.h"
#include "kvxfettle/Journal.h"
#include "kvxfettle/RecordEncoding.h"
#include "kvxfettle/ReservedRecords.h"
#include "kvxfettle/SimpleDiskController.h"

#include "corelib/LittleEndian.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kvxfuzz {

namespace {

using namespace kvxfettle;

constexpr const char* kDatName = "fuzz.dat";
// Inputs above this are not looked at: the seeds are a few KiB.
constexpr size_t kMaxInput = 0x100000;
// datcheck reads a file whole; a journal may legitimately grow a dat to
// 4 GiB (sparse), which is not worth reading.
constexpr uint64_t kMaxChecked = 64ull << 20;

// One scratch folder per process, removed at exit. The name is never
// destroyed, so that the exit handler can still use it.
const std::string& Folder()
{
    static const std::string* folder = [] {
        auto* name = new std::string((std::filesystem::temp_directory_path() / "kvxfuzz-XXXXXX").string());
        if (!::mkdtemp(name->data()))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return name;
    }();
    return *folder;
}

std::string DatPath()
{
    return Folder() + "/" + kDatName;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        std::abort();
}

uint64_t FileSize(const std::string& path)
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

DiskConParams Params(uint32_t flags)
{
    return DiskConParams(CoreString(kDatName),
        CoreWString(std::u16string_view(std::filesystem::path(Folder()).u16string())), 0,
        flags | kDatOpenAnyKind, 0x10000, 0, DiskConParams::kAnyVersion, DiskConParams::kAnyVersion, 0,
        GUID{}, GUID{}, CoreString("FUZZ"));
}

// The ordinary records that read whole: id -> payload as the caller reads it.
using Records = std::map<uint32_t, std::vector<uint8_t>>;

// Lists the dat and reads every record, whole and in its stored form; the
// ordinary records that read whole.
Records ReadEverything(DiskCon& con)
{
    Records records;
    std::vector<DirEntry> entries;
    if (!con.GetMembers(entries, 0))
        return records;
    for (const DirEntry& entry : entries) {
        // A listing that is whole agrees with the lookups (id 0 is never looked up).
        DirEntry found;
        if (entry.dataId != 0 &&
            (!con.GetEntry(entry.dataId, found) || found.length != entry.length ||
                found.offset != entry.offset))
            std::abort();
        RecordBuffer buffer;
        DataRequest whole(0);
        const bool read = con.LoadData(entry.dataId, buffer, nullptr, whole);
        if (read && !entry.IsCompressed() && buffer.PayloadLength() != entry.length)
            std::abort(); // a record read whole has its entry's length
        if (read && entry.dataId < kReservedIdFirst)
            records[entry.dataId].assign(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
        RecordBuffer stored;
        DataRequest raw(kLoadRaw);
        con.LoadData(entry.dataId, stored, nullptr, raw);
        con.GetUncompressedLength(entry.dataId);
    }
    return records;
}

// What a writable opening changes (PlannedChanges): id -> payload saved,
// the order of the saves before the purge and after it, the id purged (0
// for none).
using Saves = std::map<uint32_t, std::vector<uint8_t>>;
struct Changes {
    Saves saves;
    std::vector<uint32_t> order;
    uint32_t purged = 0;
    std::vector<uint32_t> after;
};
// What the opening reported done, when its flush and close did too.
struct Outcome {
    std::set<uint32_t> saved;
    bool purged = false;
};

// The record's payload as the caller reads it; nullopt when it does not
// read whole.
std::optional<std::vector<uint8_t>> ReadRecord(DiskCon& con, uint32_t id)
{
    RecordBuffer buffer;
    DataRequest whole(0);
    if (!con.LoadData(id, buffer, nullptr, whole))
        return std::nullopt;
    return std::vector<uint8_t>(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
}

// The oracle of saves into a dat: every ordinary record that read whole
// before and that no save touched reads the same after (a write never lands
// on live data); a record whose save, the flush and the close all reported
// success reads back whole; a record whose save failed reads as before or
// as saved, never neither; the purged record reads as before or is gone,
// and is gone when its purge, the flush and the close reported success.
void CheckKept(const Records& before, DiskCon& after, const Changes& changes, const Outcome& outcome)
{
    for (const auto& [id, bytes] : before) {
        const std::optional<std::vector<uint8_t>> now = ReadRecord(after, id);
        const auto save = changes.saves.find(id);
        bool kept = save == changes.saves.end() ? now == bytes : now == bytes || now == save->second;
        if (id == changes.purged)
            kept = outcome.purged ? !now.has_value() : (now == bytes || !now.has_value());
        if (!kept) {
            std::fprintf(stderr, "record 0x%08x %s after the saves\n", id, now ? "changed" : "went");
            std::abort(); // a record the saves did not touch changed or went
        }
    }
    for (const uint32_t id : outcome.saved) {
        const std::optional<std::vector<uint8_t>> now = ReadRecord(after, id);
        if (!now || *now != changes.saves.at(id)) {
            std::fprintf(stderr, "record 0x%08x reported saved does not read back\n", id);
            std::abort();
        }
    }
}

// Whether the dat at DatPath() opens read-only; its records are read into
// `records`, and `then` runs on it.
bool OpensReadOnly(uint32_t extraFlags, Records& records, const std::function<void(DiskCon&)>& then = {})
{
    SimpleDiskController con;
    DiskConParams params = Params(kDatOpenReadOnly | extraFlags);
    int32_t error = 0;
    if (!con.InitFile(params, &error))
        return false;
    records = ReadEverything(con);
    if (then)
        then(con);
    return true;
}

// The records the writable opening saves besides replacing existing ones:
// first one that grows the file (a small file has less free room than a
// write keeps), then, after the replace and the purge, two that take what
// those freed.
constexpr uint32_t kWrittenId = 0x01000F00;
constexpr uint32_t kWrittenLength = 3000;
constexpr uint32_t kAfterIds[] = {0x01000F01, 0x01000F02};
constexpr uint32_t kAfterLengths[] = {100, 1000};
// An existing record is replaced when it reads whole in at most this many
// bytes, by one kUpdateGrowth longer.
constexpr uint32_t kUpdateLimit = 0x10000;
constexpr uint32_t kUpdateGrowth = 700;
// The most the saves of one opening write.
constexpr uint64_t kMostWritten =
    kWrittenLength + kUpdateLimit + kUpdateGrowth + kAfterLengths[0] + kAfterLengths[1];

// The changes of a writable opening, in this order: a new record of
// kWrittenLength bytes (its first bytes `fill`, then zeros: a version-111
// link that points into it reads there as the end of a chain), which grows
// a small file; the first ordinary record the dat holds replaced by a
// longer payload (its old blocks freed once the new ones are written); the
// second one purged; two new records that take what was freed. A damaged
// link of the replaced or purged record that points past the old end
// names the grown space: freed, it would be handed to the last two over
// the first one.
Changes PlannedChanges(const Records& held, uint8_t fill)
{
    Changes changes;
    std::vector<uint8_t> grown(kWrittenLength, 0);
    std::fill(grown.begin(), grown.begin() + 64, fill);
    changes.saves[kWrittenId] = grown;
    changes.order.push_back(kWrittenId);
    auto ordinary = held.begin();
    if (ordinary != held.end() && ordinary->first == kWrittenId)
        ++ordinary;
    if (ordinary != held.end() && ordinary->second.size() <= kUpdateLimit) {
        changes.saves[ordinary->first].assign(
            ordinary->second.size() + kUpdateGrowth, static_cast<uint8_t>(fill ^ 0xFF));
        changes.order.push_back(ordinary->first);
    }
    if (ordinary != held.end() && ++ordinary != held.end() && changes.saves.count(ordinary->first) == 0)
        changes.purged = ordinary->first;
    for (size_t i = 0; i < std::size(kAfterIds); ++i) {
        if (held.count(kAfterIds[i]) != 0)
            continue;
        changes.saves[kAfterIds[i]].assign(kAfterLengths[i], static_cast<uint8_t>(fill + 1 + i));
        changes.after.push_back(kAfterIds[i]);
    }
    return changes;
}

// Makes the changes, flushes and closes: the ids whose save reported
// success, and whether the purge did, when the flush and close did too.
Outcome ChangeFlushClose(DiskCon& con, const Changes& changes)
{
    Outcome outcome;
    auto save = [&](uint32_t id) {
        const std::vector<uint8_t>& bytes = changes.saves.at(id);
        RecordBuffer record(static_cast<uint32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), record.Payload());
        DirEntry entry;
        entry.dataId = id;
        entry.format = 1;
        DataRequest store(kSaveStore | kSaveNoIterationGuard);
        if (con.SaveData(entry, record, store))
            outcome.saved.insert(id);
    };
    for (const uint32_t id : changes.order)
        save(id);
    if (changes.purged != 0)
        outcome.purged = con.PurgeData(changes.purged, 0);
    for (const uint32_t id : changes.after)
        save(id);
    const bool flushed = con.Flush(true);
    if (!con.CloseFile() || !flushed)
        outcome = Outcome{};
    return outcome;
}

// What a file may grow by when the records of one opening, `written`
// bytes together, are saved into it (on top of what it claims nowhere): the
// records, the free room a write keeps (50 nodes of the largest block size
// a writable file may have), for each save one growth step and a block of
// that size (each may find the room below what a write keeps), one for the
// free map, and the free map of a converted version-111 file, whose entries
// (8 bytes each) are at most its free blocks, which never number more than
// its bytes.
constexpr uint64_t kSavesPerOpening = 4;
uint64_t GrowthAllowance(uint64_t fileBytes, uint64_t written)
{
    return written + 50ull * BlockFile::kMaxBlockSize +
        kSavesPerOpening * (BlockFile::kGrowthUnit + BlockFile::kMaxBlockSize) + BlockFile::kMaxBlockSize +
        fileBytes + 0x2000;
}

// Opens the dat at DatPath() read-only and writable, as the targets say.
// A file that opens read-only before the writable opening still does after
// it: opening (and closing) never destroys a readable file. The writable
// opening grows the file, replaces a record, purges another and saves two
// more (PlannedChanges).
void OpenReadAndCheck(uint32_t extraFlags)
{
    const std::string path = DatPath();
    Records before;
    const bool readable = OpensReadOnly(extraFlags, before);
    Changes changes;
    Outcome outcome;
    {
        SimpleDiskController con;
        DiskConParams params = Params(kDatOpenWritable | extraFlags);
        int32_t error = 0;
        if (con.InitFile(params, &error)) {
            changes = PlannedChanges(ReadEverything(con), 0x5A);
            if (con.GetBlockFileHolder())
                (void)con.GetBlockFileHolder()->CheckFreeSpace();
            outcome = ChangeFlushClose(con, changes);
        }
    }
    Records after;
    if (readable &&
        !OpensReadOnly(extraFlags, after, [&](DiskCon& con) { CheckKept(before, con, changes, outcome); }))
        std::abort();
    const uint64_t size = FileSize(path);
    if (size <= kMaxChecked) {
        kvxcheck::DatCheckOptions options;
        options.requireFullCoverage = false;
        options.allowPendingJournal = true;
        (void)kvxcheck::CheckDatFile(path, options);
    }
}

// The small valid dat the journal target writes its journals for: made once
// with the library, three records of both kinds.
const std::vector<uint8_t>& BaseDat()
{
    return JournalBaseDat();
}

} // namespace

const std::vector<uint8_t>& JournalBaseDat()
{
    static const std::vector<uint8_t> bytes = [] {
        const std::string path = DatPath();
        std::filesystem::remove(path);
        {
            SimpleDiskController con;
            DiskConParams params = Params(kDatOpenCreate | kDatOpenWritable);
            params.engineVersion = static_cast<int32_t>(kDatVersion112);
            int32_t error = 0;
            if (!con.InitFile(params, &error))
                std::abort();
            for (uint32_t id = 1; id <= 3; ++id) {
                RecordBuffer buffer(100 * id);
                std::fill(buffer.bytes.begin(), buffer.bytes.end(), static_cast<uint8_t>(id));
                DirEntry entry;
                entry.dataId = 0x01000000 + id;
                entry.format = 1;
                entry.iteration = 1;
                DataRequest request(id == 2 ? kSaveCompress : kSaveStore);
                if (!con.SaveData(entry, buffer, request))
                    std::abort();
            }
            if (!con.Flush(true) || !con.CloseFile())
                std::abort();
        }
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

void FuzzRecord(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return;
    RecordBuffer source(static_cast<uint32_t>(size));
    std::copy(data, data + size, source.Payload());
    RecordBuffer target;
    if (DecompressRecord(source, target) && target.PayloadLength() != LoadLE32(source.Payload()))
        std::abort();
    if (size >= DirNode::kBodySize) {
        std::vector<uint8_t> body(data, data + DirNode::kBodySize);
        DirNode node;
        if (DirNode::Load(body.data(), node)) {
            uint32_t position = 0;
            node.Search(LoadLE32(data), position);
            if (position > node.count || !node.IsValid())
                std::abort();
            std::vector<uint8_t> again(DirNode::kBodySize);
            node.Store(again.data());
        }
    }
}

// The bytes as the one dat of an installation, saved into through the dat
// set as the patch client does (a dat whose identity names no dat kind is
// not opened by the set): the same oracle as OpenReadAndCheck.
void SaveThroughDatSet()
{
    const CoreWString folder(std::u16string_view(std::filesystem::path(Folder()).u16string()));
    auto readAll = [&](bool readOnly, Records& records, const std::function<void(DiskCon&)>& then) {
        DatSet set;
        HRESULT error = S_OK;
        if (!set.Open(folder, readOnly, kDatName))
            return false;
        std::unique_ptr<CompoundDiskController> con = set.OpenNext(error);
        if (!con)
            return false;
        records = ReadEverything(*con);
        if (then)
            then(*con);
        return true;
    };
    Records before;
    if (!readAll(true, before, {}))
        return;
    const Changes changes = PlannedChanges(before, 0xA5);
    Outcome outcome;
    {
        DatSet set;
        HRESULT error = S_OK;
        if (!set.Open(folder, false, kDatName))
            return;
        std::unique_ptr<CompoundDiskController> con = set.OpenNext(error);
        if (!con)
            return;
        outcome = ChangeFlushClose(*con, changes);
    }
    Records after;
    if (!readAll(true, after, [&](DiskCon& con) { CheckKept(before, con, changes, outcome); }))
        std::abort(); // an opening made a readable dat unreadable
}

// Removes what an earlier input left in the folder (journals, extension
// files the dat set made).
void ClearFolder()
{
    std::error_code ignored;
    for (const auto& file : std::filesystem::directory_iterator(Folder(), ignored))
        std::filesystem::remove_all(file.path(), ignored);
}

void FuzzWholeDat(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return;
    const std::string path = DatPath();
    ClearFolder();
    WriteFile(path, data, size);
    // Writable as the dat set opens every dat: a version-111 file is upgraded.
    OpenReadAndCheck(kDatOpenUpgrade);
    // A file never grows by more than what was written: whatever its header
    // claims (a file size or a block size), growth is bounded by the record.
    if (FileSize(path) > size + GrowthAllowance(size, kMostWritten))
        std::abort();
    ClearFolder();
    WriteFile(path, data, size);
    SaveThroughDatSet();
}

void FuzzJournal(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return;
    std::vector<uint8_t> dat = BaseDat();
    // A journal may grow the dat to any size up to 4 GiB; sizes far beyond
    // the dat's (sparse files of gigabytes) only make the run slow. Sizes
    // above 4 GiB must be refused, so they stay.
    if (size >= 8) {
        uint64_t logical = LoadLE64(data);
        if (logical >> 63)
            logical &= UINT32_MAX;
        if (logical <= (uint64_t{UINT32_MAX} + 1) && logical > dat.size() + kMaxChecked)
            return;
    }
    ChecksumState state = Journal::ChecksumSeed();
    ChecksumUpdate(state, data, size);
    StoreLE32(dat.data() + kDatJournalMarkerOffset, Journal::MarkerFromSum(state.sum));
    const std::string path = DatPath();
    WriteFile(path, dat.data(), dat.size());
    WriteFile(path + Journal::kSuffix, data, size);
    OpenReadAndCheck(kDatOpenJournaled);
    // File offsets are 32-bit: no replay makes a longer file. The journal
    // may grow the dat to the size it gives (and its ranges past it, the
    // journal's own bytes at most); beyond that only what was written.
    uint64_t replayed = dat.size();
    if (size >= 8) {
        uint64_t logical = LoadLE64(data);
        if (logical >> 63)
            logical &= UINT32_MAX;
        replayed = std::max<uint64_t>(replayed, std::min<uint64_t>(logical, uint64_t{UINT32_MAX} + 1));
    }
    const uint64_t grown = FileSize(path);
    if (grown > uint64_t{UINT32_MAX} + 1 ||
        grown > replayed + size + GrowthAllowance(replayed + size, kMostWritten))
        std::abort();
}

} // namespace kvxfuzz

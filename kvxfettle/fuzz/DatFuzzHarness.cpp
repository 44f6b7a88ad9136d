#include "DatFuzzHarness.h"

#include "DatCheck.h"

#include "kvxfettle/BlockFile.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/DirNode.h"
#include "kvxfettle/Journal.h"
#include "kvxfettle/RecordEncoding.h"
#include "kvxfettle/SimpleDiskController.h"

#include "corelib/LittleEndian.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Lists the dat and reads every record, whole and in its stored form.
void ReadEverything(SimpleDiskController& con)
{
    std::vector<DirEntry> entries;
    if (!con.GetMembers(entries, 0))
        return;
    for (const DirEntry& entry : entries) {
        // A listing that is whole agrees with the lookups (id 0 is never looked up).
        DirEntry found;
        if (entry.dataId != 0 &&
            (!con.GetEntry(entry.dataId, found) || found.length != entry.length ||
                found.offset != entry.offset))
            std::abort();
        RecordBuffer buffer;
        DataRequest whole(0);
        if (con.LoadData(entry.dataId, buffer, nullptr, whole) && !entry.IsCompressed() &&
            buffer.PayloadLength() != entry.length)
            std::abort(); // a record read whole has its entry's length
        RecordBuffer stored;
        DataRequest raw(kLoadRaw);
        con.LoadData(entry.dataId, stored, nullptr, raw);
        con.GetUncompressedLength(entry.dataId);
    }
}

// Whether the dat at DatPath() opens read-only; its records are read.
bool OpensReadOnly(uint32_t extraFlags)
{
    SimpleDiskController con;
    DiskConParams params = Params(kDatOpenReadOnly | extraFlags);
    int32_t error = 0;
    if (!con.InitFile(params, &error))
        return false;
    ReadEverything(con);
    return true;
}

// The record the writable opening saves: what it writes besides the file's
// own structures.
constexpr uint32_t kWrittenId = 0x01000F00;
constexpr uint32_t kWrittenLength = 3000;

// What a file may grow by when a record of `written` bytes is saved into it
// (on top of what it claims nowhere): the record, the free room a write
// keeps (50 nodes of the largest block size a writable file may have), one
// growth step, a block of that size for the record and one for the free
// map, and the free map of a converted version-111 file, whose entries (8
// bytes each) are at most its free blocks, which never number more than
// its bytes.
uint64_t GrowthAllowance(uint64_t fileBytes, uint64_t written)
{
    return written + 50ull * BlockFile::kMaxBlockSize + BlockFile::kGrowthUnit +
        2ull * BlockFile::kMaxBlockSize + fileBytes + 0x2000;
}

// Opens the dat at DatPath() read-only and writable, as the targets say.
// A file that opens read-only before the writable opening still does after
// it: opening (and closing) never destroys a readable file. The writable
// opening saves one record of kWrittenLength bytes.
void OpenReadAndCheck(uint32_t extraFlags)
{
    const std::string path = DatPath();
    const bool readable = OpensReadOnly(extraFlags);
    {
        SimpleDiskController con;
        DiskConParams params = Params(kDatOpenWritable | extraFlags);
        int32_t error = 0;
        if (con.InitFile(params, &error)) {
            ReadEverything(con);
            if (con.GetBlockFileHolder())
                (void)con.GetBlockFileHolder()->CheckFreeSpace();
            // The harness only looks for crashes and overreads, not for the verdict.
            RecordBuffer record(kWrittenLength);
            std::fill(record.bytes.begin(), record.bytes.end(), uint8_t{0x5A});
            DirEntry entry;
            entry.dataId = kWrittenId;
            entry.format = 1;
            DataRequest store(kSaveStore);
            (void)con.SaveData(entry, record, store);
            (void)con.Flush(true);
            (void)con.CloseFile(); // as above
        }
    }
    if (readable && !OpensReadOnly(extraFlags))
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

void FuzzWholeDat(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return;
    const std::string path = DatPath();
    ::unlink((path + Journal::kSuffix).c_str());
    WriteFile(path, data, size);
    // Writable as the dat set opens every dat: a version-111 file is upgraded.
    OpenReadAndCheck(kDatOpenUpgrade);
    // A file never grows by more than what was written: whatever its header
    // claims (a file size or a block size), growth is bounded by the record.
    if (FileSize(path) > size + GrowthAllowance(size, kWrittenLength))
        std::abort();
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
        grown > replayed + size + GrowthAllowance(replayed + size, kWrittenLength))
        std::abort();
}

} // namespace kvxfuzz

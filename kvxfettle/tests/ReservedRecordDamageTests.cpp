// A damaged word in one of the archive's own records (the fix-ups and the
// iterations of an overlay, each file's iteration record, extent and version
// stamps, the product stamp, the conversion record) makes the archive
// refused or leaves what it says as it was; never a record shown, hidden or
// purged, an iteration recorded or dropped, because the damaged bytes still
// decode.
//
// The archive: client_general.dat and _aux_1.datx with their records, written
// through the library (iterations recorded, a product stamp, a conversion
// record), then an overlay with a deletion mark and an entry-only change
// (too few to be stored compressed), an iteration of its own and a record.
// Every 4 bytes at every byte position of every reserved record's payload as
// it lies on disk are damaged in turn: flipped bits, and values aimed at
// what the fields hold (the other records' ids, the iterations around the
// recorded ones, -1 the deletion mark). Each damaged archive is patched (on
// a copy: opened as the dat set opens it, an item applied), opened
// read-only, writable as the dat set opens it, and writable merging its
// overlay. Oracle: an opening that succeeds shows the records (bytes,
// iteration, format, time), the iterations and the stamps of the sound
// archive (after the merge, the sound merge's); one that fails leaves every
// file as it was; a patch run that reports success leaves what the sound
// run leaves, and one that fails changes nothing a reader sees.
//
// CI damages a drawn sample of the positions of each record and of the aimed
// values (KVXFETTLE_RECORD_DAMAGE_SEED); KVXFETTLE_RECORD_DAMAGE_FULL=1
// damages every position with every value (a few minutes);
// KVXFETTLE_RECORD_DAMAGE_ONLY=<id> damages only the records of that id.

#include "CompoundTestUtil.h"
#include "ControllerTestUtil.h"
#include "ItemTestUtil.h"

#include "kvxfettle/CompoundDiskController.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/IterationLog.h"
#include "kvxfettle/RecordBuffer.h"
#include "kvxfettle/ReservedRecords.h"
#include "testsupport/Sanitized.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr const char* kBase = "client_general";
constexpr const char* kDat = "client_general.dat";
const char* const kFiles[] = {"client_general.dat", "client_general_aux_1.datx", "client_general.dat.ovl"};
constexpr uint32_t kReadOnly =
    kDatOpenReadOnly | kDatOpenJournaled | kDatOpenShared | kDatOpenTrackIterations;
constexpr GUID kProduct = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOtherProduct = {0x99999999, 0x8888, 0x7777, {8, 7, 6, 5, 4, 3, 2, 1}};
// The patch run: an item of iteration 8 that purges record 1 and writes 6.
constexpr int32_t kPatchIteration = 8;
constexpr int64_t kPatchValue = 0x5EED0F1A7C4B;

bool FullDamage()
{
    const char* full = std::getenv("KVXFETTLE_RECORD_DAMAGE_FULL");
    return full && std::string(full) == "1";
}

uint64_t DamageSeed()
{
    const char* text = std::getenv("KVXFETTLE_RECORD_DAMAGE_SEED");
    return text ? std::strtoull(text, nullptr, 0) : 1031;
}

Bytes Encoded(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions)
{
    RecordBuffer buffer;
    EXPECT_TRUE(EncodeArchiveBody(object, versions, buffer));
    return Bytes(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
}

// What an opening of the archive shows. A reserved record whose read fails
// (reported: the call returns false with the read's code) shows nothing.
struct View {
    struct Record {
        int32_t iteration = 0;
        uint16_t format = 0;
        uint32_t time = 0;
        Bytes bytes;
        friend bool operator==(const Record&, const Record&) = default;
    };
    std::map<uint32_t, Record> records;
    std::vector<int32_t> iterations;
    std::vector<IterationStamp> stamps;
    Bytes version;
    std::optional<Bytes> product; // nullopt when its read failed
    std::optional<Bytes> log; // the conversion record encoded again (empty when none)
    std::optional<std::vector<int32_t>> fileIterations[2]; // each extent's own record

    friend bool operator==(const View&, const View&) = default;
};

// Whether `seen` shows what `sound` does, where its reads did not fail.
bool Agrees(const View& seen, const View& sound)
{
    const auto agrees = [](const auto& a, const auto& b) { return !a || a == b; };
    return seen.records == sound.records && seen.iterations == sound.iterations &&
        seen.stamps == sound.stamps && seen.version == sound.version && agrees(seen.product, sound.product) &&
        agrees(seen.log, sound.log) && agrees(seen.fileIterations[0], sound.fileIterations[0]) &&
        agrees(seen.fileIterations[1], sound.fileIterations[1]);
}

std::string Describe(const View& view)
{
    std::string text;
    for (const auto& [id, r] : view.records)
        text += "record " + std::to_string(id) + " it " + std::to_string(r.iteration) + " fmt " +
            std::to_string(r.format) + " time " + std::to_string(r.time) + " " +
            std::to_string(r.bytes.size()) + " bytes\n";
    text += "iterations";
    for (const int32_t n : view.iterations)
        text += " " + std::to_string(n);
    for (const auto& files : view.fileIterations) {
        text += "; a file's:";
        if (!files)
            text += " (fails)";
        for (const int32_t n : files.value_or(std::vector<int32_t>{}))
            text += " " + std::to_string(n);
    }
    text += !view.product ? "; the product stamp fails" : "; a product stamp";
    text += !view.log       ? "; the conversion record fails\n"
        : view.log->empty() ? "; no conversion record\n"
                            : "; a conversion record\n";
    return text;
}

// Opens the archive with `flags` and reads what it shows; nullopt when it
// does not open.
std::optional<View> ViewOf(const std::string& folder, uint32_t flags, int32_t* error = nullptr)
{
    auto con = OpenCompound(folder, kDat, flags, error);
    if (!con)
        return std::nullopt;
    View view;
    std::vector<DirEntry> entries;
    EXPECT_TRUE(con->GetMembers(entries, 0));
    for (const DirEntry& entry : entries) {
        if (entry.dataId >= kReservedIdFirst)
            continue;
        View::Record record{entry.iteration, entry.format, entry.time, {}};
        const std::optional<Bytes> bytes = Load(*con, entry.dataId);
        EXPECT_TRUE(bytes.has_value()) << "record " << entry.dataId << " is listed and does not read";
        record.bytes = bytes.value_or(Bytes{});
        view.records[entry.dataId] = record;
    }
    IterationSet iterations;
    EXPECT_TRUE(con->GetIterations(iterations));
    iterations.SortUnique();
    view.iterations = iterations.Numbers();
    view.stamps = iterations.Stamps();
    GUID product{};
    switch (con->FindProductStamp(product)) {
    case RecordRead::kRead:
        view.product = Bytes(reinterpret_cast<const uint8_t*>(&product),
            reinterpret_cast<const uint8_t*>(&product) + sizeof product);
        break;
    case RecordRead::kAbsent: view.product = Bytes{}; break;
    case RecordRead::kFailed: break;
    }
    IterationLog log;
    switch (con->FindIterationLog(log)) {
    case RecordRead::kRead:
        view.log = Encoded(log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}});
        break;
    case RecordRead::kAbsent: view.log = Bytes{}; break;
    case RecordRead::kFailed: break;
    }
    VersionStamp version = con->GetVersionStamp();
    view.version = Encoded(version, {});
    EXPECT_TRUE(con->CloseFile());
    // Each extent's own iteration record, as a file opened on its own reads
    // it (an opening that cannot read it fails).
    for (int k = 0; k < 2; ++k) {
        auto file = NewController();
        DiskConParams p = DatParams(folder, kFiles[k],
            kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations | kDatOpenAnyKind,
            DiskConParams::kAnyVersion);
        int32_t rc = 0;
        if (!file->InitFile(p, &rc))
            continue;
        IterationSet own;
        EXPECT_TRUE(file->GetIterations(own));
        own.SortUnique();
        view.fileIterations[k] = own.Numbers();
        EXPECT_TRUE(file->CloseFile());
    }
    return view;
}

int FailuresSoFar()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Where a reserved record's payload lies in its file.
struct Place {
    std::string file;
    uint32_t id = 0;
    size_t at = 0;
    size_t length = 0;
};

class ReservedRecordDamage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<ScratchDir>();
        const std::string folder = s_dir->File("base");
        std::filesystem::create_directories(folder);
        BuildArchive(folder, kBase, 2, NumberedGuid(7));
        // Through the library: iterations, a record in each file, the stamps.
        {
            auto con = OpenCompound(folder, kDat, kArchiveFlags);
            ASSERT_NE(con, nullptr);
            // Recorded in each file's own record too.
            ASSERT_TRUE(con->RecordIteration(5, nullptr));
            ASSERT_TRUE(con->RecordIteration(6, nullptr));
            ASSERT_TRUE(Save(*con, 4, RecordPayload(4, 6, 300), 6));
            ASSERT_TRUE(Save(*con, 104, RecordPayload(104, 6, 300), 6));
            IterationLog log;
            log.productStamp = kProduct;
            ASSERT_TRUE(con->GetHeaderStamp(log.headerStamp.data()));
            log.versionStamp = con->GetVersionStamp();
            log.iterations.AddIteration(3, 0x1003);
            log.fixups.Entries()[2] = Fixup{Fixup::kDeleted, 0, 0};
            ASSERT_TRUE(con->WriteIterationLog(log));
            ASSERT_TRUE(con->WriteProductStamp(kOtherProduct));
            ASSERT_TRUE(con->WriteVersionStamp());
            ASSERT_TRUE(con->Flush(true));
            ASSERT_TRUE(con->CloseFile());
        }
        // The overlay: a deletion mark in each file, an entry-only change,
        // an iteration of its own, a record of its own.
        {
            auto con = OpenCompound(folder, kDat, kArchiveFlags | kDatOpenCreateOverlay);
            ASSERT_NE(con, nullptr);
            ASSERT_TRUE(con->HasOverlay());
            // Two fix-ups: their record is too small to be stored compressed.
            ASSERT_TRUE(con->PurgeData(102, 0));
            ASSERT_TRUE(EntryOnly(*con, 3, 7, 5));
            ASSERT_TRUE(Save(*con, 5, RecordPayload(5, 7, 200), 7));
            ASSERT_TRUE(con->AddIteration(7, nullptr));
            ASSERT_TRUE(con->Flush(true));
            ASSERT_TRUE(con->CloseFile());
        }
        s_sound = ViewOf(folder, kReadOnly);
        ASSERT_TRUE(s_sound.has_value());
        ASSERT_FALSE(s_sound->records.contains(102));
        ASSERT_EQ(s_sound->records.at(3).iteration, 7);
        // What a merge makes of the sound archive.
        const std::string merged = s_dir->File("merged");
        CopyFolder(folder, merged);
        s_merged = ViewOf(merged, DatSet::kOpenFlags | kDatOpenMergeOverlay);
        ASSERT_TRUE(s_merged.has_value());
        std::filesystem::remove_all(merged);
        // What the patch run makes of the sound archive.
        ItemSpec item;
        item.name = "patch";
        item.keyValue = kPatchValue;
        item.purge = {1};
        item.records = {{6, RecordPayload(6, kPatchIteration, 300), 1}};
        s_item = new Bytes(BuildItems(s_dir->File("items"), {item}).at("patch"));
        const std::string patched = s_dir->File("patched");
        CopyFolder(folder, patched);
        ASSERT_EQ(Patch(patched), S_OK);
        s_patched = ViewOf(patched, kReadOnly);
        ASSERT_TRUE(s_patched.has_value());
        ASSERT_FALSE(s_patched->records.contains(1));
        ASSERT_TRUE(s_patched->records.contains(6));
        std::filesystem::remove_all(patched);
    }

    static void TearDownTestSuite()
    {
        s_dir.reset();
        delete s_item;
        s_item = nullptr;
    }

    // The patch run on the archive in `folder`: opened as the dat set opens
    // it, the item applied, closed. E_FAIL when it does not open.
    static HRESULT Patch(const std::string& folder)
    {
        auto con = OpenCompound(folder, kDat, DatSet::kOpenFlags);
        if (!con)
            return E_FAIL;
        Bytes data = *s_item;
        const HRESULT hr = ApplyItem({static_cast<int64_t>(kGeneralIdentity), kPatchIteration}, data,
            kPatchValue, *con, nullptr, nullptr);
        const bool closed = con->CloseFile();
        return SUCCEEDED(hr) && !closed ? E_FAIL : hr;
    }

    static std::string Base() { return s_dir->File("base"); }

    // Every reserved record of every file, found by its raw bytes.
    static std::vector<Place> Places()
    {
        std::vector<Place> places;
        for (const char* name : kFiles) {
            auto con = OpenDat(Base(), name, kDatOpenReadOnly | kDatOpenJournaled | kDatOpenAnyKind);
            EXPECT_NE(con, nullptr) << name;
            if (!con)
                continue;
            const Bytes file = ReadAll(Base() + "/" + name);
            for (uint32_t id = kReservedIdFirst; id <= kReservedIdLast; ++id) {
                RecordBuffer buffer;
                DirEntry entry;
                DataRequest raw(kLoadRaw);
                if (!con->LoadData(id, buffer, &entry, raw))
                    continue;
                const Bytes payload(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
                // In the record's first piece, where its entry places it.
                const auto from = file.begin() + std::min<size_t>(entry.offset, file.size());
                const auto found = std::search(from, file.end(), payload.begin(), payload.end());
                EXPECT_NE(found, file.end()) << name << " record " << std::hex << id;
                if (found == file.end())
                    continue;
                places.push_back({name, id, static_cast<size_t>(found - file.begin()), payload.size()});
            }
            EXPECT_TRUE(con->CloseFile());
        }
        return places;
    }

    // One damaged archive: the oracle; true when any opening took it.
    bool TryDamaged(const std::string& file, size_t at, uint32_t value, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::string folder = m_cases.Path().string() + "/case";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const char* name : kFiles)
            std::filesystem::copy_file(Base() + "/" + name, folder + "/" + name);
        Bytes damaged = ReadAll(folder + "/" + file);
        PutLe32(damaged, at, value);
        WriteAll(folder + "/" + file, damaged);
        const auto before = FolderImage(folder);

        bool taken = false;
        {
            // The patch run, on a copy: success only with the sound run's
            // result (as the dat set opens the archive, and read-only where
            // it opened read-only before: a record the patch's opening does
            // not read, the overlay's iterations, may keep it from that);
            // a refusal leaves the archive as it reads.
            const std::string copy = m_cases.Path().string() + "/patch";
            std::filesystem::remove_all(copy);
            CopyFolder(folder, copy);
            const auto readBefore = ViewOf(copy, kReadOnly);
            const HRESULT hr = Patch(copy);
            const auto seen = ViewOf(copy, kReadOnly);
            if (SUCCEEDED(hr)) {
                taken = true;
                const auto patched = ViewOf(copy, DatSet::kOpenFlags);
                EXPECT_TRUE(patched && Agrees(*patched, *s_patched))
                    << "the patch run reported success, and the archive shows\n"
                    << (patched ? Describe(*patched) : "(it does not open)\n") << "the sound run's\n"
                    << Describe(*s_patched);
                EXPECT_TRUE(!readBefore || (seen && Agrees(*seen, *s_patched)))
                    << "the patch run reported success, and the archive shows read-only\n"
                    << (seen ? Describe(*seen) : "(it does not open)\n") << "the sound run's\n"
                    << Describe(*s_patched);
            } else if (readBefore) {
                EXPECT_TRUE(seen && *seen == *readBefore)
                    << "a refused patch run changed what the archive shows";
            }
        }
        if (const auto seen = ViewOf(folder, kReadOnly)) {
            taken = true;
            EXPECT_TRUE(Agrees(*seen, *s_sound)) << "read-only, the damaged archive shows\n"
                                                 << Describe(*seen) << "the sound one\n"
                                                 << Describe(*s_sound);
        }
        EXPECT_TRUE(FolderImage(folder) == before) << "a read-only opening wrote";
        for (const bool merge : {false, true}) {
            const auto seen = ViewOf(folder, DatSet::kOpenFlags | (merge ? kDatOpenMergeOverlay : 0u));
            const View& sound = merge ? *s_merged : *s_sound;
            if (seen) {
                taken = true;
                EXPECT_TRUE(Agrees(*seen, sound))
                    << (merge ? "merged" : "writable") << ", the damaged archive shows\n"
                    << Describe(*seen) << "the sound one\n"
                    << Describe(sound);
                if (merge)
                    break; // the overlay is merged: the files changed for good
            } else {
                EXPECT_TRUE(FolderImage(folder) == before) << "a refused opening wrote";
            }
        }
        return taken;
    }

    testsupport::ScratchFolder m_cases{"kvxfettle-record-damage",
        testsupport::OtherFileSystem().value_or(std::filesystem::temp_directory_path())};
    static std::unique_ptr<ScratchDir> s_dir;
    static std::optional<View> s_sound;
    static std::optional<View> s_merged;
    static std::optional<View> s_patched;
    static Bytes* s_item;
};

std::unique_ptr<ScratchDir> ReservedRecordDamage::s_dir;
std::optional<View> ReservedRecordDamage::s_sound;
std::optional<View> ReservedRecordDamage::s_merged;
std::optional<View> ReservedRecordDamage::s_patched;
Bytes* ReservedRecordDamage::s_item = nullptr;

TEST_F(ReservedRecordDamage, ADamagedWordInAnArchivesOwnRecordRefusesItOrChangesNothing)
{
    const std::vector<Place> places = Places();
    std::set<std::pair<std::string, uint32_t>> kinds;
    for (const Place& place : places)
        kinds.insert({place.file, place.id});
    // The fix-ups and iterations of the overlay, each file's iteration
    // record and extent stamp, the product stamp and the conversion record.
    for (const auto& expected : std::vector<std::pair<std::string, uint32_t>>{{kFiles[2], kFixupRecordId},
             {kFiles[2], kOverlayIterationsId}, {kFiles[0], kIterationRecordId},
             {kFiles[1], kIterationRecordId}, {kFiles[0], kExtentStampId}, {kFiles[1], kExtentStampId},
             {kFiles[0], kProductStampId}, {kFiles[0], kIterationLogId}, {kFiles[0], kVersionStampId}})
        EXPECT_TRUE(kinds.contains(expected))
            << expected.first << " has no record " << std::hex << expected.second;

    // Values aimed at the fields: ids of the archive's records, iterations
    // around those recorded, the deletion mark.
    const std::vector<uint32_t> aimed = {1, 2, 3, 4, 5, 101, 102, 103, 104, 0, 6, 7, 8, 0xFFFFFFFFu};
    std::mt19937_64 random(DamageSeed());
    size_t cases = 0;
    size_t taken = 0;
    size_t broken = 0;
    std::string changed;
    std::printf("[ record damage ] seed %llu%s\n", static_cast<unsigned long long>(DamageSeed()),
        FullDamage() ? " (every position)" : "");
    for (const Place& place : places) {
        std::printf("[ record damage ] %s record 0x%08x: %zu bytes at %zu\n", place.file.c_str(), place.id,
            place.length, place.at);
        if (const char* only = std::getenv("KVXFETTLE_RECORD_DAMAGE_ONLY");
            only && std::strtoul(only, nullptr, 0) != place.id)
            continue;
        if (place.length < 4)
            continue;
        std::vector<size_t> positions;
        for (size_t p = 0; p + 4 <= place.length; ++p)
            positions.push_back(p);
        // In CI: a few positions of each record (more of the fix-ups).
        const size_t drawn = (place.id == kFixupRecordId ? 4 : 2) / (testsupport::kAddressSanitized ? 2 : 1);
        if (!FullDamage() && positions.size() > drawn) {
            std::shuffle(positions.begin(), positions.end(), random);
            positions.resize(drawn);
        }
        const Bytes file = ReadAll(Base() + "/" + place.file);
        for (const size_t p : positions) {
            const size_t at = place.at + p;
            const uint32_t sound = Le32(file, at);
            std::vector<uint32_t> values = {sound ^ 1u, sound ^ 0x100u, sound ^ 0x80000000u};
            for (const uint32_t v : aimed) {
                if (FullDamage() || random() % 3 == 0)
                    values.push_back(v);
            }
            for (const uint32_t value : values) {
                if (value == sound)
                    continue;
                char what[160];
                std::snprintf(what, sizeof what, "%s record 0x%08x: byte %zu of %zu = 0x%08x",
                    place.file.c_str(), place.id, p, place.length, value);
                ++cases;
                const int failures = FailuresSoFar();
                if (TryDamaged(place.file, at, value, what))
                    ++taken;
                if (FailuresSoFar() != failures) {
                    ++broken;
                    if (changed.size() < 4000)
                        changed += std::string("\n  ") + what;
                }
                if (HasFatalFailure())
                    return;
            }
        }
    }
    std::printf("[ record damage ] %zu records, %zu damaged archives, %zu opened by some opening, %zu "
                "broke the oracle:%s\n",
        places.size(), cases, taken, broken, changed.empty() ? " none" : changed.c_str());
}

// The archive's own records as an earlier version wrote them (without the
// record check): every opening shows what it shows with the check.
TEST_F(ReservedRecordDamage, RecordsWithoutTheirCheckReadAsBefore)
{
    const std::string folder = (m_cases.Path() / "earlier").string();
    std::filesystem::create_directories(folder);
    for (const char* name : kFiles)
        std::filesystem::copy_file(Base() + "/" + name, folder + "/" + name);
    size_t stripped = 0;
    for (const char* name : kFiles) {
        auto con = OpenDat(folder, name, kDatOpenWritable | kDatOpenJournaled | kDatOpenAnyKind);
        ASSERT_NE(con, nullptr) << name;
        for (uint32_t id = kReservedIdFirst; id <= kReservedIdLast; ++id) {
            RecordBuffer buffer;
            DirEntry entry;
            DataRequest plain(0);
            if (!con->LoadData(id, buffer, &entry, plain)) {
                ASSERT_EQ(con->GetLastError(), kDiskOk) << name << " record " << std::hex << id;
                continue;
            }
            const uint32_t length = buffer.PayloadLength();
            ASSERT_GE(length, kRecordCheckSize);
            ASSERT_EQ(
                Le32(Bytes(buffer.Payload() + length - 4, buffer.Payload() + length), 0), kRecordCheckTag)
                << name << " record " << std::hex << id << " is written without its check";
            buffer.SetPayloadLength(length - kRecordCheckSize);
            DataRequest store(kSaveStore);
            ASSERT_TRUE(con->SaveData(entry, buffer, store)) << name << " record " << std::hex << id;
            ++stripped;
        }
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    EXPECT_GE(stripped, 11u);
    const auto readOnly = ViewOf(folder, kReadOnly);
    ASSERT_TRUE(readOnly.has_value());
    EXPECT_TRUE(*readOnly == *s_sound) << Describe(*readOnly) << "with the check\n" << Describe(*s_sound);
    const auto writable = ViewOf(folder, DatSet::kOpenFlags);
    ASSERT_TRUE(writable.has_value());
    EXPECT_TRUE(*writable == *s_sound) << Describe(*writable) << "with the check\n" << Describe(*s_sound);
    const std::string copy = (m_cases.Path() / "earlier-patched").string();
    CopyFolder(folder, copy);
    ASSERT_EQ(Patch(copy), S_OK);
    const auto patched = ViewOf(copy, kReadOnly);
    ASSERT_TRUE(patched.has_value());
    EXPECT_TRUE(*patched == *s_patched) << Describe(*patched) << "with the check\n" << Describe(*s_patched);
    const auto merged = ViewOf(folder, DatSet::kOpenFlags | kDatOpenMergeOverlay);
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE(*merged == *s_merged) << Describe(*merged) << "with the check\n" << Describe(*s_merged);
}

} // namespace

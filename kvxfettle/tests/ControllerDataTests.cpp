// Reading, writing and deleting records through SimpleDiskController: the
// request modes and options, the iteration guard, the refusals, the record
// properties and the controller's own records.

#include "ControllerTestUtil.h"

#include "kvxfettle/BlockFile.h"
#include "kvxfettle/DatDirectory.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/RecordEncoding.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Runs record save, load and delete tests against a disk controller, once per file variant, with
// each test getting a fresh scratch file from SetUp. Records are saved either through the SaveWith
// helper or by filling a DirEntry, a RecordBuffer and a DataRequest by hand. They are then read
// back through Load and the GetData* getters, so each check depends on both sides agreeing.
// Several tests finish with CheckFile, which flushes before running the file checker, so the
// file's structure is verified after the data checks. Two tests close the controller and reopen
// the file to confirm that iteration sets and reserved records persist.
constexpr uint32_t kId = 0x01000010;

// Fixture run once for each variant value in the instantiation at the end; gtest builds a new
// instance per test, so no record saved in one test is seen by another.
class ControllerData : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        // Variant 111 with small blocks, so that records are chains of many
        // blocks; variant 112 with fragments.
        con = CreateDat(dir.File(""), "a.dat", GetParam(), GetParam() == 111 ? 64 : 0);
    }

    // Fetches the directory entry for id. A missing id fails the calling test through EXPECT_TRUE
    // but still returns a default entry, so the caller's field checks then fail too instead of
    // crashing.
    DirEntry EntryOf(uint32_t id)
    {
        DirEntry entry;
        EXPECT_TRUE(con->GetEntry(id, entry)) << id;
        return entry;
    }

    // Saves and returns the entry the controller hands back.
    bool SaveWith(uint32_t id, const Bytes& payload, int32_t iteration, uint32_t mode,
        DirEntry* out = nullptr, uint32_t time = 0)
    {
        // Format is always 3 through this helper, which is why SaveModes expects GetDataFormat to
        // report 3.
        DirEntry entry;
        entry.dataId = id;
        entry.format = 3;
        entry.iteration = iteration;
        // Time 0, the default, lets the controller pick the time: SaveModes expects kFixedTime
        // back, while RefusalsAndTime shows a nonzero time is kept as given.
        entry.time = time;
        RecordBuffer buffer = BufferOf(payload);
        DataRequest request(mode);
        const bool ok = con->SaveData(entry, buffer, request);
        // Copied after SaveData, even on failure, so the caller sees fields the controller filled
        // in, such as the time and the compressed flag.
        if (out)
            *out = entry;
        return ok;
    }

    // ASSERT inside a void helper only returns from the helper; the checker runs only after a
    // successful Flush(true), so it reads what the controller wrote.
    void CheckFile()
    {
        ASSERT_TRUE(con->Flush(true));
        const DatCheckResult check = CheckDatFile(dir.File("a.dat"));
        EXPECT_TRUE(check.Clean()) << check.Text();
    }

    // Declared before con, so con is destroyed first and the controller closes while its directory
    // still exists.
    ScratchDir dir;
    std::unique_ptr<SimpleDiskController> con;
};

// Each case first stores a record at iteration 'stored', then saves a second payload at 'incoming'
// with the case's options, and checks which payload and iteration survive.
TEST_P(ControllerData, IterationGuard)
{
    struct Case {
        uint32_t id;
        int32_t stored;
        int32_t incoming;
        uint32_t options;
        bool overwritten;
    };
    // Reserved ids keep the same guard, except the version and extent stamps, which these cases
    // show are written even from an older iteration.
    const Case cases[] = {
        {kId, 7, 5, 0, false}, // an older patch does not take the record back
        {kId, 7, 5, kSaveNoIterationGuard, true},
        {kId, 7, 0, 0, true}, // iteration 0 always writes
        {kId, 7, 7, 0, true},
        {kId, 7, 9, 0, true},
        {kIterationLogId, 7, 5, 0, false},
        {kIterationLogId, 7, 5, kSaveNoIterationGuard, true},
        {kFixupRecordId, 7, 5, 0, false},
        {kOverlayIterationsId, 7, 5, 0, false},
        {kVersionStampId, 7, 5, 0, true}, // no iteration data: always written
        {kExtentStampId, 7, 5, 0, true},
    };
    // Running counter passed to RecordPayload and bumped twice per case, so the two saves in one
    // case use distinct arguments.
    uint32_t version = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(
            ::testing::Message() << std::hex << c.id << std::dec << " " << c.stored << " <- " << c.incoming);
        const Bytes first = RecordPayload(c.id, ++version, 200);
        const Bytes second = RecordPayload(c.id, ++version, 300);
        // The guard is off here because kId is reused: the previous case left it at iteration 9,
        // so a guarded save at 7 would be skipped.
        ASSERT_TRUE(SaveWith(c.id, first, c.stored, kSaveStore | kSaveNoIterationGuard));
        EXPECT_TRUE(SaveWith(c.id, second, c.incoming, kSaveStore | c.options));
        // A save skipped by the guard is not an error: it returns true and the last error stays 0,
        // e.g. stored 7 and incoming 5 keep the first payload at iteration 7.
        EXPECT_EQ(con->GetLastError(), 0);
        EXPECT_EQ(Load(*con, c.id), c.overwritten ? second : first);
        EXPECT_EQ(con->GetDataIteration(c.id), c.overwritten ? c.incoming : c.stored);
    }
    CheckFile();
}

TEST_P(ControllerData, SaveModes)
{
    const Bytes text = RecordPayload(2, 0, 5000); // even ids: text
    const Bytes noise = RecordPayload(1, 0, 5000); // odd ids: random
    // packed is the compressed form of text and is the input for the modes that take bytes that
    // are already compressed.
    RecordBuffer compressed;
    ASSERT_TRUE(CompressRecord(BufferOf(text), compressed));
    const Bytes packed = PayloadOf(compressed);

    struct Case {
        const char* name;
        Bytes payload;
        uint32_t mode;
        bool ok;
        bool storedCompressed;
        Bytes loaded; // what a plain load gives
    };
    const Case cases[] = {
        {"store", text, kSaveStore, true, false, text},
        {"compress text", text, kSaveCompress, true, true, text},
        {"compress noise", noise, kSaveCompress, true, false, noise},
        // 17 zero bytes deflate to 11: kept as they are, so the write succeeds.
        {"compress tiny", Bytes(17, 0), kSaveCompress, true, false, Bytes(17, 0)},
        {"compressed", packed, kSaveCompressed, true, true, text},
        {"compressed 12 bytes", Bytes(12, 1), kSaveCompressed, false, false, {}},
        {"compressed 12 bytes unchecked", Bytes(12, 1), kSaveCompressed | kSaveNoCompressedCheck, true, true,
            {}},
        {"compressed, length below stored", Bytes{4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
            kSaveCompressed, false, false, {}},
        {"decompress", packed, kSaveDecompress, true, false, text},
        {"decompress garbage", noise, kSaveDecompress, false, false, {}},
        {"mode 0", text, 0, false, false, {}},
        {"mode 7", text, 7, false, false, {}},
    };
    // Incremented before each save, so case n uses id 0x100 + n. The checks after the loop rely on
    // 0x102 being "compress text" and 0x107 being "compressed 12 bytes unchecked".
    uint32_t id = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        DirEntry entry;
        EXPECT_EQ(SaveWith(id, c.payload, 1, c.mode, &entry), c.ok);
        // A refused save must create no record and set no last error.
        if (!c.ok) {
            EXPECT_EQ(con->GetDataLength(id), -1);
            EXPECT_EQ(con->GetLastError(), 0);
            continue;
        }
        // IsDataCompressed reports 1 or 0 and must agree with the flag in the entry that SaveWith
        // hands back.
        EXPECT_EQ(con->IsDataCompressed(id), c.storedCompressed ? 1u : 0u);
        EXPECT_EQ(entry.IsCompressed(), c.storedCompressed);
        // Every case saves with time 0, and the controller puts kFixedTime both in the returned
        // entry and in the directory.
        EXPECT_EQ(entry.time, kFixedTime);
        EXPECT_EQ(con->GetDataTime(id), kFixedTime);
        EXPECT_EQ(con->GetDataFormat(id), 3u);
        // Cases with no expected load skip the content check; the unchecked 12-byte record is
        // loaded after the loop.
        if (!c.loaded.empty()) {
            EXPECT_EQ(Load(*con, id), c.loaded);
            EXPECT_EQ(con->GetUncompressedLength(id), static_cast<int32_t>(c.loaded.size()));
        }
    }
    // The stored length of the "compress text" record is its compressed size, not the 5000 text
    // bytes.
    EXPECT_EQ(con->GetDataLength(0x102), static_cast<int32_t>(packed.size()));
    // The raw load gives the stored (compressed) form.
    EXPECT_EQ(Load(*con, 0x102, kLoadRaw), packed);
    // A damaged compressed record fails to load with a read error.
    EXPECT_FALSE(Load(*con, 0x107).has_value());
    EXPECT_EQ(con->GetLastError(), kDiskErrRead);
    // Maximum 0 removes a record whatever its iteration (see PurgeAndZeroFilled), so the damaged
    // record is gone before the file check.
    ASSERT_TRUE(con->PurgeData(0x107, 0));
    CheckFile();
}

TEST_P(ControllerData, RefusalsAndTime)
{
    // Built by hand because SaveWith always sets format 3, and format 0 must be tried here.
    DirEntry entry;
    entry.dataId = 0;
    entry.format = 1;
    RecordBuffer buffer = BufferOf({1, 2});
    DataRequest store(kSaveStore);
    EXPECT_FALSE(con->SaveData(entry, buffer, store)); // id 0
    entry.dataId = kId;
    entry.format = 0;
    EXPECT_FALSE(con->SaveData(entry, buffer, store)); // format 0
    EXPECT_EQ(con->GetLastError(), 0);
    // Neither refused save created the record.
    EXPECT_EQ(con->GetDataLength(kId), -1);

    DirEntry saved;
    ASSERT_TRUE(SaveWith(kId, {1}, 1, kSaveStore, &saved, 12345));
    EXPECT_EQ(con->GetDataTime(kId), 12345u);
    // The clock replacement lasts for the rest of this test; the next save passes time 0, so 777
    // comes from the clock.
    con->SetRecordClock([] { return 777u; });
    ASSERT_TRUE(SaveWith(kId, {1}, 1, kSaveStore, &saved));
    EXPECT_EQ(con->GetDataTime(kId), 777u);
}

// kSaveEntryOnly rewrites an existing record's format, iteration and time and ignores the buffer.
// kSaveInPlace writes bytes at the request offset only when the id exists and the entry's
// iteration matches the stored one.
TEST_P(ControllerData, EntryOnlyAndInPlace)
{
    const Bytes payload = RecordPayload(kId, 0, 1000);
    ASSERT_TRUE(SaveWith(kId, payload, 4, kSaveStore));

    // Mode 5 changes time, iteration and format and keeps the bytes.
    DirEntry entry;
    entry.dataId = kId;
    entry.format = 9;
    entry.iteration = 6;
    entry.time = 5;
    RecordBuffer ignored = BufferOf({1, 2, 3});
    DataRequest entryOnly(kSaveEntryOnly);
    ASSERT_TRUE(con->SaveData(entry, ignored, entryOnly));
    EXPECT_EQ(Load(*con, kId), payload);
    EXPECT_EQ(con->GetDataFormat(kId), 9u);
    EXPECT_EQ(con->GetDataIteration(kId), 6);
    EXPECT_EQ(con->GetDataTime(kId), 5u);
    // The length comes from the stored 1000-byte record, not from the three ignored bytes.
    EXPECT_EQ(entry.length, payload.size());
    // A new id is stored as in mode 1.
    ASSERT_TRUE(SaveWith(kId + 1, {7, 8, 9}, 1, kSaveEntryOnly));
    EXPECT_EQ(Load(*con, kId + 1), (Bytes{7, 8, 9}));

    // Mode 6: in place when the iterations agree, nothing otherwise.
    Bytes model = payload;
    const Bytes patch = {0xEE, 0xEF, 0xF0, 0xF1, 0xF2};
    std::copy(patch.begin(), patch.end(), model.begin() + 70);
    // Reset so that only id, format and iteration are set for the in-place saves.
    entry = DirEntry{};
    entry.dataId = kId;
    entry.format = 9;
    entry.iteration = 5;
    RecordBuffer bytes = BufferOf(patch);
    // The second argument is the byte offset in the record where the patch goes.
    DataRequest inPlace(kSaveInPlace, 70);
    // Iteration 5 differs from the 6 set by the entry-only save, so nothing is written and the
    // call fails.
    EXPECT_FALSE(con->SaveData(entry, bytes, inPlace));
    EXPECT_EQ(Load(*con, kId), payload);
    entry.iteration = 6;
    ASSERT_TRUE(con->SaveData(entry, bytes, inPlace));
    EXPECT_EQ(Load(*con, kId), model);
    entry.dataId = kId + 50;
    EXPECT_FALSE(con->SaveData(entry, bytes, inPlace)); // absent
    CheckFile();
}

// A file full for ordinary records (at the archives' smallest maximum) and
// one with room, the same saves on each: an older iteration is skipped and
// reported done (the guard comes before the room), option 0x10 still needs
// room, an entry-only change of a stored record needs none, an entry-only
// save of a new id marked compressed is stored readable, and a refused save
// changes nothing.
TEST_P(ControllerData, AFullFileFollowsTheRulesOfAFileWithRoom)
{
    DiskConParams params =
        DatParams(dir.File(""), "full.dat", kCreateFlags, GetParam(), GetParam() == 111 ? 64 : 0);
    // The maximum is the reserved room plus one growth unit, which makes full.dat fill after a
    // limited number of 3000-byte saves.
    params.maximumSize = BlockFile::kReservedRoom + BlockFile::kGrowthUnit;
    auto full = NewController();
    ASSERT_TRUE(full->InitFile(params, nullptr));
    constexpr uint32_t kRollback = kId + 1;
    constexpr uint32_t kNew = kId + 2;
    // Both files get the same two records at iteration 7 before full.dat is filled, so every case
    // starts from the same records on each.
    for (SimpleDiskController* file : {full.get(), con.get()}) {
        for (const uint32_t id : {kId, kRollback}) {
            DirEntry entry;
            entry.dataId = id;
            entry.format = 3;
            entry.iteration = 7;
            RecordBuffer buffer = BufferOf(RecordPayload(id, 7, 3000));
            DataRequest request(kSaveStore);
            ASSERT_TRUE(file->SaveData(entry, buffer, request));
        }
    }
    // Saves fresh ids from 1000 until one fails. The assertion stops the test if the save at id
    // 2000 still succeeds, and the failing save must leave kDiskErrWrite.
    for (uint32_t id = 1000; Save(*full, id, RecordPayload(id, 1, 3000)); ++id)
        ASSERT_LT(id, 2000u) << "the file never fills";
    ASSERT_EQ(full->GetLastError(), kDiskErrWrite);

    // savedFull and savedRoom are SaveData's results, readFull and readRoom are plain loads
    // (nullopt for an absent record), and the iteration fields are GetDataIteration results (0 for
    // an absent id).
    struct Case {
        const char* what;
        uint32_t id;
        Bytes payload;
        int32_t iteration;
        uint32_t mode;
        uint16_t flags;
        bool savedFull, savedRoom;
        int32_t errorFull; // the full file's last error
        std::optional<Bytes> readFull, readRoom;
        int32_t iterationFull, iterationRoom;
    };
    const Bytes kept = RecordPayload(kId, 7, 3000);
    const Bytes rolledBack = RecordPayload(kRollback, 5, 3000);
    const Bytes plain = RecordPayload(kNew, 5, 3000);
    // Cases share state in order. The entry-only save at 9 raises kId from 7 to 9, so the later
    // kId cases expect 9. The entry-only save at 8 returns true yet leaves 9.
    const Case cases[] = {
        {"an older iteration", kId, RecordPayload(kId, 5, 3000), 5, kSaveStore, 0, true, true, kDiskOk, kept,
            kept, 7, 7},
        {"an older iteration with option 0x10", kRollback, rolledBack, 5, kSaveStore | kSaveNoIterationGuard,
            0, false, true, kDiskErrWrite, RecordPayload(kRollback, 7, 3000), rolledBack, 7, 5},
        {"entry only", kId, {}, 9, kSaveEntryOnly, 0, true, true, kDiskOk, kept, kept, 9, 9},
        {"entry only, an older iteration", kId, {}, 8, kSaveEntryOnly, 0, true, true, kDiskOk, kept, kept, 9,
            9},
        {"entry only, a new id marked compressed", kNew, plain, 5, kSaveEntryOnly, DirEntry::kCompressedFlag,
            false, true, kDiskErrWrite, std::nullopt, plain, 0, 5},
        {"a compressed payload too short", kId, Bytes(12, 1), 10, kSaveCompressed, 0, false, false, kDiskOk,
            kept, kept, 9, 9},
        {"mode 0", kId, Bytes(12, 1), 10, 0, 0, false, false, kDiskOk, kept, kept, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool isFull : {true, false}) {
            SCOPED_TRACE(isFull ? "full" : "room");
            SimpleDiskController& file = isFull ? *full : *con;
            DirEntry entry;
            entry.dataId = c.id;
            entry.format = 3;
            entry.iteration = c.iteration;
            entry.flags = c.flags;
            RecordBuffer buffer = BufferOf(c.payload);
            DataRequest request(c.mode);
            EXPECT_EQ(file.SaveData(entry, buffer, request), isFull ? c.savedFull : c.savedRoom);
            if (isFull) {
                EXPECT_EQ(file.GetLastError(), c.errorFull);
            }
            EXPECT_EQ(Load(file, c.id), isFull ? c.readFull : c.readRoom);
            EXPECT_EQ(file.GetDataIteration(c.id), isFull ? c.iterationFull : c.iterationRoom);
            // No case leaves a compressed record, including the new id saved entry-only with the
            // compressed flag on the file with room.
            EXPECT_EQ(file.IsDataCompressed(c.id), 0u);
        }
    }
    ASSERT_TRUE(full->Flush(true));
    // full.dat is checked here because CheckFile checks only a.dat.
    const DatCheckResult check = CheckDatFile(dir.File("full.dat"));
    EXPECT_TRUE(check.Clean()) << check.Text();
    CheckFile();
}

// kSaveReturnStored hands the stored compressed form back in buffer with its format kept, and
// kSaveScratch makes the given scratch buffer the working copy. The compressed form's first four
// bytes hold the uncompressed length little-endian, 4000 here.
TEST_P(ControllerData, OptionsStoredFormBackAndScratch)
{
    // An even id in RecordPayload gives text (see SaveModes), so the record does compress.
    const Bytes text = RecordPayload(2, 3, 4000);
    DirEntry entry;
    entry.dataId = kId;
    entry.format = 4;
    entry.iteration = 1;
    RecordBuffer buffer = BufferOf(text);
    RecordBuffer scratch;
    DataRequest request(kSaveCompress | kSaveReturnStored | kSaveScratch, 0, &scratch);
    ASSERT_TRUE(con->SaveData(entry, buffer, request));
    ASSERT_TRUE(entry.IsCompressed());
    EXPECT_EQ(buffer.format, 4u);
    // After the save, buffer holds exactly what a raw load returns, the stored compressed bytes.
    EXPECT_EQ(PayloadOf(buffer), Load(*con, kId, kLoadRaw));
    EXPECT_EQ(PayloadOf(scratch), PayloadOf(buffer)); // the working copy was the scratch buffer
    EXPECT_EQ(LoadLE32(buffer.Payload()), text.size());

    // Loading through a scratch buffer leaves the compressed bytes there.
    RecordBuffer out;
    RecordBuffer loadScratch;
    DataRequest load(kLoadScratch, 0, &loadScratch);
    ASSERT_TRUE(con->LoadData(kId, out, nullptr, load));
    EXPECT_EQ(PayloadOf(out), text);
    EXPECT_EQ(out.format, 4u);
    EXPECT_EQ(PayloadOf(loadScratch), PayloadOf(buffer));
}

// Covers entry-only loads, raw byte ranges, caller-sized loads, and the getters for an absent id:
// -1 for lengths and 0 for time, iteration, format and the compressed flag.
TEST_P(ControllerData, LoadModes)
{
    const Bytes payload = RecordPayload(kId, 0, 2000);
    ASSERT_TRUE(SaveWith(kId, payload, 1, kSaveStore));

    // Entry only: no bytes; a missing id leaves the buffer as it was.
    RecordBuffer untouched = BufferOf({5, 5, 5});
    DirEntry entry;
    DataRequest entryOnly(kLoadEntryOnly);
    EXPECT_FALSE(con->LoadData(kId + 1, untouched, &entry, entryOnly));
    EXPECT_EQ(PayloadOf(untouched), (Bytes{5, 5, 5}));
    ASSERT_TRUE(con->LoadData(kId, untouched, &entry, entryOnly));
    // The entry is filled from the directory even though no bytes are loaded.
    EXPECT_EQ(entry.length, payload.size());
    EXPECT_EQ(PayloadOf(untouched), (Bytes{5, 5, 5}));

    // Raw ranges anywhere in the record (many blocks in variant 111).
    for (const auto& [start, count] :
        std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}, {50, 100}, {1990, 10}, {0, 2000}}) {
        // The buffer's size is the byte count and the request offset is the start, e.g. {1990, 10}
        // reads the last ten bytes of the 2000-byte record.
        RecordBuffer range(count);
        DataRequest request(kLoadRaw | kLoadRange, start);
        ASSERT_TRUE(con->LoadData(kId, range, nullptr, request)) << start;
        EXPECT_EQ(PayloadOf(range), Bytes(payload.begin() + start, payload.begin() + start + count)) << start;
    }
    // 1990 + 20 runs ten bytes past the end of the record, so this range load fails.
    RecordBuffer past(20);
    DataRequest pastEnd(kLoadRaw | kLoadRange, 1990);
    EXPECT_FALSE(con->LoadData(kId, past, nullptr, pastEnd));

    // Caller-sized: the buffer keeps its size and gets the first bytes.
    for (const uint32_t size : {4u, 100u, 2000u, 2100u}) {
        RecordBuffer sized(size);
        DataRequest request(kLoadRaw | kLoadCallerSized);
        ASSERT_TRUE(con->LoadData(kId, sized, nullptr, request)) << size;
        EXPECT_EQ(sized.PayloadLength(), size);
        // For 2100 only the first 2000 bytes are compared; the rest of the buffer is not checked.
        const uint32_t n = std::min<uint32_t>(size, 2000);
        EXPECT_EQ(Bytes(sized.Payload(), sized.Payload() + n), Bytes(payload.begin(), payload.begin() + n))
            << size;
    }
    EXPECT_EQ(con->GetUncompressedLength(kId), 2000);
    EXPECT_EQ(con->GetUncompressedLength(kId + 1), -1);
    EXPECT_EQ(con->GetDataLength(kId + 1), -1);
    EXPECT_EQ(con->GetDataTime(kId + 1), 0u);
    EXPECT_EQ(con->GetDataIteration(kId + 1), 0);
    EXPECT_EQ(con->GetDataFormat(kId + 1), 0u);
    EXPECT_EQ(con->IsDataCompressed(kId + 1), 0u);

    // The uncompressed length of a compressed chain of many blocks comes
    // from its first payload bytes.
    ASSERT_TRUE(SaveWith(0x200, RecordPayload(0x200, 0, 30000), 1, kSaveCompress));
    // ASSERT because the length check below means something only if the record was stored
    // compressed.
    ASSERT_EQ(con->IsDataCompressed(0x200), 1u);
    EXPECT_EQ(con->GetUncompressedLength(0x200), 30000);
    // For an uncompressed record the uncompressed length is its stored length.
    ASSERT_TRUE(SaveWith(0x202, Bytes(100, 'x'), 1, kSaveStore));
    EXPECT_EQ(con->GetUncompressedLength(0x202), 100);
}

// PurgeData(id, max) removes the record only when its iteration is at most max, with 0 removing it
// whatever its iteration. The zero-filled saves store entry.length zero bytes, and an oversized
// length is refused.
TEST_P(ControllerData, PurgeAndZeroFilled)
{
    ASSERT_TRUE(SaveWith(kId, {1, 2, 3}, 4, kSaveStore));
    // Iteration 4 is above the maximum of 3, so nothing is removed.
    EXPECT_FALSE(con->PurgeData(kId, 3)); // newer than the maximum: kept
    EXPECT_EQ(Load(*con, kId), (Bytes{1, 2, 3}));
    EXPECT_TRUE(con->PurgeData(kId, 4));
    EXPECT_FALSE(con->PurgeData(kId, 0)); // gone
    ASSERT_TRUE(SaveWith(kId, {1}, 9, kSaveStore));
    EXPECT_TRUE(con->PurgeData(kId, 0));
    EXPECT_EQ(con->GetDataLength(kId), -1);

    DirEntry entry;
    entry.dataId = kId;
    entry.format = 2;
    entry.iteration = 1;
    entry.length = 3000;
    DataRequest store(kSaveStore);
    ASSERT_TRUE(con->SaveZeroFilled(entry, store));
    EXPECT_EQ(Load(*con, kId), Bytes(3000, 0));
    entry.dataId = kId + 1;
    ASSERT_TRUE(con->SaveZeroFilledNoId(entry, store));
    EXPECT_EQ(Load(*con, kId + 1), Bytes(3000, 0));
    entry.length = 0xFFFFFFF0;
    // A length of 0xFFFFFFF0 is refused with every other field unchanged.
    EXPECT_FALSE(con->SaveZeroFilled(entry, store));
    CheckFile();
}

// Iteration calls fail until EnableIterationTracking. SetIterations {1, 2, 3} caps stored
// iterations at 3, e.g. 0x305 saved at 5 reads back 3. The set and AddIteration's stamp survive
// reopening.
TEST_P(ControllerData, IterationsCappedReassignedAndTracked)
{
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(SaveWith(0x300 + i, {static_cast<uint8_t>(i)}, static_cast<int32_t>(i), kSaveStore));
    EXPECT_FALSE(con->AddIteration(1, nullptr)); // not tracking
    IterationSet out;
    EXPECT_FALSE(con->GetIterations(out));

    con->EnableIterationTracking();
    IterationSet set;
    set.SetNumbers({1, 2, 3});
    ASSERT_TRUE(con->SetIterations(set));
    for (uint32_t i = 1; i <= 5; ++i)
        EXPECT_EQ(con->GetDataIteration(0x300 + i), std::min<int32_t>(static_cast<int32_t>(i), 3));
    // The stamp is attached to iteration 4 and comes back after reopening as the only stamp.
    const uint64_t stamp = 0xABCDEF;
    ASSERT_TRUE(con->AddIteration(4, &stamp));
    ASSERT_TRUE(con->GetIterations(out));
    EXPECT_EQ(out.Highest(), 4);

    // 0x302 is in both groups and ends with the later group's 8; CapIterations(7) then lowers it
    // to 7, while 0x303 keeps its capped 1.
    const std::vector<IterationIds> reassign = {{7, {0x301, 0x302}}, {8, {0x302}}};
    ASSERT_TRUE(con->ReassignIterations(reassign));
    EXPECT_EQ(con->GetDataIteration(0x301), 7);
    EXPECT_EQ(con->GetDataIteration(0x302), 8);
    EXPECT_EQ(con->GetDataIteration(0x303), 1);
    ASSERT_TRUE(con->CapIterations(7));
    EXPECT_EQ(con->GetDataIteration(0x302), 7);
    // Closes a.dat so that the reopen below reads what was written to disk.
    con.reset();

    auto reopened = OpenDat(dir.File(""), "a.dat", kDatOpenWritable | kDatOpenTrackIterations);
    ASSERT_TRUE(reopened->GetIterations(out));
    EXPECT_EQ(out.Numbers(), (std::vector<int32_t>{1, 2, 3, 4}));
    ASSERT_EQ(out.Stamps().size(), 1u);
    EXPECT_EQ(out.Stamps()[0], (IterationStamp{4, 0, stamp}));
}

// Writes each reserved record through its own call, then checks each entry and raw stored bytes
// against hand-written values. It reopens the file to read them through the typed readers, then
// shows that an extent stamp stored with format 2 is ignored on open.
TEST_P(ControllerData, ReservedRecordsRoundTripWithTheirEntryFields)
{
    const GUID guid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    con->EnableIterationTracking();
    const uint64_t stamp = 0x55;
    ASSERT_TRUE(con->AddIteration(3, &stamp));
    ASSERT_TRUE(con->WriteVersionStamp());
    ExtentStamp extent;
    extent.setGuid = guid;
    extent.index = 2;
    extent.count = 4;
    ASSERT_TRUE(con->SetExtentStamp(extent));
    FixupMap fixups;
    // One fixup keyed by 0x42; the same map is written alone and inside the iteration log.
    fixups.Entries()[0x42] = {5, 1, 99};
    ASSERT_TRUE(con->WriteFixups(fixups));
    IterationSet overlay;
    overlay.SetNumbers({1, 2});
    ASSERT_TRUE(con->WriteOverlayIterations(overlay));
    ASSERT_TRUE(con->WriteProductStamp(guid));
    IterationLog log;
    log.productStamp = guid;
    log.iterations.SetNumbers({10, 11, 12, 13});
    log.fixups = fixups;
    ASSERT_TRUE(con->WriteIterationLog(log));

    // Each record's entry and stored bytes, written by hand (all are too
    // small to be kept compressed): the body, then its record check (the
    // CRC-32 of the id and the body, worked out apart from the code, and
    // "RCRC").
    struct Case {
        uint32_t id;
        uint16_t format;
        int32_t iteration;
        Bytes body;
    };
    // The GUID in stored byte order: the first three fields little-endian, then the eight bytes as
    // given.
    const Bytes guidBytes = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
    // Concatenates byte vectors in order to build each expected record body.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Bytes zeroGuid(16, 0);
    const Bytes tag = {'R', 'C', 'R', 'C'};
    // The extent stamp body is guidBytes followed by index 2 and count 4, each as 32-bit
    // little-endian, matching the ExtentStamp set above.
    const Case cases[] = {
        {kIterationRecordId, 2, 0,
            join({{1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0},
                {0x4A, 0xA2, 0x6E, 0x49}, tag})},
        {kVersionStampId, 1, 0,
            join({zeroGuid, zeroGuid, {4, 'T', 'E', 'S', 'T'}, {0xFE, 0xD6, 0x3D, 0xF2}, tag})},
        {kExtentStampId, 1, 0, join({guidBytes, {2, 0, 0, 0, 4, 0, 0, 0}, {0x92, 0xEB, 0xC4, 0x85}, tag})},
        {kFixupRecordId, 1, 1,
            join(
                {{0, 1, 0x42, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 99, 0, 0, 0}, {0x44, 0x58, 0xD6, 0xF0}, tag})},
        {kOverlayIterationsId, 2, 2,
            join({{2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0xB3, 0x77, 0x39}, tag})},
        {kProductStampId, 1, 0, join({guidBytes, {0xE4, 0x17, 0xB8, 0x8C}, tag})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const DirEntry entry = EntryOf(c.id);
        EXPECT_EQ(entry.format, c.format);
        EXPECT_EQ(entry.iteration, c.iteration);
        EXPECT_FALSE(entry.IsCompressed());
        EXPECT_EQ(Load(*con, c.id, kLoadRaw), c.body);
    }
    // The iteration log is checked by entry fields only; its body is compared through
    // ReadIterationLog after reopening.
    EXPECT_EQ(EntryOf(kIterationLogId).format, 1);
    EXPECT_EQ(EntryOf(kIterationLogId).iteration, 1);
    CheckFile();
    con.reset();

    auto reopened = OpenDat(dir.File(""), "a.dat", kDatOpenWritable | kDatOpenTrackIterations);
    EXPECT_EQ(std::string(reopened->GetVersionStamp().Text().View()), "TEST");
    EXPECT_EQ(*reopened->GetExtentStamp(), extent);
    FixupMap fixupsRead;
    ASSERT_TRUE(reopened->ReadFixups(fixupsRead));
    EXPECT_EQ(fixupsRead, fixups);
    IterationSet overlayRead;
    ASSERT_TRUE(reopened->ReadOverlayIterations(overlayRead));
    EXPECT_EQ(overlayRead.Numbers(), overlay.Numbers());
    GUID product{};
    ASSERT_TRUE(reopened->ReadProductStamp(product));
    EXPECT_EQ(product, guid);
    IterationLog logRead;
    ASSERT_TRUE(reopened->ReadIterationLog(logRead));
    EXPECT_EQ(logRead.iterations.Numbers(), log.iterations.Numbers());
    EXPECT_EQ(logRead.fixups, fixups);
    EXPECT_EQ(logRead.productStamp, guid);

    // An extent stamp record of format 2 is not read: the default stays.
    DirEntry entry;
    entry.dataId = kExtentStampId;
    entry.format = 2;
    RecordBuffer body = BufferOf(join({guidBytes, {2, 0, 0, 0, 4, 0, 0, 0}}));
    DataRequest store(kSaveStore);
    // Same extent fields as before, without the record check bytes, saved with format 2 over the
    // format 1 record.
    ASSERT_TRUE(reopened->SaveData(entry, body, store));
    reopened.reset();
    auto third = OpenDat(dir.File(""), "a.dat");
    EXPECT_EQ(*third->GetExtentStamp(), ExtentStamp());
    EXPECT_FALSE(third->ReadExtentStamp());
}

// Runs every test with variant 111 and with 112; SetUp passes 64 as the extra creation argument
// only for 111.
INSTANTIATE_TEST_SUITE_P(Variants, ControllerData, ::testing::Values(111, 112));

} // namespace

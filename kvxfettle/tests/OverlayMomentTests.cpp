// An archive's overlay and journals at every moment: damaged overlay header
// words other than its size, two launches with createOverlay and a third
// writer without it at once and one after another, kills at the overlay's
// steps, and names planted at a temporary name or a journal while the
// opening or commit that made it is still at work.

#include "CompoundTestUtil.h"
#include "JournalFailpoint.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"

#include "corelib/LittleEndian.h"

#include "testsupport/Sanitized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace overlay_moments {

constexpr uint32_t kCreate = kArchiveFlags | kDatOpenCreateOverlay;
constexpr uint32_t kH = kDatHeaderOffset;

CoreWString Wide(const std::string& text)
{
    return CoreWString(std::u16string_view(U16(text)));
}

void AskForOverlay(const std::string& folder)
{
    const std::string text = "[datafiles]\ncreateOverlay=1\n";
    WriteAll(folder + "/gamedata.ini", Bytes(text.begin(), text.end()));
}

std::unique_ptr<CompoundDiskController> OpenThroughDatSet(const std::string& folder, HRESULT& error)
{
    DatSet set;
    error = S_OK;
    if (!set.Open(Wide(folder), false, "x.dat"))
        return nullptr;
    return set.OpenNext(error);
}

bool IsThere(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

class OverlayMoments : public ::testing::Test {
protected:
    std::string Folder() const { return dir.File(""); }

    // x.dat with records 1..3 and an overlay holding record 2's version 2,
    // a new record 9 and the deletion of record 3.
    void BuildWithOverlay()
    {
        BuildArchive(Folder(), "x", 1, NumberedGuid(7));
        auto con = OpenCompound(Folder(), "x.dat", kCreate);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(Save(*con, 2, RecordPayload(2, 2, 300), 2));
        ASSERT_TRUE(Save(*con, 9, RecordPayload(9, 1, 5000), 2));
        ASSERT_TRUE(con->PurgeData(3, 0));
        ASSERT_TRUE(con->CloseFile());
    }

    ScratchDir dir;
    LogCapture log{dir};
};

// ---- damaged overlay header words ----

// A damaged word of the overlay's header other than its size: the launch
// with createOverlay opens the archive (read-only, or writable when the word
// governs nothing a write follows) with the overlay's records, or fails with
// an error; a refused or read-only overlay and the dat stay byte for byte.
// Never: the archive skipped with S_OK (a patch that reports success with
// the dat untouched), the overlay replaced or its records gone.
TEST_F(OverlayMoments, ADamagedOverlayHeaderWordNeverMakesTheArchiveAbsent)
{
    BuildWithOverlay();
    AskForOverlay(Folder());
    const std::string overlay = dir.File("x.dat.ovl");
    const Bytes whole = ReadAll(overlay);
    const Bytes dat = ReadAll(dir.File("x.dat"));
    struct Damage {
        const char* what;
        uint32_t word;
        std::function<uint32_t(uint32_t)> value;
    };
    const Damage damages[] = {
        {"magic", kDatHeaderMagic, [](uint32_t v) { return v ^ 1; }},
        {"block size above the ceiling", kDatHeaderBlockSize, [](uint32_t) { return 0x20000u; }},
        {"block size not a multiple of 4", kDatHeaderBlockSize, [](uint32_t) { return 1026u; }},
        {"identity high word", kDatHeaderIdentityHigh, [](uint32_t v) { return v ^ 0x100; }},
        {"free head past the end", kDatHeaderFreeHead, [](uint32_t) { return 0xFFFFF000u; }},
        {"free count one more", kDatHeaderFreeCount, [](uint32_t v) { return v + 1; }},
        {"free bytes one more", kDatHeaderFreeBytes, [](uint32_t v) { return v + 1; }},
        {"root offset past the end", kDatHeaderRootOffset, [](uint32_t) { return 0xFFFFF000u; }},
        {"root size 0", kDatHeaderRootSize, [](uint32_t) { return 0u; }},
        {"journal marker set, no journal", kDatHeaderJournalMarker, [](uint32_t) { return 0x1234u; }},
        {"engine version 111", kDatHeaderEngineVersion, [](uint32_t) { return 111u; }},
        {"engine version 0", kDatHeaderEngineVersion, [](uint32_t) { return 0u; }},
        {"game version", kDatHeaderGameVersion, [](uint32_t v) { return v + 5; }},
        {"stamp", kDatHeaderStamp, [](uint32_t v) { return v ^ 0xFF; }},
        {"header size word", kDatHeaderHeaderSize, [](uint32_t v) { return v + 4; }},
        {"entry size word", kDatHeaderEntrySize, [](uint32_t v) { return v + 4; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes damaged = whole;
        const uint32_t at = kH + d.word;
        StoreLE32(damaged.data() + at, d.value(LoadLE32(damaged.data() + at)));
        WriteAll(overlay, damaged);
        WriteAll(dir.File("x.dat"), dat);
        log.Clear();
        std::string outcome;
        bool writable = false;
        {
            HRESULT error = E_FAIL;
            auto con = OpenThroughDatSet(Folder(), error);
            if (!con) {
                outcome = FAILED(error) ? "refused with an error" : "SKIPPED WITH S_OK";
                EXPECT_TRUE(FAILED(error)) << "the archive was passed over as if it were not there";
            } else {
                outcome = con->IsReadOnly() ? "read-only" : "writable";
                writable = !con->IsReadOnly();
                EXPECT_EQ(Load(*con, 2), RecordPayload(2, 2, 300)) << "the overlay's record is not read";
                EXPECT_EQ(Load(*con, 9), RecordPayload(9, 1, 5000)) << "the overlay's record is not read";
                EXPECT_FALSE(Load(*con, 3).has_value()) << "a record the overlay deleted came back";
                (void)Save(*con, 10, RecordPayload(10, 1, 100), 3);
                (void)con->CloseFile();
            }
        }
        std::printf("[%s] %s\n", d.what, outcome.c_str());
        if (!writable) {
            EXPECT_TRUE(ReadAll(overlay) == damaged) << "the damaged overlay was changed or replaced";
        }
        EXPECT_TRUE(ReadAll(dir.File("x.dat")) == dat) << "the dat was written";
    }
}

// Something other than a file at the overlay's name or an extension file's
// (a FIFO, a folder, a dangling link; what a rename of a planted temporary
// name leaves): the launch opens the archive or fails with an error, never
// passes it over with S_OK as if there were no dat.
TEST_F(OverlayMoments, AnOddFileAtAnArchiveNameNeverMakesTheArchiveAbsent)
{
    const struct {
        const char* what;
        const char* name;
        int kind; // 0 FIFO, 1 empty folder, 2 folder holding a file, 3 dangling link
    } rows[] = {
        {"a FIFO as the overlay", "x.dat.ovl", 0},
        {"an empty folder as the overlay", "x.dat.ovl", 1},
        {"a folder holding a file as the overlay", "x.dat.ovl", 2},
        {"a dangling link as the overlay", "x.dat.ovl", 3},
        {"a FIFO as an extension file", "x_aux_2.datx", 0},
        {"a folder as an extension file", "x_aux_2.datx", 1},
        {"a dangling link as an extension file", "x_aux_2.datx", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir install;
        const std::string folder = install.File("");
        BuildArchive(folder, "x", 2, NumberedGuid(7));
        AskForOverlay(folder);
        const std::string at = folder + "/" + row.name;
        if (row.kind == 0)
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        else if (row.kind == 3)
            std::filesystem::create_symlink(folder + "/nowhere", at);
        else
            std::filesystem::create_directory(at);
        if (row.kind == 2)
            WriteAll(at + "/kept", Bytes(3, 1));
        HRESULT error = S_OK;
        auto con = OpenThroughDatSet(folder, error);
        const bool passedOver = !con && !FAILED(error);
        std::printf("[%s] %s\n", row.what,
            con ? (con->IsReadOnly() ? "opened read-only" : "opened writable")
                : (passedOver ? "PASSED OVER WITH S_OK" : "stopped with an error"));
        EXPECT_FALSE(passedOver) << "the archive was passed over with S_OK";
        if (con) {
            EXPECT_EQ(Load(*con, 101), RecordPayload(101, 1, 200));
        }
    }
}

// ---- writers at once ----

// The writers of the tests below, on an installation without an overlay:
// writers 0 and 1 launch through the dat set with createOverlay, writer 2
// opens the archive alone (no createOverlay) at the smallest maximum file
// size and saves until an extension file is born. Each saves record 2 (its
// own version) and a record of its own.
//
// The writers' openings exclude each other (the locks of the dat and the
// overlay), so the order in which they hold the archive is the order of
// their commits. Each writer counts on a counter all of them share, once it
// holds the archive writable and again right before its commit, still
// holding it: the highest second count is the commit that came last, and a
// writer's two counts are consecutive unless another writer held the
// archive at the same time. A clock read after the close says nothing of
// that order: a writer held up between its close and its clock (a busy
// machine) reads a later time than one that opened after its close,
// saved and closed meanwhile.
constexpr int kWriters = 3;

struct WriterReport {
    uint8_t writer = 0;
    uint8_t saved = 0; // every save and the commit reported success
    uint8_t committing = 0; // its commit was tried: a failed one may still have landed
    uint8_t extension = 0;
    uint8_t overlay = 0;
    uint32_t held = 0; // the counts; 0: it never held the archive writable
    uint32_t commit = 0;
};

uint32_t OwnRecord(int writer)
{
    return 50 + static_cast<uint32_t>(writer);
}

Bytes VersionOf(int writer)
{
    return RecordPayload(2, 10 + static_cast<uint32_t>(writer), 300);
}

// The counter the writers of one round share, in memory a fork keeps shared.
class SharedCounter {
public:
    SharedCounter()
    {
        static_assert(std::atomic<uint32_t>::is_always_lock_free);
        void* memory = ::mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED)
            m_count = new (memory) std::atomic<uint32_t>(0);
    }
    ~SharedCounter()
    {
        if (m_count)
            ::munmap(m_count, sizeof(std::atomic<uint32_t>));
    }
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;
    bool Ready() const { return m_count != nullptr; }
    uint32_t Next() { return ++*m_count; }

private:
    std::atomic<uint32_t>* m_count = nullptr;
};

// Opens the archive as `writer` does; nullptr or a read-only opening when
// another holds it.
std::unique_ptr<CompoundDiskController> OpenAsWriter(const std::string& folder, int writer)
{
    if (writer < 2) {
        HRESULT error = E_FAIL;
        return OpenThroughDatSet(folder, error);
    }
    return OpenCompound(
        folder, "x.dat", kArchiveFlags, nullptr, CompoundDiskController::kSmallestMaximumSize);
}

// The saves and the commit of `writer` on an archive it holds writable.
WriterReport WriteAsWriter(CompoundDiskController& con, int writer, SharedCounter& counter)
{
    WriterReport report;
    report.writer = static_cast<uint8_t>(writer);
    report.held = counter.Next();
    report.overlay = con.HasOverlay();
    const uint32_t own = OwnRecord(writer);
    bool ok = Save(con, 2, VersionOf(writer), 2) && Save(con, own, RecordPayload(own, 1, 700), 2);
    if (writer == 2) {
        // Records until an extension file is born; a save the overlay
        // refuses as full ends them (a refusal loses nothing).
        for (uint32_t id = 1000; ok && id < 1400 && con.GetExtentCount() < 2; ++id) {
            if (!Save(con, id, RecordPayload(id, 1, 3000), 2))
                break;
        }
        report.extension = con.GetExtentCount() >= 2;
    }
    report.commit = counter.Next();
    report.committing = ok;
    report.saved = ok && con.Flush(true) && con.CloseFile();
    return report;
}

std::string Describe(const WriterReport (&got)[kWriters])
{
    std::string text;
    for (const WriterReport& r : got) {
        text += "\n  writer " + std::to_string(r.writer) + ": ";
        if (r.held == 0) {
            text += "never held the archive writable";
            continue;
        }
        text += "held it at " + std::to_string(r.held) + ", committed at " + std::to_string(r.commit) +
            (r.saved               ? ", saved"
                    : r.committing ? ", its commit failed"
                                   : ", a save failed") +
            (r.overlay ? ", under the overlay" : "") + (r.extension ? ", with an extension file" : "");
    }
    return text;
}

// What the archive in `folder` must hold after the writers' reports: every
// record a writer reported saved, record 2 as the last commit left it, and
// no two writers holding the archive at once. True when a record was lost.
bool CheckWriters(const std::string& folder, const WriterReport (&got)[kWriters], LogCapture& log)
{
    auto con = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
    EXPECT_NE(con, nullptr) << log.Text();
    if (!con)
        return true;
    bool lost = false;
    int last = -1;
    for (int k = 0; k < kWriters; ++k) {
        const WriterReport& r = got[k];
        EXPECT_TRUE(r.held == 0 || r.commit == r.held + 1)
            << "writer " << k << " held the archive while another did" << Describe(got);
        if (!r.saved)
            continue;
        if (last < 0 || r.commit > got[last].commit)
            last = k;
        const uint32_t own = OwnRecord(k);
        const bool back = Load(*con, own) == RecordPayload(own, 1, 700);
        EXPECT_TRUE(back) << "writer " << k << " reported record " << own << " saved; it is gone"
                          << Describe(got);
        lost |= !back;
    }
    if (last < 0)
        return lost;
    const std::optional<Bytes> two = Load(*con, 2);
    int holds = -1;
    for (int k = 0; k < kWriters; ++k) {
        if (two == VersionOf(k))
            holds = k;
    }
    // A writer whose commit came later but failed may have left its own
    // version: a failed commit leaves each record old or new.
    const bool newest = holds == last ||
        (holds >= 0 && got[holds].committing && !got[holds].saved && got[holds].commit > got[last].commit);
    EXPECT_TRUE(newest) << "record 2 is "
                        << (holds >= 0 ? "the version of writer " + std::to_string(holds)
                                       : std::string(two ? "none of the writers' versions" : "gone"))
                        << ", not that of writer " << last << ", whose commit came last" << Describe(got);
    return lost || !newest;
}

// The three writers started together (each after a random delay of up to
// 40 ms: sometimes one after the other, sometimes at once); a writer that
// finds the archive taken launches again, 5 to 25 ms later, up to 30 times
// (on a busy machine fewer rounds have all three save, and the rounds stay
// short); 40 rounds, 16 under AddressSanitizer. KVXFETTLE_WRITERS_ROUNDS
// sets the rounds (the seed is printed,
// KVXFETTLE_WRITERS_SEED takes one; KVXFETTLE_WRITERS_FIRST_ROUND skips to a
// round of that seed).
TEST_F(OverlayMoments, ThreeWritersOneWithoutOverlayLoseNoSavedRecord)
{
    const char* roundsText = std::getenv("KVXFETTLE_WRITERS_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : testsupport::RoundsForBuild(40, 16);
    const char* seedText = std::getenv("KVXFETTLE_WRITERS_SEED");
    const uint32_t seed =
        seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    const char* firstText = std::getenv("KVXFETTLE_WRITERS_FIRST_ROUND");
    const int firstRound = firstText ? std::atoi(firstText) : 0;
    std::printf("writers seed %u, %d rounds\n", seed, rounds);
    std::mt19937 random(seed);
    ScratchDir pristineDir;
    const std::string pristine = pristineDir.File("");
    BuildArchive(pristine, "x", 1, NumberedGuid(7));
    AskForOverlay(pristine);
    int lost = 0;
    int allSaved = 0;
    int plainAfterOverlay = 0; // the writer without overlay saved after one that made it
    for (int round = 0; round < rounds; ++round) {
        uint32_t delays[kWriters];
        for (uint32_t& d : delays)
            d = random() % 40000;
        if (round < firstRound)
            continue;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
        ScratchDir install;
        const std::string folder = install.File("");
        CopyFolder(pristine, folder);
        SharedCounter counter;
        ASSERT_TRUE(counter.Ready());
        std::fflush(stdout);
        int gate[2];
        int reports[2];
        ASSERT_EQ(::pipe(gate), 0);
        ASSERT_EQ(::pipe(reports), 0);
        pid_t children[kWriters];
        for (int k = 0; k < kWriters; ++k) {
            children[k] = ::fork();
            ASSERT_GE(children[k], 0);
            if (children[k] == 0) {
                ::close(gate[1]);
                char c = 0;
                (void)!::read(gate[0], &c, 1);
                ::usleep(delays[k]);
                std::unique_ptr<CompoundDiskController> con;
                for (uint32_t attempt = 0; attempt < 30 && (!con || con->IsReadOnly()); ++attempt) {
                    if (attempt > 0)
                        ::usleep(5000 + (delays[k] + 7919u * attempt) % 20000);
                    con.reset();
                    con = OpenAsWriter(folder, k);
                }
                WriterReport report;
                report.writer = static_cast<uint8_t>(k);
                if (con && !con->IsReadOnly())
                    report = WriteAsWriter(*con, k, counter);
                (void)!::write(reports[1], &report, sizeof report);
                std::fflush(stdout);
                ::_exit(0);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        ::close(reports[1]);
        WriterReport got[kWriters] = {};
        for (int k = 0; k < kWriters; ++k) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
            ASSERT_TRUE(WIFEXITED(status));
        }
        for (int k = 0; k < kWriters; ++k) {
            WriterReport r;
            ASSERT_EQ(::read(reports[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
            ASSERT_LT(r.writer, kWriters);
            got[r.writer] = r;
        }
        ::close(reports[0]);
        lost += CheckWriters(folder, got, log);
        allSaved += got[0].saved && got[1].saved && got[2].saved;
        plainAfterOverlay += got[2].saved &&
            ((got[0].saved && got[0].commit < got[2].held) || (got[1].saved && got[1].commit < got[2].held));
    }
    std::printf("all three saved in %d of %d rounds, the writer without overlay after an overlay's in %d; "
                "rounds with a lost record: %d\n",
        allSaved, rounds - firstRound, plainAfterOverlay, lost);
}

// The same writers one after the other, in every order: the writer without
// overlay first (it saves with an extension file, and the launches make the
// overlay over a dat with two files), between the launches and last (under
// the overlay one made). Each holds the archive writable at once, and the
// last one's record 2 is the one read.
TEST_F(OverlayMoments, WritersOneAfterAnotherInEveryOrderKeepTheLastCommit)
{
    ScratchDir pristineDir;
    const std::string pristine = pristineDir.File("");
    BuildArchive(pristine, "x", 1, NumberedGuid(7));
    AskForOverlay(pristine);
    int order[kWriters] = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2]);
        ScratchDir install;
        const std::string folder = install.File("");
        CopyFolder(pristine, folder);
        SharedCounter counter;
        ASSERT_TRUE(counter.Ready());
        WriterReport got[kWriters] = {};
        for (int k : order) {
            auto con = OpenAsWriter(folder, k);
            ASSERT_NE(con, nullptr) << log.Text();
            ASSERT_FALSE(con->IsReadOnly()) << log.Text();
            got[k] = WriteAsWriter(*con, k, counter);
            EXPECT_TRUE(got[k].saved) << "writer " << k << log.Text();
        }
        // Without overlay first it saves with an extension file, after a
        // launch under the overlay that launch made.
        EXPECT_EQ(got[2].extension, order[0] == 2);
        EXPECT_EQ(got[2].overlay, order[0] != 2);
        EXPECT_FALSE(CheckWriters(folder, got, log));
    } while (std::next_permutation(order, order + kWriters));
}

// One step of a scenario driven from outside (a script that holds one
// process at a system call while another runs): KVXFETTLE_STEP_FOLDER names
// the installation, KVXFETTLE_STEP the step:
//   build   x.dat (records 1..3) and gamedata.ini with createOverlay=1;
//   launch  a launch through the dat set that saves record 2 version 20;
//   plain   an opening of the archive alone (no createOverlay) that saves
//           record 2 version 30;
//   read    prints record 2's version ("record 2: version N") and whether
//           an overlay is there.
// Not run by itself.
TEST(OverlayMomentSteps, DISABLED_Step)
{
    const char* folderText = std::getenv("KVXFETTLE_STEP_FOLDER");
    const char* stepText = std::getenv("KVXFETTLE_STEP");
    ASSERT_TRUE(folderText && stepText);
    const std::string folder = folderText;
    const std::string step = stepText;
    if (step == "build") {
        std::filesystem::create_directories(folder);
        BuildArchive(folder, "x", 1, NumberedGuid(7));
        AskForOverlay(folder);
    } else if (step == "launch" || step == "plain") {
        const uint32_t version = step == "launch" ? 20 : 30;
        HRESULT error = S_OK;
        auto con = step == "launch" ? OpenThroughDatSet(folder, error)
                                    : OpenCompound(folder, "x.dat", kArchiveFlags);
        ASSERT_NE(con, nullptr);
        ASSERT_FALSE(con->IsReadOnly());
        const bool saved =
            Save(*con, 2, RecordPayload(2, version, 300), 2) && con->Flush(true) && con->CloseFile();
        std::printf("%s: record 2 version %u %s\n", step.c_str(), version, saved ? "saved" : "NOT saved");
        EXPECT_TRUE(saved);
    } else if (step == "read") {
        auto con = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr);
        const std::optional<Bytes> two = Load(*con, 2);
        uint32_t version = 0;
        for (uint32_t v : {1u, 20u, 30u}) {
            if (two == RecordPayload(2, v, v == 1 ? 200 : 300))
                version = v;
        }
        std::printf("record 2: version %u, overlay %s\n", version, con->HasOverlay() ? "there" : "none");
    }
}

// ---- kills at the overlay's steps ----

JournalFailpoint g_killAt = JournalFailpoint::OverlayMade;
uint32_t g_killCount = 0;
uint32_t g_killSeen = 0;

void KillAt(JournalFailpoint point, uint32_t)
{
    if (point == g_killAt && ++g_killSeen == g_killCount)
        ::kill(::getpid(), SIGKILL);
}

// A launch with createOverlay killed at each step of the overlay's making
// and of its first commits; then a second launch saves: its record reads
// back, the first launch's old records read as before, and no temporary
// file is left by the second.
TEST_F(OverlayMoments, ALaunchKilledAtEachOverlayStepLeavesTheNextOneWhole)
{
    struct Point {
        JournalFailpoint point;
        uint32_t nth;
        const char* what;
    };
    const Point points[] = {
        {JournalFailpoint::OverlayMade, 1, "overlay made"},
        {JournalFailpoint::OverlayRenamed, 1, "overlay renamed"},
        {JournalFailpoint::AfterJournalSync, 1, "first journal synced"},
        {JournalFailpoint::AfterMarkerSet, 1, "first marker set"},
        {JournalFailpoint::AfterRangeApplied, 1, "first range applied"},
        {JournalFailpoint::AfterMarkerClear, 1, "first marker cleared"},
        {JournalFailpoint::BetweenArchiveFiles, 1, "between the files"},
        {JournalFailpoint::AfterMarkerSet, 2, "second marker set"},
    };
    ScratchDir pristineDir;
    BuildArchive(pristineDir.File(""), "x", 1, NumberedGuid(7));
    AskForOverlay(pristineDir.File(""));
    for (const Point& p : points) {
        SCOPED_TRACE(p.what);
        ScratchDir install;
        const std::string folder = install.File("");
        CopyFolder(pristineDir.File(""), folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killAt = p.point;
            g_killCount = p.nth;
            SetJournalFailpointHook(KillAt);
            HRESULT error = E_FAIL;
            auto con = OpenThroughDatSet(folder, error);
            if (!con)
                ::_exit(3);
            (void)Save(*con, 40, RecordPayload(40, 1, 700), 2);
            (void)con->Flush(true);
            (void)Save(*con, 41, RecordPayload(41, 1, 700), 2);
            (void)con->CloseFile();
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status);
        HRESULT error = E_FAIL;
        bool saved = false;
        {
            auto con = OpenThroughDatSet(folder, error);
            ASSERT_NE(con, nullptr) << "error 0x" << std::hex << static_cast<uint32_t>(error) << log.Text();
            EXPECT_FALSE(con->IsReadOnly()) << log.Text();
            saved = Save(*con, 60, RecordPayload(60, 1, 700), 3) && con->Flush(true) && con->CloseFile();
        }
        std::printf("[%s] %s, the next launch %s\n", p.what, killed ? "killed" : "not reached",
            saved ? "saved" : "did not save");
        EXPECT_TRUE(saved) << log.Text();
        auto reader = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(reader, nullptr) << log.Text();
        EXPECT_EQ(Load(*reader, 60), RecordPayload(60, 1, 700));
        for (uint32_t id = 1; id <= 3; ++id)
            EXPECT_EQ(Load(*reader, id), RecordPayload(id, 1, 200));
        EXPECT_FALSE(IsThere(folder + "/x.dat.ovl.new"));
    }
}

// A launch with createOverlay on an installation with no overlay yet, killed
// after a random time (0 to 10 ms: before, during or after the overlay's
// making and its first commit), then a launch that runs to its end: it
// opens writable, every record it reports saved reads back, and the old
// records read as before. 40 rounds (16 under AddressSanitizer);
// KVXFETTLE_KILLED_LAUNCH_ROUNDS sets the rounds,
// the seed is printed (KVXFETTLE_KILLED_LAUNCH_SEED takes one).
TEST_F(OverlayMoments, LaunchesKilledAtRandomTimesLeaveTheNextWhole)
{
    const char* roundsText = std::getenv("KVXFETTLE_KILLED_LAUNCH_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : testsupport::RoundsForBuild(40, 16);
    const char* seedText = std::getenv("KVXFETTLE_KILLED_LAUNCH_SEED");
    const uint32_t seed =
        seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    std::printf("killed launch seed %u, %d rounds\n", seed, rounds);
    std::fflush(stdout);
    std::mt19937 random(seed);
    ScratchDir pristineDir;
    BuildArchive(pristineDir.File(""), "x", 1, NumberedGuid(7));
    AskForOverlay(pristineDir.File(""));
    int leftOverlay = 0;
    int leftUnfinished = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
        ScratchDir install;
        const std::string folder = install.File("");
        CopyFolder(pristineDir.File(""), folder);
        const uint32_t delay = random() % 10000;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HRESULT error = E_FAIL;
            auto con = OpenThroughDatSet(folder, error);
            if (con && !con->IsReadOnly()) {
                (void)Save(*con, 40, RecordPayload(40, 1, 700), 2);
                (void)Save(*con, 2, RecordPayload(2, 5, 300), 2);
                (void)con->Flush(true);
                (void)con->CloseFile();
            }
            ::_exit(0);
        }
        ::usleep(delay);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        leftOverlay += IsThere(folder + "/x.dat.ovl");
        leftUnfinished += IsThere(folder + "/x.dat.ovl.new");
        bool saved = false;
        {
            HRESULT error = E_FAIL;
            auto con = OpenThroughDatSet(folder, error);
            ASSERT_NE(con, nullptr) << "error 0x" << std::hex << static_cast<uint32_t>(error) << "\n"
                                    << log.Text();
            EXPECT_FALSE(con->IsReadOnly()) << log.Text();
            saved = Save(*con, 60, RecordPayload(60, 1, 500), 2) &&
                Save(*con, 3, RecordPayload(3, 7, 300), 2) && con->Flush(true) && con->CloseFile();
        }
        EXPECT_TRUE(saved) << log.Text();
        auto reader = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(reader, nullptr) << log.Text();
        if (saved) {
            EXPECT_EQ(Load(*reader, 60), RecordPayload(60, 1, 500));
            EXPECT_EQ(Load(*reader, 3), RecordPayload(3, 7, 300));
        }
        EXPECT_EQ(Load(*reader, 1), RecordPayload(1, 1, 200));
        const std::optional<Bytes> two = Load(*reader, 2);
        EXPECT_TRUE(two == RecordPayload(2, 1, 200) || two == RecordPayload(2, 5, 300))
            << "record 2 is neither";
        EXPECT_FALSE(IsThere(folder + "/x.dat.ovl.new"));
        log.Clear();
    }
    std::printf("kills that left an overlay: %d, an unfinished one: %d, of %d\n", leftOverlay, leftUnfinished,
        rounds);
}

// ---- names planted while in use ----

// What the hook plants at `g_plantAt`'s name when the opening or commit
// reaches `g_plantPoint`: the name's file is first copied to g_outside, so
// that a link there leads to a whole file of the same bytes.
enum class Plant {
    Symlink,
    HardLink,
    DanglingLink,
    Fifo,
    Folder
};
JournalFailpoint g_plantPoint = JournalFailpoint::OverlayMade;
Plant g_plant = Plant::Symlink;
std::string g_plantAt;
std::string g_outside;
std::string g_never;
bool g_planted = false;

void PlantNow(JournalFailpoint point, uint32_t)
{
    if (point != g_plantPoint || g_planted)
        return;
    g_planted = true;
    std::error_code ec;
    if (std::filesystem::is_regular_file(g_plantAt, ec)) {
        std::filesystem::copy_file(
            g_plantAt, g_outside, std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::copy_file(
            g_plantAt, g_outside + ".orig", std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove(g_plantAt, ec);
    switch (g_plant) {
    case Plant::Symlink: std::filesystem::create_symlink(g_outside, g_plantAt, ec); break;
    case Plant::HardLink: std::filesystem::create_hard_link(g_outside, g_plantAt, ec); break;
    case Plant::DanglingLink: std::filesystem::create_symlink(g_never, g_plantAt, ec); break;
    case Plant::Fifo: (void)::mkfifo(g_plantAt.c_str(), 0644); break;
    case Plant::Folder:
        std::filesystem::create_directory(g_plantAt, ec);
        WriteAll(g_plantAt + "/kept", Bytes(3, 1));
        break;
    }
}

// While an opening or a commit is at work, someone replaces one of the
// library's temporary names (the overlay before its rename, a journal after
// it was written) with a link to a copy of it outside the installation, a
// hard link to such a copy, a dangling link, a FIFO or a folder. The file
// outside keeps its bytes, the dangling link's target is not made, and every
// record reported saved reads back (or the archive is refused).
TEST_F(OverlayMoments, NothingPlantedAtATemporaryNameWhileInUseIsWrittenThrough)
{
    struct Moment {
        const char* what;
        const char* name;
        JournalFailpoint point;
        bool createOverlay;
        bool extension = false; // the step saves until an extension file is born
    };
    const Moment moments[] = {
        {"an extension file, written, before its rename", "x_aux_1.datx.new",
            JournalFailpoint::ExtensionFileWritten, false, true},
        {"the overlay, made, before its rename", "x.dat.ovl.new", JournalFailpoint::OverlayMade, true},
        {"the dat's journal, synced, before the marker", "x.dat.jrnl", JournalFailpoint::AfterJournalSync,
            false},
        {"the dat's journal, marker set", "x.dat.jrnl", JournalFailpoint::AfterMarkerSet, false},
        {"the dat's journal, marker cleared", "x.dat.jrnl", JournalFailpoint::AfterMarkerClear, false},
        {"the overlay's journal, marker set", "x.dat.ovl.jrnl", JournalFailpoint::AfterMarkerSet, true},
    };
    const std::pair<Plant, const char*> plants[] = {
        {Plant::Symlink, "a link to a copy outside"},
        {Plant::HardLink, "a hard link to a copy outside"},
        {Plant::DanglingLink, "a dangling link"},
        {Plant::Fifo, "a FIFO"},
        {Plant::Folder, "a folder holding a file"},
    };
    ScratchDir outsideDir;
    for (const Moment& m : moments) {
        for (const auto& [plant, plantName] : plants) {
            SCOPED_TRACE(::testing::Message() << m.what << ", " << plantName);
            ScratchDir install;
            const std::string folder = install.File("");
            BuildArchive(folder, "x", 1, NumberedGuid(7));
            if (m.createOverlay)
                AskForOverlay(folder);
            const std::string outside = outsideDir.File("copy");
            const std::string never = outsideDir.File("never-made");
            std::filesystem::remove(outside);
            std::filesystem::remove(outside + ".orig");
            std::filesystem::remove(never);
            int result[2];
            ASSERT_EQ(::pipe(result), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(result[0]);
                g_plantPoint = m.point;
                g_plant = plant;
                g_plantAt = folder + "/" + m.name;
                g_outside = outside;
                g_never = never;
                SetJournalFailpointHook(PlantNow);
                HRESULT error = E_FAIL;
                auto con = m.extension ? OpenCompound(folder, "x.dat", kArchiveFlags, nullptr,
                                             CompoundDiskController::kSmallestMaximumSize)
                                       : OpenThroughDatSet(folder, error);
                char saved = 0;
                if (con && !con->IsReadOnly()) {
                    bool ok = Save(*con, 40, RecordPayload(40, 1, 700), 2);
                    for (uint32_t id = 1000; m.extension && ok && con->GetExtentCount() < 2 && id < 1400;
                         ++id)
                        ok = Save(*con, id, RecordPayload(id, 1, 3000), 2);
                    saved = ok && con->Flush(true) && con->CloseFile() ? 1 : 0;
                }
                (void)!::write(result[1], &saved, 1);
                ::_exit(g_planted ? 0 : 5);
            }
            ::close(result[1]);
            char saved = 0;
            (void)!::read(result[0], &saved, 1);
            ::close(result[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the moment was not reached";
            std::string outcome = saved ? "saved" : "not saved";
            EXPECT_FALSE(IsThere(never)) << "a dangling link's target was made";
            if (IsThere(outside)) {
                const bool same = ReadAll(outside) == ReadAll(outside + ".orig");
                EXPECT_TRUE(same) << "the file outside was written through the planted name";
                if (!same)
                    outcome += ", THE FILE OUTSIDE WAS WRITTEN";
            }
            auto reader = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
            if (saved) {
                ASSERT_NE(reader, nullptr) << log.Text();
                EXPECT_EQ(Load(*reader, 40), RecordPayload(40, 1, 700))
                    << "a saved record does not read back";
            }
            reader.reset();
            // The next launch opens the archive or fails with an error; it
            // never passes over it with S_OK.
            {
                HRESULT error = S_OK;
                auto next = OpenThroughDatSet(folder, error);
                const bool passedOver = !next && !FAILED(error);
                outcome += next
                    ? (next->IsReadOnly() ? "; the next launch reads only" : "; the next launch writes")
                    : (passedOver ? "; THE NEXT LAUNCH PASSES THE ARCHIVE OVER" : "; the next launch fails");
                EXPECT_FALSE(passedOver) << "the next launch passed over the archive with S_OK";
            }
            std::printf("[%s, %s] %s\n", m.what, plantName, outcome.c_str());
        }
    }
}

} // namespace overlay_moments

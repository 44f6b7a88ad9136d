// Who may make, use and remove an archive's files: an overlay made at
// opening is removed only by the opening that made it and still holds it,
// and only while it is the file at its name; an opening that finds another's
// overlay uses it; a damaged overlay is never taken for an absent one; the
// library's temporary names (an overlay or extension file before its rename,
// a journal) are made new, never written through what stands there.

#include "CompoundTestUtil.h"
#include "JournalFailpoint.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kCreate = kArchiveFlags | kDatOpenCreateOverlay;

CoreWString Wide(const std::string& text)
{
    return CoreWString(std::u16string_view(U16(text)));
}

void WriteText(const std::string& path, const std::string& text)
{
    WriteAll(path, Bytes(text.begin(), text.end()));
}

// Settings that make a launch create a missing overlay.
void AskForOverlay(const std::string& folder)
{
    WriteText(folder + "/gamedata.ini", "[datafiles]\ncreateOverlay=1\n");
}

// Opens the installation in `folder` as the patch client's dat set does:
// the one archive x.dat, or nullptr.
std::unique_ptr<CompoundDiskController> OpenThroughDatSet(const std::string& folder, HRESULT& error)
{
    DatSet set;
    if (!set.Open(Wide(folder), false, "x.dat"))
        return nullptr;
    return set.OpenNext(error);
}

bool IsThere(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

class CompoundOwnership : public ::testing::Test {
protected:
    std::string Folder() const { return dir.File(""); }

    // x.dat with records 1..3 (version 1) and an overlay holding record 2's
    // version 2, a new record 9 and the deletion of record 3.
    void BuildWithOverlay()
    {
        BuildArchive(Folder(), "x", 1, NumberedGuid(7));
        auto con = OpenCompound(Folder(), "x.dat", kCreate);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(con->HasOverlay());
        ASSERT_TRUE(Save(*con, 2, RecordPayload(2, 2, 300), 2));
        ASSERT_TRUE(Save(*con, 9, RecordPayload(9, 1, 5000), 2));
        ASSERT_TRUE(con->PurgeData(3, 0));
        ASSERT_TRUE(con->CloseFile());
    }
    void ExpectOverlayRecords(CompoundDiskController& con)
    {
        EXPECT_EQ(Load(con, 1), RecordPayload(1, 1, 200));
        EXPECT_EQ(Load(con, 2), RecordPayload(2, 2, 300));
        EXPECT_EQ(Load(con, 9), RecordPayload(9, 1, 5000));
        EXPECT_FALSE(Load(con, 3).has_value());
    }

    ScratchDir dir;
    LogCapture log{dir};
};

// ---- a damaged overlay ----

// An overlay that does not match its header holds the archive's newest
// records: the archive opens read-only with it (the dat set falls back) and
// every record reads as the overlay left it; a launch that may create an
// overlay keeps it byte for byte, and so does a writable opening, which is
// refused. Only a file shorter than the prologue counts as absent
// (Compound.AFullDiskAtOverlayCreation...).
TEST_F(CompoundOwnership, ADamagedOverlayOpensTheArchiveReadOnlyAndIsKept)
{
    BuildWithOverlay();
    const std::string overlay = dir.File("x.dat.ovl");
    const Bytes whole = ReadAll(overlay);
    const Bytes dat = ReadAll(dir.File("x.dat"));
    const uint32_t claimed = LoadLE32(whole.data() + kDatHeaderOffset + kDatHeaderFileSize);
    ASSERT_EQ(claimed, whole.size());
    AskForOverlay(Folder());
    struct Damage {
        const char* what;
        std::function<Bytes()> make;
    };
    auto withSizeWord = [&](uint32_t size) {
        Bytes bytes = whole;
        PutLe32(bytes, kDatHeaderOffset + kDatHeaderFileSize, size);
        return bytes;
    };
    const Damage damages[] = {
        {"size word one byte past the end", [&] { return withSizeWord(claimed + 1); }},
        {"size word 4 KiB past the end", [&] { return withSizeWord(claimed + 4096); }},
        {"size word near 4 GiB", [&] { return withSizeWord(0xFFFFFFF0u); }},
        {"last byte cut", [&] { return Bytes(whole.begin(), whole.end() - 1); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const Bytes damaged = d.make();
        WriteAll(overlay, damaged);
        {
            HRESULT error = E_FAIL;
            auto con = OpenThroughDatSet(Folder(), error);
            ASSERT_NE(con, nullptr) << log.Text();
            EXPECT_EQ(error, S_OK);
            EXPECT_TRUE(con->IsReadOnly());
            EXPECT_TRUE(con->HasOverlay());
            ExpectOverlayRecords(*con);
            EXPECT_FALSE(Save(*con, 10, RecordPayload(10, 1, 100), 3));
            EXPECT_TRUE(con->CloseFile());
        }
        int32_t code = 0;
        EXPECT_EQ(OpenCompound(Folder(), "x.dat", kCreate, &code), nullptr);
        EXPECT_NE(code, kDiskOk);
        EXPECT_TRUE(ReadAll(overlay) == damaged) << "the damaged overlay was changed or replaced";
        EXPECT_TRUE(ReadAll(dir.File("x.dat")) == dat);
        EXPECT_FALSE(IsThere(overlay + ".new"));
    }
}

// ---- two openings and one overlay ----

// What a child process does at the overlay's failpoints: tells the parent
// which point it reached and waits for its answer.
int g_toParent = -1;
int g_fromParent = -1;
JournalFailpoint g_stopAt = JournalFailpoint::OverlayMade;

void StopAndWait(JournalFailpoint point, uint32_t)
{
    if (point != g_stopAt)
        return;
    const char reached = 'r';
    char go = 0;
    if (::write(g_toParent, &reached, 1) != 1 || ::read(g_fromParent, &go, 1) != 1)
        ::_exit(90);
}

// A child that opens the archive with createOverlay, stopping at `point`
// until the parent says go; then saves `id` and closes. Its exit status:
// 1 when the save and the close reported success, 0 when the opening
// failed, 2 when the opening worked and the save or close failed.
struct StoppedOpening {
    pid_t pid = -1;
    int toParent = -1;
    int fromParent = -1;

    StoppedOpening(const std::string& folder, JournalFailpoint point, uint32_t id)
    {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            g_toParent = up[1];
            g_fromParent = down[0];
            g_stopAt = point;
            SetJournalFailpointHook(StopAndWait);
            auto con = OpenCompound(folder, "x.dat", kCreate);
            if (!con)
                ::_exit(0);
            const bool saved = Save(*con, id, RecordPayload(id, 1, 700), 2) && con->CloseFile();
            ::_exit(saved ? 1 : 2);
        }
        ::close(up[1]);
        ::close(down[0]);
        toParent = up[0];
        fromParent = down[1];
    }
    bool Reached() const
    {
        char c = 0;
        return ::read(toParent, &c, 1) == 1;
    }
    void Go() const
    {
        const char c = 'g';
        (void)!::write(fromParent, &c, 1);
    }
    int Wait()
    {
        ::close(toParent);
        ::close(fromParent);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

// A renames its new overlay into place; B tries to open it for writing
// before A takes it in. A still holds the file it made (and its lock) from
// its making to its use, so B is refused, A's opening and save succeed, and
// the overlay at its name holds A's record; B, once A is done, opens it
// and its saved record stays there too.
TEST_F(CompoundOwnership, AnOverlayJustRenamedIsHeldByTheOpeningThatMadeIt)
{
    BuildArchive(Folder(), "x", 1, NumberedGuid(7));
    StoppedOpening a(Folder(), JournalFailpoint::OverlayRenamed, 50);
    ASSERT_GT(a.pid, 0);
    ASSERT_TRUE(a.Reached());
    // B: the overlay opened for writing, as the archive opens an overlay.
    DiskConParams p = CompoundParams(Folder(), "x.dat.ovl", kArchiveFlags);
    p.identity = 0;
    {
        SimpleDiskController b;
        EXPECT_FALSE(b.InitFile(p, nullptr)) << "B took the overlay A made and holds";
    }
    a.Go();
    EXPECT_EQ(a.Wait(), 1) << "A's opening, save or close failed";
    SimpleDiskController b;
    ASSERT_TRUE(b.InitFile(p, nullptr)) << log.Text();
    ASSERT_TRUE(Save(b, 60, RecordPayload(60, 1, 700), 2));
    ASSERT_TRUE(b.CloseFile());

    auto con = OpenCompound(Folder(), "x.dat", kArchiveFlags | kDatOpenReadOnly);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_TRUE(con->HasOverlay());
    EXPECT_EQ(Load(*con, 50), RecordPayload(50, 1, 700)) << "A's record is not in the overlay";
    EXPECT_EQ(Load(*con, 60), RecordPayload(60, 1, 700)) << "B's record went with the overlay";
}

// A made its overlay under the temporary name; meanwhile another opening's
// whole overlay (holding record 77) took the overlay's name. A uses that
// one: it renames nothing over it, removes its own temporary file, and its
// record joins record 77.
TEST_F(CompoundOwnership, AnOpeningThatFindsAnothersNewOverlayUsesIt)
{
    BuildArchive(Folder(), "x", 1, NumberedGuid(7));
    ScratchDir other;
    CopyFolder(Folder(), other.File(""));
    {
        auto con = OpenCompound(other.File(""), "x.dat", kCreate);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(Save(*con, 77, RecordPayload(77, 1, 900), 2));
        ASSERT_TRUE(con->CloseFile());
    }
    StoppedOpening a(Folder(), JournalFailpoint::OverlayMade, 78);
    ASSERT_GT(a.pid, 0);
    ASSERT_TRUE(a.Reached());
    std::filesystem::copy_file(other.File("x.dat.ovl"), dir.File("x.dat.ovl"));
    a.Go();
    EXPECT_EQ(a.Wait(), 1) << log.Text();
    EXPECT_FALSE(IsThere(dir.File("x.dat.ovl.new")));
    auto con = OpenCompound(Folder(), "x.dat", kArchiveFlags | kDatOpenReadOnly);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_EQ(Load(*con, 77), RecordPayload(77, 1, 900)) << "the other opening's overlay was replaced";
    EXPECT_EQ(Load(*con, 78), RecordPayload(78, 1, 700));
}

// Two launches with createOverlay on one installation with no overlay yet,
// started together, each saving its own record through the dat set: every
// record a launch reported saved reads back afterwards. Bounded; set
// KVXFETTLE_OVERLAY_RACE_ROUNDS for a long run (the seed is printed and taken
// from KVXFETTLE_OVERLAY_RACE_SEED).
TEST_F(CompoundOwnership, TwoLaunchesThatMayEachMakeTheOverlayLoseNoSavedRecord)
{
    const char* roundsText = std::getenv("KVXFETTLE_OVERLAY_RACE_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : 30;
    const char* seedText = std::getenv("KVXFETTLE_OVERLAY_RACE_SEED");
    const uint32_t seed =
        seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    std::printf("overlay race seed %u, %d rounds\n", seed, rounds);
    std::mt19937 random(seed);
    ScratchDir pristineDir;
    const std::string pristine = pristineDir.File("");
    BuildArchive(pristine, "x", 1, NumberedGuid(7));
    AskForOverlay(pristine);
    int bothSaved = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ScratchDir install;
        const std::string folder = install.File("");
        CopyFolder(pristine, folder);
        const uint32_t delay = random() % 3000; // microseconds between the two starts
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (int k = 0; k < 2; ++k) {
            children[k] = ::fork();
            ASSERT_GE(children[k], 0);
            if (children[k] == 0) {
                ::close(gate[1]);
                char c = 0;
                (void)!::read(gate[0], &c, 1);
                if (k == 1)
                    ::usleep(delay);
                HRESULT error = E_FAIL;
                auto con = OpenThroughDatSet(folder, error);
                if (!con || con->IsReadOnly())
                    ::_exit(0);
                const uint32_t id = 50 + static_cast<uint32_t>(k);
                const bool saved =
                    Save(*con, id, RecordPayload(id, 1, 700), 2) && con->Flush(true) && con->CloseFile();
                ::_exit(saved ? 1 : 2);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]); // both start
        bool reported[2] = {};
        for (int k = 0; k < 2; ++k) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
            ASSERT_TRUE(WIFEXITED(status));
            reported[k] = WEXITSTATUS(status) == 1;
        }
        bothSaved += reported[0] && reported[1];
        auto con = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr) << log.Text();
        for (int k = 0; k < 2; ++k) {
            const uint32_t id = 50 + static_cast<uint32_t>(k);
            if (reported[k]) {
                EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 700)) << "a saved record is gone: " << id;
            }
        }
        EXPECT_EQ(Load(*con, 1), RecordPayload(1, 1, 200));
    }
    std::printf("both launches saved in %d of %d rounds\n", bothSaved, rounds);
}

// ---- temporary names ----

// Whatever stands at one of the library's temporary names (a link to a file
// outside, a dangling link, a hard link to a file outside, a FIFO, a folder)
// is never written through: the file outside keeps its bytes, a dangling
// link's target is not made, and the opening or write that makes the name
// succeeds with the file it made new; a folder that holds something fails it
// with an error and changes nothing else, and is reported once with the way
// out (moved away, the next attempt succeeds).
TEST_F(CompoundOwnership, NothingPlantedAtATemporaryNameIsWrittenThrough)
{
    struct Plant {
        const char* what;
        bool succeeds;
    };
    const Plant plants[] = {
        {"a link to a file outside", true},
        {"a dangling link", true},
        {"a hard link to a file outside", true},
        {"a FIFO", true},
        {"an empty folder", true},
        {"a folder holding a file", false},
    };
    // Each temporary name, with the step that makes it: the name (in the
    // archive's folder), what happens before the plant (an opening, or
    // nothing), and the step after it, true when it reported success.
    struct Name {
        const char* what;
        std::string file;
        std::function<std::unique_ptr<CompoundDiskController>(const std::string&)> before;
        std::function<bool(std::unique_ptr<CompoundDiskController>&, const std::string&)> step;
        uint32_t savedId;
    };
    const Name names[] = {
        {"the overlay before its rename", "x.dat.ovl.new",
            [](const std::string&) { return std::unique_ptr<CompoundDiskController>(); },
            [](std::unique_ptr<CompoundDiskController>& con, const std::string& folder) {
                con = OpenCompound(folder, "x.dat", kCreate);
                return con && con->HasOverlay() && Save(*con, 40, RecordPayload(40, 1, 500), 2) &&
                    con->CloseFile();
            },
            40},
        {"a journal", "x.dat.jrnl",
            [](const std::string& folder) { return OpenCompound(folder, "x.dat", kArchiveFlags); },
            [](std::unique_ptr<CompoundDiskController>& con, const std::string&) {
                return con && Save(*con, 41, RecordPayload(41, 1, 500), 2) && con->Flush(true) &&
                    con->CloseFile();
            },
            41},
        {"an extension file before its rename", "x_aux_1.datx.new",
            [](const std::string& folder) { return CreateSmallArchive(folder, "x.dat"); },
            [](std::unique_ptr<CompoundDiskController>& con, const std::string&) {
                // Records until every file is full and a new one is born.
                for (uint32_t id = 1; con && id < 1000; ++id) {
                    if (!Save(*con, id, RecordPayload(id, 1, 3000), 1))
                        return false;
                    if (con->GetExtentCount() >= 2)
                        return con->CloseFile();
                }
                return false;
            },
            1},
    };
    for (const Name& name : names) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(::testing::Message() << name.what << ", " << plant.what);
            ScratchDir install;
            const std::string folder = install.File("");
            if (name.savedId != 1)
                BuildArchive(folder, "x", 1, NumberedGuid(7));
            const std::string outside = dir.File("outside");
            const std::string target = dir.File("never-made");
            const Bytes outsideBytes(333, 0x6B);
            WriteAll(outside, outsideBytes);
            std::filesystem::remove(target);
            std::unique_ptr<CompoundDiskController> con = name.before(folder);
            const std::string at = folder + "/" + name.file;
            const std::string what = plant.what;
            if (what == "a link to a file outside")
                std::filesystem::create_symlink(outside, at);
            else if (what == "a dangling link")
                std::filesystem::create_symlink(target, at);
            else if (what == "a hard link to a file outside")
                std::filesystem::create_hard_link(outside, at);
            else if (what == "a FIFO")
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
            else
                std::filesystem::create_directory(at);
            if (what == "a folder holding a file")
                WriteAll(at + "/kept", Bytes(5, 1));

            const bool done = name.step(con, folder);
            con.reset();
            EXPECT_EQ(done, plant.succeeds) << log.Text();
            EXPECT_TRUE(ReadAll(outside) == outsideBytes) << "written through the planted name";
            EXPECT_FALSE(IsThere(target)) << "a dangling link's target was made";
            if (!plant.succeeds) {
                EXPECT_TRUE(Exists(at + "/kept"));
                // Reported once, with the way out: the step fails again
                // while the folder is there (no second report), and
                // succeeds once it is gone.
                std::unique_ptr<CompoundDiskController> again = name.before(folder);
                EXPECT_FALSE(name.step(again, folder));
                again.reset();
                EXPECT_TRUE(Exists(at + "/kept"));
                const std::string text = log.Text();
                const std::string named = std::filesystem::path(at).lexically_normal().string();
                const std::string report = named + " is in the way";
                const size_t first = text.find(report);
                EXPECT_NE(first, std::string::npos) << "never reported\n" << text;
                EXPECT_EQ(text.find(report, first + 1), std::string::npos) << "reported twice\n" << text;
                EXPECT_NE(text.find("Move or remove " + named + ", then patch again"), std::string::npos)
                    << text;
                std::filesystem::remove_all(at);
                again = name.before(folder);
                EXPECT_TRUE(name.step(again, folder)) << "the way out does not lead out\n" << log.Text();
                continue;
            }
            EXPECT_FALSE(IsThere(at)) << "the temporary name is still taken";
            auto reader = OpenCompound(folder, "x.dat", kArchiveFlags | kDatOpenReadOnly);
            ASSERT_NE(reader, nullptr) << log.Text();
            EXPECT_EQ(Load(*reader, name.savedId).has_value(), true);
        }
    }
}

} // namespace

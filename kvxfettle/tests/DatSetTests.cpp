// The dat set of an installation: where "gamedata.ini" puts the dats and
// their overlays, which dats are opened from which folder, the read-only
// fall-back, the errors that stop the set, and the name maps.

#include "CompoundTestUtil.h"
#include "JournalFailpoint.h"
#include "LogCapture.h"
#include "ScopedEnv.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatFolders.h"
#include "kvxfettle/DatNameMaps.h"
#include "kvxfettle/DatSet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

CoreWString Wide(const std::string& text)
{
    return CoreWString(std::u16string_view(U16(text)));
}

std::string Narrow(const CoreWString& text)
{
    return std::string(CoreString::FromWide(text.Data()).View());
}

// The base folder B of one case, with helpers to lay out its files.
struct Install {
    std::string base;
    std::string other; // a folder outside B

    std::string In(const std::string& folder) const
    {
        const std::string path = folder.empty() ? base : base + "/" + folder;
        std::filesystem::create_directories(path);
        return path;
    }
    void Settings(const std::string& text) const
    {
        WriteText(In("") + "/gamedata.ini", "[datafiles]\n" + text);
    }
    void Dat(const std::string& folder, const std::string& name) const
    {
        BuildFiles(folder, {{name, std::nullopt, {{1, 40}}}});
    }
    // An overlay of `dat` (in datFolder) made by the archive itself in
    // overlayFolder.
    void Overlay(
        const std::string& datFolder, const std::string& name, const std::string& overlayFolder) const
    {
        auto con = NewCompound();
        DiskConParams p = CompoundParams(datFolder, name.c_str(), kArchiveFlags | kDatOpenCreateOverlay);
        p.overlayFolder = Wide(overlayFolder);
        ASSERT_TRUE(con->InitFile(p, nullptr));
        ASSERT_TRUE(con->HasOverlay());
    }
    static void WriteText(const std::string& path, const std::string& text)
    {
        WriteAll(path, Bytes(text.begin(), text.end()));
    }
};

struct Opened {
    std::string name;
    std::string folder;
    bool overlay = false;
    std::string overlayFolder;
    bool readOnly = false;
    bool journaledOverlay = false;
};

struct Outcome {
    bool found = false;
    std::vector<Opened> opened;
    HRESULT error = S_OK;
    size_t left = 0; // dats not tried
    bool readOnly = false;
};

// Every file and folder under `folder`, with the bytes of each file.
std::map<std::string, Bytes> ImageOf(const std::string& folder)
{
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files[entry.path().string()] = entry.is_regular_file() ? ReadAll(entry.path().string()) : Bytes();
    return files;
}

Outcome OpenAll(const std::string& base)
{
    Outcome outcome;
    DatSet set;
    outcome.found = set.Open(Wide(base), false, "client_*.dat");
    while (auto con = set.OpenNext(outcome.error)) {
        Opened opened;
        opened.name = std::string(con->Name().View());
        opened.folder = Narrow(con->Folder());
        if (SimpleDiskController* overlay = con->GetController(-1)) {
            opened.overlay = true;
            opened.overlayFolder = Narrow(overlay->Folder());
            opened.journaledOverlay = overlay->GetBlockFileHolder()->File().IsJournaled();
        }
        opened.readOnly = con->IsReadOnly();
        outcome.opened.push_back(opened);
    }
    outcome.left = set.Pending().size();
    outcome.readOnly = set.IsReadOnly();
    return outcome;
}

// A child process that runs `hold` and then waits, holding what it took,
// until it is killed (when this goes).
class HeldInChild {
public:
    explicit HeldInChild(const std::function<bool()>& hold)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            const char ok = hold() ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        m_holds = m_child > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~HeldInChild()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    // Whether `hold` reported that it holds what it took.
    bool Holds() const { return m_holds; }

private:
    pid_t m_child = -1;
    bool m_holds = false;
};

class DatSetTest : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
};

struct SetCase {
    const char* what;
    std::function<void(const Install&)> build;
    std::function<void(const Install&, const Outcome&, LogCapture&)> check;
};

TEST_F(DatSetTest, SettingsPlaceTheDatsAndTheirOverlays)
{
    const std::vector<SetCase> cases = {
        {"no settings file",
            [](const Install& b) {
                b.Dat(b.In(""), "client_a.dat");
                b.Dat(b.In(""), "client_b.dat");
            },
            [](const Install& b, const Outcome& o, LogCapture&) {
                ASSERT_EQ(o.opened.size(), 2u);
                for (const Opened& opened : o.opened) {
                    EXPECT_EQ(opened.folder, b.base) << opened.name;
                    EXPECT_FALSE(opened.overlay);
                }
                EXPECT_FALSE(Exists(b.base + "/client_a.dat.ovl"));
            }},
        {"dats only in the datfilePath folder",
            [](const Install& b) {
                b.Settings("datfilePath=sub\n");
                b.Dat(b.In("sub"), "client_a.dat");
                b.Dat(b.In("sub"), "client_b.dat");
                b.Overlay(b.In("sub"), "client_b.dat", b.In("sub"));
            },
            [](const Install& b, const Outcome& o, LogCapture&) {
                ASSERT_EQ(o.opened.size(), 2u);
                for (const Opened& opened : o.opened)
                    EXPECT_EQ(opened.folder, b.base + "/sub") << opened.name;
                EXPECT_FALSE(o.opened[0].overlay);
                EXPECT_TRUE(o.opened[1].overlay) << "overlays are looked for in the dat folder";
                EXPECT_EQ(o.opened[1].overlayFolder, b.base + "/sub");
                EXPECT_FALSE(o.readOnly);
            }},
        {"an absolute overlayPath",
            [](const Install& b) {
                b.Settings("overlayPath=" + b.other + "\n");
                b.Dat(b.In(""), "client_a.dat");
                b.Overlay(b.In(""), "client_a.dat", b.other);
            },
            [](const Install& b, const Outcome& o, LogCapture&) {
                ASSERT_EQ(o.opened.size(), 1u);
                EXPECT_EQ(o.opened[0].folder, b.base);
                EXPECT_TRUE(o.opened[0].overlay);
                EXPECT_EQ(o.opened[0].overlayFolder, b.other);
                EXPECT_EQ(Narrow(ResolveDatFolders(Wide(b.base)).datFolder), b.base);
            }},
        {"overlayPath set to the base folder itself",
            [](const Install& b) {
                b.Settings("datfilePath=sub\noverlayPath=" + b.base + "\n");
                b.Dat(b.In("sub"), "client_a.dat");
                b.Overlay(b.In("sub"), "client_a.dat", b.base);
            },
            [](const Install& b, const Outcome& o, LogCapture&) {
                const DatFolders folders = ResolveDatFolders(Wide(b.base));
                EXPECT_EQ(Narrow(folders.datFolder), b.base + "/sub");
                EXPECT_EQ(Narrow(folders.overlayFolder), b.base);
                ASSERT_EQ(o.opened.size(), 1u);
                EXPECT_EQ(o.opened[0].overlayFolder, b.base);
            }},
        {"a dat in the dat folder and its overlay elsewhere",
            [](const Install& b) {
                b.Settings("datfilePath=sub\noverlayPath=" + b.other + "\n");
                b.Dat(b.In("sub"), "client_a.dat");
                b.Overlay(b.In("sub"), "client_a.dat", b.other);
            },
            [](const Install& b, const Outcome& o, LogCapture& log) {
                ASSERT_EQ(o.opened.size(), 1u) << "one controller";
                EXPECT_EQ(o.opened[0].folder, b.base + "/sub");
                EXPECT_TRUE(o.opened[0].overlay);
                EXPECT_EQ(o.opened[0].overlayFolder, b.other);
                EXPECT_FALSE(o.readOnly);
                EXPECT_EQ(log.Text().find("Falling back"), std::string::npos);
            }},
        {"an overlay without its dat",
            [](const Install& b) {
                b.Dat(b.In(""), "client_a.dat");
                b.Dat(b.In(""), "client_x.dat");
                b.Overlay(b.In(""), "client_x.dat", b.In(""));
                std::filesystem::remove(b.base + "/client_x.dat");
            },
            [](const Install& b, const Outcome& o, LogCapture& log) {
                EXPECT_TRUE(o.found);
                ASSERT_EQ(o.opened.size(), 2u);
                EXPECT_EQ(o.opened[1].name, "client_x.dat");
                EXPECT_TRUE(o.opened[1].overlay) << "the overlay stands for the missing dat";
                EXPECT_NE(
                    log.Text().find("Trying to open " + b.base + "/client_x.dat..."), std::string::npos);
                EXPECT_FALSE(Exists(b.base + "/client_x.dat"));
            }},
        {"createOverlay",
            [](const Install& b) {
                b.Settings("datfilePath=sub\noverlayPath=ovl\ncreateOverlay=true\n");
                b.In("ovl");
                b.Dat(b.In("sub"), "client_a.dat");
            },
            [](const Install& b, const Outcome& o, LogCapture&) {
                ASSERT_EQ(o.opened.size(), 1u);
                EXPECT_TRUE(o.opened[0].overlay);
                EXPECT_TRUE(o.opened[0].journaledOverlay);
                EXPECT_EQ(o.opened[0].overlayFolder, b.base + "/ovl");
                EXPECT_TRUE(Exists(b.base + "/ovl/client_a.dat.ovl"));
                EXPECT_FALSE(Exists(b.base + "/sub/client_a.dat.ovl"));
            }},
        {"datfilePath=. finds each dat twice",
            [](const Install& b) {
                b.Settings("datfilePath=.\n");
                b.Dat(b.In(""), "client_a.dat");
            },
            [](const Install& b, const Outcome& o, LogCapture& log) {
                ASSERT_EQ(o.opened.size(), 1u) << "opened once";
                EXPECT_EQ(o.opened[0].folder, b.base);
                EXPECT_FALSE(o.readOnly);
                EXPECT_EQ(log.Text().find("Falling back"), std::string::npos);
            }},
        {"a file that is not a dat this program reads",
            [](const Install& b) {
                b.Dat(b.In(""), "client_a.dat");
                // A dat's magic, but no datpack version: no block file reads it (-2).
                WriteAll(b.base + "/client_bad.dat", MakeDat(0x2000));
                b.Dat(b.In(""), "client_c.dat");
            },
            // Something stands at a dat's name that does not open: never
            // passed over as if there were no dat, it stops the set, which
            // then hands out none of its dats (client_a neither).
            [](const Install&, const Outcome& o, LogCapture& log) {
                EXPECT_TRUE(o.opened.empty());
                EXPECT_EQ(o.error, kJournalErrCannotOpen);
                EXPECT_NE(
                    log.TextAt(1).find("Failed to open client_bad.dat, error 0x8d5c0382"), std::string::npos)
                    << log.Text();
            }},
        {"no dat at all", [](const Install& b) { b.In("sub"); },
            [](const Install&, const Outcome& o, LogCapture&) {
                EXPECT_FALSE(o.found);
                EXPECT_TRUE(o.opened.empty());
                EXPECT_EQ(o.error, S_OK);
            }},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir caseDir;
        Install install{caseDir.File("B"), caseDir.File("elsewhere")};
        std::filesystem::create_directories(install.base);
        std::filesystem::create_directories(install.other);
        c.build(install);
        log.Clear();
        const Outcome outcome = OpenAll(install.base);
        c.check(install, outcome, log);
        for (const Opened& opened : outcome.opened) {
            if (opened.overlay) {
                EXPECT_EQ(CheckFiles(opened.overlayFolder, {opened.name + ".ovl"}), "");
            }
        }
    }
}

TEST_F(DatSetTest, ResolveDatFoldersReadsTheSettingsFile)
{
    platform_test::ScopedEnv variable("ELD_TEST_DAT_FOLDER", "fromenv");
    const std::string base = dir.File("B");
    std::filesystem::create_directories(base);
    struct Case {
        const char* settings; // nullptr: no file
        std::string dat;
        std::string overlay;
        bool create;
    };
    const std::vector<Case> cases = {
        {nullptr, base, base, false},
        {"", base, base, false},
        {"datfilePath=sub\n", base + "/sub", base + "/sub", false},
        {"datfilePath=sub\\deeper\n", base + "/sub/deeper", base + "/sub/deeper", false},
        {"datfilePath=/abs/dats\n", "/abs/dats", "/abs/dats", false},
        {"datfilePath=%ELD_TEST_DAT_FOLDER%\n", base + "/fromenv", base + "/fromenv", false},
        {"overlayPath=ovl\n", base, base + "/ovl", false},
        {"datfilePath=sub\noverlayPath=/abs/ovl\n", base + "/sub", "/abs/ovl", false},
        {"createOverlay=true\n", base, base, true},
        {"createOverlay=no\n", base, base, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no file");
        std::filesystem::remove(base + "/gamedata.ini");
        if (c.settings)
            Install::WriteText(base + "/gamedata.ini", std::string("[datafiles]\n") + c.settings);
        const DatFolders folders = ResolveDatFolders(Wide(base));
        EXPECT_EQ(Narrow(folders.datFolder), c.dat);
        EXPECT_EQ(Narrow(folders.overlayFolder), c.overlay);
        EXPECT_EQ(folders.createOverlay, c.create);
    }
}

TEST_F(DatSetTest, DamagedArchivesStopTheSet)
{
    struct Case {
        const char* what;
        std::function<void(const Install&)> damage;
        HRESULT error;
    };
    const std::vector<Case> cases = {
        {"free space left unsaved in a version-112 dat",
            [](const Install& b) {
                Bytes bytes = ReadAll(b.base + "/client_a.dat");
                PutLe32(bytes, kDatHeaderOffset + kDatHeaderFreeHead, 0xFFFFFFFF);
                WriteAll(b.base + "/client_a.dat", bytes);
            },
            kJournalErrAlreadyPending},
        {"an extension file of another set",
            [](const Install& b) {
                ScratchDir other;
                BuildArchive(other.File(""), "client_a", 2, NumberedGuid(9));
                std::filesystem::copy_file(
                    other.File("client_a_aux_1.datx"), b.base + "/client_a_aux_1.datx");
                auto dat = OpenDat(b.base, "client_a.dat", kDatOpenWritable | kDatOpenJournaled);
                ExtentStamp stamp;
                stamp.setGuid = NumberedGuid(8);
                stamp.count = 2;
                ASSERT_TRUE(dat->SetExtentStamp(stamp));
            },
            kJournalErrCannotOpen},
        // A wrong magic reads as a failed read (-102), which stops the set
        // as a damaged archive does.
        {"a file without a dat's magic",
            [](const Install& b) { Install::WriteText(b.base + "/client_a.dat", std::string(2000, 'z')); },
            kJournalErrCannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir caseDir;
        Install install{caseDir.File("B"), caseDir.File("elsewhere")};
        install.Dat(install.In(""), "client_a.dat");
        install.Dat(install.In(""), "client_b.dat");
        c.damage(install);
        log.Clear();
        const Outcome outcome = OpenAll(install.base);
        EXPECT_TRUE(outcome.opened.empty());
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.left, 1u) << "client_b.dat is not tried";
        char text[80];
        std::snprintf(
            text, sizeof text, "Failed to open client_a.dat, error 0x%08x", static_cast<uint32_t>(c.error));
        EXPECT_NE(log.TextAt(1).find(text), std::string::npos) << log.Text();
    }
}

// A damaged word of an extent stamp (extent 0's or the extension file's):
// the set opens the archive with every record readable (and, writable,
// every record it reports saved reads back), or stops with an error; it
// never passes over the archive with S_OK (a patch would report success with
// the dat untouched).
TEST_F(DatSetTest, ADamagedExtentStampNeverPassesTheArchiveOver)
{
    const struct {
        const char* what;
        const char* file;
        std::function<void(ExtentStamp&)> damage;
    } rows[] = {
        {"extent 0 counts 3 files", "client_a.dat", [](ExtentStamp& s) { s.count = 3; }},
        {"extent 0 counts 0 files", "client_a.dat", [](ExtentStamp& s) { s.count = 0; }},
        {"extent 0 counts 2^32 - 1 files", "client_a.dat", [](ExtentStamp& s) { s.count = 0xFFFFFFFF; }},
        {"extent 0 says index 1", "client_a.dat", [](ExtentStamp& s) { s.index = 1; }},
        {"extent 0 without a set GUID", "client_a.dat", [](ExtentStamp& s) { s.setGuid = GUID{}; }},
        {"the extension file says index 5", "client_a_aux_1.datx", [](ExtentStamp& s) { s.index = 5; }},
        {"the extension file counts 9 files", "client_a_aux_1.datx", [](ExtentStamp& s) { s.count = 9; }},
        {"the extension file counts 0 files", "client_a_aux_1.datx", [](ExtentStamp& s) { s.count = 0; }},
        {"the extension file without a set GUID", "client_a_aux_1.datx",
            [](ExtentStamp& s) { s.setGuid = GUID{}; }},
        {"the extension file of the overlay's index", "client_a_aux_1.datx",
            [](ExtentStamp& s) { s.index = ExtentStamp::kOverlayIndex; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir caseDir;
        Install install{caseDir.File("B"), caseDir.File("elsewhere")};
        install.In("");
        BuildArchive(install.base, "client_a", 2, NumberedGuid(7));
        install.Dat(install.In(""), "client_b.dat");
        {
            ExtentStamp stamp = StampOf(install.base, row.file);
            row.damage(stamp);
            auto file = OpenDat(install.base, row.file, kDatOpenWritable | kDatOpenJournaled);
            ASSERT_NE(file, nullptr);
            ASSERT_TRUE(file->SetExtentStamp(stamp));
            ASSERT_TRUE(file->CloseFile());
        }
        log.Clear();
        DatSet set;
        ASSERT_TRUE(set.Open(Wide(install.base), false, "client_*.dat"));
        HRESULT error = S_OK;
        bool archiveOpened = false;
        bool saved = false;
        std::string outcome;
        while (auto con = set.OpenNext(error)) {
            if (con->Name().View() != std::string_view("client_a.dat"))
                continue;
            archiveOpened = true;
            outcome = con->IsReadOnly() ? "opened read-only" : "opened writable";
            for (uint32_t id : {1u, 2u, 3u, 101u, 102u, 103u})
                EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 200)) << "record " << id;
            // A writable one takes an update of a record of the extension
            // file and a new record; what it reports saved reads back.
            saved = !con->IsReadOnly() && Save(*con, 102, RecordPayload(102, 2, 200), 2) &&
                Save(*con, 50, RecordPayload(50, 1, 500), 2) && con->Flush(true) && con->CloseFile();
        }
        if (saved) {
            auto reader = OpenCompound(install.base, "client_a.dat", kArchiveFlags | kDatOpenReadOnly);
            ASSERT_NE(reader, nullptr) << log.Text();
            EXPECT_EQ(Load(*reader, 102), RecordPayload(102, 2, 200));
            EXPECT_EQ(Load(*reader, 50), RecordPayload(50, 1, 500));
            for (uint32_t id : {1u, 2u, 3u, 101u, 103u})
                EXPECT_EQ(Load(*reader, id), RecordPayload(id, 1, 200)) << "record " << id;
        }
        if (!archiveOpened)
            outcome = FAILED(error) ? "stopped the set with an error" : "PASSED OVER WITH S_OK";
        std::printf("[%s] %s\n", row.what, outcome.c_str());
        EXPECT_TRUE(archiveOpened || FAILED(error)) << "the archive was passed over\n" << log.Text();
    }
}

// A set that ends read-only decides so before it writes: a version-111 dat
// opened before the dat that only opens read-only is not converted, and no
// overlay is made for it (createOverlay=1), though every dat is opened and
// closed as the managers do.
TEST_F(DatSetTest, ASetThatEndsReadOnlyWritesNothingBeforeItFallsBack)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    install.Settings("createOverlay=1\n");
    BuildFiles(install.In(""), {{"client_a.dat", std::nullopt, {{1, 40}}, 111}});
    install.Dat(install.In(""), "client_b.dat");
    Bytes damaged = ReadAll(install.base + "/client_b.dat");
    PutLe32(damaged, kDatHeaderOffset + kDatHeaderBlockSize, 0x10004); // refused for writing
    WriteAll(install.base + "/client_b.dat", damaged);
    const std::map<std::string, Bytes> before = ImageOf(install.base);

    const Outcome outcome = OpenAll(install.base);
    ASSERT_EQ(outcome.opened.size(), 2u) << log.Text();
    EXPECT_TRUE(outcome.readOnly);
    for (const Opened& opened : outcome.opened) {
        EXPECT_TRUE(opened.readOnly) << opened.name;
        EXPECT_FALSE(opened.overlay) << opened.name;
    }
    const std::map<std::string, Bytes> after = ImageOf(install.base);
    EXPECT_EQ(after.size(), before.size()) << "a file was made or removed";
    for (const auto& [name, bytes] : before) {
        const auto now = after.find(name);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << name << " was written";
    }
}

void KillAtMarkerSet(JournalFailpoint point, uint32_t)
{
    if (point == JournalFailpoint::AfterMarkerSet)
        ::kill(::getpid(), SIGKILL);
}

// The same with its settings file written (the test above writes it before
// its folder exists, so that no overlay is asked for), and with what a run
// before left beside the dat opened first: a stale journal (its marker
// clear), a whole journal whose marker is set (a run killed in its commit),
// a half-made extension file. Deciding whether the set is writable removes
// or replays none of them: a set that ends read-only writes nothing, and
// reads the pending batch in memory as a reader does.
TEST_F(DatSetTest, ASetThatEndsReadOnlyLeavesWhatARunBeforeLeft)
{
    const struct {
        const char* what;
        std::function<void(const std::string& folder)> leave;
        int32_t version = 112;
    } rows[] = {
        {"nothing, a version-111 dat", [](const std::string&) {}, 111},
        {"a stale journal",
            [](const std::string& folder) {
                Install::WriteText(folder + "/client_a.dat.jrnl", "left by a commit at the threshold");
            }},
        {"a journal whose marker is set",
            [](const std::string& folder) {
                const pid_t child = ::fork();
                if (child == 0) {
                    SetJournalFailpointHook(KillAtMarkerSet);
                    auto con = OpenDat(folder, "client_a.dat", kDatOpenWritable | kDatOpenJournaled);
                    if (con) {
                        (void)Save(*con, 7, RecordPayload(7, 1, 300), 1);
                        (void)con->Flush(true);
                    }
                    ::_exit(3);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status)) << "the commit's marker was not reached";
                ASSERT_TRUE(std::filesystem::exists(folder + "/client_a.dat.jrnl"));
            }},
        {"a half-made extension file",
            [](const std::string& folder) {
                Install::WriteText(folder + "/client_a_aux_1.datx.new", "a birth cut short");
            }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir root;
        Install install{root.File("B"), root.File("elsewhere")};
        install.In(""); // the settings file needs its folder
        install.Settings("createOverlay=1\n");
        ASSERT_TRUE(std::filesystem::exists(install.base + "/gamedata.ini"));
        BuildFiles(install.base, {{"client_a.dat", std::nullopt, {{1, 40}}, row.version}});
        install.Dat(install.In(""), "client_b.dat");
        ASSERT_NO_FATAL_FAILURE(row.leave(install.base));
        Bytes damaged = ReadAll(install.base + "/client_b.dat");
        PutLe32(damaged, kDatHeaderOffset + kDatHeaderBlockSize, 0x10004); // refused for writing
        WriteAll(install.base + "/client_b.dat", damaged);
        const std::map<std::string, Bytes> before = ImageOf(install.base);
        const Outcome outcome = OpenAll(install.base);
        EXPECT_TRUE(outcome.readOnly);
        const std::map<std::string, Bytes> after = ImageOf(install.base);
        EXPECT_EQ(after.size(), before.size()) << "a file was made or removed";
        for (const auto& [name, bytes] : before) {
            const auto now = after.find(name);
            EXPECT_TRUE(now != after.end() && now->second == bytes) << name << " was written or removed";
        }
    }
}

// A reader (a game client) that tries its shared lock on client_b.dat while
// the set is opening client_a.dat (making its overlay), after the set
// decided it was writable. The set holds every dat it decided on from its
// decision, so the reader cannot take client_b, and the set, which has
// written client_a, never turns read-only part way: both dats are handed
// out writable. (Were the reader let in, the set would end read-only after
// it had converted client_a and made its overlay.)
int g_readerLock = -1;
bool g_readerLocked = false;
std::string g_readerDat;

void ReaderTakesItsLock(JournalFailpoint point, uint32_t)
{
    if (point != JournalFailpoint::OverlayMade || g_readerLock >= 0)
        return;
    g_readerLock = ::open(g_readerDat.c_str(), O_RDONLY | O_CLOEXEC);
    g_readerLocked = g_readerLock >= 0 && ::flock(g_readerLock, LOCK_SH | LOCK_NB) == 0;
}

TEST_F(DatSetTest, ASetThatDecidedWritableHoldsEveryDatAgainstALaterReader)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    install.Settings("createOverlay=1\n");
    BuildFiles(install.In(""), {{"client_a.dat", std::nullopt, {{1, 40}}, 111}});
    install.Dat(install.In(""), "client_b.dat");
    g_readerDat = install.base + "/client_b.dat";
    g_readerLock = -1;
    g_readerLocked = false;
    SetJournalFailpointHook(ReaderTakesItsLock);
    {
        DatSet set;
        ASSERT_TRUE(set.Open(Wide(install.base), false, "client_*.dat"));
        HRESULT error = S_OK;
        std::vector<std::unique_ptr<CompoundDiskController>> opened;
        while (auto con = set.OpenNext(error))
            opened.push_back(std::move(con));
        SetJournalFailpointHook(nullptr);
        EXPECT_EQ(error, S_OK);
        EXPECT_GE(g_readerLock, 0) << "the reader never came\n" << log.Text();
        EXPECT_FALSE(g_readerLocked) << "a reader took a dat the set holds writable";
        EXPECT_FALSE(set.IsReadOnly());
        ASSERT_EQ(opened.size(), 2u);
        for (auto& con : opened) {
            EXPECT_FALSE(con->IsReadOnly());
            EXPECT_TRUE(con->CloseFile());
        }
    }
    if (g_readerLock >= 0)
        ::close(g_readerLock);
}

TEST_F(DatSetTest, ADatInUseTurnsTheWholeSetReadOnlyOnce)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    for (const char* name : {"client_a.dat", "client_b.dat", "client_c.dat"})
        install.Dat(install.In(""), name);

    const HeldInChild reader([&] {
        auto* holder = new SimpleDiskController(); // the child's until it is killed
        DiskConParams p = DatParams(install.base, "client_a.dat", kDatOpenReadOnly | kDatOpenJournaled, -1);
        return holder->InitFile(p, nullptr);
    });
    ASSERT_TRUE(reader.Holds());

    const Outcome outcome = OpenAll(install.base);

    ASSERT_EQ(outcome.opened.size(), 3u);
    EXPECT_TRUE(outcome.readOnly);
    for (const Opened& opened : outcome.opened)
        EXPECT_TRUE(opened.readOnly) << opened.name;
    const std::string text = log.Text();
    const size_t first = text.find("Falling back to read-only mode.");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Falling back", first + 1), std::string::npos) << "one fall-back line";
    // The later dats are tried once each, read-only at once.
    size_t tries = 0;
    for (size_t at = text.find("Trying to open"); at != std::string::npos;
         at = text.find("Trying to open", at + 1))
        ++tries;
    EXPECT_EQ(tries, 3u);
}

// A second launch while a first holds the set writable: each dat the first
// holds is passed over (S_OK; the items that need it fail as they do in a
// read-only set), with or without an overlay, wherever the overlay lies.
// A held dat is whole: it is never reported as damaged (0x8D5C0382), which
// the first writer's lock on the overlay, not on the dat (which an opening
// with an overlay shares with readers), made it.
TEST_F(DatSetTest, ADatHeldByAnotherWriterIsPassedOverWithOrWithoutAnOverlay)
{
    const struct {
        const char* what;
        const char* settings;
    } rows[] = {
        {"without an overlay", ""},
        {"with an overlay beside the dat", "createOverlay=1\n"},
        {"with an overlay in the overlay folder", "overlayPath=ovl\ncreateOverlay=1\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir caseDir;
        Install install{caseDir.File("B"), caseDir.File("elsewhere")};
        install.Settings(row.settings);
        (void)install.In("ovl");
        install.Dat(install.In(""), "client_a.dat");
        install.Dat(install.In(""), "client_b.dat");
        // A launch before makes the overlays: the next one holds them for
        // writing and the dats read-only.
        ASSERT_EQ(OpenAll(install.base).opened.size(), 2u);

        const HeldInChild writer([&] {
            auto* set = new DatSet(); // the child's until it is killed, with what it opened
            auto* held = new std::vector<std::unique_ptr<CompoundDiskController>>();
            HRESULT error = S_OK;
            if (set->Open(Wide(install.base), false, "client_*.dat")) {
                while (auto con = set->OpenNext(error))
                    held->push_back(std::move(con));
            }
            return held->size() == 2 && !set->IsReadOnly();
        });
        ASSERT_TRUE(writer.Holds()) << "the first launch did not hold the set";
        const Outcome outcome = OpenAll(install.base);

        EXPECT_EQ(outcome.error, S_OK) << log.Text();
        EXPECT_TRUE(outcome.opened.empty()) << outcome.opened.size() << " dats opened beside the writer";
        EXPECT_EQ(outcome.left, 0u);
        EXPECT_EQ(log.Text().find("error 0x8d5c0382"), std::string::npos) << log.Text();
    }
}

TEST_F(DatSetTest, RegisterDatKeepsTheFirstNameOfAnIdentity)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    install.Dat(install.In(""), "client_a.dat");
    install.Dat(install.In(""), "client_b.dat"); // the same identity
    DatSet set;
    ASSERT_TRUE(set.Open(Wide(install.base), false, "client_*.dat"));
    DatNameMaps maps;
    HRESULT error = S_OK;
    std::vector<std::unique_ptr<CompoundDiskController>> open;
    while (auto con = set.OpenNext(error)) {
        RegisterDat(maps, *con, "client_");
        open.push_back(std::move(con));
    }
    ASSERT_EQ(open.size(), 2u);
    ASSERT_EQ(maps.nameOfIdentity.size(), 1u);
    EXPECT_EQ(maps.nameOfIdentity.at(kGeneralIdentity), "client_a.dat");
    EXPECT_EQ(maps.identityOfName.size(), 2u);
    EXPECT_EQ(maps.identityOfName.at("client_b.dat"), kGeneralIdentity);

    // The prefix replaced by "client_".
    DatNameMaps renamed;
    RegisterDat(renamed, *open[1], "b");
    EXPECT_EQ(renamed.nameOfIdentity.at(kGeneralIdentity), "client_client_.dat");
}

// A set whose later dat opens neither writable nor read-only (the set knows
// it when it decides, before any write) stops with an error; a dat opened
// before it must not be converted from version 111 nor given an overlay by
// that failed run. Rows: damage of client_b.dat that stops the set.
TEST_F(DatSetTest, LateASetStoppedByADamagedLaterDatWritesNothingToAnEarlierOne)
{
    const struct {
        const char* what;
        std::function<void(const std::string&)> damage;
    } rows[] = {
        {"a file without a dat's magic",
            [](const std::string& path) { Install::WriteText(path, std::string(2000, 'z')); }},
        {"a header cut short", [](const std::string& path) { std::filesystem::resize_file(path, 100); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir caseDir;
        Install install{caseDir.File("B"), caseDir.File("elsewhere")};
        install.Settings("createOverlay=1\n");
        BuildFiles(install.In(""), {{"client_a.dat", std::nullopt, {{1, 40}}, 111}});
        install.Dat(install.In(""), "client_b.dat");
        row.damage(install.base + "/client_b.dat");
        const std::map<std::string, Bytes> before = ImageOf(install.base);
        const Outcome outcome = OpenAll(install.base);
        EXPECT_TRUE(FAILED(outcome.error)) << "the damaged dat did not stop the set\n" << log.Text();
        const std::map<std::string, Bytes> after = ImageOf(install.base);
        std::string made;
        for (const auto& [name, bytes] : after) {
            if (!before.count(name))
                made += name + " ";
        }
        EXPECT_EQ(made, "") << "the failed run made files";
        for (const auto& [name, bytes] : before) {
            const auto now = after.find(name);
            EXPECT_TRUE(now != after.end() && now->second == bytes) << name << " was written by a failed run";
        }
    }
}

// A dat passed over when the set decided writable (nothing of it there then)
// is passed over for good: tried again after an earlier dat's opening was
// completed (client_a converted from version 111, its overlay made), a
// damaged file come to its name since would stop a set that has written.
TEST_F(DatSetTest, ADatPassedOverWhenTheSetDecidedIsNotTriedAgainAfterAWrite)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    install.Settings("createOverlay=1\n");
    BuildFiles(install.In(""), {{"client_a.dat", std::nullopt, {{1, 40}}, 111}});
    install.Dat(install.In(""), "client_c.dat");
    const std::string late = install.base + "/client_c.dat";
    DatSet set;
    ASSERT_TRUE(set.Open(Wide(install.base), false, "client_*.dat"));
    std::filesystem::remove(late);
    HRESULT error = S_OK;
    const auto first = set.OpenNext(error);
    ASSERT_NE(first, nullptr) << log.Text();
    EXPECT_EQ(first->Name().View(), std::string_view("client_a.dat"));
    EXPECT_FALSE(first->IsReadOnly());
    EXPECT_TRUE(first->HasOverlay());
    Install::WriteText(late, std::string(2000, 'z'));
    EXPECT_EQ(set.OpenNext(error), nullptr);
    EXPECT_EQ(error, S_OK) << "a set that has written stopped\n" << log.Text();
    EXPECT_TRUE(set.Pending().empty());
    EXPECT_EQ(ReadAll(late), Bytes(2000, 'z'));
    EXPECT_TRUE(first->CloseFile());
}

// A set stopped by a write of an opening it completes (client_a's overlay
// cannot take its name: a folder stands there) stays stopped: called again,
// it completes no other held opening (client_b, version 111, is neither
// converted nor given an overlay) and reports the same error.
std::string g_overlayBlocker;

void BlockTheOverlaysName(JournalFailpoint point, uint32_t)
{
    if (point != JournalFailpoint::OverlayMade || g_overlayBlocker.empty())
        return;
    std::filesystem::create_directories(g_overlayBlocker + "/in");
    g_overlayBlocker.clear();
}

TEST_F(DatSetTest, ASetStoppedWhileCompletingAnOpeningCompletesNoOther)
{
    Install install{dir.File("B"), dir.File("elsewhere")};
    install.Settings("createOverlay=1\n");
    install.Dat(install.In(""), "client_a.dat");
    BuildFiles(install.In(""), {{"client_b.dat", std::nullopt, {{1, 40}}, 111}});
    const std::string later = install.base + "/client_b.dat";
    const Bytes laterBefore = ReadAll(later);
    g_overlayBlocker = install.base + "/client_a.dat.ovl";
    SetJournalFailpointHook(BlockTheOverlaysName);
    DatSet set;
    ASSERT_TRUE(set.Open(Wide(install.base), false, "client_*.dat"));
    HRESULT error = S_OK;
    EXPECT_EQ(set.OpenNext(error), nullptr);
    SetJournalFailpointHook(nullptr);
    ASSERT_TRUE(g_overlayBlocker.empty()) << "no overlay was made\n" << log.Text();
    const HRESULT stopped = error;
    EXPECT_TRUE(FAILED(stopped)) << log.Text();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(set.OpenNext(error), nullptr) << "call " << call;
        EXPECT_EQ(error, stopped) << "call " << call;
    }
    EXPECT_TRUE(ReadAll(later) == laterBefore) << "the stopped set converted client_b";
    EXPECT_FALSE(Exists(later + ".ovl"));
}

} // namespace

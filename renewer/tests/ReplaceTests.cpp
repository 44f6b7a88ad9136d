// The replacement: copies with backups, the passes and pauses, the revert,
// the variables and the box; crashes at every file step; names that would
// leave the installation; the parent wait.
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace renewer_test;

class ReplaceTest : public ReplaceFixture {
protected:
    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : RecordLines(m_uiRecord)) {
            const testsupport::JsonValue value = testsupport::JsonValue::Parse(line);
            if (value["mode"].AsString() == "msgbox") {
                EXPECT_EQ(value["title"].AsString(), "Renewer");
                EXPECT_EQ(value["icon"].AsString(), "error");
                EXPECT_EQ(value["buttons"].AsString(), "ok");
                texts.push_back(value["text"].AsString());
            }
        }
        return texts;
    }
};

TEST_F(ReplaceTest, NoFilesSucceedsAndLeavesAnEarlierFileNameAlone)
{
    setenv("RENEWER_FILENAME", "earlier.dll", 1);
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({}), 1);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("All self patches successful\n"), std::string::npos) << log;
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x00000000");
    EXPECT_EQ(m_launched->filename, "earlier.dll");
    EXPECT_EQ(std::string(getenv("RENEWER_RESULT")), "0x00000000");
    EXPECT_TRUE(sleeps.sleeps.empty());
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ReplaceTest, ThreeFilesAreInstalledWithBackupsAndEmptiedPatchFoldersPruned)
{
    Installed("a.dll");
    Installed("data/x.bin");
    Installed("newdir/deep/c.txt", true, false);
    fs::create_directories(m_patch / "kept"); // not emptied by the patch: stays
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll", "data/x.bin", "newdir/deep/c.txt"}), 1);

    for (const std::string name : {"a.dll", "data/x.bin", "newdir/deep/c.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
        EXPECT_FALSE(fs::exists(m_patch / name));
    }
    EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
    EXPECT_EQ(ReadFile(m_backup / "data/x.bin"), OldBytes("data/x.bin"));
    EXPECT_FALSE(fs::exists(m_backup / "newdir/deep/c.txt"));
    EXPECT_FALSE(fs::exists(m_patch / "data"));
    EXPECT_FALSE(fs::exists(m_patch / "newdir"));
    EXPECT_TRUE(fs::exists(m_patch / "kept"));
    ExpectCompleted();
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Backing up \"" + (m_app / "a.dll").string() + "\" to \"" +
                  (m_backup / "a.dll").string() + "\"\nCopying up \"" + (m_patch / "a.dll").string() +
                  "\" to \"" + (m_app / "a.dll").string() + "\"\n"),
        std::string::npos)
        << log;
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x00000000");
    EXPECT_EQ(m_launched->filename, "(unset)");
}

// A command that names one installed path twice (the same spelling, or '/'
// and '\' as the patch client's lists may write it) replaces it once, at its
// first place, and the record keeps it once. Before, the second occurrence
// found no patch copy and deleted the file just installed, and the new file
// replaced the only old one in backup/.
TEST_F(ReplaceTest, APathListedTwiceIsReplacedOnce)
{
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> files;
    } rows[] = {
        {"one name twice", {"x.dll", "x.dll"}, {"x.dll"}},
        {"two spellings", {"sub/x.dll", "sub\\x.dll"}, {"sub/x.dll"}},
        {"two spellings apart", {"sub\\x.dll", "a.dll", "sub/x.dll", "a.dll"}, {"sub/x.dll", "a.dll"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder : {m_app, m_patch, m_backup}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        fs::remove(RecordPath());
        ClearLog();
        for (const std::string& file : row.files)
            Installed(file);
        RecordedSleeps sleeps;
        EXPECT_EQ(Run(row.names), 1);
        for (const std::string& file : row.files) {
            SCOPED_TRACE(file);
            EXPECT_EQ(ReadFile(m_app / file), NewBytes(file));
            EXPECT_EQ(ReadFile(m_backup / file), OldBytes(file));
            EXPECT_FALSE(fs::exists(m_patch / file));
        }
        const std::string log = ReadLog();
        EXPECT_EQ(Occurrences(log, "Backing up"), row.files.size()) << log;
        EXPECT_EQ(Occurrences(log, "names the same file as"), row.names.size() - row.files.size()) << log;
        ExpectCompleted();
        const std::optional<RenewerProgress> progress = Progress();
        ASSERT_TRUE(progress);
        std::set<std::string> installed;
        for (const auto& [name, file] : progress->installed)
            installed.insert(name);
        EXPECT_EQ(installed, std::set<std::string>(row.files.begin(), row.files.end()));
    }
}

TEST_F(ReplaceTest, NameBlockedForAllPassesIsRevertedReportedAndTheLauncherStillRestarted)
{
    Installed("a.dll");
    Installed("added.dll", true, false);
    Installed("blocked.dll", false, true);
    WriteFile(m_patch / "blocked.dll/inside", "a folder where a file is expected"); // the install fails
    Installed("never.dll");
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll", "added.dll", "blocked.dll", "never.dll"}), 0);

    const std::string log = ReadLog();
    for (int pass = 1; pass <= 4; ++pass)
        EXPECT_EQ(Occurrences(log, "Patch failed. Retry " + std::to_string(pass) + " ...\n"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "Patch failed. Retry"), 4u);
    EXPECT_EQ(Occurrences(log, "Copy failed, HResult 0x"), 5u);
    EXPECT_EQ(sleeps.sleeps, (std::vector<uint32_t>{2000, 2000, 2000, 2000}));
    EXPECT_EQ(log.find("never.dll\" to"), std::string::npos) << "a name after the failing one was attempted";
    EXPECT_NE(log.find("Reverting all patches\n"), std::string::npos);
    EXPECT_NE(log.find("Copying \"" + m_backup.string() + "\\a.dll\" to \"" + m_app.string() + "\\a.dll\"\n"),
        std::string::npos);

    // Reverted: old bytes back, new bytes back in the patch folder, the added
    // file gone; the blocked name never lost its old bytes.
    EXPECT_EQ(ReadFile(m_app / "a.dll"), OldBytes("a.dll"));
    EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll"));
    EXPECT_FALSE(fs::exists(m_app / "added.dll"));
    EXPECT_EQ(ReadFile(m_patch / "added.dll"), NewBytes("added.dll"));
    EXPECT_EQ(ReadFile(m_app / "blocked.dll"), OldBytes("blocked.dll"));
    EXPECT_EQ(ReadFile(m_app / "never.dll"), OldBytes("never.dll"));
    EXPECT_EQ(ReadFile(m_patch / "never.dll"), NewBytes("never.dll"));
    // Everything was put back: the record goes, and the same command may run
    // again from the start.
    EXPECT_FALSE(Progress());

    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->filename, "blocked.dll");
    EXPECT_EQ(m_launched->result.substr(0, 6), "0x8007");
    EXPECT_EQ(m_launched->argv, (std::vector<std::string>{m_launcher.string(), "--restarted"}));
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(boxes[0], match,
        std::regex("Could not patch file \"blocked\\.dll\", error (\\d+): "
                   "([^\\r\\n]+)\\r\\n")))
        << boxes[0];
    EXPECT_EQ(m_launched->result, [&] {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", 0x80070000u | static_cast<unsigned>(std::stoul(match[1])));
        return std::string(text);
    }());
    EXPECT_NE(log.find("Could not patch file \"blocked.dll\", error " + m_launched->result + "\n"),
        std::string::npos);
}

TEST_F(ReplaceTest, NameBlockedInTheFirstPassOnlySucceedsInTheNext)
{
    Installed("a.dll");
    Installed("blocked.dll");
    // A folder that is not empty stands at its backup name until the pause.
    WriteFile(m_backup / "blocked.dll/inside", "x");
    Installed("c.dll");
    RecordedSleeps sleeps([this](uint32_t) { fs::remove_all(m_backup / "blocked.dll"); });
    EXPECT_EQ(Run({"a.dll", "blocked.dll", "c.dll"}), 1);
    EXPECT_EQ(sleeps.sleeps, (std::vector<uint32_t>{2000}));
    const std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "Patch failed. Retry 1 ...\n"), 1u);
    EXPECT_EQ(Occurrences(log, "Copy failed"), 1u);
    EXPECT_NE(log.find("All self patches successful\n"), std::string::npos);
    for (const std::string name : {"a.dll", "blocked.dll", "c.dll"}) {
        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
        EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
    }
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ReplaceTest, RevertThatFailsForOneNameStillRevertsTheOthers)
{
    Installed("a.dll");
    Installed("b.dll");
    Installed("blocked.dll", false, true);
    WriteFile(m_patch / "blocked.dll/inside", "x");
    // At the first pause a.dll's place in the patch folder becomes a
    // non-empty folder, so its revert fails at its first step.
    RecordedSleeps sleeps([this](uint32_t) {
        if (!fs::exists(m_patch / "a.dll"))
            WriteFile(m_patch / "a.dll/inside", "x");
    });
    EXPECT_EQ(Run({"a.dll", "b.dll", "blocked.dll"}), 0);
    const std::string log = ReadLog();
    const size_t failed = log.find("Failed trying to revert patch file \"a.dll\", HResult 0x8007");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "Failed trying to revert"), 1u);
    EXPECT_NE(log.find("Copying \"" + m_backup.string() + "\\b.dll\"", failed), std::string::npos);
    EXPECT_EQ(ReadFile(m_app / "b.dll"), OldBytes("b.dll"));
    EXPECT_EQ(ReadFile(m_patch / "b.dll"), NewBytes("b.dll"));
    // a.dll stays patched, its old bytes kept in the backup folder.
    EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
    EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
    // After a partial revert every entry stays: a.dll's patch copy is gone,
    // and a later run must not read that as a deletion.
    const std::optional<RenewerProgress> progress = Progress();
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->done);
    EXPECT_EQ(Names(progress->entries), (std::set<std::string>{"a.dll", "b.dll", "blocked.dll"}));
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->filename, "blocked.dll");
}

// Each run goes through the host program and is killed (SIGKILL) at a file
// step; whatever the point, every installed file holds its old or its new
// bytes, and every backup holds old bytes.
TEST_F(ReplaceTest, KilledAtEveryFileStepNoFileIsLost)
{
    struct KillPoint {
        const char* step;
        int n;
    };
    const KillPoint points[] = {
        {"kStaleBackupRemoved", 1},
        {"kStaleBackupRemoved", 3},
        {"kBackedUp", 1},
        {"kBackedUp", 2},
        {"kInstalled", 1},
        {"kInstalled", 3},
        {"kSourceRemoved", 2},
    };
    const std::vector<std::string> names{"a.dll", "sub/b.dll", "c.dll"};
    for (const KillPoint& point : points) {
        const std::string at = std::string(point.step) + ":" + std::to_string(point.n);
        SCOPED_TRACE(at);
        fs::remove(RecordPath());
        fs::remove_all(m_app);
        fs::remove_all(m_patch);
        fs::remove_all(m_backup);
        for (const std::string& name : names)
            Installed(name);
        // A stale backup of one name, as an earlier run may leave.
        WriteFile(m_backup / "c.dll", "stale backup\n");
        ScopedEnv kill("ELD_TEST_KILL_AT", at);
        const testsupport::ProcessResult r = testsupport::RunProcess(
            {RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", CommandLine(kNoSuchPid, names)});
        EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::is_regular_file(m_app / name));
            const std::string installed = ReadFile(m_app / name);
            EXPECT_TRUE(installed == OldBytes(name) || installed == NewBytes(name)) << installed;
            const bool backedUp =
                fs::exists(m_backup / name) && ReadFile(m_backup / name) != "stale backup\n";
            if (backedUp) {
                EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
            }
            if (installed == NewBytes(name)) {
                EXPECT_TRUE(backedUp) << "a new file is installed but its old bytes are not kept";
            }
        }
    }
    EXPECT_FALSE(fs::exists(m_launcherRecord));
}

// Killed (SIGKILL, through the host) at each file step of a run, then started
// again with the same command, as a person or a restarted launcher may do:
// every file ends as its new version and every backup as its old one, the
// deleted file stays deleted with its old version kept, and neither patch
// copies nor the record are left. With the patch folder on another file
// system the files are copied in, so the kill can also fall between the copy
// and the removal of the patch copy.
TEST_F(ReplaceTest, KilledAtEachFileAndRunAgainEveryFileIsNewAndEveryBackupOld)
{
    const std::vector<std::string> names{"a.dll", "gone/d.dll", "sub/b.dll", "c.dll"};
    const std::string deleted = "gone/d.dll";
    struct Layout {
        const char* name;
        std::optional<fs::path> base; // where the patch folder lives; none: beside the others
        std::vector<std::pair<const char*, int>> steps; // each step, reached this often in the run
    };
    std::vector<Layout> layouts{{"same file system", std::nullopt,
        {{"kStaleBackupRemoved", 4}, {"kBackedUp", 4}, {"kInstalled", 3}, {"kSourceRemoved", 4}}}};
    const std::optional<fs::path> other = testsupport::OtherFileSystem();
    if (other)
        layouts.push_back({"patch folder elsewhere", other,
            {{"kCopyTempWritten", 3}, {"kInstalled", 3}, {"kSourceRemoved", 4}}});
    for (const Layout& layout : layouts) {
        std::optional<testsupport::ScratchFolder> elsewhere;
        if (layout.base)
            elsewhere.emplace("renewer-test", *layout.base);
        const fs::path patch = elsewhere ? elsewhere->Path() / "patch" : m_patch;
        for (const auto& [step, reached] : layout.steps) {
            for (int n = 1; n <= reached; ++n) {
                const std::string at = std::string(step) + ":" + std::to_string(n);
                SCOPED_TRACE(std::string(layout.name) + " " + at);
                for (const fs::path& folder : {m_app, patch, m_backup}) {
                    fs::remove_all(folder);
                    fs::create_directories(folder);
                }
                // As the patch client does when it prepares the next self-patch.
                fs::remove(RecordPath());
                for (const std::string& name : names) {
                    WriteFile(m_app / name, OldBytes(name));
                    if (name != deleted)
                        WriteFile(patch / name, NewBytes(name));
                }
                WriteFile(m_backup / "c.dll", "stale backup\n");
                const std::string commandLine = CommandLine(kNoSuchPid, names, patch);
                {
                    ScopedEnv kill("ELD_TEST_KILL_AT", at);
                    const testsupport::ProcessResult r = testsupport::RunProcess(
                        {RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", commandLine});
                    ASSERT_EQ(r.exitStatus, 128 + SIGKILL) << "the kill point was not reached";
                }
                ClearLog();
                fs::remove(m_launcherRecord);
                const testsupport::ProcessResult again = testsupport::RunProcess(
                    {RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", commandLine});
                EXPECT_EQ(again.exitStatus, 0);
                const std::optional<LauncherRecord> launched = WaitForLauncherRecord(m_launcherRecord);
                ASSERT_TRUE(launched);
                ReapLauncher(launched->pid);
                EXPECT_EQ(launched->result, "0x00000000");

                for (const std::string& name : names) {
                    SCOPED_TRACE(name);
                    EXPECT_FALSE(fs::exists(fs::symlink_status(patch / name)));
                    EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
                    if (name == deleted) {
                        EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / name)));
                    } else {
                        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
                    }
                }
                EXPECT_TRUE(fs::is_empty(patch));
                ExpectCompleted();
                EXPECT_FALSE(fs::exists(fs::symlink_status(RecordPath().string() + ".new")));
                const std::string log = ReadLog();
                EXPECT_NE(log.find("All self patches successful\n"), std::string::npos) << log;
                // A name finished before the kill is not touched again.
                if (std::string(step) == "kSourceRemoved") {
                    EXPECT_EQ(Occurrences(log, "was already replaced by an interrupted run\n"),
                        static_cast<size_t>(n))
                        << log;
                }
            }
        }
    }
}

// A link in the patch folder, to a file or a folder outside or dangling, is
// refused with E_INVALIDARG and a log line naming it: before any file moves,
// or, planted while a failed pass pauses, right before its move. No link
// reaches the installation and nothing outside changes.
TEST_F(ReplaceTest, LinksInThePatchFolderAreNeverInstalled)
{
    const fs::path outside = m_tree / "outside";
    WriteFile(outside / "victim", OldBytes("victim"));
    WriteFile(outside / "dir/inside", OldBytes("inside"));
    const struct {
        const char* what;
        fs::path target;
    } targets[] = {
        {"a file outside", outside / "victim"},
        {"a folder outside", outside / "dir"},
        {"nothing", outside / "nothing"},
    };
    for (const auto& target : targets) {
        for (const bool atRetry : {false, true}) {
            SCOPED_TRACE(
                std::string(target.what) + (atRetry ? ", planted at a retry" : ", there from the start"));
            ClearLog();
            fs::remove(m_launcherRecord);
            fs::remove(m_uiRecord);
            for (const fs::path& folder : {m_app, m_patch, m_backup}) {
                fs::remove_all(folder);
                fs::create_directories(folder);
            }
            fs::remove(RecordPath());
            Installed("a.dll");
            Installed("link.dll", false, true);
            const fs::path link = m_patch / "link.dll";
            if (atRetry)
                WriteFile(link / "inside", "a folder where a file is expected"); // pass 0 fails
            else
                fs::create_symlink(target.target, link);
            RecordedSleeps sleeps([&](uint32_t) {
                if (fs::is_directory(fs::symlink_status(link))) {
                    fs::remove_all(link);
                    fs::create_symlink(target.target, link);
                }
            });
            const auto before = Listing(outside);
            EXPECT_EQ(Run({"a.dll", "link.dll"}), 0);

            EXPECT_EQ(Listing(outside), before);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_app / "link.dll")));
            EXPECT_EQ(ReadFile(m_app / "link.dll"), OldBytes("link.dll"));
            EXPECT_EQ(ReadFile(m_app / "a.dll"), OldBytes("a.dll"));
            EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll"));
            for (const auto& entry : fs::recursive_directory_iterator(m_app))
                EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
            const std::string log = ReadLog();
            EXPECT_NE(log.find("Refusing \"link.dll\": the patch file \"" + link.string() +
                          "\" is a symbolic link\n"),
                std::string::npos)
                << log;
            EXPECT_EQ(log.find("Copy failed") == std::string::npos, !atRetry) << log;
            ASSERT_TRUE(m_launched);
            EXPECT_EQ(m_launched->result, "0x80070057");
            EXPECT_EQ(m_launched->filename, "link.dll");
            EXPECT_EQ(sleeps.sleeps.size(), atRetry ? 4u : 0u);
        }
    }
}

// A name the patch deletes that is installed as a link (to a folder, or
// dangling): the link goes, what it points to stays, and the run reports
// success only because the link is gone.
TEST_F(ReplaceTest, DeletingALinkRemovesTheLinkNeverWhatItPointsTo)
{
    const fs::path outside = m_tree / "outside";
    WriteFile(outside / "dir/inside", OldBytes("inside"));
    fs::create_directory_symlink(outside / "dir", m_app / "folderlink");
    fs::create_symlink(outside / "nothing", m_app / "dangling");
    const auto before = Listing(outside);
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"folderlink", "dangling"}), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / "folderlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / "dangling")));
    EXPECT_EQ(Listing(outside), before);
    // The link itself is kept as the backup.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_backup / "folderlink")));
    EXPECT_EQ(fs::read_symlink(m_backup / "folderlink"), outside / "dir");
    EXPECT_TRUE(sleeps.sleeps.empty());
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x00000000");
}

// The record cannot be written (a folder that is not empty stands where its
// temporary file goes): no file moves, the name fails in every pass and the
// run ends as any failed replacement.
TEST_F(ReplaceTest, ARecordThatCannotBeWrittenMovesNoFile)
{
    Installed("a.dll");
    WriteFile(RecordPath().string() + ".new/inside", "x");
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll"}), 0);
    EXPECT_EQ(ReadFile(m_app / "a.dll"), OldBytes("a.dll"));
    EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll"));
    EXPECT_FALSE(fs::exists(m_backup / "a.dll"));
    const std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "Could not write the progress record \"" + RecordPath().string() + "\""),
        6u) // the plan and each of the five passes
        << log;
    EXPECT_EQ(log.find("Backing up"), std::string::npos) << log;
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->filename, "a.dll");
}

// What an earlier record says, for a command that has no patch copy of
// a.dll (so it deletes a.dll unless a self-patch installed it). A record
// written for another command decides none of this one's steps, but the files
// it says a self-patch installed stay: a planned install of another command
// whose patch copy is the installed file, or an installed file whose five
// numbers are the installed file's. A record that cannot be read (no record,
// the first format, a later one) refuses the run before any file moves:
// before, it was taken for no record. Each run that goes on ends with its
// own "done" record, the installed files kept. A record a command from the
// installation's other patch folder wrote is the same one and counts the
// same. A line that names the installed path but not the file there (written
// since, or a damaged digit) is not acted on: the deletion it no longer
// protects from is refused too, since its backup would replace the version
// from before the first self patch; before, the file was deleted and success
// reported.
TEST_F(ReplaceTest, AnEarlierRecordKeepsWhatASelfPatchInstalledOrRefusesTheRun)
{
    const fs::path record = RecordPath();
    const auto installedIdentity = [this] {
        struct stat st;
        EXPECT_EQ(lstat((m_app / "a.dll").c_str(), &st), 0);
        return IdentityOf(st);
    };
    const std::string other = EscapeProgressCommand("0x00000001 \"p\" \"a\" \"b\" 1 \"a.dll\"");
    // A command from the apply-last folder inside this command's patch folder.
    const std::string fromApplyLast =
        EscapeProgressCommand("0x00000002 \"" + (m_patch / "applylast").string() + "\" \"" + m_app.string() +
            "\" \"" + m_backup.string() + "\" 1 \"a.dll\"");
    bool applyLast = false;
    const auto otherRecord = [&](bool done, RenewerProgressEntries steps, RenewerInstalledFiles installed) {
        return FormatProgressRecord(RenewerProgress{
            applyLast ? fromApplyLast : other, done, std::move(steps), std::move(installed), {}});
    };
    enum class Outcome {
        kDeleted,
        kKept,
        kRefused,
        kLeft, // the deletion is refused; the file and backup/ stay
    };
    const struct {
        const char* what;
        std::function<std::string()> text;
        Outcome outcome;
        const char* logged;
        bool otherFolder = false; // the record's command came from the apply-last folder
    } cases[] = {
        {"not a record", [] { return std::string("not a record\n"); }, Outcome::kRefused,
            "cannot be read (it is not a progress record)"},
        {"the first format", [] { return std::string("renewer progress 1\ndelete a.dll\n"); },
            Outcome::kRefused, "cannot be read (it is not a progress record)"},
        {"a later format", [] { return std::string("renewer progress 7\ncommand x\nstate done\n"); },
            Outcome::kRefused, "cannot be read (it is not a progress record)"},
        {"another command that moved a.dll in and was killed",
            [&] {
                return otherRecord(
                    false, {{"a.dll", RenewerProgressEntry::Install(installedIdentity())}}, {});
            },
            Outcome::kKept, "was done by another command"},
        {"another command of the previous format that moved a.dll in",
            [&] {
                const RenewerFileIdentity id = installedIdentity();
                return "renewer progress 2\ncommand " + other + "\nstate running\ninstall " +
                    std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
                    std::to_string(id.size) + " " + std::to_string(id.mtimeSeconds) + " " +
                    std::to_string(id.mtimeNanoseconds) + " a.dll\n";
            },
            Outcome::kKept, "was done by another command"},
        {"another command that completed and installed a.dll",
            [&] {
                return otherRecord(true, {}, {{"a.dll", {installedIdentity(), installedIdentity()}}});
            },
            Outcome::kKept, "was done by another command"},
        {"another command that completed without a.dll", [&] { return otherRecord(true, {}, {}); },
            Outcome::kDeleted, "was written for another self patch"},
        {"another command that installed a.dll, written since",
            [&] {
                RenewerFileIdentity then = installedIdentity();
                then.mtimeNanoseconds = (then.mtimeNanoseconds + 1) % 1000000000u;
                return otherRecord(true, {}, {{"a.dll", {then, then}}});
            },
            Outcome::kLeft, "the progress record says a self patch installed"},
        {"another command that installed a.dll, a size digit damaged",
            [&] {
                RenewerFileIdentity then = installedIdentity();
                then.size += 10;
                return otherRecord(true, {}, {{"a.dll", {then, then}}});
            },
            Outcome::kLeft, "the progress record says a self patch installed"},
        {"the other patch folder's command that moved a.dll in and was killed",
            [&] {
                return otherRecord(
                    false, {{"a.dll", RenewerProgressEntry::Install(installedIdentity())}}, {});
            },
            Outcome::kKept, "was done by another command", true},
        {"the other patch folder's command that completed and installed a.dll",
            [&] {
                return otherRecord(true, {}, {{"a.dll", {installedIdentity(), installedIdentity()}}});
            },
            Outcome::kKept, "was done by another command", true},
        {"the other patch folder's command that installed a.dll, written since",
            [&] {
                RenewerFileIdentity then = installedIdentity();
                then.mtimeNanoseconds = (then.mtimeNanoseconds + 1) % 1000000000u;
                return otherRecord(true, {}, {{"a.dll", {then, then}}});
            },
            Outcome::kLeft, "but the file there is another one; it is left as it is", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        fs::remove(record);
        applyLast = c.otherFolder;
        unsetenv("RENEWER_FILENAME"); // an earlier case's failure
        fs::remove(m_launcherRecord);
        fs::remove(m_uiRecord);
        fs::remove(m_backup / "a.dll");
        Installed("a.dll", false, true);
        const std::string text = c.text();
        WriteFile(record, text);
        const auto before = Folders();
        RecordedSleeps sleeps;
        const bool fails = c.outcome == Outcome::kRefused || c.outcome == Outcome::kLeft;
        EXPECT_EQ(Run({"a.dll"}), fails ? 0 : 1);
        const std::string log = ReadLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        ASSERT_TRUE(m_launched);
        // A refused run names the record that stopped it.
        EXPECT_EQ(m_launched->filename,
            c.outcome == Outcome::kLeft ? "a.dll"
                                        : (c.outcome == Outcome::kRefused ? record.string() : "(unset)"));
        switch (c.outcome) {
        case Outcome::kLeft:
            EXPECT_EQ(Folders(), before);
            EXPECT_EQ(ReadFile(record), text) << "the record as it was";
            EXPECT_EQ(m_launched->result, "0x8007000d");
            break;
        case Outcome::kRefused:
            EXPECT_EQ(Folders(), before);
            EXPECT_EQ(ReadFile(record), text);
            EXPECT_NE(log.find("The progress record \"" + record.string() +
                          "\" cannot be read (it is not a "
                          "progress record); no file was changed\n"),
                std::string::npos)
                << log;
            EXPECT_EQ(m_launched->result, "0x8007000d");
            ASSERT_EQ(BoxTexts().size(), 1u);
            EXPECT_EQ(BoxTexts()[0],
                "The progress record \"" + record.string() +
                    "\" of an earlier self patch cannot be read (it is not a progress record). No file was "
                    "changed.");
            break;
        case Outcome::kKept:
            EXPECT_EQ(ReadFile(m_app / "a.dll"), OldBytes("a.dll"));
            EXPECT_FALSE(fs::exists(m_backup / "a.dll"));
            EXPECT_EQ(m_launched->result, "0x00000000");
            ExpectCompleted();
            EXPECT_EQ(Progress()->installed.count("a.dll"), 1u);
            break;
        case Outcome::kDeleted:
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / "a.dll")));
            EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
            EXPECT_EQ(m_launched->result, "0x00000000");
            ExpectCompleted();
            EXPECT_NE(Progress()->command, other);
            EXPECT_NE(Progress()->command, fromApplyLast);
            EXPECT_EQ(Progress()->installed.count("a.dll"), 0u);
            break;
        }
        EXPECT_EQ(log.find("already replaced"), std::string::npos) << log;
        EXPECT_EQ(log.find("completed by an earlier run"), std::string::npos) << log;
    }
}

// Only the patch copy planned when the command started is installed. The
// last name's patch copy changes (another file put at its name, as a second
// patch client's download does; the same file written again; a copy
// appearing where a deletion was planned) while the launcher still runs,
// after the run moved the first name, or after it saved the last name's
// installed file to backup/, right before its move (it is stopped there).
// The run finds the copy is not the planned one (before the move, or as it
// opens the copy to install it), fails at once (no retries) and puts back
// what it moved: the installation, backup/ and the record are as it found
// them, the other file stays in the patch folder, not installed. A deletion
// already under way is the step planned and goes on: the copy that appeared
// is left to the command it came with. Before, the copy was planned again at
// the move and installed: a 5-byte file over the 50,000-byte one, success
// reported.
TEST_F(ReplaceTest, OnlyThePlannedPatchCopyIsInstalled)
{
    const std::string big(50000, 'n');
    const struct {
        const char* what;
        std::string victim;
        std::function<void(const fs::path&)> change;
    } rows[] = {
        {"another file at its name", "c.dll",
            [](const fs::path& copy) {
                fs::remove(copy);
                WriteFile(copy, "other");
            }},
        {"the same file written again", "c.dll",
            [](const fs::path& copy) { std::ofstream(copy, std::ios::binary | std::ios::trunc) << "other"; }},
        {"a copy where a deletion was planned", "gone.dll",
            [](const fs::path& copy) { WriteFile(copy, "other"); }},
    };
    const struct {
        const char* what;
        const char* stopAt; // where the run is stopped for the change (none: its launcher still runs)
        bool afterAMove;
        bool atTheMove; // the change is found by the moved file
    } times[] = {
        {"before the launcher ended", nullptr, false, false},
        {"after a move", "kSourceRemoved:1", true, false},
        {"between its backup and its move", "kBackedUp:2", true, true},
    };
    for (const auto& row : rows)
        for (const auto& [when, stopAt, afterAMove, atTheMove] : times) {
            SCOPED_TRACE(std::string(row.what) + ", " + when);
            fs::remove(RecordPath());
            for (const fs::path& folder : {m_app, m_patch, m_backup}) {
                fs::remove_all(folder);
                fs::create_directories(folder);
            }
            ClearLog();
            fs::remove(m_uiRecord);
            // An earlier command's record, which the failed run must leave as it is.
            Installed("b.dll");
            ASSERT_EQ(RunHost({"b.dll"}, "0x3FFFFFFE").exitStatus, 0);
            ASSERT_TRUE(Launched());
            const std::string record = ReadFile(RecordPath());
            Installed("a.dll");
            WriteFile(m_app / "c.dll", OldBytes("c.dll"));
            WriteFile(m_patch / "c.dll", big);
            WriteFile(m_app / "gone.dll", OldBytes("gone.dll"));
            const auto before = Folders();
            fs::remove(m_launcherRecord);

            ParentProcess parent;
            testsupport::ProcessSetup setup;
            if (stopAt)
                setup.extraEnvironment = {std::string("ELD_TEST_STOP_AT=") + stopAt};
            setup.killWhenDestroyed = true;
            testsupport::ChildProcess run(
                HostArgv(CommandLine(PidArgument(parent.Pid()), {"a.dll", row.victim})), setup);
            ASSERT_TRUE(run.Started());
            ASSERT_TRUE(WaitForLog("Waiting for the parent process to end\n", 2)) << ReadLog();
            if (afterAMove) {
                parent.End();
                ASSERT_TRUE(WaitUntilStopped(run.Pid()));
                EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
            }
            row.change(m_patch / row.victim);
            if (afterAMove)
                kill(run.Pid(), SIGCONT);
            else
                parent.End();
            if (atTheMove && row.victim == "gone.dll") {
                EXPECT_EQ(run.End(), 0);
                EXPECT_FALSE(fs::exists(m_app / "gone.dll"));
                EXPECT_EQ(ReadFile(m_backup / "gone.dll"), OldBytes("gone.dll"));
                EXPECT_EQ(ReadFile(m_patch / "gone.dll"), "other") << "left to its own command";
                EXPECT_TRUE(Launched());
                continue;
            }
            EXPECT_EQ(run.End(), 1);
            EXPECT_EQ(std::get<0>(Folders()), std::get<0>(before)) << "everything put back";
            EXPECT_EQ(std::get<1>(Folders()), std::get<1>(before));
            EXPECT_EQ(ReadFile(m_patch / row.victim), "other");
            EXPECT_EQ(ReadFile(RecordPath()), record) << "the record as the run found it";
            const std::string log = ReadLog();
            const std::string found = "\": its patch file \"" + (m_patch / row.victim).string() +
                "\" is not the one planned when this self patch started; it is not installed\n";
            EXPECT_NE(log.find("\"" + row.victim + found), std::string::npos) << log;
            EXPECT_EQ(log.find("Backing up \"" + (m_app / "a.dll").string()) != std::string::npos, afterAMove)
                << log;
            EXPECT_EQ(log.find("Patch failed. Retry"), std::string::npos) << log;
            const std::optional<LauncherRecord> launched = Launched();
            ASSERT_TRUE(launched);
            EXPECT_EQ(launched->result, "0x80070002");
            EXPECT_EQ(launched->filename, row.victim);
            EXPECT_EQ(BoxTexts().size(), 1u);
        }
}

// An installed relative link (libQt.so.5 -> libQt.so.5.15) whose replacement
// is reverted after a later name fails comes back as that link; its target,
// and the new version in the patch folder, are kept.
TEST_F(ReplaceTest, AnInstalledLinkComesBackAsALinkWhenTheRunReverts)
{
    WriteFile(m_app / "lib/libQt.so.5.15", OldBytes("libQt.so.5.15"));
    fs::create_symlink("libQt.so.5.15", m_app / "lib/libQt.so.5");
    WriteFile(m_patch / "lib/libQt.so.5", NewBytes("libQt.so.5"));
    Installed("blocked.dll", false, true);
    WriteFile(m_patch / "blocked.dll/inside", "a folder where a file is expected");
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"lib/libQt.so.5", "blocked.dll"}), 0);
    ASSERT_TRUE(fs::is_symlink(m_app / "lib/libQt.so.5"));
    EXPECT_EQ(fs::read_symlink(m_app / "lib/libQt.so.5"), "libQt.so.5.15");
    EXPECT_EQ(ReadFile(m_app / "lib/libQt.so.5"), OldBytes("libQt.so.5.15"));
    EXPECT_EQ(ReadFile(m_patch / "lib/libQt.so.5"), NewBytes("libQt.so.5"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_backup / "lib/libQt.so.5")));
    EXPECT_EQ(ReadLog().find("Failed trying to revert"), std::string::npos);
}

// Names that would leave the installation, or lead into the run's own keep
// folder, are refused before any file is touched; the run then fails with
// E_INVALIDARG and still restarts.
TEST_F(ReplaceTest, UnsafeNamesTouchNothingAndAreReported)
{
    const fs::path outside = m_tree / "outside";
    const fs::path bin = m_tree / "bin";
    const fs::path records = m_tree / "records";
    fs::create_directories(bin);
    fs::create_directories(records);
    fs::create_directories(m_tree / "home/data/Eldavorn");
    fs::copy_file(RUNDLL32_HOST, bin / "rundll32");
    fs::copy_file(RENEWER_LIBRARY, bin / "libRenewer.so");
    WriteFile(outside / "victim", OldBytes("victim"));
    fs::create_directory_symlink(outside, m_app / "link");
    Installed("good.dll");
    WriteFile(m_patch / "link/victim", NewBytes("victim"));
    WriteFile(m_patch / "outside/victim", NewBytes("victim"));

    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        // The runs go through the host as nobody, over a tree owned by nobody.
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        ASSERT_EQ(lchown(m_tree.Path().c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(m_tree.Path()))
            ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    }
    ScopedEnv home("HOME", (m_tree / "home").string());
    ScopedEnv data("XDG_DATA_HOME", (m_tree / "home/data").string());
    ScopedEnv uiRecord("ELD_UIHELPER_RECORD", (records / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (records / "launcher.txt").string());

    const std::string unsafe[] = {
        "../outside/victim",
        (outside / "victim").string(),
        "a/../../outside/victim",
        "bad\x01name",
        "link/victim",
        // The run's own folder inside the patch folder, in either spelling.
        ".renewer-kept/victim",
        ".renewer-kept\\victim",
    };
    for (const std::string& name : unsafe) {
        SCOPED_TRACE(name);
        const auto before =
            std::make_tuple(Listing(m_app), Listing(m_patch), Listing(m_backup), Listing(outside));
        std::vector<std::string> argv;
        if (asRoot)
            argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        argv.push_back((bin / "rundll32").string());
        argv.push_back((bin / "libRenewer.so").string() + ",Renewer");
        argv.push_back(CommandLine(kNoSuchPid, {"good.dll", name}));
        const testsupport::ProcessResult r = testsupport::RunProcess(argv);
        EXPECT_EQ(r.exitStatus, 1);
        const std::optional<LauncherRecord> launched = WaitForLauncherRecord(records / "launcher.txt");
        ASSERT_TRUE(launched);
        // Ended before the next run looks for a running launcher.
        ReapLauncher(launched->pid);
        EXPECT_EQ(launched->result, "0x80070057");
        EXPECT_EQ(launched->filename, name);
        const std::vector<std::string> ui = RecordLines(records / "ui.jsonl");
        ASSERT_EQ(ui.size(), 1u);
        const testsupport::JsonValue box = testsupport::JsonValue::Parse(ui[0]);
        EXPECT_EQ(box["title"].AsString(), "Renewer");
        EXPECT_EQ(box["text"].AsString().rfind("Could not patch file \"" + name + "\", error 87: ", 0), 0u)
            << box["text"].AsString();
        EXPECT_EQ(
            before, std::make_tuple(Listing(m_app), Listing(m_patch), Listing(m_backup), Listing(outside)));
        const std::string log = ReadFile(m_tree / "home/data/Eldavorn/Renewer.log");
        EXPECT_EQ(log.find("Copy failed"), std::string::npos);
        EXPECT_EQ(log.find("Patch failed. Retry"), std::string::npos);
        EXPECT_NE(log.find("\n======= Self Patch Failed "), std::string::npos);
        fs::remove(records / "launcher.txt");
        fs::remove(records / "ui.jsonl");
        fs::remove(m_tree / "home/data/Eldavorn/Renewer.log");
    }
}

// A folder installed under a name the patch replaces by a file, or deletes,
// can be neither replaced by a file nor kept as a backup: the name is refused
// at once with a log line that says so, no file moves and no pass is retried.
// Before, every pass failed with 0x80070005 after its pause.
TEST_F(ReplaceTest, AnInstalledFolderIsRefusedOnceAndNothingMoves)
{
    for (const bool patchHasFile : {true, false}) {
        SCOPED_TRACE(patchHasFile ? "the patch has a file of that name" : "the patch deletes the name");
        ClearLog();
        fs::remove(m_uiRecord);
        for (const fs::path& folder : {m_app, m_patch, m_backup}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        Installed("a.dll");
        WriteFile(m_app / "plugins/inside.dll", OldBytes("inside.dll"));
        if (patchHasFile)
            WriteFile(m_patch / "plugins", NewBytes("plugins"));
        const auto before = Folders();
        RecordedSleeps sleeps;
        EXPECT_EQ(Run({"a.dll", "plugins"}), 0);
        EXPECT_EQ(Folders(), before);
        EXPECT_TRUE(sleeps.sleeps.empty());
        const std::string log = ReadLog();
        EXPECT_NE(log.find("Refusing \"plugins\": \"" + (m_app / "plugins").string() +
                      "\" is a folder, which cannot be replaced or kept as a backup\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("Copy failed"), std::string::npos) << log;
        ASSERT_TRUE(m_launched);
        EXPECT_EQ(m_launched->result, "0x80070005");
        EXPECT_EQ(m_launched->filename, "plugins");
        ASSERT_EQ(BoxTexts().size(), 1u);
    }
}

// The installation's lock file cannot be made (a folder stands at its name):
// the run is refused with the box before any file moves, and the launcher
// restarts with the failure.
TEST_F(ReplaceTest, ALockFileThatCannotBeTakenRefusesTheRunAndMovesNoFile)
{
    Installed("a.dll");
    const std::string lockFile = LockPath().string();
    WriteFile(lockFile + "/inside", "a folder where the lock file goes");
    const auto before = Folders();
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll"}), 0);
    EXPECT_EQ(Folders(), before);
    EXPECT_FALSE(Progress());
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Could not lock \"" + lockFile + "\" against other self patches, error 5 "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("; no file was changed\n"), std::string::npos) << log;
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(
        boxes[0].rfind("Could not lock \"" + lockFile + "\" against other self patches, error 5: ", 0), 0u)
        << boxes[0];
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x80070005");
    EXPECT_EQ(m_launched->filename, lockFile) << "the lock file that stopped it is named";
}

// A link at the lock file's name refuses the run with one log line that
// says so; before, it read "error 1 Incorrect function" and the line was
// split by the error text's line end.
TEST_F(ReplaceTest, ALinkAtTheLockNameIsNamedInOneLine)
{
    Installed("a.dll");
    const std::string lockFile = LockPath().string();
    fs::create_symlink(m_tree / "elsewhere", LockPath());
    const auto before = Folders();
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll"}), 0);
    EXPECT_EQ(Folders(), before);
    EXPECT_FALSE(fs::exists(m_tree / "elsewhere"));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Could not lock \"" + lockFile +
                  "\" against other self patches, error 1921 The name of the file cannot be resolved by the "
                  "system. (a symbolic link stands at its name); no file was changed\n"),
        std::string::npos)
        << log;
    ASSERT_TRUE(m_launched);
    EXPECT_EQ(m_launched->result, "0x80070781");
}

// The record is never written larger than its reader takes (16 MiB): a save
// that would pass it fails and leaves the record on disk as it was,
// readable. Before, a run wrote a record just over the limit and every
// later run refused it.
TEST_F(ReplaceTest, TheRecordIsNeverWrittenPastTheReadersLimit)
{
    RenewerProgress earlier;
    earlier.command = EscapeProgressCommand("0x00000001 \"p\" \"a\" \"b\" 0");
    earlier.done = true;
    std::string padding;
    for (int i = 0; i < 5; ++i)
        padding += std::string(200, 'n') + "/";
    const auto nameOf = [&padding](size_t i) {
        char number[16];
        std::snprintf(number, sizeof number, "%07zu", i);
        return padding + number + ".dll";
    };
    const RenewerFileIdentity id{1, 2, 3, 4, 5};
    const size_t base = FormatProgressRecord(earlier).size();
    earlier.installed[nameOf(0)] = RenewerInstalledFile{id, id};
    const size_t line = FormatProgressRecord(earlier).size() - base;
    for (size_t i = 1; i < (RenewerProgressRecord::kMaxRecordBytes - base) / line; ++i)
        earlier.installed[nameOf(i)] = RenewerInstalledFile{id, id};
    const std::string text = FormatProgressRecord(earlier);
    ASSERT_LE(text.size(), RenewerProgressRecord::kMaxRecordBytes);
    ASSERT_GT(text.size() + line, RenewerProgressRecord::kMaxRecordBytes);
    WriteFile(RecordPath(), text);
    const platform::UniqueFd folder(platform::OpenSelfPatchFolder(m_app.string()));
    RenewerProgressRecord record(folder.Get(), RecordPath().string());
    std::string problem;
    ASSERT_TRUE(record.Load(problem)) << problem;
    record.SetInstalled(nameOf(999999), RenewerInstalledFile{id, id});
    EXPECT_EQ(record.Save(), static_cast<HRESULT>(0x8007000d));
    EXPECT_EQ(ReadFile(RecordPath()), text) << "the record as it was";
    EXPECT_FALSE(fs::exists(Installation() / platform::kSelfPatchRecordTemporaryName));
}

TEST_F(ReplaceTest, ParentThatHasEndedIsNotWaitedFor)
{
    ParentProcess parent;
    parent.End();
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({}, PidArgument(parent.Pid())), 1);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Waiting for the parent process to end\nCould not open the parent process, HResult: "
                       "0x80070057, error: 87 The parameter is incorrect.\r\nAll self patches successful\n"),
        std::string::npos)
        << log;
}

TEST_F(ReplaceTest, LiveParentIsWaitedForUntilItEnds)
{
    for (const char* wait : {"pidfd", "poll"}) {
        SCOPED_TRACE(wait);
        ClearLog();
        fs::remove(m_launcherRecord);
        ScopedEnv mode("ELD_TEST_RENEWER_WAIT", wait);
        ParentProcess parent;
        // The polling fallback pauses 100 ms between looks; here each pause
        // is recorded and takes a millisecond.
        RecordedSleeps sleeps([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        std::atomic<int> result{-1};
        std::thread run([&] {
            result = Library().RenewerW(
                nullptr, nullptr, Utf16(CommandLine(PidArgument(parent.Pid()), {})).c_str(), 1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(result.load(), -1) << "the run did not wait for the parent";
        EXPECT_FALSE(fs::exists(m_launcherRecord));
        parent.EndWithoutReaping();
        if (std::string(wait) == "pidfd")
            parent.Reap();
        run.join();
        EXPECT_EQ(result.load(), 1);
        m_launched = WaitForLauncherRecord(m_launcherRecord);
        ASSERT_TRUE(m_launched);
        ReapLauncher(m_launched->pid);
        if (std::string(wait) == "poll") {
            // Ended but not reaped: the zombie counts as ended.
            EXPECT_FALSE(sleeps.sleeps.empty());
            for (uint32_t ms : sleeps.sleeps)
                EXPECT_EQ(ms, 100u);
        }
        EXPECT_EQ(ReadLog().find("Could not open the parent process"), std::string::npos);
    }
}

TEST_F(ReplaceTest, PollingFallbackTreatsAZombieParentAsEnded)
{
    ScopedEnv mode("ELD_TEST_RENEWER_WAIT", "poll");
    ParentProcess parent;
    parent.EndWithoutReaping();
    parent.WaitUntilEnded();
    RecordedSleeps sleeps;
    EXPECT_EQ(Run({}, PidArgument(parent.Pid())), 1);
    EXPECT_TRUE(sleeps.sleeps.empty());
}

} // namespace

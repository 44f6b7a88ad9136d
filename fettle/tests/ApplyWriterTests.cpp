// Another process of the suite (a second patch client, a self-patcher)
// writes the names a patch client's apply works on while the apply works:
// it replaces, removes or renames away backup/<name> (its own backup of the
// file), or puts its own file at the installed name (keeping the one it
// replaces, as a patch client keeps its backups). The client runs in a
// process of its own (fettle_child, as the launcher drives the library),
// stopped at each step and seam of an install, a deletion and the revert of
// an install (ELD_TEST_STOP_AT), while this test acts as the other writer.
//
// The oracle: every version that had a copy besides the name the other
// writer wrote when it struck (what the other writer itself destroys, the
// last copy at the name it writes, is its doing) exists after the run, in
// the installation, in backup/, in the temp folder or where the other
// writer kept it; the other writer's file is never lost and never installed
// by the client; and what the client reports is what happened: a file
// reported applied holds the new version (or is gone, for a deletion) and a
// revert reported done puts the old version back.

#include "FilePatchFixture.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fettle_test::ReadAll;
using fettle_test::WriteText;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

const std::string kOld = "the old version of a.txt";
const std::string kNew = "the new version of a.txt, longer";
const std::string kTheirs = "their a.txt";

enum class Step {
    kInstall,
    kDelete,
    kRevert, // the revert of an install, the other writer at backup/<name>
    kRevertTempName, // the same, the other writer at the temp folder's name, where the revert keeps the
                     // installed file
};

enum class Act {
    kReplaceBackup,
    kRemoveBackup,
    kRenameBackup,
    kReplaceInstalled,
    kRemoveInstalled,
};

// What the client process printed.
struct Report {
    bool patched = false; // the patch and the file's end both succeeded
    bool reverted = false; // the revert succeeded
    std::string text;
};

Report ReadReport(const std::string& output)
{
    Report report;
    report.text = output;
    bool patch = false;
    bool file = false;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("patched 0x00000000"))
            patch = true;
        if (line == "file a.txt 0x00000000")
            file = true;
        if (line == "reverted 0x00000000")
            report.reverted = true;
    }
    report.patched = patch && file;
    return report;
}

class ApplyWriter : public fettle_test::FilePatch {
protected:
    // The regular files below the folders of a run (the installation with
    // its temp and backup folders, the backup folder elsewhere, the other
    // writer's folder), by content: how many there are of each.
    std::multiset<std::string> Versions(const std::vector<fs::path>& roots) const
    {
        std::multiset<std::string> found;
        std::set<std::pair<dev_t, ino_t>> seen;
        for (const fs::path& root : roots) {
            if (!fs::exists(root))
                continue;
            for (const auto& item : fs::recursive_directory_iterator(root)) {
                struct stat st { };
                if (lstat(item.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    seen.insert({st.st_dev, st.st_ino}).second)
                    found.insert(ReadAll(item.path()));
            }
        }
        return found;
    }

    // The versions with a copy besides the entry at `name` (a file with
    // another name counts as one).
    std::set<std::string> VersionsBesides(const std::vector<fs::path>& roots, const fs::path& name) const
    {
        struct stat at { };
        const bool present = lstat(name.c_str(), &at) == 0;
        std::set<std::string> besides;
        for (const fs::path& root : roots) {
            if (!fs::exists(root))
                continue;
            for (const auto& item : fs::recursive_directory_iterator(root)) {
                struct stat st { };
                if (lstat(item.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                const bool same = present && st.st_dev == at.st_dev && st.st_ino == at.st_ino;
                if (!same || st.st_nlink > 1)
                    besides.insert(ReadAll(item.path()));
            }
        }
        return besides;
    }
};

// The table: each step × each point where the client stops × the other
// writer's acts. Every point's first occurrence in the step; in CI one act
// of a seeded choice at each point and every act right after the backup is
// made and right before a removal (FETTLE_APPLY_WRITERS_FULL=1: every act at
// every point and at each point's second occurrence too).
TEST_F(ApplyWriter, AnotherWriterOfTheBackupOrInstalledNameLosesNoVersion)
{
    const char* const points[] = {"stale-backup-removed", "backed-up", "before-exchange", "after-exchange",
        "before-rename", "after-rename", "before-remove", "after-remove", "installed"};
    const bool full = std::getenv("FETTLE_APPLY_WRITERS_FULL") != nullptr;
    const std::optional<fs::path> other = testsupport::OtherFileSystem();
    std::optional<testsupport::ScratchFolder> elsewhere;
    if (other)
        elsewhere.emplace("fettle-backup", *other);
    std::mt19937 random(20262);
    int stopped = 0;
    int rows = 0;
    std::map<std::string, int> stoppedAt;
    std::string fixtureFor;
    for (const bool across : {false, true}) {
        if (across && !elsewhere)
            continue;
        const fs::path backup = across ? elsewhere->Path() / "backup" : App() / "backup";
        const fs::path temp = App() / "temp";
        const fs::path theirs = m_dir / "theirs";
        const std::vector<fs::path> roots = {App(), backup, theirs};
        for (const Step step : {Step::kInstall, Step::kDelete, Step::kRevert, Step::kRevertTempName}) {
            // The temp folder lies in the installation either way.
            if (across && step == Step::kRevertTempName && !full)
                continue;
            const bool revert = step == Step::kRevert || step == Step::kRevertTempName;
            const std::string description = step == Step::kDelete
                ? R"({"files": [{"name": "a.txt", "mode": "delete", "old": ")" + kOld +
                    R"("}, {"name": "same.txt", "content": "unchanged", "old": "unchanged"}]})"
                : R"({"files": [{"name": "a.txt", "content": ")" + kNew + R"(", "old": ")" + kOld + R"("}]})";
            if (description != fixtureFor) {
                m_operator.reset();
                fs::remove_all(m_dir / "fixture");
                fs::remove_all(App());
                Generate(description);
                fixtureFor = description;
            }
            for (const char* point : points) {
                for (int n = 1; n <= (full ? 2 : 1); ++n) {
                    const Act chosen = static_cast<Act>(random() % 5);
                    for (const Act act : {Act::kReplaceBackup, Act::kRemoveBackup, Act::kRenameBackup,
                             Act::kReplaceInstalled, Act::kRemoveInstalled}) {
                        const bool everyAct =
                            std::string(point) == "backed-up" || std::string(point) == "before-remove";
                        if (!full && act != chosen && !everyAct)
                            continue;
                        const bool atBackup = act == Act::kReplaceBackup || act == Act::kRemoveBackup ||
                            act == Act::kRenameBackup;
                        // The name the other writer writes.
                        const fs::path written = !atBackup  ? App() / "a.txt"
                            : step == Step::kRevertTempName ? temp / "a.txt"
                                                            : backup / "a.txt";
                        const std::string stopAt =
                            std::string(revert ? "revert-" : "") + point + ":" + std::to_string(n);
                        SCOPED_TRACE(
                            std::string(step == Step::kInstall ? "an install"
                                    : step == Step::kDelete    ? "a deletion"
                                    : step == Step::kRevert    ? "a revert"
                                                               : "a revert, at the temp folder's name") +
                            (across ? " with backup/ on another file system" : "") + ", stopped at " +
                            stopAt + ", " + written.string() + " " +
                            (act == Act::kReplaceBackup || act == Act::kReplaceInstalled ? "replaced"
                                    : act == Act::kRenameBackup                          ? "renamed away"
                                                                                         : "removed"));
                        ++rows;
                        fs::remove_all(App());
                        fs::remove_all(backup);
                        fs::remove_all(theirs);
                        fs::copy(m_dir / "fixture/install", App(), fs::copy_options::recursive);
                        fs::create_directories(theirs);
                        const fs::path data = m_dir / "data";
                        fs::remove_all(data);
                        fs::create_directories(data);
                        testsupport::ProcessSetup setup;
                        setup.workingFolder = m_dir.string(); // ./launcher.ini: no retry delay
                        setup.extraEnvironment = {"ELD_TEST_STOP_AT=" + stopAt};
                        setup.killWhenDestroyed = true;
                        testsupport::ChildProcess child(
                            {ELD_FETTLE_CHILD, ELD_FETTLE_LIBRARY, "apply", data.string(),
                                std::to_string(m_operator->Port()), App().string(), temp.string(),
                                backup.string(), revert ? "1" : "0"},
                            setup);
                        ASSERT_TRUE(child.Started());
                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        bool atPoint = false;
                        while (std::chrono::steady_clock::now() < deadline && child.Running()) {
                            if (testsupport::IsStopped(child.Pid())) {
                                atPoint = true;
                                break;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        // The versions before the run that must outlive it.
                        std::set<std::string> survive = {kOld};
                        if (step != Step::kDelete)
                            survive.insert(kNew);
                        std::optional<std::string> installedAtAct;
                        if (atPoint) {
                            ++stopped;
                            ++stoppedAt[point];
                            if (fs::exists(fs::symlink_status(App() / "a.txt")))
                                installedAtAct = ReadAll(App() / "a.txt");
                            if (atBackup && act != Act::kRenameBackup) {
                                const std::set<std::string> besides = VersionsBesides(roots, written);
                                std::erase_if(
                                    survive, [&](const std::string& v) { return !besides.count(v); });
                            } else {
                                const std::multiset<std::string> now = Versions(roots);
                                std::erase_if(survive, [&](const std::string& v) { return !now.count(v); });
                            }
                            const bool there = fs::exists(fs::symlink_status(written));
                            switch (act) {
                            case Act::kReplaceBackup:
                            case Act::kReplaceInstalled:
                                if (there && act == Act::kReplaceInstalled)
                                    fs::create_hard_link(written, theirs / "kept"); // their backup
                                // Written beside the name, then renamed over it.
                                fs::create_directories(written.parent_path());
                                WriteText(written.parent_path() / "their-new", kTheirs);
                                fs::rename(written.parent_path() / "their-new", written);
                                survive.insert(kTheirs);
                                break;
                            case Act::kRemoveBackup:
                            case Act::kRemoveInstalled:
                                if (there && act == Act::kRemoveInstalled)
                                    fs::create_hard_link(written, theirs / "kept");
                                fs::remove(written);
                                break;
                            case Act::kRenameBackup:
                                if (there)
                                    fs::rename(written, written.parent_path() / "their-kept");
                                break;
                            }
                            kill(child.Pid(), SIGCONT);
                        }
                        const Report report = ReadReport(child.Finish());
                        const std::string log = ReadAll(data / "Eldavorn" / "Fettle.log");
                        const std::multiset<std::string> after = Versions(roots);
                        for (const std::string& version : survive) {
                            EXPECT_GT(after.count(version), 0u) << "lost: " << version << "\n"
                                                                << report.text << log;
                        }
                        const fs::path installed = App() / "a.txt";
                        const std::optional<std::string> now = fs::exists(fs::symlink_status(installed))
                            ? std::optional<std::string>(ReadAll(installed))
                            : std::nullopt;
                        // The other writer's file is never installed by the client: at the
                        // installed name it stands only where the other writer put it.
                        if (now == kTheirs) {
                            EXPECT_EQ(act, Act::kReplaceInstalled) << "their file was installed\n"
                                                                   << report.text << log;
                        }
                        // A file reported applied holds the new version (gone for a
                        // deletion), and a revert reported done the old one, unless the
                        // other writer wrote the installed name after that.
                        const std::optional<std::string> done = step == Step::kDelete ? std::nullopt
                            : revert ? std::optional<std::string>(kOld)
                                     : std::optional<std::string>(kNew);
                        const bool theyWroteAfter = !atBackup && atPoint && installedAtAct == done;
                        if ((revert ? report.reverted : report.patched) && !theyWroteAfter) {
                            EXPECT_EQ(now, done) << "reported done\n" << report.text << log;
                        }
                    }
                }
            }
        }
    }
    // Each point stops some step, and most rows stop where they asked to.
    for (const char* point : points) {
        EXPECT_GT(stoppedAt[point], 0) << point << " was never reached";
    }
    EXPECT_GE(stopped, rows / 2) << "too few points were reached (" << stopped << " of " << rows << ")";
}

} // namespace

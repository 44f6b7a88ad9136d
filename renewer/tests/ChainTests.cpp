// The whole chain as the patch client starts it: the host program from the
// installation folder, the library's entry, the command line in the patch
// client's form, the replaced files and the restarted launcher.
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace renewer_test;

TEST(RenewerChain, HostStartedAsThePatchClientStartsItReplacesAndRestarts)
{
    Library(); // the test's HOME and XDG folders
    ClearLog();
    TempTree tree;
    const fs::path install = tree / "my install";
    const fs::path temp = install / "temp";
    const fs::path backup = install / "backup";
    fs::create_directories(backup);
    fs::copy_file(RUNDLL32_HOST, install / "rundll32");
    fs::copy_file(RENEWER_LIBRARY, install / "libRenewer.so");
    fs::copy_file(FAKE_LAUNCHER, install / "NimraLauncher");
    const std::vector<std::string> names{"NimraLauncher", "lib/libfettle.so", "data dir/file one.dat"};
    for (const std::string& name : names) {
        if (name != "NimraLauncher")
            WriteFile(install / name, "old " + name);
        WriteFile(temp / name, name == "NimraLauncher" ? ReadFile(FAKE_LAUNCHER) : "new " + name);
    }
    fs::permissions(temp / "NimraLauncher", fs::perms::owner_all, fs::perm_options::add);
    const std::string oldLauncher = ReadFile(install / "NimraLauncher");

    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());

    ParentProcess parent;
    std::string tail = "-text \"Updating\" " + PidArgument(parent.Pid()) + " \"" + temp.string() + "\" \"" +
        install.string() + "\" \"" + backup.string() + "\" " + std::to_string(names.size());
    for (const std::string& name : names)
        tail += " \"" + name + "\"";
    tail += " \"" + (install / "NimraLauncher").string() + "\" \"-config\" \"" +
        (install / "my config.ini").string() + "\" \"-silent\"";

    // The launcher exits shortly after starting the host.
    std::thread launcherExits([&parent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parent.End();
    });
    const testsupport::ProcessResult r = testsupport::RunProcess(
        {(install / "rundll32").string(), (install / "libRenewer.so").string() + ",Renewer", tail});
    launcherExits.join();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.output.find("WM_INITDIALOG\n"), std::string::npos) << r.output;

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (name == "NimraLauncher") {
            EXPECT_EQ(ReadFile(install / name), ReadFile(FAKE_LAUNCHER));
            EXPECT_EQ(ReadFile(backup / name), oldLauncher);
        } else {
            EXPECT_EQ(ReadFile(install / name), "new " + name);
            EXPECT_EQ(ReadFile(backup / name), "old " + name);
        }
        EXPECT_FALSE(fs::exists(temp / name));
    }
    const std::optional<LauncherRecord> launched = WaitForLauncherRecord(tree / "launcher.txt");
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->argv,
        (std::vector<std::string>{(install / "NimraLauncher").string(), "-config",
            (install / "my config.ini").string(), "-silent"}));
    EXPECT_EQ(launched->sid, launched->pid);
    EXPECT_EQ(launched->result, "0x00000000");
    EXPECT_EQ(launched->filename, "(unset)");

    const std::string log = ReadLog();
    EXPECT_TRUE(std::regex_search(log,
        std::regex("^\n\n======= Starting Self Patch \\d\\d/\\d\\d/\\d\\d "
                   "\\d\\d:\\d\\d:\\d\\d ============\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log,
        std::regex("\n\n======= Self Patch Complete \\d\\d/\\d\\d/\\d\\d "
                   "\\d\\d:\\d\\d:\\d\\d ============\n$")))
        << log;
    const std::vector<std::string> uiLines = RecordLines(tree / "ui.jsonl");
    ASSERT_EQ(uiLines.size(), 2u);
    EXPECT_EQ(testsupport::JsonValue::Parse(uiLines[0])["text"].AsString(), "Updating");
}

// Without the application-data folder there is no log: the folder is not
// created, and the run goes on all the same.
TEST(RenewerChain, MissingLogFolderIsNotCreatedAndTheRunGoesOn)
{
    TempTree tree;
    const fs::path data = tree / "data";
    fs::create_directories(data);
    fs::create_directories(tree / "app");
    fs::copy_file(FAKE_LAUNCHER, tree / "app/NimraLauncher");
    ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());
    const std::string tail = std::string(kNoSuchPid) + " \"" + (tree / "temp").string() + "\" \"" +
        (tree / "app").string() + "\" \"" + (tree / "backup").string() + "\" 0 \"" +
        (tree / "app/NimraLauncher").string() + "\"";
    const testsupport::ProcessResult r =
        testsupport::RunProcess({RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", tail});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(WaitForLauncherRecord(tree / "launcher.txt"));
    EXPECT_TRUE(fs::is_empty(data));
}

// Two self-patchers started at once for the same parent (a host that set up
// the self-patch twice), and the same command run again afterwards: the
// installation and backup/ end as after one run, each file replaced once.
// Before, the second run read every moved-in name as a deletion, and both
// reported success.
TEST(RenewerChain, TwoSelfPatchersForOneParentAndARerunEndAsOneRun)
{
    Library();
    ClearLog();
    TempTree tree;
    const fs::path install = tree / "install";
    const fs::path temp = install / "temp";
    const fs::path backup = install / "backup";
    fs::create_directories(backup);
    fs::copy_file(FAKE_LAUNCHER, tree / "NimraLauncher");
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "lib/part" + std::to_string(i) + ".so";
        names.push_back(name);
        WriteFile(install / name, "old " + name);
        WriteFile(temp / name, "new " + name);
    }
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());

    ParentProcess parent;
    std::string tail = PidArgument(parent.Pid()) + " \"" + temp.string() + "\" \"" + install.string() +
        "\" \"" + backup.string() + "\" " + std::to_string(names.size());
    for (const std::string& name : names)
        tail += " \"" + name + "\"";
    tail += " \"" + (tree / "NimraLauncher").string() + "\"";
    const std::vector<std::string> argv{RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", tail};

    {
        // Both wait for the parent, then race for the folder.
        testsupport::ChildProcess first(argv);
        testsupport::ChildProcess second(argv);
        ASSERT_TRUE(first.Started() && second.Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parent.End();
        EXPECT_EQ(first.End(), 0);
        EXPECT_EQ(second.End(), 0);
    }
    const auto check = [&] {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(install / name), "new " + name);
            EXPECT_EQ(ReadFile(backup / name), "old " + name);
        }
        EXPECT_TRUE(fs::is_empty(temp));
    };
    check();
    std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "This self patch was completed by an earlier run; no file was changed\n"), 1u)
        << log;
    EXPECT_EQ(Occurrences(log, "Backing up"), names.size()) << log;

    const auto listing = std::make_pair(Listing(install), Listing(backup));
    ClearLog();
    const testsupport::ProcessResult again = testsupport::RunProcess(argv);
    EXPECT_EQ(again.exitStatus, 0);
    check();
    EXPECT_EQ(std::make_pair(Listing(install), Listing(backup)), listing);
    log = ReadLog();
    EXPECT_EQ(Occurrences(log, "This self patch was completed by an earlier run; no file was changed\n"), 1u)
        << log;
    EXPECT_EQ(log.find("Backing up"), std::string::npos) << log;
    EXPECT_TRUE(WaitForLauncherRecord(tree / "launcher.txt"));
}

} // namespace

// The command-line patcher started as rundll32 processes from an install
// folder (libfettle.so, rundll32 and the stand-in libRenewer.so), against the
// operator with a generated fixture; stdout is compared with the progress
// dots removed. Plus the console printer's line breaking on fettle_core.

#include "CmdLinePatchProgram.h"
#include "DataPatchScenario.h"
#include "SelfPatchFixture.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/LoopbackPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <pwd.h>
#include <random>
#include <regex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::Files;
using fettle_test::LockHolder;
using fettle_test::ReadAll;
using fettle_test::Record;
using fettle_test::ScopedEnv;
using fettle_test::SelfPatch;
using fettle_test::WriteText;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

const char* const kTwoFiles = R"({"files": [
    {"name": "changed.txt", "content": "the new version", "old": "the old version"},
    {"name": "data\\new\\fresh.txt", "content": "a new file in a new folder"}]})";

// An exFAT image (a file system that ignores letter case, as on a drive
// shared with another system), mounted as a desktop mounts a player's drive.
using CaseFoldingFolder = testsupport::ExFatFileSystem;

class Cli : public SelfPatch {
protected:
    // rundll32 <install>/libfettle.so,Patch <tail...>, with the entries
    // ("NAME=value") added to the environment.
    testsupport::ProcessResult RunCli(const std::vector<std::string>& tail,
        const std::vector<std::string>& environment = {}, const std::function<bool()>& inChild = {})
    {
        std::vector<std::string> argv = {
            (m_install / "rundll32").string(), (m_install / "libfettle.so").string() + ",Patch"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = environment;
        setup.inChild = inChild; // runs in the child before the patcher (a mount namespace, say)
        return testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(60));
    }

    // A data folder of its own for a run, so its Fettle.log can be read
    // (this process may hold the shared one): the environment entry for
    // RunCli and the log's path.
    std::pair<std::string, fs::path> OwnLog()
    {
        const fs::path data = m_dir / ("data-" + std::to_string(m_runs++));
        fs::create_directories(data);
        return {"XDG_DATA_HOME=" + data.string(), data / "Eldavorn" / "Fettle.log"};
    }
    int m_runs = 0;

    std::string Server() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "127.0.0.1:0x%x", static_cast<unsigned>(m_operator->Port()));
        return text;
    }

    // The server, the folders and the extra arguments.
    std::vector<std::string> Tail(std::initializer_list<const char*> extra) const
    {
        std::vector<std::string> tail = {Server()};
        for (const std::string& item : Folders())
            tail.push_back(item);
        tail.insert(tail.end(), extra.begin(), extra.end());
        return tail;
    }

    // PatchW of the install's library in this process on the test clock,
    // with stdout caught in a file. The process then holds the library's
    // log, which the patcher processes of later cases could not open: the
    // cases that use it come last.
    struct InProcessRun {
        int result = -1;
        std::string output;
        double clockSeconds = 0; // how far the test clock moved
        std::chrono::steady_clock::duration took{};
    };
    InProcessRun RunPatchWInProcess(const std::u16string& commandLine)
    {
        InProcessRun run;
        void* handle = dlopen((m_install / "libfettle.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        using PatchWFn = int (*)(void*, void*, const char16_t*, int);
        const auto patchW = handle ? reinterpret_cast<PatchWFn>(dlsym(handle, "PatchW")) : nullptr;
        if (handle)
            dlclose(handle);
        if (!patchW || !m_host->InstallFakeTime()) {
            ADD_FAILURE() << "no PatchW, or no test clock";
            return run;
        }
        const fs::path caught = m_dir / "stdout.txt";
        std::fflush(stdout);
        const int saved = dup(1);
        const int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) {
            ADD_FAILURE() << "no file for stdout";
            close(saved);
            return run;
        }
        dup2(file, 1);
        close(file);
        const uint64_t clockStart = m_host->Time().Now();
        const auto start = std::chrono::steady_clock::now();
        run.result = patchW(nullptr, nullptr, commandLine.c_str(), 1);
        run.took = std::chrono::steady_clock::now() - start;
        run.clockSeconds = static_cast<double>(m_host->Time().Now() - clockStart) / 1e9;
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        m_host->RestoreSystemTime();
        run.output = ReadAll(caught);
        return run;
    }

    std::vector<std::string> Folders() const
    {
        return {"-productcode", "NIMRA", "-app", App().string(), "-temp", (m_dir / "temp").string(),
            "-backup", (m_dir / "backup").string(), "-forward", (m_dir / "forward").string()};
    }

    // An install folder with the real self-patcher, the patcher library, the
    // host and the stand-in dat library.
    fs::path RealInstall() const
    {
        const fs::path install = m_dir / "real install";
        fs::create_directories(install);
        for (const char* file : {ELD_FETTLE_LIBRARY, ELD_RUNDLL32, ELD_REAL_RENEWER, ELD_STANDIN_KVXFETTLE})
            fs::copy_file(file, install / fs::path(file).filename());
        return install;
    }
    // The self-patcher's log, beside the patcher's.
    static fs::path RenewerLog()
    {
        return fettle_test::FettleEnvironment::LogPath().parent_path() / "Renewer.log";
    }

    // The installation without the client's cache.
    std::map<std::string, std::string> Installed() const
    {
        std::map<std::string, std::string> files = Files(App());
        files.erase("patchcache.bin");
        return files;
    }
};

std::string WithoutDots(std::string text)
{
    std::erase(text, '.');
    return text;
}

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(Cli, FilesOnlyPatchesTheInstallation)
{
    Generate(kTwoFiles);
    const std::vector<std::string> tail = Tail({"-filesonly"});
    const testsupport::ProcessResult r = RunCli(tail);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    const std::string out = WithoutDots(r.output);
    const std::string port = std::to_string(m_operator->Port());
    for (const std::string& line : {"Connecting to 127001:" + port + "\n",
             std::string("Checking files"
                         "files to patch: 2 bytes to download: "),
             std::string("Patching files:\n"), std::string("Downloading changedtxt"),
             std::string("Downloading data\\new\\freshtxt"), std::string("File patching complete\n")})
        EXPECT_TRUE(Holds(out, line)) << line << "\n---\n" << r.output;
    EXPECT_FALSE(Holds(out, "checking data"));
    EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
}

// A backup folder on exFAT (a drive shared with another system), which has
// neither hard links (linkat EPERM) nor RENAME_NOREPLACE (EINVAL): before,
// no installed file could be kept there ("Access is denied"), so no existing
// file could be patched. The copy kept there is written at its name itself,
// made exclusively: the run installs the list, backup/ holds each replaced
// file, and a second run replaces the earlier backups; nothing is left
// hidden.
TEST_F(Cli, ABackupFolderOnExFatKeepsTheReplacedFiles)
{
    const CaseFoldingFolder exfat(m_dir);
    if (!exfat.Skip().empty())
        GTEST_SKIP() << exfat.Skip();
    const fs::path backup = exfat.Path() / "backup";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "a first run" : "a run over earlier backups");
        fs::remove_all(App());
        fs::remove_all(m_dir / "fixture");
        Generate(kTwoFiles);
        if (run == 1)
            WriteText(backup / "changed.txt", "an earlier backup");
        std::vector<std::string> tail = Tail({"-filesonly"});
        *(std::find(tail.begin(), tail.end(), "-backup") + 1) = backup.string();
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(tail, {data});
        EXPECT_EQ(r.exitStatus, 0) << r.output << ReadAll(log);
        EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
        EXPECT_EQ(ReadAll(backup / "changed.txt"), "the old version");
        for (const auto& entry : fs::directory_iterator(backup))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

TEST_F(Cli, NoApplyDownloadsWithoutChangingTheInstallation)
{
    Generate(kTwoFiles);
    const std::map<std::string, std::string> before = Installed();
    const std::vector<std::string> tail = Tail({"-filesonly", "-noapply"});
    const testsupport::ProcessResult r = RunCli(tail);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(Holds(r.output, "Downloading files:\n")) << r.output;
    EXPECT_EQ(Installed(), before);
    EXPECT_FALSE(Files(m_dir / "temp").empty() && Files(m_dir / "forward").empty());
}

TEST_F(Cli, AFileInUseHandsOverToTheSelfPatcherWithTheOwnCommandLine)
{
    Generate(R"({"files": [{"name": "locked.bin", "content": "new locked", "old": "old locked"}]})");
    LockHolder lock(App() / "locked.bin");
    ASSERT_TRUE(lock.Locked());
    const std::vector<std::string> tail = Tail({"-filesonly"});
    const testsupport::ProcessResult r = RunCli(tail);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(Holds(r.output, "File in use. It will be self patched.\n")) << r.output;
    EXPECT_TRUE(Holds(r.output, "Self patch required. Program will restart.\n")) << r.output;
    EXPECT_FALSE(Holds(r.output, "File patching complete"));
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    // The post-patch command is the patcher process's own argv, quoted.
    std::string own = "\"" + (m_install / "rundll32").string() + "\" \"" +
        (m_install / "libfettle.so").string() + ",Patch\"";
    for (const std::string& item : tail)
        own += " \"" + item + "\"";
    EXPECT_TRUE(record.line.ends_with(" 1 \"locked.bin\" " + own)) << record.line;
    EXPECT_TRUE(Holds(record.line, "\"" + (m_dir / "temp").string() + "\"")) << record.line;
}

// The stand-in dat library in the patcher process takes its iterations from
// the environment (it has no other way in).
const char* const kTwoIterations = "it/0001.bin:5,0002.bin:3";
const std::vector<std::pair<std::string, std::string>> kIterationFiles = {
    {"it/0001.bin", "hello"}, {"0002.bin", "abc"}};

// The lines, dots removed, each after the one before.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines, const std::string& raw)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n---\n" << raw;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

TEST_F(Cli, WithoutFilesOnlyTheDataIsPatchedAfterTheFiles)
{
    GenerateWithData(kTwoFiles, 2, kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    const testsupport::ProcessResult r = RunCli(Tail({}));
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    ExpectInOrder(WithoutDots(r.output),
        {"Patching files:\n", "File patching complete\n",
            "checking datadata patches: 2 bytes to download: 8\n", "Patching data:\n",
            "Data patching complete\n", "All patching complete\n"},
        r.output);
    EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
    // Both iterations were fetched from the data server.
    std::vector<std::string> gets;
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        if (request.method == "GET" && (Holds(request.path, "0001.bin") || Holds(request.path, "0002.bin")))
            gets.push_back(request.path);
    EXPECT_EQ(gets.size(), 2u);
}

// The settings reader finds "coreonline.ini" beside the program (rundll32 in
// the install folder) when neither COREONLINEINI nor the current folder
// names one; its PatchIterationData=false ends the data check before any
// request.
TEST_F(Cli, PatchIterationDataFalseBesideTheProgramEndsTheDataCheck)
{
    GenerateWithData(kTwoFiles, 2, kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    unsetenv("COREONLINEINI");
    ASSERT_FALSE(fs::exists(fs::current_path() / "coreonline.ini"));
    const fs::path ini = m_install / "coreonline.ini";
    WriteText(ini, "[fettle]\nPatchIterationData=false\n");
    const testsupport::ProcessResult r = RunCli(Tail({"-dataonly"}));
    fs::remove(ini);
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_TRUE(Holds(r.output, "Failed to check data: E_UNEXPECTED")) << r.output;
    size_t dataChecks = 0;
    for (const testsupport::OperatorRequest& request : m_operator->Journal()) {
        EXPECT_FALSE(Holds(request.path, "0001.bin")) << request.path;
        const testsupport::JsonValue* message =
            request.decoded.IsNull() ? nullptr : request.decoded.Find("message");
        dataChecks += message && !message->IsNull() && message->Find("data_check") ? 1 : 0;
    }
    EXPECT_EQ(dataChecks, 0u);
}

TEST_F(Cli, NoApplyDownloadsFilesAndData)
{
    GenerateWithData(kTwoFiles, 2, kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    const std::map<std::string, std::string> before = Installed();
    const testsupport::ProcessResult r = RunCli(Tail({"-noapply"}));
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    ExpectInOrder(WithoutDots(r.output),
        {"Downloading files:\n", "File patching complete\n", "checking datadata patches: 2 ",
            "Downloading data:\n", "Data patching complete\n", "All patching complete\n"},
        r.output);
    EXPECT_EQ(Installed(), before);
}

TEST_F(Cli, NoApplyWithNoDataFilesNeedsNoDataPatching)
{
    GenerateWithData(kTwoFiles, 0);
    const testsupport::ProcessResult r = RunCli(Tail({"-noapply"}));
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    const std::string out = WithoutDots(r.output);
    ExpectInOrder(out,
        {"checking datadata patches: 0 ", "No data patching necessary\nAll patching complete\n"}, r.output);
    EXPECT_FALSE(Holds(out, "Downloading data:"));
    EXPECT_FALSE(Holds(out, "Data patching complete"));
}

TEST_F(Cli, AnApplyLastFileIsSelfPatchedOnceTheDataIsPatched)
{
    GenerateWithData(R"({"files": [
        {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old", "applyLast": true},
        {"name": "a.txt", "content": "new a", "old": "old a"}]})",
        2, kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    const testsupport::ProcessResult r = RunCli(Tail({}));
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    const std::string out = WithoutDots(r.output);
    ExpectInOrder(out,
        {"File patching complete\n", "Data patching complete\n",
            "Self patch required for apply last file Program will restart\n"},
        r.output);
    EXPECT_FALSE(Holds(out, "All patching complete"));
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    const std::string temp = (m_dir / "temp").string();
    EXPECT_TRUE(Holds(record.line,
        " \"" + temp + "/applylast\" \"" + App().string() + "\" \"" + (m_dir / "backup").string() +
            "\" 1 \"renewer.bin\" "))
        << record.line;
    EXPECT_EQ(ReadAll(App() / "renewer.bin"), "old");
    EXPECT_EQ(ReadAll(m_dir / "temp/applylast/renewer.bin"), "applied by the self-patcher");
}

// Each row with its exit status (rundll32: 0 when the entry succeeded, 1
// when it failed) and what it prints. A restart by the self-patcher does
// nothing; when the self-patch failed it says so, in the log too.
TEST_F(Cli, BadCommandLinesAndTheRestartAfterASelfPatch)
{
    struct Row {
        std::vector<std::string> tail;
        const char* renewerResult;
        int exitStatus;
        const char* output; // contained; "" for no output at all
        const char* logged = ""; // in the run's Fettle.log
        const char* renewerFile = "locked.bin"; // RENEWER_FILENAME with a result (nullptr: unset)
    };
    const Row rows[] = {
        {{}, nullptr, 1, "<patch server>: The address:port of the patch server."},
        {{"127.0.0.1:1:2"}, nullptr, 1, "Invalid patchserver address\n"},
        {{":80"}, nullptr, 1, "Invalid patchserver address\n"},
        // A port that would wrap to 1, one past 16 bits, none, and one with
        // more after the number.
        {{"127.0.0.1:4294967297"}, nullptr, 1, "Invalid patchserver address\n"},
        {{"127.0.0.1:65536"}, nullptr, 1, "Invalid patchserver address\n"},
        {{"127.0.0.1:"}, nullptr, 1, "Invalid patchserver address\n"},
        {{"127.0.0.1:80x"}, nullptr, 1, "Invalid patchserver address\n"},
        {{"127.0.0.1", "-filesonly", "-dataonly"}, nullptr, 1,
            "The switches filesonly and dataonly exclude each other."},
        {{"127.0.0.1:1:2"}, "0x00000000", 0, ""},
        {{}, "0x80070020", 1, "Prior renewer failed on file \"locked.bin\" with error 0x80070020\n",
            "Prior renewer failed on file \"locked.bin\" with error 0x80070020"},
        // A self-patcher of an earlier version that named nothing: never a
        // file without a name.
        {{}, "0x80070780", 1, "Prior renewer failed with error 0x80070780 before it named a file",
            "Prior renewer failed with error 0x80070780 before it named a file", nullptr},
        {{}, "0x80070780", 1, "Prior renewer failed with error 0x80070780 before it named a file",
            "Prior renewer failed with error 0x80070780 before it named a file", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tail.empty() ? std::string("(empty)") : row.tail.back());
        std::unique_ptr<ScopedEnv> env;
        std::unique_ptr<ScopedEnv> file;
        if (row.renewerResult) {
            env = std::make_unique<ScopedEnv>("RENEWER_RESULT", row.renewerResult);
            if (row.renewerFile)
                file = std::make_unique<ScopedEnv>("RENEWER_FILENAME", row.renewerFile);
            else
                unsetenv("RENEWER_FILENAME");
        }
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(row.tail, {data});
        EXPECT_EQ(r.exitStatus, row.exitStatus) << r.output;
        if (*row.output)
            EXPECT_TRUE(Holds(r.output, row.output)) << r.output;
        else
            EXPECT_EQ(r.output, "");
        if (*row.logged) {
            EXPECT_TRUE(Holds(ReadAll(log), row.logged)) << ReadAll(log);
        }
    }
}

// The temp, forward and backup folders kept apart from the installation
// and from each other: a clash refuses the file check before anything is
// asked of the server, names both folders in the log, leaves the
// installation as it was and fails the run.
TEST_F(Cli, WorkingFoldersThatMeetAreRefused)
{
    Generate(kTwoFiles);
    const std::map<std::string, std::string> before = Installed();
    const std::string app = App().string();
    const std::string temp = (m_dir / "temp").string();
    const std::string backup = (m_dir / "backup").string();
    const std::string forward = (m_dir / "forward").string();
    // Folders are compared by what they are too, not only by their paths: a
    // link that leads nowhere (also to a working folder the run would make:
    // the check makes nothing), and (in a mount namespace of the patcher's
    // own) a bind mount of the installation or of the temp folder, which no
    // path shows.
    const std::string tl = (m_dir / "tl").string();
    const std::string bl = (m_dir / "bl").string();
    const std::string fl = (m_dir / "fl").string();
    const std::string bound = (m_dir / "bound").string();
    fs::create_directories(bound);
    fs::create_directories(temp);
    const struct {
        const char* what;
        std::vector<std::string> folders; // replacing the defaults of Folders()
        std::string logged;
        std::string link{}; // made to lead to linkTo for the run ("" none)
        std::string linkTo{};
        std::string bindFrom{}; // bound on `bound` in the patcher's namespace ("" none)
    } rows[] = {
        {"temp is the installation", {"-temp", app},
            "the temp folder <" + app + "> is the application folder <" + app + ">."},
        {"backup is the installation", {"-backup", app + "/"},
            "the backup folder <" + app + "> is the application folder <" + app + ">."},
        {"forward is the installation", {"-forward", app + "/sub/.."},
            "the forward folder <" + app + "> is the application folder <" + app + ">."},
        {"forward is the temp folder", {"-forward", temp},
            "the forward folder <" + temp + "> is the temp folder <" + temp + ">."},
        {"backup is the forward folder", {"-backup", forward},
            "the backup folder <" + forward + "> is the forward folder <" + forward + ">."},
        {"the temp folder holds the installation", {"-temp", m_dir.string()},
            "the temp folder <" + m_dir.string() + "> holds the application folder <" + app + ">."},
        {"the backup folder holds the temp folder", {"-temp", backup + "/t"},
            "the backup folder <" + backup + "> holds the temp folder <" + backup + "/t>."},
        {"temp is a link that leads nowhere", {"-temp", tl}, "the temp folder <" + tl + "> leads nowhere.",
            tl, (m_dir / "nowhere").string()},
        {"backup is a link to the temp folder the run would make", {"-temp", app + "/tmp", "-backup", bl},
            "the backup folder <" + bl + "> leads nowhere.", bl, app + "/tmp"},
        {"forward is a link that leads nowhere", {"-forward", fl},
            "the forward folder <" + fl + "> leads nowhere.", fl, (m_dir / "nowhere" / "deeper").string()},
        {"temp is a bind mount of the installation", {"-temp", bound},
            "the temp folder <" + bound + "> is the application folder <" + app + ">.", "", "", app},
        {"backup is a bind mount of the installation", {"-backup", bound},
            "the backup folder <" + bound + "> is the application folder <" + app + ">.", "", "", app},
        {"forward is a bind mount of the temp folder", {"-forward", bound},
            "the forward folder <" + bound + "> is the temp folder <" + temp + ">.", "", "", temp},
    };
    std::string notMounted;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> tail = Tail({"-filesonly"});
        for (size_t i = 0; i + 1 < row.folders.size(); i += 2)
            *(std::find(tail.begin(), tail.end(), row.folders[i]) + 1) = row.folders[i + 1];
        if (!row.link.empty())
            fs::create_directory_symlink(row.linkTo, row.link);
        const size_t requests = m_operator->Journal().size();
        const auto [data, log] = OwnLog();
        std::function<bool()> inChild;
        if (!row.bindFrom.empty()) {
            inChild = [from = row.bindFrom, on = bound] {
                return unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) == 0;
            };
        }
        const testsupport::ProcessResult r = RunCli(tail, {data}, inChild);
        if (!row.link.empty())
            fs::remove(row.link);
        if (!row.bindFrom.empty() && r.exitStatus == 120) {
            notMounted += std::string(row.what) + "; ";
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Failed to check file patches: E_INVALIDARG")) << r.output;
        EXPECT_FALSE(Holds(r.output, "File patching complete")) << r.output;
        EXPECT_TRUE(Holds(ReadAll(log), "Refusing the working folders: " + row.logged)) << ReadAll(log);
        EXPECT_EQ(m_operator->Journal().size(), requests + 1) << "the connection only";
        EXPECT_EQ(Installed(), before);
        EXPECT_FALSE(fs::exists(app + "/tmp")) << "the check leaves no folder it made";
    }
    if (!notMounted.empty())
        GTEST_SKIP()
            << "mounting is not allowed here (a mount namespace of its own and a bind mount): skipped "
            << notMounted;
}

// The launcher's layout: working folders inside the installation. A list
// name that leads into one of them refuses the list; the same names install
// when the working folders inside the installation have other names.
TEST_F(Cli, AListNameInAWorkingFolderInsideTheInstallationIsRefused)
{
    Generate(R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"},
        {"name": "tmp/x.txt", "content": "x"}, {"name": "backup/y.txt", "content": "y"},
        {"name": "forward", "content": "f"}]})");
    const std::map<std::string, std::string> before = Installed();
    const struct {
        const char* folder; // inside the installation; the others stay outside
        const char* option;
        const char* role;
        const char* name;
    } rows[] = {{"tmp", "-temp", "temp", "tmp/x.txt"}, {"backup", "-backup", "backup", "backup/y.txt"},
        {"forward", "-forward", "forward", "forward"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> tail = Tail({"-filesonly"});
        const fs::path inside = App() / row.folder;
        *(std::find(tail.begin(), tail.end(), row.option) + 1) = inside.string();
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(tail, {data});
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "File patch check failed result code: 0x80070057\n")) << r.output;
        EXPECT_TRUE(Holds(ReadAll(log),
            std::string("Refusing the patch list: the file name <") + row.name + "> lands in the " +
                row.role + " folder <" + inside.string() + ">."))
            << ReadAll(log);
        EXPECT_EQ(Installed(), before);
    }
    const testsupport::ProcessResult r = RunCli({Server(), "-productcode", "NIMRA", "-app", App().string(),
        "-temp", (App() / "tmp2").string(), "-backup", (App() / "backup2").string(), "-forward",
        (App() / "forward2").string(), "-filesonly"});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    std::map<std::string, std::string> installed = Installed();
    std::erase_if(installed, [](const auto& file) { return file.first.rfind("backup2/", 0) == 0; });
    EXPECT_EQ(installed, Files(m_dir / "fixture/after"));
}

// What a name reaches is what the folders and files of the run will be, not
// only what is there when the list arrives: a working folder given through a
// bind mount of the installation and not made yet (the check before the
// list removes what it made) is known by its parent's device and inode and
// its name. A name that lands on one of the client's own files beside its
// folders (the patch cache) is refused as one in a working folder is, found
// the same way, and so is one that lands on the self-patch record, the file
// it is written through, its lock file or the keep folder's name at the
// installation's root. Names of the older self-patch files beside a patch
// folder are ordinary names now.
TEST_F(Cli, AListNameReachingAFolderOrFileOfTheRunAsItWillBeIsRefused)
{
    const std::string app = App().string();
    const std::string bound = (m_dir / "bound").string();
    fs::create_directories(bound);
    const struct {
        const char* what;
        const char* list;
        std::vector<std::string> folders; // replacing the defaults of Folders()
        bool bind; // the installation bound on `bound` in the patcher's namespace
        const char* refused; // "" when the list installs
        std::string logged{};
    } rows[] = {
        {"backup through a bind mount of the installation, not made yet",
            R"({"files": [{"name": "y.txt", "content": "new y", "old": "old y"},
                {"name": "backup/y.txt", "content": "a list's y"}]})",
            {"-backup", bound + "/backup"}, true, "backup/y.txt",
            "lands in the backup folder <" + bound + "/backup>."},
        {"temp through a bind mount of the installation, not made yet",
            R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"},
                {"name": "tmp/x.txt", "content": "x"}]})",
            {"-temp", bound + "/tmp"}, true, "tmp/x.txt", "lands in the temp folder <" + bound + "/tmp>."},
        {"a name that is the forward folder, not made yet, through a bind mount",
            R"({"files": [{"name": "forward", "content": "f"}]})", {"-forward", bound + "/forward"}, true,
            "forward", "lands in the forward folder <" + bound + "/forward>."},
        {"the patch cache", R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"},
                {"name": "patchcache.bin", "content": "a list's cache"}]})",
            {}, false, "patchcache.bin", "lands on the patch cache <" + app + "/patchcache.bin>."},
        {"the progress record", R"({"files": [{"name": ".renewer-progress", "content": "a list's record"}]})",
            {}, false, ".renewer-progress",
            "lands on the self-patch progress record <" + app + "/.renewer-progress>."},
        {"the file the progress record is written through",
            R"({"files": [{"name": ".renewer-progress.new", "content": "a list's record"}]})", {}, false,
            ".renewer-progress.new",
            "lands on the self-patch progress record <" + app + "/.renewer-progress.new>."},
        {"the lock file, the installation's working folders given through a bind mount",
            R"({"files": [{"name": ".renewer-lock", "content": "a list's lock"}]})",
            {"-temp", bound + "/tmp"}, true, ".renewer-lock",
            "lands on the self-patch lock file <" + app + "/.renewer-lock>."},
        {"a file in the keep folder's name",
            R"({"files": [{"name": ".renewer-kept/a.dll", "content": "a list's file"}]})", {}, false,
            ".renewer-kept/a.dll", "lands on the self-patch keep folder <" + app + "/.renewer-kept>."},
        {"the record's name where no record is (temp outside the installation)",
            R"({"files": [{"name": "tmp.renewer-progress", "content": "a list's record"}]})", {}, false, ""},
    };
    std::string notMounted;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(App());
        fs::remove_all(m_dir / "fixture");
        Generate(row.list);
        const std::map<std::string, std::string> before = Files(App());
        std::vector<std::string> tail = Tail({"-filesonly"});
        for (size_t i = 0; i + 1 < row.folders.size(); i += 2)
            *(std::find(tail.begin(), tail.end(), row.folders[i]) + 1) = row.folders[i + 1];
        std::function<bool()> inChild;
        if (row.bind) {
            inChild = [from = app, on = bound] {
                return unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) == 0;
            };
        }
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(tail, {data}, inChild);
        if (row.bind && r.exitStatus == 120) {
            notMounted += std::string(row.what) + "; ";
            continue;
        }
        if (*row.refused == '\0') {
            EXPECT_EQ(r.exitStatus, 0) << r.output;
            EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "File patch check failed result code: 0x80070057\n")) << r.output;
        EXPECT_FALSE(Holds(r.output, "File patching complete")) << r.output;
        EXPECT_TRUE(Holds(ReadAll(log),
            std::string("Refusing the patch list: the file name <") + row.refused + "> " + row.logged))
            << ReadAll(log);
        EXPECT_EQ(Files(App()), before) << "the installation as it was, the client's files included";
        EXPECT_FALSE(
            fs::exists(App() / "backup") || fs::exists(App() / "tmp") || fs::exists(App() / "forward"))
            << "no working folder left in the installation";
    }
    if (!notMounted.empty())
        GTEST_SKIP()
            << "mounting is not allowed here (a mount namespace of its own and a bind mount): skipped "
            << notMounted;
}

// A list name that reaches a working folder another way than its plain
// path: a '\' for a '/', the installation or the folder given through a link
// or as a relative path, a '..' after a link in a folder's path, and a name
// that is the working folder's parent (a file there would replace the folder,
// or keep it from being made), and names that differ from a working folder
// or the patch cache by letter case alone (one file on a file system that
// ignores case; a list never needs them). Each first run (no working folder
// yet) is refused; the rows with an earlier backup inside too keep it.
TEST_F(Cli, AListNameReachingAWorkingFolderAnotherWayIsRefused)
{
    const std::string app = App().string();
    const std::string link = (m_dir / "applink").string();
    const struct {
        const char* what;
        const char* name; // the list's second name, beside y.txt
        std::vector<std::string> folders; // replacing the defaults of Folders()
        bool relative = false; // run from m_dir
        const char* earlier = ""; // a file made before the run (an earlier backup)
    } rows[] = {
        {"a backslash for the slash", R"(backup\\y.txt)", {"-backup", app + "/backup"}},
        {"the installation through a link, the backup folder by its real path", "backup/y.txt",
            {"-app", link, "-backup", app + "/backup"}},
        {"the backup folder through a link to the installation", "backup/y.txt",
            {"-backup", link + "/backup"}},
        {"relative folders", "backup/y.txt", {"-app", "app", "-backup", "app/backup"}, true},
        {"a trailing slash on the backup folder", "backup/y.txt", {"-backup", app + "/backup/"}},
        {"a '.' and a doubled slash in the backup folder's path", "backup/y.txt",
            {"-backup", app + "/.//backup"}},
        {"a doubled slash in the list name", "backup//y.txt", {"-backup", app + "/backup"}},
        {"a '.' in the list name", "./backup/./y.txt", {"-backup", app + "/backup"}},
        {"a '..' in the list name through a folder not made yet", "new/../backup/y.txt",
            {"-backup", app + "/backup"}},
        {"a '..' after a link in the backup folder's path", "backup/y.txt",
            {"-backup", (m_dir / "sublink").string() + "/../app/backup"}},
        {"the backup folder's parent as a file, not made yet", "data", {"-backup", app + "/data/backup"}},
        {"the backup folder's parent as a file, an earlier backup in it", "data",
            {"-backup", app + "/data/backup"}, false, "data/backup/earlier.txt"},
        {"the temp folder's grandparent as a file", "work", {"-temp", app + "/work/patch/temp"}},
        {"the forward folder's parent in other letter case", "Cache", {"-forward", app + "/cache/forward"}},
        {"the backup folder in other letter case, on a file system that keeps case apart", "BACKUP/y.txt",
            {"-backup", app + "/backup"}},
        {"the backup folder in other letter case, an earlier backup in it", "Backup/y.txt",
            {"-backup", app + "/backup"}, false, "backup/earlier.txt"},
        {"the patch cache in other letter case", "PatchCache.BIN", {}},
        {"inside the patch cache", "patchcache.bin/y.txt", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(App());
        fs::remove_all(m_dir / "fixture");
        fs::remove(link);
        fs::remove(m_dir / "sublink");
        Generate(std::string(R"({"files": [{"name": "y.txt", "content": "new y", "old": "old y"},
            {"name": ")") +
            row.name + R"(", "content": "a list's file"}]})");
        fs::create_directory_symlink(App(), link);
        fs::create_directories(App() / "sub");
        fs::create_directory_symlink(App() / "sub", m_dir / "sublink");
        if (*row.earlier) {
            fs::create_directories((App() / row.earlier).parent_path());
            WriteText(App() / row.earlier, "an earlier backup");
        }
        const std::map<std::string, std::string> before = Files(App());
        std::vector<std::string> tail = Tail({"-filesonly"});
        for (size_t i = 0; i + 1 < row.folders.size(); i += 2)
            *(std::find(tail.begin(), tail.end(), row.folders[i]) + 1) = row.folders[i + 1];
        const auto [data, log] = OwnLog();
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {data};
        if (row.relative)
            setup.workingFolder = m_dir.string();
        std::vector<std::string> argv = {
            (m_install / "rundll32").string(), (m_install / "libfettle.so").string() + ",Patch"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        const testsupport::ProcessResult r =
            testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(60));
        EXPECT_EQ(r.exitStatus, 1) << r.output << "\ninstalled:\n"
                                   << [&] {
                                          std::string text;
                                          for (const auto& [name, content] : Files(App()))
                                              text += name + " = " + content + "\n";
                                          return text;
                                      }();
        EXPECT_TRUE(Holds(ReadAll(log), "Refusing the patch list: the file name <")) << ReadAll(log);
        EXPECT_EQ(Files(App()), before) << "the installation as it was";
        if (*row.earlier) {
            EXPECT_EQ(ReadAll(App() / row.earlier), "an earlier backup");
        }
    }
    fs::remove(link);
    fs::remove(m_dir / "sublink");
}

// An installation on a file system that ignores letter case (exFAT, as on a
// drive shared with another system): "BACKUP/y.txt" is a file of the backup
// folder "backup", made or not, and is refused as "backup/y.txt" is;
// "PATCHCACHE.BIN" is the patch cache, there from an earlier run or not.
TEST_F(Cli, AListNameInAWorkingFolderOnAFileSystemThatIgnoresCaseIsRefused)
{
    const CaseFoldingFolder exfat(m_dir);
    if (!exfat.Skip().empty())
        GTEST_SKIP() << exfat.Skip();
    const fs::path app = exfat.Path() / "app";
    const struct {
        const char* what;
        const char* name; // the list's second name, beside y.txt
        const char* logged;
        bool earlierRun; // the backup folder, or the patch cache, from an earlier run
    } rows[] = {
        {"a first run", "BACKUP/y.txt", "lands in the backup folder <", false},
        {"the backup folder there from an earlier run", "BACKUP/y.txt", "lands in the backup folder <", true},
        {"the patch cache, a first run", "PATCHCACHE.BIN", "lands on the patch cache <", false},
        {"the patch cache from an earlier run", "PATCHCACHE.BIN", "lands on the patch cache <", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const bool earlierRun = row.earlierRun;
        const bool cache = std::string(row.name) == "PATCHCACHE.BIN";
        fs::remove_all(App());
        fs::remove_all(m_dir / "fixture");
        fs::remove_all(app);
        Generate(std::string(R"({"files": [{"name": "y.txt", "content": "new y", "old": "old y"},
            {"name": ")") +
            row.name + R"(", "content": "a list's file"}]})");
        fs::create_directories(app);
        for (const auto& [name, content] : Files(App())) {
            fs::create_directories((app / name).parent_path());
            WriteText(app / name, content);
        }
        if (earlierRun && !cache) {
            fs::create_directories(app / "backup");
            WriteText(app / "backup/earlier.txt", "an earlier backup");
        }
        if (earlierRun && cache) {
            // An earlier run's cache: one run of a list that installs
            // nothing new (y.txt alone, as it stands) writes it.
            const fs::path fixture = m_dir / "fixture";
            fs::remove_all(fixture);
            fs::remove_all(App());
            Generate(R"({"files": [{"name": "y.txt", "content": "old y"}]})");
            std::vector<std::string> first = Tail({"-filesonly"});
            *(std::find(first.begin(), first.end(), "-app") + 1) = app.string();
            *(std::find(first.begin(), first.end(), "-backup") + 1) = (app / "backup").string();
            const auto [firstData, firstLog] = OwnLog();
            ASSERT_EQ(RunCli(first, {firstData}).exitStatus, 0) << ReadAll(firstLog);
            ASSERT_TRUE(fs::exists(app / "patchcache.bin"));
            fs::remove_all(fixture);
            fs::remove_all(App());
            Generate(std::string(R"({"files": [{"name": "y.txt", "content": "new y", "old": "old y"},
                {"name": ")") +
                row.name + R"(", "content": "a list's file"}]})");
        }
        const std::map<std::string, std::string> before = Files(app);
        std::vector<std::string> tail = Tail({"-filesonly"});
        *(std::find(tail.begin(), tail.end(), "-app") + 1) = app.string();
        *(std::find(tail.begin(), tail.end(), "-backup") + 1) = (app / "backup").string();
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(tail, {data});
        std::string installed;
        for (const auto& [name, content] : Files(app))
            installed += name + " = " + content + "\n";
        EXPECT_EQ(r.exitStatus, 1) << r.output << "\ninstalled:\n" << installed;
        EXPECT_TRUE(Holds(ReadAll(log),
            std::string("Refusing the patch list: the file name <") + row.name + "> " + row.logged))
            << ReadAll(log);
        EXPECT_EQ(Files(app), before) << "the installation as it was";
    }
    fs::remove_all(app);
}

// List names that one file system or another takes for one file (letter
// case, ASCII or not, the Kelvin sign and "k", "ß" and "ss", the dotless i
// and "i", NFC and NFD, trailing dots and spaces) refuse the list, far apart
// in it or not, between two entries and between an entry and a working
// folder (not made yet: a first run), the patch cache or its save's files;
// so does a name with a lone surrogate, which reaches the file system as
// U+FFFD. The refused list leaves the installation as it was; a list whose
// names differ otherwise installs each name with its own bytes; the
// player's files beside the cache stay, whatever their names. The table
// runs whole on the test's own folder, and on an exFAT image (which folds
// letter case) where the machine has one: there the list that installs and
// a seeded sample of three others (FETTLE_NAME_TABLE_SEED picks another
// sample; FETTLE_NAME_TABLE_FULL=1 runs them all), as each run takes a
// second and the refusals do not depend on the file system.
TEST_F(Cli, ListNamesThatAFileSystemCouldTakeForOneAreRefused)
{
    const struct {
        const char* what;
        std::vector<const char*> names; // JSON string texts; each name gets bytes of its own
        std::vector<std::string> folders; // options, their folders inside the installation
        const char* logged; // "" when the list installs
    } rows[] = {
        {"ASCII letter case", {"a.txt", "A.txt"}, {}, "name one file"},
        {"NFC and NFD", {"caf\\u00e9.txt", "cafe\\u0301.txt"}, {}, "name one file"},
        {"the Kelvin sign", {"\\u212a.txt", "k.txt"}, {}, "name one file"},
        {"sharp s", {"stra\\u00dfe.txt", "STRASSE.txt"}, {}, "name one file"},
        {"a trailing dot", {"a.txt", "a.txt."}, {}, "name one file"},
        {"a trailing space", {"a.txt", "a.txt "}, {}, "name one file"},
        {"a lone surrogate", {"\\ud800.txt", "\\ufffd.txt"}, {},
            "does not convert to UTF-8 and back unchanged"},
        {"the backup folder in another Unicode form", {"cafe\\u0301/y.txt"}, {"-backup", "caf\xc3\xa9"},
            "lands in the backup folder"},
        {"the temp folder with sharp s", {"STRA\\u00dfE/x.txt"}, {"-temp", "strasse"},
            "lands in the temp folder"},
        {"the forward folder with the Kelvin sign", {"\\u212aX/y.txt"}, {"-forward", "kx"},
            "lands in the forward folder"},
        {"the backup folder with a trailing dot and a space", {"Backup. /y.txt"}, {"-backup", "backup"},
            "lands in the backup folder"},
        {"the patch cache with a trailing dot", {"PatchCache.BIN."}, {}, "lands on the patch cache <"},
        {"a temporary file of the cache's saves", {"PATCHCACHE.BIN.Ab12Cd"}, {},
            "lands on the patch cache's temporary files"},
        {"the record of the cache's saves", {"patchcache.bin.save-record"}, {},
            "lands on the patch cache's save record"},
        // Default-ignorable code points, which HFS+ and ext4 or f2fs with
        // casefold (before Linux 6.13) skip.
        {"a zero-width space", {"a.txt", "a\\u200b.txt"}, {}, "name one file"},
        {"the backup folder behind a byte order mark", {"\\ufeffbackup/y.txt"}, {"-backup", "backup"},
            "lands in the backup folder"},
        {"a temporary file of the cache's saves with a soft hyphen", {"patchcache.bin.Ab\\u00ad12Cd"}, {},
            "lands on the patch cache's temporary files"},
        {"the self-patcher's work folder with a zero-width joiner", {".Renewer-\\u200dWork/x.bin"}, {},
            "lands on the self-patch work folder"},
        {"names that differ otherwise",
            {"a.txt", "b.txt", "\\u00e4.txt", "\\u0131.txt", "data/a.txt", "DATA/b.txt", "patchcache.txt",
                "\\u0130.txt", "\\uff41.txt", "\\uac01.txt"},
            {}, ""},
    };
    const auto run = [&](const fs::path& app, const std::vector<bool>& chosen) {
        for (size_t index = 0; index < std::size(rows); ++index) {
            const auto& row = rows[index];
            if (!chosen[index])
                continue;
            SCOPED_TRACE(std::string(row.what) + " in " + app.string());
            fs::remove_all(App());
            fs::remove_all(m_dir / "fixture");
            fs::remove_all(app);
            // Two names of a pair stand far apart in the list.
            std::string list = R"({"files": [)";
            std::vector<std::string> contents;
            for (size_t i = 0; i < row.names.size(); ++i) {
                if (i == 1)
                    list +=
                        R"({"name": "between/one.txt", "content": "1"}, {"name": "two.txt", "content": "2"}, )";
                contents.push_back("the bytes of name " + std::to_string(i));
                list += std::string(R"({"name": ")") + row.names[i] + R"(", "content": ")" + contents.back() +
                    "\"}" + (i + 1 < row.names.size() ? ", " : "");
            }
            Generate(list + "]}");
            fs::create_directories(app);
            // The player's files, two of them in the form of the cache's
            // temporary files: every run leaves them.
            for (const char* own : {"kept.txt", "patchcache.bin.backup", "patchcache.bin.Ab12Cd"})
                WriteText(app / own, "the player's own");
            const std::map<std::string, std::string> before = Files(app);
            std::vector<std::string> tail = Tail({"-filesonly"});
            *(std::find(tail.begin(), tail.end(), "-app") + 1) = app.string();
            *(std::find(tail.begin(), tail.end(), "-backup") + 1) = (app / "backup").string();
            for (size_t i = 0; i + 1 < row.folders.size(); i += 2)
                *(std::find(tail.begin(), tail.end(), row.folders[i]) + 1) =
                    (app / row.folders[i + 1]).string();
            const auto [data, log] = OwnLog();
            const testsupport::ProcessResult r = RunCli(tail, {data});
            if (*row.logged == '\0') {
                EXPECT_EQ(r.exitStatus, 0) << r.output << ReadAll(log);
                for (size_t i = 0; i < row.names.size(); ++i) {
                    const std::string name =
                        testsupport::JsonValue::Parse(std::string("\"") + row.names[i] + "\"").AsString();
                    EXPECT_EQ(ReadAll(app / name), contents[i]) << name;
                }
                for (const char* own : {"kept.txt", "patchcache.bin.backup", "patchcache.bin.Ab12Cd"})
                    EXPECT_EQ(ReadAll(app / own), "the player's own") << own;
                continue;
            }
            EXPECT_EQ(r.exitStatus, 1) << r.output;
            EXPECT_TRUE(Holds(r.output, "File patch check failed result code: 0x80070057\n")) << r.output;
            EXPECT_TRUE(Holds(ReadAll(log), "Refusing the patch list: the ")) << ReadAll(log);
            EXPECT_TRUE(Holds(ReadAll(log), row.logged)) << ReadAll(log);
            EXPECT_EQ(Files(app), before) << "the installation as it was";
        }
        fs::remove_all(app);
    };
    const size_t count = std::size(rows);
    run(m_dir / "names", std::vector<bool>(count, true));
    const CaseFoldingFolder exfat(m_dir);
    if (!exfat.Skip().empty())
        GTEST_SKIP() << "the table ran on this file system only: " << exfat.Skip();
    std::vector<bool> sample(count, std::getenv("FETTLE_NAME_TABLE_FULL") != nullptr);
    sample.back() = true; // the list that installs
    const char* seedText = std::getenv("FETTLE_NAME_TABLE_SEED");
    std::mt19937 random(seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 94u);
    std::vector<size_t> refused(count - 1);
    std::iota(refused.begin(), refused.end(), size_t{0});
    std::shuffle(refused.begin(), refused.end(), random);
    for (size_t i = 0; i < 3; ++i)
        sample[refused[i]] = true;
    run(exfat.Path() / "app", sample);
}

// A list naming one iteration twice (or two names of one file, or a file
// where another needs a folder) would have both downloads write one forward
// file: it is refused before any download.
TEST_F(Cli, AnIterationListedTwiceIsRefused)
{
    GenerateWithData(kTwoFiles, 2, kIterationFiles);
    for (const char* iterations : {"it/0001.bin:5,0002.bin:3,it/0001.bin:5", "it/0001.bin:5,it\\0001.bin:5",
             "it/0001.bin:5,0002.bin:3,it:3", "it/0001.bin:5,I\xe2\x80\x8bT/0001.BIN:5"}) {
        SCOPED_TRACE(iterations);
        ScopedEnv listed("ELD_KVX_STANDIN_ITERATIONS", iterations);
        const size_t requests = m_operator->Journal().size();
        const auto [data, log] = OwnLog();
        const testsupport::ProcessResult r = RunCli(Tail({"-dataonly"}), {data});
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Data patching failed result code: 0x80070057\n")) << r.output;
        EXPECT_TRUE(Holds(ReadAll(log), "Refusing the iteration list: the iterations <it/0001.bin> and <"))
            << ReadAll(log);
        const std::vector<testsupport::OperatorRequest> journal = m_operator->Journal();
        for (size_t i = requests; i < journal.size(); ++i)
            EXPECT_NE(journal[i].method, "GET") << journal[i].path;
        EXPECT_TRUE(Files(m_dir / "forward").empty());
    }
}

// The dat library's file name in another letter case marks the library
// outdated when the file check selects it, and applying it clears the mark
// again: the data check then runs.
TEST_F(Cli, TheDatLibraryNamedInAnotherCaseIsPatchedBeforeTheData)
{
    GenerateWithData(
        R"({"files": [{"name": "libkvxfettle.so", "content": "a new dat library", "old": "old"}]})", 2,
        kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    const testsupport::ProcessResult r = RunCli(Tail({}));
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    ExpectInOrder(WithoutDots(r.output),
        {"File patching complete\n", "Data patching complete\n", "All patching complete\n"}, r.output);
    EXPECT_FALSE(Holds(r.output, "0x8004f00f")) << r.output;
    EXPECT_EQ(ReadAll(App() / "libkvxfettle.so"), "a new dat library");
}

// The real dat library under a patcher whose dat set cannot write
// client_cell.dat: another process holds it shared (the set falls back to
// read-only) or exclusively (the set leaves it out). The server's answer is
// cell iteration 7, a record the commit is to write, and nothing to
// download. The commit cannot store it, so the run fails with the dat
// library's "could not be stored" and every dat stays as it was.
TEST_F(Cli, ADatLockedByAnotherProcessFailsTheDataPatch)
{
    const fs::path install = m_dir / "dat install";
    fs::create_directories(install);
    for (const char* file : {ELD_FETTLE_LIBRARY, ELD_RUNDLL32, ELD_REAL_KVXFETTLE})
        fs::copy_file(file, install / fs::path(file).filename());
    using Mode = testsupport::FileLockHolder::Mode;
    for (const Mode mode : {Mode::Shared, Mode::Exclusive}) {
        SCOPED_TRACE(mode == Mode::Shared ? "shared" : "exclusive");
        const std::string folder = (m_dir / (mode == Mode::Shared ? "shared" : "exclusive")).string();
        kvxfettle_test::DataPatchScenario dats;
        ASSERT_NO_FATAL_FAILURE(dats.Build(folder + "/install", folder));
        kvxfettle_test::DataPatchChanges changes;
        changes.cellRecordOnly = true;
        m_operator = std::make_unique<testsupport::TestOperator>(dats.OperatorScenario(changes));
        const std::string app = dats.Install();
        const auto image = dats.DatImage();
        testsupport::ProcessResult r;
        {
            testsupport::FileLockHolder lock(fs::path(dats.Data()) / "client_cell.dat", mode);
            ASSERT_TRUE(lock.Locked());
            r = testsupport::RunProcess(
                {(install / "rundll32").string(), (install / "libfettle.so").string() + ",Patch",
                    "127.0.0.1:" + std::to_string(m_operator->Port()), "-app", app, "-temp", app + "/temp",
                    "-backup", app + "/backup", "-forward", app + "/forward", "-language", "English",
                    "-dataonly"},
                {}, std::chrono::seconds(60));
        }
        EXPECT_EQ(r.exitStatus, 1) << r.output;
        EXPECT_TRUE(Holds(r.output, "Data patching failed result code: 0x81930005\n")) << r.output;
        EXPECT_FALSE(Holds(r.output, "Data patching complete")) << r.output;
        dats.ExpectNoDataChanged();
        EXPECT_TRUE(dats.DatImage() == image) << "every dat byte-identical";
    }
}

// The command-line patcher reads ./launcher.ini (its proxy and its
// credentials) from the folder it is started in. Started in a folder others
// may write (a shared /tmp), another user's file there, or a FIFO in its
// place, is neither read nor waited on: the run ends with the defaults and
// says why. The same file in a folder of the user's own is read. Before, a
// FIFO held the patcher for good, and another user's file chose its proxy.
TEST_F(Cli, ASettingsFileInAFolderOthersMayWriteIsNeitherReadNorWaitedOn)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    Generate(R"({"files": [{"name": "a.txt", "content": "new", "old": "old"}]})");
    const fs::path shared = m_dir / "shared";
    const fs::path own = m_dir / "own";
    // A proxy the patch server is exempt from: read, it shows in the log
    // and changes nothing else.
    const std::string settings =
        "[Fettle]\nHttpProxyAccess=Proxy\nHttpProxy=127.0.0.1:1\nHttpProxyBypass=127.0.0.1\n";
    for (fs::path at = m_dir; at != at.root_path(); at = at.parent_path()) {
        struct stat info { };
        if (stat(at.c_str(), &info) == 0 && !(info.st_mode & S_IXOTH))
            chmod(at.c_str(), (info.st_mode & 07777) | 0711);
    }
    const struct {
        const char* what;
        fs::path folder;
        std::function<bool()> plant; // as nobody
        bool read;
    } rows[] = {
        {"another user's file in a shared folder", shared,
            [&] {
                std::ofstream(shared / "launcher.ini") << settings;
                return fs::exists(shared / "launcher.ini");
            },
            false},
        {"another user's FIFO in a shared folder", shared,
            [&] { return mkfifo((shared / "launcher.ini").c_str(), 0644) == 0; }, false},
        {"our own file in our own folder", own, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder : {shared, own})
            fs::remove_all(folder);
        fs::create_directories(shared);
        chmod(shared.c_str(), 01777);
        fs::create_directories(own);
        if (row.plant) {
            ASSERT_TRUE(testsupport::AsUser(65534, row.plant));
        } else {
            WriteText(own / "launcher.ini", settings);
        }
        WriteText(App() / "a.txt", "old");
        const auto [data, log] = OwnLog();
        std::vector<std::string> argv = {
            (m_install / "rundll32").string(), (m_install / "libfettle.so").string() + ",Patch"};
        for (const std::string& word : Tail({"-filesonly"}))
            argv.push_back(word);
        testsupport::ProcessSetup setup;
        setup.workingFolder = row.folder.string();
        setup.extraEnvironment = {data};
        const testsupport::ProcessResult r =
            testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(30));
        EXPECT_FALSE(r.timedOut) << "the run waited on what stood at ./launcher.ini";
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        EXPECT_EQ(ReadAll(App() / "a.txt"), "new");
        const std::string logged = ReadAll(log);
        EXPECT_EQ(Holds(logged, "Configuring proxy: <127.0.0.1:1>"), row.read) << logged;
        EXPECT_EQ(
            Holds(logged, "Not reading ./launcher.ini: the current folder can be written by other users"),
            !row.read)
            << logged;
    }
}

TEST_F(Cli, AStalledFileServerEndsTheRunWithANamedErrorWithinTheLimits)
{
    WriteText(m_dir / "launcher.ini",
        "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\nConnectTimeoutSeconds=1\nLowSpeedSeconds=1\n");
    Generate(
        R"({"files": [{"name": "a.txt", "content": "new", "old": "old", "faults": [{"silent": true}]}]})");
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ProcessResult r = RunCli(Tail({"-filesonly"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4 * 2 + 10));
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_TRUE(Holds(r.output, "File patching failed result code: 0x8004301c\n")) << r.output;
    EXPECT_TRUE(
        Holds(r.output, "Failed to download files: OE_E_TRANSFER(28)(0x8004301c): Timeout was reached\n"))
        << r.output;
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old");
}

TEST_F(Cli, AByteCountNearFourGibibytesPrintsUnsigned)
{
    Generate(R"({"files": [{"name": "a.txt", "content": "new", "old": "old"}]})");
    // A list that claims a file of 4 GiB less 2 bytes, which no server has.
    m_operator = std::make_unique<testsupport::TestOperator>(R"({"routes": [
        {"prefix": "/stateless2", "service": "patch_server", "file_check": {"NIMRA": {
            "entries": [{"name": "huge.bin", "targetDigest": "0123456789ABCDEF0123456789ABCDEF",
                         "downloadDigest": "0123456789ABCDEF0123456789ABCDEF", "folder": "files",
                         "size": 4294967294}],
            "file_servers": "{base}/files0/"}}},
        {"prefix": "/files0/", "service": "static", "root": ")" +
        (m_dir / "fixture/files0").string() + R"("}]})");
    const testsupport::ProcessResult r = RunCli(Tail({"-filesonly"}));
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_TRUE(Holds(r.output, "files to patch: 1 bytes to download: 4294967294\n")) << r.output;
    EXPECT_TRUE(Holds(r.output,
        "Failed to download files: OES_E_HTTP_STATUS_NOT_FOUND(0x80044194): HTTP status 404: not found\n"))
        << r.output;
    EXPECT_FALSE(Holds(r.output, "-2")) << r.output;
}

// The processes whose command line holds `part`, each with its state (the
// letter /proc gives after the name: 'T' stopped, 'Z' ended and not yet
// reaped, ...).
std::vector<std::pair<pid_t, char>> ProcessesWith(const std::string& part)
{
    std::vector<std::pair<pid_t, char>> found;
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = ReadAll(process.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        const std::string stat = ReadAll(process.path() / "stat");
        const size_t close = stat.rfind(')');
        if (Holds(cmdline, part) && close != std::string::npos && close + 2 < stat.size())
            found.emplace_back(static_cast<pid_t>(std::stol(name)), stat[close + 2]);
    }
    return found;
}

// The self-patcher process that runs the entry from `library` and is stopped
// (state T), or -1 after a few seconds without one.
pid_t StoppedSelfPatcher(const fs::path& library)
{
    const std::string entry = library.string() + ",Renewer";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& [pid, state] : ProcessesWith(entry))
            if (state == 'T')
                return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Waits until no process runs the host in `install`: a self-patcher ends by
// starting the patcher again (its post command), not waited for, and that
// patcher holds the shared Fettle.log while it runs, which a later case in
// this process could then not open. False after 20 s.
bool NothingRunsFrom(const fs::path& install)
{
    const std::string host = (install / "rundll32").string() + " ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::vector<std::pair<pid_t, char>> running = ProcessesWith(host);
        if (std::all_of(running.begin(), running.end(), [](const auto& p) { return p.second == 'Z'; }))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits (20 s at most) until the log holds `part` at least `count` times.
bool LogHolds(const fs::path& log, const std::string& part, size_t count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = ReadAll(log);
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        if (n >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The whole hand-over with the real self-patcher: it waits for the patcher
// process to end, replaces the file that was in use and takes the patcher's
// own command line as its post-patch command.
TEST_F(Cli, TheRealSelfPatcherReplacesTheFileInUse)
{
    const fs::path install = m_dir / "real install";
    fs::create_directories(install);
    for (const char* file : {ELD_FETTLE_LIBRARY, ELD_RUNDLL32, ELD_REAL_RENEWER})
        fs::copy_file(file, install / fs::path(file).filename());
    const fs::path renewerLog = fettle_test::FettleEnvironment::LogPath().parent_path() / "Renewer.log";
    fs::remove(renewerLog);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (m_dir / "ui.jsonl").string());

    Generate(R"({"files": [{"name": "locked.bin", "content": "new locked", "old": "old locked"}]})");
    std::vector<std::string> argv = {
        (install / "rundll32").string(), (install / "libfettle.so").string() + ",Patch"};
    for (const std::string& item : Tail({"-filesonly"}))
        argv.push_back(item);
    {
        LockHolder lock(App() / "locked.bin");
        ASSERT_TRUE(lock.Locked());
        const testsupport::ProcessResult r = testsupport::RunProcess(argv);
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        EXPECT_TRUE(Holds(r.output, "Self patch required. Program will restart.\n")) << r.output;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Holds(ReadAll(renewerLog), "Self Patch Complete") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = ReadAll(renewerLog);
    EXPECT_EQ(ReadAll(App() / "locked.bin"), "new locked");
    EXPECT_EQ(ReadAll(m_dir / "backup/locked.bin"), "old locked");
    EXPECT_TRUE(std::regex_search(log,
        std::regex("\n\n======= Self Patch Complete \\d\\d/\\d\\d/\\d\\d "
                   "\\d\\d:\\d\\d:\\d\\d ============\n$")))
        << log;
    std::string own;
    for (size_t i = 1; i < argv.size(); ++i)
        own += (i > 1 ? " \"" : "\"") + argv[i] + "\"";
    EXPECT_TRUE(Holds(log, "Post Patch Command: <" + argv[0] + " " + own + ">")) << log;
    // The self-patcher's own host process is not taken for a running patcher:
    // the post command starts (and, finding RENEWER_RESULT set, does nothing).
    EXPECT_FALSE(Holds(log, "A launcher is already running")) << log;
    EXPECT_TRUE(Holds(log, "Executing post patch command: ")) << log;
    EXPECT_TRUE(NothingRunsFrom(install));
}

// The command-line patcher started again while its first self-patcher is at
// work (here stopped while it holds the installation) hands the same
// apply-last file to a second self-patcher. That one waits for the first
// before it decides its steps, and then finds the file done by the first
// (for it, with the patch copy gone, a deletion). Before, it deleted it:
// once the first ended the file was missing and its backup held the new
// version.
TEST_F(Cli, TheCommandLinePatcherStartedAgainWhileItsSelfPatcherWorksLosesNoFile)
{
    const fs::path install = RealInstall();
    const fs::path renewerLog = RenewerLog();
    fs::remove(renewerLog);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (m_dir / "ui.jsonl").string());
    GenerateWithData(R"({"files": [
        {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old", "applyLast": true},
        {"name": "a.txt", "content": "new a", "old": "old a"}]})",
        2, kIterationFiles);
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    std::vector<std::string> argv = {
        (install / "rundll32").string(), (install / "libfettle.so").string() + ",Patch"};
    for (const std::string& item : Tail({}))
        argv.push_back(item);

    testsupport::ProcessSetup stopFirst;
    stopFirst.extraEnvironment = {"ELD_TEST_STOP_AT=kStaleBackupRemoved:1"};
    const testsupport::ProcessResult first = testsupport::RunProcess(argv, stopFirst);
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    ASSERT_TRUE(Holds(WithoutDots(first.output), "Self patch required for apply last file")) << first.output;
    const pid_t firstSelfPatcher = StoppedSelfPatcher(install / "libRenewer.so");
    ASSERT_GT(firstSelfPatcher, 0);

    // Whatever happens next, the first one goes on in the end.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> letGo(
        &firstSelfPatcher, [](const pid_t* pid) { kill(*pid, SIGCONT); });
    const testsupport::ProcessResult second = testsupport::RunProcess(argv);
    EXPECT_EQ(second.exitStatus, 0) << second.output;
    EXPECT_TRUE(Holds(WithoutDots(second.output), "Self patch required for apply last file"))
        << second.output;
    const auto waited = [&renewerLog](const std::string& part, size_t count) {
        return LogHolds(renewerLog, part, count);
    };
    // The second waits for the first, which is let go only now.
    EXPECT_TRUE(waited("; waiting for it to end (", 1)) << ReadAll(renewerLog);
    kill(firstSelfPatcher, SIGCONT);
    EXPECT_TRUE(waited("\n======= Self Patch Complete ", 2)) << ReadAll(renewerLog);
    const std::string log = ReadAll(renewerLog);
    EXPECT_EQ(ReadAll(App() / "renewer.bin"), "applied by the self-patcher");
    EXPECT_EQ(ReadAll(m_dir / "backup/renewer.bin"), "old");
    EXPECT_EQ(ReadAll(App() / "a.txt"), "new a");
    EXPECT_TRUE(
        Holds(log, "\"renewer.bin\" was done by another command: a self patch installed the file there"))
        << log;
    EXPECT_FALSE(fs::exists(m_dir / "temp/applylast/renewer.bin"));
    EXPECT_TRUE(NothingRunsFrom(install));
}

// The temp folder where the patcher is told (beside the installation, or
// inside it under the name "applylast", as the apply-last folder inside a
// temp folder is named), a file in use and an apply-last file, and a second
// patcher started while the first one's self-patcher works (stopped while it
// holds the installation's lock): every self-patcher of the installation
// waits on the one lock and keeps the one record, wherever its patch folder
// is and whatever it is named. No file is lost, each file is the one
// planned, and nothing of the self-patch's lies beside the installation or
// in its working folders (only its record in the installation): a FIFO
// where an earlier version put the record beside the installation stays as
// it is. Before, with the temp
// folder named "applylast", the self-patcher took the installation itself
// for the other patch folder, read a record beside it, and the patcher made
// "<installation>.renewer-lock" and deleted the FIFO.
TEST_F(Cli, ATempFolderNamedApplyLastAndASecondPatcherWhileTheSelfPatcherWorks)
{
    const fs::path install = RealInstall();
    const fs::path renewerLog = RenewerLog();
    ScopedEnv ui("ELD_UIHELPER_RECORD", (m_dir / "ui.jsonl").string());
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    for (const bool namedApplyLast : {false, true}) {
        SCOPED_TRACE(namedApplyLast ? "temp folder <installation>/applylast" : "temp folder beside");
        for (const char* folder : {"app", "temp", "backup", "forward", "fixture"})
            fs::remove_all(m_dir / folder);
        fs::remove(renewerLog);
        fs::remove(m_dir / "ui.jsonl");
        GenerateWithData(R"({"files": [
            {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old", "applyLast": true},
            {"name": "locked.bin", "content": "new locked", "old": "old locked"},
            {"name": "a.txt", "content": "new a", "old": "old a"}]})",
            2, kIterationFiles);
        const fs::path temp = namedApplyLast ? App() / "applylast" : m_dir / "temp";
        std::vector<std::string> argv = {(install / "rundll32").string(),
            (install / "libfettle.so").string() + ",Patch", Server(), "-productcode", "NIMRA", "-app",
            App().string(), "-temp", temp.string(), "-backup", (m_dir / "backup").string(), "-forward",
            (m_dir / "forward").string()};
        const fs::path fifo = App().string() + ".renewer-progress";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const auto ours = [&] {
            std::set<std::string> found;
            for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
                if (entry.path().filename().string().find(".renewer-") != std::string::npos)
                    found.insert(entry.path().string());
            }
            return found;
        };
        const std::set<std::string> before = ours();

        // The first run: locked.bin in use goes to the self-patcher, which is
        // stopped at its first file step.
        testsupport::ProcessSetup stopFirst;
        stopFirst.extraEnvironment = {"ELD_TEST_STOP_AT=kStaleBackupRemoved:1"};
        testsupport::ProcessResult first;
        {
            LockHolder lock(App() / "locked.bin");
            ASSERT_TRUE(lock.Locked());
            first = testsupport::RunProcess(argv, stopFirst);
        }
        const pid_t firstSelfPatcher = StoppedSelfPatcher(install / "libRenewer.so");
        // Whatever happens next, the first one goes on in the end.
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> letGo(
            &firstSelfPatcher, [](const pid_t* pid) {
                if (*pid > 0)
                    kill(*pid, SIGCONT);
            });
        ASSERT_EQ(first.exitStatus, 0) << first.output;
        ASSERT_TRUE(Holds(WithoutDots(first.output), "Self patch required Program will restart"))
            << first.output;
        ASSERT_GT(firstSelfPatcher, 0);
        // The second run patches the data and hands the apply-last file over.
        const testsupport::ProcessResult second = testsupport::RunProcess(argv);
        EXPECT_EQ(second.exitStatus, 0) << second.output;
        EXPECT_TRUE(Holds(WithoutDots(second.output), "Self patch required for apply last file"))
            << second.output;
        EXPECT_TRUE(LogHolds(renewerLog, "; waiting for it to end (", 1)) << ReadAll(renewerLog);
        kill(firstSelfPatcher, SIGCONT);
        EXPECT_TRUE(LogHolds(renewerLog, "\n======= Self Patch Complete ", 2)) << ReadAll(renewerLog);
        EXPECT_TRUE(NothingRunsFrom(install));
        EXPECT_EQ(ReadAll(App() / "locked.bin"), "new locked");
        EXPECT_EQ(ReadAll(m_dir / "backup/locked.bin"), "old locked");
        EXPECT_EQ(ReadAll(App() / "renewer.bin"), "applied by the self-patcher");
        EXPECT_EQ(ReadAll(m_dir / "backup/renewer.bin"), "old");
        EXPECT_EQ(ReadAll(App() / "a.txt"), "new a");
        EXPECT_FALSE(fs::exists(temp / "applylast/renewer.bin"));
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "left as it was";
        // Of ours, only the installation's one record is left (no lock
        // file: its last holder removed it).
        std::set<std::string> after = before;
        after.insert((App() / ".renewer-progress").string());
        EXPECT_EQ(ours(), after);
        EXPECT_FALSE(fs::exists(m_dir / "ui.jsonl")) << ReadAll(m_dir / "ui.jsonl");
        const std::string log = ReadAll(renewerLog);
        EXPECT_FALSE(Holds(log, "Self Patch Failed")) << log;
        // The next run finds everything installed.
        const testsupport::ProcessResult next = testsupport::RunProcess(argv);
        EXPECT_EQ(next.exitStatus, 0) << next.output;
        EXPECT_FALSE(Holds(WithoutDots(next.output), "Self patch required")) << next.output;
        EXPECT_EQ(ReadAll(App() / "renewer.bin"), "applied by the self-patcher");
        fs::remove(fifo);
    }
}

// The command-line patcher started again while its self-patcher works, at
// several points of that self-patcher's run: before its first move, during
// it (the new file in place, its patch copy not yet removed) and after it.
// The second patcher checks the installation there and, stopped before its
// self-patch set-up until the first self-patcher has completed, starts its
// own only then, which finds the patch copies it was given gone. No file the
// first installed is lost: both apply-last files stay new with their old
// versions in backup/, and the next patch run has nothing to do. Before, the
// second self-patcher deleted both, backup/bin/renewed0.so held the new
// 50,000-byte file instead of the old 40,000-byte one, and the next patch run
// removed that backup.
TEST_F(Cli, TheCommandLinePatcherStartedAgainAtPointsOfItsSelfPatchersRunLosesNoFile)
{
    const fs::path install = RealInstall();
    const fs::path renewerLog = RenewerLog();
    ScopedEnv ui("ELD_UIHELPER_RECORD", (m_dir / "ui.jsonl").string());
    ScopedEnv iterations("ELD_KVX_STANDIN_ITERATIONS", kTwoIterations);
    const std::string oldBytes(40000, 'o');
    const std::string newBytes(50000, 'n');
    const std::vector<std::string> renewed{"bin/renewed0.so", "bin/renewed1.so"};
    std::string description = R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"})";
    for (const std::string& name : renewed)
        description += R"(, {"name": ")" + name + R"(", "content": ")" + newBytes + R"(", "old": ")" +
            oldBytes + R"(", "applyLast": true})";
    description += "]}";
    // Each row's operator listens on a port of its own.
    std::vector<std::string> argv;
    const auto completed = [&renewerLog](size_t count) {
        return LogHolds(renewerLog, "\n======= Self Patch Complete ", count);
    };
    // "new"/"old", or the size of what stands there ("missing": nothing).
    const auto version = [&](const fs::path& path) {
        if (!fs::exists(path))
            return std::string("missing");
        const std::string bytes = ReadAll(path);
        return bytes == newBytes ? std::string("new")
            : bytes == oldBytes  ? std::string("old")
                                 : std::to_string(bytes.size()) + " other bytes";
    };
    const auto expectNothingLost = [&] {
        EXPECT_EQ(ReadAll(App() / "a.txt"), "new a");
        for (const std::string& name : renewed) {
            SCOPED_TRACE(name);
            EXPECT_EQ(version(App() / name), "new");
            EXPECT_EQ(version(m_dir / "backup" / name), "old");
        }
    };

    for (const char* point : {"kStaleBackupRemoved:1", "kInstalled:1", "kSourceRemoved:1"}) {
        SCOPED_TRACE(point);
        for (const char* folder : {"app", "temp", "backup", "forward", "fixture"})
            fs::remove_all(m_dir / folder);
        fs::remove(renewerLog);
        GenerateWithData(description, 2, kIterationFiles);
        argv = {(install / "rundll32").string(), (install / "libfettle.so").string() + ",Patch"};
        for (const std::string& item : Tail({}))
            argv.push_back(item);
        testsupport::ProcessSetup stopFirst;
        stopFirst.extraEnvironment = {std::string("ELD_TEST_STOP_AT=") + point};
        const testsupport::ProcessResult first = testsupport::RunProcess(argv, stopFirst);
        ASSERT_EQ(first.exitStatus, 0) << first.output;
        ASSERT_TRUE(Holds(WithoutDots(first.output), "Self patch required for apply last file"))
            << first.output;
        const pid_t firstSelfPatcher = StoppedSelfPatcher(install / "libRenewer.so");
        ASSERT_GT(firstSelfPatcher, 0);
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> letGo(
            &firstSelfPatcher, [](const pid_t* pid) { kill(*pid, SIGCONT); });

        // Started again here; it checks and patches, then stops before its set-up.
        testsupport::ProcessSetup stopSecond;
        stopSecond.extraEnvironment = {"ELD_TEST_STOP_AT=setup-renewer"};
        testsupport::ChildProcess second(argv, stopSecond);
        ASSERT_TRUE(second.Started());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool stopped = false;
        while (!stopped && std::chrono::steady_clock::now() < end) {
            const std::string stat = ReadAll("/proc/" + std::to_string(second.Pid()) + "/stat");
            const size_t close = stat.rfind(')');
            stopped = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(stopped) << "the second patcher never reached its self-patch set-up";
        kill(firstSelfPatcher, SIGCONT);
        EXPECT_TRUE(completed(1)) << ReadAll(renewerLog);
        kill(second.Pid(), SIGCONT);
        const std::string secondOutput = second.Finish();
        EXPECT_EQ(testsupport::ExitStatusOf(second.WaitStatus()), 0) << secondOutput;
        EXPECT_TRUE(Holds(WithoutDots(secondOutput), "Self patch required for apply last file"))
            << secondOutput;
        EXPECT_TRUE(completed(2)) << ReadAll(renewerLog);
        EXPECT_TRUE(NothingRunsFrom(install));
        expectNothingLost();
        const std::string log = ReadAll(renewerLog);
        EXPECT_TRUE(Holds(log, "was done by another command")) << log;
        EXPECT_FALSE(Holds(log, "Self Patch Failed")) << log;
    }
    // The next patch run finds every file installed.
    const testsupport::ProcessResult next = testsupport::RunProcess(argv);
    EXPECT_EQ(next.exitStatus, 0) << next.output;
    EXPECT_FALSE(Holds(WithoutDots(next.output), "Self patch required")) << next.output;
    expectNothingLost();
}

// The patch client removes the installation's self-patch record when it
// prepares its own self-patch, once its check saw the installation after
// what the record holds. A self-patcher started earlier by another patch
// client, whose launcher has not ended yet, has already decided its steps:
// it decided after a first self-patch had moved the apply-last file in, so
// for it the name is a deletion, and the record is what tells it that a
// self-patch installed that file. It holds the installation's lock from
// before it decides, through its wait, so the patch client (which only tries
// the lock) keeps the record, and the patch client's own self-patcher waits
// for it. Once its launcher ends it finds the file "done by another
// command". Before, it held no lock while it waited: the record was removed,
// and it deleted the file a self-patch installed and put it in backup/ over
// the only old version.
TEST_F(Cli, ASelfPatcherWaitingForItsLauncherKeepsTheRecordItNeeds)
{
    const fs::path install = RealInstall();
    const fs::path renewerLog = RenewerLog();
    fs::remove(renewerLog);
    fs::create_directories(renewerLog.parent_path());
    ScopedEnv ui("ELD_UIHELPER_RECORD", (m_dir / "ui.jsonl").string());
    Generate(R"({"files": [
        {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old"},
        {"name": "locked.bin", "content": "new locked", "old": "old locked"}]})");
    const fs::path applyLast = m_dir / "temp/applylast";
    const auto selfPatcher = [&](const char* pid) {
        return std::vector<std::string>{(install / "rundll32").string(),
            (install / "libRenewer.so").string() + ",Renewer",
            std::string(pid) + " \"" + applyLast.string() + "\" \"" + App().string() + "\" \"" +
                (m_dir / "backup").string() + "\" 1 \"renewer.bin\" \"/bin/true\""};
    };
    const auto completed = [&renewerLog](
                               size_t count) { return LogHolds(renewerLog, "\n======= Self Patch ", count); };

    // A first self-patch installs the apply-last file.
    fs::create_directories(applyLast);
    ASSERT_EQ(ReadAll(App() / "renewer.bin"), "old");
    WriteText(applyLast / "renewer.bin", "applied by the self-patcher");
    const testsupport::ProcessResult first = testsupport::RunProcess(selfPatcher("0x3FFFFFF1"));
    ASSERT_EQ(first.exitStatus, 0) << ReadAll(renewerLog);
    ASSERT_EQ(ReadAll(App() / "renewer.bin"), "applied by the self-patcher");
    // The second patch client's self-patcher, handed the same file, decides
    // now and waits for its launcher.
    testsupport::ChildProcess launcher({"/bin/cat"});
    ASSERT_TRUE(launcher.Started());
    char pid[16];
    std::snprintf(pid, sizeof pid, "0x%08x", static_cast<unsigned>(launcher.Pid()));
    testsupport::ProcessSetup killAtEnd;
    killAtEnd.killWhenDestroyed = true;
    testsupport::ChildProcess waiting(selfPatcher(pid), killAtEnd);
    ASSERT_TRUE(waiting.Started());
    ASSERT_TRUE(LogHolds(renewerLog, "Waiting for the parent process to end\n", 2)) << ReadAll(renewerLog);

    // The restarted launcher (here the command-line patcher) checks, finds
    // renewer.bin up to date and a file in use, and sets up its self-patch.
    {
        LockHolder lock(App() / "locked.bin");
        ASSERT_TRUE(lock.Locked());
        std::vector<std::string> argv = {
            (install / "rundll32").string(), (install / "libfettle.so").string() + ",Patch"};
        for (const std::string& item : Tail({"-filesonly"}))
            argv.push_back(item);
        const testsupport::ProcessResult third = testsupport::RunProcess(argv);
        EXPECT_EQ(third.exitStatus, 0) << third.output;
        EXPECT_TRUE(Holds(third.output, "Self patch required. Program will restart.\n")) << third.output;
    }
    // Its self-patcher waits for the installation's lock, which the one
    // waiting for its launcher holds.
    EXPECT_TRUE(LogHolds(renewerLog, "; waiting for it to end (", 1)) << ReadAll(renewerLog);
    EXPECT_EQ(ReadAll(App() / "locked.bin"), "old locked");

    // The earlier launcher ends at last: both self-patches complete.
    launcher.CloseInput();
    EXPECT_TRUE(completed(3)) << ReadAll(renewerLog);
    EXPECT_EQ(ReadAll(App() / "locked.bin"), "new locked");
    EXPECT_EQ(waiting.End(), 0);
    (void)launcher.End();
    EXPECT_TRUE(NothingRunsFrom(install));
    const std::string log = ReadAll(renewerLog);
    EXPECT_TRUE(fs::exists(App() / "renewer.bin")) << "a file a self-patch installed was deleted\n" << log;
    EXPECT_EQ(ReadAll(m_dir / "backup/renewer.bin"), "old") << log;
    EXPECT_TRUE(Holds(log, "\"renewer.bin\" was done by another command")) << log;
}

// PatchW in this process, with stdout caught in a file and the test clock
// installed, so the waiter's sleeps take no real time.
TEST_F(Cli, PatchWWithoutAPortConnectsToPort80)
{
    const InProcessRun run = RunPatchWInProcess(u"127.0.0.1 -filesonly");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output.rfind("Connecting to 127.0.0.1:80\n", 0), 0u) << run.output;
    EXPECT_TRUE(Holds(run.output, "Failed to connect to the patch server: ")) << run.output;
    EXPECT_LT(run.took, std::chrono::seconds(5));
}

// A file server whose port is closed is tried four times, each retry after
// the delay of the settings file. A delay written too long for the settings
// reader (it would wrap to one second) is held to five minutes: the run
// takes at least three such delays of the test clock. (The clock also moves
// with the library's other sleeps, by more on a busy machine, so only that
// bound is sure; Downloads.TheRetryDelayIsTakenAsWrittenUpToFiveMinutes
// times each retry exactly.)
TEST_F(Cli, PatchWHoldsEachRetryForTheDelayUpToFiveMinutes)
{
    WriteText(m_dir / "launcher.ini", "[Fettle]\nFileServerTimeoutRetryDelaySeconds=4294967297\n");
    Generate(R"({"file_servers": "http://127.0.0.1:)" + std::to_string(testsupport::ClosedPort()) +
        R"(/files0/", "files": [{"name": "a.txt", "content": "new", "old": "old"}]})");
    const InProcessRun run = RunPatchWInProcess(
        fs::path(Server() + " -productcode NIMRA -app \"" + App().string() + "\" -filesonly").u16string());
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(Holds(run.output, "File patching failed result code: 0x80043007\n")) << run.output;
    EXPECT_GE(run.clockSeconds, 3 * 300.0);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old");
}

std::string Printed(const std::vector<const char*>& texts, uint32_t* column = nullptr)
{
    std::FILE* file = std::tmpfile();
    ConsolePrinter printer(file);
    for (const char* text : texts)
        printer.Print(text);
    if (column)
        *column = printer.Column();
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    std::fclose(file);
    return out;
}

TEST(ConsolePrinter, BreaksTheLineBeforeATextThatWouldPassColumn75)
{
    const std::string seventy(70, 'a');
    uint32_t column = 0;
    // 70 + 5 = 75 stays on the line; one more character breaks first.
    EXPECT_EQ(Printed({seventy.c_str(), "bbbbb"}, &column), seventy + "bbbbb");
    EXPECT_EQ(column, 75u);
    EXPECT_EQ(Printed({seventy.c_str(), "bbbbbb"}, &column), seventy + "\nbbbbbb");
    EXPECT_EQ(column, 6u);
    // A newline at the end starts the next line at column 0.
    EXPECT_EQ(Printed({seventy.c_str(), "\n", "cccccc"}, &column), seventy + "\ncccccc");
    EXPECT_EQ(column, 6u);
    // Dots one by one wrap at the same column.
    std::vector<const char*> dots(80, ".");
    EXPECT_EQ(Printed(dots), std::string(75, '.') + "\n" + std::string(5, '.'));
}

} // namespace

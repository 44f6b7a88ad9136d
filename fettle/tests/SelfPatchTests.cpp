// The self-patch set-up and revert through the test host: libfettle.so,
// rundll32 and the stand-in libRenewer.so are copied into an install folder,
// the library is loaded from there, a file job runs against the operator
// with a generated fixture, and the stand-in's record shows the command line,
// argv, session and descriptors of the started self-patcher.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"
#include "FilePatchFixture.h"
#include "SelfPatchFixture.h"
#include "platform/CommandLine.h"
#include "platform/SelfPatch.h"
#include "standins/StandInControl.h"

#include "fettle/IFettle.h"

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::FettleTestHost;
using fettle_test::LockHolder;
using fettle_test::ReadAll;
using fettle_test::Record;
using fettle_test::ScopedEnv;
using fettle_test::SelfPatch;
using fettle_test::WriteText;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

std::string Hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

TEST_F(SelfPatch, AFileInUseStartsTheSelfPatcherWithTheExactCommandLine)
{
    FettleTestHost::Client client = WithFileInUse();
    EXPECT_EQ(client->IsRenewerNeeded(), 1u);
    const std::string command = (m_dir / "NimraLauncher").string() + " -a";
    ASSERT_EQ(client->SetupRenewer(u"Updating", fs::path(command).u16string().c_str()), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    const std::string app = App().string();
    const std::string tail = "-text \"Updating\" " + Hex8(static_cast<uint32_t>(getpid())) + " \"" + app +
        "/temp\" \"" + app + "\" \"" + app + "/backup\" 1 \"locked.bin\" " + command;
    EXPECT_EQ(record.line, tail);
    const std::vector<std::string> argv = {
        (m_install / "rundll32").string(), (m_install / "libRenewer.so").string() + ",Renewer", tail};
    EXPECT_EQ(record.args, argv);
    EXPECT_TRUE(record.detached);
    EXPECT_EQ(record.fds, (std::vector<int>{0, 1, 2}));
    const std::string log = NewLog();
    const size_t at = log.find("Initiating self patch ");
    ASSERT_NE(at, std::string::npos);
    // "<mm/dd/yy> <hh:mm:ss>."
    const std::string stamp = log.substr(at + 22, 18);
    EXPECT_EQ(stamp.size(), 18u);
    EXPECT_EQ(stamp[2], '/');
    EXPECT_EQ(stamp[5], '/');
    EXPECT_EQ(stamp[8], ' ');
    EXPECT_EQ(stamp[11], ':');
    EXPECT_EQ(stamp[14], ':');
    EXPECT_EQ(stamp[17], '.');
}

TEST_F(SelfPatch, WithoutAStatusTextTheTailStartsWithTheProcessId)
{
    FettleTestHost::Client client = WithFileInUse();
    ASSERT_EQ(client->SetupRenewer(nullptr, u"next"), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    EXPECT_EQ(record.line.rfind(Hex8(static_cast<uint32_t>(getpid())) + " \"", 0), 0u) << record.line;
    EXPECT_TRUE(record.line.ends_with(" 1 \"locked.bin\" next")) << record.line;
}

TEST_F(SelfPatch, NothingInUseStartsNothing)
{
    Generate(R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"}]})");
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, S_OK);
    EXPECT_EQ(client->IsRenewerNeeded(), 0u);
    EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), S_FALSE);
    EXPECT_TRUE(NothingStarted());
}

TEST_F(SelfPatch, APriorFailureIsReturnedAndASuccessLetsTheSetUpGoOn)
{
    struct Row {
        const char* result;
        HRESULT expected;
    };
    const Row rows[] = {
        {"0x80070020", static_cast<HRESULT>(0x80070020)},
        {"0x00000000", S_OK},
        {"", S_OK},
        {"not a number", S_OK},
    };
    FettleTestHost::Client client = WithFileInUse();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        fs::remove(m_record);
        // A started self-patcher takes the list: the next row needs its own.
        if (row.expected == S_OK && client->IsRenewerNeeded() == 0u)
            client = AgainWithFileInUse(client);
        ScopedEnv result("RENEWER_RESULT", row.result);
        ScopedEnv file("RENEWER_FILENAME", "a.dll");
        EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), row.expected);
        if (row.expected == S_OK) {
            Record record;
            EXPECT_TRUE(ReadRecord(record)) << NoRecordWhy();
        } else {
            EXPECT_TRUE(NothingStarted());
            EXPECT_NE(NewLog().find("Prior renewer failed on file \"a.dll\" with error 0x80070020"),
                std::string::npos);
        }
    }
}

// The list goes to the one self-patcher started: a host that sets up the
// self-patch twice starts no second one over the same files (it would find
// the files already replaced and read them as deletions).
TEST_F(SelfPatch, SetupRenewerCalledTwiceStartsOneSelfPatcher)
{
    FettleTestHost::Client client = WithFileInUse();
    ASSERT_EQ(client->SetupRenewer(u"Updating", u"next"), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    fs::remove(m_record);
    EXPECT_EQ(client->IsRenewerNeeded(), 0u);
    EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), S_FALSE);
    EXPECT_TRUE(NothingStarted());
}

// Preparing the next self-patch removes the installation's self-patch record
// (one for every patch folder) only when this run has looked at the
// installation after it: the record is as the product check found it, no
// self-patcher works on the installation (it holds the lock) and, for a
// running record (a self-patcher cut short), every file its steps name is as
// the check found it (else it may have moved one after the check). A record
// that cannot be read, unchanged since the check, goes too, and so does a
// link in its place, so neither blocks the self-patch for good. Otherwise
// the record stays with the files a self-patch installed, which the next
// self-patcher never deletes; before, a self-patch that completed between
// the check and the set-up lost its record, and the next one deleted what it
// had installed; and a running record (what a reverted run left) stayed for
// good, so the next self-patch skipped the deletion it was asked for.
TEST_F(SelfPatch, TheNextSelfPatchRemovesTheEarlierRecordOnlyWhenTheCheckSawItsWork)
{
    const std::string head =
        "renewer progress 5\ncommand 0x00000001 \"temp/applylast\" \".\" \"backup\" 1 \"a\"\n";
    const std::string done = head + "state done\ninstalled 1 2 3 4 5 1 2 3 4 5 a\n";
    const std::string running = head + "state running\ninstall 1 2 3 4 5 a\n";
    const struct {
        const char* what;
        std::string atCheck; // the record the product check finds
        std::string atSetUp; // written after the check (empty: unchanged)
        bool atWork;
        bool kept;
        bool movedSinceCheck = false; // the running record's file "a" changes after the check
    } rows[] = {
        {"a completed one", done, "", false, false},
        {"a completed one, a self-patcher at work", done, "", true, true},
        {"a running one whose file is as the check found it", running, "", false, false},
        {"a running one whose file changed after the check", running, "", false, true, true},
        {"an unreadable one", "renewer progress 1\ndelete a\n", "", false, false},
        {"a link in its place", "", "link", false, false},
        {"one that completed after the check", running, done, false, true},
    };
    FettleTestHost::Client client;
    bool first = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(m_record);
        const fs::path progress = App() / platform::kSelfPatchRecordName;
        const fs::path lockFile = App() / platform::kSelfPatchLockName;
        const auto beforeCheck = [&] {
            fs::remove(progress);
            fs::remove(App() / "a");
            if (!row.atCheck.empty())
                WriteText(progress, row.atCheck);
        };
        client = first ? WithFileInUse(beforeCheck) : AgainWithFileInUse(client, beforeCheck);
        first = false;
        ASSERT_EQ(fs::exists(progress), !row.atCheck.empty()) << "the record as the check found it";
        if (row.atSetUp == "link")
            fs::create_symlink(App() / "elsewhere", progress);
        else if (!row.atSetUp.empty())
            WriteText(progress, row.atSetUp);
        if (row.movedSinceCheck)
            WriteText(App() / "a", "moved in after the check");
        std::unique_ptr<LockHolder> holder;
        if (row.atWork) {
            WriteText(lockFile, "");
            holder = std::make_unique<LockHolder>(lockFile);
            ASSERT_TRUE(holder->Locked());
        }
        ASSERT_EQ(client->SetupRenewer(u"Updating", u"next"), S_OK);
        Record record;
        EXPECT_TRUE(ReadRecord(record)) << NoRecordWhy();
        EXPECT_EQ(fs::exists(fs::symlink_status(progress)), row.kept);
        if (row.kept && !row.atWork) {
            EXPECT_NE(
                ReadAll(fettle_test::FettleEnvironment::LogPath()).find("Keeping the self patch record"),
                std::string::npos);
        }
        // The self-patch's state lies in the installation only: the record
        // where it was kept, and no lock file once its holder let go (the
        // patch client removes the one it took).
        if (!row.atWork) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));
        }
        holder.reset();
        fs::remove(lockFile);
        for (const auto& entry : fs::recursive_directory_iterator(App().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (entry.path() != progress) {
                EXPECT_EQ(name.find(".renewer-"), std::string::npos) << entry.path();
            }
        }
    }
}

TEST_F(SelfPatch, AQuoteOrAControlCharacterInAQuotedPieceIsRefused)
{
    FettleTestHost::Client client = WithFileInUse();
    for (const char16_t* status : {u"Up\"dating", u"Up\ndating", u"Up\tdating"}) {
        EXPECT_EQ(client->SetupRenewer(status, u"next"), E_INVALIDARG);
        EXPECT_TRUE(NothingStarted());
    }
}

TEST_F(SelfPatch, AnInUseNameHoldingAQuoteIsRefused)
{
    Generate(R"({"files": [{"name": "a\"b.txt", "content": "new", "old": "old"}]})");
    LockHolder lock(App() / "a\"b.txt");
    ASSERT_TRUE(lock.Locked());
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, S_OK);
    ASSERT_EQ(client->IsRenewerNeeded(), 1u);
    EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), E_INVALIDARG);
    EXPECT_TRUE(NothingStarted());
    EXPECT_NE(NewLog().find("a\"b.txt"), std::string::npos);
}

TEST_F(SelfPatch, TheSelfPatcherIsTakenOnlyFromTheLibrarysFolder)
{
    FettleTestHost::Client client = WithFileInUse();
    fs::remove(m_install / "libRenewer.so"); // SetUp puts it back for the next case
    // Decoys where a search would look: the current folder and the
    // application folder. Each would leave its record.
    fs::copy_file(ELD_STANDIN_RENEWER, m_dir / "libRenewer.so");
    fs::copy_file(ELD_STANDIN_RENEWER, App() / "libRenewer.so");
    fs::copy_file(ELD_RUNDLL32, m_dir / "rundll32");
    EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), static_cast<HRESULT>(0x80070002));
    EXPECT_NE(NewLog().find("Could not find the self patch dll, error 0x80070002"), std::string::npos);
    EXPECT_TRUE(NothingStarted());
}

TEST_F(SelfPatch, RevertPutsTheBackedUpVersionsBack)
{
    Generate(R"({"files": [
        {"name": "a.txt", "content": "new a", "old": "old a"},
        {"name": "b.txt", "content": "new b b", "old": "old b"},
        {"name": "c.txt", "content": "new c", "old": "old c"}]})");
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    // The job runs until a pump finds it ended.
    EXPECT_EQ(client->RevertFilePatches(), E_UNEXPECTED) << "during a job";
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnPatchProductResult").empty(); }));
    ASSERT_EQ(ReadAll(App() / "a.txt"), "new a");
    ASSERT_EQ(ReadAll(App() / "c.txt"), "new c");

    EXPECT_EQ(client->RevertFilePatches(), S_OK);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadAll(App() / name), "old " + std::string(1, name[0]));
    }
    EXPECT_EQ(ReadAll(App() / "temp/a.txt"), "new a");
    EXPECT_EQ(ReadAll(App() / "temp/b.txt"), "new b b");

    EXPECT_EQ(client->RevertFilePatches(), S_FALSE);
    EXPECT_NE(NewLog().find("No files to revert."), std::string::npos);
}

} // namespace

namespace {

// The case re-runs this test program as a child started with a secret on its
// command line; the child does the set-up with a NULL command and checks the
// record and the log itself.
TEST_F(SelfPatch, ANullCommandIsTheOwnCommandLineWithoutItsSecrets)
{
    if (!std::getenv("ELD_SELFPATCH_SECRET_CHILD")) {
        ScopedEnv child("ELD_SELFPATCH_SECRET_CHILD", "1");
        const testsupport::ProcessResult r =
            testsupport::RunProcess({fs::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=SelfPatch.ANullCommandIsTheOwnCommandLineWithoutItsSecrets", "-username",
                "bob", "-password", "hunter2", "My Games"});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        return;
    }
    FettleTestHost::Client client = WithFileInUse();
    ASSERT_EQ(client->SetupRenewer(u"Updating", nullptr), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    const std::string own = "\"" + fs::read_symlink("/proc/self/exe").string() +
        "\" \"--gtest_filter=SelfPatch.ANullCommandIsTheOwnCommandLineWithoutItsSecrets\" \"-username\" "
        "\"bob\" "
        "\"My Games\"";
    EXPECT_TRUE(record.line.ends_with(" 1 \"locked.bin\" " + own)) << record.line;
    EXPECT_EQ(ReadAll(m_record).find("hunter2"), std::string::npos);
    EXPECT_EQ(ReadAll(fettle_test::FettleEnvironment::LogPath()).find("hunter2"), std::string::npos);
}

} // namespace

namespace {

// A post-patch command and what the self-patcher is started with for it.
struct HandOverCase {
    const char* name;
    std::string arguments; // after the launcher's path
    std::string tail; // the tail's end, after the launcher's path
    std::vector<std::string> secrets; // handed over, in order
};

class SelfPatchHandOver : public SelfPatch, public ::testing::WithParamInterface<HandOverCase> { };

// A secret's value in the post-patch command never reaches the self-patcher's
// command line (/proc/<pid>/cmdline, readable by every user): the word
// "<handed-over>" stands there, and the values wait in a sealed file at
// descriptor 3 named by ELD_HANDED_SECRETS_FD, set for that child only. A
// command without a secret is passed on as it was, and a variable of that
// name in the client's own environment never reaches the child.
TEST_P(SelfPatchHandOver, SecretsLeaveTheCommandLineForAnInheritedFile)
{
    const HandOverCase& c = GetParam();
    ScopedEnv stale("ELD_HANDED_SECRETS_FD", "7");
    FettleTestHost::Client client = WithFileInUse();
    const std::string launcher = (m_dir / "NimraLauncher").string();
    ASSERT_EQ(
        client->SetupRenewer(u"Updating", fs::path(launcher + " " + c.arguments).u16string().c_str()), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    // A command with a secret is written again, each word quoted.
    const std::string command = (c.secrets.empty() ? launcher : "\"" + launcher + "\"") + " " + c.tail;
    EXPECT_TRUE(record.line.ends_with(" 1 \"locked.bin\" " + command)) << record.line;
    ASSERT_EQ(record.args.size(), 3u);
    EXPECT_EQ(record.args[2], record.line);
    EXPECT_EQ(record.secrets, c.secrets);
    if (c.secrets.empty()) {
        EXPECT_EQ(record.handed, "");
        EXPECT_EQ(record.fds, (std::vector<int>{0, 1, 2}));
    } else {
        EXPECT_EQ(record.handed, "3");
        EXPECT_EQ(record.fds, (std::vector<int>{0, 1, 2, 3}));
    }
    for (const std::string& secret : c.secrets) {
        EXPECT_EQ(record.line.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ReadAll(fettle_test::FettleEnvironment::LogPath()).find(secret), std::string::npos)
            << secret;
    }
    // The client keeps no copy of the file open.
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        EXPECT_FALSE(fs::read_symlink(fd.path(), error).string().starts_with("/memfd:handed-secrets"));
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, SelfPatchHandOver,
    ::testing::Values(HandOverCase{"switch", "-username bob -password hunter2 \"My Games\"",
                          "\"-username\" \"bob\" \"-password\" \"<handed-over>\" \"My Games\"", {"hunter2"}},
        HandOverCase{"assignments", "\"ticket=a b\" -Token:xyz -passwordfile",
            "\"ticket=<handed-over>\" \"-Token:<handed-over>\" \"-passwordfile\"", {"a b", "xyz"}},
        HandOverCase{"none", "-a  \"b c\" tokens.txt", "-a  \"b c\" tokens.txt", {}},
        HandOverCase{"aSwitchWithoutValue", "-a -password", "-a -password", {}}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

// Secrets the self-patcher would refuse to take (past its size limit) are
// not handed over: nothing is started.
TEST_F(SelfPatch, SecretsPastTheHandOverLimitStartNothing)
{
    FettleTestHost::Client client = WithFileInUse();
    const std::string big(platform::kMaxHandedSecretsBytes, 'p');
    EXPECT_EQ(client->SetupRenewer(u"Updating", fs::path("next -password " + big).u16string().c_str()),
        E_INVALIDARG);
    EXPECT_TRUE(NothingStarted());
    EXPECT_NE(NewLog().find("cannot be handed to the self patch"), std::string::npos);
}

} // namespace

namespace {

// Without a successful data job an apply-last file waits in the temp
// folder's "applylast" folder and no self-patch is needed.
TEST_F(SelfPatch, AnApplyLastFileWaitsForTheDataPatching)
{
    Generate(R"({"files": [
        {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old", "applyLast": true},
        {"name": "a.txt", "content": "new a", "old": "old a"}]})");
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, S_OK);
    EXPECT_EQ(client->IsRenewerNeeded(), 0u);
    EXPECT_EQ(client->SetupRenewer(u"Updating", u"next"), S_FALSE);
    EXPECT_TRUE(NothingStarted());
    EXPECT_EQ(ReadAll(App() / "temp/applylast/renewer.bin"), "applied by the self-patcher");
    EXPECT_EQ(ReadAll(App() / "renewer.bin"), "old");
}

// After a successful data job the apply-last file is the self-patcher's,
// patched from the "applylast" folder.
TEST_F(SelfPatch, AnApplyLastFileIsSelfPatchedAfterASuccessfulDataJob)
{
    void* standIn = dlopen((m_install / "libKVXFettle.so").c_str(), RTLD_NOW);
    ASSERT_NE(standIn, nullptr) << dlerror();
    auto control = reinterpret_cast<standin::ControlFn>(dlsym(standIn, standin::kControlExport));
    dlclose(standIn); // linked with -z nodelete: the control stays
    ASSERT_NE(control, nullptr);
    standin::Script script;
    script.iterations = {{"0001.bin", 5}};
    script.blob = {1, 2};
    script.byteCount = 5;
    control()->Reset(script);

    GenerateWithData(R"({"files": [
        {"name": "renewer.bin", "content": "applied by the self-patcher", "old": "old", "applyLast": true},
        {"name": "a.txt", "content": "new a", "old": "old a"}]})",
        1, {{"0001.bin", "hello"}});
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, S_OK);
    EXPECT_EQ(client->IsRenewerNeeded(), 0u);
    ASSERT_EQ(client->CheckDatFiles(0, 0), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnCheckDatFilesResult").empty(); }));
    EXPECT_EQ(client.results->CallsNamed("OnCheckDatFilesResult").back().result, S_OK);
    ASSERT_EQ(client->PatchDatFiles(), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnPatchDatFilesResult").empty(); }));
    EXPECT_EQ(client.results->CallsNamed("OnPatchDatFilesResult").back().result, S_OK);
    control()->JoinThreads();

    EXPECT_EQ(client->IsRenewerNeeded(), 1u);
    ASSERT_EQ(client->SetupRenewer(u"Updating", u"next"), S_OK);
    Record record;
    ASSERT_TRUE(ReadRecord(record)) << NoRecordWhy();
    const std::string app = App().string();
    EXPECT_EQ(record.line,
        "-text \"Updating\" " + Hex8(static_cast<uint32_t>(getpid())) + " \"" + app + "/temp/applylast\" \"" +
            app + "\" \"" + app + "/backup\" 1 \"renewer.bin\" next");
    EXPECT_EQ(ReadAll(App() / "temp/applylast/renewer.bin"), "applied by the self-patcher");
}

} // namespace

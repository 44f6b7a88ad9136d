// File patching through the test host against the operator: a fixture from
// tests/operator/patchfixture.py (file-server trees, the file-check reply,
// the trees expected after patching), CheckProduct, PatchProduct, pumping,
// and the installation, the backup folder, the cache and the events
// compared with what the generator computed. The failure table changes one
// thing of the scenario per row; nothing that fails its digest is installed.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"
#include "FilePatchFixture.h"

#include "fettle/IFettle.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Sanitized.h"
#include "testsupport/TestOperator.h"

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::FettleTestHost;
using fettle_test::FilePatch;
using fettle_test::Files;
using fettle_test::LockHolder;
using fettle_test::ReadAll;
using fettle_test::SinkCall;
using fettle_test::WriteText;
using testsupport::TestOperator;

namespace {

// Runs file patching end to end through the test host against the operator. Each test turns a JSON
// scenario into fixture trees with Generate, gets a checked client, runs PatchProduct, pumps until
// the result sink is called, and then compares the installation, the backup, temp and forward
// folders, the cache, the events and the operator's journal with what the generator wrote under
// fixture/. The FilePatch fixture provides Generate, Checked, Patched, App, NewLog and m_operator,
// and each PatchProduct needs a CheckProduct of its own. A parameterised table changes one thing
// per row, and the later tests plant links, locks, stale folders and kills; each test asserts that
// nothing whose digest fails is installed and that nothing outside the installation changes.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new fettle_test::FettleEnvironment());

// These are compared verbatim with the job result and the OnError code. kHashMismatch is expected
// both for served bytes that differ and for a forward copy that decrypts to other content.
constexpr HRESULT kHashMismatch = static_cast<HRESULT>(0x8004F003);
constexpr HRESULT kDecryptFailed = static_cast<HRESULT>(0x8004F00E);

// Twelve entries, one for each mode the generator knows: a new file in new folders, a changed
// file, a deletion, a compressed forward copy, a no-key copy, an empty file and an apply-last
// file. Three plain downloads of 300, 100 and 200 bytes test the start order. oldMode 493 is 0755
// in octal, the mode the test later expects game to keep.
const char* const kMainRun = R"({"files": [
  {"name": "data\\new\\fresh.txt", "content": "a new file in a new folder"},
  {"name": "changed.txt", "content": "the new version", "old": "the old version"},
  {"name": "gone\\old.txt", "mode": "delete", "old": "to be deleted"},
  {"name": "packed.bin", "mode": "forward", "compressed": true, "content": "packed ", "repeat": 900, "old": "x"},
  {"name": "plain.bin", "mode": "nokey", "size": 700, "seed": 4},
  {"name": "empty.txt", "mode": "empty"},
  {"name": "renewer.bin", "content": "applied by the self-patcher", "applyLast": true},
  {"name": "game", "content": "\u007fELF new program", "old": "\u007fELF old program", "oldMode": 493},
  {"name": "run.sh", "content": "#!/bin/sh\necho hi\n"},
  {"name": "d300.bin", "size": 300, "seed": 5},
  {"name": "d100.bin", "size": 100, "seed": 6},
  {"name": "d200.bin", "size": 200, "seed": 7}]})";

TEST_F(FilePatch, MainRunBringsTheInstallationUpToDate)
{
    // Every later comparison reads the generator's output, so a fatal failure inside Generate
    // stops the test here.
    ASSERT_NO_FATAL_FAILURE(Generate(kMainRun));
    // Checked gives a client whose CheckProduct has already finished, which PatchProduct requires.
    // Patched runs the job and returns its OnPatchProductResult call.
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, S_OK);
    // Eleven of the twelve entries count as applied. renewer.bin only waits in temp/applylast for
    // the self-patcher.
    EXPECT_EQ(result.numbers[0], 11u); // every file but the apply-last one

    // patchcache.bin is the client's digest cache, not a fixture file, so it is left out before
    // comparing with fixture/after.
    std::map<std::string, std::string> installed = Files(App());
    installed.erase("patchcache.bin");
    // The client's folders lie inside the installation here.
    std::erase_if(installed, [](const auto& item) {
        return item.first.starts_with("backup/") || item.first.starts_with("temp/") ||
            item.first.starts_with("forward/");
    });
    EXPECT_EQ(installed, Files(m_dir / "fixture/after"));
    // The backup folder must hold exactly the old versions the generator predicted, path for path.
    EXPECT_EQ(Files(App() / "backup"), Files(m_dir / "fixture/backup"));
    EXPECT_FALSE(fs::exists(App() / "gone"));
    const std::map<std::string, std::string> applyLastOnly = {
        {"applylast/renewer.bin", "applied by the self-patcher"}};
    // Each downloaded copy leaves temp once it is applied, so only the apply-last copy is still
    // there, under temp/applylast.
    EXPECT_EQ(Files(App() / "temp"), applyLastOnly) << "the temp folder holds only the apply-last file";
    EXPECT_TRUE(Files(App() / "forward").empty());

    // game keeps the 0755 it had before. run.sh is expected at 0755 without group and other write
    // bits, and 0755 & ~0022 is still 0755. A plain new file gets 0644.
    struct stat info { };
    ASSERT_EQ(stat((App() / "game").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((App() / "run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~0022u);
    ASSERT_EQ(stat((App() / "data/new/fresh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The only file reported in use is the apply-last one.
    const std::vector<SinkCall> inUse = client.events->CallsNamed("OnFileInUse");
    ASSERT_EQ(inUse.size(), 1u);
    EXPECT_EQ(inUse[0].texts[0], u"renewer.bin");

    // Each file's events in order: begin, download status, download
    // complete, decryption status (forward copies), backup and apply status,
    // end.
    std::map<std::u16string, std::vector<std::string>> perFile;
    // Records the order in which files began, for the ordering checks further down.
    std::vector<std::u16string> begun;
    // OnError and OnFileInUse stand outside the per-file ladder ranked below. For every other
    // event, texts[0] is taken as the file name.
    for (const SinkCall& call : client.events->Calls()) {
        if (call.name == "OnError" || call.name == "OnFileInUse")
            continue;
        perFile[call.texts[0]].push_back(call.name);
        if (call.name == "OnPatchBegin")
            begun.push_back(call.texts[0]);
    }
    // Equal ranks may repeat, as with several status events of one kind, but no step may go
    // backwards. For example, OnApplyStatus (5) followed by OnDownloadStatus (1) fails the
    // EXPECT_LE.
    const std::map<std::string, int> rank = {{"OnPatchBegin", 0}, {"OnDownloadStatus", 1},
        {"OnDownloadComplete", 2}, {"OnDecryptStatus", 3}, {"OnBackupStatus", 4}, {"OnApplyStatus", 5},
        {"OnPatchEnd", 6}};
    for (const auto& [name, names] : perFile) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "OnPatchBegin");
        EXPECT_EQ(names.back(), "OnPatchEnd");
        for (size_t i = 1; i < names.size(); ++i)
            EXPECT_LE(rank.at(names[i - 1]), rank.at(names[i])) << names[i - 1] << " before " << names[i];
    }
    // Both the forward copy and the no-key copy must pass through a decryption step.
    for (const char16_t* name : {u"packed.bin", u"plain.bin"}) {
        const std::vector<std::string>& names = perFile[name];
        EXPECT_NE(std::find(names.begin(), names.end(), "OnDecryptStatus"), names.end());
    }
    // changed.txt had an old version, so it must be backed up before it is replaced.
    EXPECT_NE(std::find(perFile[u"changed.txt"].begin(), perFile[u"changed.txt"].end(), "OnBackupStatus"),
        perFile[u"changed.txt"].end());
    // Gives the index of the file's OnPatchBegin in begun; a file that never began gives
    // begun.size().
    auto position = [&](const char16_t* name) {
        return std::find(begun.begin(), begun.end(), std::u16string(name)) - begun.begin();
    };
    // Downloads begin smallest first (100, then 200, then 300 bytes), and the deletion, which
    // needs no download, begins before any of them.
    EXPECT_LT(position(u"d100.bin"), position(u"d200.bin"));
    EXPECT_LT(position(u"d200.bin"), position(u"d300.bin"));
    EXPECT_LT(position(u"gone\\old.txt"), position(u"d100.bin")) << "non-downloads come first";

    // One GET per downloaded file; none for the empty file or the deletion.
    size_t gets = 0;
    // Counts the requests under /files0/, where the generator serves the files. The expected 10
    // are the twelve entries less the empty file and the deletion.
    for (const std::string& line : m_operator->JournalLines())
        if (line.find("/files0/") != std::string::npos)
            ++gets;
    EXPECT_EQ(gets, 10u);

    // A second check finds nothing to download. The one file it still counts
    // is the apply-last file: its new copy waits in temp/applylast for the
    // self-patcher, which runs after the launcher exits, so the selection
    // finds it there and picks it again to be applied from the temp folder
    // (no bytes). The finished deletion is not selected again.
    const std::vector<SinkCall> before = client.results->CallsNamed("OnCheckProductResult");
    // CheckProduct returns pending at once, and its result arrives through the sink while
    // PumpUntil pumps the client. Counting the results before the call lets the predicate wait for
    // the new one.
    EXPECT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
    EXPECT_TRUE(FettleTestHost::PumpUntil(client.fettle,
        [&] { return client.results->CallsNamed("OnCheckProductResult").size() > before.size(); }));
    const SinkCall again = client.results->CallsNamed("OnCheckProductResult").back();
    EXPECT_EQ(again.result, S_OK);
    EXPECT_EQ(again.numbers[0], 1u) << "only the apply-last file waiting for the self-patcher";
    EXPECT_EQ(again.numbers[1], 0u); // nothing left to download

    // Once the self-patcher has put that file in place, nothing is left.
    fs::rename(App() / "temp/applylast/renewer.bin", App() / "renewer.bin");
    const size_t checks = client.results->CallsNamed("OnCheckProductResult").size();
    EXPECT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
    EXPECT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return client.results->CallsNamed("OnCheckProductResult").size() > checks; }));
    const SinkCall last = client.results->CallsNamed("OnCheckProductResult").back();
    EXPECT_EQ(last.result, S_OK);
    EXPECT_EQ(last.numbers[0], 0u);
    EXPECT_EQ(last.numbers[1], 0u);
}

// One failing scenario. It holds the job result the row expects and, when errorCode is nonzero,
// the code and operation number an OnError must carry.
struct FailureRow {
    const char* name;
    const char* description;
    HRESULT jobResult;
    HRESULT errorCode; // 0: no OnError expected
    uint32_t errorOperation;
};

// Parameterised over FailureRow, so each row gets its own test name and a fresh FilePatch fixture.
class FilePatchFailure : public FilePatch, public ::testing::WithParamInterface<FailureRow> { };

TEST_P(FilePatchFailure, NothingThatFailsIsInstalled)
{
    const FailureRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Generate(row.description));
    // The snapshot is taken before the check, so the victim's installed bytes can be compared once
    // the failure has happened.
    const std::map<std::string, std::string> before = Files(App());
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, row.jobResult);
    // Other OnError calls may also appear. The row needs only one call whose code and operation
    // both match.
    if (row.errorCode != 0) {
        bool seen = false;
        for (const SinkCall& e : client.events->CallsNamed("OnError"))
            seen |= e.result == row.errorCode && e.operation == row.errorOperation;
        EXPECT_TRUE(seen) << "OnError(0x" << std::hex << row.errorCode << ", " << row.errorOperation << ")";
    }
    // The victim keeps its installed version.
    EXPECT_EQ(ReadAll(App() / "victim.txt"), before.at("victim.txt"));
}

// Each row changes one thing: bytes served differently, a forward copy that decrypts to other
// content, a damaged key, an HTTP 404 or 302, a body cut after 100 bytes, or a file: URL as the
// file server. Rows with errorCode 0 check only the job result. The row's name becomes the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Rows, FilePatchFailure,
    ::testing::Values(
        FailureRow{"ServedBytesDiffer",
            R"({"files": [{"name": "victim.txt", "content": "new", "old": "old", "corrupt": "served"}]})",
            kHashMismatch, kHashMismatch, 1},
        FailureRow{"DecryptsToOtherContent",
            R"({"files": [{"name": "victim.txt", "mode": "forward", "size": 900, "seed": 2, "old": "old",
                "corrupt": "decrypted"}]})",
            kHashMismatch, kHashMismatch, 2},
        FailureRow{"BadKeyText",
            R"({"files": [{"name": "victim.txt", "mode": "forward", "size": 900, "seed": 2, "old": "old",
                "corrupt": "key"}, {"name": "other.txt", "content": "applied"}]})",
            kDecryptFailed, kDecryptFailed, 2},
        FailureRow{"NotFound",
            R"({"files": [{"name": "victim.txt", "content": "new", "old": "old", "faults": [{"status": 404}]}]})",
            static_cast<HRESULT>(0x80044194), 0, 0},
        FailureRow{"Redirect",
            R"({"files": [{"name": "victim.txt", "content": "new", "old": "old", "faults": [{"status": 302}]}]})",
            static_cast<HRESULT>(0x8004412E), 0, 0},
        FailureRow{"TruncatedBody",
            R"({"files": [{"name": "victim.txt", "content": "new", "repeat": 1000, "old": "old",
                "faults": [{"truncate": 100}]}]})",
            static_cast<HRESULT>(0x80043012), 0, 0},
        FailureRow{"FileAddressRefused",
            R"({"files": [{"name": "victim.txt", "content": "new", "old": "old"}],
                "file_servers": "file:///etc/"})",
            static_cast<HRESULT>(0x80043001), 0, 0}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

TEST_F(FilePatch, PatchProductNeedsAFreshCheck)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "a.txt", "content": "a"}]})"));
    FettleTestHost::Client client = m_host->MakeClient();
    // Both clients are refused with E_UNEXPECTED: one never checked, and the other's single patch
    // has already run. Each PatchProduct needs a check of its own.
    EXPECT_EQ(client->PatchProduct(), E_UNEXPECTED);
    FettleTestHost::Client checked = Checked();
    EXPECT_EQ(Patched(checked).result, S_OK);
    EXPECT_EQ(checked->PatchProduct(), E_UNEXPECTED);
    EXPECT_NE(NewLog().find("Not prepared to patch files."), std::string::npos);
}

// LockHolder keeps locked.bin locked for the whole run. The job must report it once through
// OnFileInUse, leave its old bytes, still apply free.bin after it, and end with S_OK.
TEST_F(FilePatch, ALockedFileGoesToTheSelfPatcherAndTheNextFileFollows)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "locked.bin", "content": "new locked", "old": "old locked"},
        {"name": "free.bin", "content": "new free version", "old": "old free"}]})"));
    LockHolder holder(App() / "locked.bin");
    ASSERT_TRUE(holder.Locked());
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, S_OK);
    const std::vector<SinkCall> inUse = client.events->CallsNamed("OnFileInUse");
    ASSERT_EQ(inUse.size(), 1u);
    EXPECT_EQ(inUse[0].result, static_cast<HRESULT>(0x80070020));
    EXPECT_EQ(inUse[0].texts[0], u"locked.bin");
    EXPECT_EQ(ReadAll(App() / "locked.bin"), "old locked");
    EXPECT_EQ(ReadAll(App() / "free.bin"), "new free version");
}

TEST_F(FilePatch, ForwardModeOnlyDownloads)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "a.txt", "content": "new a", "old": "old a"},
        {"name": "b.bin", "mode": "forward", "content": "forward b ", "repeat": 50, "compressed": true}]})"));
    const std::map<std::string, std::string> before = Files(App());
    // With Checked(1), every installed file must stay as it was. Only the cache and the temp and
    // forward folders may change.
    FettleTestHost::Client client = Checked(1);
    EXPECT_EQ(Patched(client).result, S_OK);
    std::map<std::string, std::string> after = Files(App());
    std::erase_if(after, [](const auto& item) {
        return item.first == "patchcache.bin" || item.first.starts_with("temp/") ||
            item.first.starts_with("forward/");
    });
    EXPECT_EQ(after, before);
    EXPECT_NE(NewLog().find("This is a forward patch. It will be applied later."), std::string::npos);
}

TEST_F(FilePatch, AbortRestoresAppliedFilesFromTheBackup)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "a.txt", "content": "new a", "old": "old a"},
        {"name": "b.txt", "content": "new b b", "old": "old b"},
        {"name": "c.txt", "content": "new c c c", "old": "old c", "faults": [{"delay_ms": 3000}]}]})"));
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return client.events->CallsNamed("OnPatchEnd").size() >= 2; }));
    ASSERT_EQ(ReadAll(App() / "a.txt"), "new a");
    ASSERT_EQ(ReadAll(App() / "b.txt"), "new b b");
    // After the abort, the applied files come back from the backup and the unfinished c.txt is
    // left untouched. Both the result and the last OnPatchEnd carry E_ABORT.
    client->AbortPatch();
    ASSERT_TRUE(FettleTestHost::PumpUntil(
        client.fettle, [&] { return !client.results->CallsNamed("OnPatchProductResult").empty(); }));
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, E_ABORT);
    EXPECT_EQ(client.events->CallsNamed("OnPatchEnd").back().result, E_ABORT);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old a");
    EXPECT_EQ(ReadAll(App() / "b.txt"), "old b");
    EXPECT_EQ(ReadAll(App() / "c.txt"), "old c");
    EXPECT_EQ(ReadAll(App() / "temp/a.txt"), "new a") << "the patched version moves to the temp folder";
}

TEST_F(FilePatch, ShutdownAndTheLastReleaseDeliverTheRestBeforeReturning)
{
    // Runs twice: once ending the client with Shutdown and once with its last Release. Before each
    // Generate, the operator, the fixture and the installation are cleared.
    for (const bool viaRelease : {false, true}) {
        SCOPED_TRACE(viaRelease ? "Release" : "Shutdown");
        m_operator.reset();
        fs::remove_all(m_dir / "fixture");
        fs::remove_all(App());
        ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
            {"name": "slow.txt", "content": "slow", "old": "old", "faults": [{"delay_ms": 5000}]}]})"));
        FettleTestHost::Client client = Checked();
        ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
        // The predicate is never true, so this simply pumps for 200 ms. By then the download of
        // slow.txt, delayed 5000 ms, is under way.
        FettleTestHost::PumpUntil(
            client.fettle, [] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(client.results->CallsNamed("OnPatchProductResult").empty());
        const auto start = std::chrono::steady_clock::now();
        if (viaRelease)
            client.ReleaseClient();
        else
            client->Shutdown();
        // Ending the client must not wait out the 5000 ms delay, so it must take under 3 s. Even
        // so, exactly one OnPatchProductResult (E_ABORT) has been delivered by the time Shutdown
        // or Release returns.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        const std::vector<SinkCall> results = client.results->CallsNamed("OnPatchProductResult");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].result, E_ABORT);
        EXPECT_EQ(ReadAll(App() / "slow.txt"), "old");
    }
}

TEST_F(FilePatch, AStaleTempCopyThatCannotBeRemovedFailsTheJobAfterTheOtherFiles)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "stale.txt", "mode": "delete", "old": "to delete"},
        {"name": "other.txt", "content": "applied", "old": "before"}]})"));
    // A folder with content stands at temp/stale.txt. The job fails with the error it reported for
    // operation 3, but only after other.txt has been applied, and stale.txt is not deleted.
    fs::create_directories(App() / "temp/stale.txt/inner");
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    HRESULT reported = S_OK;
    for (const SinkCall& e : client.events->CallsNamed("OnError"))
        if (e.operation == 3)
            reported = e.result;
    EXPECT_TRUE(FAILED(reported));
    EXPECT_EQ(result.result, reported);
    EXPECT_EQ(ReadAll(App() / "other.txt"), "applied");
    EXPECT_EQ(ReadAll(App() / "stale.txt"), "to delete");
}

TEST_F(FilePatch, AFileServerWithACertificateNotTrustedIsADownloadFailure)
{
    // A free port for the operator's HTTPS listener, named in the list.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads
    // back. The socket is then closed, leaving the port for the operator's TLS listener.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(fd);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // ELD_TEST_SOURCE_DIR locates the test fixtures, among them a certificate and key the client
    // does not trust.
    const fs::path tls = fs::path(std::getenv("ELD_TEST_SOURCE_DIR")) / "tests/fixtures/tls";
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"tls": {"cert": ")" + (tls / "untrusted-server.pem").string() +
        R"(", "key": ")" + (tls / "untrusted-server.key").string() + R"(", "port": )" + port +
        R"(}, "file_servers": "https://127.0.0.1:)" + port + R"(/files0/",
        "files": [{"name": "victim.txt", "content": "new", "old": "old"}]})"));
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    // libcurl's peer-certificate failure (60) or its TLS handshake failure.
    EXPECT_TRUE(result.result == static_cast<HRESULT>(0x8004303C) ||
        result.result == static_cast<HRESULT>(0x80043023))
        << std::hex << result.result;
    EXPECT_EQ(ReadAll(App() / "victim.txt"), "old");
    // rfind with position 0 can match only at the start, so this checks that no request path
    // begins with /files0/. The TLS failure must come before any file is served.
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        EXPECT_NE(request.path.rfind("/files0/", 0), 0u) << "no file was served";
}

TEST_F(FilePatch, NothingSelectedEndsAtOnce)
{
    // Old and new contents are the same, so the check selects nothing and the job ends at once
    // with both counts zero.
    ASSERT_NO_FATAL_FAILURE(
        Generate(R"({"files": [{"name": "same.txt", "content": "same", "old": "same"}]})"));
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, S_OK);
    EXPECT_EQ(result.numbers[0], 0u);
    EXPECT_EQ(result.numbers[1], 0u);
}

TEST_F(FilePatch, ManyEntriesWithoutFileServersFailWithoutOverflowingTheStack)
{
    std::string files;
    // Builds a JSON array of f0.txt to f4999.txt, with a comma before every entry but the first.
    // The empty file_servers list must make the job fail with E_UNEXPECTED and the log line, and
    // install nothing.
    for (int i = 0; i < 5000; ++i)
        files += std::string(files.empty() ? "" : ",") + R"({"name": "f)" + std::to_string(i) +
            R"(.txt", "content": "c)" + std::to_string(i) + R"("})";
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"file_servers": "", "files": [)" + files + "]}"));
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, E_UNEXPECTED);
    EXPECT_NE(NewLog().find("No file servers found."), std::string::npos);
    EXPECT_FALSE(fs::exists(App() / "f0.txt"));
}

// The installation without the client's own files (the cache and the
// working folders inside it).
std::map<std::string, std::string> InstalledFiles(const fs::path& app)
{
    // starts_with also drops patchcache.bin.* files, the names of cache saves still being written.
    std::map<std::string, std::string> installed = Files(app);
    std::erase_if(installed, [](const auto& item) {
        return item.first.starts_with("patchcache.bin") || item.first.starts_with("backup/") ||
            item.first.starts_with("temp/") || item.first.starts_with("forward/");
    });
    return installed;
}

// Every symbolic link under root.
std::vector<std::string> Links(const fs::path& root)
{
    std::vector<std::string> links;
    // recursive_directory_iterator does not follow directory links by default. A link to a folder
    // is listed once, and its contents are not.
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_symlink())
            links.push_back(fs::relative(item.path(), root).string());
    return links;
}

// The installation as the fixture had it before patching, with no working
// folders and no cache.
void ResetInstallation(const fs::path& app, const fs::path& install)
{
    // Removes the whole app folder, including the working folders and the cache. It then copies
    // fixture/install when the generator wrote one; a scenario with no old files leaves app empty.
    fs::remove_all(app);
    fs::create_directories(app);
    if (fs::exists(install))
        fs::copy(install, app, fs::copy_options::recursive);
}

TEST_F(FilePatch, FiftyRunsOfManyFilesInFewFoldersNeverFail)
{
    // While the job thread applies a file and removes the temp or forward
    // folder it emptied, the downloads that follow create that folder again
    // and open their files in it.
    constexpr uint32_t kFiles = 30;
    // Thirty files over dir0, dir1 and dir2 (i % 3). Every fourth is no-key (i % 4 == 0) and every
    // second has an old version. For example, f4 is a no-key replacement in dir1 and f1 a plain
    // new file in dir1. Repeats of 50 to 79 give each file its own size.
    std::string files;
    for (uint32_t i = 0; i < kFiles; ++i) {
        const std::string folder = "dir" + std::to_string(i % 3);
        files += std::string(files.empty() ? "" : ",") + R"({"name": ")" + folder + R"(\\f)" +
            std::to_string(i) + R"(.bin", "content": "file )" + std::to_string(i) + R"( ", "repeat": )" +
            std::to_string(50 + i) + (i % 4 == 0 ? R"(, "mode": "nokey")" : "") +
            (i % 2 == 0 ? R"(, "old": "old")" : "") + "}";
    }
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [)" + files + "]}"));
    const std::map<std::string, std::string> after = Files(m_dir / "fixture/after");
    // A single client serves every run. Each run counts the sink calls before CheckProduct and
    // PatchProduct, so PumpUntil waits for that run's own result.
    FettleTestHost::Client client = Checked(); // connected once for every run
    // Fifteen under AddressSanitizer.
    const int runs = testsupport::RoundsForBuild(50, 15);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ResetInstallation(App(), m_dir / "fixture/install");
        const size_t checks = client.results->CallsNamed("OnCheckProductResult").size();
        ASSERT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle,
            [&] { return client.results->CallsNamed("OnCheckProductResult").size() > checks; }));
        // All 30 files must be selected again on every run, because ResetInstallation restored the
        // old tree and removed the cache.
        ASSERT_EQ(client.results->CallsNamed("OnCheckProductResult").back().numbers[0], kFiles);
        const size_t patches = client.results->CallsNamed("OnPatchProductResult").size();
        ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle,
            [&] { return client.results->CallsNamed("OnPatchProductResult").size() > patches; }));
        const SinkCall result = client.results->CallsNamed("OnPatchProductResult").back();
        const std::string log = NewLog();
        // On failure, prints the last 4000 characters of the log, or the whole log when it is
        // shorter.
        ASSERT_EQ(result.result, S_OK) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        ASSERT_EQ(result.numbers[0], kFiles);
        ASSERT_EQ(InstalledFiles(App()), after);
    }
    // A log line that still holds the raw format text 0x%08x would mean an error code was never
    // filled in.
    EXPECT_EQ(NewLog().find("0x%08x"), std::string::npos) << "every error line prints its code";
}

TEST_F(FilePatch, TheDigestCacheIsWrittenInBatchesNotAfterEveryFile)
{
    std::string files;
    // Forty no-key files, each with an old version, so every file is downloaded, decrypted, backed
    // up and applied.
    for (int i = 0; i < 40; ++i)
        files += std::string(files.empty() ? "" : ",") + R"({"name": "f)" + std::to_string(i) +
            R"(.bin", "mode": "nokey", "content": "file )" + std::to_string(i) + R"(", "old": "old"})";
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [)" + files + "]}"));
    FettleTestHost::Client client = Checked();
    ASSERT_TRUE(fs::exists(App() / "patchcache.bin")) << "the check wrote the digests it computed";
    // Every save makes a new file that is renamed into place: each version
    // seen has an inode and a change time of its own.
    std::set<std::pair<ino_t, long>> versions;
    // Records each distinct pair of inode and change time in nanoseconds. Because it runs inside
    // the pump predicate, it samples the cache while the job runs, and a version saved and
    // replaced between two samples goes unseen.
    auto look = [&] {
        struct stat info { };
        if (stat((App() / "patchcache.bin").c_str(), &info) == 0)
            versions.insert({info.st_ino, info.st_ctim.tv_sec * 1000000000L + info.st_ctim.tv_nsec});
    };
    look();
    ASSERT_EQ(client->PatchProduct(), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] {
        look();
        return !client.results->CallsNamed("OnPatchProductResult").empty();
    }));
    look();
    EXPECT_EQ(client.results->CallsNamed("OnPatchProductResult")[0].result, S_OK);
    // The check's version and the job's last one, with one more for each
    // five seconds the job ran (it takes about one here).
    EXPECT_LE(versions.size(), 4u) << "40 files, each downloaded, decrypted and applied";
    EXPECT_GE(versions.size(), 2u) << "the job saves what it recorded";
}

TEST_F(FilePatch, LinksPlantedInTheWorkingFoldersChangeNothingOutsideAndAreNeverInstalled)
{
    // Four links sit where the temp and forward copies will go: two point to outside files and two
    // dangle. The run must succeed, write nothing through them, create neither dangling target,
    // install the fixture's files and leave no link anywhere in the installation.
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "a.txt", "content": "new a", "old": "old a"},
        {"name": "c.txt", "content": "new c"},
        {"name": "b.bin", "mode": "nokey", "content": "forward b ", "repeat": 40, "old": "old b"},
        {"name": "e.bin", "mode": "nokey", "content": "forward e ", "repeat": 40, "compressed": true}]})"));
    const fs::path outside = m_dir / "outside";
    fs::create_directories(outside);
    WriteText(outside / "a.txt", "new a"); // the right bytes: still never installed as a link
    WriteText(outside / "b.bin", "outside b");
    const std::map<std::string, std::string> outsideBefore = Files(outside);
    fs::create_directories(App() / "temp");
    fs::create_directories(App() / "forward");
    fs::create_symlink(outside / "a.txt", App() / "temp/a.txt");
    fs::create_symlink(outside / "created.txt", App() / "temp/c.txt"); // dangling
    fs::create_symlink(outside / "b.bin", App() / "forward/b.bin");
    fs::create_symlink(outside / "made.bin", App() / "forward/e.bin"); // dangling

    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, S_OK);
    EXPECT_EQ(Files(outside), outsideBefore);
    EXPECT_FALSE(fs::exists(outside / "created.txt"));
    EXPECT_FALSE(fs::exists(outside / "made.bin"));
    EXPECT_EQ(InstalledFiles(App()), Files(m_dir / "fixture/after"));
    EXPECT_EQ(Links(App()), std::vector<std::string>{}) << "no link is installed or left in the folders";
}

TEST_F(FilePatch, ATempCopyReplacedByALinkBeforeItIsAppliedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(
        Generate(R"({"files": [{"name": "a.txt", "content": "new a", "old": "old a"}]})"));
    // A valid temp copy: the check starts the file at the apply step.
    fs::create_directories(App() / "temp");
    WriteText(App() / "temp/a.txt", "new a");
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client.results->CallsNamed("OnCheckProductResult").back().numbers[1], 0u)
        << "nothing to download";
    // Then someone puts a link in its place.
    WriteText(m_dir / "outside.txt", "new a");
    fs::remove(App() / "temp/a.txt");
    // The link replaces the copy after the check verified it and before PatchProduct. The job
    // refuses it with E_INVALIDARG and leaves both a.txt and the outside file unchanged.
    fs::create_symlink(m_dir / "outside.txt", App() / "temp/a.txt");
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, E_INVALIDARG);
    EXPECT_EQ(ReadAll(App() / "a.txt"), "old a");
    EXPECT_FALSE(fs::is_symlink(App() / "a.txt"));
    EXPECT_EQ(ReadAll(m_dir / "outside.txt"), "new a");
    EXPECT_NE(NewLog().find("Refusing to install <a.txt>"), std::string::npos) << NewLog();
}

TEST_F(FilePatch, DeletingAnEntryThatIsALinkToAFolderRemovesTheLinkNotTheFolder)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "gone", "mode": "delete", "old": "x"},
        {"name": "kept.txt", "content": "new", "old": "old"}]})"));
    const fs::path folder = m_dir / "elsewhere";
    fs::create_directories(folder);
    WriteText(folder / "inside.txt", "stays");
    // The fixture's old file named gone is replaced by a link to a folder that holds a file. The
    // deletion must remove the link without reaching into that folder.
    fs::remove(App() / "gone");
    fs::create_symlink(folder, App() / "gone");
    FettleTestHost::Client client = Checked();
    const SinkCall result = Patched(client);
    EXPECT_EQ(result.result, S_OK);
    // symlink_status looks at the link itself, so this is false only when no link is left,
    // dangling or not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(App() / "gone"))) << "the link itself is gone";
    EXPECT_EQ(ReadAll(folder / "inside.txt"), "stays");
    EXPECT_EQ(ReadAll(App() / "kept.txt"), "new");
}

// An installed file that is a link to a file outside is replaced by the
// checked download: the link goes to the backup folder, and the outside file
// (locked elsewhere, executable) lends the new file neither an "in use" nor
// its mode, and keeps its bytes.
TEST_F(FilePatch, AnInstalledLinkIsReplacedNotFollowed)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [{"name": "a.txt", "content": "new a"}]})"));
    const fs::path outside = m_dir / "outside.txt";
    WriteText(outside, "new a");
    fs::permissions(outside, fs::perms(0755));
    // a.txt is a link to an outside file that already has the new bytes, mode 0755 and a lock. The
    // check must still select it as one file to patch.
    fs::create_symlink(outside, App() / "a.txt");
    LockHolder holder(outside);
    ASSERT_TRUE(holder.Locked());
    FettleTestHost::Client client = Checked();
    ASSERT_EQ(client.results->CallsNamed("OnCheckProductResult").back().numbers[0], 1u);
    EXPECT_EQ(Patched(client).result, S_OK);
    EXPECT_TRUE(client.events->CallsNamed("OnFileInUse").empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(App() / "a.txt")));
    EXPECT_EQ(ReadAll(App() / "a.txt"), "new a");
    struct stat installed { };
    ASSERT_EQ(stat((App() / "a.txt").c_str(), &installed), 0);
    // umask can only be read by setting it, so it is set and at once restored. The expected mode
    // is 0644 without the masked bits, for example 0644 under umask 022.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(installed.st_mode & 0777, 0644 & ~mask) << "a new file's mode, not the outside file's";
    // The link itself goes to the backup and still points at the outside file.
    EXPECT_EQ(fs::read_symlink(App() / "backup/a.txt"), outside);
    EXPECT_EQ(ReadAll(outside), "new a");
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(FilePatch, AFailedDownloadLeavesNoFileInTheWorkingFolders)
{
    // bad.txt fails its digest and cut.bin is cut after 100 bytes. The job ends with the hash
    // mismatch, and neither working folder may keep anything either download left.
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "bad.txt", "content": "new", "old": "old", "corrupt": "served"},
        {"name": "cut.bin", "mode": "nokey", "content": "cut ", "repeat": 500, "faults": [{"truncate": 100}]}]})"));
    FettleTestHost::Client client = Checked();
    EXPECT_EQ(Patched(client).result, kHashMismatch);
    EXPECT_TRUE(Files(App() / "temp").empty());
    EXPECT_TRUE(Files(App() / "forward").empty());
}

// The command-line patcher in a process of its own, killed at a point of
// the run (ELD_TEST_KILL_AT), then run again.
TEST_F(FilePatch, ARerunAfterAKillLeavesNoForwardCopyAndNoStrayCacheFile)
{
    ASSERT_NO_FATAL_FAILURE(Generate(R"({"files": [
        {"name": "packed.bin", "mode": "forward", "compressed": true, "content": "packed ", "repeat": 900, "old": "x"},
        {"name": "plain.bin", "mode": "nokey", "size": 700, "seed": 4},
        {"name": "a.txt", "content": "new a", "old": "old a"}]})"));
    // Runs the patcher in a separate process through ELD_RUNDLL32 and the fettle library's Patch
    // entry. It is pointed at this operator's port and the installation's folders, with
    // -filesonly.
    const std::vector<std::string> command = {ELD_RUNDLL32, std::string(ELD_FETTLE_LIBRARY) + ",Patch",
        "127.0.0.1:" + std::to_string(m_operator->Port()), "-productcode", "NIMRA", "-app", App().string(),
        "-temp", (App() / "temp").string(), "-forward", (App() / "forward").string(), "-backup",
        (App() / "backup").string(), "-filesonly"};
    // A cache save that has not finished carries the patchcache.bin. prefix, so any such name left
    // in App() is a stray.
    auto strays = [&] {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(App()))
            if (item.path().filename().string().starts_with("patchcache.bin."))
                found.push_back(item.path().filename().string());
        return found;
    };
    // The points at which the first run is killed: after a forward copy is decrypted, and while
    // the cache is being written.
    for (const char* point : {"decrypted", "cache-written"}) {
        SCOPED_TRACE(point);
        ResetInstallation(App(), m_dir / "fixture/install");
        // The child logs into a folder of its own: this process holds its log.
        testsupport::ProcessSetup own;
        own.extraEnvironment = {"XDG_DATA_HOME=" + (m_dir / "child-data").string()};
        testsupport::ProcessSetup killed = own;
        killed.extraEnvironment.push_back(std::string("ELD_TEST_KILL_AT=") + point);
        const testsupport::ProcessResult first = testsupport::RunProcess(command, killed);
        // 128 plus the signal number (9 for SIGKILL, giving 137) is the status expected for a
        // child ended by the kill.
        ASSERT_EQ(first.exitStatus, 128 + SIGKILL) << first.output;
        // The first run must leave what the rerun has to clean up: a forward copy at the decrypted
        // point, a partly written cache file at cache-written.
        if (std::string(point).starts_with("decrypted"))
            ASSERT_FALSE(Files(App() / "forward").empty()) << "the kill left a forward copy";
        else
            ASSERT_FALSE(strays().empty()) << "the kill left a cache file being written";

        // Without the kill, the rerun must finish, install the after tree and remove both kinds of
        // leftover.
        const testsupport::ProcessResult rerun = testsupport::RunProcess(command, own);
        EXPECT_EQ(rerun.exitStatus, 0) << rerun.output;
        EXPECT_EQ(InstalledFiles(App()), Files(m_dir / "fixture/after"));
        EXPECT_TRUE(Files(App() / "forward").empty()) << "no forward copy is left behind";
        EXPECT_EQ(strays(), std::vector<std::string>{}) << "no stray cache file is left behind";
    }
}

} // namespace

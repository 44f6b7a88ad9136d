// The product check through a host that loads libfettle.so, against the
// operator's patch server on loopback: the request the server decodes, the
// result and counts the host receives, the folder defaults, failures and
// unreadable replies (on the test clock), and patch lists with names that
// would reach outside the installation.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"

#include "fettle/IFettle.h"

#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::FettleEnvironment;
using fettle_test::FettleTestHost;
using fettle_test::ReadAll;
using fettle_test::SinkAnswers;
using fettle_test::SinkCall;
using fettle_test::WriteText;
using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FettleEnvironment());

// kMd5Old is spelt in upper case and kMd5New in lower case, so the list digests reach the client
// in both letter cases.
constexpr const char* kMd5Old = "149603E6C03516362A8DA23F624DB945"; // "old"
// The cache checks below look for this digest in upper case. That shows a lower-case digest from
// the reply is matched regardless of letter case and stored upper case.
constexpr const char* kMd5New = "22af645d1859cb5ca6da0c484f1f37ea"; // "new"
// The value the result sink receives in place of both the file count and the byte count when a
// check fails or a list is refused, as every failure test below asserts.
constexpr uint32_t kNoCount = 0xFFFFFFFF;

// Builds one list entry as the operator's JSON, with the same digest as target and download
// digest, folder "files" and the given size. The name goes through JsonValue::Quote, so names
// holding backslashes or a tab, such as "a\tb", stay valid JSON.
std::string EntryJson(const std::string& name, const std::string& digest, uint32_t size)
{
    return R"({"name": )" + JsonValue::Quote(name) + R"(, "targetDigest": ")" + digest +
        R"(", "downloadDigest": ")" + digest + R"(", "folder": "files", "size": )" + std::to_string(size) +
        "}";
}

// Wraps entries into one reply body. The "{base}" in file_servers is replaced by the operator's
// base URL before it reaches the client, as ThreeDownloadsAreCountedWithTheirBytes compares. Extra
// is spliced in before the closing brace, so it must begin with a comma.
std::string ReplyJson(const std::vector<std::string>& entries, const std::string& extra = "")
{
    std::string list;
    // A separator goes only between entries: three entries give "e1, e2, e3", with no leading
    // comma.
    for (const std::string& e : entries)
        list += (list.empty() ? "" : ", ") + e;
    return R"({"entries": [)" + list + R"(], "file_servers": "{base}/a/,,{base}/b/", "minimum_speed": 500)" +
        extra + "}";
}

// A snapshot of a tree: every path with its kind, size, contents and time.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> items;
    // A root that does not exist gives an empty map, so two snapshots of a missing tree compare
    // equal.
    if (!fs::exists(root))
        return items;
    // The default iterator options do not follow directory links, so a link to a folder outside
    // the tree is recorded but not walked into.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        std::string what;
        // symlink_status is checked first, so a link is recorded by the path it holds and is never
        // read through.
        if (fs::is_symlink(fs::symlink_status(path)))
            what = "link " + fs::read_symlink(path).string();
        else if (fs::is_directory(path))
            what = "folder";
        else
            what = ReadAll(path) + "@" + std::to_string(fs::last_write_time(path).time_since_epoch().count());
        // Keys are relative to the root, so two snapshots of the same root compare path by path.
        items[fs::relative(path, root).string()] = what;
    }
    return items;
}

// Each test gets its own m_dir, m_host and NewLog from FettleCase, with app/ created before the
// body runs. m_operator must be started before Connected or FileCheckRequests are used.
class ProductCheck : public fettle_test::FettleCase {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so m_dir exists before app/ is made inside it.
        FettleCase::SetUp();
        fs::create_directories(App());
    }

    // A substring match, so a prefix such as "Prepared to patch 3 bytes" also finds the longer log
    // line.
    bool Logged(const std::string& text) const { return NewLog().find(text) != std::string::npos; }

    // The operator with a patch server whose options are given (JSON members).
    void StartOperator(const std::string& options)
    {
        // Replaces any earlier operator. The options are spliced in as members of the patch_server
        // route at /stateless2, so they are given without braces, e.g. "file_check": {...}.
        m_operator = std::make_unique<TestOperator>(
            R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", )" + options + "}]}");
    }

    // Passed as the application directory, so temp/ and patchcache.bin are expected beneath it.
    fs::path App() const { return m_dir / "app"; }

    // A connected client on the installation in app/ (product "NIMRA").
    FettleTestHost::Client Connected(bool setFolders = true, SinkAnswers answers = SinkAnswers::Full)
    {
        // If no client comes back, a failure is recorded and the client is returned as it is. The
        // caller's own checks then fail instead of calling through a null pointer.
        FettleTestHost::Client client = m_host->MakeClient(answers);
        EXPECT_NE(client.fettle, nullptr);
        if (!client.fettle)
            return client;
        client->SetProductCode(u"NIMRA");
        // With setFolders false no folder is set, and the client works in the current folder, as
        // WithoutFoldersTheCurrentFolderIsTheInstallation shows.
        if (setFolders) {
            EXPECT_EQ(client->SetApplicationDirectory(App().u16string().c_str()), S_OK);
        }
        // Connect only starts the call. The pump waits until OnConnectionResult has arrived,
        // whatever its result, which is not checked here.
        EXPECT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(FettleTestHost::PumpUntil(
            client.fettle, [&] { return !client.results->CallsNamed("OnConnectionResult").empty(); }));
        return client;
    }

    static std::vector<SinkCall> CheckResults(const FettleTestHost::Client& client)
    {
        return client.results->CallsNamed("OnCheckProductResult");
    }

    // CheckProduct and pumping until its result; the result.
    SinkCall Check(const FettleTestHost::Client& client, uint32_t forward = 0)
    {
        // Counting results first lets Check run several times on one client. It waits for one
        // result more than before, not for the first one.
        const size_t before = CheckResults(client).size();
        EXPECT_EQ(client->CheckProduct(forward), OEC_S_ASYNCCALLPENDING);
        EXPECT_TRUE(
            FettleTestHost::PumpUntil(client.fettle, [&] { return CheckResults(client).size() > before; }));
        const auto results = CheckResults(client);
        // If no new result came, a default SinkCall is returned; the failure is already recorded
        // by the pump expectation.
        return results.size() > before ? results.back() : SinkCall{};
    }

    // The decoded file-check requests in the journal.
    std::vector<JsonValue> FileCheckRequests() const
    {
        std::vector<JsonValue> found;
        for (const OperatorRequest& request : m_operator->Journal()) {
            // Journal entries that were not decoded, or that have no message member, are skipped.
            // Only messages with file_check are kept, in journal order.
            const JsonValue* message = request.decoded.IsNull() ? nullptr : request.decoded.Find("message");
            if (message && !message->IsNull() && message->Find("file_check"))
                found.push_back((*message)["file_check"]);
        }
        return found;
    }

    // Set by StartOperator; tests that loop over rows reset it, so each row gets a fresh server.
    std::unique_ptr<TestOperator> m_operator;
};

TEST_F(ProductCheck, ThreeDownloadsAreCountedWithTheirBytes)
{
    // Sizes of 300, 100 and 200 give 3 files and 300 + 100 + 200 = 600 bytes. The middle name
    // holds a backslash separator.
    StartOperator(R"("file_check": {"NIMRA": )" +
        ReplyJson({EntryJson("big.bin", kMd5New, 300), EntryJson("small.bin", kMd5New, 100),
            EntryJson("mid\\dle.bin", kMd5New, 200)}) +
        "}");
    FettleTestHost::Client client = Connected();
    const SinkCall result = Check(client);
    EXPECT_EQ(result.result, S_OK);
    const std::string base = m_operator->BaseUrl();
    const std::string servers = base + "/a/,," + base + "/b/";
    // The server text reaches the sink as UTF-16 with the empty piece between the two servers
    // still in it, exactly as the reply carried it.
    EXPECT_EQ(result.texts[0], std::u16string(servers.begin(), servers.end())) << "the text as sent";
    EXPECT_FALSE(result.nullText);
    EXPECT_EQ(result.numbers[0], 3u);
    EXPECT_EQ(result.numbers[1], 600u);
    EXPECT_TRUE(Logged("Response received from patchserver."));
    EXPECT_TRUE(Logged("Prepared to patch 600 bytes in 3 files."));
    // Nothing was created for the entries.
    EXPECT_FALSE(fs::exists(App() / "big.bin"));
    EXPECT_FALSE(fs::exists(App() / "temp"));
}

TEST_F(ProductCheck, TheServerDecodesProductParametersAndVersion)
{
    // The operator answers per product, or per product and language in any
    // letter case.
    StartOperator(R"("file_check": {"NIMRA": {"file_servers": "any"}, "NIMRA/ENGLISH": {"file_servers": "en"},
                                    "OTHER": {"file_servers": "other"}})");
    FettleTestHost::Client client = Connected();
    // Before any SetLanguage call the client sends "english", as the first request's parameters
    // confirm below.
    EXPECT_EQ(Check(client).texts[0], u"en");
    client->SetLanguage(u"English");
    EXPECT_EQ(Check(client).texts[0], u"en");
    client->SetLanguage(u"de");
    EXPECT_EQ(Check(client).texts[0], u"any");
    const std::vector<JsonValue> requests = FileCheckRequests();
    ASSERT_EQ(requests.size(), 3u);
    // The language expected in each request, in order: the default, then each SetLanguage value
    // sent unchanged.
    const char* languages[] = {"english", "English", "de"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]["product"].AsString(), "NIMRA");
        // Every request carries version 9 and exactly two parameters, language first and then
        // platform "win32".
        EXPECT_EQ(requests[i]["version"].AsInt(), 9);
        const JsonValue& parameters = requests[i]["parameters"];
        ASSERT_EQ(parameters.AsArray().size(), 2u);
        EXPECT_EQ(parameters[0][0].AsString(), "language");
        EXPECT_EQ(parameters[0][1].AsString(), languages[i]);
        EXPECT_EQ(parameters[1][0].AsString(), "platform");
        EXPECT_EQ(parameters[1][1].AsString(), "win32");
    }
}

TEST_F(ProductCheck, UpToDateFilesAndWaitingTempCopiesCountNoBytes)
{
    // The first check finds the file changed but its new copy waiting in
    // the temp folder; the second finds it installed.
    const std::string reply = ReplyJson({EntryJson("dir\\file.txt", kMd5New, 3)});
    StartOperator(R"("file_check": {"NIMRA": )" + reply + "}");
    // The comma expression creates app/dir first, then passes the file path inside it to
    // WriteText.
    WriteText((fs::create_directories(App() / "dir"), App() / "dir" / "file.txt"), "old");
    fs::create_directories(App() / "temp" / "dir");
    WriteText(App() / "temp" / "dir" / "file.txt", "new");
    FettleTestHost::Client client = Connected();
    SinkCall result = Check(client);
    EXPECT_EQ(result.result, S_OK);
    // The entry still counts as one file, but with 0 bytes, because its new copy already waits in
    // temp; the log says no patching is needed.
    EXPECT_EQ(result.numbers[0], 1u);
    EXPECT_EQ(result.numbers[1], 0u);
    EXPECT_TRUE(Logged("No file patching necessary."));

    // Writing the new content by hand makes the second check find the file installed and up to
    // date.
    WriteText(App() / "dir" / "file.txt", "new");
    result = Check(client);
    EXPECT_EQ(result.result, S_OK);
    EXPECT_FALSE(result.nullText);
    EXPECT_FALSE(result.texts[0].empty());
    EXPECT_EQ(result.numbers[0], 0u);
    EXPECT_EQ(result.numbers[1], 0u);
    // The digests are kept in patchcache.bin of the installation, the
    // installed file's as it now is.
    const std::string cache = ReadAll(App() / "patchcache.bin");
    // The cache now holds the new digest in upper case and no record of "old". The installed
    // file's record was rewritten for the file as it now is.
    EXPECT_NE(cache.find("22AF645D1859CB5CA6DA0C484F1F37EA"), std::string::npos);
    EXPECT_EQ(cache.find(kMd5Old), std::string::npos);
}

TEST_F(ProductCheck, AServerFailureIsReportedWithoutCounts)
{
    // The failure code set in the reply reaches the sink unchanged, with a null text and kNoCount
    // for both counts.
    StartOperator(R"("file_check": {"NIMRA": {"result": "0x80004005", "file_servers": "x"}})");
    FettleTestHost::Client client = Connected();
    const SinkCall result = Check(client);
    EXPECT_EQ(static_cast<uint32_t>(result.result), 0x80004005u);
    EXPECT_TRUE(result.nullText);
    EXPECT_EQ(result.numbers[0], kNoCount);
    EXPECT_EQ(result.numbers[1], kNoCount);
    EXPECT_TRUE(Logged("Patchserver returned error: 0x80004005"));
}

TEST_F(ProductCheck, CheckProductBeforeConnectFailsAtOnce)
{
    StartOperator(R"("file_check": {"NIMRA": {}})");
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    // Without Connect the call fails at once. The short pump then shows that no callback comes
    // later, and the empty journal shows nothing was sent.
    EXPECT_EQ(client->CheckProduct(0), OEC_E_NOTCONNECTED);
    FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(50));
    EXPECT_EQ(client.results->CallCount(), 0u);
    EXPECT_TRUE(Logged("Not connected to the patch server."));
    EXPECT_TRUE(m_operator->Journal().empty());
}

TEST_F(ProductCheck, WithoutFoldersTheCurrentFolderIsTheInstallation)
{
    StartOperator(R"("file_check": {"NIMRA": )" + ReplyJson({EntryJson("x.txt", kMd5New, 3)}) + "}");
    // The file sits in m_dir, not app/. No folder is set on the client, and the expectation below
    // treats m_dir as the current folder.
    WriteText(m_dir / "x.txt", "new");
    FettleTestHost::Client client = Connected(false);
    const SinkCall result = Check(client);
    EXPECT_EQ(result.result, S_OK);
    EXPECT_EQ(result.numbers[0], 0u) << "x.txt of the current folder is up to date";
    // Each folder defaults to a path relative to ".": the installation itself and its temp,
    // forward and backup subfolders. The cache is written there too.
    EXPECT_TRUE(Logged("application directory: <.>"));
    EXPECT_TRUE(Logged("temp directory: <./temp>"));
    EXPECT_TRUE(Logged("forward directory: <./forward>"));
    EXPECT_TRUE(Logged("backup directory: <./backup>"));
    EXPECT_TRUE(fs::exists(m_dir / "patchcache.bin"));
}

TEST_F(ProductCheck, AReplyThatNeverComesOrCannotBeReadEndsInAFailure)
{
    // The reply that never comes ends at the request time-out; one that
    // cannot be read fails the connection and its request at once.
    struct Row {
        const char* what;
        std::string options;
        bool timeOut;
    } rows[] = {
        {"no reply message",
            R"("file_check": {"NIMRA": {}}, "actions": [{"on": "message", "no_message": true}])", true},
        {"an entry count beyond the bytes",
            R"("messages": {"0x2f000001": {"type": "0x2f100001", "result": 0, "fields": "7f000000"}})",
            false},
        {"a count of 0x3FFFFFFF",
            R"("messages": {"0x2f000001": {"type": "0x2f100001", "result": 0, "fields": "ffffffff0000"}})",
            false},
        {"a bool byte of 2",
            R"("messages": {"0x2f000001": {"type": "0x2f100001", "result": 0, "fields": "01016100016100030000000161000000000000020000000000000000000000000000000000000000000000000000000000000000"}})",
            false},
    };
    // Only the time-out row moves the clock by hand. Without the test hooks there is no fake
    // clock, so the whole test is skipped.
    if (!m_host->InstallFakeTime())
        GTEST_SKIP() << "built without test hooks";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new operator and a new client per row, so one row's connection state cannot reach the
        // next.
        StartOperator(row.options);
        FettleTestHost::Client client = Connected();
        ASSERT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(
            FettleTestHost::PumpUntil(client.fettle, [&] { return FileCheckRequests().size() == 1; }));
        if (row.timeOut) {
            // A short real-time pump first shows that nothing arrives early. Advancing the fake
            // clock 61 seconds then passes a time-out of at most that length.
            FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(100));
            EXPECT_TRUE(CheckResults(client).empty()) << "nothing before the time-out";
            m_host->Time().AdvanceSeconds(61);
        }
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return !CheckResults(client).empty(); }));
        // Exactly one result per row: a time-out or an unreadable reply must not report twice.
        ASSERT_EQ(CheckResults(client).size(), 1u);
        const SinkCall result = CheckResults(client).front();
        EXPECT_TRUE(FAILED(result.result));
        if (row.timeOut) {
            // Only the time-out row has a fixed code; for the unreadable replies any failure
            // passes.
            EXPECT_EQ(result.result, OEC_E_CONNECTIONTIMEDOUT);
        }
        EXPECT_TRUE(result.nullText);
        EXPECT_EQ(result.numbers[0], kNoCount);
        // Released before the next row, so that row's client is the only one being pumped.
        client.ReleaseClient();
    }
}

TEST_F(ProductCheck, AResultSinkThatAnswersOnlyTheBaseIdGetsNoCheckResult)
{
    StartOperator(R"("file_check": {"NIMRA": )" + ReplyJson({EntryJson("x.bin", kMd5New, 3)}) + "}");
    // The sink answers only the base interface id, so the client has no way to deliver
    // OnCheckProductResult. The check itself still runs to the end.
    FettleTestHost::Client client = Connected(true, SinkAnswers::BaseOnly);
    ASSERT_EQ(client->CheckProduct(0), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(
        FettleTestHost::PumpUntil(client.fettle, [&] { return Logged("Prepared to patch 3 bytes"); }));
    FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(50));
    EXPECT_TRUE(CheckResults(client).empty());
}

TEST_F(ProductCheck, AListWithANameOutsideTheInstallationIsRefusedWhole)
{
    // Each row puts one bad name beside a good entry. The whole list must be refused with
    // E_INVALIDARG and nothing changed, and the same list without that name must then be accepted.
    struct Row {
        const char* what;
        std::string name;
        bool link; // app/sub is a link to a folder outside
    } rows[] = {
        {"parent", "..\\x", false},
        {"absolute", "/abs/x", false},
        {"climbing", "a\\..\\..\\x", false},
        {"control character", "a\tb", false},
        {"through a link", "sub/x", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Folders are rebuilt for each row, so a link made by one row cannot affect the next.
        fs::remove_all(m_dir / "app");
        fs::remove_all(m_dir / "outside");
        fs::create_directories(App());
        fs::create_directories(m_dir / "outside");
        // A file outside the installation lets the snapshot show that nothing there was touched.
        WriteText(m_dir / "outside" / "sentinel", "keep");
        WriteText(App() / "good.txt", "old");
        if (row.link)
            fs::create_directory_symlink(m_dir / "outside", App() / "sub");
        const std::string good = EntryJson("good.txt", kMd5New, 3);
        const std::string hostile = EntryJson(row.name, kMd5New, 5);
        // A good check (which writes the cache), the hostile list, the
        // same list without the hostile entry.
        StartOperator(R"("file_check": {"NIMRA": [)" + ReplyJson({good}) + ", " + ReplyJson({good, hostile}) +
            ", " + ReplyJson({good}) + "]}");
        // The operator's answer for NIMRA is an array. The three checks below receive its three
        // replies in turn, as their results show.
        FettleTestHost::Client client = Connected();
        // good.txt is installed as "old" with target "new", so it is selected, and this first
        // check writes patchcache.bin before the snapshot is taken.
        ASSERT_EQ(Check(client).numbers[0], 1u);
        const auto before = Snapshot(m_dir);
        ASSERT_TRUE(fs::exists(App() / "patchcache.bin"));

        const SinkCall refused = Check(client);
        EXPECT_EQ(refused.result, E_INVALIDARG);
        EXPECT_TRUE(refused.nullText);
        EXPECT_EQ(refused.numbers[0], kNoCount);
        EXPECT_EQ(refused.numbers[1], kNoCount);
        // The refused name must appear in the log, so a refusal can be traced to its entry.
        EXPECT_TRUE(Logged(row.name)) << "the name is logged";
        // Because the snapshot includes write times, even rewriting the cache with the same bytes
        // would fail this comparison.
        EXPECT_EQ(Snapshot(m_dir), before) << "nothing created or changed";

        const SinkCall again = Check(client);
        EXPECT_EQ(again.result, S_OK);
        // After a refusal the client still works: the good list selects good.txt again, 1 file of
        // 3 bytes.
        EXPECT_EQ(again.numbers[0], 1u);
        EXPECT_EQ(again.numbers[1], 3u);
        client.ReleaseClient();
        // Ends this row's server before the next row rebuilds the folders.
        m_operator.reset();
    }
}

// An installed file that is a symbolic link is never read through: its
// entry needs work even when the file it leads to has the digest, and the
// cache keeps nothing about it (the record the regular file had goes).
TEST_F(ProductCheck, AnInstalledLinkIsNeverReadThroughAndNothingAboutItIsCached)
{
    // Paths are kept as UTF-16 in the cache.
    auto utf16 = [](const std::string& text) {
        // Each character becomes its byte followed by a zero byte, the little-endian UTF-16 form
        // of ASCII text. This lets names be searched for in the cache's raw bytes.
        std::string bytes;
        for (const char c : text)
            bytes += std::string{c, '\0'};
        return bytes;
    };
    // linked.txt targets "new" and plain.txt targets "old". Both are written with matching
    // content, so the first check selects nothing and caches both.
    const std::string reply =
        ReplyJson({EntryJson("linked.txt", kMd5New, 3), EntryJson("plain.txt", kMd5Old, 3)});
    StartOperator(R"("file_check": {"NIMRA": )" + reply + "}");
    WriteText(App() / "linked.txt", "new");
    WriteText(App() / "plain.txt", "old");
    FettleTestHost::Client client = Connected();
    SinkCall result = Check(client);
    ASSERT_EQ(result.result, S_OK);
    ASSERT_EQ(result.numbers[0], 0u) << "both up to date";
    // linked.txt must be in the cache before the link replaces it, so that its absence later shows
    // the record was dropped.
    ASSERT_NE(ReadAll(App() / "patchcache.bin").find(utf16("linked.txt")), std::string::npos);

    // The same bytes outside, reached through a link in the installation.
    fs::create_directories(m_dir / "outside");
    WriteText(m_dir / "outside" / "secret.txt", "new");
    fs::remove(App() / "linked.txt");
    // The link leads to a file holding the target bytes. If it were read through, the entry would
    // look up to date.
    fs::create_symlink(m_dir / "outside" / "secret.txt", App() / "linked.txt");
    result = Check(client);
    EXPECT_EQ(result.result, S_OK);
    // 1 file of 3 bytes: the link counts as not matching even though its target has the right
    // digest.
    EXPECT_EQ(result.numbers[0], 1u) << "the link needs work";
    EXPECT_EQ(result.numbers[1], 3u);
    const std::string cache = ReadAll(App() / "patchcache.bin");
    EXPECT_NE(cache.find(utf16("plain.txt")), std::string::npos);
    EXPECT_EQ(cache.find(utf16("linked.txt")), std::string::npos);
    EXPECT_EQ(cache.find(utf16("secret")), std::string::npos);
    // Only linked.txt ever had the new digest, since plain.txt is "old". Its absence shows that no
    // digest taken from the file behind the link was stored.
    EXPECT_EQ(cache.find("22AF645D1859CB5CA6DA0C484F1F37EA"), std::string::npos);
    // The file behind the link is left exactly as it was.
    EXPECT_EQ(ReadAll(m_dir / "outside" / "secret.txt"), "new");
}

// Two entries that would work through one file of the working folders are
// refused before anything is looked at, whichever way they meet; an
// apply-last entry and its twin without applyLast keep apart.
TEST_F(ProductCheck, AListInWhichTwoEntriesShareAWorkingCopyIsRefusedWhole)
{
    // A second 32-digit digest used as forwardDigest. It differs from the target, so entries with
    // it describe forward copies rather than the current version.
    const std::string other = R"(0123456789ABCDEF0123456789ABCDEF)";
    auto entry = [&](const std::string& name, const std::string& extra) {
        return R"({"name": )" + JsonValue::Quote(name) + R"(, "targetDigest": ")" + kMd5New +
            R"(", "downloadDigest": ")" + kMd5New + R"(", "folder": "files", "size": 3)" + extra + "}";
    };
    // keyed is a forward digest with key text, ahead a forward digest alone (a fetch-ahead copy),
    // and last sets applyLast.
    const std::string keyed = R"(, "forwardDigest": ")" + other + R"(", "keyText": "NOKEY")";
    const std::string ahead = R"(, "forwardDigest": ")" + other + R"(")";
    const std::string last = R"(, "applyLast": true)";
    struct Row {
        const char* what;
        std::vector<std::string> entries;
        const char* shared; // below app/; "" when the list is accepted
        uint32_t files; // selected when accepted
        const char* how = "both use <"; // the log's words before the shared path
    } const rows[] = {
        {"the same name twice", {entry("a.txt", ""), entry("a.txt", "")}, "temp/a.txt", 0},
        {"the same name with either separator", {entry("d\\a.txt", ""), entry("d/a.txt", "")}, "temp/d/a.txt",
            0},
        {"a download and a deletion",
            {entry("a.txt", ""), R"({"name": "a.txt", "targetDigest": "", "folder": "files", "size": 0})"},
            "temp/a.txt", 0},
        {"the current version and a fetch-ahead copy", {entry("a.txt", ""), entry("a.txt", ahead)},
            "temp/a.txt", 0},
        {"a fetch-ahead copy and a keyed forward copy", {entry("f.bin", ahead), entry("f.bin", keyed)},
            "temp/f.bin", 0},
        {"an apply-last name and the applylast folder", {entry("x.exe", last), entry("applylast/x.exe", "")},
            "temp/applylast/x.exe", 0},
        {"an apply-last name and the applylast folder in other letter case",
            {entry("x.exe", last), entry("ApplyLast/X.EXE", "")}, "temp/ApplyLast/X.EXE", 0},
        {"an apply-last entry and its twin", {entry("x.exe", last), entry("x.exe", "")}, "", 2},
        // A file where another entry needs a folder, by their keys: no file
        // system holds both.
        {"a file and a folder of its name in another letter case", {entry("d", ""), entry("D/x", "")}, "d", 0,
            "name one file <"},
        {"a folder and then a file of its name", {entry("d/x", ""), entry("d", "")}, "d", 0,
            "name one file <"},
        {"a file named as the applylast folder and an apply-last entry",
            {entry("ApplyLast", ""), entry("x.exe", last)}, "temp/ApplyLast", 0},
        {"two files in one folder spelt two ways", {entry("d/x", ""), entry("D/y", "")}, "", 2},
        {"a file and a folder whose name starts with it", {entry("a.txt", ""), entry("a.txt2/x", "")}, "", 2},
        {"an apply-last keyed copy and its fetch-ahead twin",
            {entry("f.bin", keyed + last), entry("f.bin", ahead)}, "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // app/ is emptied for each row, so every accepted entry finds no installed file. Check
        // passes forward 0, so of the keyed and fetch-ahead pair only one file is selected.
        fs::remove_all(App());
        fs::create_directories(App());
        StartOperator(R"("file_check": {"NIMRA": )" + ReplyJson(row.entries) + "}");
        FettleTestHost::Client client = Connected();
        const SinkCall result = Check(client);
        // A non-empty shared path marks a row whose list must be refused.
        if (*row.shared) {
            EXPECT_EQ(result.result, E_INVALIDARG);
            EXPECT_TRUE(result.nullText);
            EXPECT_EQ(result.numbers[0], kNoCount);
            EXPECT_EQ(result.numbers[1], kNoCount);
            // The log names the full working path, app/ joined with the path written in the
            // entry's own letter case, e.g. temp/ApplyLast/X.EXE. A file and folder clash is
            // worded "name one file <".
            EXPECT_TRUE(Logged(row.how + (App() / row.shared).string() + ">")) << NewLog();
            // The refusal comes before any file is examined, so no cache is written.
            EXPECT_FALSE(fs::exists(App() / "patchcache.bin")) << "no file looked at";
            // With nothing prepared, PatchProduct refuses with E_UNEXPECTED.
            EXPECT_EQ(client->PatchProduct(), E_UNEXPECTED) << "nothing prepared";
        } else {
            EXPECT_EQ(result.result, S_OK);
            EXPECT_EQ(result.numbers[0], row.files);
        }
        client.ReleaseClient();
        m_operator.reset();
    }
}

} // namespace

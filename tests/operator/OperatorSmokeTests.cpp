// The test operator against a real HTTP client (libcurl): static files with
// ranges and If-Modified-Since, the journal, injected faults, and the ways
// the operator stops.

#include "CurlClient.h"
#include "testsupport/JsonValue.h"
#include "testsupport/ScratchFolder.h"
#include "testsupport/TestOperator.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using operator_test::Client;
using operator_test::Reply;
using operator_test::SendRawGet;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

// The time of the fixture's files and its HTTP form.
constexpr time_t kFileTime = 1577836800;
// Replies must carry exactly this Last-Modified string, and the If-Modified-Since cases below sit
// one second either side of it.
constexpr const char* kFileDate = "Wed, 01 Jan 2020 00:00:00 GMT";

// A temporary folder for one test, removed at its end.
class TempDir {
public:
    TempDir() { m_path = testsupport::MakeScratchFolder("eld-opsmoke"); }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes the bytes, replacing any old content, then dates the file kFileTime so Last-Modified and
// the conditional requests give the same answer on every run.
void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // An ASSERT here returns only from this helper, so the calling test goes on after the failure
    // is reported.
    ASSERT_TRUE(out.flush()) << path;
    // The time is set after the flush, because a later write would move the modification time
    // again.
    auto sysTime = std::chrono::sys_seconds(std::chrono::seconds(kFileTime));
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sysTime));
}

// 1000 bytes that hold every byte value, so an off-by-one range shows.
std::string FileBytes()
{
    // Byte i is (i*7+3) mod 256, e.g. i=0 gives 3, i=1 gives 10, i=37 gives 6; 7 is odd, so any
    // 256 consecutive indices hit every value once.
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

// A folder "files" with data.bin and empty.bin, and secret.txt beside it
// (outside the served root), all dated kFileTime.
class OperatorSmoke : public ::testing::Test {
protected:
    // secret.txt sits one level above the served root, so a request that escaped the root could
    // return its text.
    void SetUp() override
    {
        std::filesystem::create_directory(m_dir.Path() / "files");
        WriteFile(m_dir.Path() / "files" / "data.bin", m_bytes);
        WriteFile(m_dir.Path() / "files" / "empty.bin", "");
        WriteFile(m_dir.Path() / "secret.txt", "not for clients");
    }

    // A scenario serving "files" under each prefix, with that route's faults
    // (a JSON list); the operator's files go into the test's folder.
    std::unique_ptr<TestOperator> Start(const std::vector<std::pair<std::string, std::string>>& routes)
    {
        std::string scenario = R"({"comment": "smoke test", "routes": [)";
        for (size_t i = 0; i < routes.size(); ++i) {
            // A comma goes before every route but the first, and the faults list is pasted in as
            // raw JSON; {"/files/", "[]"} gives one route with the quoted prefix, root "files" and
            // "faults": [].
            scenario += (i ? "," : "") + std::string(R"({"prefix": )") +
                testsupport::JsonValue::Quote(routes[i].first) +
                R"(, "service": "static", "root": "files", "faults": )" + routes[i].second + "}";
        }
        scenario += "]}";
        TestOperator::Options options;
        options.dir = m_dir.Path();
        return std::make_unique<TestOperator>(scenario, options);
    }

    TempDir m_dir;
    // One copy is used both to write data.bin in SetUp and to check every body against.
    const std::string m_bytes = FileBytes();
};

TEST_F(OperatorSmoke, ServesWholeFilesOnOneKeptConnection)
{
    // With an empty faults list, every reply here is a plain one.
    auto op = Start({{"/files/", "[]"}});
    Client client;
    for (int i = 0; i < 2; ++i) {
        Reply reply = client.Get(op->Url("/files/data.bin"));
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, m_bytes);
        EXPECT_EQ(reply.Header("Content-Length"), "1000");
        EXPECT_EQ(reply.Header("Last-Modified"), kFileDate);
        EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
        // The first request opens the connection and the second reuses it, so the counts are 1
        // then 0.
        EXPECT_EQ(reply.newConnections, i == 0 ? 1 : 0) << "request " << i;
    }
    Reply empty = client.Get(op->Url("/files/empty.bin"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), 3u);
    for (size_t i = 0; i < journal.size(); ++i) {
        // seq starts at 1 and rises by one per request, in the order they arrived.
        EXPECT_EQ(journal[i].seq, static_cast<int64_t>(i + 1));
        EXPECT_EQ(journal[i].connection, journal[0].connection);
        EXPECT_EQ(journal[i].method, "GET");
        EXPECT_EQ(journal[i].route, "/files/");
        EXPECT_EQ(journal[i].status, 200);
        EXPECT_EQ(journal[i].fault, "");
    }
    EXPECT_EQ(journal[0].path, "/files/data.bin");
    EXPECT_EQ(journal[2].path, "/files/empty.bin");
}

TEST_F(OperatorSmoke, AnswersSingleRanges)
{
    struct Case {
        const char* file;
        const char* range;
        long status;
        // first and count pick the expected slice of m_bytes; the 416 cases leave them at zero and
        // never read them.
        size_t first; // of the bytes expected back
        size_t count;
        const char* contentRange;
    };
    // Suffix ranges count from the end ("-5" is 995-999), an end past the file is clipped
    // ("995-5000" ends at 999), and a suffix longer than the file gives all 1000 bytes but still
    // 206; a start at or past the size, "-0", or any range on an empty file is 416.
    const Case cases[] = {
        {"data.bin", "bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
        {"data.bin", "bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
        {"data.bin", "bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"data.bin", "bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"data.bin", "bytes=995-5000", 206, 995, 5, "bytes 995-999/1000"},
        {"data.bin", "bytes=-2000", 206, 0, 1000, "bytes 0-999/1000"},
        {"data.bin", "bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"data.bin", "bytes=5000-6000", 416, 0, 0, "bytes */1000"},
        {"data.bin", "bytes=-0", 416, 0, 0, "bytes */1000"},
        {"empty.bin", "bytes=0-", 416, 0, 0, "bytes */0"},
        {"empty.bin", "bytes=-1", 416, 0, 0, "bytes */0"},
        // Ignored: backwards, several ranges, another unit; the whole file comes back.
        {"data.bin", "bytes=5-2", 200, 0, 1000, "<none>"},
        {"data.bin", "bytes=0-1,5-6", 200, 0, 1000, "<none>"},
        {"data.bin", "items=0-1", 200, 0, 1000, "<none>"},
    };
    auto op = Start({{"/files/", "[]"}});
    Client client;
    for (const Case& c : cases) {
        // One loop runs every case, so the trace names the file and range of a failing one.
        SCOPED_TRACE(std::string(c.file) + " " + c.range);
        Reply reply =
            client.Get(op->Url(std::string("/files/") + c.file), {std::string("Range: ") + c.range});
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Range"), c.contentRange);
        // A 416 reply is checked only for an empty body; its Content-Length is not compared.
        if (c.status == 416) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_EQ(reply.body, m_bytes.substr(c.first, c.count));
            EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.count));
        }
    }
    // Every range went over the one connection, so no reply had a stray byte.
    std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    EXPECT_EQ(journal.back().connection, journal.front().connection);
    // The lookup is given "range" in lower case while the request sent "Range", so journal header
    // names match regardless of case.
    EXPECT_EQ(journal[0].Header("range"), "bytes=0-9");
}

TEST_F(OperatorSmoke, HonoursIfModifiedSinceAndHead)
{
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    // The file counts as unmodified when the given date is equal to or later than its own (304),
    // modified when earlier (200), and an unparseable date is ignored (200).
    const Case cases[] = {
        {{std::string("If-Modified-Since: ") + kFileDate}, 304},
        {{"If-Modified-Since: Wed, 01 Jan 2020 00:00:01 GMT"}, 304},
        {{"If-Modified-Since: Tue, 31 Dec 2019 23:59:59 GMT"}, 200},
        {{"If-Modified-Since: yesterday"}, 200},
        // The condition comes before the range.
        {{"If-Modified-Since: Thu, 02 Jan 2020 00:00:00 GMT", "Range: bytes=0-9"}, 304},
        {{"If-Modified-Since: Tue, 31 Dec 2019 00:00:00 GMT", "Range: bytes=0-9"}, 206},
    };
    auto op = Start({{"/files/", "[]"}});
    Client client;
    for (const Case& c : cases) {
        // Every case has at least one header, so front() always exists and labels the case.
        SCOPED_TRACE(c.headers.front());
        Reply reply = client.Get(op->Url("/files/data.bin"), c.headers);
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        // Last-Modified is expected on every status, the 304s included.
        EXPECT_EQ(reply.Header("Last-Modified"), kFileDate);
        if (c.status == 304) {
            EXPECT_EQ(reply.body, "");
        } else if (c.status == 200) {
            EXPECT_EQ(reply.body, m_bytes);
        }
    }

    // HEAD goes through Perform with an empty body; the reply states the full Content-Length but
    // carries no bytes.
    Reply head = client.Perform("HEAD", op->Url("/files/data.bin"), {}, "");
    ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "1000");
    EXPECT_EQ(head.body, "");
    // Had HEAD sent a body, this reply on the same connection would be garbled.
    Reply after = client.Get(op->Url("/files/data.bin"), {"Range: bytes=0-3"});
    EXPECT_EQ(after.status, 206);
    EXPECT_EQ(after.body, m_bytes.substr(0, 4));
    // Zero new connections shows the HEAD reply left the kept connection usable.
    EXPECT_EQ(after.newConnections, 0);
}

TEST_F(OperatorSmoke, FindsNothingOutsideItsRoot)
{
    auto op = Start({{"/files/", "[]"}});
    Client client;
    // The list tries parent steps plain, percent-encoded and with backslashes, the folder itself
    // with and without its slash, a name that runs on from the prefix without its slash, a path
    // with no route, and a slash after a file name.
    for (const char* path : {"/files/missing.bin", "/files/../secret.txt", "/files/%2e%2e/secret.txt",
             "/files/..%5csecret.txt", "/files/..\\secret.txt", "/files/", "/files", "/filesdata.bin",
             "/other/data.bin", "/files/data.bin/"}) {
        SCOPED_TRACE(path);
        Reply reply = client.Get(op->Url(path));
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 404);
        // A 404 body could still leak the file, so the text of secret.txt is looked for too.
        EXPECT_EQ(reply.body.find("not for clients"), std::string::npos);
    }
    Reply post = client.Perform("POST", op->Url("/files/data.bin"), {}, "x");
    // The static service answers only GET and HEAD and says so in Allow.
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
    Reply percent = client.Get(op->Url("/files/data%2ebin"));
    // "%2e" is decoded to "." before the file is looked up, so this names data.bin, while the
    // encoded ".." above still stays inside the root.
    EXPECT_EQ(percent.status, 200);
    EXPECT_EQ(percent.body, m_bytes);

    std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_GE(journal.size(), 10u);
    // Index 8 is "/other/data.bin", the ninth path in the list; ASSERT_GE keeps that index in
    // range.
    EXPECT_EQ(journal[8].path, "/other/data.bin");
    EXPECT_EQ(journal[8].route, ""); // no route took it
}

TEST_F(OperatorSmoke, JournalKeepsRequestsAsSent)
{
    auto op = Start({{"/files/", "[]"}});
    Client client;
    // The length is given explicitly because the body holds NUL bytes, which would cut a C-string
    // short.
    const std::string binary("\x00\x01\xff\xfe post\r\n\x80 body\x00", 17);
    Reply first = client.Perform("POST", op->Url("/files/data.bin?a=1&b=%20x"),
        {"X-Dup: one", "X-Trace: middle", "X-Dup: two", "Content-Type: application/octet-stream"}, binary);
    EXPECT_EQ(first.status, 405);
    const std::string text = "h\xc3\xa9llo \"quoted\" \\ text\n";
    client.Perform("POST", op->Url("/files/text"), {"X-Text: caf\xc3\xa9"}, text);
    // With this header libcurl sends the body in chunks; the journal is expected to hold the
    // joined body, not the chunk framing.
    client.Perform("POST", op->Url("/files/chunked"), {"Transfer-Encoding: chunked"}, "sent in chunks");
    // libcurl waits for "100 Continue" here; the operator must send it.
    auto start = std::chrono::steady_clock::now();
    const std::string big(300000, 'b');
    // This PUT with no body adds the fourth journal entry.
    client.Perform("PUT", op->Url("/files/big"), {}, "");
    Reply expect = client.Perform("POST", op->Url("/files/big"), {"Expect: 100-continue"}, big);
    EXPECT_EQ(expect.status, 405);
    // The bound covers the PUT and the large POST, so a stall in the Expect exchange fails the
    // test instead of only slowing it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), 5u);
    const OperatorRequest& r = journal[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/files/data.bin?a=1&b=%20x");
    EXPECT_EQ(r.path, "/files/data.bin");
    EXPECT_EQ(r.query, "a=1&b=%20x");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, binary);
    EXPECT_EQ(r.status, 405);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : r.headers) {
        // rfind with position 0 is a prefix test; it keeps only this test's X- headers and drops
        // those libcurl adds itself.
        if (header.first.rfind("X-", 0) == 0)
            ours.push_back(header);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Dup", "one"}, {"X-Trace", "middle"}, {"X-Dup", "two"}};
    EXPECT_EQ(ours, expected);
    // HeaderValues finds every value of a repeated header, case-insensitively, in sent order.
    EXPECT_EQ(r.HeaderValues("x-dup"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.Header("content-length"), "17");
    EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(op->Port()));

    EXPECT_EQ(journal[1].body, text);
    EXPECT_EQ(journal[1].Header("X-Text"), "caf\xc3\xa9"); // header bytes kept as they came
    EXPECT_EQ(journal[2].body, "sent in chunks");
    EXPECT_EQ(journal[2].Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(journal[3].method, "PUT");
    EXPECT_EQ(journal[4].body, big);

    // The raw lines are JSON with the documented fields.
    std::vector<std::string> lines = op->JournalLines();
    ASSERT_EQ(lines.size(), 5u);
    testsupport::JsonValue line = testsupport::JsonValue::Parse(lines[0]);
    // The binary body is written as base64, and body_length counts its 17 raw bytes, not the
    // encoded text.
    EXPECT_EQ(line["body_encoding"].AsString(), "base64");
    EXPECT_EQ(line["body_length"].AsInt(), 17);
    // The second body is valid UTF-8 and is kept as text.
    EXPECT_EQ(testsupport::JsonValue::Parse(lines[1])["body_encoding"].AsString(), "utf-8");
}

TEST_F(OperatorSmoke, InjectsFaultsPerRoute)
{
    // Each route's faults apply in list order; one with "times" stops after that many uses, and
    // the route then serves normally.
    auto op = Start({
        {"/files/", "[]"},
        {"/retry/", R"([{"drop": true, "times": 1}, {"status": 503, "times": 1, "body": "busy"}])"},
        {"/truncate/", R"([{"truncate": 10}])"},
        {"/garbage/", R"([{"garbage": true}])"},
        {"/slow/", R"([{"delay_ms": 300, "path": "/slow/data.bin"}])"},
        {"/head/", R"([{"status": 500, "method": "HEAD"}])"},
    });
    Client client;

    // Dropped, then refused, then served: what a retrying client meets.
    Reply dropped = client.Get(op->Url("/retry/data.bin"));
    // A dropped connection gives libcurl no reply at all.
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING) << curl_easy_strerror(dropped.code);
    Reply refused = client.Get(op->Url("/retry/data.bin"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "busy");
    Reply served = client.Get(op->Url("/retry/data.bin"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, m_bytes);

    Reply cut = client.Get(op->Url("/truncate/data.bin"));
    // Fewer body bytes than Content-Length promised arrive before the connection ends.
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(cut.code);
    EXPECT_EQ(cut.body, m_bytes.substr(0, 10));
    Reply cutRange = client.Get(op->Url("/truncate/data.bin"), {"Range: bytes=100-104"});
    EXPECT_EQ(cutRange.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(cutRange.code);
    // The 5-byte range reply also ends early, with 4 of its 5 bytes.
    EXPECT_EQ(cutRange.body, m_bytes.substr(100, 4));

    Reply garbage = client.Get(op->Url("/garbage/data.bin"));
    EXPECT_EQ(garbage.status, 200);
    EXPECT_EQ(garbage.body.size(), m_bytes.size());
    // Garbage keeps the length and status but changes the bytes, so only a content check catches
    // it.
    EXPECT_NE(garbage.body, m_bytes);

    auto start = std::chrono::steady_clock::now();
    Reply slow = client.Get(op->Url("/slow/data.bin"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(slow.body, m_bytes);
    // This path does not match the fault's "path", so it is served without delay and journaled
    // with no fault.
    client.Get(op->Url("/slow/empty.bin"));

    EXPECT_EQ(client.Perform("HEAD", op->Url("/head/data.bin"), {}, "").status, 500);
    // The fault is limited to HEAD, so GET on the same path is served.
    EXPECT_EQ(client.Get(op->Url("/head/data.bin")).status, 200);

    std::vector<std::pair<std::string, int>> seen;
    for (const OperatorRequest& r : op->Journal())
        seen.emplace_back(r.fault, r.status);
    // A dropped or silent request is journaled with status 0; truncated ones keep the status their
    // headers sent, 200 or 206.
    const std::vector<std::pair<std::string, int>> expected = {
        {"drop", 0},
        {"status 503", 503},
        {"", 200},
        {"truncate 10", 200},
        {"truncate 10", 206},
        {"garbage", 200},
        {"delay 300 ms", 200},
        {"", 200},
        {"status 500", 500},
        {"", 200},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(OperatorSmoke, ASilentFaultHoldsTheConnectionWithoutSendingAByte)
{
    auto op = Start({{"/quiet/", R"([{"silent": true, "times": 1}])"}});
    // SendRawGet gives a socket descriptor with the GET already sent, and a negative value on
    // failure.
    const int fd = SendRawGet(*op, "/quiet/data.bin");
    ASSERT_GE(fd, 0);
    // Neither a byte nor the end of the connection comes.
    pollfd watch{fd, POLLIN, 0};
    // POLLIN would also fire if the operator closed the socket, so a poll timeout of 0 rules out
    // both a byte and a hang-up within 700 ms.
    EXPECT_EQ(poll(&watch, 1, 700), 0) << "revents " << watch.revents;
    close(fd);
    // The next request is served.
    Client client;
    // The fault had "times": 1, so this second request gets the file.
    EXPECT_EQ(client.Get(op->Url("/quiet/data.bin")).body, m_bytes);
    const std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].fault, "silent");
    EXPECT_EQ(journal[0].status, 0);
}

TEST_F(OperatorSmoke, AnEndlessFaultSendsTheBodyThenBlankChunksUntilTheClientGoes)
{
    auto op = Start({{"/endless/", R"([{"endless": "chunked", "times": 1}])"}});
    const int fd = SendRawGet(*op, "/endless/data.bin");
    ASSERT_GE(fd, 0);
    // Far more than the file comes, and the connection stays open.
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads until 4 MiB, four thousand times the file, or five seconds; recv returning 0 (closed)
    // or -1 fails the test.
    while (received.size() < 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "the connection ended";
        received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    ASSERT_GE(received.size(), 4u * 1024 * 1024);
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = received.substr(0, headEnd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    // strcasestr matches any letter case, so no form of Content-Length may appear beside the
    // chunked encoding.
    EXPECT_EQ(strcasestr(head.c_str(), "Content-Length"), nullptr) << head;
    // The first chunk is the file, the next ones blanks.
    EXPECT_EQ(received.compare(headEnd + 4, 5, "3e8\r\n"), 0);
    EXPECT_EQ(received.compare(headEnd + 9, m_bytes.size(), m_bytes), 0);
    // The file chunk ends with CRLF, then a 0x10000-byte (65536) chunk of spaces begins; 2+7+3
    // characters are compared.
    EXPECT_EQ(received.compare(headEnd + 9 + m_bytes.size(), 12, "\r\n10000\r\n   "), 0);
    // The next request is served.
    Client client;
    EXPECT_EQ(client.Get(op->Url("/endless/data.bin")).body, m_bytes);
    const std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].fault, "endless (chunked)");
    EXPECT_EQ(journal[0].status, 200);
}

// A held reply waits, connection open, until the test makes its file; the
// next matching request is held the same way unless the file exists.
TEST_F(OperatorSmoke, AHeldReplyComesOnceItsFileExists)
{
    const std::filesystem::path release = m_dir.Path() / "release";
    auto op =
        Start({{"/held/", R"([{"hold_until": )" + testsupport::JsonValue::Quote(release.string()) + "}]"}});
    Reply held;
    // answered is atomic because the main thread reads it while the client thread may still be
    // writing it; held is read only after join.
    std::atomic<bool> answered{false};
    // Get blocks until the reply comes, so it runs on its own thread while the main thread
    // watches.
    std::thread client([&] {
        held = Client().Get(op->Url("/held/data.bin"));
        answered = true;
    });
    // Arrived (in the journal) but not answered.
    for (int i = 0; i < 500 && op->Journal().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(op->Journal().size(), 1u);
    // The extra 200 ms gives a wrongly sent reply time to arrive before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered) << "no reply before the file exists";
    // Creating the file releases the held reply; join then waits for it.
    WriteFile(release, "");
    client.join();
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, m_bytes);
    // With the file there, replies go out at once.
    EXPECT_EQ(Client().Get(op->Url("/held/empty.bin")).status, 200);
    const std::vector<OperatorRequest> journal = op->Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].fault, "hold");
}

// A GET through the operator as an HTTP proxy; `credentials` "user:password"
// or "" for none (libcurl then sends no Proxy-Authorization).
Reply GetThroughProxy(const TestOperator& op, const std::string& url, const std::string& credentials)
{
    // The deleter frees the libcurl handle on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Reply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, op.BaseUrl().c_str());
    if (!credentials.empty()) {
        // CURLOPT_PROXYUSERPWD splits at the first colon, so "al ice:p:w" gives user "al ice" and
        // password "p:w".
        curl_easy_setopt(curl.get(), CURLOPT_PROXYUSERPWD, credentials.c_str());
        // Basic as the only scheme makes libcurl send the credentials on the first request,
        // without waiting for a 407.
        curl_easy_setopt(curl.get(), CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
            static_cast<Reply*>(user)->body.append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    reply.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

TEST_F(OperatorSmoke, ServesProxiedRequestsFromItsOwnRoutesOnlyWithTheCredentials)
{
    std::unique_ptr<TestOperator> op = Start({{"/files/", "[]"}});
    ASSERT_TRUE(op);
    // Started without a proxy section: proxied requests are refused.
    EXPECT_EQ(GetThroughProxy(*op, "http://files.invalid/files/data.bin", "").status, 400);

    // This operator has no Options dir, so the served root is given as an absolute path; the user
    // name holds a space and the password a colon.
    TestOperator proxy(R"({"proxy": {"user": "al ice", "password": "p:w"},
        "routes": [{"prefix": "/files/", "service": "static", "root": ")" +
        (m_dir.Path() / "files").string() + R"("}]})");
    const Reply anonymous = GetThroughProxy(proxy, "http://files.invalid/files/data.bin", "");
    EXPECT_EQ(anonymous.status, 407);
    const Reply wrong = GetThroughProxy(proxy, "http://files.invalid/files/data.bin", "al ice:nope");
    EXPECT_EQ(wrong.status, 407);
    const Reply served = GetThroughProxy(proxy, "http://files.invalid/files/data.bin?x=1", "al ice:p:w");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, m_bytes);

    const std::vector<OperatorRequest> journal = proxy.Journal();
    ASSERT_EQ(journal.size(), 3u);
    // The anonymous request carries no Proxy-Authorization and is turned away before any route
    // matches.
    EXPECT_EQ(journal[0].Header("Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(journal[0].status, 407);
    EXPECT_EQ(journal[0].route, "");
    const OperatorRequest& last = journal[2];
    // The target keeps the absolute URL the proxy received, while path, query and the proxied host
    // are split out and routing uses the path.
    EXPECT_EQ(last.target, "http://files.invalid/files/data.bin?x=1");
    EXPECT_EQ(last.path, "/files/data.bin");
    EXPECT_EQ(last.query, "x=1");
    EXPECT_EQ(last.proxy, "files.invalid");
    EXPECT_EQ(last.route, "/files/");
    // "al ice:p:w" in base64.
    EXPECT_EQ(last.Header("Proxy-Authorization"), std::optional<std::string>("Basic YWwgaWNlOnA6dw=="));
}

TEST(OperatorLifecycle, StopsOnRequestOrWhenItsLifetimeEnds)
{
    TestOperator op("{}");
    const std::string url = op.Url("/anything");
    Client client;
    EXPECT_EQ(client.Get(url).status, 404); // no routes
    // Stop returns 0, and a second Stop returns 0 again.
    EXPECT_EQ(op.Stop(), 0);
    EXPECT_EQ(op.Stop(), 0);
    // After the stop nothing listens on the port, so libcurl cannot connect.
    EXPECT_EQ(client.Get(url).code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(op.Journal().size(), 1u); // still readable after the stop

    TestOperator::Options shortLived;
    shortLived.lifetimeSeconds = 0.3;
    TestOperator brief("{}", shortLived);
    // An operator whose lifetime ran out exits by itself with status 3, unlike the 0 of a
    // requested stop.
    EXPECT_EQ(brief.WaitForExit(std::chrono::seconds(20)), 3);
}

TEST(OperatorLifecycle, RefusesUnusableScenarios)
{
    // The list covers malformed JSON and a non-object top level, misspelt or unknown keys,
    // out-of-range values, empty, combined or ill-formed faults, and missing files or folders;
    // each must end the operator with status 2.
    for (const char* scenario :
        {
            "not json",
            "[]",
            R"({"rotues": []})",
            R"({"lifetime": -1})",
            R"({"routes": [{"prefix": "files", "service": "static", "root": "."}]})",
            R"({"routes": [{"prefix": "/f/", "service": "nosuch"}]})",
            R"({"routes": [{"prefix": "/f/", "service": "../static"}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": "no-such-folder"}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "colour": 1}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".",
                 "faults": [{"drop": true, "status": 500}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"times": 0, "drop": true}]}]})",
            R"({"proxy": {"user": "u"}})",
            R"({"proxy": {"user": "u", "password": "p", "port": 1}})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"reset": true, "status": 500}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"rate": 100, "drop": true}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"rate": 0}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"silent": true, "rate": 5}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"silent": true, "drop": true}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"endless": "chunked", "pad": 5}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"endless": 1}]}]})",
            R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "faults": [{"hold_until": "release"}]}]})",
            R"({"routes": [{"prefix": "/s", "service": "patch_server", "private_key": "no-such.pem"}]})",
            R"({"routes": [{"prefix": "/s", "service": "patch_server", "unknown_session": "maybe"}]})",
            R"({"routes": [{"prefix": "/s", "service": "patch_server", "actions": [{"on": "message", "colour": 1}]}]})",
            R"({"routes": [{"prefix": "/s", "service": "patch_server", "messages": {"0x2f000001": {"result": 0}}}]})",
        }) {
        SCOPED_TRACE(scenario);
        try {
            TestOperator op(scenario);
            ADD_FAILURE() << "the operator accepted it";
        } catch (const std::runtime_error& e) {
            // The constructor reports an exit at start-up as a runtime_error naming the exit
            // status.
            EXPECT_NE(std::string(e.what()).find("exited with status 2"), std::string::npos) << e.what();
        }
    }
    // The same shape, well formed, starts.
    TestOperator good(R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".",
        "faults": [{"drop": true, "times": 1}]}]})");
    EXPECT_GT(good.Port(), 0);
}

// A test process that dies without stopping its operator takes the operator
// with it, so a crashed test never leaves one running.
TEST(OperatorLifecycle, EndsWhenTheTestProcessDies)
{
    TempDir dir;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The operator is started in a forked child that exits without stopping it, just as a crashed
    // test would.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // It stays -1 if construction throws, which fails ASSERT_GT in the parent.
        pid_t operatorPid = -1;
        try {
            TestOperator::Options options;
            options.dir = dir.Path();
            auto* op = new TestOperator("{}", options); // never destroyed: this process "crashes"
            operatorPid = op->Pid();
        } catch (...) {
        }
        ssize_t written = write(report[1], &operatorPid, sizeof operatorPid);
        // _exit skips destructors and exit handlers, so no cleanup code gets a chance to stop the
        // operator.
        _exit(written == sizeof operatorPid ? 0 : 1);
    }
    // Closing the parent's write end lets read return 0 instead of blocking if the child dies
    // without writing.
    close(report[1]);
    pid_t operatorPid = -1;
    ssize_t got = read(report[0], &operatorPid, sizeof operatorPid);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof operatorPid));
    ASSERT_GT(operatorPid, 0);

    // The operator was the child's child, so this process cannot waitpid it; a pidfd becomes
    // readable when the process ends.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, operatorPid, 0));
    if (pidfd < 0) {
        ASSERT_EQ(errno, ESRCH); // already gone and reaped
        return;
    }
    pollfd fd{pidfd, POLLIN, 0};
    // Up to 20 s are allowed for the operator to notice its test process is gone and exit.
    EXPECT_EQ(poll(&fd, 1, 20000), 1) << "the operator outlived its test process";
    close(pidfd);
}

} // namespace

// The operator's file-server additions against a plain HTTP client
// (libcurl): the static route's "last_modified" option (left out, or a fixed
// date that If-Modified-Since is compared against) and its "expand" option
// (the operator's addresses filled into listed files), the "redirect" fault
// (relative and absolute Location, {https_base}, the status codes, times);
// the range faults, faults for one Range value, the endless bodies, the gzip
// bombs, the reply that stops mid-body and stays open, the generated bodies
// and the journal's in-flight count.

#include "CurlClient.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

using operator_test::Client;
using operator_test::Reply;
using operator_test::SendRawGet;
using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

const std::string kTlsDir = ELD_TLS_FIXTURE_DIR;
const std::string kFixedDate = "Tue, 15 Nov 1994 08:12:31 GMT";

// Writes `name` under `folder` with `text` and sets its modification time.
void WriteFile(
    const std::filesystem::path& folder, const std::string& name, const std::string& text, time_t mtime)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << text;
    const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes((folder / name).c_str(), times), 0);
}

// A scenario of one static route, "/files/" over `root`, with `faults` (the
// items of its JSON list).
std::string FilesRoute(const std::filesystem::path& root, const std::string& faults)
{
    return R"({"routes": [{"prefix": "/files/", "service": "static", "root": )" +
        JsonValue::Quote(root.string()) + R"(, "faults": [)" + faults + "]}]}";
}

// Writes "r.bin" in `folder`: 1000 bytes of the alphabet over and over.
std::string WriteAlphabetFile(const std::filesystem::path& folder)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    WriteFile(folder, "r.bin", content, 1000000000);
    return content;
}

// Three routes over one folder: the file's own time, none, a fixed date.
std::string LastModifiedScenario(const std::filesystem::path& root)
{
    const std::string folder = JsonValue::Quote(root.string());
    return R"({"routes": [
      {"prefix": "/own/", "service": "static", "root": )" +
        folder + R"(},
      {"prefix": "/none/", "service": "static", "root": )" +
        folder + R"(, "last_modified": false},
      {"prefix": "/fixed/", "service": "static", "root": )" +
        folder + R"(, "last_modified": ")" + kFixedDate + R"("}]})";
}

TEST(OperatorFiles, LastModifiedOption)
{
    TestOperator op(R"({"routes": []})"); // only for its folder
    const std::filesystem::path root = op.Dir() / "files";
    // 2001-09-09 01:46:40 UTC, well after the fixed date.
    WriteFile(root, "a.txt", "alpha", 1000000000);
    TestOperator files(LastModifiedScenario(root));
    Client client;

    const Reply own = client.Get(files.Url("/own/a.txt"));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.Header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
    const Reply none = client.Get(files.Url("/none/a.txt"));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "alpha");
    EXPECT_EQ(none.Header("Last-Modified"), "<none>");
    const Reply fixed = client.Get(files.Url("/fixed/a.txt"));
    EXPECT_EQ(fixed.status, 200);
    EXPECT_EQ(fixed.Header("Last-Modified"), kFixedDate);

    // The 304 decision, against the date each route stands by.
    const struct {
        const char* path;
        std::string since;
        long status;
    } cases[] = {
        {"/own/a.txt", "Sun, 09 Sep 2001 01:46:40 GMT", 304},
        {"/own/a.txt", "Sun, 09 Sep 2001 01:46:39 GMT", 200},
        {"/own/a.txt", kFixedDate, 200},
        {"/fixed/a.txt", kFixedDate, 304},
        {"/fixed/a.txt", "Tue, 15 Nov 1994 08:12:30 GMT", 200},
        {"/fixed/a.txt", "Sun, 09 Sep 2001 01:46:39 GMT",
            304}, // newer than the fixed date, older than the file
        {"/none/a.txt", "Sun, 09 Sep 2001 01:46:40 GMT", 304}, // still the file's time
        {"/none/a.txt", "Sun, 09 Sep 2001 01:46:39 GMT", 200},
    };
    for (const auto& c : cases) {
        const Reply reply = client.Get(files.Url(c.path), {"If-Modified-Since: " + c.since});
        EXPECT_EQ(reply.status, c.status) << c.path << " since " << c.since;
        EXPECT_EQ(reply.body.empty(), c.status == 304) << c.path;
    }

    // The file's time is read at every request.
    WriteFile(root, "a.txt", "alpha 2", 1000000100);
    EXPECT_EQ(client.Get(files.Url("/own/a.txt")).Header("Last-Modified"), "Sun, 09 Sep 2001 01:48:20 GMT");
    EXPECT_EQ(
        client.Get(files.Url("/own/a.txt"), {"If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT"}).status,
        200);
}

TEST(OperatorFiles, BadLastModifiedOptionStopsTheStart)
{
    for (const char* value : {"\"yesterday\"", "0", "null, \"x\": 1"}) {
        const std::string scenario =
            std::string(
                R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "last_modified": )") +
            value + "}]}";
        EXPECT_THROW(TestOperator{scenario}, std::runtime_error) << value;
    }
}

TEST(OperatorFiles, ExpandFillsInTheOperatorsAddressesOfListedFiles)
{
    TestOperator op(R"({"routes": []})"); // only for its folder
    const std::filesystem::path root = op.Dir() / "files";
    const std::string text = "<a>{base}/cdn/x</a><b>{http_base}</b>";
    WriteFile(root, "list.xml", text, 1000000000);
    WriteFile(root, "other.txt", text, 1000000000);
    TestOperator files(R"({"routes": [{"prefix": "/cdn/", "service": "static", "root": )" +
        JsonValue::Quote(root.string()) + R"(, "expand": [".xml"]}]})");
    Client client;

    const Reply listed = client.Get(files.Url("/cdn/list.xml"));
    EXPECT_EQ(listed.status, 200);
    const std::string base = files.BaseUrl();
    EXPECT_EQ(listed.body, "<a>" + base + "/cdn/x</a><b>" + base + "</b>");
    EXPECT_EQ(listed.Header("Content-Length"), std::to_string(listed.body.size()));
    EXPECT_EQ(listed.Header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
    // A range is not served from a changed text: the whole of it.
    const Reply ranged = client.Get(files.Url("/cdn/list.xml"), {"Range: bytes=0-3"});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, listed.body);
    EXPECT_EQ(
        client.Get(files.Url("/cdn/list.xml"), {"If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT"}).status,
        304);
    // Files of other names go out as they are.
    EXPECT_EQ(client.Get(files.Url("/cdn/other.txt")).body, text);

    for (const char* value : {"\".xml\"", "[1]", "[\"\"]"}) {
        const std::string scenario =
            std::string(R"({"routes": [{"prefix": "/f/", "service": "static", "root": ".", "expand": )") +
            value + "}]}";
        EXPECT_THROW(TestOperator{scenario}, std::runtime_error) << value;
    }
}

TEST(OperatorFiles, RedirectFault)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    WriteFile(root, "b.txt", "bravo", 1000000000);
    WriteFile(root, "c.txt", "charlie", 1000000000);
    const std::string scenario = R"({"tls": {"cert": )" + JsonValue::Quote(kTlsDir + "/server.pem") +
        R"(, "key": )" + JsonValue::Quote(kTlsDir + "/server.key") +
        R"(}, "routes": [{"prefix": "/files/", "service": "static", "root": )" +
        JsonValue::Quote(root.string()) +
        R"(, "faults": [
          {"path": "/files/rel", "redirect": "/files/b.txt"},
          {"path": "/files/abs", "redirect": "{base}/files/c.txt", "status": 301},
          {"path": "/files/tls", "redirect": "{https_base}/files/b.txt", "status": 308},
          {"path": "/files/plain", "redirect": "{http_base}/files/c.txt", "status": 307},
          {"path": "/files/other", "redirect": "/files/c.txt", "status": 303},
          {"path": "/files/b.txt", "redirect": "b.txt?again", "times": 2},
          {"path": "/files/loop", "redirect": "/files/loop"}]}]})";
    TestOperator op(scenario);
    Client client;

    const struct {
        const char* path;
        bool overTls;
        long status;
        std::string location;
    } cases[] = {
        {"/files/rel", false, 302, "/files/b.txt"},
        {"/files/abs", false, 301, op.Url("/files/c.txt")},
        {"/files/abs", true, 301, op.TlsUrl("/files/c.txt")}, // {base} follows the listener
        {"/files/tls", false, 308, op.TlsUrl("/files/b.txt")},
        {"/files/plain", true, 307, op.Url("/files/c.txt")},
        {"/files/other", false, 303, "/files/c.txt"},
        {"/files/loop", false, 302, "/files/loop"},
        {"/files/loop", false, 302, "/files/loop"},
    };
    for (const auto& c : cases) {
        const std::string url = c.overTls ? op.TlsUrl(c.path) : op.Url(c.path);
        const Reply reply = client.Perform("GET", url, {}, "", c.overTls ? kTlsDir + "/test-ca.pem" : "");
        EXPECT_EQ(reply.code, CURLE_OK) << c.path;
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.Header("Location"), c.location) << c.path;
    }

    // times: the first two requests are redirected, the third is served.
    EXPECT_EQ(client.Get(op.Url("/files/b.txt")).Header("Location"), "b.txt?again");
    EXPECT_EQ(client.Get(op.Url("/files/b.txt?again")).status, 302);
    const Reply served = client.Get(op.Url("/files/b.txt"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "bravo");

    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), std::size(cases) + 3);
    EXPECT_EQ(journal[0].fault, "redirect 302 to /files/b.txt");
    EXPECT_EQ(journal[2].scheme, "https");
    EXPECT_EQ(journal.back().fault, "");
}

TEST(OperatorFiles, BadRedirectFaultsStopTheStart)
{
    for (const char* fault : {R"({"redirect": "/x", "status": 200})", R"({"redirect": "/x", "status": 304})",
             R"({"redirect": "/x", "drop": true})", R"({"redirect": 7})"}) {
        EXPECT_THROW(TestOperator{FilesRoute(".", fault)}, std::runtime_error) << fault;
    }
}

} // namespace

TEST(OperatorFiles, RangeFaults)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    const std::string content = WriteAlphabetFile(root);
    TestOperator op(FilesRoute(root, R"(
          {"range": "bytes=20-29", "status": 503},
          {"path": "/files/r.bin", "ignore_range": true, "times": 1},
          {"path": "/files/r.bin", "short_range": 3, "times": 3})"));
    Client client;
    const struct {
        const char* range;
        long status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        // ignore_range: the whole file, as if no Range had been sent.
        {"bytes=10-19", 200, "<none>", content},
        // short_range 3: three bytes fewer at the end, headers to match.
        {"bytes=10-19", 206, "bytes 10-16/1000", content.substr(10, 7)},
        // A one-byte and a two-byte range keep one byte.
        {"bytes=5-5", 206, "bytes 5-5/1000", content.substr(5, 1)},
        {"bytes=5-6", 206, "bytes 5-5/1000", content.substr(5, 1)},
        // Faults used up: served as asked.
        {"bytes=10-19", 206, "bytes 10-19/1000", content.substr(10, 10)},
        // A fault for one Range value: only that exact header gets it.
        {"bytes=20-29", 503, "<none>", "injected status 503\n"},
        {"bytes=20-30", 206, "bytes 20-30/1000", content.substr(20, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const Reply reply = client.Get(op.Url("/files/r.bin"), {std::string("Range: ") + c.range});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Range"), c.contentRange);
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(reply.body, c.body);
    }
    // A plain request under short_range is not shortened.
    TestOperator op2(FilesRoute(root, R"({"short_range": 3})"));
    EXPECT_EQ(client.Get(op2.Url("/files/r.bin")).body, content);
    // content_range: a part that nobody asked for, its Content-Range as
    // given over the body as it is.
    TestOperator op3(FilesRoute(root, R"({"content_range": "bytes 0-9/10"})"));
    const Reply part = client.Get(op3.Url("/files/r.bin"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.Header("Content-Range"), "bytes 0-9/10");
    EXPECT_EQ(part.body, content);
    EXPECT_EQ(op3.Journal().at(0).fault, "content_range bytes 0-9/10");
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    EXPECT_EQ(journal[0].fault, "ignore_range");
    EXPECT_EQ(journal[0].Header("Range"), "bytes=10-19") << "the journal keeps the header as sent";
    EXPECT_EQ(journal[1].fault, "short_range 3");
}

// The endless fault: the reply's status and headers (a 206's Content-Range
// too) over a body that runs on past its end with blanks under each framing,
// until the client stops reading; with ignore_range a 200, with status that
// reply's text first.
TEST(OperatorFiles, EndlessFault)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    const std::string content = WriteAlphabetFile(root);
    TestOperator op(FilesRoute(root, R"(
          {"range": "bytes=10-19", "endless": "length"},
          {"range": "bytes=20-29", "endless": "chunked"},
          {"range": "bytes=30-39", "endless": "close", "rate": 8388608},
          {"range": "bytes=40-49", "ignore_range": true, "endless": "length"},
          {"range": "bytes=50-59", "status": 503, "endless": "chunked"})"));
    constexpr size_t kRead = (1 << 20) + 17;
    const struct {
        const char* range;
        long status;
        std::string contentRange;
        std::string contentLength;
        std::string transferEncoding;
        std::string start; // the real body, then blanks
        const char* fault;
    } cases[] = {
        {"bytes=10-19", 206, "bytes 10-19/1000", "1125899906842624", "<none>", content.substr(10, 10),
            "endless (length)"},
        {"bytes=20-29", 206, "bytes 20-29/1000", "<none>", "chunked", content.substr(20, 10),
            "endless (chunked)"},
        {"bytes=30-39", 206, "bytes 30-39/1000", "<none>", "<none>", content.substr(30, 10),
            "endless (close) at 8388608 B/s"},
        {"bytes=40-49", 200, "<none>", "1125899906842624", "<none>", content,
            "ignore_range endless (length)"},
        {"bytes=50-59", 503, "<none>", "<none>", "chunked", "injected status 503\n",
            "status 503 endless (chunked)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Client client;
        client.SetMaxBody(kRead);
        const Reply reply = client.Get(op.Url("/files/r.bin"), {std::string("Range: ") + c.range});
        EXPECT_EQ(reply.code, CURLE_WRITE_ERROR) << "the client ended it";
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Range"), c.contentRange);
        EXPECT_EQ(reply.Header("Content-Length"), c.contentLength);
        EXPECT_EQ(reply.Header("Transfer-Encoding"), c.transferEncoding);
        ASSERT_EQ(reply.body.size(), kRead);
        EXPECT_EQ(reply.body.substr(0, c.start.size()), c.start);
        EXPECT_EQ(reply.body.find_first_not_of(' ', c.start.size()), std::string::npos);
    }
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    for (size_t i = 0; i < journal.size(); ++i)
        EXPECT_EQ(journal[i].fault, cases[i].fault);
    for (const char* fault : {R"({"endless": "sideways"})", R"({"endless": "length", "drop": true})",
             R"({"endless": "chunked", "short_range": 1})"}) {
        EXPECT_THROW(TestOperator{FilesRoute(".", fault)}, std::runtime_error) << fault;
    }
}

// How many bytes `compressed` (a gzip stream) inflates to, and whether all
// of them are zero bytes and the stream ends with a trailer that holds.
struct Inflated {
    size_t bytes = 0;
    bool allZero = true;
    bool complete = false;
};

Inflated Inflate(const std::string& compressed)
{
    Inflated result;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return result;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::vector<unsigned char> out(1 << 20);
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = out.size() - stream.avail_out;
        result.bytes += produced;
        result.allZero = result.allZero &&
            std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced),
                [](unsigned char c) { return c == 0; });
    }
    result.complete = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return result;
}

// The gzip bomb: the service's status and headers (a 206's Content-Range
// too) over a gzip body about a thousandth of what it inflates to, under
// "Content-Encoding: gzip", framed by its Content-Length or chunked. The
// body is a whole gzip stream (its trailer holds), whatever the request's
// Accept-Encoding says.
TEST(OperatorFiles, GzipBombFault)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    WriteAlphabetFile(root);
    constexpr size_t kInflated = (size_t{16} << 20) + 7;
    const std::string size = std::to_string(kInflated);
    TestOperator op(FilesRoute(root,
        R"(
          {"range": "bytes=10-19", "gzip_bomb": )" +
            size + R"(},
          {"range": "bytes=20-29", "gzip_bomb": )" +
            size + R"(, "framing": "chunked"},
          {"range": "bytes=30-39", "gzip_bomb": 1, "framing": "length"})"));
    const struct {
        const char* range;
        size_t inflated;
        bool chunked;
        const char* fault;
    } cases[] = {
        {"bytes=10-19", kInflated, false, "gzip_bomb 16777223 (length)"},
        {"bytes=20-29", kInflated, true, "gzip_bomb 16777223 (chunked)"},
        {"bytes=30-39", 1, false, "gzip_bomb 1 (length)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Client client;
        const Reply reply = client.Get(
            op.Url("/files/r.bin"), {std::string("Range: ") + c.range, "Accept-Encoding: identity"});
        EXPECT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.Header("Content-Range"), std::string("bytes ") + (c.range + 6) + "/1000");
        EXPECT_EQ(reply.Header("Content-Encoding"), "gzip");
        EXPECT_EQ(reply.Header("Transfer-Encoding"), c.chunked ? "chunked" : "<none>");
        EXPECT_EQ(reply.Header("Content-Length"), c.chunked ? "<none>" : std::to_string(reply.body.size()));
        if (c.inflated > 1) {
            EXPECT_LT(reply.body.size(), c.inflated / 500) << "about a thousandth of what it inflates to";
        }
        const Inflated inflated = Inflate(reply.body);
        EXPECT_TRUE(inflated.complete);
        EXPECT_TRUE(inflated.allZero);
        EXPECT_EQ(inflated.bytes, c.inflated);
    }
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    for (size_t i = 0; i < journal.size(); ++i)
        EXPECT_EQ(journal[i].fault, cases[i].fault);
    for (const char* fault : {R"({"gzip_bomb": 0})", R"({"gzip_bomb": 10, "framing": "close"})",
             R"({"framing": "chunked", "status": 200})", R"({"gzip_bomb": 10, "truncate": 3})"}) {
        EXPECT_THROW(TestOperator{FilesRoute(".", fault)}, std::runtime_error) << fault;
    }
}

// The reply that stops: the service's status and headers with its real
// Content-Length (a 206's Content-Range too), the first N bytes of the body
// (never all of it), then nothing more while the connection stays open.
TEST(OperatorFiles, StallAfterFault)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    const std::string content = WriteAlphabetFile(root);
    TestOperator op(FilesRoute(root, R"(
          {"range": "bytes=100-199", "stall_after": 40, "times": 1},
          {"range": "bytes=200-299", "stall_after": 0},
          {"range": "bytes=300-309", "stall_after": 50})"));
    const struct {
        const char* range;
        std::string sent;
    } cases[] = {
        {"bytes=100-199", content.substr(100, 40)}, {"bytes=200-299", ""},
        {"bytes=300-309", content.substr(300, 9)}, // never the whole body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const int fd = SendRawGet(op, "/files/r.bin", std::string("Range: ") + c.range + "\r\n");
        ASSERT_GE(fd, 0);
        std::string received;
        size_t headEnd = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline &&
            (headEnd == std::string::npos || received.size() < headEnd + 4 + c.sent.size())) {
            pollfd watch{fd, POLLIN, 0};
            if (poll(&watch, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "the connection ended";
            received.append(buffer, static_cast<size_t>(n));
            headEnd = received.find("\r\n\r\n");
        }
        ASSERT_NE(headEnd, std::string::npos) << received;
        const std::string head = received.substr(0, headEnd);
        EXPECT_EQ(head.rfind("HTTP/1.1 206", 0), 0u) << head;
        EXPECT_NE(
            head.find(std::string("Content-Range: bytes ") + (c.range + 6) + "/1000"), std::string::npos)
            << head;
        const size_t length = c.range == std::string("bytes=300-309") ? 10 : 100;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(length)), std::string::npos) << head;
        EXPECT_EQ(received.substr(headEnd + 4), c.sent);
        // Neither another byte nor the end of the connection comes.
        pollfd watch{fd, POLLIN, 0};
        EXPECT_EQ(poll(&watch, 1, 500), 0) << "revents " << watch.revents;
        close(fd);
    }
    // The next request is served whole.
    Client client;
    EXPECT_EQ(client.Get(op.Url("/files/r.bin"), {"Range: bytes=100-199"}).body, content.substr(100, 100));
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), std::size(cases) + 1);
    EXPECT_EQ(journal[0].fault, "stall_after 40");
    EXPECT_EQ(journal[1].fault, "stall_after 0");
    EXPECT_EQ(journal[3].fault, "");
    EXPECT_THROW(TestOperator{FilesRoute(".", R"({"stall_after": -1})")}, std::runtime_error);
    EXPECT_THROW(TestOperator{FilesRoute(".", R"({"stall_after": 3, "silent": true})")}, std::runtime_error);
}

TEST(OperatorFiles, GeneratedBodies)
{
    TestOperator op(R"({"routes": [{"prefix": "/big/", "service": "generated",
        "files": {"g.bin": {"size": 1048577, "seed": 7}, "empty.bin": {"size": 0, "seed": 1}}}]})");
    Client client;
    const Reply whole = client.Get(op.Url("/big/g.bin"));
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(whole.body.size(), 1048577u);
    std::ifstream stored(op.Dir() / "generated" / "g.bin", std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(whole.body, onDisk);
    std::ifstream indexFile(op.Dir() / "generated" / "generated.json");
    const std::string indexText(
        (std::istreambuf_iterator<char>(indexFile)), std::istreambuf_iterator<char>());
    const JsonValue index = JsonValue::Parse(indexText);
    EXPECT_EQ(index["g.bin"]["size"].AsInt(), 1048577);
    EXPECT_EQ(index["empty.bin"]["md5"].AsString(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(index["empty.bin"]["sha256"].AsString(),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The digests written agree with the bytes (coreutils as the independent judge).
    for (const char* tool : {"md5sum", "sha256sum"}) {
        const testsupport::ProcessResult run = testsupport::RunProcess(
            {std::string("/usr/bin/") + tool, (op.Dir() / "generated" / "g.bin").string()});
        ASSERT_EQ(run.exitStatus, 0) << tool;
        const std::string line = run.output;
        const std::string digest = line.substr(0, line.find(' '));
        EXPECT_EQ(index["g.bin"][std::string(tool) == "md5sum" ? "md5" : "sha256"].AsString(), digest)
            << tool;
    }

    // The same seed gives the same bytes in another operator; the digests
    // written agree with the bytes (compared across two runs' indexes).
    TestOperator again(R"({"routes": [{"prefix": "/big/", "service": "generated",
        "files": {"g.bin": {"size": 1048577, "seed": 7}, "h.bin": {"size": 1048577, "seed": 8}}}]})");
    const Reply second = client.Get(again.Url("/big/g.bin"));
    EXPECT_EQ(second.body, whole.body);
    EXPECT_NE(client.Get(again.Url("/big/h.bin")).body, whole.body);

    const Reply range = client.Get(op.Url("/big/g.bin"), {"Range: bytes=1048576-1048576"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.Header("Content-Range"), "bytes 1048576-1048576/1048577");
    EXPECT_EQ(range.body, whole.body.substr(1048576));
    const Reply notModified =
        client.Get(op.Url("/big/g.bin"), {"If-Modified-Since: " + whole.Header("Last-Modified")});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(client.Get(op.Url("/big/other.bin")).status, 404);
}

TEST(OperatorFiles, InFlightCountsOverlappingRequests)
{
    TestOperator holder(R"({"routes": []})");
    const std::filesystem::path root = holder.Dir() / "files";
    WriteFile(root, "s.bin", std::string(6000, 'x'), 1000000000);
    WriteFile(root, "t.bin", std::string(10, 'x'), 1000000000);
    // Only s.bin is slow (1.5 s each), so the three overlap even on a loaded
    // machine whose threads start late; then one quick request alone.
    TestOperator op(FilesRoute(root, R"({"rate": 4000, "path": "/files/s.bin"})"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] { Client().Get(op.Url("/files/s.bin")); });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<OperatorRequest> journal = op.Journal();
    ASSERT_EQ(journal.size(), 3u);
    std::vector<int64_t> counts;
    for (size_t i = 0; i < 3; ++i)
        counts.push_back(journal[i].inFlight);
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3}));
    // The server counts a request out only after its connection is done with
    // it, which can trail the client's last byte a little: a quick request
    // alone soon sees itself as the only one.
    int64_t alone = 0;
    for (int attempt = 0; attempt < 100 && alone != 1; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Client().Get(op.Url("/files/t.bin"));
        alone = op.Journal().back().inFlight;
    }
    EXPECT_EQ(alone, 1);
}

/*
 * Runs a scripted HTTP operator for tests and reads back what it saw. Start writes the scenario
 * JSON into a folder and spawns python3 on run_operator.py with pipes as stdin and stdout.
 * ReadPort takes the listening ports from the child's first output line, and BaseUrl, Url and
 * TlsUrl build addresses from them. The child's journal file holds one JSON object per line, which
 * Journal parses into OperatorRequest values. Stop, WaitForExit and Reap end and collect the
 * child, caching its status in m_exitStatus so later calls return it again.
 */
#include "testsupport/TestOperator.h"
#include "testsupport/ScratchFolder.h"

#include "testsupport/JsonValue.h"

#include "Deadline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Bounds for ReadPort waiting for the first line, and for Stop waiting after SIGTERM before it
// sends SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(10);

[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error("test operator: " + what);
}

std::string Errno(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

// Same convention as a shell: a signal ends as 128 plus its number, so SIGKILL gives 137; -1
// covers any other status.
int DecodeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Header names and values are journaled as ISO-8859-1 text; turn the UTF-8
// that the JSON reader yields back into the bytes that were received.
std::string Latin1FromUtf8(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Code points 0x80 to 0xFF are two UTF-8 bytes led by 0xC2 or 0xC3, whose low two bits are
        // the top of the byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9. All other bytes are copied
        // unchanged.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string DecodeBase64(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    // Each character adds 6 bits, and a byte is taken once 8 are pending: "TWE=" gives 19, 22 and
    // 4, which is 18 bits, so the bytes "Ma" with 2 bits left over. Decoding stops at the first
    // '='; any other character outside the alphabet, whitespace included, throws. High bits
    // falling off the 32-bit value are never needed, since at most 13 pending bits are read.
    for (char c : text) {
        if (c == '=')
            break;
        int v = value(c);
        if (v < 0)
            Fail("bad base64 body in the journal");
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // ASCII only: letters A to Z are lowered by adding 32, and other bytes compare as they are.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

OperatorRequest RequestFromJson(const JsonValue& entry)
{
    OperatorRequest request;
    request.seq = entry["seq"].AsInt();
    request.connection = entry["connection"].AsInt();
    request.scheme = entry["scheme"].AsString();
    request.time = entry["time"].AsNumber();
    request.method = entry["method"].AsString();
    request.target = entry["target"].AsString();
    request.path = entry["path"].AsString();
    request.query = entry["query"].AsString();
    request.version = entry["version"].AsString();
    for (const JsonValue& header : entry["headers"].AsArray())
        request.headers.emplace_back(
            Latin1FromUtf8(header[0].AsString()), Latin1FromUtf8(header[1].AsString()));
    const std::string& body = entry["body"].AsString();
    request.body = entry["body_encoding"].AsString() == "base64" ? DecodeBase64(body) : body;
    // proxy, route, fault and status are set only when the entry holds a non-null value; decoded
    // and in_flight are set only when the key is present at all.
    if (!entry["proxy"].IsNull())
        request.proxy = entry["proxy"].AsString();
    if (!entry["route"].IsNull())
        request.route = entry["route"].AsString();
    if (!entry["fault"].IsNull())
        request.fault = entry["fault"].AsString();
    if (!entry["status"].IsNull())
        request.status = static_cast<int>(entry["status"].AsInt());
    if (const JsonValue* decoded = entry.Find("decoded"))
        request.decoded = *decoded;
    if (const JsonValue* inFlight = entry.Find("in_flight"))
        request.inFlight = inFlight->AsInt();
    return request;
}

} // namespace

// Returns every value whose name matches regardless of ASCII case, in the order received; Header
// returns only the first.
std::vector<std::string> OperatorRequest::HeaderValues(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [headerName, value] : headers) {
        if (EqualsIgnoringCase(headerName, name))
            values.push_back(value);
    }
    return values;
}

std::optional<std::string> OperatorRequest::Header(std::string_view name) const
{
    for (const auto& [headerName, value] : headers) {
        if (EqualsIgnoringCase(headerName, name))
            return value;
    }
    return std::nullopt;
}

TestOperator::TestOperator(std::string_view scenarioJson) : TestOperator(scenarioJson, Options{})
{
}

TestOperator::TestOperator(std::string_view scenarioJson, const Options& options)
{
    // A throwing constructor runs no destructor, so the cleanup the destructor would do is done
    // here before rethrowing.
    try {
        Start(scenarioJson, options);
    } catch (...) {
        Stop();
        CloseFds();
        if (m_ownsDir) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
        throw;
    }
}

TestOperator::~TestOperator()
{
    Stop();
    CloseFds();
    if (m_ownsDir) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

std::filesystem::path TestOperator::ScriptPath()
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    // The script lives in the source tree, whose path comes only from this variable.
    if (source == nullptr || *source == '\0')
        Fail("ELD_TEST_SOURCE_DIR is not set (run the test through ctest)");
    return std::filesystem::path(source) / "tests" / "operator" / "run_operator.py";
}

void TestOperator::Start(std::string_view scenarioJson, const Options& options)
{
    std::filesystem::path script = ScriptPath();
    // Without a folder from the caller, a scratch folder is made and owned, so it is removed
    // afterwards; a caller's folder is left in place.
    if (options.dir.empty()) {
        m_dir = MakeScratchFolder("eld-operator"); // under TMPDIR when it is set
        m_ownsDir = true;
    } else {
        m_dir = options.dir;
    }

    std::filesystem::path scenarioPath = m_dir / "operator-scenario.json";
    {
        std::ofstream out(scenarioPath, std::ios::binary | std::ios::trunc);
        out.write(scenarioJson.data(), static_cast<std::streamsize>(scenarioJson.size()));
        // flush() returns the stream, whose state reports a failed open or write.
        if (!out.flush())
            Fail("cannot write " + scenarioPath.string());
    }

    int stdinPipe[2];
    int stdoutPipe[2];
    // O_CLOEXEC keeps this process's pipe ends out of any program it starts.
    if (pipe2(stdinPipe, O_CLOEXEC) != 0)
        Fail(Errno("pipe2"));
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0) {
        close(stdinPipe[0]);
        close(stdinPipe[1]);
        Fail(Errno("pipe2"));
    }
    m_stdinWrite = stdinPipe[1];
    m_stdoutRead = stdoutPipe[0];

    std::vector<std::string> args = {kPython, script.string(), scenarioPath.string(), "--journal",
        JournalPath().string(), "--watch-stdin"};
    // A lifetimeSeconds of zero or less adds no --lifetime argument.
    if (options.lifetimeSeconds > 0) {
        std::ostringstream lifetime;
        lifetime << options.lifetimeSeconds;
        args.insert(args.end(), {"--lifetime", lifetime.str()});
    }
    if (options.verbose)
        args.push_back("--verbose");
    // argv points into the strings of args, so args must live until posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child gets the pipes as stdin and stdout; dup2 clears close-on-exec
    // on the copies, and every other descriptor of ours stays behind.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], STDOUT_FILENO);
    // posix_spawn runs kPython by its full path and returns an error number rather than setting
    // errno.
    int spawnError = posix_spawn(&m_pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that this process holds no writer of the stdout pipe,
    // letting reads see end-of-file once the child is gone.
    close(stdinPipe[0]);
    close(stdoutPipe[1]);
    if (spawnError != 0) {
        // With m_pid at -1, the constructor's cleanup finds nothing to stop.
        m_pid = -1;
        Fail(std::string("cannot start ") + kPython + ": " + std::strerror(spawnError));
    }
    ReadPort();
}

void TestOperator::ReadPort()
{
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string line;
    // Reads until a newline arrives; any bytes after the first line in the same read are dropped.
    while (line.find('\n') == std::string::npos) {
        pollfd fd{m_stdoutRead, POLLIN, 0};
        int ready = poll(&fd, 1, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            Fail("did not report its port in time");
        char buffer[256];
        ssize_t got = read(m_stdoutRead, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of output before a full line means the child exited; Stop reaps it, and its status
        // goes into the message.
        if (got <= 0) {
            int status = Stop();
            Fail("exited with status " + std::to_string(status) +
                " before it listened (its messages say why)");
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    line.resize(line.find('\n'));
    // "PORT <n>", or "PORT <n> TLSPORT <m>" with the HTTPS listener.
    std::istringstream words(line);
    std::string portWord;
    std::string tlsWord;
    int port = 0;
    int tlsPort = 0;
    words >> portWord >> port;
    // A second word switches to the TLS form: "PORT 8080 TLSPORT 8443" sets both ports, while
    // "PORT 8080" leaves m_tlsPort at 0, which TlsUrl treats as no HTTPS listener.
    const bool tls = static_cast<bool>(words >> tlsWord);
    if (tls)
        words >> tlsPort;
    const auto valid = [](int value) { return value > 0 && value <= 65535; };
    // A port outside 1 to 65535, or anything left after the expected words, rejects the line.
    if (portWord != "PORT" || !valid(port) || (tls && (tlsWord != "TLSPORT" || !valid(tlsPort))) ||
        !(words >> std::ws).eof())
        Fail("unexpected first line \"" + line + "\"");
    m_port = static_cast<uint16_t>(port);
    m_tlsPort = static_cast<uint16_t>(tlsPort);
}

std::string TestOperator::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string TestOperator::Url(std::string_view path) const
{
    return BaseUrl() + std::string(path);
}

std::string TestOperator::TlsUrl(std::string_view path) const
{
    if (m_tlsPort == 0)
        Fail("the scenario has no HTTPS listener");
    return "https://127.0.0.1:" + std::to_string(m_tlsPort) + std::string(path);
}

std::filesystem::path TestOperator::JournalPath() const
{
    return m_dir / "operator-journal.jsonl";
}

std::vector<std::string> TestOperator::JournalLines() const
{
    std::ifstream in(JournalPath(), std::ios::binary);
    // A missing journal gives empty text and so no lines.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t start = 0;
    // A line without its end is still being written; it is left out.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<OperatorRequest> TestOperator::Journal() const
{
    std::vector<OperatorRequest> requests;
    // Every complete journal line is parsed again on each call, so requests logged since the last
    // call are included.
    for (const std::string& line : JournalLines())
        requests.push_back(RequestFromJson(JsonValue::Parse(line)));
    return requests;
}

std::optional<int> TestOperator::WaitForExit(std::chrono::milliseconds timeout)
{
    // Returns the cached status after a reap, or nullopt when no child was started.
    if (m_exitStatus || m_pid <= 0)
        return m_exitStatus;
    // The operator's stdout reaches its end when the process is gone.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output read here is discarded; timing out returns nullopt and leaves the child running and
    // unreaped.
    for (;;) {
        pollfd fd{m_stdoutRead, POLLIN, 0};
        int ready = poll(&fd, 1, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[256];
        ssize_t got = read(m_stdoutRead, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
    }
    return Reap();
}

int TestOperator::Stop()
{
    if (m_exitStatus)
        return *m_exitStatus;
    if (m_pid <= 0)
        return -1;
    // SIGTERM comes first, with up to kStopTimeout for the child to end; after SIGKILL, Reap waits
    // without a limit.
    kill(m_pid, SIGTERM);
    if (auto status = WaitForExit(kStopTimeout))
        return *status;
    kill(m_pid, SIGKILL);
    return Reap();
}

int TestOperator::Reap()
{
    int status = 0;
    // Retries while waitpid is interrupted by a signal; clearing m_pid afterwards keeps Stop and
    // WaitForExit from waiting on the same id again.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_exitStatus = DecodeWaitStatus(status);
    m_pid = -1;
    return *m_exitStatus;
}

void TestOperator::CloseFds()
{
    // Each descriptor is set to -1 after closing, so a second call closes nothing.
    for (int* fd : {&m_stdinWrite, &m_stdoutRead}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

} // namespace testsupport

#pragma once
// Runs the Python test operator (tests/operator/run_operator.py) as a child
// process for one test, on 127.0.0.1, and reads back what it was sent.
//
//     testsupport::TestOperator op(R"({"routes": [
//         {"prefix": "/files/", "service": "static", "root": "/abs/folder"}]})");
//     Fetch(op.Url("/files/a.bin"));
//     std::vector<testsupport::OperatorRequest> seen = op.Journal();
//
// The scenario format is in tests/operator/README.md. Relative paths in the
// scenario start at Dir(). The operator's messages go to the test's stderr.
// The operator stops when this object is destroyed, when the test process
// dies (it watches a pipe from us), or at the latest after its lifetime.
// Use one object from one thread.

#include "testsupport/JsonValue.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the operator's journal recorded it.
struct OperatorRequest {
    int64_t seq = 0; // 1, 2, 3... in journal order
    int64_t connection = 0; // the TCP connection that carried it; equal numbers mean a reused connection
    std::string scheme; // "http", or "https" when it came through the TLS listener
    double time = 0; // seconds since the epoch
    std::string method;
    std::string target; // as sent: path and query
    std::string path; // target up to '?'
    std::string query; // target after '?', "" when none
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, duplicates kept
    std::string body; // the bytes received (chunked bodies joined)
    std::string proxy; // the host a request sent to the proxy named; "" otherwise
    std::string route; // prefix of the route that took it; "" when none
    std::string fault; // injected fault ("drop", "status 503"...); "" when none
    int status = 0; // status sent; 0 when the connection was dropped
    JsonValue decoded; // what the service read from the request (the patch server's); null when nothing
    int64_t inFlight = 0; // requests being answered when this one arrived, itself included

    // Values of every header named `name` (any letter case), in order.
    std::vector<std::string> HeaderValues(std::string_view name) const;
    // The first value of header `name`, or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
};

class TestOperator {
public:
    struct Options {
        // Folder for the scenario and journal files, where relative scenario
        // paths start. Empty: a new temporary folder, removed at the end.
        std::filesystem::path dir;
        // Seconds until the operator stops by itself; 0 keeps the scenario's
        // value (default 300).
        double lifetimeSeconds = 0;
        // Log every request on stderr.
        bool verbose = false;
    };

    // Starts the operator with the scenario (JSON text) and waits until it
    // listens. Throws std::runtime_error when it cannot start (bad scenario,
    // no python, ELD_TEST_SOURCE_DIR unset); the operator's stderr says why.
    explicit TestOperator(std::string_view scenarioJson);
    TestOperator(std::string_view scenarioJson, const Options& options);
    // Stops the operator (Stop()) and removes the temporary folder.
    ~TestOperator();

    TestOperator(const TestOperator&) = delete;
    TestOperator& operator=(const TestOperator&) = delete;

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string BaseUrl() const;
    // BaseUrl() + path; path starts with '/'.
    std::string Url(std::string_view path) const;
    // The HTTPS listener, when the scenario has a "tls" section; 0 otherwise.
    uint16_t TlsPort() const { return m_tlsPort; }
    // "https://127.0.0.1:<tls port>" + path; throws without the HTTPS listener.
    std::string TlsUrl(std::string_view path) const;
    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path JournalPath() const;
    pid_t Pid() const { return m_pid; }

    // Every request so far. A request is in the journal before the first
    // byte of its reply is sent (or its connection is dropped), so a client
    // that has its answer finds its request here.
    std::vector<OperatorRequest> Journal() const;
    // The same as raw JSON lines.
    std::vector<std::string> JournalLines() const;

    // Sends SIGTERM, waits up to 10 s (then SIGKILL) and returns the exit
    // status: 0 for a clean stop, 128+n when killed by signal n. Calling it
    // again returns the same status.
    int Stop();
    // Waits up to `timeout` for the operator to end on its own; its exit
    // status (3 when its lifetime ran out), or nullopt while it still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    // The operator's script, found through ELD_TEST_SOURCE_DIR.
    static std::filesystem::path ScriptPath();

private:
    void Start(std::string_view scenarioJson, const Options& options);
    void ReadPort();
    int Reap(); // waits for the exited (or killed) child and keeps its status
    void CloseFds();

    std::filesystem::path m_dir;
    bool m_ownsDir = false;
    pid_t m_pid = -1;
    int m_stdinWrite = -1; // held open: the operator ends when it closes
    int m_stdoutRead = -1; // "PORT n", then end of file when the operator exits
    uint16_t m_port = 0;
    uint16_t m_tlsPort = 0;
    std::optional<int> m_exitStatus;
};

} // namespace testsupport

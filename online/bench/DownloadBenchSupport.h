#pragma once
// What the download benchmarks share (online/bench/HttpBench.cpp and
// fettle/bench/PatchBench.cpp): their working folder and sizes from the
// environment, the seeded bytes they serve, the test operator serving a
// folder on loopback, and one download of a served file by CHttpClient and by
// the curl program.

#include "online/CHttpClient.h"

#include "testsupport/TestOperator.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace benchsupport {

// The environment's whole number `name`; `fallback` when unset or empty.
uint64_t EnvNumber(const char* name, uint64_t fallback);

// The environment's folder `name` (`fallback` when unset or empty),
// created with its parents.
std::filesystem::path WorkFolder(const char* name, const char* fallback);

// `size` bytes of the linear congruential sequence started at `seed`: the
// served files' and the plaintexts' bytes.
std::string SeededBytes(uint64_t size, uint32_t seed);
// The same bytes written to `path` in 1 MiB pieces, for files too large to
// hold in memory.
void WriteSeededFile(const std::filesystem::path& path, uint64_t size, uint32_t seed);

// The test operator serving the files below `root` statically at `prefix`
// ("/" or "/files/", say), with the route's fault list `faults` (JSON).
std::unique_ptr<testsupport::TestOperator> ServeFolder(
    const std::filesystem::path& root, const std::string& prefix, const std::string& faults = "[]");

// A sink that records the download's end; OnProgress is the subclass's.
class DownloadSink : public IHttpRequestSink {
public:
    void OnStart(const char16_t*) override { }
    void OnProgressOf(uint32_t, uint32_t) override { }
    void OnProgress(uint32_t) override { }
    void OnError(HRESULT) override { }
    void OnComplete(HRESULT hr, const CBuffer*) override
    {
        result = hr;
        done = true;
    }
    HRESULT result = S_OK;
    bool done = false;
};

enum class DownloadOutcome {
    NotStarted,
    Failed,
    Done
};

// Downloads `url` into `target` (truncated) with a new CHttpClient that
// `configure` sets up, pumping it until it completes or fails. Done when
// `sink` saw the completion with S_OK.
DownloadOutcome ClientDownload(const std::string& url, const std::filesystem::path& target,
    DownloadSink& sink, const std::function<void(CHttpClient&)>& configure);

// The curl program's path and whether it is there.
inline constexpr const char* kCurlPath = "/usr/bin/curl";
bool CurlAvailable();
// Downloads `url` into `target` with the curl program (no proxy, failing on
// an HTTP error, at most ten minutes); true when curl ended with 0.
bool CurlDownload(const std::string& url, const std::filesystem::path& target);

// --- peers as processes of their own -----------------------------------------

// Registers "<group>/<client>/run<n>" for n = 1..runs, run by run with the
// clients in turn (ABAB..., never the runs of one client in a block), so that
// a change of load meets every client alike: one iteration each, timed by the
// body (manual time), shown in milliseconds.
void RegisterAlternated(const std::string& group, const std::vector<std::string>& clients, uint64_t runs,
    const std::function<void(benchmark::State&, const std::string& client)>& body);

// The cores the compared programs run on: the environment's list `name`
// ("6,7" or "2-3"), else the last two cores this process may use (all of
// them on a machine with two or fewer).
cpu_set_t ClientCores(const char* name);
// "6,7": the cores of `set`.
std::string CoreList(const cpu_set_t& set);
// Keeps process `pid` (a server the programs talk to) off `cores` when other
// cores are left.
void MoveAside(pid_t pid, const cpu_set_t& cores);

struct Measured {
    bool ok = false; // started and ended with 0
    double seconds = 0; // wall clock from the start to the end
    double cpuSeconds = 0; // user + system time of the process (wait4)
};
// Runs `argv` (no shell) to its end on `cores`, in `folder` when not empty,
// its standard output into `output` when not empty.
Measured RunMeasured(const std::vector<std::string>& argv, const cpu_set_t& cores,
    const std::string& folder = std::string(), const std::string& output = std::string());
// Runs the programs one after the other, summing their times; not ok as soon
// as one fails.
Measured RunMeasuredInTurn(const std::vector<std::vector<std::string>>& programs, const cpu_set_t& cores);

// The median of `values` (0 when empty).
double Median(std::vector<double> values);

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// shows them.
std::string LoadAverage();

} // namespace benchsupport

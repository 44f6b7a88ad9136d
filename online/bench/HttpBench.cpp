// CHttpClient beside the curl program: both download the same seeded file
// from the test operator on loopback into a file, one after the other, and
// the program ends with their throughput ratio. Every download is checked:
// its length after each iteration, its bytes (a digest) after each run.
//
// Then the rate limit: CHttpClient limited to HTTPBENCH_LIMIT bytes a second
// (default 4 MiB/s, this program again with "--limited", pumped with
// UseTime and Wait(100) as the patch client pumps it) beside
// `curl --limit-rate`, each as its own process on the same pinned cores
// (HTTPBENCH_CORES, default the last two), alternated run by run
// (HTTPBENCH_LIMITED_RUNS, default 2) over a file of HTTPBENCH_LIMITED_MIB
// (default 40, ten seconds at the default limit): the rate each reached
// against the limit and its CPU seconds per ten seconds of download.
//
// Environment: HTTPBENCH_MIB (file size in MiB, default 200), HTTPBENCH_DIR
// (where the file and the downloads go, default /tmp/httpbench),
// HTTPBENCH_RATE (bytes per second the operator sends at; default no cap).
// Method and figures: docs/http-benchmarks.md.

#include "DownloadBenchSupport.h"

#include "online/CHttpClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Setup {
    std::filesystem::path dir;
    std::filesystem::path source; // the served file
    uint64_t size = 0;
    uint64_t digest = 0;
    std::unique_ptr<testsupport::TestOperator> op;
    std::string url;
};

Setup* g_setup = nullptr;
bool g_failed = false;

// FNV-1a over the file's bytes, read in large pieces.
uint64_t FileDigest(const std::filesystem::path& path)
{
    uint64_t hash = 1469598103934665603ull;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            hash = (hash ^ static_cast<uint8_t>(piece[i])) * 1099511628211ull;
    }
    return hash;
}

// After a run: the last download must hold exactly the served bytes.
void CheckDownload(benchmark::State& state, const std::filesystem::path& target)
{
    std::error_code error;
    if (std::filesystem::file_size(target, error) != g_setup->size || FileDigest(target) != g_setup->digest) {
        g_failed = true;
        state.SkipWithError("the download differs from the served file");
    }
}

// Counts the body's deliveries (one OnProgress each) and the largest.
class Sink final : public benchsupport::DownloadSink {
public:
    void OnProgress(uint32_t received) override
    {
        ++deliveries;
        largest = std::max(largest, received - last);
        last = received;
    }
    uint64_t deliveries = 0;
    uint32_t largest = 0;
    uint32_t last = 0;
};

void BM_CHttpClientToFile(benchmark::State& state)
{
    const std::filesystem::path target = g_setup->dir / "client.out";
    uint64_t deliveries = 0;
    uint32_t largest = 0;
    for (auto _ : state) {
        Sink sink;
        const benchsupport::DownloadOutcome outcome =
            benchsupport::ClientDownload(g_setup->url, target, sink, [](CHttpClient& client) {
                client.SetProxy(CHttpClient::kProxyNone, CoreWString(), CoreWString());
            });
        if (outcome == benchsupport::DownloadOutcome::NotStarted) {
            state.SkipWithError("the download did not start");
            g_failed = true;
            break;
        }
        if (outcome != benchsupport::DownloadOutcome::Done ||
            std::filesystem::file_size(target) != g_setup->size) {
            state.SkipWithError("the download failed");
            g_failed = true;
            break;
        }
        deliveries += sink.deliveries;
        largest = std::max(largest, sink.largest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->size));
    // The sink's calls per download and the largest piece one brought.
    state.counters["deliveries"] =
        benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kAvgIterations);
    state.counters["largest_piece"] = static_cast<double>(largest);
    CheckDownload(state, target);
}

void BM_CurlToFile(benchmark::State& state)
{
    const std::filesystem::path target = g_setup->dir / "curl.out";
    if (!benchsupport::CurlAvailable()) {
        state.SkipWithError("/usr/bin/curl is missing (Debian package curl)");
        g_failed = true;
        return;
    }
    for (auto _ : state) {
        if (!benchsupport::CurlDownload(g_setup->url, target) ||
            std::filesystem::file_size(target) != g_setup->size) {
            state.SkipWithError("curl failed");
            g_failed = true;
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->size));
    CheckDownload(state, target);
}

BENCHMARK(BM_CHttpClientToFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToFile)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- the rate limit, each side a process of its own ---------------------------

struct Limited {
    std::filesystem::path source;
    std::string url;
    uint64_t size = 0;
    uint64_t digest = 0;
    uint32_t limit = 0;
    cpu_set_t cores{};
    std::string self;
};
Limited* g_limited = nullptr;

struct LimitedRun {
    double rate = 0; // bytes a second over the whole run
    double cpuPerTenSeconds = 0;
};
std::map<std::string, std::vector<LimitedRun>> g_limitedRuns;

void BM_Limited(benchmark::State& state, const std::string& client)
{
    const Limited& limited = *g_limited;
    const std::filesystem::path target = g_setup->dir / (client + ".limited");
    for (auto _ : state) {
        std::filesystem::remove(target);
        const benchsupport::Measured run = client == "CHttpClient"
            ? benchsupport::RunMeasured(
                  {limited.self, "--limited", limited.url, target.string(), std::to_string(limited.limit)},
                  limited.cores)
            : benchsupport::RunMeasured({benchsupport::kCurlPath, "--silent", "--show-error", "--fail",
                                            "--noproxy", "*", "--limit-rate", std::to_string(limited.limit),
                                            "--output", target.string(), limited.url},
                  limited.cores);
        state.SetIterationTime(run.seconds);
        std::error_code error;
        if (!run.ok || std::filesystem::file_size(target, error) != limited.size ||
            FileDigest(target) != limited.digest) {
            g_failed = true;
            state.SkipWithError((client + ": the limited download failed or differs from the file").c_str());
            break;
        }
        LimitedRun figures;
        figures.rate = static_cast<double>(limited.size) / run.seconds;
        figures.cpuPerTenSeconds = run.cpuSeconds * 10.0 / run.seconds;
        g_limitedRuns[client].push_back(figures);
        state.counters["rate_vs_limit"] = figures.rate / limited.limit;
        state.counters["cpu_s_per_10s"] = figures.cpuPerTenSeconds;
    }
    std::filesystem::remove(target);
}

// This program as the limited client: one download with a new CHttpClient
// limited to `limit` bytes a second; 0 when it completed.
int LimitedChild(const std::string& url, const std::filesystem::path& target, uint32_t limit)
{
    benchsupport::DownloadSink sink;
    return benchsupport::ClientDownload(url, target, sink,
               [limit](CHttpClient& client) {
                   client.SetProxy(CHttpClient::kProxyNone, CoreWString(), CoreWString());
                   client.SetMaxBytesPerSecond(limit);
               }) == benchsupport::DownloadOutcome::Done
        ? 0
        : 1;
}

// The console table, and each run's throughput kept for the ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (!run.error_occurred && found != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.run_name.function_name].push_back(found->second.value);
        }
    }
    std::map<std::string, std::vector<double>> rates;
};

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return values.empty() ? 0 : sum / values.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--limited")
        return LimitedChild(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    Setup setup;
    g_setup = &setup;
    setup.dir = benchsupport::WorkFolder("HTTPBENCH_DIR", "/tmp/httpbench");
    std::filesystem::create_directories(setup.dir / "files");
    setup.size = benchsupport::EnvNumber("HTTPBENCH_MIB", 200) << 20;
    setup.source = setup.dir / "files" / "seeded.bin";
    benchsupport::WriteSeededFile(setup.source, setup.size, 0x5eed);
    setup.digest = FileDigest(setup.source);
    const uint64_t rate = benchsupport::EnvNumber("HTTPBENCH_RATE", 0);
    std::string faults = "[]";
    if (rate)
        faults = "[{\"rate\": " + std::to_string(rate) + "}]";
    setup.op = benchsupport::ServeFolder(setup.dir / "files", "/files/", faults);
    setup.url = setup.op->Url("/files/seeded.bin");

    // The limited downloads: a file of their own on the same server, the
    // clients alternated run by run on the same cores.
    Limited limited;
    g_limited = &limited;
    limited.size = benchsupport::EnvNumber("HTTPBENCH_LIMITED_MIB", 40) << 20;
    limited.limit = static_cast<uint32_t>(benchsupport::EnvNumber("HTTPBENCH_LIMIT", 4u << 20));
    limited.source = setup.dir / "files" / "limited.bin";
    benchsupport::WriteSeededFile(limited.source, limited.size, 0x11a1);
    limited.digest = FileDigest(limited.source);
    limited.url = setup.op->Url("/files/limited.bin");
    limited.cores = benchsupport::ClientCores("HTTPBENCH_CORES");
    limited.self = std::filesystem::canonical("/proc/self/exe").string();
    benchsupport::MoveAside(setup.op->Pid(), limited.cores);
    const uint64_t limitedRuns = std::max<uint64_t>(1, benchsupport::EnvNumber("HTTPBENCH_LIMITED_RUNS", 2));
    benchsupport::RegisterAlternated("limited", {"CHttpClient", "curl"}, limitedRuns, BM_Limited);
    const std::string loadBefore = benchsupport::LoadAverage();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double client = Mean(reporter.rates["BM_CHttpClientToFile"]);
    const double curl = Mean(reporter.rates["BM_CurlToFile"]);
    if (client > 0 && curl > 0) {
        std::printf("\n%llu MiB file: CHttpClient %.0f MB/s, curl %.0f MB/s, ratio %.2fx\n",
            static_cast<unsigned long long>(setup.size >> 20), client / 1e6, curl / 1e6, client / curl);
    }
    for (const char* client : {"CHttpClient", "curl"}) {
        std::vector<double> rates, cpus;
        for (const LimitedRun& run : g_limitedRuns[client]) {
            rates.push_back(run.rate);
            cpus.push_back(run.cpuPerTenSeconds);
        }
        if (!rates.empty())
            std::printf(
                "limited to %u bytes/s on cores %s: %-11s rate %.4f x the limit, %.3f CPU s per 10 s\n",
                limited.limit, benchsupport::CoreList(limited.cores).c_str(), client,
                Mean(rates) / limited.limit, Mean(cpus));
    }
    std::printf("load average (1, 5, 15 min): before %s, after %s\n", loadBefore.c_str(),
        benchsupport::LoadAverage().c_str());
    std::filesystem::remove(limited.source);
    std::filesystem::remove(setup.dir / "client.out");
    std::filesystem::remove(setup.dir / "curl.out");
    std::filesystem::remove(setup.source);
    return g_failed ? 1 : 0;
}

// CHttpClient beside the curl program: both download the same seeded file
// from the test operator on loopback into a file, one after the other, and
// the program ends with their throughput ratio. Every download is checked:
// its length after each iteration, its bytes (a digest) after each run.
//
// Environment: HTTPBENCH_MIB (file size in MiB, default 200), HTTPBENCH_DIR
// (where the file and the downloads go, default /tmp/httpbench),
// HTTPBENCH_RATE (bytes per second the operator sends at; default no cap).
// Method and figures: docs/http-benchmarks.md.

#include "online/CHttpClient.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/TestOperator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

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

// The served file: size bytes of a linear congruential sequence.
void WriteSeededFile(const std::filesystem::path& path, uint64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    uint32_t seed = 0x5eed;
    for (uint64_t written = 0; written < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - written));
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            piece[i] = static_cast<char>(seed >> 24);
        }
        out.write(piece.data(), static_cast<std::streamsize>(n));
        written += n;
    }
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
class Sink final : public IHttpRequestSink {
public:
    void OnStart(const char16_t*) override { }
    void OnProgressOf(uint32_t, uint32_t) override { }
    void OnProgress(uint32_t received) override
    {
        ++deliveries;
        largest = std::max(largest, received - last);
        last = received;
    }
    void OnError(HRESULT) override { }
    void OnComplete(HRESULT hr, const CBuffer*) override
    {
        result = hr;
        done = true;
    }
    HRESULT result = S_OK;
    bool done = false;
    uint64_t deliveries = 0;
    uint32_t largest = 0;
    uint32_t last = 0;
};

void BM_CHttpClientToFile(benchmark::State& state)
{
    const std::filesystem::path target = g_setup->dir / "client.out";
    const CoreWString url = CoreWString::FromCodePage(g_setup->url.c_str(), kCodePageUtf8);
    uint64_t deliveries = 0;
    uint32_t largest = 0;
    for (auto _ : state) {
        FILE* file = std::fopen(target.c_str(), "wb");
        auto client = MakeCounted<CHttpClient>();
        client->SetProxy(CHttpClient::kProxyNone, CoreWString(), CoreWString());
        Sink sink;
        if (!file || client->Download(&sink, url, file) != S_OK) {
            state.SkipWithError("the download did not start");
            g_failed = true;
            break;
        }
        while (!sink.done) {
            if (FAILED(client->UseTime()))
                break;
            if (!sink.done)
                client->Wait(100);
        }
        std::fclose(file);
        if (!sink.done || sink.result != S_OK || std::filesystem::file_size(target) != g_setup->size) {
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
    if (!std::filesystem::exists("/usr/bin/curl")) {
        state.SkipWithError("/usr/bin/curl is missing (Debian package curl)");
        g_failed = true;
        return;
    }
    for (auto _ : state) {
        const testsupport::ProcessResult run =
            testsupport::RunProcess({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--noproxy", "*",
                                        "--output", target.string(), g_setup->url},
                {}, std::chrono::minutes(10));
        if (run.exitStatus != 0 || std::filesystem::file_size(target) != g_setup->size) {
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    Setup setup;
    g_setup = &setup;
    const char* dir = std::getenv("HTTPBENCH_DIR");
    setup.dir = dir && *dir ? dir : "/tmp/httpbench";
    std::filesystem::create_directories(setup.dir / "files");
    setup.size = EnvNumber("HTTPBENCH_MIB", 200) << 20;
    setup.source = setup.dir / "files" / "seeded.bin";
    WriteSeededFile(setup.source, setup.size);
    setup.digest = FileDigest(setup.source);
    const uint64_t rate = EnvNumber("HTTPBENCH_RATE", 0);
    std::string faults = "[]";
    if (rate)
        faults = "[{\"rate\": " + std::to_string(rate) + "}]";
    setup.op = std::make_unique<testsupport::TestOperator>(
        R"({"routes": [{"prefix": "/files/", "service": "static", "root": ")" +
        (setup.dir / "files").string() + R"(", "faults": )" + faults + "}]}");
    setup.url = setup.op->Url("/files/seeded.bin");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double client = Mean(reporter.rates["BM_CHttpClientToFile"]);
    const double curl = Mean(reporter.rates["BM_CurlToFile"]);
    if (client > 0 && curl > 0) {
        std::printf("\n%llu MiB file: CHttpClient %.0f MB/s, curl %.0f MB/s, ratio %.2fx\n",
            static_cast<unsigned long long>(setup.size >> 20), client / 1e6, curl / 1e6, client / curl);
    }
    std::filesystem::remove(setup.dir / "client.out");
    std::filesystem::remove(setup.dir / "curl.out");
    std::filesystem::remove(setup.source);
    return g_failed ? 1 : 0;
}

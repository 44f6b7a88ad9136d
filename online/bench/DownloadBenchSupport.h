#pragma once
// What the download benchmarks share (online/bench/HttpBench.cpp and
// fettle/bench/PatchBench.cpp): their working folder and sizes from the
// environment, the seeded bytes they serve, the test operator serving a
// folder on loopback, and one download of a served file by CHttpClient and by
// the curl program.

#include "online/CHttpClient.h"

#include "testsupport/TestOperator.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

} // namespace benchsupport

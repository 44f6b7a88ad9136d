#include "DownloadBenchSupport.h"

#include "testsupport/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace benchsupport {

namespace {

// One step of the sequence; the byte is the state's top eight bits.
char NextSeeded(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return static_cast<char>(state >> 24);
}

} // namespace

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::filesystem::path WorkFolder(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    const std::filesystem::path folder = value && *value ? value : fallback;
    std::filesystem::create_directories(folder);
    return folder;
}

std::string SeededBytes(uint64_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = NextSeeded(seed);
    return bytes;
}

void WriteSeededFile(const std::filesystem::path& path, uint64_t size, uint32_t seed)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    for (uint64_t written = 0; written < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - written));
        for (size_t i = 0; i < n; ++i)
            piece[i] = NextSeeded(seed);
        out.write(piece.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

std::unique_ptr<testsupport::TestOperator> ServeFolder(
    const std::filesystem::path& root, const std::string& prefix, const std::string& faults)
{
    return std::make_unique<testsupport::TestOperator>(R"({"routes": [{"prefix": ")" + prefix +
        R"(", "service": "static", "root": ")" + root.string() + R"(", "faults": )" + faults + "}]}");
}

DownloadOutcome ClientDownload(const std::string& url, const std::filesystem::path& target,
    DownloadSink& sink, const std::function<void(CHttpClient&)>& configure)
{
    const CoreWString address = CoreWString::FromCodePage(url.c_str(), kCodePageUtf8);
    FILE* file = std::fopen(target.c_str(), "wb");
    auto client = MakeCounted<CHttpClient>();
    configure(*client);
    if (!file || client->Download(&sink, address, file) != S_OK) {
        if (file)
            std::fclose(file);
        return DownloadOutcome::NotStarted;
    }
    while (!sink.done) {
        if (FAILED(client->UseTime()))
            break;
        if (!sink.done)
            client->Wait(100);
    }
    std::fclose(file);
    return sink.done && sink.result == S_OK ? DownloadOutcome::Done : DownloadOutcome::Failed;
}

bool CurlAvailable()
{
    return std::filesystem::exists(kCurlPath);
}

bool CurlDownload(const std::string& url, const std::filesystem::path& target)
{
    const testsupport::ProcessResult run = testsupport::RunProcess(
        {kCurlPath, "--silent", "--show-error", "--fail", "--noproxy", "*", "--output", target.string(), url},
        {}, std::chrono::minutes(10));
    return run.exitStatus == 0;
}

} // namespace benchsupport

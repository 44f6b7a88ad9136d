// The patch client's hot paths beside their peers:
//  - download, every side a process of its own, pinned to the same cores
//    (PATCHBENCH_CORES, default the last two) and alternated run by run
//    (PATCHBENCH_RUNS, default 3): the file job for one file (this program
//    again with "--file-job": download with the MD5 computed as the bytes
//    arrive, the verified copy synced to disk, installed with backup) beside
//    curl writing a fresh file followed by `sync FILE` and md5sum (the same
//    work: a verified file on disk), and beside curl alone; CHttpClient into
//    a file as the patch job sets it up ("--client-download") beside curl
//    alone (neither syncs);
//  - decryption: decryptCopyFile on a forward copy (3DES in counter mode,
//    with and without zlib), LibTomCrypt's bare counter mode over the same
//    bytes in memory, OpenSSL's DES-EDE3 (ECB over the same counter blocks:
//    the same keystream), and the openssl program decrypting a CBC copy of
//    the same plaintext file to file.
// Every download's MD5 (OpenSSL's) is compared with the source's, and every
// decryption's output with the plaintext. The forward copies are made with
// OpenSSL and zlib, not with the code under test.
//
// Environment: PATCHBENCH_DOWNLOAD_MIB (default 256), PATCHBENCH_DECRYPT_MIB
// (default 64), PATCHBENCH_DIR (default /tmp/patchbench), PATCHBENCH_RUNS,
// PATCHBENCH_CORES, PATCHBENCH_SERVER (another web server's address serving
// PATCHBENCH_DIR/files, such as nginx; default the test operator). Method and
// figures: docs/patch-benchmarks.md.

#include "DownloadBenchSupport.h"
#include "FilePatchJob.h"

#include "corelib/CThread.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/TestOperator.h"

#include <online/CCipherContext.h>
#include <online/CHttpClient.h>
#include <online/CZlibStream.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <tomcrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Setup {
    fs::path dir;
    uint64_t downloadSize = 0;
    std::string downloadMd5;
    std::string digestHex; // upper case, the server folder name
    std::unique_ptr<testsupport::TestOperator> op;
    std::string base; // the file server's address, ending in '/'
    std::string url;
    std::string plain; // the decryption benchmark's plaintext
    std::string key; // 24 bytes
    std::string packedPlain; // zlib stream of plain
    std::string self; // this program, for the clients of our own
    cpu_set_t cores{};
    int runs = 3;
};

Setup* g_setup = nullptr;
bool g_failed = false;

using benchsupport::SeededBytes;

std::string Md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}

// OpenSSL's keystream: DES-EDE3 in ECB over the little-endian counters 0,
// 1, 2... XORed into data.
bool OpenSslCtr(const std::string& key, std::string& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx ||
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr,
            reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    constexpr size_t kBatch = 4096; // blocks per call
    std::vector<unsigned char> counters(kBatch * 8), stream(kBatch * 8);
    uint64_t counter = 0;
    for (size_t done = 0; done < data.size();) {
        const size_t blocks = std::min(kBatch, (data.size() - done + 7) / 8);
        for (size_t b = 0; b < blocks; ++b, ++counter)
            for (int i = 0; i < 8; ++i)
                counters[b * 8 + i] = static_cast<unsigned char>(counter >> (8 * i));
        int out = 0;
        if (EVP_EncryptUpdate(ctx, stream.data(), &out, counters.data(), static_cast<int>(blocks * 8)) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            return false;
        }
        const size_t n = std::min(blocks * 8, data.size() - done);
        for (size_t i = 0; i < n; ++i)
            data[done + i] = static_cast<char>(data[done + i] ^ stream[i]);
        done += n;
    }
    EVP_CIPHER_CTX_free(ctx);
    return true;
}

std::string Padded(const std::string& bytes)
{
    const size_t count = 8 - bytes.size() % 8;
    return bytes + std::string(count, static_cast<char>(count));
}

// The forward copy of a body: padded, then encrypted with OpenSSL.
std::string ForwardCopy(const std::string& body)
{
    std::string copy = Padded(body);
    if (!OpenSslCtr(g_setup->key, copy))
        return std::string();
    return copy;
}

CountedPtr<CCipherContext> Decryptor()
{
    CountedPtr<CCipherContext> cipher = newCipherContext();
    CBuffer key;
    (void)key.Resize(24, CBuffer::kResizeAllowShrink);
    std::memcpy(key.Data(), g_setup->key.data(), 24);
    (void)cipher->SetKey(key, false);
    return cipher;
}

CoreWString Wide(const fs::path& path)
{
    return CoreWString(path.u16string().c_str());
}

// --- download -------------------------------------------------------------

class NullOwner final : public IPatchJobOwner {
public:
    void OnFileJobDone(const PatchEntryQueue& applied, const std::vector<CoreWString>&,
        const std::vector<CoreWString>&) override
    {
        appliedCount = applied.size();
    }
    void OnDataJobDone(HRESULT) override { }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    size_t appliedCount = 0;
};

// This program as the file job: the one file from `server` into the empty
// installation `app`; 0 when it was applied.
int FileJobChild(const std::string& server, const std::string& digestHex, uint32_t size, const fs::path& app)
{
    PatchListEntry entry;
    entry.name = u"seeded.bin";
    entry.targetDigest = CoreWString::FromCodePage(digestHex.c_str(), kCodePageUtf8);
    entry.downloadDigest = entry.targetDigest;
    entry.folder = u"files";
    entry.size = size;
    PatchSettings settings;
    settings.applicationFolder = Wide(app);
    settings.tempFolder = Wide(app / "temp");
    settings.forwardFolder = Wide(app / "forward");
    settings.backupFolder = Wide(app / "backup");
    settings.fileServers.push_back(CoreWString::FromCodePage(server.c_str(), kCodePageUtf8));
    PatchEntryQueue entries{entry};
    StartStateList states{20};
    NullOwner owner;
    HRESULT result = E_FAIL;
    {
        CFilePatchJob job(&owner, settings, entries, states);
        while (job.UseTime())
            CoreSleep(1);
        result = job.GetResult();
    }
    return result == S_OK && owner.appliedCount == 1 ? 0 : 1;
}

// This program as the HTTP client: one download into `target` with a new
// CHttpClient as the patch job sets it up (no throttle); 0 when complete.
int ClientDownloadChild(const std::string& url, const fs::path& target)
{
    benchsupport::DownloadSink sink;
    return benchsupport::ClientDownload(
               url, target, sink, [](CHttpClient& client) { client.SetMaxBytesPerSecond(0); }) ==
            benchsupport::DownloadOutcome::Done
        ? 0
        : 1;
}

struct DownloadFigures {
    double seconds = 0;
    double cpuSeconds = 0;
};
std::map<std::string, std::vector<DownloadFigures>> g_downloads; // client -> runs

// One run of one client: its output, fresh each time, checked by its MD5
// afterwards (md5sum's printed digest too).
void BM_Download(benchmark::State& state, const std::string& client)
{
    const fs::path folder = g_setup->dir / "download";
    const fs::path app = folder / "app";
    const std::string lowerMd5 = [] {
        std::string text = g_setup->downloadMd5;
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
    for (auto _ : state) {
        fs::remove_all(folder);
        fs::create_directories(app);
        const fs::path output = client == "file job" ? app / "seeded.bin" : folder / "seeded.bin";
        const fs::path printed = folder / "md5sum.txt";
        benchsupport::Measured run;
        if (client == "file job") {
            run = benchsupport::RunMeasured({g_setup->self, "--file-job", g_setup->base, g_setup->digestHex,
                                                std::to_string(g_setup->downloadSize), app.string()},
                g_setup->cores);
        } else if (client == "CHttpClient") {
            run = benchsupport::RunMeasured(
                {g_setup->self, "--client-download", g_setup->url, output.string()}, g_setup->cores);
        } else {
            run = benchsupport::RunMeasured({benchsupport::kCurlPath, "--silent", "--show-error", "--fail",
                                                "--noproxy", "*", "--output", output.string(), g_setup->url},
                g_setup->cores);
            if (run.ok && client == "curl+sync+md5sum") {
                const benchsupport::Measured sync =
                    benchsupport::RunMeasured({"sync", output.string()}, g_setup->cores);
                const benchsupport::Measured md5 = benchsupport::RunMeasured(
                    {"md5sum", output.string()}, g_setup->cores, std::string(), printed.string());
                run.ok = sync.ok && md5.ok && ReadFile(printed).substr(0, 32) == lowerMd5;
                run.seconds += sync.seconds + md5.seconds;
                run.cpuSeconds += sync.cpuSeconds + md5.cpuSeconds;
            }
        }
        state.SetIterationTime(run.seconds);
        if (!run.ok) {
            Fail(state, (client + " failed").c_str());
            break;
        }
        if (Md5Hex(ReadFile(output)) != g_setup->downloadMd5) {
            Fail(state, (client + ": the download's MD5 differs from the source's").c_str());
            break;
        }
        g_downloads[client].push_back({run.seconds, run.cpuSeconds});
        state.counters["MB/s"] = static_cast<double>(g_setup->downloadSize) / 1e6 / run.seconds;
        state.counters["cpu_s"] = run.cpuSeconds;
    }
    fs::remove_all(folder);
}

void PrintDownloads()
{
    std::printf("\ndownloads of %llu MiB, each its own process on cores %s; medians of %d alternated runs\n",
        static_cast<unsigned long long>(g_setup->downloadSize >> 20),
        benchsupport::CoreList(g_setup->cores).c_str(), g_setup->runs);
    std::printf("%-18s %9s %8s %8s\n", "client", "MB/s", "wall s", "cpu s");
    std::map<std::string, double> speed;
    for (const char* client : {"file job", "curl+sync+md5sum", "curl", "CHttpClient"}) {
        std::vector<double> seconds, cpu;
        for (const DownloadFigures& run : g_downloads[client]) {
            seconds.push_back(run.seconds);
            cpu.push_back(run.cpuSeconds);
        }
        const double wall = benchsupport::Median(seconds);
        speed[client] = wall > 0 ? static_cast<double>(g_setup->downloadSize) / 1e6 / wall : 0;
        std::printf("%-18s %9.1f %8.2f %8.2f\n", client, speed[client], wall, benchsupport::Median(cpu));
    }
    if (speed["curl"] > 0 && speed["curl+sync+md5sum"] > 0)
        std::printf(
            "ratios: file job / (curl + sync + md5sum) %.2f, file job / curl %.2f, CHttpClient / curl %.2f\n",
            speed["file job"] / speed["curl+sync+md5sum"], speed["file job"] / speed["curl"],
            speed["CHttpClient"] / speed["curl"]);
}

// --- decryption -------------------------------------------------------------

class DecryptCase {
public:
    explicit DecryptCase(bool compressed) : m_compressed(compressed)
    {
        m_source = g_setup->dir / (compressed ? "packed.fwd" : "plain.fwd");
        m_target = g_setup->dir / (compressed ? "packed.out" : "plain.out");
        if (!fs::exists(m_source))
            WriteFile(m_source, ForwardCopy(compressed ? g_setup->packedPlain : g_setup->plain));
    }
    const fs::path& Source() const { return m_source; }
    const fs::path& Target() const { return m_target; }

private:
    bool m_compressed;
    fs::path m_source;
    fs::path m_target;
};

// As the file job decrypts: the output's MD5 computed while it is written.
void DecryptCopy(benchmark::State& state, bool compressed)
{
    DecryptCase files(compressed);
    CoreWString digest;
    for (auto _ : state) {
        CountedPtr<CCipherContext> cipher = Decryptor();
        if (decryptCopyFile(Wide(files.Source()), Wide(files.Target()), cipher.Get(), compressed, nullptr,
                g_setup->plain.size(), &digest) != S_OK) {
            Fail(state, "decryptCopyFile failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->plain.size()));
    if (!g_failed && ReadFile(files.Target()) != g_setup->plain)
        Fail(state, "decryptCopyFile's output differs from the plaintext");
    if (!g_failed && std::string(digest.ToNarrow(kCodePageUtf8).Data()) != Md5Hex(g_setup->plain))
        Fail(state, "decryptCopyFile's digest differs from the plaintext's");
}

void BM_DecryptCopyFile(benchmark::State& state)
{
    DecryptCopy(state, false);
}

void BM_DecryptCopyFileZlib(benchmark::State& state)
{
    DecryptCopy(state, true);
}

void BM_LibTomCryptCtr(benchmark::State& state)
{
    const std::string copy = ForwardCopy(g_setup->plain);
    std::string work = copy;
    const int cipher = register_cipher(&des3_desc);
    for (auto _ : state) {
        symmetric_CTR ctr;
        unsigned char iv[8] = {};
        if (ctr_start(cipher, iv, reinterpret_cast<const unsigned char*>(g_setup->key.data()), 24, 0,
                CTR_COUNTER_LITTLE_ENDIAN, &ctr) != CRYPT_OK) {
            Fail(state, "ctr_start failed");
            break;
        }
        std::memcpy(work.data(), copy.data(), copy.size());
        ctr_decrypt(reinterpret_cast<unsigned char*>(work.data()),
            reinterpret_cast<unsigned char*>(work.data()), static_cast<unsigned long>(work.size()), &ctr);
        ctr_done(&ctr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->plain.size()));
    const size_t pad = work.empty() ? 0 : static_cast<unsigned char>(work.back());
    if (!g_failed && work.substr(0, work.size() - pad) != g_setup->plain)
        Fail(state, "LibTomCrypt's output differs from the plaintext");
}

void BM_OpenSslDesEde3(benchmark::State& state)
{
    const std::string copy = ForwardCopy(g_setup->plain);
    std::string work;
    for (auto _ : state) {
        work = copy;
        if (!OpenSslCtr(g_setup->key, work)) {
            Fail(state, "OpenSSL failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->plain.size()));
    const size_t pad = work.empty() ? 0 : static_cast<unsigned char>(work.back());
    if (!g_failed && work.substr(0, work.size() - pad) != g_setup->plain)
        Fail(state, "OpenSSL's output differs from the plaintext");
}

// The openssl program decrypting the same plaintext, padded and encrypted
// with DES-EDE3 in CBC mode, file to file (its start-up counts, as curl's
// does): the peer a person would reach for.
void BM_OpenSslEncProgram(benchmark::State& state)
{
    if (!fs::exists("/usr/bin/openssl")) {
        Fail(state, "/usr/bin/openssl is missing (Debian package openssl)");
        return;
    }
    const fs::path source = g_setup->dir / "plain.cbc";
    const fs::path target = g_setup->dir / "plain.cbc.out";
    const std::string padded = Padded(g_setup->plain);
    if (!fs::exists(source)) {
        std::string cbc(padded.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[8] = {};
        int out = 0;
        int tail = 0;
        const bool made = ctx &&
            EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr,
                reinterpret_cast<const unsigned char*>(g_setup->key.data()), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cbc.data()), &out,
                reinterpret_cast<const unsigned char*>(padded.data()),
                static_cast<int>(padded.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cbc.data()) + out, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!made) {
            Fail(state, "OpenSSL could not make the CBC copy");
            return;
        }
        WriteFile(source, cbc);
    }
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (const char c : g_setup->key) {
        key += hex[static_cast<unsigned char>(c) >> 4];
        key += hex[static_cast<unsigned char>(c) & 15];
    }
    for (auto _ : state) {
        const testsupport::ProcessResult run = testsupport::RunProcess(
            {"/usr/bin/openssl", "enc", "-d", "-des-ede3-cbc", "-nopad", "-K", key, "-iv", "0000000000000000",
                "-in", source.string(), "-out", target.string()},
            {}, std::chrono::minutes(10));
        if (run.exitStatus != 0) {
            Fail(state, "openssl enc failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_setup->plain.size()));
    if (!g_failed && ReadFile(target) != padded)
        Fail(state, "openssl enc's output differs from the plaintext");
}

BENCHMARK(BM_DecryptCopyFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptCopyFileZlib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibTomCryptCtr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDesEde3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncProgram)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--file-job")
        return FileJobChild(
            argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
    if (argc == 4 && std::string(argv[1]) == "--client-download")
        return ClientDownloadChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    Setup setup;
    g_setup = &setup;
    setup.dir = benchsupport::WorkFolder("PATCHBENCH_DIR", "/tmp/patchbench");
    fs::remove_all(setup.dir);
    fs::create_directories(setup.dir);

    setup.downloadSize = benchsupport::EnvNumber("PATCHBENCH_DOWNLOAD_MIB", 256) << 20;
    const std::string served = SeededBytes(setup.downloadSize, 0x5eed);
    setup.downloadMd5 = Md5Hex(served);
    setup.digestHex = setup.downloadMd5;
    WriteFile(setup.dir / "files" / "files" / setup.digestHex / "seeded.bin", served);
    setup.op = benchsupport::ServeFolder(setup.dir / "files", "/");
    // Another web server serving PATCHBENCH_DIR/files (nginx) when one is named.
    const char* server = std::getenv("PATCHBENCH_SERVER");
    setup.base = server && *server ? std::string(server) : setup.op->Url("/");
    if (setup.base.back() != '/')
        setup.base += '/';
    setup.url = setup.base + "files/" + setup.digestHex + "/seeded.bin";
    setup.self = fs::canonical("/proc/self/exe").string();
    setup.cores = benchsupport::ClientCores("PATCHBENCH_CORES");
    setup.runs = static_cast<int>(std::max<uint64_t>(1, benchsupport::EnvNumber("PATCHBENCH_RUNS", 3)));
    benchsupport::MoveAside(setup.op->Pid(), setup.cores);
    benchsupport::RegisterAlternated("download", {"file job", "curl+sync+md5sum", "curl", "CHttpClient"},
        static_cast<uint64_t>(setup.runs), BM_Download);
    const std::string loadBefore = benchsupport::LoadAverage();

    const uint64_t decryptSize = benchsupport::EnvNumber("PATCHBENCH_DECRYPT_MIB", 64) << 20;
    // Compressible plaintext (words from a small seeded vocabulary), so the
    // zlib case has something to inflate.
    const std::string noise = SeededBytes(decryptSize, 0xdec0);
    setup.plain.resize(decryptSize);
    for (uint64_t i = 0; i < decryptSize; ++i)
        setup.plain[i] = static_cast<char>('a' + (static_cast<unsigned char>(noise[i]) % 8));
    setup.key = SeededBytes(24, 0x3de5);
    CZlibStream deflater(CZlibStream::kModeDeflate);
    (void)deflater.Write(setup.plain.data(), static_cast<uint32_t>(setup.plain.size()));
    (void)deflater.Finish();
    CBuffer packed;
    deflater.TakeOutput(packed);
    setup.packedPlain.assign(reinterpret_cast<const char*>(packed.Data()), packed.Size());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_downloads.empty())
        PrintDownloads();
    std::printf("load average (1, 5, 15 min): before %s, after %s\n", loadBefore.c_str(),
        benchsupport::LoadAverage().c_str());
    setup.op.reset();
    return g_failed ? 1 : 0;
}

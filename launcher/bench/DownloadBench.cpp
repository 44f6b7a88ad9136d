// The multi-part downloader beside aria2c (8 connections, 1 MiB pieces) and
// curl (one connection) on loopback against the test operator's generated
// body (or another web server serving the same files): unthrottled, and with
// every reply slowed to 8 MiB/s so the number of connections counts. Each
// client writes into its own temporary folder and its result is checked by
// its SHA-256; a wrong or missing file is an error. Per client: MB/s (wall
// clock), the client's CPU seconds, the connections it used (distinct
// journal connection numbers) and the largest in-flight count the operator
// saw; at the end the medians and the ratios ours/aria2c and ours/curl.
// Beside them the launcher's file digest (FileSha256Hex, as raw downloads
// and installer checks use it) and sha256sum over one generated file, whose
// printed digests are checked too. Sizes, runs and the server come from the
// environment (DOWNLOAD_BENCH_MIB, DOWNLOAD_BENCH_SLOW_MIB,
// DOWNLOAD_BENCH_HASH_MIB, DOWNLOAD_BENCH_RUNS, DOWNLOAD_BENCH_DIR,
// DOWNLOAD_BENCH_SERVER); docs/download-benchmarks.md has the method.

#include "patching/DownloadFileMultiThreaded.h"
#include "patching/FileDigest.h"
#include "testsupport/TestOperator.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Figures {
    double mbPerSecond = 0;
    double cpuSeconds = 0;
    double connections = 0;
    double inFlight = 0;
    // Ours: from the last part's arrival to the verified file in place.
    double tailSeconds = 0;
};

struct Setup {
    std::unique_ptr<testsupport::TestOperator> op;
    qint64 fastSize = 0;
    qint64 slowSize = 0;
    qint64 hashSize = 0;
    QByteArray fastSha;
    QByteArray slowSha;
    QByteArray hashSha;
    QString hashFile;
    QString work;
    // Another web server's address serving "/fast/game.bin" and
    // "/slow/game.bin" (the operator's generated files); empty: the operator.
    std::string server;
    int runs = 3;
};

Setup* g_setup = nullptr;
std::map<std::string, std::map<std::string, std::vector<Figures>>> g_results; // case -> client -> runs

long EnvInt(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

QString FreshFolder(const std::string& name)
{
    const QString path = g_setup->work + QLatin1Char('/') + QString::fromStdString(name);
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

// Runs a program to its end (its standard output into `output`, when
// given); its CPU seconds, or -1 when it failed.
double RunProgram(const std::vector<std::string>& arguments, const std::string& output = std::string())
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return CpuSeconds(usage);
}

// Our downloader in this process's event loop; its CPU seconds, or -1.
// `tailSeconds`: from the last part's arrival to the end.
double RunOurs(
    const QString& folder, const QUrl& url, qint64 size, const QByteArray& sha256, double* tailSeconds)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    bool done = false;
    {
        DownloadFileMultiThreaded download;
        download.SetSourceUrl(url);
        download.SetTargetFile(folder + QStringLiteral("/game.bin"));
        download.SetFileSize(size);
        download.SetSHA256(QString::fromLatin1(sha256));
        std::chrono::steady_clock::time_point lastPart;
        QObject::connect(&download, &DownloadFileMultiThreaded::JoinPart, [&] {
            if (download.IsConstructing())
                lastPart = std::chrono::steady_clock::now();
        });
        QObject::connect(&download, &DownloadFileMultiThreaded::DownloadDone, [&] {
            done = true;
            *tailSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastPart).count();
            QCoreApplication::exit(0);
        });
        QTimer::singleShot(0, [&] { (void)download.StartDownload(); });
        QTimer::singleShot(600000, [] { QCoreApplication::exit(1); });
        QCoreApplication::exec();
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    QDir::setCurrent(previous);
    return done ? CpuSeconds(after) - CpuSeconds(before) : -1;
}

void BM_Download(benchmark::State& state, const std::string& client, bool slow)
{
    Setup& setup = *g_setup;
    const qint64 size = slow ? setup.slowSize : setup.fastSize;
    const QByteArray sha = slow ? setup.slowSha : setup.fastSha;
    const std::string path = slow ? "/slow/game.bin" : "/fast/game.bin";
    const std::string url = setup.server.empty() ? setup.op->Url(path) : setup.server + path;
    const std::string caseName = slow ? "throttled" : "unthrottled";
    for (auto _ : state) {
        const QString folder = FreshFolder(caseName + "-" + client);
        const QString output = folder + QStringLiteral("/game.bin");
        const size_t journalBefore = setup.op->Journal().size();
        const auto start = std::chrono::steady_clock::now();
        double cpu = -1;
        double tail = 0;
        if (client == "ours") {
            cpu = RunOurs(folder, QUrl(QString::fromStdString(url)), size, sha, &tail);
        } else if (client == "aria2c") {
            cpu = RunProgram({"aria2c", "-x8", "-s8", "-k1M", "--file-allocation=none", "--quiet=true",
                "--allow-overwrite=true", "--auto-file-renaming=false", "--check-certificate=false", "-d",
                folder.toStdString(), "-o", "game.bin", url});
        } else {
            cpu =
                RunProgram({"curl", "--silent", "--fail", "--noproxy", "*", "-o", output.toStdString(), url});
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (cpu < 0 || FileDigest::FileSha256Hex(output) != sha) {
            state.SkipWithError((client + ": the download failed or its bytes are wrong").c_str());
            break;
        }
        const std::vector<testsupport::OperatorRequest> journal = setup.op->Journal();
        std::set<int64_t> connections;
        int64_t inFlight = 0;
        for (size_t i = journalBefore; i < journal.size(); ++i) {
            connections.insert(journal[i].connection);
            inFlight = std::max(inFlight, journal[i].inFlight);
        }
        Figures figures;
        figures.mbPerSecond = static_cast<double>(size) / 1048576.0 / seconds;
        figures.cpuSeconds = cpu;
        figures.connections = static_cast<double>(connections.size());
        figures.inFlight = static_cast<double>(inFlight);
        figures.tailSeconds = tail;
        g_results[caseName][client].push_back(figures);
        state.counters["MB/s"] = figures.mbPerSecond;
        state.counters["cpu_s"] = figures.cpuSeconds;
        state.counters["connections"] = figures.connections;
        state.counters["in_flight"] = figures.inFlight;
        if (client == "ours")
            state.counters["tail_s"] = figures.tailSeconds;
        QDir(folder).removeRecursively();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The launcher's SHA-256 of a file beside sha256sum; both digests are
// checked against the generated file's.
void BM_Hash(benchmark::State& state, const std::string& client)
{
    Setup& setup = *g_setup;
    const QString folder = FreshFolder("hash-" + client);
    for (auto _ : state) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        QByteArray digest;
        double cpu = -1;
        if (client == "ours") {
            digest = FileDigest::FileSha256Hex(setup.hashFile);
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            cpu = CpuSeconds(after) - CpuSeconds(before);
        } else {
            const QString printed = folder + QStringLiteral("/printed");
            cpu = RunProgram({"sha256sum", setup.hashFile.toStdString()}, printed.toStdString());
            QFile file(printed);
            if (file.open(QIODevice::ReadOnly))
                digest = file.readAll().left(64);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (cpu < 0 || digest != setup.hashSha) {
            state.SkipWithError((client + ": no digest or the wrong one").c_str());
            break;
        }
        Figures figures;
        figures.mbPerSecond = static_cast<double>(setup.hashSize) / 1048576.0 / seconds;
        figures.cpuSeconds = cpu;
        g_results["sha-256"][client].push_back(figures);
        state.counters["MB/s"] = figures.mbPerSecond;
        state.counters["cpu_s"] = figures.cpuSeconds;
    }
    QDir(folder).removeRecursively();
    state.SetBytesProcessed(state.iterations() * setup.hashSize);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintSummary()
{
    std::printf("\n%-12s %-10s %9s %8s %12s %10s %8s\n", "case", "client", "MB/s", "cpu s", "connections",
        "in flight", "tail s");
    for (const auto& [caseName, clients] : g_results) {
        std::map<std::string, double> speed;
        for (const auto& [client, runs] : clients) {
            std::vector<double> mb, cpu, connections, inFlight, tail;
            for (const Figures& f : runs) {
                mb.push_back(f.mbPerSecond);
                cpu.push_back(f.cpuSeconds);
                connections.push_back(f.connections);
                inFlight.push_back(f.inFlight);
                tail.push_back(f.tailSeconds);
            }
            speed[client] = Median(mb);
            std::printf("%-12s %-10s %9.1f %8.2f %12.0f %10.0f %8.2f\n", caseName.c_str(), client.c_str(),
                Median(mb), Median(cpu), Median(connections), Median(inFlight), Median(tail));
        }
        if (speed["aria2c"] > 0 && speed["curl"] > 0)
            std::printf("%-12s ratios: ours/aria2c %.2f, ours/curl %.2f\n", caseName.c_str(),
                speed["ours"] / speed["aria2c"], speed["ours"] / speed["curl"]);
        if (speed["sha256sum"] > 0)
            std::printf(
                "%-12s ratio: ours/sha256sum %.2f\n", caseName.c_str(), speed["ours"] / speed["sha256sum"]);
    }
}

QByteArray GeneratedSha(const QString& folder)
{
    QFile file(folder + QStringLiteral("/generated.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("game.bin"))
        .toObject()
        .value(QStringLiteral("sha256"))
        .toString()
        .toLatin1();
}

} // namespace

int main(int argc, char** argv)
{
    setenv("ELD_TEST_SOURCE_DIR", ELD_SOURCE_DIR, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The downloader's debug lines, which the launcher's log drops too.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Setup setup;
    g_setup = &setup;
    setup.fastSize = EnvInt("DOWNLOAD_BENCH_MIB", 512) * 1048576 + 1;
    setup.slowSize = EnvInt("DOWNLOAD_BENCH_SLOW_MIB", 512) * 1048576 + 1;
    setup.hashSize = EnvInt("DOWNLOAD_BENCH_HASH_MIB", 256) * 1048576;
    setup.runs = static_cast<int>(EnvInt("DOWNLOAD_BENCH_RUNS", 3));
    const char* dir = std::getenv("DOWNLOAD_BENCH_DIR");
    setup.work = dir != nullptr && *dir != '\0'
        ? QString::fromLocal8Bit(dir)
        : QDir::tempPath() + QStringLiteral("/launcher_download_bench");
    const char* server = std::getenv("DOWNLOAD_BENCH_SERVER");
    setup.server = server != nullptr ? server : "";
    QDir().mkpath(setup.work + QStringLiteral("/operator"));
    const std::string scenario = R"({"routes": [
        {"prefix": "/fast/", "service": "generated", "folder": "fast",
         "files": {"game.bin": {"size": )" +
        std::to_string(setup.fastSize) + R"(, "seed": 7}}},
        {"prefix": "/slow/", "service": "generated", "folder": "slow", "faults": [{"rate": 8388608}],
         "files": {"game.bin": {"size": )" +
        std::to_string(setup.slowSize) + R"(, "seed": 8}}},
        {"prefix": "/hash/", "service": "generated", "folder": "hash",
         "files": {"game.bin": {"size": )" +
        std::to_string(setup.hashSize) + R"(, "seed": 9}}}]})";
    testsupport::TestOperator::Options options;
    options.dir = (setup.work + QStringLiteral("/operator")).toStdString();
    options.lifetimeSeconds = 3600;
    setup.op = std::make_unique<testsupport::TestOperator>(scenario, options);
    setup.fastSha = GeneratedSha(setup.work + QStringLiteral("/operator/fast"));
    setup.slowSha = GeneratedSha(setup.work + QStringLiteral("/operator/slow"));
    setup.hashSha = GeneratedSha(setup.work + QStringLiteral("/operator/hash"));
    setup.hashFile = setup.work + QStringLiteral("/operator/hash/game.bin");
    // Both hash clients read the file from the page cache.
    (void)FileDigest::FileSha256Hex(setup.hashFile);
    const std::string loadBefore = LoadAverage();

    for (const bool slow : {false, true}) {
        for (const char* client : {"ours", "aria2c", "curl"}) {
            benchmark::RegisterBenchmark((std::string(slow ? "throttled/" : "unthrottled/") + client).c_str(),
                [client, slow](benchmark::State& state) { BM_Download(state, client, slow); })
                ->Iterations(1)
                ->Repetitions(setup.runs)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const char* client : {"ours", "sha256sum"}) {
        benchmark::RegisterBenchmark((std::string("sha-256/") + client).c_str(),
            [client](benchmark::State& state) { BM_Hash(state, client); })
            ->Iterations(1)
            ->Repetitions(setup.runs)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    std::printf(
        "load average (1, 5, 15 min): before %s, after %s\n", loadBefore.c_str(), LoadAverage().c_str());
    setup.op.reset();
    // A skipped benchmark (wrong bytes) fails the run.
    const std::map<std::string, std::vector<const char*>> expected = {
        {"unthrottled", {"ours", "aria2c", "curl"}},
        {"throttled", {"ours", "aria2c", "curl"}},
        {"sha-256", {"ours", "sha256sum"}},
    };
    for (const auto& [caseName, clients] : expected) {
        for (const char* client : clients) {
            const auto found = g_results[caseName].find(client);
            if (found == g_results[caseName].end() ||
                found->second.size() != static_cast<size_t>(setup.runs)) {
                std::fprintf(stderr, "%s/%s did not complete every run\n", caseName.c_str(), client);
                return 1;
            }
        }
    }
    return 0;
}

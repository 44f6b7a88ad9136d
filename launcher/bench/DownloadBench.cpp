// The multi-part downloader beside aria2c (8 connections, 1 MiB pieces) and
// curl (one connection) on loopback against the test operator's generated
// body (or another web server serving the same files): unthrottled, and with
// every reply slowed to 8 MiB/s so the number of connections counts.
//
// Like with like: every client runs as its own process, started by this
// program (ours is this program again with "--download": a QApplication, the
// downloader with the list's SHA-256, exit, as the launcher's run holds it),
// pinned to the same named cores, with the runs alternated client by client
// (ours, aria2c, curl, ours, aria2c, curl...). Every side ends with its file
// on disk: ours syncs the joined file before it renames it into place,
// aria2c syncs its file before it ends, and curl is followed by `sync FILE`
// (its time and CPU counted with curl's). Each output is checked by its
// SHA-256 afterwards (outside the time); a wrong or missing file is an error.
//
// Per run: MB/s (wall clock from the start to the end of the last process),
// the processes' CPU seconds (user + system, from wait4), the connections
// used (distinct journal connection numbers) and the largest in-flight count
// the operator saw; at the end the medians and the ratios. Beside them: the
// cost of ours starting and ending with nothing to download, and the
// launcher's file digest (FileSha256Hex, also as its own process) beside
// sha256sum over one generated file, whose printed digests are checked too.
//
// Environment: DOWNLOAD_BENCH_MIB, DOWNLOAD_BENCH_SLOW_MIB,
// DOWNLOAD_BENCH_HASH_MIB, DOWNLOAD_BENCH_RUNS, DOWNLOAD_BENCH_DIR,
// DOWNLOAD_BENCH_SERVER, DOWNLOAD_BENCH_CORES; docs/download-benchmarks.md
// has the method.

#include "DownloadBenchSupport.h"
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
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Figures {
    double mbPerSecond = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double connections = 0;
    double inFlight = 0;
    // Ours: from the last part's arrival to the verified file in place.
    double tailSeconds = 0;
};

struct Setup {
    std::string self; // this program, for ours as a process of its own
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
    cpu_set_t cores{}; // every client runs here
    std::string coreList;
};

Setup* g_setup = nullptr;
// case -> client -> runs
std::map<std::string, std::map<std::string, std::vector<Figures>>> g_results;
bool g_failed = false;

long EnvInt(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

QString FreshFolder(const std::string& name)
{
    const QString path = g_setup->work + QLatin1Char('/') + QString::fromStdString(name);
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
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
        const QString tailFile = folder + QStringLiteral("/tail.txt");
        const size_t journalBefore = setup.op->Journal().size();
        benchsupport::Measured run;
        if (client == "ours") {
            run = benchsupport::RunMeasured(
                {setup.self, "--download", url, folder.toStdString(), std::to_string(size), sha.toStdString(),
                    tailFile.toStdString()},
                setup.cores, folder.toStdString());
        } else if (client == "aria2c") {
            run = benchsupport::RunMeasured(
                {"aria2c", "-x8", "-s8", "-k1M", "--file-allocation=none", "--quiet=true",
                    "--allow-overwrite=true", "--auto-file-renaming=false", "--check-certificate=false", "-d",
                    folder.toStdString(), "-o", "game.bin", url},
                setup.cores);
        } else {
            run = benchsupport::RunMeasuredInTurn(
                {{"curl", "--silent", "--fail", "--noproxy", "*", "-o", output.toStdString(), url},
                    {"sync", output.toStdString()}},
                setup.cores);
        }
        const double cpu = run.ok ? run.cpuSeconds : -1;
        const double seconds = run.seconds;
        state.SetIterationTime(seconds);
        if (cpu < 0 || FileDigest::FileSha256Hex(output) != sha) {
            g_failed = true;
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
        figures.seconds = seconds;
        figures.mbPerSecond = static_cast<double>(size) / 1048576.0 / seconds;
        figures.cpuSeconds = cpu;
        figures.connections = static_cast<double>(connections.size());
        figures.inFlight = static_cast<double>(inFlight);
        figures.tailSeconds = client == "ours" ? ReadText(tailFile).toDouble() : 0;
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

// Ours starting, building its application object and ending with nothing to
// download: what every run of ours above pays beside the download.
void BM_StartUp(benchmark::State& state)
{
    for (auto _ : state) {
        const benchsupport::Measured run =
            benchsupport::RunMeasured({g_setup->self, "--start-up"}, g_setup->cores);
        const double cpu = run.ok ? run.cpuSeconds : -1;
        const double seconds = run.seconds;
        state.SetIterationTime(seconds);
        if (cpu < 0) {
            g_failed = true;
            state.SkipWithError("ours did not start");
            break;
        }
        Figures figures;
        figures.seconds = seconds;
        figures.cpuSeconds = cpu;
        g_results["start-up"]["ours"].push_back(figures);
        state.counters["cpu_s"] = cpu;
    }
}

// The launcher's SHA-256 of a file beside sha256sum, each as its own
// process; both digests are checked against the generated file's.
void BM_Hash(benchmark::State& state, const std::string& client)
{
    Setup& setup = *g_setup;
    const QString folder = FreshFolder("hash-" + client);
    const QString printed = folder + QStringLiteral("/printed");
    for (auto _ : state) {
        const std::vector<std::string> program = client == "ours"
            ? std::vector<std::string>{setup.self, "--hash", setup.hashFile.toStdString()}
            : std::vector<std::string>{"sha256sum", setup.hashFile.toStdString()};
        const benchsupport::Measured run =
            benchsupport::RunMeasured(program, setup.cores, std::string(), printed.toStdString());
        const double cpu = run.ok ? run.cpuSeconds : -1;
        const double seconds = run.seconds;
        state.SetIterationTime(seconds);
        if (cpu < 0 || ReadText(printed).left(64).toLatin1() != setup.hashSha) {
            g_failed = true;
            state.SkipWithError((client + ": no digest or the wrong one").c_str());
            break;
        }
        Figures figures;
        figures.seconds = seconds;
        figures.mbPerSecond = static_cast<double>(setup.hashSize) / 1048576.0 / seconds;
        figures.cpuSeconds = cpu;
        g_results["sha-256"][client].push_back(figures);
        state.counters["MB/s"] = figures.mbPerSecond;
        state.counters["cpu_s"] = figures.cpuSeconds;
    }
    QDir(folder).removeRecursively();
    state.SetBytesProcessed(state.iterations() * setup.hashSize);
}

void PrintSummary()
{
    std::printf("\nclients pinned to cores %s; medians of %d alternated runs\n", g_setup->coreList.c_str(),
        g_setup->runs);
    std::printf("%-12s %-10s %9s %8s %8s %12s %10s %8s\n", "case", "client", "MB/s", "wall s", "cpu s",
        "connections", "in flight", "tail s");
    for (const auto& [caseName, clients] : g_results) {
        std::map<std::string, double> speed;
        std::map<std::string, double> cpus;
        for (const auto& [client, runs] : clients) {
            std::vector<double> mb, wall, cpu, connections, inFlight, tail;
            for (const Figures& f : runs) {
                mb.push_back(f.mbPerSecond);
                wall.push_back(f.seconds);
                cpu.push_back(f.cpuSeconds);
                connections.push_back(f.connections);
                inFlight.push_back(f.inFlight);
                tail.push_back(f.tailSeconds);
            }
            speed[client] = benchsupport::Median(mb);
            cpus[client] = benchsupport::Median(cpu);
            std::printf("%-12s %-10s %9.1f %8.2f %8.2f %12.0f %10.0f %8.2f\n", caseName.c_str(),
                client.c_str(), benchsupport::Median(mb), benchsupport::Median(wall),
                benchsupport::Median(cpu), benchsupport::Median(connections), benchsupport::Median(inFlight),
                benchsupport::Median(tail));
        }
        if (speed["aria2c"] > 0 && speed["curl+sync"] > 0)
            std::printf("%-12s ratios (speed): ours/aria2c %.2f, ours/curl+sync %.2f; CPU ours/aria2c %.2f\n",
                caseName.c_str(), speed["ours"] / speed["aria2c"], speed["ours"] / speed["curl+sync"],
                cpus["aria2c"] > 0 ? cpus["ours"] / cpus["aria2c"] : 0.0);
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

// The downloader's debug lines, which the launcher's log drops too.
void QuietDebug()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}

// Ours as its own process: one download into `folder` (the current folder,
// which holds "downloading/"), as the launcher runs it; 0 when the verified
// file is in place. The seconds from the last part's arrival to the end go
// to `tailFile`.
int DownloadChild(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QuietDebug();
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    bool done = false;
    std::chrono::steady_clock::time_point lastPart;
    double tail = 0;
    {
        DownloadFileMultiThreaded download;
        download.SetSourceUrl(QUrl(QString::fromLocal8Bit(argv[2])));
        download.SetTargetFile(folder + QStringLiteral("/game.bin"));
        download.SetFileSize(std::strtoll(argv[4], nullptr, 10));
        download.SetSHA256(QString::fromLatin1(argv[5]));
        QObject::connect(&download, &DownloadFileMultiThreaded::JoinPart, [&] {
            if (download.IsConstructing())
                lastPart = std::chrono::steady_clock::now();
        });
        QObject::connect(&download, &DownloadFileMultiThreaded::DownloadDone, [&] {
            done = true;
            tail = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastPart).count();
            QCoreApplication::exit(0);
        });
        QTimer::singleShot(0, [&] { (void)download.StartDownload(); });
        QTimer::singleShot(600000, [] { QCoreApplication::exit(1); });
        QCoreApplication::exec();
    }
    if (!done || !QFile::exists(folder + QStringLiteral("/game.bin")))
        return 1;
    QFile tailFile(QString::fromLocal8Bit(argv[6]));
    if (tailFile.open(QIODevice::WriteOnly))
        tailFile.write(QByteArray::number(tail, 'f', 3));
    return 0;
}

int StartUpChild(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QuietDebug();
    QApplication app(argc, argv);
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

int HashChild(const char* path)
{
    const QByteArray digest = FileDigest::FileSha256Hex(QString::fromLocal8Bit(path));
    if (digest.isEmpty())
        return 1;
    std::printf("%s  %s\n", digest.constData(), path);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--download") == 0)
        return DownloadChild(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--start-up") == 0)
        return StartUpChild(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--hash") == 0)
        return HashChild(argv[2]);

    setenv("ELD_TEST_SOURCE_DIR", ELD_SOURCE_DIR, 0);
    QuietDebug();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Setup setup;
    g_setup = &setup;
    setup.self = QCoreApplication::applicationFilePath().toStdString();
    setup.fastSize = EnvInt("DOWNLOAD_BENCH_MIB", 512) * 1048576 + 1;
    setup.slowSize = EnvInt("DOWNLOAD_BENCH_SLOW_MIB", 512) * 1048576 + 1;
    setup.hashSize = EnvInt("DOWNLOAD_BENCH_HASH_MIB", 256) * 1048576;
    setup.runs = static_cast<int>(std::max(1L, EnvInt("DOWNLOAD_BENCH_RUNS", 3)));
    const char* dir = std::getenv("DOWNLOAD_BENCH_DIR");
    setup.work = dir != nullptr && *dir != '\0'
        ? QString::fromLocal8Bit(dir)
        : QDir::tempPath() + QStringLiteral("/launcher_download_bench");
    const char* server = std::getenv("DOWNLOAD_BENCH_SERVER");
    setup.server = server != nullptr ? server : "";
    setup.cores = benchsupport::ClientCores("DOWNLOAD_BENCH_CORES");
    setup.coreList = benchsupport::CoreList(setup.cores);
    if (CPU_COUNT(&setup.cores) == 0) {
        std::fprintf(stderr, "DOWNLOAD_BENCH_CORES names no core\n");
        return 2;
    }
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
    benchsupport::MoveAside(setup.op->Pid(), setup.cores);
    setup.fastSha = GeneratedSha(setup.work + QStringLiteral("/operator/fast"));
    setup.slowSha = GeneratedSha(setup.work + QStringLiteral("/operator/slow"));
    setup.hashSha = GeneratedSha(setup.work + QStringLiteral("/operator/hash"));
    setup.hashFile = setup.work + QStringLiteral("/operator/hash/game.bin");
    // Both hash clients read the file from the page cache.
    (void)FileDigest::FileSha256Hex(setup.hashFile);
    const std::string loadBefore = benchsupport::LoadAverage();

    const auto runs = static_cast<uint64_t>(setup.runs);
    benchsupport::RegisterAlternated(
        "start-up", {"ours"}, runs, [](benchmark::State& state, const std::string&) { BM_StartUp(state); });
    for (const bool slow : {false, true}) {
        benchsupport::RegisterAlternated(slow ? "throttled" : "unthrottled", {"ours", "aria2c", "curl+sync"},
            runs,
            [slow](benchmark::State& state, const std::string& client) { BM_Download(state, client, slow); });
    }
    benchsupport::RegisterAlternated("sha-256", {"ours", "sha256sum"}, runs, BM_Hash);
    const size_t selected = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    std::printf("load average (1, 5, 15 min): before %s, after %s\n", loadBefore.c_str(),
        benchsupport::LoadAverage().c_str());
    setup.op.reset();
    // A skipped run (wrong bytes) fails the program: every selected run (all
    // of them without --benchmark_filter) leaves its figures.
    size_t recorded = 0;
    for (const auto& [caseName, clients] : g_results) {
        for (const auto& [client, runs] : clients)
            recorded += runs.size();
    }
    if (selected == 0 || recorded != selected) {
        std::fprintf(stderr, "%zu of %zu selected runs completed\n", recorded, selected);
        return 1;
    }
    return g_failed ? 1 : 0;
}

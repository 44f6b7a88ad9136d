/*
 * Helpers shared by the download benchmarks: environment values and folders, reproducible
 * pseudo-random content, a loopback static server, single downloads through CHttpClient or curl,
 * and pinned, timed child processes. SeededBytes and WriteSeededFile use one step function, so the
 * same size and seed give the same bytes either way. ClientCores picks the cores, MoveAside keeps
 * the server off them, and RunMeasured forks each compared program onto them and measures its wall
 * and CPU time. RegisterAlternated interleaves those runs, and Median and LoadAverage summarise
 * them.
 */
#include "DownloadBenchSupport.h"

#include "testsupport/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace benchsupport {

namespace {

// One step of the sequence; the byte is the state's top eight bits.
char NextSeeded(uint32_t& state)
{
    // The arithmetic wraps modulo 2^32 through uint32_t. The top bits are taken because the low
    // bits of such a sequence repeat with short periods.
    state = state * 1664525u + 1013904223u;
    return static_cast<char>(state >> 24);
}

} // namespace

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* value = std::getenv(name);
    // The value is parsed as leading decimal digits: "12abc" gives 12, and a value with no leading
    // digit gives 0, not the fallback.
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
    // `seed` is a copy advanced in place, so the caller's seed is left unchanged.
    for (char& c : bytes)
        c = NextSeeded(seed);
    return bytes;
}

void WriteSeededFile(const std::filesystem::path& path, uint64_t size, uint32_t seed)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    for (uint64_t written = 0; written < size;) {
        // For example, 2.5 MiB is written as pieces of 1 MiB, 1 MiB and 0.5 MiB.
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
    // For example, root /tmp/x/files with prefix /files/ gives {"routes": [{"prefix": "/files/",
    // "service": "static", "root": "/tmp/x/files", "faults": []}]}.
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
    // A failed fopen and a refused request both give NotStarted, and the file is closed on either
    // path.
    if (!file || client->Download(&sink, address, file) != S_OK) {
        if (file)
            std::fclose(file);
        return DownloadOutcome::NotStarted;
    }
    // Each UseTime call lets the client make progress, and Wait(100) pauses between calls only
    // while the sink has not seen the end.
    while (!sink.done) {
        if (FAILED(client->UseTime()))
            break;
        if (!sink.done)
            client->Wait(100);
    }
    std::fclose(file);
    // A UseTime failure leaves done false, so it reports Failed.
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
    // With --fail, an HTTP error status makes curl exit with a nonzero code.
    return run.exitStatus == 0;
}

cpu_set_t ClientCores(const char* name)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* named = std::getenv(name);
    if (named && *named) {
        std::stringstream items(named);
        std::string item;
        while (std::getline(items, item, ',')) {
            const size_t dash = item.find('-');
            const int first = std::atoi(item.substr(0, dash).c_str());
            // For example, "2-3,6" selects cores 2, 3 and 6. Starts below 0 are raised to 0, and
            // cores at or past CPU_SETSIZE are dropped.
            const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
            for (int cpu = std::max(0, first); cpu <= last && cpu < CPU_SETSIZE; ++cpu)
                CPU_SET(cpu, &set);
        }
        return set;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)sched_getaffinity(0, sizeof allowed, &allowed);
    int taken = 0;
    // The loop scans downward and takes the two highest cores this process may use; if only one is
    // allowed, the set holds just that one.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    }
    return set;
}

std::string CoreList(const cpu_set_t& set)
{
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

void MoveAside(pid_t pid, const cpu_set_t& cores)
{
    cpu_set_t others;
    CPU_ZERO(&others);
    (void)sched_getaffinity(0, sizeof others, &others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cores))
            CPU_CLR(cpu, &others);
    }
    // If the client cores cover every allowed core, the server keeps its affinity instead of
    // receiving an empty set.
    if (CPU_COUNT(&others) > 0)
        (void)sched_setaffinity(pid, sizeof others, &others);
}

Measured RunMeasured(const std::vector<std::string>& arguments, const cpu_set_t& cores,
    const std::string& folder, const std::string& output)
{
    // argv is built before fork so that the child needs no allocation before exec.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return Measured();
    if (pid == 0) {
        // Only system calls until exec.
        if (sched_setaffinity(0, sizeof cores, &cores) != 0)
            _exit(126);
        if (!folder.empty() && chdir(folder.c_str()) != 0)
            _exit(126);
        if (!output.empty()) {
            // dup2 does not copy O_CLOEXEC, so at exec only the extra descriptor closes and
            // standard output stays on the file.
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(126);
        }
        execvp(argv[0], argv.data());
        // The child exits with 126 when setup fails and 127 when exec fails; both are nonzero, so
        // ok becomes false.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t ended = -1;
    do {
        ended = wait4(pid, &status, 0, &usage);
    } while (ended < 0 && errno == EINTR);
    Measured measured;
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, user time 1 s 200000 µs and system time 0 s 300000 µs give 1 + 0.5 = 1.5 CPU
    // seconds.
    measured.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal fails WIFEXITED and is counted as not ok.
    measured.ok = ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return measured;
}

Measured RunMeasuredInTurn(const std::vector<std::vector<std::string>>& programs, const cpu_set_t& cores)
{
    Measured total;
    total.ok = true;
    for (const std::vector<std::string>& program : programs) {
        const Measured one = RunMeasured(program, cores);
        total.seconds += one.seconds;
        total.cpuSeconds += one.cpuSeconds;
        // The failed program's times are included, and the programs after it are not run.
        if (!one.ok) {
            total.ok = false;
            break;
        }
    }
    return total;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // For example, {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void RegisterAlternated(const std::string& group, const std::vector<std::string>& clients, uint64_t runs,
    const std::function<void(benchmark::State&, const std::string& client)>& body)
{
    for (uint64_t run = 1; run <= runs; ++run) {
        for (const std::string& client : clients) {
            // The client is the inner loop, so the order is CHttpClient/run1, curl/run1,
            // CHttpClient/run2 and so on. The lambda captures by value because it runs after this
            // loop ends.
            benchmark::RegisterBenchmark((group + "/" + client + "/run" + std::to_string(run)).c_str(),
                [body, client](benchmark::State& state) { body(state, client); })
                ->Iterations(1)
                ->Repetitions(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace benchsupport

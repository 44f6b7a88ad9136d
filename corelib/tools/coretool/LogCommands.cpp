// The log-file commands of coretool.
//
// coretool log-spam <lines> <threads> [--dir d] [--name n] [--mode k]
//                   [--max bytes] [--backups n]
//   opens a CLogFile (default: mode 4, 1 MiB, 1 backup, in the current
//   folder, named "spam") and writes <lines> lines from each of <threads>
//   threads at once; prints "open=<0|1> written=<lines written>
//   wrapped=<times wrapped>".
// coretool log-default <text>
//   starts the logger with its default sinks, logs the text on channel 0 and
//   keeps the default log (and its instance number) until standard input
//   ends.

#include "Commands.h"
#include "corelib/CLog.h"
#include "corelib/CLogFile.h"
#include "corelib/CmdLineParser.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

class SpamOptions : public CmdLineParser {
public:
    void RegisterOptions(CmdLineOptionTable& table) override
    {
        table.Register(kCmdLineULong, 0, "", "<lines> <threads>", &m_positional);
        table.Register(kCmdLineString, 0, "dir", "The log's folder.", &dir);
        table.Register(kCmdLineString, 0, "name", "The log's base name.", &name);
        table.Register(kCmdLineULong, 0, "mode", "The log's mode (0 to 4).", &mode);
        table.Register(kCmdLineULong, 0, "max", "The size limit in bytes.", &maxBytes);
        table.Register(kCmdLineULong, 0, "backups", "Numbered backups kept.", &backups);
    }
    // The two positional numbers arrive one after the other.
    [[nodiscard]] bool SetOptionValue(const CmdLineOption& option, const CoreWString& value) override
    {
        const bool ok = CmdLineParser::SetOptionValue(option, value);
        if (option.target == &m_positional)
            numbers.push_back(m_positional);
        return ok;
    }
    [[nodiscard]] bool Validate() override { return numbers.size() == 2 && numbers[1] > 0; }

    std::vector<uint32_t> numbers;
    CoreString dir{"."};
    CoreString name{"spam"};
    uint32_t mode = CLogFile::kModeBackups;
    uint32_t maxBytes = 0x100000;
    uint32_t backups = 1;

private:
    uint32_t m_positional = 0;
};

} // namespace

int RunLogSpam(int argc, char** argv)
{
    SpamOptions options;
    if (!options.ParseA(argc, argv, false))
        return 2;
    CLogFile* log = new CLogFile(options.name, CoreString(), CoreString("coretool log-spam"), options.dir,
        options.mode, true, options.maxBytes, options.backups);
    const uint32_t lines = options.numbers[0];
    std::atomic<uint32_t> written{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < options.numbers[1]; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < lines; ++i) {
                const CoreString text = CoreString::Format("thread %u line %u\n", t, i);
                written += log->Write(3, 0, text.Data());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::printf(
        "open=%d written=%u wrapped=%u\n", log->IsOpen() ? 1 : 0, written.load(), log->GetTimesWrapped());
    log->Release();
    return 0;
}

int RunLogDefault(int argc, char** argv)
{
    if (argc != 1) {
        std::fputs("usage: coretool log-default <text>\n", stderr);
        return 2;
    }
    LogInit(true);
    LogPrintf(3, 0, "%s", argv[0]);
    std::puts("logged");
    std::fflush(stdout);
    while (std::getchar() != EOF) { }
    LogRelease();
    return 0;
}

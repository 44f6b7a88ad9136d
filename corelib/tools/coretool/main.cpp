// coretool: runs pieces of the core library in a process of their own, for
// the tests that need a separate process (version data read from a real
// executable, a process killed in the middle of a file operation, ...). Not
// shipped.

#include "Commands.h"

#include <cstdio>
#include <cstring>

namespace {

struct Command {
    const char* name;
    const char* usage;
    CommandFunction run;
};

constexpr Command kCommands[] = {
    {"instance", "instance <name>", RunInstance},
    {"version", "version", RunVersion},
    {"version-report", "version-report [<library>]", RunVersionReport},
    {"log-spam", "log-spam <lines> <threads> [--dir d] [--name n] [--mode k] [--max bytes] [--backups n]",
        RunLogSpam},
    {"log-default", "log-default <text>", RunLogDefault},
    {"parse", "parse <arguments of the command-line patcher>", RunParse},
    {"copy-with-backup", "copy-with-backup <name> <source> <application> <backup> [--kill-at <step>[:<n>]]",
        RunCopyWithBackup},
    {"crash", "crash <kind> [--clear <hex bits>] [--threads <n>] [--machine-registry <file>] [...]",
        RunCrash},
    {"debug-init", "debug-init [--clear <hex bits>] [--again <hex bits>]", RunDebugInit},
    {"host", "host <host> <report> [--limit <ms>] [--probe <library>]... [--reexeced]", RunHost},
};

int Usage()
{
    std::fputs("usage: coretool <command> [arguments]\ncommands:\n", stderr);
    for (const Command& command : kCommands)
        std::fprintf(stderr, "  %s\n", command.usage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0)
            return command.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "coretool: unknown command '%s'\n", argv[1]);
    return Usage();
}

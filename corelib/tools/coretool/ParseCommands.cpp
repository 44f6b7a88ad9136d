// coretool parse <arguments...>: parses the arguments with the command-line
// patcher's option set and prints the stored values, one "name=value" line
// each; a failed parse prints the parser's usage and exits with 1.

#include "Commands.h"
#include "corelib/CmdLineParser.h"

#include <cstdio>

namespace {

// Option set under test: each field starts at its default and keeps it unless the parser stores a
// parsed value into it.
class PatchOptions : public CmdLineParser {
public:
    void RegisterOptions(CmdLineOptionTable& table) override
    {
        // The empty option name registers the positional argument, so the first bare argument
        // lands in server.
        table.Register(
            kCmdLineWString, 0, "", "<patch server>: The address:port of the patch server.", &server);
        table.Register(kCmdLineWString, 0, "app", "The application directory. (default is '.')", &app);
        table.Register(kCmdLineWString, 0, "temp", "The temp directory. (default is '.\\temp')", &temp);
        table.Register(
            kCmdLineWString, 0, "backup", "The backup directory. (default is '.\\backup')", &backup);
        table.Register(
            kCmdLineWString, 0, "forward", "The forward directory. (default is '.\\forward')", &forward);
        table.Register(kCmdLineWString, 0, "productcode", "Unused. Provided here for backward compatibility.",
            &productCode);
        // Each switch is registered with a trailing 1, and its bool field starts false.
        table.Register(kCmdLineSwitchBool, 0, "filesonly", "only download and patch files.", &filesOnly, 1);
        table.Register(kCmdLineSwitchBool, 0, "dataonly", "only download and patch data.", &dataOnly, 1);
        table.Register(
            kCmdLineSwitchBool, 0, "noapply", "download patches but don't apply them.", &noApply, 1);
        table.Register(kCmdLineWString, 0, "language", "The language to patch.", &language);
        table.Register(kCmdLineSwitchBool, 0, "highres", "Patch high res data.", &highRes, 1);
    }
    // An empty server is rejected here, so a command line without the patch server address counts
    // as a failed parse.
    [[nodiscard]] bool Validate() override { return !server.IsEmpty(); }

    CoreWString server;
    CoreWString app{u"."};
    CoreWString temp{u".\\temp"};
    CoreWString backup{u".\\backup"};
    CoreWString forward{u".\\forward"};
    CoreWString productCode;
    CoreWString language;
    bool filesOnly = false;
    bool dataOnly = false;
    bool noApply = false;
    bool highRes = false;
};

} // namespace

int RunParse(int argc, char** argv)
{
    PatchOptions options;
    // Exit code 1 separates a parse failure from the dispatcher's 2 for bad usage.
    if (!options.ParseA(argc, argv, false))
        return 1;
    // The members are references into options, which outlives the array, so the printed values are
    // exactly what the parser stored.
    const struct {
        const char* name;
        const CoreWString& value;
    } texts[] = {{"server", options.server}, {"app", options.app}, {"temp", options.temp},
        {"backup", options.backup}, {"forward", options.forward}, {"productcode", options.productCode},
        {"language", options.language}};
    // Fields the arguments did not set print their defaults, for example "app=." or an empty
    // "language=".
    for (const auto& text : texts)
        std::printf("%s=%s\n", text.name, text.value.ToNarrow().Data());
    // The bools are promoted to int when passed to printf, so each flag prints as 0 or 1.
    std::printf("filesonly=%d\ndataonly=%d\nnoapply=%d\nhighres=%d\n", options.filesOnly, options.dataOnly,
        options.noApply, options.highRes);
    return 0;
}

// The command-line parser: the parse loop's edge cases and error texts, the
// value conversions, the splitting rule, usage printing with word wrap, the
// console-colour printer and the "break" request.

#include "TestText.h"
#include "corelib/CmdLineParser.h"
#include "corelib/ConsoleColorPrinter.h"
#include "corelib/DebuggerRequest.h"

#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using corelib_test::Narrow;

using platform_test::ScopedEnv;

// A console backend that keeps the text and the attribute changes.
class RecordingConsole : public ConsoleBackend {
public:
    // Stands in for the real console. present decides whether QueryAttributes reports a console,
    // and attributes is the value it reports as current.
    explicit RecordingConsole(bool present, uint16_t attributes = 0x07)
        : m_present(present), m_attributes(attributes)
    {
    }
    // The false result is what the no-console test relies on: the printer then writes text only
    // and keeps kNoConsoleAttributes as its saved value.
    bool QueryAttributes(uint16_t& attributes) override
    {
        attributes = m_attributes;
        return m_present;
    }
    // Every attribute change is kept in order, so tests compare the exact sequence, e.g. 0x0F then
    // 0x07 for a bold run followed by a reset.
    void SetAttributes(uint16_t attributes) override { changes.push_back(attributes); }
    void Write(const char* text, size_t length) override
    {
        output.append(text, length);
        // Each Write call is also kept on its own, beside the joined output, so tests can see
        // where the printer split the text around escape sequences.
        writes.emplace_back(text, length);
    }

    std::string output;
    std::vector<std::string> writes;
    std::vector<uint16_t> changes;

private:
    bool m_present;
    uint16_t m_attributes;
};

// A program with one option of every type, an optional-value option and
// (unless told otherwise) a positional option. Every stored value is also
// recorded as "name=value" in call order.
class TestParser : public CmdLineParser {
public:
    // The positional option can be left out so that one test can check what a plain argument does
    // when no option can take it.
    explicit TestParser(bool withPositional = true) : m_withPositional(withPositional)
    {
        // Routes usage and error printing into console, which reports no console, so output holds
        // plain text only and success cases can require it to stay empty.
        SetConsoleBackend(&console);
    }

    void RegisterOptions(CmdLineOptionTable& table) override
    {
        // The last argument is the value a switch stores: -x sets x to 7 and -v sets verbose to 1,
        // i.e. true, as StoredValues checks.
        table.Register(kCmdLineSwitch, 'x', "", "Switch x.", &x, 7);
        table.Register(kCmdLineSwitchBool, 'v', "verbose", "Talk more.", &verbose, 1);
        table.Register(kCmdLineString, 0, "name", "A narrow name.", &name);
        table.Register(kCmdLineWString, 0, "app", "The application folder.", &app);
        table.Register(kCmdLineLong, 0, "level", "A signed number.", &level);
        table.Register(kCmdLineULong, 0, "count", "An unsigned number.", &count);
        table.Register(kCmdLineFloat, 0, "ratio", "A float.", &ratio);
        table.Register(kCmdLineDouble, 0, "scale", "A double.", &scale);
        table.Register(kCmdLineUShort, 0, "port", "A port.", &port);
        table.Register(kCmdLineBool, 0, "flag", "A number as a boolean.", &flag);
        table.Register(kCmdLineInt64, 0, "big", "A 64-bit number.", &big);
        // Registered with a raw type value and no storage, so only the call record shows it. The
        // table's -opt cases show its behaviour: a following plain argument becomes its value, and
        // at the end or before another option it is stored empty.
        table.Register(0x03, 0, "opt", "An optional value.", nullptr);
        if (m_withPositional)
            table.Register(kCmdLineWString, 0, "", "<server>: The server.", &server);
    }

    // Records each call before delegating, so the record also shows values the base then rejects,
    // such as ratio=abc, which fails to convert yet appears in the expected calls.
    bool SetOptionValue(const CmdLineOption& option, const CoreWString& value) override
    {
        // Labels by long name, else by the short character, else "<>" for the positional option,
        // which has neither.
        const std::string label = option.longName.IsEmpty()
            ? (option.shortChar ? std::string(1, static_cast<char>(option.shortChar)) : std::string("<>"))
            : std::string(option.longName.View());
        calls += label + "=" + Narrow(value) + ";";
        return CmdLineParser::SetOptionValue(option, value);
    }

    bool Run(const std::vector<std::string>& args)
    {
        // The leading "prog" fills argv[0]. Passing true to ParseA skips it as the program name;
        // the ParseCommandLine test with false shows the first word becoming an argument instead.
        std::vector<const char*> argv{"prog"};
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        return ParseA(static_cast<int32_t>(argv.size()), argv.data(), true);
    }

    // Built with no console, so the printer never changes attributes here and output is exactly
    // the printed text.
    RecordingConsole console{false};
    std::string calls;
    int32_t x = 0;
    bool verbose = false;
    CoreString name;
    CoreWString app;
    int32_t level = 0;
    uint32_t count = 0;
    float ratio = 0;
    double scale = 0;
    uint16_t port = 0;
    bool flag = false;
    int64_t big = 0;
    CoreWString server;

private:
    bool m_withPositional;
};

TEST(CmdLineParser, TableOfArgumentVectors)
{
    // Each row gives the arguments after the program name, whether the parse succeeds, the exact
    // call record and the exact error text.
    const struct {
        std::vector<std::string> args;
        bool ok;
        std::string calls;
        std::string error;
    } cases[] = {
        // Short characters are case-sensitive; long names are not.
        {{"-x"}, true, "x=;", ""},
        {{"-X"}, false, "", "Unrecognized argument -X"},
        {{"--NAME", "n1"}, true, "name=n1;", ""},
        {{"-NaMe", "n1"}, true, "name=n1;", ""},
        {{"--x"}, false, "", "Unrecognized argument --x"}, // a short character has no long form
        {{"-v"}, true, "verbose=;", ""},
        {{"--verbose"}, true, "verbose=;", ""},
        // name=value only where the type allows it.
        {{"-app=C:\\dir"}, true, "app=C:\\dir;", ""},
        {{"--app=/x=y"}, true, "app=/x=y;", ""},
        {{"-name=x"}, false, "", "Unrecognized argument -name=x"},
        {{"-verbose=1"}, false, "", "No parameter 'verbose' was given a parameter"},
        {{"-count=0x10"}, true, "count=0x10;", ""},
        // Values in the next argument; a missing one at the end.
        {{"-app", "value"}, true, "app=value;", ""},
        {{"-app"}, true, "app=;", ""},
        {{"-app", "-x"}, true, "x=;", ""}, // the option gets no value
        {{"-name", "-y"}, true, "name=-y;", ""}, // a required value takes what follows
        {{"-name"}, false, "", "Argument -name requires parameter"},
        {{"-name", ""}, false, "", "Argument -name requires parameter"},
        {{"-opt"}, true, "opt=;", ""}, // a trailing optional value is stored empty
        {{"-opt", "-x"}, true, "opt=;x=;", ""},
        {{"-opt", "val"}, true, "opt=val;", ""},
        // The positional option: plain arguments, a lone prefix, "--".
        {{"a", "b"}, true, "<>=a;<>=b;", ""},
        {{"-", "srv"}, true, "<>=srv;", ""},
        {{"--", "srv"}, true, "<>=srv;", ""},
        {{"a", "-x", "b"}, true, "<>=a;x=;<>=b;", ""},
        // Help requests print the usage without a message.
        {{"-?"}, false, "", ""},
        {{"--?"}, false, "", ""},
        {{"-?extra"}, false, "", ""},
        // Values that do not convert fail without a message.
        {{"-ratio", "abc"}, false, "ratio=abc;", ""},
        {{"-scale", ""}, false, "", "Argument -scale requires parameter"},
        {{"-port", "x"}, false, "port=x;", ""},
        {{"-flag", "yes"}, false, "flag=yes;", ""},
        // An argument with a tab is one argument.
        {{"-app", "a\tb"}, true, "app=a\tb;", ""},
        // An argument that is not UTF-8 fails the parse, named by its
        // position, before anything is stored: an option name, a value, a
        // required value, a positional argument, a cut-off sequence.
        {{"-v", "-ap\xE9"}, false, "", "Argument 2 is not valid UTF-8"},
        {{"-app", "/games/caf\xE9"}, false, "", "Argument 2 is not valid UTF-8"},
        {{"-app=/games/caf\xE9"}, false, "", "Argument 1 is not valid UTF-8"},
        {{"-name", "caf\xE9", "-x"}, false, "", "Argument 2 is not valid UTF-8"},
        {{"caf\xE9"}, false, "", "Argument 1 is not valid UTF-8"},
        {{"-x", "-app", "\xC3"}, false, "", "Argument 3 is not valid UTF-8"},
        // Valid UTF-8 beyond ASCII keeps its characters.
        {{"-app", "/games/caf\xC3\xA9"}, true, "app=/games/caf\xC3\xA9;", ""},
    };
    // Each row builds a fresh parser, so no stored value or printed text leaks from one row into
    // the next.
    for (const auto& c : cases) {
        // The label brackets each argument, so an empty or tab-holding argument stays visible in a
        // failure message.
        std::string label;
        for (const std::string& arg : c.args)
            label += "[" + arg + "]";
        TestParser parser;
        EXPECT_EQ(parser.Run(c.args), c.ok) << label;
        EXPECT_EQ(parser.calls, c.calls) << label;
        EXPECT_EQ(std::string(parser.GetError().View()), c.error) << label;
        // A failure prints the message (when there is one) and the usage.
        if (!c.ok) {
            // rfind at position 0 checks for a prefix. The output must begin with the message and
            // a blank line, or, when a failure has no message, directly with the usage, whose
            // first entry for this parser starts with "-x ".
            EXPECT_EQ(parser.console.output.rfind(c.error.empty() ? "-x " : c.error + "\n\n", 0), 0u)
                << label;
            EXPECT_NE(parser.console.output.find("--verbose"), std::string::npos) << label;
        } else {
            // A successful parse prints nothing at all.
            EXPECT_EQ(parser.console.output, "") << label;
        }
    }
}

TEST(CmdLineParser, StoredValues)
{
    TestParser parser;
    // One run sets every option. "-0x10" checks that a negative hexadecimal value reaches -16,
    // 4000000000 checks an unsigned value beyond the signed 32-bit range, and the 64-bit value has
    // its top bit set.
    ASSERT_TRUE(parser.Run(
        {"-x", "-v", "-name", "n\xc3\xa9", "-app=/d", "-level", "-0x10", "-count", "4000000000", "-ratio",
            "1.5", "-scale", "2.25", "-port", "8080", "-flag", "3", "-big", "0x8000000000000001", "srv"}));
    EXPECT_EQ(parser.x, 7);
    EXPECT_TRUE(parser.verbose);
    EXPECT_EQ(parser.name.View(), "n\xc3\xa9");
    EXPECT_EQ(Narrow(parser.app), "/d");
    EXPECT_EQ(parser.level, -16);
    EXPECT_EQ(parser.count, 4000000000u);
    EXPECT_FLOAT_EQ(parser.ratio, 1.5f);
    EXPECT_DOUBLE_EQ(parser.scale, 2.25);
    EXPECT_EQ(parser.port, 8080);
    EXPECT_TRUE(parser.flag);
    // Compared as unsigned because 0x8000000000000001 lies outside the range of int64_t; the
    // stored bits must match exactly.
    EXPECT_EQ(static_cast<uint64_t>(parser.big), 0x8000000000000001ull);
    EXPECT_EQ(Narrow(parser.server), "srv");
}

TEST(CmdLineParser, NumbersIgnoreTheProgramLocale)
{
    // A decimal-comma locale, when the machine has one, must not change how
    // "1.5" is read.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before switching.
    const std::string saved = old ? old : "C";
    // Both locales use a comma as the decimal separator. If neither is installed, there is nothing
    // to test.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no decimal-comma locale on this machine";
    TestParser parser;
    EXPECT_TRUE(parser.Run({"-scale", "1.5", "-ratio", "0.25"}));
    // Restored before the checks, so a failing expectation does not leave the process in the other
    // locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_DOUBLE_EQ(parser.scale, 1.5);
    EXPECT_FLOAT_EQ(parser.ratio, 0.25f);
}

TEST(CmdLineParser, SixtyFourBitParser)
{
    const struct {
        const char* text;
        uint64_t value;
        int error;
    } cases[] = {
        {"0x10", 16, 0},
        {"0X1f", 31, 0},
        {"077", 63, 0},
        {"089", 0, 0}, // octal stops at the first non-octal digit
        {"  12abc", 12, 0},
        {"-1", ~0ull, 0},
        {"+5", 5, 0},
        {"18446744073709551615", ~0ull, 0},
        {"18446744073709551616", ~0ull, ERANGE},
        {"-99999999999999999999", ~0ull, ERANGE},
        {"0x", 0, 0},
    };
    for (const auto& c : cases) {
        TestParser parser;
        // Seeded with a value no conversion sets, so an expected 0 proves the conversion cleared
        // errno rather than leaving it alone.
        errno = 12345;
        // Out-of-range text still parses successfully. The value saturates to the maximum, and
        // only errno reports ERANGE.
        ASSERT_TRUE(parser.Run({"-big", c.text})) << c.text;
        EXPECT_EQ(static_cast<uint64_t>(parser.big), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
    }
}

TEST(CmdLineParser, WithoutAPositionalOptionAPlainArgumentFails)
{
    TestParser parser(false);
    EXPECT_FALSE(parser.Run({"-x", "stray"}));
    EXPECT_EQ(std::string(parser.GetError().View()), "Don't know what to do with stray");
    EXPECT_EQ(parser.x, 7); // taken before the failure

    TestParser empty(false);
    // With no arguments at all, the parse succeeds even without a positional option.
    EXPECT_TRUE(empty.Run({}));
}

TEST(CmdLineParser, ValidateDecidesLast)
{
    class Needy : public TestParser {
    public:
        // Counts calls, so the test can prove that Validate runs once after a complete parse and
        // never after an earlier failure.
        bool Validate() override
        {
            ++validations;
            // SetError supplies the message that is printed before the usage, as the output check
            // below shows.
            if (server.IsEmpty())
                SetError("a server is needed");
            return !server.IsEmpty();
        }
        int validations = 0;
    };
    Needy parser;
    EXPECT_FALSE(parser.Run({"-x"}));
    EXPECT_EQ(parser.validations, 1);
    EXPECT_EQ(parser.console.output.rfind("a server is needed\n\n", 0), 0u);
    Needy good;
    EXPECT_TRUE(good.Run({"srv"}));
    EXPECT_EQ(good.validations, 1);
    Needy failing;
    // -bogus fails as an unrecognized argument, so the parse ends before Validate is reached.
    EXPECT_FALSE(failing.Run({"-bogus"}));
    EXPECT_EQ(failing.validations, 0); // not asked after an earlier failure
}

TEST(CmdLineParser, CommandLineSplitting)
{
    // Each line goes through both the narrow and the wide splitter, which must agree on success
    // and on the arguments.
    const struct {
        const char* line;
        bool ok;
        // Quotes join text and blanks into one argument and vanish themselves. An empty quoted
        // pair yields no argument, only blanks separate, and an unclosed quote fails.
        std::vector<std::string> arguments;
    } cases[] = {
        {"a \"b c\" d", true, {"a", "b c", "d"}},
        {"a\"b c\"d", true, {"ab cd"}},
        {"a\tb c", true, {"a\tb", "c"}}, // tabs do not separate
        {"  a   b  ", true, {"a", "b"}},
        {"a \"\" b", true, {"a", "b"}},
        {"\"\"", true, {}},
        {"", true, {}},
        {"a \"b c", false, {}},
        {"\"\"\"", false, {}},
    };
    for (const auto& c : cases) {
        CDynArray<CoreString> narrow;
        EXPECT_EQ(SplitCommandLineA(c.line, narrow), c.ok) << c.line;
        CDynArray<CoreWString> wide;
        // The wide splitter gets the same text converted, and its arguments are narrowed back for
        // the comparison.
        const CoreWString line = CoreWString::FromNarrow(c.line);
        EXPECT_EQ(SplitCommandLineW(line.Data(), wide), c.ok) << c.line;
        // After a failure the arrays' contents are not checked.
        if (!c.ok)
            continue;
        std::vector<std::string> gotNarrow;
        for (const CoreString& argument : narrow)
            gotNarrow.emplace_back(argument.View());
        std::vector<std::string> gotWide;
        for (const CoreWString& argument : wide)
            gotWide.push_back(Narrow(argument));
        EXPECT_EQ(gotNarrow, c.arguments) << c.line;
        EXPECT_EQ(gotWide, c.arguments) << c.line;
    }
}

TEST(CmdLineParser, ParseCommandLine)
{
    TestParser parser;
    // Fails at -name=x=y: name is a narrow-string option, and the table shows such options never
    // take the name=value form.
    EXPECT_TRUE(parser.ParseCommandLineA("prog -app \"/my folder\" -name=x=y \"s v\"", true) == false);
    EXPECT_EQ(std::string(parser.GetError().View()), "Unrecognized argument -name=x=y");

    TestParser wide;
    // The quoted "/my folder" and "s v" each arrive as one argument, and the second goes to the
    // positional option.
    EXPECT_TRUE(wide.ParseCommandLine(u"prog -app \"/my folder\" \"s v\"", true));
    EXPECT_EQ(Narrow(wide.app), "/my folder");
    EXPECT_EQ(Narrow(wide.server), "s v");

    TestParser noSkip;
    // With false the first word is not skipped as a program name, so "srv" reaches the positional
    // option.
    EXPECT_TRUE(noSkip.ParseCommandLine(u"srv -x", false));
    EXPECT_EQ(Narrow(noSkip.server), "srv");

    // Without a program name the first argument is argument 1; a program
    // name that is not UTF-8 is not parsed and fails nothing.
    TestParser notText;
    // Counting from 1 without a program name, -x is 1, -app is 2 and the quoted path is 3. x stays
    // 0 because the bad third argument stops the parse before -x is stored.
    EXPECT_FALSE(notText.ParseCommandLineA("-x -app \"/my caf\xE9\"", false));
    EXPECT_EQ(std::string(notText.GetError().View()), "Argument 3 is not valid UTF-8");
    EXPECT_EQ(notText.console.output.rfind("Argument 3 is not valid UTF-8\n\n", 0), 0u);
    EXPECT_EQ(notText.x, 0);
    TestParser oddName;
    // With true the first word is skipped unchecked, so its invalid byte does not stop -x from
    // being stored.
    EXPECT_TRUE(oddName.ParseCommandLineA("pr\xF0g -x", true));
    EXPECT_EQ(oddName.x, 7);

    TestParser unmatched;
    EXPECT_FALSE(unmatched.ParseCommandLine(u"prog \"\"\"", true));
    EXPECT_EQ(std::string(unmatched.GetError().View()), "Unmatched quote");
    // Unlike the other failures, an unmatched quote prints neither a message nor the usage.
    EXPECT_EQ(unmatched.console.output, ""); // nothing printed
    EXPECT_FALSE(unmatched.ParseCommandLineA("prog \"", true));
    EXPECT_EQ(std::string(unmatched.GetError().View()), "Unmatched quote");
    // A null command line fails in both the wide and the narrow form.
    EXPECT_FALSE(unmatched.ParseCommandLine(nullptr, true));
    EXPECT_FALSE(unmatched.ParseCommandLineA(nullptr, true));
}

TEST(CmdLineOptionTable, DuplicatesAndLookups)
{
    CmdLineOptionTable table;
    // AddOption reports a duplicate by returning false rather than replacing the earlier option.
    EXPECT_TRUE(table.AddOption(kCmdLineSwitch, 'a', "alpha", "", nullptr));
    EXPECT_FALSE(table.AddOption(kCmdLineSwitch, 'a', "other", "", nullptr)); // short taken
    EXPECT_FALSE(table.AddOption(kCmdLineSwitch, 0, "ALPHA", "", nullptr)); // name taken, any case
    EXPECT_TRUE(table.AddOption(kCmdLineSwitch, 'A', "", "", nullptr)); // short characters keep their case
    EXPECT_TRUE(table.AddOption(kCmdLineWString, 0, "", "", nullptr)); // the positional option
    EXPECT_FALSE(table.AddOption(kCmdLineWString, 0, "", "", nullptr));
    EXPECT_TRUE(table.AddOption(kCmdLineSwitch, '\xe9', "", "", nullptr));
    // The four options are alpha, A, the positional one and the '\xe9' switch; the refused ones
    // are not counted.
    EXPECT_EQ(table.Count(), 4u);
    // Results are indices in insertion order, so the positional option is 2 and FindName with an
    // empty name finds it.
    EXPECT_EQ(table.FindName(CoreWString(u"Alpha")), 0u);
    EXPECT_EQ(table.FindShort(u'a'), 0u);
    EXPECT_EQ(table.FindShort(u'A'), 1u);
    EXPECT_EQ(table.FindName(CoreWString()), 2u);
    EXPECT_EQ(table.FindShort(static_cast<char16_t>(0xFFE9)), 3u); // a signed byte widened
    EXPECT_EQ(table.FindName(CoreWString(u"beta")), CmdLineOptionTable::kNone);

    // The name map grows through the prime list once it holds more than
    // twice as many names as buckets.
    CmdLineOptionTable big;
    // Starts at 11 buckets and grows once the count exceeds twice the buckets. The 23rd name (i =
    // 22) exceeds 22 and moves the map to 23 buckets; the 47th (i = 46) exceeds 46 and moves it to
    // 47.
    EXPECT_EQ(big.NameBucketCount(), 11u);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back("option" + std::to_string(i));
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(big.AddOption(kCmdLineSwitch, 0, names[i].c_str(), "", nullptr));
        EXPECT_EQ(big.NameBucketCount(), i < 22 ? 11u : i < 46 ? 23u : 47u) << i;
    }
    // Upper-case lookups after all the growth check both the case-insensitivity and that rehashing
    // kept every index.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(big.FindName(CoreWString::FromNarrow(("OPTION" + std::to_string(i)).c_str())), uint32_t(i));
}

// The command-line patcher's options, for the usage texts.
class PatchParser : public CmdLineParser {
public:
    PatchParser() { SetConsoleBackend(&console); }
    // Registered in an order other than the usage's. The golden test shows the usage with the
    // positional entry first, then sorted by long name.
    void RegisterOptions(CmdLineOptionTable& table) override
    {
        table.Register(
            kCmdLineWString, 0, "", "<patch server>: The address:port of the patch server.", nullptr);
        table.Register(kCmdLineWString, 0, "app", "The application directory. (default is '.')", nullptr);
        table.Register(kCmdLineWString, 0, "temp", "The temp directory. (default is '.\\temp')", nullptr);
        table.Register(
            kCmdLineWString, 0, "backup", "The backup directory. (default is '.\\backup')", nullptr);
        table.Register(
            kCmdLineWString, 0, "forward", "The forward directory. (default is '.\\forward')", nullptr);
        table.Register(
            kCmdLineWString, 0, "productcode", "Unused. Provided here for backward compatibility.", nullptr);
        table.Register(kCmdLineSwitchBool, 0, "filesonly", "only download and patch files.", nullptr, 1);
        table.Register(kCmdLineSwitchBool, 0, "dataonly", "only download and patch data.", nullptr, 1);
        table.Register(
            kCmdLineSwitchBool, 0, "noapply", "download patches but don't apply them.", nullptr, 1);
        table.Register(kCmdLineWString, 0, "language", "The language to patch.", nullptr);
        table.Register(kCmdLineSwitchBool, 0, "highres", "Patch high res data.", nullptr, 1);
        // Extras come after the fixed options, so a test can add one that clashes with an earlier
        // entry.
        for (const Extra& extra : extras)
            table.Register(extra.type, extra.shortChar, extra.name, extra.help, nullptr);
    }
    struct Extra {
        uint32_t type;
        char shortChar;
        const char* name;
        const char* help;
    };
    std::vector<Extra> extras;
    RecordingConsole console{false};
};

TEST(CmdLineParser, GoldenUsageAtWidth80)
{
    PatchParser parser;
    parser.PrintUsage();
    // Each name is padded to 20 columns, then ": " puts the help at column 22. The positional
    // entry has no name, so its line starts with 20 blanks.
    EXPECT_EQ(parser.console.output,
        "                    : <patch server>: The address:port of the patch server.\n"
        "    --app           : The application directory. (default is '.')\n"
        "    --backup        : The backup directory. (default is '.\\backup')\n"
        "    --dataonly      : only download and patch data.\n"
        "    --filesonly     : only download and patch files.\n"
        "    --forward       : The forward directory. (default is '.\\forward')\n"
        "    --highres       : Patch high res data.\n"
        "    --language      : The language to patch.\n"
        "    --noapply       : download patches but don't apply them.\n"
        "    --productcode   : Unused. Provided here for backward compatibility.\n"
        "    --temp          : The temp directory. (default is '.\\temp')\n");
}

TEST(CmdLineParser, LongHelpWrapsAtIndent22)
{
    PatchParser parser;
    // Long enough to need wrapping, with a newline inside, so the second paragraph must start on
    // its own line at the same indent.
    parser.extras.push_back({kCmdLineSwitch, 'w', "wrapping",
        "Prints every step of the run, with the files it reads and the addresses it contacts, so that a "
        "failing run can be followed line by line.\nA second paragraph."});
    // The long name together with "    --" reaches past column 20, so ": " follows it directly
    // instead of padding.
    parser.extras.push_back({kCmdLineWString, 0, "averyveryverylongoptionname", "Help after the name."});
    // The address is longer than a whole line, so it must stand alone, unbroken.
    parser.extras.push_back({kCmdLineWString, 0, "word",
        "Short then https://www.nimra.example/a/very/long/address/that/does/not/fit/on/one/line/at/all ok"});
    parser.PrintUsage();
    const std::string& out = parser.console.output;
    // Blanks before a break stay at the end of the line; a word that does
    // not fit starts the next line, 22 blanks in; names past column 20 push
    // the help text along.
    for (const char* block : {
             "    --averyveryverylongoptionname: Help after the name.\n",
             "    --word          : Short then \n"
             "                      "
             "https://www.nimra.example/a/very/long/address/that/does/not/fit/on/one/line/at/all\n"
             "                      ok\n",
             "-w, --wrapping      : Prints every step of the run, with the files it reads and\n"
             "                      the addresses it contacts, so that a failing run can be \n"
             "                      followed line by line.\n"
             "                      A second paragraph.\n",
         }) {
        EXPECT_NE(out.find(block), std::string::npos) << block;
    }
    // No line reaches column 80, except the one holding the over-long word.
    size_t start = 0;
    // Walks the output line by line; each line's end is where the next newline falls.
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // Only the line holding the over-long address may reach column 80.
        if (line.find("https://") == std::string::npos) {
            EXPECT_LT(line.size(), 80u) << line;
        }
        start = end + 1;
    }
}

TEST(CmdLineParser, UnlimitedWidthNeverWraps)
{
    class Wide : public PatchParser {
    public:
        // A width of -1 means no limit.
        int GetWidth() override { return -1; }
    };
    Wide parser;
    const std::string help(200, 'h');
    parser.extras.push_back({kCmdLineSwitch, 0, "long", "a b c"});
    // 431 is the 30 passed in plus the 401 characters of two 200-letter words and one blank.
    // Everything went onto one line, with no break or indent added.
    EXPECT_EQ(parser.PrintWrapped((help + " " + help).c_str(), 22, 30, 0), 30 + 401);
    EXPECT_EQ(parser.console.output, help + " " + help);
}

TEST(ConsoleColorPrinter, SequencesBecomeAttributes)
{
    RecordingConsole console(true, 0x07);
    ConsoleColorPrinter printer(console);
    // The result counts only the text written, three letters; each escape sequence becomes an
    // attribute change instead of output.
    EXPECT_EQ(printer.Print("a\033[1mb\033[0mc"), 3u);
    EXPECT_EQ(console.writes, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(console.changes, (std::vector<uint16_t>{0x0F, 0x07}));

    // Here 4 brightens like 1, 24 and 22 each return to 0x07, and 7 adds no change.
    console.changes.clear();
    printer.Print("\033[4m\033[24m\033[22m\033[7m"); // 7: a single number below 25 that does nothing
    EXPECT_EQ(console.changes, (std::vector<uint16_t>{0x0F, 0x07, 0x07}));

    // Colours: n - 30 with bit 0 red (4), bit 1 green (2), bit 2 blue (1).
    console.changes.clear();
    printer.Print("\033[1;32;44m");
    // Traced: 32 - 30 = 2 is green, and 1 adds the 0x08 seen in 0x0F, giving 0x0A. Then 44 adds
    // blue behind it, 0x10, giving 0x1A.
    EXPECT_EQ(console.changes, (std::vector<uint16_t>{0x0A, 0x1A}));
    printer.Print("\033[0;31m"); // reset-seen clears the intensity
    // 31 - 30 = 1, bit 0, is red, 4; with the background from 44 kept, 0x10 + 0x04 = 0x14.
    EXPECT_EQ(console.changes.back(), 0x14);
    printer.Print("\033[36m"); // intensity kept
    // 36 - 30 = 6 is green 2 plus blue 1, so 0x13 with the same background.
    EXPECT_EQ(console.changes.back(), 0x13);
    printer.Print("\033[1;47;33m"); // the flags apply to the first colour only
    // 47 fills the background with all three colours, 0x70, and the 1 brightens that background,
    // 0x80. 33 - 30 = 3 is red and green, 6. Together they make 0xF6.
    EXPECT_EQ(console.changes.back(), 0xF6);
    printer.Print("\033[0m");
    EXPECT_EQ(console.changes.back(), 0x07);
    // The saved value is the 0x07 the console reported, which 0m restores.
    EXPECT_EQ(printer.SavedAttributes(), 0x07);
}

TEST(ConsoleColorPrinter, UnreadableSequencesArePrintedOnce)
{
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"x\033[zy", "x\033[zy"},
        {"\033[m", "\033[m"}, // no number
        {"\033[1;m", "\033[1;m"},
        {"\033[12", "\033[12"}, // cut off
        {"\033]0m", "\033]0m"},
        {"a\033\033[1mb", "a\033b"}, // the second escape starts a readable one
        {"\033", "\033"},
    };
    // Each row uses a fresh printer. The count returned equals the bytes printed, escape bytes
    // included, because an unreadable sequence is written out unchanged.
    for (const auto& c : cases) {
        RecordingConsole console(true);
        ConsoleColorPrinter printer(console);
        EXPECT_EQ(printer.Print(c.text), std::string(c.printed).size()) << c.text;
        EXPECT_EQ(console.output, c.printed) << c.text;
    }
}

TEST(ConsoleColorPrinter, WithoutAConsoleNothingButTextIsWritten)
{
    // The console reports itself absent, so the 0x1F it returns does not become the saved value.
    RecordingConsole console(false, 0x1F);
    ConsoleColorPrinter printer(console);
    // All sequences are dropped, and only the text between them is written.
    printer.Print("\033[0m\033[1mError\033[0m \033[4m-x\033[0m");
    EXPECT_EQ(console.output, "Error -x");
    EXPECT_TRUE(console.changes.empty());
    EXPECT_EQ(printer.SavedAttributes(), ConsoleColorPrinter::kNoConsoleAttributes);
}

TEST(ConsoleColorPrinter, StyledUsageOnAConsole)
{
    PatchParser parser;
    RecordingConsole console(true);
    // Swaps in a console that is present, so the highlighting becomes attribute changes on it
    // instead of escape bytes in the text.
    parser.SetConsoleBackend(&console);
    parser.extras.push_back({kCmdLineSwitch, 'q', "quiet", "Say less."});
    parser.PrintUsage();
    EXPECT_NE(console.output.find("-q, --quiet         : Say less.\n"), std::string::npos);
    EXPECT_EQ(console.output.find('\033'), std::string::npos);
    EXPECT_FALSE(console.changes.empty()); // the option names are highlighted
}

// The standard-output printer in a child whose standard output is a pipe:
// the usage after a failed parse carries no escape byte.
TEST(ConsoleColorPrinter, RedirectedOutputHasNoEscapeByte)
{
    // pipe puts the read end in fds[0] and the write end in fds[1].
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Child: its standard output becomes the pipe's write end, and both original descriptors are
    // closed so only the redirected one stays open.
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        PatchParser parser;
        // With no backend set, the parser prints through standard output, which here is the pipe.
        parser.SetConsoleBackend(nullptr);
        // The failure is what this child prints; the parent reads it.
        (void)parser.ParseCommandLineA("prog -bogus", true);
        // _exit skips the stdio flush and atexit handlers, so the buffered usage is flushed first.
        // _exit also keeps the child from running the rest of the test program.
        std::fflush(stdout);
        _exit(0);
    }
    // The parent closes its write end, since otherwise read would never see end of file after the
    // child exits.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child and checks that it ended normally with status 0.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output.rfind("Unrecognized argument -bogus\n\n", 0), 0u) << output;
    EXPECT_NE(output.find("--productcode"), std::string::npos);
    EXPECT_EQ(output.find('\033'), std::string::npos);
}

// Counts calls to the hook installed in the test below.
int g_debuggerRequests = 0;
void CountRequest()
{
    ++g_debuggerRequests;
}

TEST(CmdLineParser, BreakRequestOnlyBehindTheSwitch)
{
    // The counter is reset after installing the hook, so only this test's requests count.
    SetDebuggerRequestHook(CountRequest);
    g_debuggerRequests = 0;
    {
        // Each block sets the switch variable within it: unset here, "0" next, "1" last.
        ScopedEnv off(kDebugBreakSwitch, nullptr);
        TestParser parser;
        // With the switch unset, "break" is stored as an ordinary name and no request is made.
        EXPECT_TRUE(parser.Run({"-name", "break"}));
        EXPECT_EQ(parser.name.View(), "break"); // still an ordinary value
        EXPECT_EQ(g_debuggerRequests, 0);
    }
    {
        ScopedEnv zero(kDebugBreakSwitch, "0");
        TestParser parser;
        // "0" counts as off.
        EXPECT_TRUE(parser.Run({"-app", "break"}));
        EXPECT_EQ(g_debuggerRequests, 0);
    }
    {
        ScopedEnv on(kDebugBreakSwitch, "1");
        TestParser parser;
        // Only one request is made for the two values, and -app still stores "break", so the
        // request comes in addition to normal parsing, not in place of it.
        EXPECT_TRUE(parser.Run({"-app", "break", "-name", "Break"}));
        EXPECT_EQ(g_debuggerRequests, 1);
        EXPECT_EQ(Narrow(parser.app), "break");
        SetDebuggerRequestHook(nullptr);
        // With the switch on but no hook, the value is parsed as usual and nothing is counted.
        EXPECT_TRUE(parser.Run({"-app", "break"})); // no hook: nothing happens
        EXPECT_EQ(g_debuggerRequests, 1);
    }
}

} // namespace

// A program whose own option list holds a clash must not parse as if the
// second option were there: its argument would be taken for something else.
TEST(CmdLineParser, AnOptionTheProgramCouldNotRegisterFailsEveryParse)
{
    // Each case registers one extra option, followed by a switch on 'q' with no long name.
    struct Case {
        PatchParser::Extra extra;
        const char* error;
    };
    // APP clashes with app in any case; quiet takes 'q', so the later 'q' clashes; a second
    // positional option clashes with the first.
    const Case cases[] = {
        {{kCmdLineWString, 0, "APP", "A second app."}, "Option APP could not be registered"},
        {{kCmdLineSwitch, 'q', "quiet", "Say less."}, nullptr},
        {{kCmdLineWString, 0, "", "A second positional."}, "Option <positional> could not be registered"},
    };
    for (const Case& c : cases) {
        PatchParser parser;
        parser.extras.push_back(c.extra);
        parser.extras.push_back({kCmdLineSwitch, 'q', "", "A clashing short character."});
        // The arguments themselves are valid, as the clean parser below shows. The parse fails
        // only because registration failed.
        const bool parsed = parser.ParseCommandLineA("prog server -filesonly", true);
        EXPECT_FALSE(parsed) << c.extra.name;
        // In the first and third cases the 'q' switch registers without a clash, so the error
        // names the extra option. In the second the extra takes 'q' first, and the later 'q' is
        // the one reported.
        const std::string expected = c.error ? c.error : "Option q could not be registered";
        EXPECT_EQ(std::string(parser.GetError().View()), expected) << c.extra.name;
        // The error is printed as well as stored.
        EXPECT_NE(parser.console.output.find(expected), std::string::npos) << c.extra.name;
    }
    PatchParser clean;
    EXPECT_TRUE(clean.ParseCommandLineA("prog server -filesonly", true));
    // A clean parse leaves the error text empty.
    EXPECT_EQ(std::string(clean.GetError().View()), "");
}

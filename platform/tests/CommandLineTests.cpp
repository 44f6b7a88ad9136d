// The quoting rule of the command line and the process's own command line,
// read back by the core library's splitter (the grammar every reader uses).
#include "platform/CommandLine.h"

#include "corelib/CmdLineParser.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a narrow line with the core library's splitter and copies each part by Data() and
// Length(), so the result compares directly with a std::vector<std::string>; a refused split
// counts as a test failure and reports the line.
std::vector<std::string> SplitNarrow(const std::string& line)
{
    CDynArray<CoreString> parts;
    EXPECT_TRUE(SplitCommandLineA(line.c_str(), parts)) << line;
    std::vector<std::string> out;
    for (const CoreString& part : parts)
        out.emplace_back(part.Data(), part.Length());
    return out;
}

// The UTF-16 counterpart of SplitNarrow: the same splitter grammar, copied into std::u16string
// parts.
std::vector<std::u16string> SplitWide(const std::u16string& line)
{
    CDynArray<CoreWString> parts;
    EXPECT_TRUE(SplitCommandLineW(line.c_str(), parts));
    std::vector<std::u16string> out;
    for (const CoreWString& part : parts)
        out.emplace_back(part.Data(), part.Length());
    return out;
}

// Splits on '\n' and stops once start passes the end, so a final newline adds no empty line:
// "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives none. The probe
// ends every line with '\n', so its four lines count as exactly four.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(CommandLineQuoting, EachArgumentReadsBackUnchangedOrIsRefused)
{
    struct Case {
        std::string narrow;
        std::u16string wide;
        bool carried;
    };
    // The refused cases are the ones holding a double quote and the empty argument; tabs, blanks
    // at the edges and non-ASCII text are all carried.
    const Case cases[] = {
        {"plain", u"plain", true},
        {"with blank", u"with blank", true},
        {"with\ttab", u"with\ttab", true},
        {"Kr\xc3\xa4uter", u"Kr\u00e4uter", true},
        {"  edges  ", u"  edges  ", true},
        {"-switch=value", u"-switch=value", true},
        {"a\"b", u"a\"b", false},
        {"\"", u"\"", false},
        {"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        // A non-empty start shows that quoting appends rather than replaces, and that a refused
        // argument leaves the string exactly as it was.
        std::string narrow = "prefix";
        std::u16string wide = u"prefix";
        ASSERT_EQ(platform::AppendQuotedArgument(narrow, c.narrow), c.carried);
        ASSERT_EQ(platform::AppendQuotedArgument(wide, c.wide), c.carried);
        if (!c.carried) {
            EXPECT_EQ(narrow, "prefix"); // untouched on failure
            EXPECT_EQ(wide, u"prefix");
            continue;
        }
        // A carried argument is wrapped in double quotes with nothing escaped and no separator
        // added before it.
        EXPECT_EQ(narrow, "prefix\"" + c.narrow + "\"");
        // Joined with neighbours, the grammar gives back exactly the list.
        const std::vector<std::string> list{"first", c.narrow, "last one"};
        std::string line;
        ASSERT_TRUE(platform::JoinQuotedArguments(list, line));
        EXPECT_EQ(SplitNarrow(line), list);
        const std::vector<std::u16string> wideList{u"first", c.wide, u"last one"};
        std::u16string wideLine;
        ASSERT_TRUE(platform::JoinQuotedArguments(wideList, wideLine));
        EXPECT_EQ(SplitWide(wideLine), wideList);
    }

    // "stale" shows that a failed join clears the output instead of leaving a partial line;
    // joining an empty list succeeds and also gives "".
    std::string line = "stale";
    EXPECT_FALSE(platform::JoinQuotedArguments({"ok", "not\"ok"}, line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(platform::JoinQuotedArguments({}, line));
    EXPECT_EQ(line, "");
}

TEST(CommandLineSecrets, SwitchesThatNameSecretsGoWithTheirValues)
{
    // The expected list shows that the switch match ignores case ("-PassWord"), that "-ticket=t",
    // "--secret:s" and "api_token=abc" go as single arguments, and that "tokens.txt", "a=b" and
    // the program path stay.
    const std::vector<std::string> in{"/opt/token/prog", "-username", "bob", "-PassWord", "hunter2",
        "-ticket=t", "--secret:s", "tokens.txt", "-x", "a=b", "api_token=abc"};
    EXPECT_EQ(platform::WithoutSecrets(in),
        (std::vector<std::string>{"/opt/token/prog", "-username", "bob", "tokens.txt", "-x", "a=b"}));
    // A secret switch at the end has no value to take along.
    EXPECT_EQ(platform::WithoutSecrets({"p", "-passwd"}), std::vector<std::string>{"p"});
}

TEST(CommandLineSecrets, BlankingKeepsEveryArgumentButTheSecretValues)
{
    // Unlike WithoutSecrets, every argument keeps its place and each secret value becomes exactly
    // eight '*', whatever its length: "t" and "" both become "********".
    const struct {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"/opt/token/prog", "-username", "bob", "-PassWord", "hunter2", "tokens.txt"},
            {"/opt/token/prog", "-username", "bob", "-PassWord", "********", "tokens.txt"}},
        {{"p", "-ticket=t", "--secret:s", "api_token=abc", "a=b", "x:y"},
            {"p", "-ticket=********", "--secret:********", "api_token=********", "a=b", "x:y"}},
        // A switch's value is blanked whatever it looks like, even another switch.
        {{"p", "-password", "-ticket", "t"}, {"p", "-password", "********", "t"}},
        {{"p", "-passwd"}, {"p", "-passwd"}},
        {{"p", "-token", ""}, {"p", "-token", "********"}},
        {{"password=x"}, {"password=x"}}, // the program itself
        {{}, {}},
    };
    // The last input argument labels a failing case; the empty case prints "".
    for (const auto& c : cases)
        EXPECT_EQ(platform::BlankSecrets(c.in), c.out) << (c.in.empty() ? "" : c.in.back());
}

TEST(CommandLineOwn, AChildRebuildsItsOwnArguments)
{
    const std::string probe = COMMAND_LINE_PROBE;
    testsupport::ProcessResult r = testsupport::RunProcess(
        {probe, "-username", "bob", "-password", "hunter2", "-ticket=t", "My Games", "\xc3\xa9t\xc3\xa9"});
    ASSERT_EQ(r.exitStatus, 0);
    const std::vector<std::string> lines = Lines(r.output);
    ASSERT_EQ(lines.size(), 4u) << r.output;
    EXPECT_EQ(lines[0],
        "\"" + probe +
            "\" \"-username\" \"bob\" \"-password\" \"hunter2\" \"-ticket=t\" \"My Games\" "
            "\"\xc3\xa9t\xc3\xa9\"");
    // The narrow and UTF-16 forms without secrets must match byte for byte once the UTF-16 form is
    // written back as UTF-8, including the two-byte "é".
    const std::string expected = "\"" + probe + "\" \"-username\" \"bob\" \"My Games\" \"\xc3\xa9t\xc3\xa9\"";
    EXPECT_EQ(lines[1], expected);
    EXPECT_EQ(lines[2], expected);
    EXPECT_EQ(SplitNarrow(lines[1]),
        (std::vector<std::string>{probe, "-username", "bob", "My Games", "\xc3\xa9t\xc3\xa9"}));
    // In the process's own memory each secret byte became '*'; the rest stayed.
    EXPECT_EQ(lines[3], probe + "|-username|bob|-password|*******|-ticket=*|My Games|\xc3\xa9t\xc3\xa9");

    // Arguments the grammar cannot carry, and bytes that are not UTF-8.
    struct Case {
        std::vector<std::string> arguments;
        std::string narrow;
        std::string wide;
    };
    // Each narrow field is checked against line one (every argument) and each wide field against
    // line three. "\xff" is carried narrow but is not UTF-8, so the UTF-16 form fails. In the last
    // case, "x\"y" makes the full narrow line fail, but leaving the secret out first lets the
    // UTF-16 form succeed with only the program.
    const Case cases[] = {
        {{"a\"b"}, "FAILED", "FAILED"},
        {{""}, "FAILED", "FAILED"},
        {{"\xff"}, "\"" + probe + "\" \"\xff\"", "FAILED"},
        // A secret that cannot be carried is left out before quoting.
        {{"-password", "x\"y"}, "FAILED", "\"" + probe + "\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{probe};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        r = testsupport::RunProcess(argv);
        ASSERT_EQ(r.exitStatus, 0);
        const std::vector<std::string> got = Lines(r.output);
        ASSERT_EQ(got.size(), 4u) << r.output;
        // The first added argument names the failing case.
        EXPECT_EQ(got[0], c.narrow) << c.arguments[0];
        EXPECT_EQ(got[2], c.wide) << c.arguments[0];
    }
}

} // namespace

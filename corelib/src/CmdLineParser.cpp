/*
 * Turns a command line, given as one string or as an argument array, into values stored through
 * the registered options' target pointers. Strings are split by SplitCommandLine, and narrow
 * arrays are converted to UTF-16. ParseArgs then builds a fresh CmdLineOptionTable through
 * RegisterOptions and walks the arguments. Prefixed names are matched against short and long
 * entries, and options waiting for a value take the following argument. SetOptionValue converts
 * and stores each value by the option's type. On any failure, PrintFailure shows the error text
 * and a usage list sorted by long name and word-wrapped by PrintWrapped.
 */
#include "corelib/CmdLineParser.h"

#include "corelib/CodePage.h"
#include "corelib/DebuggerRequest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

namespace {

constexpr char kOptionPrefixes[] = "-";

// Splits on blanks outside double quotes; quote characters only toggle quoting and are dropped.
// For `a "b c"d`, "a" ends at the blank, the quoted blank is kept, and the result is "a" and "b
// cd". Runs of blanks and an empty `""` produce no empty arguments. An odd number of quotes, or a
// failed Add, returns false.
template <typename CharT>
[[nodiscard]] bool SplitCommandLine(const CharT* text, CDynArray<BasicCoreString<CharT>>& arguments)
{
    std::basic_string<CharT> current;
    bool quoted = false;
    for (const CharT* p = text; *p; ++p) {
        if (*p == CharT('"')) {
            quoted = !quoted;
        } else if (*p == CharT(' ') && !quoted) {
            if (!current.empty()) {
                if (!arguments.Add(BasicCoreString<CharT>(current.c_str())))
                    return false;
                current.clear();
            }
        } else {
            current.push_back(*p);
        }
    }
    if (quoted)
        return false;
    return current.empty() || arguments.Add(BasicCoreString<CharT>(current.c_str()));
}

// sscanf with one conversion under the "C" locale, so that a program locale
// with a decimal comma never changes how numbers are read.
template <typename T> [[nodiscard]] bool ScanOne(const char* text, const char* format, T* out)
{
    // The "C" locale is made once. If newlocale fails, sscanf runs under the thread's current
    // locale.
    static locale_t s_c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale changes only the calling thread's locale, and the old one is put back right after
    // the scan.
    const locale_t old = s_c ? uselocale(s_c) : locale_t(0);
    const int fields = std::sscanf(text, format, out);
    if (s_c)
        uselocale(old);
    // Text with no number, such as "" or "abc", converts no field and so fails.
    return fields == 1;
}

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is at least every base used, so any non-alphanumeric character ends the digit loop.
    // Letters give 10 to 35, so 'g' (16) ends a hexadecimal number and '8' ends an octal one.
    return 99;
}

// The 64-bit option parser: white space, an optional sign (a minus negates),
// "0x"/"0X" hexadecimal, a leading "0" octal, else decimal, digits up to the
// first that is not of the base. Overflow gives all bits set and ERANGE.
uint64_t ParseUnsigned64(const char* s)
{
    errno = 0;
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    int base = 10;
    // "0x" with no hex digit after it parses as 0.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        // The leading '0' itself is then read as an octal digit 0, so "017" gives 15.
        base = 8;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (int digit; (digit = DigitValue(*s)) < base; ++s) {
        // value * base + digit fits in 64 bits exactly when value <= (UINT64_MAX - digit) / base.
        // After an overflow the remaining digits are still consumed.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            overflow = true;
        else
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    // Negation wraps modulo 2^64, so "-1" gives all bits set, which an int64 target reads back as
    // -1.
    return negative ? 0 - value : value;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// _stricmp: bytes compared after folding ASCII letters to lower case.
bool LessIgnoringCase(const CoreString& a, const CoreString& b)
{
    const std::string_view x = a.View();
    const std::string_view y = b.View();
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        const auto cx = static_cast<unsigned char>(AsciiLower(x[i]));
        const auto cy = static_cast<unsigned char>(AsciiLower(y[i]));
        if (cx != cy)
            return cx < cy;
    }
    // When one name is a prefix of the other, the shorter sorts first, so "ab" comes before "abc".
    return x.size() < y.size();
}

} // namespace

[[nodiscard]] bool SplitCommandLineW(const char16_t* text, CDynArray<CoreWString>& arguments)
{
    // A null text fails in the same way as an unbalanced quote.
    return text && SplitCommandLine(text, arguments);
}

[[nodiscard]] bool SplitCommandLineA(const char* text, CDynArray<CoreString>& arguments)
{
    return text && SplitCommandLine(text, arguments);
}

CmdLineParser::CmdLineParser() : m_prefixes(kOptionPrefixes)
{
}

CmdLineParser::~CmdLineParser() = default;

void CmdLineParser::SetConsoleBackend(ConsoleBackend* backend)
{
    // A null backend drops any custom printer, and Printer falls back to the default one.
    m_printer = backend ? std::make_unique<ConsoleColorPrinter>(*backend) : nullptr;
}

ConsoleColorPrinter& CmdLineParser::Printer()
{
    return m_printer ? *m_printer : ConsoleColorPrinter::Default();
}

void CmdLineParser::PrintUsage()
{
    // Each call builds a fresh table from RegisterOptions, as every parse does.
    CmdLineOptionTable table;
    RegisterOptions(table);
    PrintOptions(table);
    PrintUsageFooter();
}

bool CmdLineParser::ParseArray(const CDynArray<CoreWString>& arguments, bool skipFirst)
{
    // The pointers borrow the strings in arguments, so they stay valid only for this call.
    std::vector<const char16_t*> argv;
    argv.reserve(arguments.Count());
    for (const CoreWString& argument : arguments)
        argv.push_back(argument.Data());
    return ParseArgs(argv.data(), static_cast<int32_t>(argv.size()), skipFirst);
}

bool CmdLineParser::ParseArrayA(const CDynArray<CoreString>& arguments, bool skipFirst)
{
    std::vector<const char*> argv;
    argv.reserve(arguments.Count());
    for (const CoreString& argument : arguments)
        argv.push_back(argument.Data());
    return ParseArgsA(argv.data(), static_cast<int32_t>(argv.size()), skipFirst);
}

bool CmdLineParser::Parse(int32_t count, const char16_t* const* argv, bool skipFirst)
{
    return ParseArgs(argv, count, skipFirst);
}

bool CmdLineParser::ParseA(int32_t count, const char* const* argv, bool skipFirst)
{
    return ParseArgsA(argv, count, skipFirst);
}

bool CmdLineParser::ParseArgsA(const char* const* argv, int32_t count, bool skipFirst)
{
    CDynArray<CoreWString> arguments;
    for (int32_t i = 0; argv && i < count; ++i) {
        CoreWString wide;
        // An argument that is not valid text in the code page would convert
        // to "" and vanish: an option dropped, a folder in a legacy encoding
        // stored as "". The parse fails instead, naming the argument (counted
        // from 1, as the program's own arguments are). The skipped program
        // name is not parsed.
        if (!CodePageToWide(argv[i], wide, kCodePageAnsi) && !(skipFirst && i == 0)) {
            SetError(CoreString::Format("Argument %d is not valid UTF-8", skipFirst ? i : i + 1).Data());
            CmdLineOptionTable table;
            RegisterOptions(table);
            PrintFailure(table);
            return false;
        }
        // A skipped program name that failed to convert is still added, so the argument positions
        // keep matching argv.
        if (!arguments.Add(wide))
            return false;
    }
    return ParseArray(arguments, skipFirst);
}

bool CmdLineParser::ParseCommandLine(const char16_t* line, bool skipFirst)
{
    // A null line fails without setting an error text.
    if (!line)
        return false;
    CDynArray<CoreWString> arguments;
    if (!SplitCommandLineW(line, arguments)) {
        SetError("Unmatched quote");
        return false;
    }
    return ParseArray(arguments, skipFirst);
}

bool CmdLineParser::ParseCommandLineA(const char* line, bool skipFirst)
{
    if (!line)
        return false;
    CDynArray<CoreString> arguments;
    if (!SplitCommandLineA(line, arguments)) {
        SetError("Unmatched quote");
        return false;
    }
    return ParseArrayA(arguments, skipFirst);
}

bool CmdLineParser::IsPrefix(char16_t c) const noexcept
{
    for (char prefix : m_prefixes.View()) {
        // Prefixes compare as unsigned bytes, so a character above 0xFF never matches a prefix.
        if (c == static_cast<unsigned char>(prefix))
            return true;
    }
    return false;
}

bool CmdLineParser::IsOption(const CoreWString& argument, bool expectingValue)
{
    if (argument.IsEmpty())
        return false;
    if (IsPrefix(argument.Data()[0]))
        return true;
    // While an option waits for its value, an argument without a prefix is taken as that value.
    if (expectingValue)
        return false;
    // With an empty prefix set (or one holding a blank) every argument is an
    // option; ParseArgs then reads it with a blank in front.
    return m_prefixes.IsEmpty() || m_prefixes.View().find(' ') != std::string_view::npos;
}

bool CmdLineParser::ParseArgs(const char16_t* const* argv, int32_t count, bool skipFirst)
{
    static constexpr uint32_t kNone = CmdLineOptionTable::kNone;
    CmdLineOptionTable table;
    RegisterOptions(table);
    // The positional option is the one entered under the empty name; kNone if there is none.
    const uint32_t positional = table.FindName(CoreWString());
    // A null argv or negative count is read as no arguments.
    if (!argv || count < 0)
        count = 0;
    m_error.Empty();
    // Parsing without an option the program meant to have would take its
    // argument for something else.
    if (table.HasRefusal()) {
        SetError(CoreString::Format("Option %s could not be registered", table.RefusedName().Data()).Data());
        PrintFailure(table);
        return false;
    }
    m_argv = argv;
    m_argc = count;
    bool ok = true;
    // pending holds the index of an option still waiting for its value, or kNone.
    uint32_t pending = kNone;

    // The loop stops at the first failure because ok is in the condition; a continue after ok =
    // false still ends it.
    for (int32_t index = skipFirst ? 1 : 0; ok && index <= count; ++index) {
        m_index = index;
        // The extra pass at index == count lets an option that waits for its
        // value at the end be handled.
        CoreWString argument = index < count ? CoreWString(argv[index]) : CoreWString();
        bool isOption = false;
        // Settles a pending option when the current argument looks like an option. With "-o -v"
        // and -o optional, -o is stored empty and -v is then read as an option. A required option
        // takes the argument as its value. Any other kind loses its pending state.
        for (;;) {
            isOption = IsOption(argument, pending != kNone);
            if (!isOption || pending == kNone)
                break;
            const uint32_t kind = table.At(pending).Kind();
            if (kind == kCmdLineKindOptional) {
                // The optional value is missing: store it empty and look at
                // this argument again.
                ok = SetOptionValue(table.At(pending), CoreWString()) && ok;
                pending = kNone;
                continue;
            }
            if (kind == kCmdLineKindRequired)
                isOption = false; // the argument is the value, whatever it looks like
            else
                pending = kNone; // this option gets no value
            break;
        }

        if (isOption) {
            const char16_t* text = argument.Data();
            if (!IsPrefix(text[0])) {
                argument = CoreWString::Concat(CoreWString(u" "), argument);
                text = argument.Data();
            }
            const char16_t prefix = text[0];
            // A doubled prefix marks the long form: "--name" gives "name" and "-x" gives "x".
            // "-name" with more than one character still reaches the name lookup below.
            const bool longForm = text[1] == prefix;
            const CoreWString namePart(text + (longForm ? 2 : 1));
            const std::u16string_view name = namePart.View();

            // "name=value": only for options that allow it; otherwise the
            // whole text, "=" included, is the name.
            const size_t equals = name.find(u'=');
            if (equals != std::u16string_view::npos) {
                const CoreWString before(name.substr(0, equals));
                // In the short form with a one-character name, the short index is tried first:
                // "-o=out" looks up 'o', then the name "o".
                uint32_t found =
                    !longForm && before.Length() == 1 ? table.FindShort(before.Data()[0]) : kNone;
                if (found == kNone)
                    found = table.FindName(before);
                if (found != kNone) {
                    const CmdLineOption& option = table.At(found);
                    // A switch takes no value, so "switch=value" is an error.
                    if (option.Kind() == kCmdLineKindSwitch) {
                        const CoreWString longName = narrowToWideString(option.longName);
                        SetError(
                            CoreString::Format("No parameter '%ls' was given a parameter", longName.Data())
                                .Data());
                        ok = false;
                        continue;
                    }
                    if (option.AllowsNameValue()) {
                        ok = SetOptionValue(option, CoreWString(name.substr(equals + 1))) && ok;
                        continue;
                    }
                }
            }

            uint32_t found =
                !longForm && namePart.Length() == 1 ? table.FindShort(namePart.Data()[0]) : kNone;
            if (found == kNone)
                found = table.FindName(namePart);
            if (found != kNone) {
                // A switch is stored at once with an empty value. Any other option waits for the
                // next argument, or for the extra pass at the end.
                if (table.At(found).Kind() == kCmdLineKindSwitch)
                    ok = SetOptionValue(table.At(found), CoreWString()) && ok;
                else
                    pending = found;
            } else if (!name.empty() && name[0] == u'?') {
                SetError(""); // the usage alone answers a help request
                ok = false;
            } else {
                ok = OnUnrecognizedArgument(argument, namePart);
            }
            continue;
        }

        // A value, or the positional argument.
        if (pending == kNone) {
            if (argument.IsEmpty())
                continue;
            // A bare argument with nothing waiting for it goes to the positional option if there
            // is one; otherwise OnUnexpectedArgument decides.
            if (positional == kNone) {
                ok = OnUnexpectedArgument(argument);
                continue;
            }
            // Each further bare argument is handed to the same positional option again.
            pending = positional;
        }
        // This is reached with an empty argument on the extra pass, or when "" is given after a
        // required option. The bounds check keeps argv[index - 1], the option that wanted the
        // value, inside the array.
        if (table.At(pending).Kind() == kCmdLineKindRequired && argument.IsEmpty()) {
            const char16_t* optionText = index >= 1 && index - 1 < count ? argv[index - 1] : u"";
            SetError(CoreString::Format("Argument %ls requires parameter", optionText).Data());
            ok = false;
            continue;
        }
        ok = SetOptionValue(table.At(pending), argument) && ok;
        pending = kNone;
    }

    // Cleared so that no pointer into the caller's array outlives the call.
    m_argv = nullptr;
    // Validate runs only after a parse without errors.
    if (ok)
        ok = Validate();
    if (ok)
        return true;
    PrintFailure(table);
    return false;
}

void CmdLineParser::PrintFailure(const CmdLineOptionTable& table)
{
    if (!m_error.IsEmpty()) {
        PrintText(m_error.Data(), kStyleBold);
        PrintText("\n\n", kStylePlain);
    }
    PrintOptions(table);
    PrintUsageFooter();
}

void CmdLineParser::PrintOptions(const CmdLineOptionTable& table)
{
    std::vector<const CmdLineOption*> options;
    options.reserve(table.Count());
    for (uint32_t i = 0; i < table.Count(); ++i)
        options.push_back(&table.At(i));
    // The stable sort keeps registration order among equal names. Options without long names all
    // compare equal, stay in order and come first.
    std::stable_sort(options.begin(), options.end(), [](const CmdLineOption* a, const CmdLineOption* b) {
        return LessIgnoringCase(a->longName, b->longName);
    });
    for (const CmdLineOption* option : options)
        PrintOptionLine(*option);
}

void CmdLineParser::SetError(const char* text)
{
    m_error = text;
}

void CmdLineParser::PrintText(const char* text, int style)
{
    if (!text || !text[0])
        return;
    // Bold first resets all attributes and then sets bold. The short and long forms are
    // underlined. Plain, help and other styles print unchanged. Each styled piece ends with a
    // reset.
    switch (style) {
    case kStyleBold:
        Printer().Print(CoreString::Format("%s%s%s", "\033[0m\033[1m", text, "\033[0m").Data());
        break;
    case kStyleShort:
    case kStyleLong: Printer().Print(CoreString::Format("%s%s%s", "\033[4m", text, "\033[0m").Data()); break;
    default: Printer().PrintPlain(text, std::char_traits<char>::length(text)); break;
    }
}

int CmdLineParser::PrintWrapped(const char* text, int indent, int column, int style)
{
    if (!text)
        return column;
    // A negative width turns wrapping off.
    const int width = GetWidth();
    const std::string lineBreak = "\n" + std::string(static_cast<size_t>(std::max(indent, 0)), ' ');
    const char* p = text;
    while (*p) {
        if (*p == '\n') {
            PrintText(lineBreak.c_str(), kStylePlain);
            column = indent;
            ++p;
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            // Blanks that would reach the last column are dropped.
            if (width < 0 || column < width - 1) {
                const char blank[2] = {*p, 0};
                PrintText(blank, style);
                ++column;
            }
            ++p;
            continue;
        }
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            ++p;
        const std::string word(start, p);
        const int length = static_cast<int>(word.size());
        // A word that would reach the last column starts a new indented line. With width 80,
        // column 75 and a 5-letter word, 80 <= 80 breaks, so lines hold at most 79 characters.
        if (width >= 0 && width <= column + length) {
            PrintText(lineBreak.c_str(), kStylePlain);
            column = indent;
        }
        PrintText(word.c_str(), style);
        column += length;
    }
    return column;
}

void CmdLineParser::PrintOptionLine(const CmdLineOption& option)
{
    // With no prefixes, a blank stands in for the prefix in the listing.
    const char p = m_prefixes.IsEmpty() ? ' ' : m_prefixes.Data()[0];
    const char shortChar = static_cast<char>(option.shortChar);
    int column = 0;
    // The short form is the prefix and the character, or two blanks, so long names line up; ", "
    // separates the two forms only when both exist.
    const CoreString shortPart = shortChar ? CoreString::Format("%c%c", p, shortChar) : CoreString("  ");
    column = PrintWrapped(shortPart.Data(), kIndent, column, kStyleShort);
    column =
        PrintWrapped(shortChar && !option.longName.IsEmpty() ? ", " : "  ", kIndent, column, kStylePlain);
    if (!option.longName.IsEmpty())
        column = PrintWrapped(
            CoreString::Format("%c%c%s", p, p, option.longName.Data()).Data(), kIndent, column, kStyleLong);
    // Pads to kNameColumn so the ": " and the help text begin at one column. Longer names push
    // them further right.
    if (column < kNameColumn)
        column = PrintWrapped(std::string(static_cast<size_t>(kNameColumn - column), ' ').c_str(), kIndent,
            column, kStylePlain);
    column = PrintWrapped(": ", kIndent, column, kStylePlain);
    // Help lines that wrap are indented by kIndent.
    PrintWrapped(option.helpText.Data(), kIndent, column, kStyleHelp);
    PrintText("\n", kStylePlain);
}

void CmdLineParser::PrintUsageFooter()
{
}

int CmdLineParser::GetWidth()
{
    // The wrap width is fixed at 80 columns here.
    return 80;
}

bool CmdLineParser::SetOptionValue(const CmdLineOption& option, const CoreWString& value)
{
    const CoreString narrow = value.ToNarrow();
    const char* text = narrow.Data();
    bool ok = true;
    // Only the low byte of the type selects the conversion. A null target still runs the
    // conversion, and the value is then discarded.
    switch (option.type & 0xFF) {
    case kCmdLineSwitch:
        if (option.target)
            *static_cast<int32_t*>(option.target) = static_cast<int32_t>(option.switchValue);
        break;
    case kCmdLineSwitchBool:
        if (option.target)
            *static_cast<bool*>(option.target) = option.switchValue != 0;
        break;
    case kCmdLineLong: {
        // strtol and strtoul use base 0, so "0x10" and "020" both give 16. Text with no number
        // gives 0 and still succeeds.
        const auto v = static_cast<int32_t>(std::strtol(text, nullptr, 0));
        if (option.target)
            *static_cast<int32_t*>(option.target) = v;
        break;
    }
    case kCmdLineULong: {
        const auto v = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
        if (option.target)
            *static_cast<uint32_t*>(option.target) = v;
        break;
    }
    case kCmdLineString:
        if (option.target)
            *static_cast<CoreString*>(option.target) = narrow;
        break;
    case kCmdLineWString:
        if (option.target)
            *static_cast<CoreWString*>(option.target) = value;
        break;
    case kCmdLineFloat: {
        float v = 0;
        // Only the scanned kinds (float, double, unsigned short and bool) can fail; the others
        // always return true.
        ok = ScanOne(text, "%f", &v);
        if (ok && option.target)
            *static_cast<float*>(option.target) = v;
        break;
    }
    case kCmdLineDouble: {
        double v = 0;
        ok = ScanOne(text, "%lf", &v);
        if (ok && option.target)
            *static_cast<double*>(option.target) = v;
        break;
    }
    case kCmdLineUShort: {
        unsigned short v = 0;
        ok = ScanOne(text, "%hu", &v);
        if (ok && option.target)
            *static_cast<uint16_t*>(option.target) = v;
        break;
    }
    case kCmdLineBool: {
        int v = 0;
        ok = ScanOne(text, "%d", &v);
        if (ok && option.target)
            *static_cast<bool*>(option.target) = v != 0;
        break;
    }
    case kCmdLineInt64: {
        // A negative number comes back wrapped and is read back by the cast: "-5" gives 2^64 - 5,
        // stored as -5.
        const uint64_t v = ParseUnsigned64(text);
        if (option.target)
            *static_cast<int64_t*>(option.target) = static_cast<int64_t>(v);
        break;
    }
    default: break;
    }
    // This test looks at the value text of every option, whatever its type.
    if (narrow.View() == "break")
        // Without a debugger to ask for, the "break" switch does nothing.
        (void)RequestDebugger();
    return ok;
}

bool CmdLineParser::OnUnrecognizedArgument(const CoreWString& argument, const CoreWString&)
{
    // The default handler fails the parse and names the whole argument, prefix included.
    SetError(CoreString::Format("Unrecognized argument %ls", argument.Data()).Data());
    return false;
}

bool CmdLineParser::OnUnexpectedArgument(const CoreWString& argument)
{
    // The default handler refuses any bare argument that no option wants.
    SetError(CoreString::Format("Don't know what to do with %ls", argument.Data()).Data());
    return false;
}

bool CmdLineParser::Validate()
{
    // The default check accepts every parse that got this far.
    return true;
}

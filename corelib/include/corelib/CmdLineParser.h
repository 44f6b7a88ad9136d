#pragma once
// The base class of every program that takes a command line. A program
// derives from it, describes its options in RegisterOptions (one record per
// option, with the address of the variable that receives the value) and calls
// one of the parse operations; values land directly in its variables. When a
// parse fails, the error text (if any) and the usage are printed, with word
// wrapping and console colours.
//
// Arguments: switches, options with a value (in the next argument or, for
// types that allow it, as name=value), at most one positional option (empty
// long name), and a help request ("-?"). Options begin with one of the
// option-prefix characters; "--name" is the long form. Short characters are
// case-sensitive, long names are not.
//
// The prefix set is "-" on this platform: '/' begins every absolute path, so
// as a prefix it would turn a folder given as an argument into an option.
//
// Not thread-safe: one parse at a time per parser.

#include "corelib/CDynArray.h"
#include "corelib/CmdLineOption.h"
#include "corelib/CmdLineOptionTable.h"
#include "corelib/ConsoleColorPrinter.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <memory>

// Splits a command line into arguments. Only the blank (0x20) separates;
// tabs are ordinary characters. A double quote toggles quoting and is dropped,
// so a"b c"d is one argument (ab cd) and an empty quoted pair alone gives no
// argument. False when the text ends inside quotes ("Unmatched quote") or
// memory runs out; the list then holds what was split before.
[[nodiscard]] bool SplitCommandLineW(const char16_t* text, CDynArray<CoreWString>& arguments);
[[nodiscard]] bool SplitCommandLineA(const char* text, CDynArray<CoreString>& arguments);

class CmdLineParser {
public:
    // Print styles: 0 plain, 1 bold (error text), 2 short option, 3 long
    // option, 4 help text.
    enum Style : int {
        kStylePlain = 0,
        kStyleBold = 1,
        kStyleShort = 2,
        kStyleLong = 3,
        kStyleHelp = 4,
    };
    static constexpr int kIndent = 22;
    static constexpr int kNameColumn = 20;

    CmdLineParser();
    virtual ~CmdLineParser();
    CmdLineParser(const CmdLineParser&) = delete;
    CmdLineParser& operator=(const CmdLineParser&) = delete;

    // Prints the option list, then the footer.
    virtual void PrintUsage();
    // The arguments of an array; skipFirst starts at the second (a program
    // name). Returns whether the parse succeeded.
    [[nodiscard]] virtual bool ParseArray(const CDynArray<CoreWString>& arguments, bool skipFirst);
    [[nodiscard]] virtual bool ParseArrayA(const CDynArray<CoreString>& arguments, bool skipFirst);
    [[nodiscard]] virtual bool Parse(int32_t count, const char16_t* const* argv, bool skipFirst);
    // The parse loop.
    [[nodiscard]] virtual bool ParseArgs(const char16_t* const* argv, int32_t count, bool skipFirst);
    [[nodiscard]] virtual bool ParseA(int32_t count, const char* const* argv, bool skipFirst);
    // Converts every argument from the system ANSI code page, then ParseArray.
    // An argument that is not valid in the code page fails the parse with
    // "Argument <n> is not valid UTF-8" (n counted from 1 among the parsed
    // arguments) and the usage. False, without parsing, when memory runs out.
    [[nodiscard]] virtual bool ParseArgsA(const char* const* argv, int32_t count, bool skipFirst);
    // Splits the line (SplitCommandLineW) and parses it. False at once for a
    // null line; an unmatched quote sets the error "Unmatched quote" and
    // returns false without printing.
    [[nodiscard]] virtual bool ParseCommandLine(const char16_t* line, bool skipFirst);
    [[nodiscard]] virtual bool ParseCommandLineA(const char* line, bool skipFirst);
    // One line per option, ordered by long name (letter case ignored).
    virtual void PrintOptions(const CmdLineOptionTable& table);
    virtual void SetError(const char* text);
    // Prints in a style; nothing for an empty text.
    virtual void PrintText(const char* text, int style);
    // Prints the text word-wrapped at GetWidth: a line that would reach the
    // width is broken, continuing indent blanks in; a word longer than a line
    // is printed whole. Returns the column after the text.
    virtual int PrintWrapped(const char* text, int indent, int column, int style);
    virtual void PrintOptionLine(const CmdLineOption& option);
    // Printed after every option list; nothing in the base.
    virtual void PrintUsageFooter();
    // The line width; negative means unlimited.
    virtual int GetWidth();
    // The program adds its options (CmdLineOptionTable::Register); a refused
    // one makes every parse fail with "Option <name> could not be registered".
    virtual void RegisterOptions(CmdLineOptionTable& table) = 0;
    // Converts the value by the option's type and stores it through its
    // target; false only for a value of a number type that does not convert.
    // A value "break" then requests a debugger (DebuggerRequest.h).
    [[nodiscard]] virtual bool SetOptionValue(const CmdLineOption& option, const CoreWString& value);
    // Sets "Unrecognized argument %ls" (the whole argument); false.
    [[nodiscard]] virtual bool OnUnrecognizedArgument(
        const CoreWString& argument, const CoreWString& namePart);
    // Sets "Don't know what to do with %ls"; false.
    [[nodiscard]] virtual bool OnUnexpectedArgument(const CoreWString& argument);
    // Called once after every argument was taken; true in the base.
    [[nodiscard]] virtual bool Validate();
    // Whether the argument is an option (begins with a prefix character).
    virtual bool IsOption(const CoreWString& argument, bool expectingValue);

    const CoreString& GetError() const noexcept { return m_error; }
    const CoreString& GetOptionPrefixes() const noexcept { return m_prefixes; }

    // Sends the printed text to a backend of the caller's (nullptr: standard
    // output). The backend must outlive the parser's use of it.
    void SetConsoleBackend(ConsoleBackend* backend);

protected:
    CoreString m_error;
    CoreString m_prefixes;
    const char16_t* const* m_argv = nullptr;
    int32_t m_argc = 0;
    int32_t m_index = 0;

private:
    bool IsPrefix(char16_t c) const noexcept;
    ConsoleColorPrinter& Printer();
    // Failure: the error text (if any), the options and the footer.
    void PrintFailure(const CmdLineOptionTable& table);

    std::unique_ptr<ConsoleColorPrinter> m_printer;
};

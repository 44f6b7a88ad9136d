#pragma once
// The scan of WriteOpenScanTests.cpp: finds the calls in a source file that
// open a file for writing (or may: flags the call does not spell out), with
// comments and the text of string literals left out of the search, so that no
// comment or string hides a call or fakes one.
//
//     for (const WriteOpen& door : ScanWriteOpens("corelib/src/CLogFile.cpp", text))
//         ... door.line, door.call ("open(path, O_RDWR | O_CREAT, 0666)") ...

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace platform_test {

struct WriteOpen {
    int line = 0; // 1-based
    // The call from its name to its closing parenthesis, blanks collapsed
    // ("fopen(p, \"we\")", "std::ofstream out(path)", "file->open(...)").
    std::string call;
};

namespace scan_detail {

// text with comments blanked (newlines kept) and, in `code`, the contents of
// string and character literals blanked too; both the same length as text.
inline void Views(const std::string& text, std::string& plain, std::string& code)
{
    plain = text;
    code = text;
    const size_t n = text.size();
    const auto blank = [&](size_t from, size_t to, bool inPlain) {
        for (size_t k = from; k < to && k < n; ++k) {
            if (text[k] == '\n')
                continue;
            code[k] = ' ';
            if (inPlain)
                plain[k] = ' ';
        }
    };
    for (size_t i = 0; i < n;) {
        if (text.compare(i, 2, "//") == 0) {
            const size_t end = text.find('\n', i);
            blank(i, end == std::string::npos ? n : end, true);
            i = end == std::string::npos ? n : end;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? n : end + 2;
            blank(i, stop, true);
            i = stop;
        } else if (text[i] == 'R' && i + 1 < n && text[i + 1] == '"' &&
            (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            // R"delimiter( ... )delimiter"
            const size_t open = text.find('(', i + 2);
            if (open == std::string::npos)
                break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t end = text.find(close, open + 1);
            const size_t stop = end == std::string::npos ? n : end + close.size();
            blank(i + 2, stop - 1, false);
            i = stop;
        } else if (text[i] == '"' || text[i] == '\'') {
            const char quote = text[i];
            size_t k = i + 1;
            while (k < n && text[k] != quote && text[k] != '\n')
                k += text[k] == '\\' ? 2 : 1;
            blank(i + 1, k, false);
            i = k + 1;
        } else {
            ++i;
        }
    }
}

inline bool IsWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The offset of the parenthesis closing the one at open (in code), or npos.
inline size_t Closing(const std::string& code, size_t open)
{
    int depth = 0;
    for (size_t k = open; k < code.size(); ++k) {
        if (code[k] == '(')
            ++depth;
        else if (code[k] == ')' && --depth == 0)
            return k;
    }
    return std::string::npos;
}

inline int LineOf(const std::string& text, size_t offset)
{
    return 1 +
        static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

inline std::string Collapsed(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty() && out.back() != '(')
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

inline bool HasAny(const std::string& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The mode string of an fopen-like call: its last string literal argument
// ("" when none, so the call is taken as one for writing).
inline std::string ModeOf(const std::string& args)
{
    const size_t end = args.rfind('"');
    if (end == std::string::npos || end == 0)
        return {};
    const size_t start = args.rfind('"', end - 1);
    return start == std::string::npos ? std::string() : args.substr(start + 1, end - start - 1);
}

// Whether a call (its name and its argument text) opens for writing or may.
inline bool ForWriting(const std::string& name, const std::string& args)
{
    if (name == "creat" || name.rfind("mk", 0) == 0 || name.find("ofstream") != std::string::npos)
        return true;
    if (name == "fopen" || name == "fopen64" || name == "freopen") {
        const std::string mode = ModeOf(args);
        return mode.empty() || HasAny(mode, {"w", "a", "+"});
    }
    // A member open() called from within its class (QIODevice's, a stream's).
    if (name == "open" && HasAny(args, {"QIODevice::", "ios::"}))
        return ForWriting("member open", args);
    if (name == "open" || name == "openat" || name == "open64" || name == "openat2" ||
        name == "posix_spawn_file_actions_addopen") {
        if (HasAny(args, {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"}))
            return true;
        return !HasAny(args, {"O_RDONLY", "O_PATH"});
    }
    if (name.find("fstream") != std::string::npos)
        return !HasAny(args, {"ios::in"}) || HasAny(args, {"ios::out", "ios::app", "ios::trunc"});
    // A member open(): a QFile, a stream.
    if (HasAny(args,
            {"WriteOnly", "ReadWrite", "Append", "Truncate", "NewOnly", "ios::out", "ios::app",
                "ios::trunc"}))
        return true;
    return !HasAny(args, {"ReadOnly", "ios::in"});
}

} // namespace scan_detail

inline std::vector<WriteOpen> ScanWriteOpens(const std::string& file, const std::string& text)
{
    (void)file;
    using namespace scan_detail;
    std::string plain;
    std::string code;
    Views(text, plain, code);
    std::vector<WriteOpen> found;
    static const char* const kFunctions[] = {"open", "openat", "open64", "openat2", "creat", "fopen",
        "fopen64", "freopen", "mkstemp", "mkostemp", "mkstemps", "mkostemps", "std::ofstream", "std::fstream",
        "ofstream", "fstream", "posix_spawn_file_actions_addopen"};
    // A system call made by number opens the same way: its call is the door.
    static const char* const kSyscalls[] = {"SYS_open", "SYS_openat", "SYS_openat2", "SYS_creat", "__NR_open",
        "__NR_openat", "__NR_openat2", "__NR_creat"};
    for (size_t i = 0; i < code.size(); ++i) {
        if (!IsWordChar(code[i]) || (i > 0 && IsWordChar(code[i - 1])))
            continue;
        size_t wordEnd = i;
        while (wordEnd < code.size() && (IsWordChar(code[wordEnd]) || code.compare(wordEnd, 2, "::") == 0))
            wordEnd += code.compare(wordEnd, 2, "::") == 0 ? 2 : 1;
        std::string word = code.substr(i, wordEnd - i);
        // A word is looked at once, from its start.
        const size_t next = wordEnd;
        if (word.rfind("::", 0) == 0)
            word = word.substr(2);
        const bool stream =
            word == "std::ofstream" || word == "std::fstream" || word == "ofstream" || word == "fstream";
        std::string name = word;
        if (!stream && name.rfind("std::", 0) == 0)
            name = name.substr(5);
        bool byNumber = false;
        for (const char* each : kSyscalls)
            byNumber = byNumber || name == each;
        if (byNumber) {
            // The call the number is the first argument of.
            size_t open = i;
            while (open > 0 && (code[open - 1] == ' ' || code[open - 1] == '\n'))
                --open;
            if (open == 0 || code[open - 1] != '(') {
                i = next - 1;
                continue;
            }
            --open;
            size_t callee = open;
            while (callee > 0 && (IsWordChar(code[callee - 1]) || code[callee - 1] == ':'))
                --callee;
            const size_t close = Closing(code, open);
            if (close == std::string::npos)
                continue;
            if (ForWriting(name == "SYS_creat" || name == "__NR_creat" ? "creat" : "openat",
                    plain.substr(open + 1, close - open - 1)))
                found.push_back(
                    WriteOpen{LineOf(text, i), Collapsed(plain.substr(callee, close + 1 - callee))});
            i = close;
            continue;
        }
        bool known = false;
        for (const char* each : kFunctions)
            known = known || name == each;
        if (!known) {
            i = next - 1;
            continue;
        }
        // What follows: "(" for a call; for a stream, a variable name or "(" / "{".
        size_t at = wordEnd;
        while (at < code.size() && (code[at] == ' ' || code[at] == '\n' || code[at] == '\t'))
            ++at;
        size_t start = i;
        bool member = false;
        if (stream) {
            while (at < code.size() && IsWordChar(code[at]))
                ++at;
            while (at < code.size() && (code[at] == ' ' || code[at] == '\n'))
                ++at;
            if (at >= code.size() || (code[at] != '(' && code[at] != '{'))
                continue; // a type named, not a file opened (a parameter, a member)
            if (code[at] == '{') {
                const size_t close = code.find('}', at);
                if (close == std::string::npos)
                    continue;
                found.push_back(
                    WriteOpen{LineOf(text, i), Collapsed(plain.substr(start, close + 1 - start))});
                i = close;
                continue;
            }
        } else {
            if (at >= code.size() || code[at] != '(')
                continue;
            if (name == "open") {
                // A member open() keeps its object in the call's name.
                size_t before = i;
                while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\n'))
                    --before;
                if (before >= 1 &&
                    (code[before - 1] == '.' || (before >= 2 && code.compare(before - 2, 2, "->") == 0))) {
                    member = true;
                    size_t object = code[before - 1] == '.' ? before - 1 : before - 2;
                    while (object > 0 && IsWordChar(code[object - 1]))
                        --object;
                    start = object;
                }
            }
            // A declaration or definition of a function of that name is no call.
            size_t before = start;
            while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\n'))
                --before;
            if (!member && before > 0 &&
                (IsWordChar(code[before - 1]) || code[before - 1] == '*' || code[before - 1] == '&')) {
                size_t wordStart = before;
                while (wordStart > 0 && IsWordChar(code[wordStart - 1]))
                    --wordStart;
                const std::string previous = code.substr(wordStart, before - wordStart);
                if (previous != "return" && previous != "case")
                    continue;
            }
        }
        const size_t close = Closing(code, at);
        if (close == std::string::npos)
            continue;
        const std::string args = plain.substr(at + 1, close - at - 1);
        if (!ForWriting(member ? "member open" : name, args))
            continue;
        std::string call = plain.substr(start, close + 1 - start);
        if (!member && !stream) {
            // The name without its qualifiers ("::open", "std::fopen").
            call = name + plain.substr(wordEnd, close + 1 - wordEnd);
        }
        found.push_back(WriteOpen{LineOf(text, i), Collapsed(call)});
        i = close;
    }
    return found;
}

} // namespace platform_test

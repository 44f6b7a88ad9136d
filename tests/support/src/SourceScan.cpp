/*
 * Reads source trees and checks the places where a given kind of call appears against a hand-kept
 * inventory. SourcesBelow loads the matching files as Source records sorted by path. BlankedPlaces
 * marks comments and, depending on Literals, literal text; BlankedCode turns the marked characters
 * into spaces, keeping offsets and newlines so LineOf still maps offsets, while CompactCode
 * removes them. ClosingBracket and Collapse help a caller's finder match calls in that cleaned
 * text. FindDoors runs such a finder over every source, ReadInventory parses the inventory, and
 * InventoryProblems compares the two and words each mismatch.
 */
#include "testsupport/SourceScan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace testsupport {

namespace fs = std::filesystem;

// Each folder is walked below root, with an empty folder name meaning root itself, and each path
// is stored relative to root with '/' separators. A directory iteration error ends that folder's
// walk without a report. The third Source field records whether reading the file succeeded.
// Sorting by path keeps the result independent of directory order.
std::vector<Source> SourcesBelow(const std::string& root, const std::vector<std::string>& folders,
    const std::vector<std::string>& extensions, const LeftOut& isLeftOut)
{
    const fs::path base(root);
    const auto leftOut = [&isLeftOut](
                             const std::string& relative) { return isLeftOut && isLeftOut(relative); };
    std::vector<Source> sources;
    for (const std::string& folder : folders) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder.empty() ? base : base / folder, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string relative = it->path().lexically_relative(base).generic_string();
            if (it->is_directory()) {
                // disable_recursion_pending keeps the iterator out of a left-out directory, so
                // nothing below it is visited.
                if (leftOut(relative))
                    it.disable_recursion_pending();
                continue;
            }
            // extension() includes the dot, so the list holds entries such as ".cpp".
            const std::string extension = it->path().extension().string();
            if (!it->is_regular_file() ||
                std::find(extensions.begin(), extensions.end(), extension) == extensions.end() ||
                leftOut(relative))
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            sources.push_back(Source{relative, text.str(), in.good() || in.eof()});
        }
    }
    std::sort(
        sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.file < b.file; });
    return sources;
}

bool IsWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the quote at `at` separates digits of a number ("1'000",
// "0xFF'FF"): the word it stands in starts with a digit.
static bool IsDigitSeparator(const std::string& text, size_t at)
{
    // Walking back over word characters and quotes finds where the word starts. In "1'000", the
    // quote at 1 walks back to 0, a digit, so it separates. For the closing quote of 'a', the walk
    // reaches the opening quote, not a digit, so it ends a literal.
    size_t start = at;
    while (start > 0 && (IsWordChar(text[start - 1]) || text[start - 1] == '\''))
        --start;
    return start < at && std::isdigit(static_cast<unsigned char>(text[start]));
}

// Marks what BlankedCode blanks: comments, and the text of literals unless
// they are kept.
static std::vector<bool> BlankedPlaces(const std::string& text, Literals literals)
{
    const size_t n = text.size();
    std::vector<bool> blank(n, false);
    // Newlines are never marked, so blanked text keeps its line count.
    const auto mark = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            blank[k] = text[k] != '\n';
    };
    const bool blankLiterals = literals == Literals::kBlank;
    for (size_t i = 0; i < n;) {
        // Comments are tested before quotes, so a quote inside a comment never starts a literal. A
        // "//" inside a literal is never seen here, because the literal branch skips past it.
        if (text.compare(i, 2, "//") == 0) {
            const size_t end = std::min(text.find('\n', i), n);
            mark(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t close = text.find("*/", i + 2);
            // An unclosed block comment runs to the end of the text.
            const size_t end = close == std::string::npos ? n : close + 2;
            mark(i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !IsWordChar(text[i - 1]))) {
            // R"delimiter( ... )delimiter": what stands between its quotes.
            const size_t open = text.find('(', i + 2);
            // Without an opening parenthesis it is not taken as a raw string, and scanning resumes
            // after R".
            if (open == std::string::npos) {
                i += 2;
                continue;
            }
            // The closing sequence is ')' plus the delimiter plus a quote: for R"x(a)x" it is )x".
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t at = text.find(close, open + 1);
            const size_t end = at == std::string::npos ? n : at + close.size();
            // Blanks everything from after R" to before the final quote (delimiter, parentheses
            // and body), leaving both quotes; an unclosed raw string runs to the end.
            if (blankLiterals)
                mark(i + 2, end - 1);
            i = end;
        } else if (text[i] == '"' || (text[i] == '\'' && !IsDigitSeparator(text, i))) {
            const char quote = text[i];
            size_t k = i + 1;
            // An unclosed ordinary literal stops at a newline; a backslash skips the next
            // character, so an escaped quote does not end it.
            while (k < n && text[k] != quote && text[k] != '\n') {
                // Under kKeepWithoutEscapes only escape pairs are blanked: the literal "a\nb"
                // keeps a and b with two blanks between them.
                if (text[k] == '\\' && literals == Literals::kKeepWithoutEscapes)
                    mark(k, k + 2);
                k += text[k] == '\\' ? 2 : 1;
            }
            // A backslash as the last character steps k past n, so it is pulled back.
            k = std::min(k, n);
            if (blankLiterals)
                mark(i + 1, k);
            // Skips the closing quote when there is one; after a newline or at the end, scanning
            // resumes there.
            i = k < n && text[k] == quote ? k + 1 : k;
        } else {
            ++i;
        }
    }
    return blank;
}

std::string BlankedCode(const std::string& text, Literals literals)
{
    // The result has the same length as text, so offsets found in it are offsets into text.
    const std::vector<bool> blank = BlankedPlaces(text, literals);
    std::string code = text;
    for (size_t i = 0; i < code.size(); ++i) {
        if (blank[i])
            code[i] = ' ';
    }
    return code;
}

std::string CompactCode(const std::string& text, Literals literals)
{
    // Dropping blanked characters shortens the text, so offsets into the result do not match
    // offsets in text.
    const std::vector<bool> blank = BlankedPlaces(text, literals);
    std::string code;
    code.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!blank[i])
            code += text[i];
    }
    return code;
}

int LineOf(std::string_view text, size_t offset)
{
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    return 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

// Any character other than '(' or '[' is taken as a '{'. Brackets are counted without regard to
// literals or comments, so callers pass blanked code. Returns npos when open is out of range or
// the bracket never closes.
size_t ClosingBracket(std::string_view code, size_t open)
{
    if (open >= code.size())
        return std::string_view::npos;
    const char o = code[open];
    const char c = o == '(' ? ')' : o == '[' ? ']' : '}';
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        if (code[i] == o)
            ++depth;
        else if (code[i] == c && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

// Each run of whitespace becomes at most one space, and leading and trailing whitespace is
// dropped. Any mode but kPlain drops the space after '('; kTightParentheses also drops it before
// '(' and ')'. For "f ( a )", kPlain gives "f ( a )", kTightParentheses gives "f(a)", and any
// other mode gives "f (a )".
std::string Collapse(std::string_view text, Spacing spacing)
{
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        const bool tight = (spacing != Spacing::kPlain && !out.empty() && out.back() == '(') ||
            (spacing == Spacing::kTightParentheses && (c == '(' || c == ')'));
        if (blank && !out.empty() && !tight)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::vector<FoundDoor> FindDoors(const std::vector<Source>& sources,
    const std::function<std::vector<FoundDoor>(const std::string& text)>& find)
{
    std::vector<FoundDoor> found;
    for (const Source& source : sources) {
        // The finder sees only the text; each door it returns gets the source's path here.
        for (FoundDoor& door : find(source.text)) {
            door.file = source.file;
            found.push_back(std::move(door));
        }
    }
    return found;
}

std::vector<std::string> CallsOf(const std::vector<FoundDoor>& doors)
{
    std::vector<std::string> calls;
    for (const FoundDoor& door : doors)
        calls.push_back(door.call);
    return calls;
}

std::vector<ListedDoor> ReadInventory(const std::string& path, std::vector<std::string>& problems)
{
    const std::string name = fs::path(path).filename().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problems.push_back(path + ": the inventory cannot be read");
        return {};
    }
    std::vector<ListedDoor> entries;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t at = line.find(" @ ");
        // " => " is searched for only after " @ ": "a.cpp @ fork() => why" gives file "a.cpp",
        // call "fork()" and reason "why".
        const size_t because = at == std::string::npos ? std::string::npos : line.find(" => ", at + 3);
        if (because == std::string::npos || because + 4 >= line.size()) {
            problems.push_back(
                name + ":" + std::to_string(number) + ": not \"<file> @ <call> => <reason>\": " + line);
            continue;
        }
        // Inventory lines carry no count, so each entry accepts any number of occurrences;
        // listedAt holds "name:line" for later messages.
        entries.push_back(ListedDoor{line.substr(0, at), line.substr(at + 3, because - at - 3), kAnyCount,
            line.substr(because + 4), name + ":" + std::to_string(number)});
    }
    return entries;
}

// `hint` with "{file}" and "{call}" replaced by the door's.
static std::string HintFor(std::string hint, const std::string& file, const std::string& call)
{
    for (const auto& [name, value] :
        {std::pair<std::string, std::string>{"{file}", file}, {"{call}", call}}) {
        // The search resumes after the inserted value, so a file or call that itself contains a
        // placeholder is not replaced again.
        for (size_t at = hint.find(name); at != std::string::npos; at = hint.find(name, at + value.size()))
            hint.replace(at, name.size(), value);
    }
    return hint;
}

std::vector<std::string> InventoryProblems(
    const std::vector<FoundDoor>& found, const std::vector<ListedDoor>& listed, const std::string& hint)
{
    using Key = std::pair<std::string, std::string>;
    // Groups found doors by file and call, with the line of each occurrence; std::map keeps the
    // problems ordered by file, then call.
    std::map<Key, std::vector<int>> lines;
    for (const FoundDoor& door : found)
        lines[{door.file, door.call}].push_back(door.line);
    struct Listing {
        int count = 0;
        bool any = false;
        std::string at;
    };
    std::map<Key, Listing> listings;
    for (const ListedDoor& door : listed) {
        Listing& listing = listings[{door.file, door.call}];
        // Entries for the same file and call add up. A single kAnyCount entry makes the group
        // accept any count, and the first entry's place is the one reported.
        listing.any = listing.any || door.count == kAnyCount;
        listing.count += door.count;
        if (listing.at.empty())
            listing.at = door.listedAt;
    }
    std::vector<std::string> problems;
    for (const auto& [key, at] : lines) {
        std::string where = key.first + ":";
        for (size_t i = 0; i < at.size(); ++i)
            where += (i == 0 ? "" : ",") + std::to_string(at[i]);
        const auto listing = listings.find(key);
        if (listing == listings.end()) {
            problems.push_back(where + ": " + key.second + " stands " + std::to_string(at.size()) +
                " times and is not listed: " + HintFor(hint, key.first, key.second));
        } else if (!listing->second.any && listing->second.count != static_cast<int>(at.size())) {
            problems.push_back(where + ": " + key.second + " stands " + std::to_string(at.size()) +
                " times, listed " + std::to_string(listing->second.count) + " times");
        }
    }
    for (const auto& [key, listing] : listings) {
        if (lines.count(key) == 0)
            problems.push_back((listing.at.empty() ? std::string() : listing.at + ": ") + key.first + ": " +
                key.second + " is listed but no longer found (gone or changed: remove or update it)");
    }
    return problems;
}

} // namespace testsupport

#include "ReadScan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kvxfettle_test {

namespace {

// The calls that read what the library stores or is given: the system's
// reads of files and folders, and every layer of the library that reads
// (the file, the journal, blocks and chains, the directory, records and the
// library's own records, properties of a record, the history, stored items,
// folders and settings).
const std::set<std::string> kReads = {
    // the system
    "pread", "pread64", "read", "fread", "fgets", "opendir", "readdir", "findMatchingFiles", "stat", "lstat",
    // the file and its journal
    "RawReadAt", "ReadAt", "ReadStoredMarker", "ReadJournalMarker", "ReadMarkerBack", "OverlayJournal",
    "RecoverJournal", "FillDirectGap", "Read",
    // blocks, chains, fragments, free space
    "ReadHeader", "ReadBlockHeader", "ReadRecord", "ReadChain", "ReadFragments", "ReadFragmentHead",
    "ReadRange", "ReadStored", "VisitRecordPieces", "ListFreeBlocks", "ListPlaces", "CheckRecordBeforeFree",
    // the directory
    "LoadNode", "GetNode", "Locate", "FindEntry", "FindEntryNode", "ListEntries", "Walk",
    // records and the library's own records
    "LoadData", "LoadReserved", "GetEntry", "LookUpEntry", "GetMembers", "VerifyIndex", "FindInExtents",
    "FindCopies", "Reported", "ReadIterations", "ReadVersionStamp", "ReadExtentStamp", "ReadFixups",
    "ReadIterationLog", "ReadProductStamp", "ReadOverlayIterations", "FindIterationRecord",
    "FindVersionStamp", "FindExtentStamp", "FindFixups", "FindIterationLog", "FindProductStamp",
    "FindOverlayIterations", "DecodeReserved", "DecodeArchiveBody", "ReadOverlayFixups",
    "TakeFixupsFromOverlay",
    // properties of a record
    "GetDataLength", "GetUncompressedLength", "GetDataTime", "GetDataIteration", "GetDataFormat",
    "IsDataCompressed", "GetDataExtent", "FileFor", "Property",
    // the history
    "GetIterations", "IsOverlayInSync", "RecordsIteration", "InOrder",
    // stored items
    "LoadItem", "LoadCompleteItem", "ListItems", "ReadAll", "OpenItemForUpdate",
    // folders and settings
    "ListMatchingNames", "ResolveDatFolders", "FindOverlayFolder", "Load", "DatPathExists",
    "OverlayIsPresent", "IsAbsent", "PurgeData", "FindForProperty"};

// Words before a name that make it a call, not a declaration.
const std::set<std::string> kCallWords = {
    "return", "else", "case", "do", "co_return", "throw", "new", "delete"};

bool IsWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string Collapse(std::string_view text)
{
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The position just past the bracket that closes the one at `open`.
size_t Matching(const std::string& code, size_t open)
{
    const char o = code[open];
    const char c = o == '(' ? ')' : o == '{' ? '}' : ']';
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        if (code[i] == o)
            ++depth;
        else if (code[i] == c && --depth == 0)
            return i + 1;
    }
    return code.size();
}

// Where the statement around `at` begins: after the last ';', '{' or '}'
// outside the brackets that enclose `at`.
size_t StatementStart(const std::string& code, size_t at)
{
    int depth = 0;
    for (size_t i = at; i-- > 0;) {
        const char c = code[i];
        if (c == ')' || c == ']')
            ++depth;
        else if ((c == '(' || c == '[') && depth > 0)
            --depth;
        else if (depth == 0 && (c == ';' || c == '{' || c == '}'))
            return i + 1;
    }
    return 0;
}

size_t SkipSpace(const std::string& code, size_t i)
{
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i])))
        ++i;
    return i;
}

// Where the statement that starts at `start` ends (past its ';', or past the
// block that ends a condition's body).
size_t StatementEnd(const std::string& code, size_t start)
{
    size_t i = SkipSpace(code, start);
    for (const char* keyword : {"if", "while", "for", "switch"}) {
        const size_t n = std::strlen(keyword);
        if (code.compare(i, n, keyword) == 0 && (i + n >= code.size() || !IsWordChar(code[i + n]))) {
            size_t open = SkipSpace(code, i + n);
            if (code.compare(open, 9, "constexpr") == 0)
                open = SkipSpace(code, open + 9);
            if (open < code.size() && code[open] == '(') {
                const size_t body = SkipSpace(code, Matching(code, open));
                if (body < code.size() && code[body] == '{')
                    return Matching(code, body);
                return StatementEnd(code, body);
            }
        }
    }
    int depth = 0;
    for (size_t j = i; j < code.size(); ++j) {
        const char c = code[j];
        if (c == '(' || c == '[' || c == '{')
            ++depth;
        else if (c == ')' || c == ']' || c == '}')
            --depth;
        else if (c == ';' && depth <= 0)
            return j + 1;
        if (depth < 0)
            return j;
    }
    return code.size();
}

// Whether the name at `at` is declared or defined there rather than called:
// a type (or a qualified name after a type) comes before it.
bool IsDeclaration(const std::string& code, size_t at)
{
    size_t i = at;
    // Skip a qualifier chain: "Class::", "ns::Class::".
    while (i >= 2 && code[i - 1] == ':' && code[i - 2] == ':') {
        i -= 2;
        while (i > 0 && IsWordChar(code[i - 1]))
            --i;
    }
    while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1])))
        --i;
    if (i == 0)
        return true;
    const char before = code[i - 1];
    if (before == '>' || before == '*' || before == '&') {
        // "Type* Name(", "std::vector<T> Name(", "T& Name(": declarations; an
        // operator before a call has an operand before it, not a type.
        return before == '>' ? code.compare(i >= 2 ? i - 2 : 0, 2, "->") != 0 : true;
    }
    if (!IsWordChar(before))
        return false;
    size_t w = i;
    while (w > 0 && IsWordChar(code[w - 1]))
        --w;
    return kCallWords.count(code.substr(w, i - w)) == 0;
}

// A branch that fails: it returns a failure (false, a null pointer, an error
// code, a failure helper's result) or leaves the loop that would go on.
const std::regex kFailingReturn(
    R"(\breturn (false|nullptr|std::nullopt|Fail\w*\(|kDiskErr\w*|kJournalErr\w*|E_\w+|(rc|error|code|hr|result|found|read|loaded|refused)\b|Refuse\(|refuse\(|\w*ReadFailure\(|\w*[Ff]ailed\(|LogUnreadable\(|std::pair\{false))");
const std::regex kSucceedingReturn(R"(\breturn (true|S_OK|S_FALSE|kDiskOk|RecordRead::kAbsent)\b)");

bool MayTakeFailureForNone(const std::string& statement, const std::string& call);

// Whether the statement can take the read's failure for "none": the result
// cast away; in a condition, tested so that the branch it takes on a
// failure does not fail (or taken as a success when it holds); or turned
// into a value (either-or, a conditional, a negation returned).
bool MayTakeFailureForNone(const std::string& statement, const std::string& call)
{
    const std::string c = std::regex_replace(call, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)");
    // The call's expression: an optional object ("a.", "a->", "A::") and the call.
    const std::string expr = R"((::)?([\w\[\]]+(\(\))?(\.|->|::))*)" + c + R"(\()";
    if (std::regex_search(statement, std::regex(R"(^\(void\))")))
        return true;
    // A call in the body of a condition, not in the condition: the body is
    // the statement to look at.
    std::smatch head;
    if (std::regex_search(statement, head, std::regex(R"(^(if|while) \()"))) {
        int depth = 0;
        size_t close = statement.size();
        for (size_t i = head[0].length() - 1; i < statement.size(); ++i) {
            if (statement[i] == '(')
                ++depth;
            else if (statement[i] == ')' && --depth == 0) {
                close = i + 1;
                break;
            }
        }
        const std::smatch::difference_type at =
            std::regex_search(statement, head, std::regex(expr)) ? head.position(0) : 0;
        if (static_cast<size_t>(at) > close) {
            std::string body = statement.substr(close);
            body.erase(0, body.find_first_not_of(" {"));
            return MayTakeFailureForNone(body, call);
        }
    }
    const bool negated = std::regex_search(statement, std::regex("!\\(?\\s*(\\w+ = )?" + expr));
    const bool choice = statement.find('?') != std::string::npos || statement.find("||") != std::string::npos;
    if (std::regex_search(statement, std::regex("^return ")))
        return negated || choice;
    if (!std::regex_search(statement, std::regex("^(if|while) \\(")))
        return choice;
    // if (!CALL(...)) <fails>; if (CALL(...) != kDiskOk) <fails>;
    // if (const int32_t rc = CALL(...); rc != kDiskOk) <fails>.
    const bool failureTest = negated ||
        std::regex_search(statement,
            std::regex("^if \\((const )?(int32_t|HRESULT|auto|int|RecordRead) (\\w+) = " + expr +
                R"(.*; \3 != (kDiskOk|RecordRead::kRead)\))")) ||
        std::regex_search(statement, std::regex("^if \\(\\(?(\\w+ = )?" + expr + R"(.*\)? != kDiskOk\))")) ||
        std::regex_search(statement,
            std::regex("^if \\(.*" + expr + R"([^;]*\) (== RecordRead::kFailed|!= RecordRead::kRead)\))"));
    if (!failureTest)
        return true; // the failure falls through, or takes the branch meant for a success
    return !std::regex_search(statement, kFailingReturn) || std::regex_search(statement, kSucceedingReturn);
}

} // namespace

std::string CodeWithoutComments(const std::string& text)
{
    std::string code;
    code.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '/' && next == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            code += '\n';
        } else if (c == '/' && next == '*') {
            for (i += 2; i < text.size() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/');
                 ++i) {
                if (text[i] == '\n')
                    code += '\n';
            }
            ++i;
        } else if (c == 'R' && next == '"' && (i == 0 || !IsWordChar(text[i - 1]))) {
            // A raw string: R"delim( ... )delim".
            const size_t open = text.find('(', i + 2);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t end = text.find(close, open);
            for (size_t j = i; j < (end == std::string::npos ? text.size() : end + close.size()); ++j) {
                if (text[j] == '\n')
                    code += '\n';
            }
            code += "\"\"";
            i = end == std::string::npos ? text.size() : end + close.size() - 1;
        } else if (c == '"' ||
            (c == '\'' && !(i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))))) {
            code += c;
            for (++i; i < text.size() && text[i] != c; ++i) {
                if (text[i] == '\\')
                    ++i;
                else if (text[i] == '\n')
                    code += '\n';
            }
            code += c;
        } else {
            code += c;
        }
    }
    return code;
}

std::vector<ReadSite> FindReadSites(const std::string& file, const std::string& text)
{
    const std::string code = CodeWithoutComments(text);
    std::vector<ReadSite> sites;
    std::set<size_t> statements; // one site per statement and call
    for (size_t i = 0; i < code.size(); ++i) {
        if (!IsWordChar(code[i]) || (i > 0 && IsWordChar(code[i - 1])))
            continue;
        size_t end = i;
        while (end < code.size() && IsWordChar(code[end]))
            ++end;
        const std::string name = code.substr(i, end - i);
        const size_t paren = SkipSpace(code, end);
        if (!kReads.count(name) || paren >= code.size() || code[paren] != '(') {
            i = end - 1;
            continue;
        }
        if (IsDeclaration(code, i)) {
            i = end - 1;
            continue;
        }
        const size_t start = StatementStart(code, i);
        const size_t stop = StatementEnd(code, start);
        const std::string statement = Collapse(std::string_view(code).substr(start, stop - start));
        const bool voided = std::regex_search(statement, std::regex(R"(^\(void\))"));
        // A result kept in a variable that the next statement tests and
        // fails with.
        bool tested = false;
        std::smatch kept;
        if (!voided &&
            std::regex_search(statement, kept,
                std::regex(R"(^(const )?(int32_t|RecordRead|HRESULT|bool|auto) (\w+) = )" + std::string() +
                    R"(((::)?([\w\[\]]+(\.|->|::))*))" + name + R"(\()"))) {
            const size_t next = StatementEnd(code, stop);
            const std::string after = Collapse(std::string_view(code).substr(stop, next - stop));
            const std::string v = kept[3].str();
            tested = std::regex_search(after,
                         std::regex("^if \\((!" + v + "|" + v + " != (kDiskOk|RecordRead::kRead)|" + v +
                             " == RecordRead::kFailed)\\)")) &&
                std::regex_search(after, kFailingReturn) && !std::regex_search(after, kSucceedingReturn);
        }
        if (!tested && MayTakeFailureForNone(statement, name)) {
            if (statements.insert(start * 131 + std::hash<std::string>{}(name)).second) {
                ReadSite site;
                site.file = file;
                site.line =
                    static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(i), '\n')) + 1;
                site.call = name;
                site.statement = statement.size() > 400 ? statement.substr(0, 400) + " ..." : statement;
                sites.push_back(site);
            }
        }
        i = end - 1;
    }
    return sites;
}

std::vector<std::pair<std::string, std::string>> SourcesBelow(
    const std::string& root, const std::vector<std::string>& folders)
{
    std::vector<std::pair<std::string, std::string>> sources;
    for (const std::string& folder : folders) {
        std::error_code ignored;
        for (const auto& entry :
            std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / folder, ignored)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            sources.emplace_back(std::filesystem::relative(entry.path(), root).generic_string(), text.str());
        }
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

} // namespace kvxfettle_test

#pragma once
// What every scan of the tree's sources shares: a scan reads sources (the
// tree's *.cpp and *.h below some folders), looks at their code with the
// comments and the text of string literals taken out (so that neither hides
// a call nor fakes one), finds the doors its rule names, and holds them
// against an inventory that lists each door with why it is safe. A door
// found and not listed, one that stands another number of times than
// listed, and a listed one no longer found are the scan's problems: the
// inventory says what holds now.
//
//     const std::vector<testsupport::Source> sources = testsupport::SourcesBelow(root, {"fettle/src"});
//     std::vector<testsupport::FoundDoor> found;
//     for (const testsupport::Source& source : sources)
//         ... testsupport::BlankedCode(source.text, testsupport::Literals::kBlank) ...
//     for (const std::string& problem : testsupport::InventoryProblems(found, listed, "say why"))
//         ADD_FAILURE() << problem;
//
// Each scan keeps only its own rule: what a door looks like, and its list.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One source of the tree: its path relative to the root the scan read
// ('/' between folders) and its text.
struct Source {
    std::string file;
    std::string text;
    bool read = true; // false when the file could not be read (text empty)
};

// Whether a folder or file (its path relative to the root) is left out; a
// folder left out is not walked.
using LeftOut = std::function<bool(const std::string& relative)>;

// Every source below the folders `folders` of `root` ("" for the whole root)
// whose name ends in one of `extensions`, but those `leftOut` names, sorted
// by path. A folder that is not there gives none (the scans count what they
// read and fail when it is too few).
std::vector<Source> SourcesBelow(const std::string& root, const std::vector<std::string>& folders,
    const std::vector<std::string>& extensions = {".cpp", ".h"}, const LeftOut& leftOut = {});

// What becomes of string and character literals (raw ones too): their
// text kept, kept but for their escape sequences (the backslash and the
// character after it, so that a quote inside never reads as the literal's
// end to a scan that only looks for quotes), or blanked (the quotes stay, so
// a literal is still seen as one).
enum class Literals {
    kKeep,
    kKeepWithoutEscapes,
    kBlank
};

// `text` with every comment blanked and, with Literals::kBlank, the text of
// every literal too: each blanked character turned into a space, line
// breaks kept, so that every offset of the result is the offset in `text`.
// A quote after a digit of a number is a digit separator; a literal ends at
// its closing quote or at the end of its line.
std::string BlankedCode(const std::string& text, Literals literals);

// The same code with the blanked characters taken out: line breaks kept, so
// that a line number still is the source's.
std::string CompactCode(const std::string& text, Literals literals);

bool IsWordChar(char c);

// The 1-based line of `offset` in `text`.
int LineOf(std::string_view text, size_t offset);

// Where the bracket at `open` ('(', '[' or '{') closes in `code` (its
// offset), counting only brackets of its kind; npos when it never does.
size_t ClosingBracket(std::string_view code, size_t open);

// How Collapse writes blanks next to parentheses.
enum class Spacing {
    kPlain, // every run of blanks one space
    kNoneAfterOpen, // and none after '('
    kTightParentheses, // and none after '(' nor before '(' or ')'
};

// `text` with every run of blanks made one space (as `spacing` says), none
// at either end: how a scan writes a call or a statement it names.
std::string Collapse(std::string_view text, Spacing spacing = Spacing::kPlain);

// A door a scan found: the source, the door as the scan names it (a call,
// a statement), and the line it stands on.
struct FoundDoor {
    std::string file;
    std::string call;
    int line = 0;
};

// The doors `find` finds in the text of each of `sources`, each with its
// source's file.
std::vector<FoundDoor> FindDoors(const std::vector<Source>& sources,
    const std::function<std::vector<FoundDoor>(const std::string& text)>& find);

// The calls of `doors`, in order: what a scan's table of planted code
// expects it to find.
std::vector<std::string> CallsOf(const std::vector<FoundDoor>& doors);

// For a listed door: it may stand any number of times (at least once).
constexpr int kAnyCount = 0;

// A door an inventory lists, and why it is safe; a scan's table of rows
// {file, call, count, reason} is an array of these.
struct ListedDoor {
    ListedDoor(std::string file, std::string call, int count, std::string reason, std::string listedAt = {})
        : file(std::move(file)),
          call(std::move(call)),
          count(count),
          reason(std::move(reason)),
          listedAt(std::move(listedAt))
    {
    }

    std::string file;
    std::string call;
    int count = kAnyCount; // how many times it stands in the file
    std::string reason;
    std::string listedAt; // where the inventory lists it ("WriteOpens.txt:12"), for the messages
};

// The lines "<file> @ <call> => <reason>" of the inventory file at `path`
// (blank lines and lines starting with '#' aside); each line that is not of
// that shape is added to `problems`, and so is a file that cannot be read.
// Each entry covers every door of its text in its file (kAnyCount).
std::vector<ListedDoor> ReadInventory(const std::string& path, std::vector<std::string>& problems);

// The problems of what a scan found against its inventory: each door found
// and not listed (with `hint`, what to do about it, where "{file}" and
// "{call}" stand for the door's), each listed door found
// another number of times than listed, each listed door no longer found.
// Rows that list the same door add up their counts.
std::vector<std::string> InventoryProblems(
    const std::vector<FoundDoor>& found, const std::vector<ListedDoor>& listed, const std::string& hint);

} // namespace testsupport

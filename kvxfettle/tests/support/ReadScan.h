#pragma once
// The scan of the dat library's sources for reads whose failure could be
// taken for "there is none": every call of a read (of a file, a folder, a
// record, a directory entry, a stored item, the settings) that is not in one
// of the shapes that pass a failure on as it is. Each place found must be
// listed with what it does on a failure (ReadFailureScanTests.cpp), so that
// a new one cannot land unseen.
//
// The scan reads code with its comments and the text of its string literals
// taken out (newlines kept), so that neither hides a call nor fakes one.

#include <string>
#include <vector>

namespace kvxfettle_test {

// A read call in a shape that does not plainly pass its failure on.
struct ReadSite {
    std::string file; // relative to the scanned root
    int line = 0;
    std::string call; // the name of the read called
    std::string statement; // the statement, whitespace collapsed
};

// `text` without comments and without the contents of string and character
// literals (the quotes stay), newlines kept.
std::string CodeWithoutComments(const std::string& text);

// The read sites of one source's text.
std::vector<ReadSite> FindReadSites(const std::string& file, const std::string& text);

// Every *.cpp and *.h below `root`'s folders `folders` (relative to root),
// each with its path relative to root; empty text for one that cannot be
// read.
std::vector<std::pair<std::string, std::string>> SourcesBelow(
    const std::string& root, const std::vector<std::string>& folders);

} // namespace kvxfettle_test

// The rule of every file the patch client and the self-patcher remove: a
// file is removed only by the actor that made it and only by identity (the
// file it looked at or opened), never by name or name pattern, and never the
// last copy of a version. The scan reads every source of both (fettle/ and
// renewer/, their tests aside) without comments and string texts, and finds
// every call that removes a name or puts another entry over it (unlink,
// unlinkat, rmdir, remove, rename, renameat, renameat2, ftruncate, and the
// platform's TakeFreeName and RemoveMadeFolder); each must be one of the doors listed below, with
// why it cannot lose a last copy, and each door listed must still be there.
// A new removal fails this test until it is listed, and its reason read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A door: the call as the scan shows it (its callee and arguments, white
// space collapsed), in a source (relative to the source tree), how often it
// stands there, and why it never removes the last copy of a version.
struct Door {
    // Path of the source relative to the directory named by ELD_TEST_SOURCE_DIR, with '/'
    // separators, compared as text with the path the scan builds for each file it reads.
    const char* file;
    // Must equal, character for character, the normalized text RemovalsIn produces: qualifier and
    // callee, one space after each comma, no space before or after a parenthesis, and any string
    // literal shown as its bare quotes.
    const char* call;
    // Doors with the same file and call add their counts, and the sum must equal the number of
    // lines where that call stands; a door whose call stands nowhere fails even if its count is
    // zero.
    int count;
    // The test only checks that this is not empty; the text is for the person who reads the list.
    const char* why;
};

// clang-format off
const Door kDoors[] = {
    {"fettle/src/Fettle.cpp", "unlinkat(folder.Get(), platform::kSelfPatchRecordName, 0)", 2,
        "the self-patch record, bookkeeping and no version of a file: removed only when it is the record the check noted, under the installation's lock"},
    {"fettle/src/FilePatchJob.cpp", "unlink(target.c_str())", 1,
        "decryptCopyFile's output, named by its caller (the benchmark and the tests; the job decrypts through its held folders): a copy made from the server's bytes"},
    {"fettle/src/HeldCopy.cpp", "platform::TakeFreeName(toParent, written, toLeaf, way)", 1,
        "a complete copy takes a free name: never over an entry"},
    {"fettle/src/HeldCopy.cpp", "renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str())", 1,
        "the install of a copy across file systems over the installed name, whose entry was kept in backup/ just before (a hard link or a copy); the client's apply does not guard the installed name against another writer meanwhile"},
    {"fettle/src/HeldCopy.cpp", "renameat(sourceParent.Get(), sourceLeaf.c_str(), installedParent.Get(), installedLeaf.c_str())", 1,
        "the install: the patch copy over the installed name, whose entry was kept in backup/ just before (a hard link or a copy); the client's apply does not guard the installed name against another writer meanwhile"},
    {"fettle/src/HeldCopy.cpp", "renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE)", 1,
        "never over an entry"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(fromParent, fromLeaf.c_str(), 0)", 1,
        "the temporary name of a file just linked at its free name: its second name"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(parent.Get(), leaf.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0)", 1,
        "the stale backup: backup/ keeps the version the last patch replaced, and the one before it goes, as designed (a folder only when empty)"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(toParent, temp.c_str(), 0)", 1,
        "the temporary link this call made, which did not take its name"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(toParent, written.c_str(), 0)", 2,
        "the probe's empty file made just now, and a copy this call made (by its identity) that did not take its name"},
    {"fettle/src/HeldFolders.cpp", "unlinkat(at.Get(), name.c_str(), 0)", 1,
        "a symbolic link where a working folder belongs (only a link goes, never a file)"},
    {"fettle/src/HeldFolders.cpp", "platform::RemoveMadeFolder(Fd(static_cast<Role>(role)), m_paths[role])", 1,
        "a working folder the job made, only while its name holds it and it is empty"},
    {"fettle/src/PatchCache.cpp", "ftruncate(fd, static_cast<off_t>(content.size()))", 1,
        "the cache's save record, written by the save that made it: bookkeeping"},
    {"fettle/src/PatchCache.cpp", "renameat(at, temp.c_str(), at, folder.cacheName.c_str())", 1,
        "the digest cache replaced by its complete new version: bookkeeping, rebuilt from the files"},
    {"fettle/src/PatchCache.cpp", "unlinkat(at, RecordName(folder).c_str(), 0)", 1,
        "the cache's save record once its save ended: bookkeeping"},
    {"fettle/src/PatchCache.cpp", "unlinkat(at, name.c_str(), 0)", 1,
        "the cache's temporary file of a save that did not end: bookkeeping"},
    {"fettle/src/PatchCache.cpp", "unlinkat(at, temp.c_str(), 0)", 1,
        "the cache's temporary file of this save, while its name holds this save's file"},
    {"fettle/src/PatchCache.cpp", "unlinkat(folder.fd.Get(), RecordName(folder).c_str(), 0)", 1,
        "the cache's save record: bookkeeping"},
    {"fettle/src/PatchCache.cpp", "unlinkat(folder.fd.Get(), file->name.c_str(), 0)", 1,
        "a killed save's temporary file, only when its record names that very file"},
    {"fettle/src/PatchCache.cpp", "unlinkat(folder.fd.Get(), name.c_str(), 0)", 1,
        "the save record made just now by this save"},
    {"fettle/src/PatchJob.cpp", "unlinkat(parent.Get(), leaf.c_str(), 0)", 1,
        "a download cut short: part of a copy of the server's file"},
    {"fettle/src/WorkingFiles.cpp", "unlinkat(parent.Get(), leaf.c_str(), 0)", 2,
        "a working copy before a fresh download, and working copies once applied (copies of the server's files); a deletion's installed file, kept in backup/ just before (the client's apply does not guard it against another writer meanwhile)"},
    {"fettle/src/WorkingFiles.cpp", "unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR)", 2,
        "a folder, only when empty"},
    {"renewer/src/ProgressRecord.cpp", "renameat(m_folder, temporary, m_folder, platform::kSelfPatchRecordName)", 1,
        "the progress record replaced by its complete new version: bookkeeping"},
    {"renewer/src/ProgressRecord.cpp", "unlinkat(m_folder, platform::kSelfPatchRecordName, 0)", 1,
        "the progress record of a run that changed nothing: bookkeeping"},
    {"renewer/src/ProgressRecord.cpp", "unlinkat(m_folder, temporary, 0)", 2,
        "the record's temporary file of a write that did not end: bookkeeping"},
    {"renewer/src/RenewerFolders.cpp", "platform::TakeFreeName(toFolder, written, finalName, way)", 1,
        "a complete copy takes a free name: never over an entry"},
    {"renewer/src/RenewerFolders.cpp", "renameat(from, fromName.c_str(), app.Folder(), app.Name())", 1,
        "a revert where the file system keeps no name free (EINVAL): the kept file returns to an installed name found free right before"},
    {"renewer/src/RenewerFolders.cpp", "renameat(staging, temp.c_str(), folder, name)", 2,
        "where the file system neither exchanges nor keeps a name free (EINVAL): the name is found free, or holding the kept entry whose copy stands, right before the one rename"},
    {"renewer/src/RenewerFolders.cpp", "renameat2(folder, name, staging, aside.c_str(), RENAME_NOREPLACE)", 1,
        "set aside, never over an entry"},
    {"renewer/src/RenewerFolders.cpp", "renameat2(from, fromName.c_str(), app.Folder(), app.Name(), RENAME_NOREPLACE)", 1,
        "never over an entry"},
    {"renewer/src/RenewerFolders.cpp", "renameat2(staging, aside.c_str(), folder, name, RENAME_NOREPLACE)", 1,
        "back to its name, never over an entry (else it stays aside)"},
    {"renewer/src/RenewerFolders.cpp", "renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE)", 3,
        "an exchange loses no entry: the entry exchanged out is checked, and exchanged back when it is another or its copy went"},
    {"renewer/src/RenewerFolders.cpp", "renameat2(staging, temp.c_str(), folder, name, RENAME_NOREPLACE)", 1,
        "never over an entry"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(folder, name, 0)", 1,
        "where the file system keeps no name free (EINVAL): only the entry decided on (all five numbers), while its other copy stands, checked right before"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0)", 2,
        "the stale backup (backup/ keeps the version the last self-patch replaced, the one before goes, as designed) or an earlier entry of the run's own keep folder; and the run's keep folder as it ends, its revert material: the self-patched versions it replaced, which backup/ (holding the version from before the first self-patch) does not keep, as designed; the kept files of names another writer took stay"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(from, fromName.c_str(), 0)", 1,
        "a copy this step made a moment ago at a fresh name, which cannot be looked at"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, m_parts.back().c_str(), AT_REMOVEDIR)", 1,
        "a folder, only when empty"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, part.c_str(), 0)", 1,
        "a link or file where the run's own keep or work folder (or a folder in the keep folder) belongs: no list name reaches there"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, which == Which::kWork ? kWorkFolderName : kKeepFolderName, AT_REMOVEDIR)", 1,
        "the work folder or a keep folder, only when empty"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(staging, aside.c_str(), 0)", 1,
        "set aside and found to be the entry decided on, while its other copy stands (checked right before)"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(staging, name.c_str(), 0)", 1,
        "a name the step made, while it holds what was made: a leftover judged by ClearLeftovers to have another copy standing, or a copy that did not take its name"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(staging, temp.c_str(), 0)", 2,
        "the replaced entry's temporary name once its kept copy is found standing right before; a new file that cannot be looked at a moment after it was made (the patch copy stands)"},
};
// clang-format on

// The text without comments, and string and character literals emptied
// (their quotes kept), line breaks kept so offsets still give line numbers.
std::string CodeOf(const std::string& text)
{
    std::string code;
    code.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        // A line comment is skipped up to its newline but not past it, so the newline is copied by
        // the last branch on the next pass and line numbers stay right.
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            // An unclosed block comment runs to the end of the text; only its newlines are
            // written, so the rest of the file keeps its line numbers.
            const size_t end = text.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? text.size() : end + 2;
            for (; i < stop; ++i) {
                if (text[i] == '\n')
                    code += '\n';
            }
        } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
            (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            // The delimiter is whatever stands between the quote and the first '('. For R"x(a)x"
            // it is x, so the literal ends at )x" and a ) inside the body without x after it does
            // not end it.
            const size_t open = text.find('(', i + 2);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t end = text.find(close, open);
            const size_t stop = end == std::string::npos ? text.size() : end + close.size();
            // The literal leaves only R and its two quotes, so a call written inside it, as in the
            // last row of the second test, is never seen by the regex.
            code += "R\"\"";
            for (; i < stop; ++i) {
                if (text[i] == '\n')
                    code += '\n';
            }
        } else if (c == '"' || c == '\'') {
            code += c;
            // A backslash skips the character after it, so an escaped quote does not end the
            // literal. Newlines inside are still written, and an unclosed literal runs to the end
            // of the text.
            for (++i; i < text.size() && text[i] != c; ++i) {
                if (text[i] == '\\')
                    ++i;
                else if (text[i] == '\n')
                    code += '\n';
            }
            // Only the two quotes stay, so parentheses inside a literal cannot upset the depth
            // count in RemovalsIn.
            code += c;
            ++i;
        } else {
            code += c;
            ++i;
        }
    }
    return code;
}

// Each removal call of a source: "call" -> the lines it stands on.
std::map<std::string, std::vector<int>> RemovalsIn(const std::string& text)
{
    // The first group must be the start of the text or a character that is not a word character,
    // '.' or '>'. This keeps list.remove, p->unlink and my_unlink out. A qualifier such as fs:: or
    // std::filesystem:: is taken into the second group, so it shows in the call text.
    static const std::regex callee(
        R"((^|[^\w.>])((std::|::|fs::|std::filesystem::|platform::)?(unlink|unlinkat|rmdir|remove|remove_all|rename|renameat|renameat2|ftruncate|TakeFreeName|RemoveMadeFolder))\s*\()");
    // The regex runs on the stripped code, never on the raw text, so calls in comments and strings
    // are never matched.
    const std::string code = CodeOf(text);
    // Keyed by the normalized call, so the same call written on several lines of one file gets one
    // entry whose vector holds every line; the test compares the vector's size with the doors'
    // count.
    std::map<std::string, std::vector<int>> calls;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), callee); it != std::sregex_iterator();
         ++it) {
        // The call text starts at the qualifier or callee, not at the boundary character the first
        // group used up.
        const size_t start = static_cast<size_t>(it->position(2));
        size_t at = static_cast<size_t>(it->position(0) + it->length(0)); // past the '('
        // The match ends on the call's '(', so the depth starts at one and the scan stops just
        // past the matching ')'; an unbalanced call runs to the end of the code.
        int depth = 1;
        while (at < code.size() && depth > 0) {
            if (code[at] == '(')
                ++depth;
            else if (code[at] == ')')
                --depth;
            ++at;
        }
        std::string call;
        // Whitespace runs become one space, with none after '(' and any before '(' or ')' dropped.
        // For "rename (f (x), g)" the spaces before both '(' are popped, giving "rename(f(x), g)",
        // and a call split over lines becomes one line.
        for (size_t i = start; i < at; ++i) {
            const char c = code[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!call.empty() && call.back() != ' ' && call.back() != '(')
                    call += ' ';
            } else {
                if ((c == ')' || c == '(') && !call.empty() && call.back() == ' ')
                    call.pop_back();
                call += c;
            }
        }
        // CodeOf keeps every newline, so one plus the newlines before the start is the line in the
        // source file; lines are pushed in the order found, so each vector is ascending.
        calls[call].push_back(1 + static_cast<int>(std::count(code.begin(), code.begin() + start, '\n')));
    }
    return calls;
}

TEST(RemovalScan, EveryRemovalOfThePatchClientAndTheSelfPatcherIsAListedDoor)
{
    // ASSERT rather than EXPECT: without the tree there is nothing to scan, so the test stops
    // here.
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    ASSERT_TRUE(source) << "ELD_TEST_SOURCE_DIR names the source tree";
    const fs::path root = source;
    // Keyed by relative path and call, so the same call text in two files gives two separate
    // entries, each checked against its own doors.
    std::map<std::pair<std::string, std::string>, std::vector<int>> found;
    int sources = 0;
    // Headers are scanned as well as sources, so a removal written inline in a header is also
    // caught; a missing tree makes the iterator constructor throw.
    for (const char* tree : {"fettle/src", "fettle/include", "renewer/src", "renewer/include"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / tree)) {
            const std::string extension = entry.path().extension().string();
            // Only regular .cpp and .h files are read; other files are neither scanned nor
            // counted.
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            ++sources;
            // The key compares with each door's file text literally, so it matches only where the
            // native separator is '/'.
            const std::string file = fs::relative(entry.path(), root).string();
            for (const auto& [call, lines] : RemovalsIn(text.str()))
                found[{file, call}] = lines;
        }
    }
    // A lower bound on the files read, so a root that points at a partial or wrong tree fails even
    // if what it holds happens to match.
    EXPECT_GT(sources, 40);
    std::map<std::pair<std::string, std::string>, int> listed;
    for (const Door& door : kDoors) {
        EXPECT_NE(std::string(door.why), "") << door.file << ": " << door.call;
        // Doors are summed by file and call, so the list may split one call's occurrences over
        // several doors with different reasons.
        listed[{door.file, door.call}] += door.count;
    }
    for (const auto& [where, lines] : found) {
        const auto door = listed.find(where);
        const int count = door == listed.end() ? 0 : door->second;
        // Both more and fewer occurrences than listed fail, so adding or dropping one copy of a
        // listed call also needs the list changed.
        if (count != static_cast<int>(lines.size())) {
            std::string at;
            for (const int line : lines)
                at += " " + std::to_string(line);
            ADD_FAILURE() << where.first << ":" << at << ": " << where.second << " stands " << lines.size()
                          << " times, listed " << count << " times";
        }
    }
    // This catches only doors whose call stands nowhere; a door that stands at a different count
    // was already reported by the loop above.
    for (const auto& [where, count] : listed) {
        EXPECT_TRUE(found.count(where) > 0) << "listed but gone: " << where.first << ": " << where.second;
    }
}

// The scan finds removals however they are written, and nothing in
// comments or strings.
TEST(RemovalScan, TheScanFindsEveryFormOfARemovalAndNothingElse)
{
    // Each row pairs a piece of code with the calls expected from it, in the order of RemovalsIn's
    // map keys. The rows cover line breaks inside a call, qualifiers, spaces before parentheses,
    // comments and literals, member calls and longer names.
    const struct {
        const char* code;
        std::vector<std::string> calls;
    } rows[] = {
        {"(void)unlinkat(dir, name.c_str(), 0);", {"unlinkat(dir, name.c_str(), 0)"}},
        {"if (::unlink(path) != 0)", {"::unlink(path)"}},
        {"x = renameat2(a,\n    b, c,\n    d, RENAME_EXCHANGE) == 0;",
            {"renameat2(a, b, c, d, RENAME_EXCHANGE)"}},
        {"std::filesystem::remove_all(p);", {"std::filesystem::remove_all(p)"}},
        {"fs::remove(p, ec);", {"fs::remove(p, ec)"}},
        {"rename (f (x), g);", {"rename(f(x), g)"}},
        {"platform::TakeFreeName(folder, t, n, way)", {"platform::TakeFreeName(folder, t, n, way)"}},
        {"ftruncate(fd, 0);", {"ftruncate(fd, 0)"}},
        {"// unlink(p);\n/* rename(a, b); */ const char* s = \"unlink(x)\";", {}},
        {"list.remove(x); p->unlink(y); RemoveTree(a); my_unlink(b);", {}},
        {"auto s = R\"(unlink(x))\";", {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> calls;
        // Only the call texts are compared; line numbers are checked by the first test's failure
        // output, not here.
        for (const auto& [call, lines] : RemovalsIn(row.code))
            calls.push_back(call);
        // An empty expected vector asserts that nothing was found; the row's code is printed so a
        // failing row can be told apart.
        EXPECT_EQ(calls, row.calls) << row.code;
    }
}

} // namespace

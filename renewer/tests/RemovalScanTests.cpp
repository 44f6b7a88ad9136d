// The rule of every file the patch client and the self-patcher remove: a
// file is removed only by the actor that made it and only by identity (the
// file it looked at or opened), never by name or name pattern, and never the
// last copy of a version. The scan reads every source of both (fettle/ and
// renewer/, their tests aside, and the platform's steps by identity both
// use) without comments and string texts, and finds
// every call that removes a name or puts another entry over it (unlink,
// unlinkat, rmdir, remove, rename, renameat, renameat2, ftruncate, and the
// platform's TakeFreeName and RemoveMadeFolder); each must be one of the doors listed below, with
// why it cannot lose a last copy, and each door listed must still be there.
// A new removal fails this test until it is listed, and its reason read.
#include "testsupport/SourceScan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// A door: in a source (relative to the source tree), the call as the scan
// shows it (its callee and arguments, white space collapsed), how often it
// stands there, and why it never removes the last copy of a version.
using Door = testsupport::ListedDoor;

// clang-format off
const Door kDoors[] = {
    {"fettle/src/Fettle.cpp", "unlinkat(folder.Get(), platform::kSelfPatchRecordName, 0)", 2,
        "the self-patch record, bookkeeping and no version of a file: removed only when it is the record the check noted, under the installation's lock"},
    {"fettle/src/FilePatchJob.cpp", "unlink(target.c_str())", 1,
        "decryptCopyFile's output, named by its caller (the benchmark and the tests; the job decrypts through its held folders): a copy made from the server's bytes"},
    {"fettle/src/HeldCopy.cpp", "platform::TakeFreeName(toParent, written, toLeaf, way)", 1,
        "a complete copy takes a free name: never over an entry"},
    {"fettle/src/HeldCopy.cpp", "renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE)", 1,
        "never over an entry"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(fromParent, fromLeaf.c_str(), 0)", 1,
        "the temporary name of a file just linked at its free name: its second name"},
    {"fettle/src/HeldCopy.cpp", "unlinkat(toParent, written.c_str(), 0)", 2,
        "the probe's empty file made just now, and a link this call made at a fresh name that did not take its free name"},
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
        "a working copy before a fresh download, and working copies once applied (copies of the server's files)"},
    {"fettle/src/WorkingFiles.cpp", "unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR)", 2,
        "a folder, only when empty"},
    // The steps by identity both use (platform/ByIdentity.h).
    {"platform/src/ByIdentity.cpp", "unlinkat(folder, name.c_str(), 0)", 1,
        "DropOwn: a name the caller made, while it holds what was made (device and inode)"},
    {"platform/src/ByIdentity.cpp", "renameat2(folder, name, staging, aside.c_str(), RENAME_NOREPLACE)", 1,
        "set aside, never over an entry"},
    {"platform/src/ByIdentity.cpp", "unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0)", 1,
        "where the file system keeps no name free (EINVAL): only the entry decided on (all five numbers), while its other copy stands, checked right before"},
    {"platform/src/ByIdentity.cpp", "unlinkat(staging, aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0)", 1,
        "set aside and found to be the entry decided on, while its other copy stands (checked right before); or the stale backup as looked at (backup/ keeps the version the last patch or self-patch replaced, the one before it goes, as designed; a folder only when empty)"},
    {"platform/src/ByIdentity.cpp", "renameat2(staging, aside.c_str(), folder, name, RENAME_NOREPLACE)", 1,
        "back to its name, never over an entry (else it stays aside)"},
    {"platform/src/ByIdentity.cpp", "renameat2(staging, temp.c_str(), folder, name, RENAME_NOREPLACE)", 1,
        "never over an entry"},
    {"platform/src/ByIdentity.cpp", "renameat(staging, temp.c_str(), folder, name)", 2,
        "where the file system neither exchanges nor keeps a name free (EINVAL): the name is found free, or holding the kept entry whose copy stands, right before the one rename"},
    {"platform/src/ByIdentity.cpp", "renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE)", 3,
        "an exchange loses no entry: the entry exchanged out is checked, and exchanged back when it is another or its copy went"},
    {"platform/src/ByIdentity.cpp", "unlinkat(staging, temp.c_str(), 0)", 1,
        "the replaced entry's temporary name once its kept copy is found standing right before"},
    {"renewer/src/ProgressRecord.cpp", "renameat(m_folder, temporary, m_folder, platform::kSelfPatchRecordName)", 1,
        "the progress record replaced by its complete new version: bookkeeping"},
    {"renewer/src/ProgressRecord.cpp", "unlinkat(m_folder, platform::kSelfPatchRecordName, 0)", 1,
        "the progress record of a run that changed nothing: bookkeeping"},
    {"renewer/src/ProgressRecord.cpp", "unlinkat(m_folder, temporary, 0)", 2,
        "the record's temporary file of a write that did not end: bookkeeping"},
    {"renewer/src/RenewerFolders.cpp", "platform::TakeFreeName(toFolder, written, finalName, way)", 1,
        "a complete copy takes a free name: never over an entry"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0)", 1,
        "the run's keep folder as it ends, its revert material: the self-patched versions it replaced, which backup/ (holding the version from before the first self-patch) does not keep, as designed; the kept files of names another writer took stay"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(from, fromName.c_str(), 0)", 1,
        "a copy this step made a moment ago at a fresh name, which cannot be looked at"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, m_parts.back().c_str(), AT_REMOVEDIR)", 1,
        "a folder, only when empty"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, part.c_str(), 0)", 1,
        "a link or file where the run's own keep or work folder (or a folder in the keep folder) belongs: no list name reaches there"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(parent, which == Which::kWork ? kWorkFolderName : kKeepFolderName, AT_REMOVEDIR)", 1,
        "the work folder or a keep folder, only when empty"},
    {"renewer/src/RenewerFolders.cpp", "unlinkat(staging, temp.c_str(), 0)", 1,
        "a new file that cannot be looked at a moment after it was made (the patch copy stands)"},
};
// clang-format on

// Each removal call of a source, in order, with its line.
std::vector<testsupport::FoundDoor> RemovalsIn(const std::string& text)
{
    static const std::regex callee(
        R"((^|[^\w.>])((std::|::|fs::|std::filesystem::|platform::)?(unlink|unlinkat|rmdir|remove|remove_all|rename|renameat|renameat2|ftruncate|TakeFreeName|RemoveMadeFolder))\s*\()");
    const std::string code = testsupport::CompactCode(text, testsupport::Literals::kBlank);
    std::vector<testsupport::FoundDoor> calls;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), callee); it != std::sregex_iterator();
         ++it) {
        const size_t start = static_cast<size_t>(it->position(2));
        const size_t close =
            testsupport::ClosingBracket(code, static_cast<size_t>(it->position(0) + it->length(0)) - 1);
        const std::string call =
            testsupport::Collapse(std::string_view(code).substr(start,
                                      close == std::string::npos ? std::string::npos : close + 1 - start),
                testsupport::Spacing::kTightParentheses);
        calls.push_back({{}, call, testsupport::LineOf(code, start)});
    }
    return calls;
}

TEST(RemovalScan, EveryRemovalOfThePatchClientAndTheSelfPatcherIsAListedDoor)
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    ASSERT_TRUE(source) << "ELD_TEST_SOURCE_DIR names the source tree";
    std::vector<testsupport::Source> sources =
        testsupport::SourcesBelow(source, {"fettle/src", "fettle/include", "renewer/src", "renewer/include"});
    // The steps by identity both take from the platform.
    for (const testsupport::Source& shared : testsupport::SourcesBelow(
             source, {"platform/src", "platform/include"}, {".cpp", ".h"}, [](const std::string& relative) {
                 return relative.find('.') != std::string::npos &&
                     relative.find("/ByIdentity.") == std::string::npos;
             }))
        sources.push_back(shared);
    EXPECT_GT(sources.size(), 40u);
    const std::vector<testsupport::FoundDoor> found = testsupport::FindDoors(sources, RemovalsIn);
    for (const Door& door : kDoors)
        EXPECT_NE(door.reason, "") << door.file << ": " << door.call;
    for (const std::string& problem :
        testsupport::InventoryProblems(found, {std::begin(kDoors), std::end(kDoors)},
            "list it in kDoors with why it cannot lose the last copy of a version"))
        ADD_FAILURE() << problem;
}

// The scan finds removals however they are written, and nothing in
// comments or strings.
TEST(RemovalScan, TheScanFindsEveryFormOfARemovalAndNothingElse)
{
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
        EXPECT_EQ(testsupport::CallsOf(RemovalsIn(row.code)), row.calls) << row.code;
    }
}

} // namespace

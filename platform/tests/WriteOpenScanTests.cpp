// Every file the suite opens for writing, found by a scan of the whole tree:
// a file in a folder another user may write (/tmp, /dev/shm, the folder a
// program was started in, a program's folder lying in one) must be opened
// through the one opener for shared places (platform::OpenInSharedPlace),
// which follows no link, waits on nothing and keeps only a file of our own
// with one name. Every other open for writing is listed in WriteOpens.txt
// with the reason it is safe; a new one that is not listed fails here, with
// the line to add, and a listed one that has gone fails too, so the list
// stays the inventory of what the suite writes and where.
//
// The doors: open, openat, open64, openat2, creat, fopen, fopen64, freopen,
// the mkstemp family, std::ofstream and std::fstream, a member open() (QFile,
// a stream), a spawned program's opened file and those system calls made by
// number, in the sources of every library and program (not their
// tests, fuzz targets, benchmarks, demo or test drivers). An open counts as
// one for writing when its flags or mode say so (O_WRONLY, O_RDWR, O_CREAT,
// O_TRUNC, O_APPEND, O_TMPFILE; "w", "a", "+"; WriteOnly, ReadWrite, Append,
// Truncate; ios::out, app, trunc) and also when they cannot be told from the
// call (a variable): only a call that says it reads is left out.
#include "WriteOpenScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::ScanWriteOpens;
using platform_test::WriteOpen;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rules of the scan, each on a piece of code: which calls it finds (as
// the inventory names them), and which it leaves out.
TEST(WriteOpenScan, FindsEveryOpenForWritingAndNoRead)
{
    const struct {
        const char* code;
        std::vector<std::string> found;
    } cases[] = {
        {"int fd = open(path, O_WRONLY | O_CREAT, 0600);", {"open(path, O_WRONLY | O_CREAT, 0600)"}},
        {"int fd = ::openat(dir, name,\n    O_RDWR | O_CLOEXEC);", {"openat(dir, name, O_RDWR | O_CLOEXEC)"}},
        {"int fd = open(path, O_RDONLY | O_CLOEXEC);", {}},
        {"int fd = openat(dir, \".\", O_PATH | O_DIRECTORY);", {}},
        {"int fd = open(path, flags | O_CLOEXEC, mode);", {"open(path, flags | O_CLOEXEC, mode)"}},
        {"FILE* f = std::fopen(p, \"we\");", {"fopen(p, \"we\")"}},
        {"FILE* f = fopen(p, \"a+\");", {"fopen(p, \"a+\")"}},
        {"FILE* f = fopen(p, \"rb\");", {}},
        {"FILE* f = fopen(p, mode);", {"fopen(p, mode)"}},
        {"int fd = mkostemp(name.data(), O_CLOEXEC);", {"mkostemp(name.data(), O_CLOEXEC)"}},
        {"int fd = creat(p, 0600);", {"creat(p, 0600)"}},
        {"std::ofstream out(path, std::ios::binary);", {"std::ofstream out(path, std::ios::binary)"}},
        {"std::ofstream(path) << text;", {"std::ofstream(path)"}},
        {"std::ifstream in(path);", {}},
        {"file.open(QIODevice::ReadOnly);", {}},
        {"file->open(QIODevice::Append | QIODevice::WriteOnly)",
            {"file->open(QIODevice::Append | QIODevice::WriteOnly)"}},
        {"sealed.open(fd, mode, QFileDevice::AutoCloseHandle);",
            {"sealed.open(fd, mode, QFileDevice::AutoCloseHandle)"}},
        {"// fopen(p, \"w\") in a comment\n/* open(p, O_CREAT) */", {}},
        {"const char* text = \"open(p, O_WRONLY)\";", {}},
        {"bool Open(bool truncate);\nint reopen(int x);\nOpenInSharedPlace(AT_FDCWD, n, O_RDWR | O_CREAT);",
            {}},
        {"auto s = R\"(open(p, O_WRONLY))\";", {}},
        {"open(QIODevice::ReadOnly | QIODevice::Unbuffered);", {}},
        {"bool open(OpenMode mode) override;", {}},
        {"long fd = syscall(SYS_openat2, dir, p, &how, sizeof how);",
            {"syscall(SYS_openat2, dir, p, &how, sizeof how)"}},
        {"fd = RawSyscall::Call(SYS_openat, AT_FDCWD, p, O_RDONLY | O_CLOEXEC);", {}},
        {"fd = RawSyscall::Call(SYS_openat, AT_FDCWD, p, O_WRONLY | O_CREAT, 0600);",
            {"RawSyscall::Call(SYS_openat, AT_FDCWD, p, O_WRONLY | O_CREAT, 0600)"}},
        {"posix_spawn_file_actions_addopen(&a, 1, out, O_WRONLY | O_CREAT, 0600);",
            {"posix_spawn_file_actions_addopen(&a, 1, out, O_WRONLY | O_CREAT, 0600)"}},
        {"int fd = open(Name(\"a)b\"), O_WRONLY);", {"open(Name(\"a)b\"), O_WRONLY)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const WriteOpen& door : ScanWriteOpens("probe.cpp", c.code))
            found.push_back(door.call);
        EXPECT_EQ(found, c.found) << c.code;
    }
}

// One line of WriteOpens.txt: "<file> @ <call> => <reason>".
struct Entry {
    std::string file;
    std::string call;
    std::string reason;
    int line = 0;
};

std::vector<Entry> ReadInventory(const fs::path& path, std::vector<std::string>& problems)
{
    std::vector<Entry> entries;
    std::istringstream lines(ReadAll(path));
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t at = line.find(" @ ");
        const size_t because = at == std::string::npos ? std::string::npos : line.find(" => ", at + 3);
        if (because == std::string::npos || because + 4 >= line.size()) {
            problems.push_back("WriteOpens.txt:" + std::to_string(number) +
                ": not \"<file> @ <call> => <reason>\": " + line);
            continue;
        }
        entries.push_back(Entry{
            line.substr(0, at), line.substr(at + 3, because - at - 3), line.substr(because + 4), number});
    }
    return entries;
}

// Whether a folder of the tree holds code the scan leaves out.
bool LeftOut(const fs::path& relative)
{
    static const std::set<std::string> kNotShipped = {"tests", "fuzz", "bench", "demo", "tools", "build"};
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (kNotShipped.count(name) != 0 || (!name.empty() && name[0] == '.'))
            return true;
    }
    return false;
}

// The whole tree against the inventory: every open for writing is the
// opener's or listed with its reason, and every entry still names one.
TEST(WriteOpenScan, EveryOpenForWritingIsTheOpenersOrListedWithItsReason)
{
    const fs::path root = ELD_SOURCE_ROOT;
    std::vector<std::string> problems;
    const std::vector<Entry> entries = ReadInventory(root / "platform/tests/WriteOpens.txt", problems);
    std::map<std::pair<std::string, std::string>, int> used;
    for (const Entry& entry : entries)
        used[{entry.file, entry.call}] = 0;
    size_t sources = 0;
    size_t doors = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), root);
        if (it->is_directory() && LeftOut(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (!it->is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c"))
            continue;
        ++sources;
        const std::string file = relative.generic_string();
        for (const WriteOpen& door : ScanWriteOpens(file, ReadAll(it->path()))) {
            ++doors;
            const auto entry = used.find({file, door.call});
            if (entry != used.end()) {
                ++entry->second;
                continue;
            }
            problems.push_back(file + ":" + std::to_string(door.line) +
                ": an open for writing that is neither the opener's nor listed; use "
                "platform::OpenInSharedPlace, or add to platform/tests/WriteOpens.txt:\n    " +
                file + " @ " + door.call + " => <why it is safe>");
        }
    }
    for (const Entry& entry : entries) {
        if (used[{entry.file, entry.call}] == 0)
            problems.push_back("WriteOpens.txt:" + std::to_string(entry.line) +
                ": names no open the tree has (gone or changed; remove or update it): " + entry.file + " @ " +
                entry.call);
    }
    EXPECT_GT(sources, 500u) << "the tree was not found at " << root;
    EXPECT_GT(doors, 20u);
    for (const std::string& problem : problems)
        ADD_FAILURE() << problem;
}

} // namespace

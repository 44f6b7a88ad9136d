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
#include <set>
#include <string>
#include <vector>

namespace {

using platform_test::ScanWriteOpens;
using platform_test::WriteOpen;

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
    for (const auto& c : cases)
        EXPECT_EQ(testsupport::CallsOf(ScanWriteOpens("probe.cpp", c.code)), c.found) << c.code;
}

// Whether a folder of the tree holds code the scan leaves out.
bool LeftOut(const std::string& relative)
{
    static const std::set<std::string> kNotShipped = {"tests", "fuzz", "bench", "demo", "tools", "build"};
    for (const std::filesystem::path& part : std::filesystem::path(relative)) {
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
    const std::string root = ELD_SOURCE_ROOT;
    std::vector<std::string> problems;
    const std::vector<testsupport::ListedDoor> entries =
        testsupport::ReadInventory(root + "/platform/tests/WriteOpens.txt", problems);
    const std::vector<testsupport::Source> sources =
        testsupport::SourcesBelow(root, {""}, {".cpp", ".h", ".c"}, LeftOut);
    const std::vector<WriteOpen> found =
        testsupport::FindDoors(sources, [](const std::string& text) { return ScanWriteOpens({}, text); });
    EXPECT_GT(sources.size(), 500u) << "the tree was not found at " << root;
    EXPECT_GT(found.size(), 20u);
    for (const std::string& problem : testsupport::InventoryProblems(found, entries,
             "use platform::OpenInSharedPlace, or add to platform/tests/WriteOpens.txt:\n"
             "    {file} @ {call} => <why it is safe>"))
        problems.push_back(problem);
    for (const std::string& problem : problems)
        ADD_FAILURE() << problem;
}

} // namespace

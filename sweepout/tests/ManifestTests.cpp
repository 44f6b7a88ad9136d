// The uninstall program run as a process over a real tree: the program copied
// into an install folder beside its manifest, a sibling "outside" folder with
// sentinels that must survive byte for byte, and a working folder for the log.
// As root, the whole tree is handed to nobody and the program runs as nobody,
// so a walk that strays can touch nothing but this tree, while following a
// link into "outside" would still show.
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The numeric ids used by lchown and fchown; Run switches to the same account by name through
// setpriv, so both must refer to one user on this system.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool RunningAsRoot()
{
    return geteuid() == 0;
}

// The stream is closed before it is checked so a failed flush also fails; chmod afterwards makes
// the mode exact whatever the umask. An ASSERT here returns only from this helper.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as an empty string, which is how Run treats a missing log.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 64-bit FNV-1a: each byte is xored in and then multiplied by the prime, e.g. an empty string
// gives the starting constant itself; it only tells whether bytes changed between listings.
uint64_t Digest(const std::string& bytes)
{
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

struct RunResult {
    // -1 stays only if Run never fills it.
    int exitCode = -1;
    std::string output;
    bool logWritten = false;
    std::vector<std::string> log; // the program's lines, stamps and header removed
};

class SweepoutRun : public ::testing::Test {
public: // the case table builds its trees through these
    void SetUp() override
    {
        const std::string pattern = testsupport::MakeScratchFolder("sweepout").string();
        char real[PATH_MAX];
        // realpath resolves any links in the scratch path, so root and every path built from it
        // are in resolved form, the form the expected log lines are compared against.
        ASSERT_NE(realpath(pattern.c_str(), real), nullptr);
        root = real;
        install = root + "/install";
        outside = root + "/outside";
        cwd = root + "/cwd";
        home = root + "/home";
        for (const std::string& folder : {install, outside, cwd, home, outside + "/sub"})
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        // A copy, never a link: through a link the program would find its
        // folder in the build tree.
        fs::copy_file(SWEEPOUT_PATH, install + "/Sweepout");
        ASSERT_EQ(chmod((install + "/Sweepout").c_str(), 0755), 0);
        // The sentinels' names (a.txt, file, sub/deep.txt) are the ones refused entries and links
        // in the case table aim at.
        WriteFile(outside + "/sentinel.txt", "keep me\n");
        WriteFile(outside + "/a.txt", "outside a\n");
        WriteFile(outside + "/file", "outside file\n");
        WriteFile(outside + "/sub/deep.txt", "deep\n");
    }

    void TearDown() override
    {
        // Errors are ignored throughout so a half-built or half-deleted tree is still removed.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            // Cases leave folders at 0555, which would stop remove_all from deleting their
            // contents, so every real folder gets its write bit back first; links are skipped so
            // nothing outside the tree is changed through them.
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                chmod(it->path().c_str(), 0755);
        }
        fs::remove_all(root, ignored);
    }

    void Manifest(const std::vector<std::string>& lines, const std::string& eol = "\n")
    {
        std::string text;
        // eol follows every line, the last included; an empty list writes an empty manifest.
        for (const std::string& line : lines)
            text += line + eol;
        WriteFile(install + "/uninstall_manifest.txt", text);
    }

    // Every entry of install and outside, without following links: type,
    // mode and a digest of the bytes (or the link's target).
    std::map<std::string, std::string> Listing() const
    {
        std::map<std::string, std::string> listing;
        // Only install and outside are listed, so the log in cwd and anything under home never
        // affect the comparison.
        for (const std::string& top : {install, outside}) {
            // The iterator does not descend into linked folders, so a link into outside is listed
            // once, as a link, and outside's files only under outside.
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
                 ++it) {
                const std::string path = it->path().string();
                struct stat st;
                EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
                std::ostringstream line;
                // The mode is printed in octal and masked to 07777, e.g. "644 file ..." for a 0644
                // file, so a chmod by the program also shows as a difference.
                line << std::oct << (st.st_mode & 07777) << std::dec << ' ';
                if (S_ISLNK(st.st_mode))
                    line << "link " << fs::read_symlink(it->path()).string();
                else if (S_ISDIR(st.st_mode))
                    line << "dir";
                else if (S_ISFIFO(st.st_mode))
                    line << "fifo";
                else
                    line << "file " << Digest(ReadFile(path)) << ' ' << st.st_size;
                // Keys are relative to root, e.g. "install/ro.txt", the form the removed lists of
                // the cases use.
                listing[path.substr(root.size() + 1)] = line.str();
            }
        }
        return listing;
    }

    // lchown changes links themselves and not their targets; as root this runs at each Run so
    // files a case made after SetUp also belong to nobody.
    void HandToNobody() const
    {
        if (!RunningAsRoot())
            return;
        ASSERT_EQ(lchown(root.c_str(), kNobody, kNogroup), 0);
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(lchown(it->path().c_str(), kNobody, kNogroup), 0) << it->path();
    }

    // Runs the installed copy with its working folder cwd. mountAt: a folder
    // that gets a tmpfs of its own in a private mount namespace of the child
    // (root only), holding one file; or, with bindFrom, a bind mount of that
    // folder instead (on the same file system).
    RunResult Run(const std::vector<std::string>& arguments = {}, const std::string& mountAt = "",
        const std::string& bindFrom = "")
    {
        HandToNobody();
        std::vector<std::string> argv;
        // As root the program runs as nobody without supplementary groups, so it can reach only
        // what HandToNobody gave away.
        if (RunningAsRoot())
            argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        argv.push_back(install + "/Sweepout");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The environment is replaced, not extended: HOME and the XDG folders point into the
        // tree's home folder.
        std::vector<std::string> env{"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
            "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home, "PATH=/usr/bin:/bin"};
        // A sanitizer build's settings reach the program, so its findings end the run with a failure.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        testsupport::ProcessSetup setup;
        setup.environment = std::move(env);
        setup.workingFolder = cwd;
        if (!mountAt.empty()) {
            const std::string mountedFile = mountAt + "/on-tmpfs.txt";
            setup.inChild = [mountAt, mountedFile, bindFrom] {
                // A private mount namespace, with / made recursively private, keeps the new mount
                // out of the parent's view and out of later Listing calls.
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return false;
                if (!bindFrom.empty())
                    return mount(bindFrom.c_str(), mountAt.c_str(), nullptr, MS_BIND, nullptr) == 0;
                // mode=0777 lets nobody write to the new tmpfs root.
                if (mount("tmpfs", mountAt.c_str(), "tmpfs", 0, "mode=0777") != 0)
                    return false;
                // O_EXCL requires a fresh file; it is given to nobody so it has the same owner as
                // the rest of the tree.
                const int fd = open(mountedFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || fchown(fd, kNobody, kNogroup) != 0)
                    return false;
                close(fd);
                return true;
            };
        }
        const testsupport::ProcessResult run =
            testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(30));
        RunResult result;
        EXPECT_GT(run.pid, 0);
        if (run.timedOut)
            ADD_FAILURE() << "the program did not end";
        // A timed-out run reports 128 + SIGKILL, i.e. 137, the shell's exit status for a killed
        // process.
        result.exitCode = run.timedOut ? 128 + SIGKILL : run.exitStatus;
        result.output = run.output;
        // cwd is read at call time, so a test that reassigns cwd gets the log from its new working
        // folder.
        const std::string logPath = cwd + "/Sweepout.log";
        result.logWritten = fs::exists(logPath);
        result.log = ProgramLines(ReadFile(logPath));
        return result;
    }

    // The stamped lines of the log ("%013.3lf: " before the text), without
    // the periodic time line.
    static std::vector<std::string> ProgramLines(const std::string& text)
    {
        // The text is split on CR LF only; a line counts when its first 13 characters are digits
        // and dots followed by ": ", e.g. "000000012.345: Processing [a] ..." yields "Processing
        // [a] ...", while header lines starting "//" are dropped.
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            // If the last line has no CR LF, end is the text size and start passes it, ending the
            // loop.
            start = end + 2;
            if (line.size() < 15 || line.compare(13, 2, ": ") != 0 ||
                line.find_first_not_of("0123456789.") != 13)
                continue;
            const std::string body = line.substr(15);
            // rfind with position 0 is a starts-with test.
            if (body.rfind("Current system time", 0) != 0)
                lines.push_back(body);
        }
        return lines;
    }

    // The expected lines with "<I>" standing for the install folder.
    std::vector<std::string> Expand(const std::vector<std::string>& lines) const
    {
        std::vector<std::string> out;
        for (std::string line : lines) {
            for (size_t at = line.find("<I>"); at != std::string::npos; at = line.find("<I>"))
                line.replace(at, 3, install);
            out.push_back(line);
        }
        return out;
    }

    void Link(const std::string& target, const std::string& at) const
    {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    }
    void Folder(const std::string& path, mode_t mode = 0755) const
    {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        // chmod after mkdir because mkdir's mode is reduced by the umask, e.g. 0755 becomes 0700
        // under umask 077.
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    std::string root, install, outside, cwd, home;
};

struct ManifestCase {
    const char* name;
    // Runs before the manifest is written and before the first listing.
    std::function<void(SweepoutRun&)> build;
    std::vector<std::string> manifest;
    // Every removed path must be in the listing before the run, or the test fails as "not in the
    // tree".
    std::vector<std::string> removed; // relative to the tree's root
    std::vector<std::string> log; // after the "Launched" line; <I> is the install folder
    bool anyOrder = false; // several matches in one folder come in the file system's order
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ManifestCase& c, std::ostream* os)
{
    *os << c.name;
}

class SweepoutManifest : public SweepoutRun, public ::testing::WithParamInterface<ManifestCase> { };

TEST_P(SweepoutManifest, DeletesWhatTheManifestNamesAndNothingElse)
{
    const ManifestCase& c = GetParam();
    c.build(*this);
    Manifest(c.manifest);
    // Taken after build and Manifest, so the manifest file itself is in it; it is erased from both
    // sides below and never compared.
    const std::map<std::string, std::string> before = Listing();
    const RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.output;

    std::map<std::string, std::string> expected = before;
    for (const std::string& path : c.removed) {
        ASSERT_EQ(expected.count(path), 1u) << "not in the tree: " << path;
        expected.erase(path);
    }
    expected.erase("install/uninstall_manifest.txt");
    std::map<std::string, std::string> after = Listing();
    after.erase("install/uninstall_manifest.txt");
    EXPECT_EQ(after, expected);

    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log[0], "Launched with 0 args: [" + install + "/Sweepout]");
    // The launch line is checked on its own above; only the lines after it are compared with the
    // case's log.
    std::vector<std::string> got(r.log.begin() + 1, r.log.end());
    std::vector<std::string> want = Expand(c.log);
    // Sorting both sides drops order, so it is used only where matches in one folder come in
    // directory order.
    if (c.anyOrder) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    // The console carries the same lines.
    for (const std::string& line : want)
        EXPECT_NE(r.output.find(line), std::string::npos) << line;
}

const ManifestCase kCases[] = {
    {"ReadOnlyFile", [](SweepoutRun& t) { WriteFile(t.install + "/ro.txt", "read only\n", 0444); },
        {"ro.txt"}, {"install/ro.txt"},
        {"Processing [ro.txt] ...", "    Deleting Exact File [<I>/ro.txt] ..."}},
    {"FoldersEmptiedDepthFirst",
        [](SweepoutRun& t) {
            // e/a/b is empty, so it logs "No match found." when emptied and is still removed;
            // leaf.txt shows files go before their folders.
            for (const char* f : {"/top", "/top/mid", "/top/mid/low", "/e", "/e/a", "/e/a/b"})
                t.Folder(t.install + f);
            WriteFile(t.install + "/top/mid/low/leaf.txt", "leaf\n");
        },
        {"top", "e"},
        {"install/top", "install/top/mid", "install/top/mid/low", "install/top/mid/low/leaf.txt", "install/e",
            "install/e/a", "install/e/a/b"},
        {"Processing [top] ...", "  Processing [<I>/top][*] ...", "  Processing [<I>/top/mid][*] ...",
            "  Processing [<I>/top/mid/low][*] ...", "    Deleting File [<I>/top/mid/low/leaf.txt] ...",
            "    Deleting Directory [<I>/top/mid/low] ...", "    Deleting Directory [<I>/top/mid] ...",
            "    Deleting Exact Directory [<I>/top] ...", "Processing [e] ...", "  Processing [<I>/e][*] ...",
            "  Processing [<I>/e/a][*] ...", "  Processing [<I>/e/a/b][*] ...", "    No match found.",
            "    Deleting Directory [<I>/e/a/b] ...", "    Deleting Directory [<I>/e/a] ...",
            "    Deleting Exact Directory [<I>/e] ..."}},
    {"ReadOnlyFolder",
        [](SweepoutRun& t) {
            t.Folder(t.install + "/locked");
            WriteFile(t.install + "/locked/inside.txt", "x\n", 0444);
            // The folder is made read-only only after the file is written, since as non-root a
            // 0555 folder could not take the new file.
            ASSERT_EQ(chmod((t.install + "/locked").c_str(), 0555), 0);
        },
        {"locked"}, {"install/locked", "install/locked/inside.txt"},
        {"Processing [locked] ...", "  Processing [<I>/locked][*] ...",
            "    Deleting File [<I>/locked/inside.txt] ...",
            "    Deleting Exact Directory [<I>/locked] ..."}},
    {"WildcardInOneFolderOnly",
        [](SweepoutRun& t) {
            // sub/x.txt is a folder matching *.txt and is emptied and removed; a.TXT matches in
            // another case; b.dat, top.txt and deeper/a.txt stay because the pattern applies in
            // sub only.
            t.Folder(t.install + "/sub");
            t.Folder(t.install + "/sub/x.txt");
            t.Folder(t.install + "/sub/deeper");
            WriteFile(t.install + "/sub/a.TXT", "a\n");
            WriteFile(t.install + "/sub/b.dat", "b\n");
            WriteFile(t.install + "/sub/x.txt/inner.bin", "inner\n");
            WriteFile(t.install + "/sub/deeper/a.txt", "deeper\n");
            WriteFile(t.install + "/top.txt", "top\n");
        },
        {"sub\\*.txt"}, {"install/sub/a.TXT", "install/sub/x.txt", "install/sub/x.txt/inner.bin"},
        {"Processing [sub\\*.txt] ...", "  Processing [<I>][sub\\*.txt] ...",
            "    Deleting File [<I>/sub/a.TXT] ...", "  Processing [<I>/sub/x.txt][*] ...",
            "    Deleting File [<I>/sub/x.txt/inner.bin] ...", "    Deleting Directory [<I>/sub/x.txt] ..."},
        true},
    {"CaseInsensitiveFallback",
        [](SweepoutRun& t) {
            // The manifest names FILE.TXT, but the only file is file.txt, so the deletion found it
            // by a case-insensitive match.
            t.Folder(t.install + "/sub");
            WriteFile(t.install + "/sub/file.txt", "f\n");
        },
        {"sub/FILE.TXT"}, {"install/sub/file.txt"},
        {"Processing [sub/FILE.TXT] ...", "  Processing [<I>][sub/FILE.TXT] ...",
            "    Deleting File [<I>/sub/file.txt] ..."}},
    {"NothingMatches", [](SweepoutRun& t) { WriteFile(t.install + "/keep.txt", "k\n"); },
        {"nothing*.zip", "nofolder/keep.txt"}, {},
        {"Processing [nothing*.zip] ...", "  Processing [<I>][nothing*.zip] ...", "    No match found.",
            "Processing [nofolder/keep.txt] ...", "  Processing [<I>][nofolder/keep.txt] ...",
            "    No match found."}},
    {"LinkToOutsideFolder", [](SweepoutRun& t) { t.Link(t.outside, t.install + "/link"); }, {"link"},
        {"install/link"}, {"Processing [link] ...", "    Deleting Exact File [<I>/link] ..."}},
    {"PathsThroughALinkAreRefused", [](SweepoutRun& t) { t.Link(t.outside, t.install + "/link"); },
        {"link\\*.txt", "link\\file", "link/sub/deep.txt"}, {},
        {"Processing [link\\*.txt] ...", "Refusing [link\\*.txt]: outside the install folder",
            "Processing [link\\file] ...", "Refusing [link\\file]: outside the install folder",
            "Processing [link/sub/deep.txt] ...",
            "Refusing [link/sub/deep.txt]: outside the install folder"}},
    {"LinksInsideFoldersAndMatchesAreUnlinkedNotEmptied",
        [](SweepoutRun& t) {
            // out is a link inside a removed folder and lnkdir a link matched by pattern; both are
            // unlinked as entries while outside keeps every file.
            t.Folder(t.install + "/holder");
            t.Link(t.outside, t.install + "/holder/out");
            t.Link(t.outside + "/sub", t.install + "/lnkdir");
        },
        {"holder", "lnk*"}, {"install/holder", "install/holder/out", "install/lnkdir"},
        {"Processing [holder] ...", "  Processing [<I>/holder][*] ...",
            "    Deleting File [<I>/holder/out] ...", "    Deleting Exact Directory [<I>/holder] ...",
            "Processing [lnk*] ...", "  Processing [<I>][lnk*] ...", "    Deleting File [<I>/lnkdir] ..."}},
    {"LinkToOutsideFile", [](SweepoutRun& t) { t.Link(t.outside + "/sentinel.txt", t.install + "/flink"); },
        {"flink"}, {"install/flink"}, {"Processing [flink] ...", "    Deleting Exact File [<I>/flink] ..."}},
    {"LinkToAFolderInsideIsFollowedThere",
        [](SweepoutRun& t) {
            t.Folder(t.install + "/real");
            WriteFile(t.install + "/real/a.txt", "a\n");
            WriteFile(t.install + "/real/b.txt", "b\n");
            // A relative link to a folder inside install: alias/a.txt deletes real/a.txt, and
            // b.txt and the link stay.
            t.Link("real", t.install + "/alias");
        },
        {"alias/a.txt"}, {"install/real/a.txt"},
        {"Processing [alias/a.txt] ...", "    Deleting Exact File [<I>/alias/a.txt] ..."}},
    {"EntriesLeavingTheFolderAreRefused",
        [](SweepoutRun& t) {
            // victim.txt and x give the refused entries real targets inside install, so a wrongly
            // accepted entry would delete them and fail the listing.
            t.Folder(t.install + "/sub");
            WriteFile(t.install + "/victim.txt", "v\n");
            WriteFile(t.install + "/x", "x\n");
        },
        {"../outside/a.txt", "sub/../../outside/a.txt", "sub/..", "//x", "\\\\x", "/x", "C:\\x", "c:x",
            "sub\\..\\victim.txt", "..", "../outside"},
        {},
        {"Processing [../outside/a.txt] ...", "Refusing [../outside/a.txt]: outside the install folder",
            "Processing [sub/../../outside/a.txt] ...",
            "Refusing [sub/../../outside/a.txt]: outside the install folder", "Processing [sub/..] ...",
            "Refusing [sub/..]: outside the install folder", "Processing [//x] ...",
            "Refusing [//x]: outside the install folder", "Processing [\\\\x] ...",
            "Refusing [\\\\x]: outside the install folder", "Processing [/x] ...",
            "Refusing [/x]: outside the install folder", "Processing [C:\\x] ...",
            "Refusing [C:\\x]: outside the install folder", "Processing [c:x] ...",
            "Refusing [c:x]: outside the install folder", "Processing [sub\\..\\victim.txt] ...",
            "Refusing [sub\\..\\victim.txt]: outside the install folder", "Processing [..] ...",
            "Refusing [..]: outside the install folder", "Processing [../outside] ...",
            "Refusing [../outside]: outside the install folder"}},
    {"EntriesNamingTheInstallFolderAreSkipped", [](SweepoutRun& t) { WriteFile(t.install + "/k", "k\n"); },
        {"", ".", "./", ".\\.", "  "}, {},
        {"Processing [] ...", "Skipping []: names the install folder", "Processing [.] ...",
            "Skipping [.]: names the install folder", "Processing [./] ...",
            "Skipping [./]: names the install folder", "Processing [.\\.] ...",
            "Skipping [.\\.]: names the install folder", "Processing [  ] ...", "  Processing [<I>][  ] ...",
            "    No match found."}},
    {"BlanksArePartOfTheName",
        [](SweepoutRun& t) {
            // One name with a blank before and after and one without; only the first is removed,
            // so entries are not trimmed. The entry of two blanks is searched for, not skipped.
            WriteFile(t.install + "/ spaced.txt ", "s\n");
            WriteFile(t.install + "/spaced.txt", "kept\n");
        },
        {" spaced.txt "}, {"install/ spaced.txt "},
        {"Processing [ spaced.txt ] ...", "    Deleting Exact File [<I>/ spaced.txt ] ..."}},
    {"FifoIsNeverOpened", [](SweepoutRun& t) { ASSERT_EQ(mkfifo((t.install + "/pipe").c_str(), 0644), 0); },
        {"pipe", "pi*"}, {"install/pipe"},
        {"Processing [pipe] ...", "    Deleting Exact File [<I>/pipe] ...", "Processing [pi*] ...",
            "  Processing [<I>][pi*] ...", "    No match found."}},
    {"OwnProgramFile", [](SweepoutRun&) {}, {"Sweep*"}, {"install/Sweepout"},
        {"Processing [Sweep*] ...", "  Processing [<I>][Sweep*] ...",
            "    Deleting File [<I>/Sweepout] ..."}},
};

std::string CaseName(const ::testing::TestParamInfo<ManifestCase>& info)
{
    // The case name becomes the test name, so names must stay unique and made of letters, digits
    // and underscores.
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, SweepoutManifest, ::testing::ValuesIn(kCases), CaseName);

TEST_F(SweepoutRun, TheAbsolutePathOfAnInstalledFileIsRefused)
{
    // Even an absolute path that lies inside install is refused, as is install itself; the tree
    // must be unchanged.
    WriteFile(install + "/victim.txt", "v\n");
    Manifest({install + "/victim.txt", install});
    const std::map<std::string, std::string> before = Listing();
    const RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(r.log,
        (std::vector<std::string>{"Launched with 0 args: [" + install + "/Sweepout]",
            "Processing [" + install + "/victim.txt] ...",
            "Refusing [" + install + "/victim.txt]: outside the install folder",
            "Processing [" + install + "] ...", "Refusing [" + install + "]: outside the install folder"}));
}

TEST_F(SweepoutRun, CrLfAndLfManifestsGiveTheSameRun)
{
    const auto build = [this] {
        Folder(install + "/dir");
        WriteFile(install + "/dir/one.txt", "1\n");
        WriteFile(install + "/two.log", "2\n");
        WriteFile(install + "/three.txt", "3\n");
    };
    const std::vector<std::string> lines{"dir", "*.log", "", "three.txt", "missing"};
    // The logs differ by the temporary folder only.
    const auto withoutRoot = [this](std::vector<std::string> log) {
        for (std::string& line : log) {
            for (size_t at = line.find(root); at != std::string::npos; at = line.find(root))
                line.replace(at, root.size(), "<root>");
        }
        return log;
    };
    // The first run uses CR LF endings; the empty line must still be skipped and not merged with
    // its neighbours.
    build();
    Manifest(lines, "\r\n");
    const RunResult crlf = Run();
    std::map<std::string, std::string> crlfTree = Listing();
    crlfTree.erase("install/uninstall_manifest.txt"); // its line ends differ
    const std::vector<std::string> crlfLog = withoutRoot(crlf.log);

    // The same again with bare line feeds, in a fresh tree.
    TearDown();
    SetUp();
    build();
    Manifest(lines, "\n");
    const RunResult lf = Run();
    EXPECT_EQ(crlf.exitCode, 0);
    EXPECT_EQ(lf.exitCode, 0);
    std::map<std::string, std::string> lfTree = Listing();
    lfTree.erase("install/uninstall_manifest.txt");
    EXPECT_EQ(lfTree, crlfTree);
    // All three entries named by the manifest are gone after the CR LF run.
    EXPECT_EQ(crlfTree.count("install/dir") + crlfTree.count("install/two.log") +
            crlfTree.count("install/three.txt"),
        0u);
    EXPECT_EQ(withoutRoot(lf.log), crlfLog);
    EXPECT_EQ(crlfLog,
        (std::vector<std::string>{"Launched with 0 args: [<root>/install/Sweepout]", "Processing [dir] ...",
            "  Processing [<root>/install/dir][*] ...", "    Deleting File [<root>/install/dir/one.txt] ...",
            "    Deleting Exact Directory [<root>/install/dir] ...", "Processing [*.log] ...",
            "  Processing [<root>/install][*.log] ...", "    Deleting File [<root>/install/two.log] ...",
            "Processing [] ...", "Skipping []: names the install folder", "Processing [three.txt] ...",
            "    Deleting Exact File [<root>/install/three.txt] ...", "Processing [missing] ...",
            "  Processing [<root>/install][missing] ...", "    No match found."}));
}

TEST_F(SweepoutRun, ArgumentsAreLogged)
{
    Manifest({});
    // Arguments are joined with single spaces and no quotes, so "a b" reads as two words and
    // non-ASCII bytes are logged unchanged.
    const RunResult r = Run({"-silent", "a b", "\xc3\xa9"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log,
        std::vector<std::string>{"Launched with 3 args: [" + install + "/Sweepout -silent a b \xc3\xa9]"});
}

TEST_F(SweepoutRun, StartUpFailures)
{
    struct Case {
        const char* name;
        bool manifest;
        std::vector<std::string> arguments;
        bool logWritten;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no manifest", false, {}, true,
            {"Launched with 0 args: [" + install + "/Sweepout]",
                "Cannot find [" + install + "/uninstall_manifest.txt]"}},
        // The command line cannot carry a quote: the program stops before
        // anything is logged, as for an open quote.
        {"argument with a quote", true, {"a\"b"}, false, {}},
        {"lone quote", true, {"\""}, false, {}},
        {"empty argument", true, {""}, false, {}},
    };
    WriteFile(install + "/stays.txt", "s\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each case so logWritten and the log reflect this case
        // only.
        unlink((cwd + "/Sweepout.log").c_str());
        unlink((install + "/uninstall_manifest.txt").c_str());
        if (c.manifest)
            Manifest({"stays.txt"});
        const RunResult r = Run(c.arguments);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.logWritten, c.logWritten);
        EXPECT_EQ(r.log, c.log);
        EXPECT_TRUE(fs::exists(install + "/stays.txt"));
    }
}

TEST_F(SweepoutRun, TheLogGoesToTheWorkingFolderAndKeepsEarlierRuns)
{
    WriteFile(install + "/one.txt", "1\n");
    Manifest({"one.txt"});
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0);
    r = Run();
    EXPECT_EQ(r.exitCode, 0);
    // Appended: both runs are in the file.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "Processing [one.txt] ..."), 2);
    // The second run finds the file gone.
    EXPECT_EQ(r.log.back(), "    No match found.");
    EXPECT_FALSE(fs::exists(install + "/Sweepout.log"));
    const std::string text = ReadFile(cwd + "/Sweepout.log");
    // The header lines are dropped by ProgramLines, so they are checked in the raw text.
    EXPECT_NE(text.find("// Filename: " + cwd + "/Sweepout.log\r\n"), std::string::npos);
    EXPECT_NE(text.find("// Description: Sweepout\r\n"), std::string::npos);
}

// Run from the install folder, the program keeps its running log when an
// entry covers it (by name, by pattern, or as part of a folder) and logs the
// failure a file in use gives; every later line still reaches the log.
// Before, the log went and the later lines were written to a deleted file.
TEST_F(SweepoutRun, AnEntryCoveringTheRunningLogKeepsItAndSaysSo)
{
    const struct {
        const char* what;
        std::string folder; // the working folder, where the log goes
        std::vector<std::string> manifest;
        std::vector<std::string> log; // after the "Launched" line
    } cases[] = {
        {"the install folder", install, {"Sweepout.log", "*.log", "after.txt"},
            {"Processing [Sweepout.log] ...", "    Deleting Exact File [<I>/Sweepout.log] ...",
                "      FAILED TO DELETE [<I>/Sweepout.log][ERR:0x80070020]", "Processing [*.log] ...",
                "  Processing [<I>][*.log] ...", "    Deleting File [<I>/Sweepout.log] ...",
                "      FAILED TO DELETE [<I>/Sweepout.log][ERR:0x80070020]", "Processing [after.txt] ...",
                "    Deleting Exact File [<I>/after.txt] ..."}},
        {"a folder the manifest removes", install + "/logs", {"logs", "after.txt"},
            {"Processing [logs] ...", "  Processing [<I>/logs][*] ...",
                "    Deleting File [<I>/logs/Sweepout.log] ...",
                "      FAILED TO DELETE [<I>/logs/Sweepout.log][ERR:0x80070020]",
                "    Deleting Exact Directory [<I>/logs] ...",
                "      FAILED TO DELETE [<I>/logs][ERR:0x80070091]", "Processing [after.txt] ...",
                "    Deleting Exact File [<I>/after.txt] ..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.folder);
        // cwd is reassigned so Run both starts the program there and reads its log from there; the
        // second case makes install/logs first.
        cwd = c.folder;
        WriteFile(install + "/after.txt", "a\n");
        Manifest(c.manifest);
        const RunResult r = Run();
        EXPECT_EQ(r.exitCode, 0);
        // The log must survive deletion attempts and still be a regular file.
        EXPECT_TRUE(fs::is_regular_file(c.folder + "/Sweepout.log"));
        EXPECT_FALSE(fs::exists(install + "/after.txt"));
        std::vector<std::string> want{"Launched with 0 args: [" + install + "/Sweepout]"};
        for (const std::string& line : Expand(c.log))
            want.push_back(line);
        EXPECT_EQ(r.log, want);
    }
}

TEST_F(SweepoutRun, AnotherFileSystemOrMountIsNeitherEnteredNorDeleted)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "mounting in a private mount namespace needs root";
    const struct {
        const char* name;
        const char* folder; // in the install folder, mounted on
        bool bindOutside; // the outside folder bound there (the same device, another mount), else a tmpfs
        std::vector<std::string> manifest;
        std::vector<std::string> log; // after the "Launched" line; <I> is the install folder
    } cases[] = {
        {"tmpfs", "mnt", false, {"mnt", "mnt/on-tmpfs.txt", "mnt\\*", "m*"},
            {"Processing [mnt] ...", "    Deleting Exact Directory [<I>/mnt] ...",
                "      FAILED TO DELETE [<I>/mnt][ERR:0x80070011]", "Processing [mnt/on-tmpfs.txt] ...",
                "      FAILED TO DELETE [<I>/mnt/on-tmpfs.txt][ERR:0x80070011]", "Processing [mnt\\*] ...",
                "      FAILED TO DELETE [<I>/mnt/*][ERR:0x80070011]", "Processing [m*] ...",
                "  Processing [<I>][m*] ...", "    Deleting Directory [<I>/mnt] ...",
                "      FAILED TO DELETE [<I>/mnt][ERR:0x80070011]"}},
        {"bind mount", "bound", true,
            {"bound/sentinel.txt", "bound/sub/deep.txt", "bound\\*.txt", "bound", "b*"},
            {"Processing [bound/sentinel.txt] ...",
                "      FAILED TO DELETE [<I>/bound/sentinel.txt][ERR:0x80070011]",
                "Processing [bound/sub/deep.txt] ...",
                "      FAILED TO DELETE [<I>/bound/sub/deep.txt][ERR:0x80070011]",
                "Processing [bound\\*.txt] ...", "      FAILED TO DELETE [<I>/bound/*.txt][ERR:0x80070011]",
                "Processing [bound] ...", "    Deleting Exact Directory [<I>/bound] ...",
                "      FAILED TO DELETE [<I>/bound][ERR:0x80070011]", "Processing [b*] ...",
                "  Processing [<I>][b*] ...", "    Deleting Directory [<I>/bound] ...",
                "      FAILED TO DELETE [<I>/bound][ERR:0x80070011]"}},
    };
    // plain is never named by either manifest and shows other folders stay as they were.
    Folder(install + "/plain");
    WriteFile(install + "/plain/p.txt", "p\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((cwd + "/Sweepout.log").c_str());
        // Folder asserts that mkdir succeeds, so each case uses its own mount-point name.
        Folder(install + "/" + c.folder);
        Manifest(c.manifest);
        const std::map<std::string, std::string> before = Listing();
        // The mount lives only in the child's namespace, so the parent's Listing sees the bare
        // mount-point folder both before and after.
        const RunResult r = Run({}, install + "/" + c.folder, c.bindOutside ? outside : "");
        // An exit code of 120 is taken to mean no private mount namespace could be made, and the
        // rest of the test is skipped.
        if (r.exitCode == 120)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(Listing(), before);
        std::vector<std::string> want{"Launched with 0 args: [" + install + "/Sweepout]"};
        for (const std::string& line : Expand(c.log))
            want.push_back(line);
        EXPECT_EQ(r.log, want);
    }
}

TEST_F(SweepoutRun, AFolderThatCannotBeEmptiedFailsInTurnAndTheRunGoesOn)
{
    // A mount point below the folder keeps it from being emptied.
    if (!RunningAsRoot())
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
    Folder(install + "/outer");
    Folder(install + "/outer/mnt");
    WriteFile(install + "/after.txt", "a\n");
    Manifest({"outer", "after.txt"});
    // The tmpfs sits at outer/mnt, so outer cannot be emptied; after.txt, listed later, must still
    // be deleted.
    const RunResult r = Run({}, install + "/outer/mnt");
    if (r.exitCode == 120)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.exitCode, 0);
    // The mount point stays, since only the child saw the mount and the program never removed the
    // folder.
    EXPECT_TRUE(fs::exists(install + "/outer/mnt"));
    EXPECT_FALSE(fs::exists(install + "/after.txt"));
    const std::string outer = install + "/outer";
    EXPECT_EQ(r.log,
        (std::vector<std::string>{"Launched with 0 args: [" + install + "/Sweepout]",
            "Processing [outer] ...", "  Processing [" + outer + "][*] ...",
            "    Deleting Directory [" + outer + "/mnt] ...",
            "      FAILED TO DELETE [" + outer + "/mnt][ERR:0x80070011]",
            "    Deleting Exact Directory [" + outer + "] ...",
            "      FAILED TO DELETE [" + outer + "][ERR:0x80070091]", "Processing [after.txt] ...",
            "    Deleting Exact File [" + install + "/after.txt] ..."}));
}

} // namespace

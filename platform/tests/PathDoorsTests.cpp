// Every open, make and remove by path in the patch client (fettle/), the
// self-patcher (renewer/) and the platform stand-ins (platform/): a call
// that names a file or folder by its path text (open, fopen, mkdir, unlink,
// rename, ..., an *at call from AT_FDCWD, std::filesystem, corelib's
// FileInfo and CopyWithBackup, the INI reader, and the platform helpers that
// take a path) rather than a name below a folder the run holds open. Each
// is listed below with the folder it reaches and how that folder is opened,
// so every folder a patch run works in (the installation's root, its
// working folders inside and outside it, the log folder, the current
// folder) has its doors named; a door that is not listed, or a listed one
// that is gone, fails the test. Calls through a held descriptor
// (openat(fd, name), OpenBeneath, HeldFolders, RenewerFolders) are not
// doors: the folder they start from is one of these.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of the tree the scan reads (their tests, fuzz targets and
// benchmarks left out: no patch run goes through them).
const char* const kScannedFolders[] = {"fettle/src", "fettle/include", "renewer/src", "renewer/include",
    "platform/src", "platform/include", "platform/rundll32", "platform/uihelper"};

// A door: the file, the call with its first argument as the source writes
// it (blanks collapsed), how often it stands there, and what it reaches.
struct Door {
    const char* file;
    const char* call;
    int count;
    const char* reaches;
};

// The folders a run works in, and how each is opened (see
// docs/platform-decisions.md, "Held folders of a patch run"):
//   installation root   OpenInstallationRoot (client: HeldFolders; self-patcher:
//                       RenewerFolders and its lock, OpenSelfPatchFolder)
//   working folders     OpenWorkingFolder: inside, below the held root with no
//                       link; outside, OpenOwnFolder (owner's folders as theirs
//                       in an elevated run), never one inside the installation
//   log folder          OpenAppDataLog (client, dat library), the self-patcher's
//                       log: run as root, OpenOwnFolder with the owner learned,
//                       every step as the folder's owner
//   everything below    through those descriptors (platform/Beneath.h)
const Door kDoors[] = {
    // The patch client.
    {"fettle/src/HeldFolders.cpp", "OpenInstallationRoot(application", 1,
        "the installation's root of a patch run (check and job)"},
    {"fettle/src/HeldFolders.cpp", "OpenWorkingFolder(held->Fd(kApplication)", 1,
        "the temp, forward and backup folders of a patch run"},
    {"fettle/src/HeldFolders.cpp", "OpenOwnFolder(path", 1,
        "a working folder outside, looked at by a check before the job makes the installation"},
    {"fettle/src/Fettle.cpp",
        "OpenSelfPatchFolder(NarrowPath(FileInfo(m_fileSettings.applicationFolder).GetPath())", 1,
        "the installation for the self-patch record before any check held it: the root's rule"},
    {"fettle/src/Fettle.cpp", "CIniFile", 3,
        "reads ./launcher.ini of the current folder (proxy settings) and coreonline.ini (where CIniFile "
        "finds it): corelib's INI reader, read only"},
    {"fettle/src/PatchJob.cpp", "CIniFile", 1, "reads ./launcher.ini of the current folder: read only"},
    {"fettle/src/CmdLinePatchProgram.cpp", "CIniFile", 1,
        "reads ./launcher.ini of the current folder (the command-line credentials): read only"},
    {"fettle/src/FettleLibrary.cpp", "OpenAppDataLog(\"Fettle.\"", 1,
        "the log folder (Fettle.log): OpenAppDataLog"},
    {"fettle/src/FilePatchJob.cpp", "open(NarrowPath(source).c_str()", 1,
        "decryptCopyFile, by paths its caller gives (tests); a run decrypts through held descriptors "
        "(decryptCopyFd)"},
    {"fettle/src/FilePatchJob.cpp", "unlink(target.c_str()", 1, "as above"},
    {"fettle/src/FilePatchJob.cpp", "open(target.c_str()", 1, "as above (O_CREAT | O_EXCL | O_NOFOLLOW)"},
    {"fettle/src/PatchCache.cpp", "open(path.ToNarrow(kCodePageUtf8).Data()", 1,
        "a patch cache without held folders (tests): a run loads it only after its check held them"},
    {"fettle/src/PatchCache.cpp", "open(parent.c_str()", 1, "as above"},
    {"fettle/src/HeldCopy.cpp", "open(written", 2,
        "the copy's local helper: openat below a held folder (O_EXCL | O_NOFOLLOW), not a path"},
    {"fettle/src/PatchCache.cpp", "linkat(AT_FDCWD", 1,
        "names an unnamed file (/proc/self/fd/<n>) in the held folder of the cache"},
    // The self-patcher.
    {"renewer/src/Renewer.cpp", "OpenSelfPatchFolder(application", 1,
        "the installation for the lock and the record: the root's rule"},
    {"renewer/src/Renewer.cpp", "OpenOwnFolder(slash == 0 ? std::string(\"/\") : full.substr(0, slash)", 1,
        "the log folder run as root (Renewer.log made and written as its owner)"},
    {"renewer/src/Renewer.cpp", "fopen(log.path.c_str()", 1,
        "Renewer.log of a run that is not root's, by path as the environment names it"},
    {"renewer/src/Renewer.cpp", "fopen((\"/proc/\" + std::to_string(pid) + \"/stat\").c_str()", 1,
        "reads /proc (the parent's state)"},
    {"renewer/src/Renewer.cpp", "opendir(\"/proc\"", 1, "reads /proc (is a launcher running)"},
    {"renewer/src/RenewerFolders.cpp", "OpenInstallationRoot(m_fullPaths[index]", 1,
        "the installation's root of a self-patch"},
    {"renewer/src/RenewerFolders.cpp", "OpenWorkingFolder(app", 1,
        "the patch and backup folders of a self-patch"},
    {"renewer/src/RenewerFolders.cpp", "open(written", 2,
        "the copy's local helper: openat below a held folder (O_EXCL | O_NOFOLLOW), not a path"},
    {"renewer/src/RenewerFolders.cpp", "linkat(AT_FDCWD", 1,
        "links an opened patch copy (/proc/self/fd/<n>) into a held folder"},
    // The platform: the walks every folder above starts with.
    {"platform/src/Beneath.cpp", "open(\"/\"", 3,
        "the file system's root, where the walks of OpenOwnFolder and a followed link start"},
    {"platform/src/Beneath.cpp", "OpenOwnFolder(path", 2,
        "OpenInstallationRoot and OpenWorkingFolder (outside the installation)"},
    {"platform/src/SelfPatch.cpp", "OpenInstallationRoot(applicationFolder", 1, "OpenSelfPatchFolder"},
    {"platform/src/CommandLine.cpp", "open(path", 1, "reads /proc/self/cmdline"},
    {"platform/src/FdIo.cpp", "open(path", 3,
        "the helpers below, for their callers (O_NOFOLLOW where asked; regular files only)"},
    {"platform/src/FdIo.cpp", "rename(temp.c_str()", 1, "ReplaceFileContents (the launcher's files)"},
    {"platform/src/FdIo.cpp", "unlink(temp.c_str()", 1, "ReplaceFileContents"},
    {"platform/src/FdIo.cpp", "rmdir(path", 1, "RemoveTemporaryName (a name this process made)"},
    {"platform/src/FdIo.cpp", "unlink(path", 1, "RemoveTemporaryName"},
    {"platform/src/FdIo.cpp", "RemoveTemporaryName(path", 1, "CreateAtTemporaryName"},
    {"platform/src/FdIo.cpp", "open(folder.c_str()", 1, "RemoveLeftoverReplacements (the launcher's files)"},
    {"platform/src/FileLock.cpp", "open(folder.c_str()", 1, "the launcher's lock files (not a patch run's)"},
    {"platform/src/FileLock.cpp", "rmdir(lockPath.c_str()", 1, "as above"},
    {"platform/src/FileLock.cpp", "unlink(lockPath.c_str()", 1, "as above"},
    {"platform/src/FileLock.cpp", "open(lockPath.c_str()", 3, "as above"},
    {"platform/src/FolderLock.cpp", "fopen(\"/proc/locks\"", 1, "reads /proc/locks (who holds a lock)"},
    {"platform/src/Folders.cpp", "mkdir(path.c_str()", 1,
        "the user's own temporary folder (Eldavorn-<uid>, 0700, checked after)"},
    {"platform/src/Folders.cpp", "mkdir(folder.c_str()", 1, "MakeFolderPath (the launcher's registry file)"},
    {"platform/src/GameClientLocator.cpp", "opendir(\"/proc\"", 1, "reads /proc (the game client)"},
    {"platform/src/SystemInfo.cpp", "fopen(path", 1, "reads /proc/<pid>/status (whose a running process is)"},
    {"platform/src/InstanceChannel.cpp", "unlink(path.c_str()", 2,
        "the launcher's instance socket in the runtime folder (not a patch run's)"},
    {"platform/src/NamedMutex.cpp", "OpenLockFile(path.c_str()", 1,
        "the launcher's named locks in the runtime folder (not a patch run's)"},
    {"platform/src/Registry.cpp", "OpenRegularFileForReading(path.c_str()", 1,
        "the launcher's registry file (not a patch run's)"},
    {"platform/src/Registry.cpp", "MakeFolderPath(path.substr(0, slash)", 1, "as above"},
    {"platform/src/Registry.cpp", "RemoveLeftoverReplacements(path", 1, "as above"},
    {"platform/src/Registry.cpp", "ReplaceFileContents(path", 1, "as above"},
    {"platform/src/Autostart.cpp", "mkdir(path.c_str()", 1,
        "the launcher's autostart entry (not a patch run's)"},
    {"platform/src/Autostart.cpp", "unlink(AutostartEntryPath().c_str()", 1, "as above"},
    {"platform/src/Autostart.cpp", "RemoveLeftoverReplacements(path", 1, "as above"},
    {"platform/src/Autostart.cpp", "ReplaceFileContents(path", 1, "as above"},
    {"platform/src/UiHelper.cpp", "open(path.c_str()", 1, "the dialog program's test record (tests only)"},
    {"platform/src/UiHelper.cpp", "fopen(recordPath.c_str()", 1, "as above"},
    {"platform/src/UiHelper.cpp", "fopen(path.c_str()", 1,
        "a crash report the dialog program shows (read only)"},
    {"platform/uihelper/UiHelperMain.cpp", "fopen(std::getenv(\"ELD_UIHELPER_RECORD\")", 1,
        "the dialog program's test record (tests only)"},
    {"platform/uihelper/UiHelperMain.cpp", "fopen(Value(options, \"report\").c_str()", 1,
        "a crash report the dialog program shows (read only)"},
};

// `text` with comments blanked, and, unless keepStrings, the inside of its
// string and character literals too; every offset (and line) kept.
std::string CodeOf(const std::string& text, bool keepStrings)
{
    std::string code = text;
    const auto blank = [&code](size_t from, size_t to) {
        for (size_t i = from; i < to && i < code.size(); ++i) {
            if (code[i] != '\n')
                code[i] = ' ';
        }
    };
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            const size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t close = text.find("*/", i + 2);
            const size_t end = close == std::string::npos ? text.size() : close + 2;
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            const size_t open = text.find('(', i);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t at = text.find(close, open);
            const size_t end = at == std::string::npos ? text.size() : at + close.size();
            if (!keepStrings)
                blank(open + 1, end - close.size());
            i = end;
        } else if (text[i] == '"' ||
            (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            const char quote = text[i];
            size_t j = i + 1;
            while (j < text.size() && text[j] != quote && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            if (!keepStrings)
                blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return code;
}

// The first argument of the call whose '(' ends at `from`, as written,
// blanks collapsed.
std::string FirstArgument(const std::string& text, size_t from)
{
    int depth = 0;
    std::string argument;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0)
                break;
        } else if (c == ',' && depth == 0) {
            break;
        }
        argument += c;
    }
    std::istringstream words(argument);
    std::string collapsed;
    for (std::string word; words >> word;)
        collapsed += (collapsed.empty() ? "" : " ") + word;
    return collapsed;
}

// The doors in one source: "call(first argument" each, in order.
std::vector<std::string> DoorsIn(const std::string& text)
{
    const std::string code = CodeOf(text, false);
    const std::string withStrings = CodeOf(text, true);
    // Plain calls of the system and the C library that take a path.
    static const std::regex plain(
        R"((std::|::)?\b(open|open64|creat|fopen|freopen|opendir|mkdir|mkfifo|mknod|)"
        R"(rmdir|unlink|remove|rename|link|symlink|truncate|chmod|chown|lchown)\s*\()");
    // The *at calls that start from the current folder.
    static const std::regex fromHere(R"(\b(openat|openat2|mkdirat|unlinkat|renameat2?|linkat|symlinkat|)"
                                     R"(fchmodat|fchownat|mknodat|mkfifoat)\s*\(\s*AT_FDCWD)");
    static const std::regex filesystem(
        R"(\b(fs|std::filesystem)::(create_directory|create_directories|)"
        R"(remove|remove_all|rename|copy|copy_file|create_symlink|)"
        R"(create_directory_symlink|create_hard_link|resize_file|permissions)\s*\()");
    static const std::regex streams(R"(\bstd::(ifstream|ofstream|fstream)\b|\bCIniFile\b)");
    // corelib's FileInfo steps by path (Delete only without arguments: other
    // classes have a Delete of their own).
    static const std::regex fileInfo(
        R"((\.|->)(CreateDirectories|CreateParentDirectories|DeleteUpTo|CopyTo|)"
        R"(MoveTo|ReadAll|WriteAll|WriteText)\s*\(|(\.|->)Delete\s*\((?=\s*\)))");
    // Helpers that open, make or remove what a path names.
    static const std::regex helpers(
        R"((platform::)?\b(CopyWithBackup|DeleteAndPrune|MakeFolderPath|)"
        R"(ReplaceFileContents|CreateAtTemporaryName|RemoveTemporaryName|OpenLockFile|)"
        R"(OpenRegularFileForReading|OpenOwnRegularFileForReading|)"
        R"(RemoveLeftoverReplacements|OpenOwnFolder|OpenInstallationRoot|)"
        R"(OpenSelfPatchFolder|OpenWorkingFolder|OpenAppDataLog)\s*\()");
    // A parameter in a declaration or definition ("const char* path"): the
    // helper itself, not a call.
    static const std::regex parameter(R"(^(const\s+)?[\w:<>]+\s*[*&]*\s+\w+$)");
    std::vector<std::string> doors;
    const auto add = [&](const std::regex& pattern, bool checkBefore) {
        for (auto it = std::sregex_iterator(code.begin(), code.end(), pattern); it != std::sregex_iterator();
             ++it) {
            const size_t start = static_cast<size_t>(it->position());
            const std::string& matched = (*it)[0];
            if (checkBefore && start > 0) {
                const char before = code[start - 1];
                if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.' ||
                    before == '>' || before == ':')
                    continue;
            }
            std::string name = matched;
            while (!name.empty() &&
                (name.back() == '(' || std::isspace(static_cast<unsigned char>(name.back()))))
                name.pop_back();
            if (name.rfind("std::", 0) == 0 && name.find("filesystem") == std::string::npos &&
                name.find("stream") == std::string::npos)
                name = name.substr(5);
            else if (name.rfind("::", 0) == 0)
                name = name.substr(2);
            else if (name.rfind("platform::", 0) == 0)
                name = name.substr(10);
            if (name.rfind('(') != std::string::npos) { // an *at call: its name
                name = name.substr(0, name.find('('));
                while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
                    name.pop_back();
                doors.push_back(name + "(AT_FDCWD");
                continue;
            }
            if (matched.back() != '(') { // a stream or the INI reader: named by its type
                doors.push_back(name);
                continue;
            }
            const std::string argument = FirstArgument(withStrings, start + matched.size());
            if (std::regex_match(argument, parameter))
                continue;
            if (name.front() == '.' || name.front() == '-')
                name = name.substr(name.front() == '.' ? 1 : 2);
            doors.push_back(name + "(" + argument);
        }
    };
    add(plain, true);
    add(fromHere, false);
    add(filesystem, false);
    add(streams, false);
    add(fileInfo, false);
    add(helpers, true);
    return doors;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scan flags every kind of door planted in a source, and nothing in
// comments, strings or calls through a held descriptor.
TEST(PathDoors, TheScanFlagsEveryKindOfDoor)
{
    const struct {
        const char* code;
        std::vector<std::string> doors;
    } rows[] = {
        {"int fd = open(path.c_str(), O_RDONLY);", {"open(path.c_str()"}},
        {"FILE* f = std::fopen(name, \"w\");", {"fopen(name"}},
        {"::mkdir(folder, 0700);", {"mkdir(folder"}},
        {"if (unlink(p) != 0 && rmdir(p) != 0) return;", {"unlink(p", "rmdir(p"}},
        {"rename(a, b);", {"rename(a"}},
        {"(void)symlink(t, at);", {"symlink(t"}},
        {"openat(AT_FDCWD, path, O_RDONLY);", {"openat(AT_FDCWD"}},
        {"renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);", {"renameat2(AT_FDCWD"}},
        {"fs::create_directories(root / \"x\");", {"fs::create_directories(root / \"x\""}},
        {"std::filesystem::remove_all(p);", {"std::filesystem::remove_all(p"}},
        {"std::ofstream out(path);", {"std::ofstream"}},
        {"CIniFile ini;", {"CIniFile"}},
        {"FileInfo(x).CreateDirectories();", {"CreateDirectories("}},
        {"info->Delete();", {"Delete("}},
        {"hr = CopyWithBackup(name, a, b, c, nullptr);", {"CopyWithBackup(name"}},
        {"platform::OpenOwnFolder(path, -1, true, 0700, why);", {"OpenOwnFolder(path"}},
        // Not doors.
        {"openat(fd, name, O_RDONLY);", {}},
        {"mkdirat(held, \"temp\", 0700); unlinkat(at, leaf.c_str(), 0);", {}},
        {"// open(path) in a comment\n/* mkdir(x) */", {}},
        {"log(\"Trying to fopen(), error\");", {}},
        {"file.open(mode); m_folders->Delete(key, observer); x.Remove(path);", {}},
        {"int OpenOwnFolder(const std::string& path, uid_t owner);", {}},
        {"reopen(x); unlinkAll(y); relink(z);", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DoorsIn(row.code), row.doors) << row.code;
    }
}

// Every door in fettle/, renewer/ and platform/ is listed, and every listed
// door is there, as often as listed.
TEST(PathDoors, EveryOpenMakeAndRemoveByPathIsListed)
{
    const fs::path root = ELD_SOURCE_DIR;
    std::map<std::pair<std::string, std::string>, int> found;
    int files = 0;
    for (const char* folder : kScannedFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            const std::string relative = entry.path().lexically_relative(root).generic_string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h") ||
                relative.find("/tests/") != std::string::npos)
                continue;
            ++files;
            for (const std::string& door : DoorsIn(ReadText(entry.path())))
                ++found[{relative, door}];
        }
    }
    EXPECT_GT(files, 60);
    std::map<std::pair<std::string, std::string>, int> listed;
    for (const Door& door : kDoors)
        listed[{door.file, door.call}] += door.count;
    for (const auto& [where, count] : found) {
        const auto it = listed.find(where);
        EXPECT_TRUE(it != listed.end() && it->second == count)
            << where.first << ": " << where.second << " (" << count << " times) is "
            << (it == listed.end() ? "not listed" : "listed " + std::to_string(it->second) + " times")
            << ": say which folder it reaches and how that folder is opened, or reach it through a held one";
    }
    for (const auto& [where, count] : listed) {
        EXPECT_TRUE(found.count(where) != 0) << where.first << ": " << where.second << " is listed but gone";
    }
}

} // namespace

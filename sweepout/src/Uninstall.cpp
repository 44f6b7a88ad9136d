#include "sweepout/Uninstall.h"

#include "sweepout/CrashDialog.h"

#include "corelib/CGameClock.h"
#include "corelib/CLog.h"
#include "corelib/CLogConsoleSink.h"
#include "corelib/CLogFile.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CoreStringList.h"
#include "corelib/Debug.h"
#include "corelib/FileWalk.h"
#include "corelib/PathFunctions.h"
#include "platform/CommandLine.h"
#include "platform/ProgramFolder.h"
#include "platform/Types.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <vector>

#ifndef ELD_CRASH_MAILBOX
#define ELD_CRASH_MAILBOX "crash-reports@nimra.invalid"
#endif

namespace sweepout {

namespace {

constexpr const char* kChannels[] = {"Verbose", "General", "Warning", "Error"};
constexpr uint32_t kLogLevel = 3;

// Every line carries a current stamp: the clock moves only when updated.
void LogOn(const char* channel, const char* format, ...)
{
    UpdateGameClock();
    va_list args;
    va_start(args, format);
    LogWriteV(kLogLevel, LogChannelId(channel), format, args);
    va_end(args);
}

// Paths in the log use '/' whichever separator the manifest used.
std::string Shown(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string JoinPath(const std::string& folder, const std::string& relative)
{
    return AppendPath(CoreString(folder.c_str()), CoreString(relative.c_str())).Data();
}

enum class EntryKind {
    Inside,
    Outside,
    InstallFolder,
};

// An entry split into the folders it passes and its last component.
struct EntryParts {
    std::vector<std::string> folders;
    std::string last;
};

// Reads an entry without touching the file system: '/' and '\' separate,
// empty and "." components are dropped. Absolute entries, the two-separator
// form, a drive form and any ".." component would leave the install folder.
EntryKind SplitEntry(const std::string& line, EntryParts& parts)
{
    if (line.empty())
        return EntryKind::InstallFolder;
    if (line[0] == '/' || line[0] == '\\')
        return EntryKind::Outside;
    const char first = line[0];
    if (line.size() >= 2 && line[1] == ':' &&
        ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
        return EntryKind::Outside;
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = line.size();
        const std::string component = line.substr(start, end - start);
        if (component == "..")
            return EntryKind::Outside;
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    if (components.empty())
        return EntryKind::InstallFolder;
    parts.last = components.back();
    components.pop_back();
    parts.folders = std::move(components);
    return EntryKind::Inside;
}

std::string FdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

std::string ProgramFileName()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "Sweepout";
    const std::string path(buffer, static_cast<size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

Uninstaller::Uninstaller(const std::string& programFolder) : m_folder(programFolder)
{
    // O_PATH: walking and unlinking need search rights only, never read.
    m_rootFd = open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd >= 0 && !placeOf(m_rootFd, "", m_rootPlace)) {
        close(m_rootFd);
        m_rootFd = -1;
    }
}

Uninstaller::~Uninstaller()
{
    if (m_rootFd >= 0)
        close(m_rootFd);
}

bool Uninstaller::placeOf(int dirFd, const char* name, MountPlace& place)
{
    struct statx sx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(dirFd, name, flags, STATX_MNT_ID, &sx) != 0)
        return false;
    place.deviceMajor = sx.stx_dev_major;
    place.deviceMinor = sx.stx_dev_minor;
    place.mountId = 0;
    if ((sx.stx_mask & STATX_MNT_ID) != 0) {
        place.mountId = sx.stx_mnt_id;
        return true;
    }
    // Kernels before 5.8: the descriptor's fdinfo names its mount.
    const int fd = *name ? openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : dirFd;
    if (fd < 0)
        return false;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("mnt_id:", 0) == 0)
            place.mountId = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
    if (fd != dirFd)
        close(fd);
    return true;
}

bool Uninstaller::onOwnMount(int dirFd, const char* name) const
{
    MountPlace place;
    return placeOf(dirFd, name, place) && place == m_rootPlace;
}

void Uninstaller::logFailure(const std::string& shown, uint32_t win32Error)
{
    LogOn("Error", "      FAILED TO DELETE [%s][ERR:0x%08X]", shown.c_str(),
        static_cast<uint32_t>(HResultFromWin32(win32Error)));
}

// The folder an entry lies in must really lie inside the program folder: a
// link inside the installation may point anywhere. It is then opened one
// level at a time without following links, so what was checked is what is
// used.
Uninstaller::FolderResult Uninstaller::openEntryFolder(
    const std::vector<std::string>& folders, int& fd, uint32_t& error)
{
    fd = -1;
    std::string path = m_folder;
    for (const std::string& folder : folders)
        path = JoinPath(path, folder);
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOENT || errno == ENOTDIR)
            return FolderResult::Missing;
        error = platform::Win32ErrorFromErrno(errno);
        return FolderResult::Failed;
    }
    const std::string real(resolved);
    free(resolved);
    std::string relative;
    if (real != m_folder) {
        const std::string prefix = m_folder == "/" ? m_folder : m_folder + "/";
        if (real.compare(0, prefix.size(), prefix) != 0)
            return FolderResult::Outside;
        relative = real.substr(prefix.size());
    }
    fd = fcntl(m_rootFd, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string component = relative.substr(start, end - start);
        start = end + 1;
        const int next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        close(fd);
        fd = next;
        if (fd < 0) {
            error = platform::Win32ErrorFromErrno(openError);
            return FolderResult::Failed;
        }
        if (!onOwnMount(fd, "")) {
            close(fd);
            fd = -1;
            error = platform::kErrorNotSameDevice;
            return FolderResult::Failed;
        }
    }
    if (fd < 0) {
        error = platform::Win32ErrorFromErrno(errno);
        return FolderResult::Failed;
    }
    return FolderResult::Open;
}

void Uninstaller::processManifestLine(const std::string& line)
{
    LogOn("General", "Processing [%s] ...", line.c_str());
    EntryParts parts;
    const EntryKind kind = SplitEntry(line, parts);
    if (kind == EntryKind::Outside) {
        LogOn("Error", "Refusing [%s]: outside the install folder", line.c_str());
        return;
    }
    if (kind == EntryKind::InstallFolder) {
        LogOn("General", "Skipping [%s]: names the install folder", line.c_str());
        return;
    }
    const std::string joined = Shown(JoinPath(m_folder, line));
    int folderFd = -1;
    uint32_t error = 0;
    switch (openEntryFolder(parts.folders, folderFd, error)) {
    case FolderResult::Outside:
        LogOn("Error", "Refusing [%s]: outside the install folder", line.c_str());
        return;
    case FolderResult::Failed: logFailure(joined, error); return;
    case FolderResult::Missing:
    case FolderResult::Open: break;
    }
    struct stat st;
    if (folderFd >= 0 && fstatat(folderFd, parts.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        deleteEntry(folderFd, parts.last.c_str(), st, joined, "    Deleting Exact Directory [%s] ...",
            "    Deleting Exact File [%s] ...");
    } else {
        // Not there as named: the last component is a pattern in its folder.
        deleteMatches(folderFd, m_folder, line, parts.last, joined.substr(0, joined.rfind('/') + 1));
    }
    if (folderFd >= 0)
        close(folderFd);
}

void Uninstaller::deleteMatches(int folderFd, const std::string& shownFolder, const std::string& shownPattern,
    const std::string& namePattern, const std::string& matchPrefix)
{
    LogOn("General", "  Processing [%s][%s] ...", shownFolder.c_str(), shownPattern.c_str());
    std::vector<std::string> names;
    if (folderFd >= 0) {
        // The walk reads the very folder the descriptor holds.
        const std::string folderPart = FdPath(folderFd) + "/";
        CoreStringList matches;
        (void)findMatchingFiles(CoreString((folderPart + namePattern).c_str()), matches, nullptr, false);
        for (const CoreString& match : matches)
            names.emplace_back(match.Data() + folderPart.size());
    }
    if (names.empty()) {
        LogOn("General", "    No match found.");
        return;
    }
    for (const std::string& name : names) {
        const std::string shown = matchPrefix + name;
        struct stat st;
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // a match that vanished meanwhile is no failure
                logFailure(shown, platform::Win32ErrorFromErrno(errno));
            continue;
        }
        deleteEntry(folderFd, name.c_str(), st, shown, "    Deleting Directory [%s] ...",
            "    Deleting File [%s] ...");
    }
}

void Uninstaller::deleteEntry(int parentFd, const char* name, const struct stat& st, const std::string& shown,
    const char* folderText, const char* fileText)
{
    if (!S_ISDIR(st.st_mode)) {
        LogOn("General", fileText, shown.c_str());
        deletePath(parentFd, name, st, shown);
        return;
    }
    // A folder on another file system or mount is never entered.
    const int fd = openFolderToEmpty(parentFd, name, st);
    if (fd >= 0) {
        deleteMatches(fd, shown, "*", "*", shown + "/");
        close(fd);
    }
    LogOn("General", folderText, shown.c_str());
    deletePath(parentFd, name, st, shown);
}

int Uninstaller::openFolderToEmpty(int parentFd, const char* name, const struct stat& st)
{
    const int fd = openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino || !onOwnMount(fd, "")) {
        close(fd);
        return -1;
    }
    // Removing a folder's entries takes write and search rights on the
    // folder (and read to list it), whatever the entries' own modes: the
    // stand-in for clearing their read-only bits. Through the descriptor, so
    // the change reaches this folder and nothing a link names.
    if ((now.st_mode & S_IRWXU) != S_IRWXU)
        (void)chmod(FdPath(fd).c_str(), (now.st_mode & 07777) | S_IRWXU);
    return fd;
}

bool Uninstaller::isRunningLog(const struct stat& st) const
{
    struct stat log;
    return !m_runningLog.empty() && S_ISREG(st.st_mode) && lstat(m_runningLog.c_str(), &log) == 0 &&
        log.st_dev == st.st_dev && log.st_ino == st.st_ino;
}

void Uninstaller::deletePath(int parentFd, const char* name, const struct stat& st, const std::string& shown)
{
    uint32_t error = 0;
    MountPlace place;
    if (isRunningLog(st))
        error = platform::kErrorSharingViolation; // a file open for writing stays, as on Windows
    else if (placeOf(parentFd, name, place) && !(place == m_rootPlace))
        error = platform::kErrorNotSameDevice;
    else if (unlinkat(parentFd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        error = platform::Win32ErrorFromErrno(errno);
    if (error != 0)
        logFailure(shown, error);
}

bool initUninstallLog(
    const std::string& folder, uint32_t maxBytes, uint32_t mode, uint32_t backups, std::string* logPath)
{
    CLogFile* log = new CLogFile(CoreString(ProgramFileName().c_str()), CoreString(),
        CoreString(kLogDescription), CoreString(folder.c_str()), mode, true, maxBytes, backups);
    if (!log)
        return false;
    log->SetPeriodicTimeLine(true);
    const bool open = log->IsOpen();
    // The uninstall log carries the crash report from here; the default log
    // beside the program lies in the folder the manifest removes, where a
    // file of ours would keep the folder from going (and an entry would
    // delete the report's file under it). It stays only when the uninstall
    // log cannot be opened (another user's plant in the current folder).
    if (open)
        LogLetDefaultFileGo();
    if (logPath)
        *logPath = log->GetPath().Data();
    CLogSink* console = CLogConsoleSink::Get();
    (void)LogAddSink(0, log);
    (void)LogAddSink(0, console);
    for (const char* channel : kChannels) {
        (void)LogAddSink(LogChannelId(channel), log);
        (void)LogAddSink(LogChannelId(channel), console);
    }
    log->Release();
    return open;
}

int RunSweepout(void (*afterSetUp)())
{
    // Before anything copies the arguments: a password or ticket on the
    // command line reaches no log, report, dump or other user's ps.
    (void)platform::BlankOwnSecrets(); // without it the log line still blanks them
    if (!Debug::Initialize("nimra", ELD_CRASH_MAILBOX, kDebugBitsToClear))
        return kExitStopped;
    InstallCrashDialog();
    // The command line as the system would hand it over: an argument that
    // cannot be written in it stops the program like an open quote.
    std::string commandLine;
    if (!platform::OwnCommandLine(commandLine))
        return kExitStopped;
    CDynArray<CoreString> arguments;
    if (!SplitCommandLineA(commandLine.c_str(), arguments))
        return kExitStopped;

    InitGameClock(nullptr);
    char cwd[PATH_MAX];
    std::string logPath;
    (void)initUninstallLog(
        getcwd(cwd, sizeof cwd) ? cwd : ".", kLogMaxBytes, kLogMode, kLogBackups, &logPath);
    std::vector<std::string> shown;
    for (const CoreString& argument : arguments)
        shown.emplace_back(argument.Data());
    std::string joined;
    for (const std::string& argument : platform::BlankSecrets(shown)) {
        if (!joined.empty())
            joined += ' ';
        joined += argument;
    }
    LogOn("General", "Launched with %d args: [%s]", static_cast<int>(arguments.Count()) - 1, joined.c_str());
    if (afterSetUp)
        afterSetUp();

    const std::string programFolder = platform::ProgramFolder();
    const std::string manifest = JoinPath(programFolder, kManifestName);
    if (programFolder.empty() || access(manifest.c_str(), R_OK) != 0) {
        LogOn("Error", "Cannot find [%s]", manifest.c_str());
        return kExitStopped;
    }
    Uninstaller uninstaller(programFolder);
    if (!uninstaller.IsOpen()) {
        LogOn("Error", "Cannot open [%s]", programFolder.c_str());
        return kExitStopped;
    }
    uninstaller.keepRunningLog(logPath);
    std::ifstream in(manifest);
    std::string line;
    while (std::getline(in, line)) {
        // Text mode: a carriage return before the line feed is no part of
        // the entry. A NUL ends the entry, as it would any path.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        uninstaller.processManifestLine(line.substr(0, line.find('\0')));
    }
    return kExitProcessed;
}

} // namespace sweepout

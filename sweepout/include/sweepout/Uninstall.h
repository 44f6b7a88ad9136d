#pragma once
// The uninstall program: reads "uninstall_manifest.txt" beside the program and
// deletes every exact file, exact folder (with its contents) and wildcard
// match it lists, logging each step.
//
// It deletes nothing the manifest does not name. Every name is checked before
// anything is touched: an entry that is absolute, starts with a drive form or
// holds a ".." component, and one whose folder resolves outside the program
// folder, is refused; an entry that names the program folder itself is
// skipped. Deletion then goes through folder descriptors opened one level at
// a time from the program folder down without following links, so a folder
// swapped for a link after the checks cannot send a delete (possibly run as
// root) elsewhere. A symbolic link is a file: it is unlinked, never followed
// or emptied. An entry on another file system or another mount than the
// program folder (a bind mount of a folder from elsewhere, even on the same
// file system) is neither entered nor deleted. Files are never opened (a
// FIFO would block). The manifest itself is never waited on, and where others
// may write the program folder it is read only when it is our own.

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace sweepout {

inline constexpr const char* kManifestName = "uninstall_manifest.txt";
inline constexpr const char* kLogDescription = "Sweepout";
inline constexpr uint32_t kLogMaxBytes = 0xF00000;
inline constexpr uint32_t kLogMode = 4; // append, numbered backups
inline constexpr uint32_t kLogBackups = 1;
// The crash handler's feature bits this program switches off.
inline constexpr uint32_t kDebugBitsToClear = 0x60;

// Exit codes.
inline constexpr int kExitProcessed = 0;
inline constexpr int kExitStopped = 1;

// Deletes manifest entries below one program folder. Not thread-safe.
class Uninstaller {
public:
    // programFolder: canonical (links resolved), as platform::ProgramFolder
    // gives it. Opens the folder at once.
    explicit Uninstaller(const std::string& programFolder);
    ~Uninstaller();
    Uninstaller(const Uninstaller&) = delete;
    Uninstaller& operator=(const Uninstaller&) = delete;

    bool IsOpen() const noexcept { return m_rootFd >= 0; }

    // One manifest entry (its line end already removed).
    void processManifestLine(const std::string& line);
    // The program's running log: an entry that covers it leaves it in place
    // and logs the failure the design's platform gives for a file in use
    // (0x80070020), so the lines after it still reach a file.
    void keepRunningLog(const std::string& path) { m_runningLog = path; }

private:
    enum class FolderResult {
        Open,
        Missing,
        Outside,
        Failed,
    };
    // Opens the folder an entry lies in (the program folder joined with
    // folders) as fd. Missing: it does not exist (fd -1). Outside: its real
    // path leaves the program folder. Failed: error says why.
    FolderResult openEntryFolder(const std::vector<std::string>& folders, int& fd, uint32_t& error);
    // Deletes the entries of the folder open as folderFd whose names match
    // namePattern (one folder, not recursive), emptying matched folders
    // depth first. shownFolder/shownPattern are logged; a match is shown as
    // matchPrefix + its name. folderFd < 0: the folder does not exist.
    void deleteMatches(int folderFd, const std::string& shownFolder, const std::string& shownPattern,
        const std::string& namePattern, const std::string& matchPrefix);
    // Deletes one entry of parentFd (a file, or an emptied folder) whose
    // status st was read without following links; logs a failure.
    void deletePath(int parentFd, const char* name, const struct stat& st, const std::string& shown);
    // Opens a sub-folder for emptying, giving it owner read, write and search.
    // -1 when it cannot be opened or is no longer the folder st describes.
    int openFolderToEmpty(int parentFd, const char* name, const struct stat& st);
    // Empties and removes a folder entry, or deletes a file entry.
    void deleteEntry(int parentFd, const char* name, const struct stat& st, const std::string& shown,
        const char* folderText, const char* fileText);
    void logFailure(const std::string& shown, uint32_t win32Error);

    // The file system and the mount an entry lies on.
    struct MountPlace {
        uint32_t deviceMajor = 0;
        uint32_t deviceMinor = 0;
        uint64_t mountId = 0; // 0: the system names none
        bool operator==(const MountPlace&) const = default;
    };
    // The place of the entry name of dirFd ("" for dirFd itself), read
    // without following a link. False when it cannot be read.
    [[nodiscard]] static bool placeOf(int dirFd, const char* name, MountPlace& place);
    // Whether that entry lies on the program folder's own mount.
    bool onOwnMount(int dirFd, const char* name) const;

    // Whether the entry st describes is the running log.
    bool isRunningLog(const struct stat& st) const;

    std::string m_folder;
    std::string m_runningLog;
    int m_rootFd = -1;
    MountPlace m_rootPlace;
};

// Sets up the program's log "<folder>/<program base name>.log" and attaches
// it, with the console sink, to the default channel and to "Verbose",
// "General", "Warning" and "Error". logPath, when given, receives the log
// file's full path.
[[nodiscard]] bool initUninstallLog(const std::string& folder, uint32_t maxBytes, uint32_t mode,
    uint32_t backups, std::string* logPath = nullptr);

// The file name of the running program.
std::string ProgramFileName();

// The whole program: the secrets on its command line blanked in its own
// argument memory (platform::BlankOwnSecrets), crash handler (with the crash
// dialog), command line, log (secrets shown as "********"), manifest. Returns the exit code. afterSetUp, when
// given, runs once the log is set up (a test program's crash trigger).
int RunSweepout(void (*afterSetUp)() = nullptr);

} // namespace sweepout

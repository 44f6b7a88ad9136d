#pragma once
// The self-patcher's progress record: which command it serves, whether that
// command has completed, what the run is about to do with each name, and
// which installed files a self-patch of this installation put there or
// deleted. Each installation has one, in the installation folder, whatever
// patch folder its commands come from (platform/SelfPatch.h says where and
// why), so that
//  - a run started again with the same command after a kill can tell a file
//    the killed run already moved in from a file the patch deletes (without
//    it, a name whose patch copy is gone reads as a deletion, and the second
//    run would replace the backup, the only old copy, by the new file and
//    then delete the installed one);
//  - a command that has completed, run again, changes nothing (its patch
//    copies are gone, so every name would read as a deletion);
//  - any later command for the installation, from either patch folder,
//    whatever ran before it or beside it, can tell a file a self-patch
//    installed from an old one: a self-patcher never deletes such a file, nor
//    installs over it from a patch copy that is gone, and where it installs
//    over one, or installs a name a self-patch deleted, backup/ keeps the
//    version from before the first self-patch. A copy made across file
//    systems has its own device and inode, and a coarser file system may
//    have cut its time, so the record keeps the installed file's own numbers
//    too, and knows them before the copy takes the installed name.
//
// This header is the record's interface: the self-patcher writes the record,
// the patch client reads it before it removes it.
// A record written for another command decides none of this command's steps;
// its installed files are kept (a running record's planned installs count as
// installed where the installed file is the moved-in patch copy), and each
// command adds its own, until the patch client, having looked at the
// installation after they were written, prepares the next self-patch and
// removes the record.
//
// The record is written before the first move of a run and again whenever a
// name's step changes (a copy across file systems, once made, before it takes
// the installed name), each time whole through a temporary file that is
// flushed to disk and renamed over the record (the folder flushed too, where
// it can be read), so a crash or a power cut leaves the old or the new
// record, never a torn one. Both files are made 0644 (platform/SelfPatch.h).
// A run that completes leaves its command with the state "done" and the
// installed and removed files. A run that put every file back leaves the
// record as it found it (none when there was none): it changed nothing.
//
// Text format (UTF-8, every line ends in '\n'):
//
//     renewer progress 6
//     command <the command, escaped>
//     state running|done
//     install <the patch copy's five numbers> <the new file's five numbers> <name>
//     delete <name>
//     installed <the patch copy's five numbers> <the installed file's five numbers> <name>
//     removed <name>
//
// The command is the parent id ("0x%08x"), the three folders and the count
// and names, each folder and name in double quotes, separated by blanks, as
// the command line gives them (an argument cannot hold a quote), with every
// byte below 0x20, 0x7F and '%' written as '%' and two upper-case hexadecimal
// digits; it never holds the post command, whose arguments may carry a
// password. "install": this command's patch copy of <name> was about to be
// installed; the first five numbers identify the patch copy (device, inode,
// size, modification time in seconds and nanoseconds; a hard link or a rename
// carries them over to the installed file), the last five the file that is
// to take the name: the patch copy's own where it is linked in, a copy's
// across file systems once the copy is made. "delete": <name> had no patch copy,
// so the installed file was about to be deleted. A "done" record has no
// steps. "installed": a self-patch of this installation put the file at
// <name> there, from the patch copy with the first five numbers; the last
// five are the installed file's (the same when it was moved in, the copy's
// own when it was copied in across file systems, taken right after the copy
// and before the patch copy was removed). "removed": a self-patch of this
// installation deleted the file at <name> (its old version went to backup/);
// a name is installed or removed, never both. Numbers are decimal without
// sign or leading zeros (the seconds may carry a '-'). Names are safe
// relative paths (IsSafeRelativePathA) with '/' as the only separator, the
// steps in ascending byte order, then the installed files and then the
// removed ones, each in ascending byte order, so each stands once in each
// part and a record has one spelling. Anything else makes the whole record
// unreadable.
//
// Format 5 is format 6 with five numbers in "install" (the new file is the
// patch copy), format 4 is format 5 without removed files. Formats 2 and 3 are read too,
// into the same form: their steps are those above, a "copied" line (format 3) is an
// installed file copied in, which in a running record is also that name's
// planned install, and a '\' in their names reads as '/' (where two names
// then meet, an install wins over a deletion). Format 1 and every other text
// are unreadable, never read as no record.
//
// One thread; the caller keeps one object per installation and run.

#include "platform/Types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

// Which file a patch copy is: its device and inode, which a rename keeps,
// and its size and modification time, which a copy keeps as well.
struct RenewerFileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;

    bool operator==(const RenewerFileIdentity&) const = default;
};

// What this command does with a name.
struct RenewerProgressEntry {
    enum class Kind {
        kInstall,
        kDelete,
    };
    Kind kind = Kind::kDelete;
    RenewerFileIdentity identity; // the patch copy (kInstall)
    // The file that takes the name (kInstall): the patch copy itself, or its
    // copy across file systems once that is made.
    RenewerFileIdentity installed;

    bool operator==(const RenewerProgressEntry&) const = default;

    static RenewerProgressEntry Install(const RenewerFileIdentity& patchCopy)
    {
        return RenewerProgressEntry{Kind::kInstall, patchCopy, patchCopy};
    }
    static RenewerProgressEntry Delete() { return RenewerProgressEntry{}; }
};

// A file a self-patch of this installation put at a name.
struct RenewerInstalledFile {
    RenewerFileIdentity patchCopy; // the patch copy it came from
    RenewerFileIdentity installed; // the installed file (the patch copy's numbers when moved in)

    bool operator==(const RenewerInstalledFile&) const = default;
};

using RenewerProgressEntries = std::map<std::string, RenewerProgressEntry>;
using RenewerInstalledFiles = std::map<std::string, RenewerInstalledFile>;
using RenewerRemovedFiles = std::set<std::string>;

// What a record holds. An empty command: no record.
struct RenewerProgress {
    std::string command; // escaped (EscapeProgressCommand)
    bool done = false;
    RenewerProgressEntries entries; // this command's steps; none when done
    RenewerInstalledFiles installed; // of every command since the record was started
    RenewerRemovedFiles removed; // likewise; no name is in both

    bool operator==(const RenewerProgress&) const = default;
};

// The record's key of a name as a command line gives it: '\' becomes '/',
// so "sub\x.dll" and "sub/x.dll" are one installed path.
[[nodiscard]] std::string ProgressRecordKey(std::string_view name);

// The command's text as the record holds it (see the format above).
[[nodiscard]] std::string EscapeProgressCommand(std::string_view command);

// The record's text, in the current format.
[[nodiscard]] std::string FormatProgressRecord(const RenewerProgress& progress);
// What a record's text holds (the current format or an earlier one read as
// above); nullopt when the text is not a record.
[[nodiscard]] std::optional<RenewerProgress> ParseProgressRecord(std::string_view text);
// Whether the text is in the current format (which FormatProgressRecord
// writes back byte for byte).
[[nodiscard]] bool IsCurrentProgressFormat(std::string_view text) noexcept;

// The identity of a file as lstat reports it.
[[nodiscard]] RenewerFileIdentity IdentityOf(const struct stat& st) noexcept;

// Reads the text of the record in the installation folder open as `folder`
// (platform::OpenSelfPatchFolder), never through a link and without waiting
// on a FIFO, at most kMaxRecordBytes.
enum class RecordText {
    kMissing, // no file at the name
    kRead, // text holds the bytes
    kUnreadable, // problem says why
};
[[nodiscard]] RecordText ReadProgressRecordText(int folder, std::string& text, std::string& problem);

class RenewerProgressRecord {
public:
    // A record larger than this is not one this program wrote.
    static constexpr uint64_t kMaxRecordBytes = 16u << 20;

    // The record in the installation folder open as `folder`, which the
    // caller keeps open while this object lives; `path` is how messages
    // name it.
    RenewerProgressRecord(int folder, std::string path);

    const std::string& Path() const noexcept { return m_path; }

    // Reads the record an earlier run left; a missing one gives no record.
    // False, with no record and the reason in problem, for a record that
    // cannot be read, is too large, is a link or is not in a format above.
    [[nodiscard]] bool Load(std::string& problem);

    // The command of the record (empty: none) and whether it completed.
    const std::string& Command() const noexcept { return m_progress.command; }
    bool IsDone() const noexcept { return m_progress.done; }
    // Takes the record over for this run's command: running, no steps, the
    // installed files kept.
    void Begin(const std::string& escapedCommand);
    // The run's command completed: state "done", the steps dropped.
    void MarkDone();
    // No record at all (Save removes the file).
    void Clear();
    // Back to what the last Load found (no record when there was none).
    void RestoreLoaded();

    // This command's steps.
    const RenewerProgressEntries& Entries() const noexcept { return m_progress.entries; }
    const RenewerProgressEntry* Find(const std::string& key) const;
    // Sets an entry in memory; Save writes the change.
    void Set(const std::string& key, const RenewerProgressEntry& entry);

    // The installed files of every command.
    const RenewerInstalledFiles& Installed() const noexcept { return m_progress.installed; }
    const RenewerInstalledFile* FindInstalled(const std::string& key) const;
    void SetInstalled(const std::string& key, const RenewerInstalledFile& file);
    // The name's file was deleted by a self-patch: removed, no longer installed.
    void SetRemoved(const std::string& key);
    bool IsRemoved(const std::string& key) const { return m_progress.removed.count(key) > 0; }
    const RenewerRemovedFiles& Removed() const noexcept { return m_progress.removed; }
    void ReplaceRemoved(RenewerRemovedFiles removed);
    // The installed files become these; a name among them is no longer a
    // removed one (a record holds each name once).
    void ReplaceInstalled(RenewerInstalledFiles installed);

    bool IsSaved() const noexcept { return m_saved; }

    // Writes the record when it changed since the last Save or Load (without
    // a command, removes the file instead). S_OK, or the failing step's
    // result; the record on disk is then the old or the new one.
    [[nodiscard]] HRESULT Save();

private:
    void Change(RenewerProgress progress);

    int m_folder;
    std::string m_path;
    RenewerProgress m_progress;
    RenewerProgress m_loaded;
    bool m_saved = true;
};

#pragma once
// The self-patcher's progress record: which command it serves, whether that
// command has completed, what the run is about to do with each name, and which
// installed files are copies of which patch copies. It lies beside the patch
// folder (platform::SelfPatchRecordPath), so that
//  - a run started again with the same command after a kill can tell a file
//    the killed run already moved in from a file the patch deletes (without
//    it, a name whose patch copy is gone reads as a deletion, and the second
//    run would replace the backup, the only old copy, by the new file and
//    then delete the installed one);
//  - a command that has completed, run again, changes nothing (its patch
//    copies are gone, so every name would read as a deletion);
//  - a later run can tell that a patch copy it planned to install was
//    installed by a copy across file systems (the copy has its own device and
//    inode, and a coarser file system may have cut its time).
// A record written for another command decides nothing for this one; only
// its "copied" entries are taken as facts.
//
// The record is written before the first move of a run and again whenever a
// name's entry changes, each time whole through a temporary file that is
// flushed to disk and renamed over the record (the folder flushed too), so a
// crash or a power cut leaves the old or the new record, never a torn one.
// A run that completes leaves its command with the state "done" and its
// "copied" entries; the patch client removes that when it prepares the next
// self-patch. A run that put every file back removes the record.
//
// Text format (UTF-8, every line ends in '\n', names as on the command line):
//
//     renewer progress 3
//     command <the command, escaped>
//     state running|done
//     install <device> <inode> <size> <mtime seconds> <mtime nanoseconds> <name>
//     delete <name>
//     copied <the patch copy's five numbers> <the installed copy's five numbers> <name>
//
// The command is the parent id ("0x%08x"), the three folders and the count
// and names, each folder and name in double quotes, separated by blanks, as
// the command line gives them (an argument cannot hold a quote), with every
// byte below 0x20, 0x7F and '%' written as '%' and two upper-case hexadecimal
// digits; it never holds the post command, whose arguments may carry a
// password. "install": the patch copy of <name> was about to be moved in; the
// numbers identify the patch copy (a rename carries its device and inode over
// to the installed file). "delete": <name> had no patch copy, so the
// installed file was about to be deleted. "copied": the patch copy (the first
// five numbers) was copied in across file systems, and the installed file is
// that copy (the last five, taken right after the copy, before the patch copy
// was removed). A "done" record holds only "copied" entries. Numbers are
// decimal without sign or leading zeros (the seconds may carry a '-'); names
// are safe relative paths (IsSafeRelativePathA) in ascending byte order, so
// each stands once and a record has one spelling. Anything else makes the
// whole record unreadable.
//
// One thread; the caller keeps one object per patch folder and run.

#include "platform/Types.h"

#include <cstdint>
#include <map>
#include <optional>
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

struct RenewerProgressEntry {
    enum class Kind {
        kInstall,
        kDelete,
        kCopied,
    };
    Kind kind = Kind::kDelete;
    RenewerFileIdentity identity; // the patch copy (kInstall, kCopied)
    RenewerFileIdentity installed; // the copy made of it (kCopied only)

    bool operator==(const RenewerProgressEntry&) const = default;
};

using RenewerProgressEntries = std::map<std::string, RenewerProgressEntry>;

// What a record holds. An empty command: no record.
struct RenewerProgress {
    std::string command; // escaped (EscapeProgressCommand)
    bool done = false;
    RenewerProgressEntries entries; // only kCopied ones when done

    bool operator==(const RenewerProgress&) const = default;
};

// The command's text as the record holds it (see the format above).
[[nodiscard]] std::string EscapeProgressCommand(std::string_view command);

// The record's text (entries ordered by name).
[[nodiscard]] std::string FormatProgressRecord(const RenewerProgress& progress);
// What a record's text holds; nullopt when the text is not a record in the
// format above.
[[nodiscard]] std::optional<RenewerProgress> ParseProgressRecord(std::string_view text);

// The identity of a file as lstat reports it.
[[nodiscard]] RenewerFileIdentity IdentityOf(const struct stat& st) noexcept;

class RenewerProgressRecord {
public:
    // A record larger than this is not one this program wrote.
    static constexpr uint64_t kMaxRecordBytes = 16u << 20;

    // The record that belongs to the patch folder.
    explicit RenewerProgressRecord(const std::string& patchFolder);

    const std::string& Path() const noexcept { return m_path; }

    // Reads the record an earlier run left; a missing one gives no record.
    // False, with no record and the reason in problem, for a record that
    // cannot be read, is too large, is a link or is not in the format; the
    // next Save replaces it.
    [[nodiscard]] bool Load(std::string& problem);

    // The command of the record (empty: none) and whether it completed.
    const std::string& Command() const noexcept { return m_progress.command; }
    bool IsDone() const noexcept { return m_progress.done; }
    // Starts a record of its own for this run's command: running, no entries.
    void Begin(const std::string& escapedCommand);
    // The run's command completed: state "done", the entries but the
    // "copied" ones dropped.
    void MarkDone();
    // All entries (to read the "copied" ones of another command's record).
    const RenewerProgressEntries& Entries() const noexcept { return m_progress.entries; }
    // No record at all (Save removes the file).
    void Clear();

    const RenewerProgressEntry* Find(const std::string& name) const;
    // Sets or drops an entry in memory; Save writes the change.
    void Set(const std::string& name, const RenewerProgressEntry& entry);
    void Erase(const std::string& name);
    bool IsSaved() const noexcept { return m_saved; }

    // Writes the record when it changed since the last Save or Load (without
    // a command, removes the file instead). S_OK, or the failing step's
    // result; the record on disk is then the old or the new one.
    [[nodiscard]] HRESULT Save();

private:
    void Change(RenewerProgress progress);

    std::string m_path;
    RenewerProgress m_progress;
    bool m_saved = true;
};

#pragma once
// The self-patcher's progress record: what a run is about to do with each
// name, kept on disk beside the patch folder so that a run started again
// after a kill can tell a file the killed run already moved in from a file
// the patch deletes. Without it, a name whose patch copy is gone reads as a
// deletion, and the second run would replace the backup (the only old copy)
// by the new file and then delete the installed one.
//
// The record is written before the first move of a run and again whenever a
// name's entry changes, each time whole through a temporary file that is
// flushed to disk and renamed over the record (the folder flushed too), so a
// crash or a power cut leaves the old or the new record, never a torn one.
// Entries of the names a run settles are dropped at its end; the file goes
// with the last entry.
//
// Text format (UTF-8, every line ends in '\n', names as on the command line):
//
//     renewer progress 1
//     install <size> <mtime seconds> <mtime nanoseconds> <name>
//     delete <name>
//
// "install": the patch copy of <name> was about to be moved in; the numbers
// are the patch copy's size and modification time, which a move (a rename, or
// a copy that keeps the time) carries over to the installed file. "delete":
// <name> had no patch copy, so the installed file was about to be deleted.
// Numbers are decimal without sign or leading zeros (the seconds may carry a
// '-'); names are safe relative paths (IsSafeRelativePathA) in ascending
// byte order, so each stands once and a record has one spelling. Anything
// else makes the whole record unreadable.
//
// One thread; the caller keeps one object per patch folder and run.

#include "platform/Types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// The size and modification time of a file, as a move carries them over.
struct RenewerFileIdentity {
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;

    bool operator==(const RenewerFileIdentity&) const = default;
};

struct RenewerProgressEntry {
    enum class Kind {
        kInstall,
        kDelete
    };
    Kind kind = Kind::kDelete;
    RenewerFileIdentity identity; // kInstall only

    bool operator==(const RenewerProgressEntry&) const = default;
};

using RenewerProgressEntries = std::map<std::string, RenewerProgressEntry>;

// The record's text for the entries (ordered by name).
[[nodiscard]] std::string FormatProgressRecord(const RenewerProgressEntries& entries);
// The entries of a record's text; nullopt when the text is not a record in
// the format above.
[[nodiscard]] std::optional<RenewerProgressEntries> ParseProgressRecord(std::string_view text);

// The identity of a file as lstat reports it.
[[nodiscard]] RenewerFileIdentity IdentityOf(const struct stat& st) noexcept;

class RenewerProgressRecord {
public:
    // A record larger than this is not one this program wrote.
    static constexpr uint64_t kMaxRecordBytes = 16u << 20;

    // The record that belongs to the patch folder: "<patch folder>.renewer-progress".
    explicit RenewerProgressRecord(const std::string& patchFolder);

    const std::string& Path() const noexcept { return m_path; }

    // Reads the record an earlier run left; a missing one gives no entries.
    // False, with no entries and the reason in problem, for a record that
    // cannot be read, is too large, is a link or is not in the format; the
    // next Save replaces it.
    [[nodiscard]] bool Load(std::string& problem);

    const RenewerProgressEntry* Find(const std::string& name) const;
    // Sets or drops an entry in memory; Save writes the change.
    void Set(const std::string& name, const RenewerProgressEntry& entry);
    void Erase(const std::string& name);
    bool IsSaved() const noexcept { return m_saved; }

    // Writes the entries when they changed since the last Save or Load (with
    // no entries left, removes the record instead). S_OK, or the failing
    // step's result; the record on disk is then the old or the new one.
    [[nodiscard]] HRESULT Save();

private:
    std::string m_path;
    RenewerProgressEntries m_entries;
    bool m_saved = true;
};

#pragma once
// Replacing and removing a file only by identity, where another process of
// the suite may write the same names at the same moment (a second patch
// client, a self-patcher, each keeping its backup of a file): the patch
// client's apply and the self-patcher's steps both go through these.
//
// A name that holds a file is never simply renamed over or unlinked: the
// new file is put in place by one exchange of names, and the entry that
// comes out is checked and exchanged back when it is not the one decided
// on; an entry to be removed is first set aside under a fresh name, checked
// there, and put back when it is not the one decided on. An entry goes only
// while another copy of it stands (its backup), asked right before it goes,
// so no step removes the last copy of a version. One window stays: between
// that last look and the removal (two system calls) a writer that takes no
// lock can still destroy the other copy.
//
// Every call works on names in folders open as descriptors (never followed
// through a link at the name) and returns 0 or an errno, as the system
// calls do.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace platform {

// A file as a step decides on it: device, inode, size and modification time
// (a file written at a name since may have the inode of one removed before,
// so the two numbers of FileIdentity are not enough).
struct EntryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;
    uint32_t mtimeNanoseconds = 0;

    bool operator==(const EntryIdentity&) const = default;
};

// The identity of an entry as lstat or fstat reports it.
[[nodiscard]] EntryIdentity IdentityOf(const struct stat& st) noexcept;

// Whether the entry at name in folder (never followed) is `identity`.
[[nodiscard]] bool NameHolds(int folder, const char* name, const EntryIdentity& identity);

// Test seams around each exchange, rename and removal of these steps, where
// a test may stop the process and act as another writer.
enum class NameSeam {
    kBeforeExchange,
    kAfterExchange,
    kBeforeRename,
    kAfterRename,
    kBeforeRemove,
    kAfterRemove,
};
using NameSeamHook = void (*)(NameSeam seam);
void SetNameSeamHook(NameSeamHook hook) noexcept;

// How many fresh names are tried before a temporary entry gives up.
inline constexpr int kFreshNameAttempts = 100;

// A fresh hidden name for a temporary entry beside `name` (bounded in
// length): ".<name>.<six random characters>".
[[nodiscard]] std::string FreshNameBeside(const char* name);

// Removes name in folder when it still holds the entry described by `made`
// (the caller made it there, and no other step uses the name). 0, or an
// errno (ESTALE: another entry stands there).
[[nodiscard]] int DropOwn(int folder, const std::string& name, const struct stat& made);

// Links the open file `fd` at `name` in `folder` (never over an entry
// there: EEXIST): the very file opened, whatever its name holds by now.
[[nodiscard]] int LinkOpenFile(int fd, int folder, const char* name);

// The mount a folder lies on: its mount id where the system tells it, else
// its device. Two folders on one mount can exchange and link names.
[[nodiscard]] uint64_t MountOf(int folder);

// Removes the entry at name in folder (a folder only when empty) only when
// it is `identity` (`regularOnly`: and a regular file) and `mayGo` agrees (another copy of it
// stands), asked right before the removal, so what lets it go is what
// stands at that moment. It is set aside first (into `staging`, a folder on
// the same mount only this actor uses the fresh names of; the folder itself
// where the mount differs), so what is checked is what goes; an entry
// someone put at the name since goes back to it, and so does the entry
// itself when it may not go; one that cannot go back (the name was taken
// meanwhile) stays where it was set aside (it is never dropped). 0 when it
// was removed, ENOENT when nothing stood there, ESTALE when another entry
// did or it may not go, or the errno of a removal that failed (the entry
// back at its name).
[[nodiscard]] int RemoveIfItIs(int folder, const char* name, const EntryIdentity& identity, bool regularOnly,
    int staging, const std::function<bool(const struct stat&)>& mayGo = {});

// How TakeName ended.
enum class Took {
    kDone, // the new file has the name; the entry it replaced went (another copy of it stands)
    kStale, // the entry kept is no longer at the name: all is as it was
    kNameTaken, // an entry took the free name: all is as it was
    kOtherAtTemp, // another entry was met and could not be exchanged back: the new
                  // file is in place, the other at temp
    kCopyGone, // the replaced entry's other copy went before the entry could
               // go: both names are back as they were (temp names the new file)
    kKeptAtTemp, // as kCopyGone, but another writer put an entry at the name
                 // meanwhile, which is back there: the replaced entry stays
                 // at temp (its last name); the new file went with the name
    kFailed, // errno in `error`; temp still names the new file
};

// Puts the new file at `temp` in `staging` (`fresh` its identity) at name in
// folder, replacing only the entry that was kept (`kept`; none: the name was
// free). One exchange of the two names, so the entry replaced can be checked
// after and exchanged back when it is another; the kept one then goes from
// the temporary name only while `copyStands` says that another copy of it
// stands (asked right before it goes); otherwise the names are exchanged
// back, so it keeps its name. Where the file system cannot exchange or keep
// a name free (EINVAL), one rename, after the same checks.
[[nodiscard]] Took TakeName(int staging, const std::string& temp, int folder, const char* name,
    const std::optional<EntryIdentity>& kept, const EntryIdentity& fresh,
    const std::function<bool()>& copyStands, int& error);

} // namespace platform

#include "RenewerFolders.h"

#include "corelib/CopyWithBackup.h"
#include "corelib/ErrorText.h"
#include "corelib/FileInfo.h"
#include "platform/Beneath.h"
#include "platform/FdIo.h"
#include "platform/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0777; // as the umask leaves it
// How many fresh names are tried before a temporary entry gives up.
constexpr int kNameAttempts = 100;

RenewerSeamHook g_seamHook = nullptr;

void Seam(RenewerSeam seam)
{
    if (g_seamHook)
        g_seamHook(seam);
}

using Owner = RenewerFolders::Owner;

// Runs `make` (a call that makes an entry: >= 0, or -1 with errno) as
// `owner`, so what it makes is the owner's from the start; where the owner
// may not make it there (EACCES, EPERM), as this process.
template <class Make> int MakeAs(const Owner& owner, Make make)
{
    if (owner.known) {
        int result;
        int error;
        bool retry;
        {
            const platform::OwnerScope scope(owner.uid, owner.gid);
            result = make();
            error = errno;
            retry = result < 0 && scope.Active() && (error == EACCES || error == EPERM);
        }
        if (!retry) {
            errno = error;
            return result;
        }
    }
    return make();
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folders from a root down to a name's folder, each open on its own
// without following a link.
class FolderChain {
public:
    enum class Mode {
        kFind, // ENOENT when a folder is missing
        kMake, // missing folders are made
        kMakeOurs, // as kMake; whatever else stands at a folder's name goes first
    };

    FolderChain() = default;
    ~FolderChain() { Close(); }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // Walks from root (not owned) down the folders of key, a relative path
    // with '/' between its parts; folders it makes are `owner`'s. 0 or
    // errno: ENOENT (kFind), ELOOP for a link, ENOTDIR for anything else
    // that is no folder.
    int Walk(int root, const std::string& key, Mode mode, const Owner& owner = {})
    {
        Close();
        m_root = root;
        size_t start = 0;
        for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', start)) {
            const std::string part = key.substr(start, slash - start);
            start = slash + 1;
            const int error = Enter(part, mode, owner);
            if (error != 0)
                return error;
        }
        m_name = key.substr(start);
        m_complete = true;
        return 0;
    }
    // Whether the last walk reached the name's folder.
    bool Complete() const noexcept { return m_complete; }
    // The name's folder and the name in it.
    int Folder() const noexcept { return m_fds.empty() ? m_root : m_fds.back(); }
    const char* Name() const noexcept { return m_name.c_str(); }
    // Removes the folders of the chain that are empty, deepest first, up to
    // but not including the root; stops at the first that is not.
    void PruneEmpty()
    {
        while (!m_fds.empty()) {
            const int parent = m_fds.size() > 1 ? m_fds[m_fds.size() - 2] : m_root;
            if (unlinkat(parent, m_parts.back().c_str(), AT_REMOVEDIR) != 0)
                return;
            close(m_fds.back());
            m_fds.pop_back();
            m_parts.pop_back();
        }
    }

private:
    int Enter(const std::string& part, Mode mode, const Owner& owner)
    {
        const int parent = Folder();
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int fd = openat(parent, part.c_str(), kFolderFlags);
            if (fd >= 0) {
                m_fds.push_back(fd);
                m_parts.push_back(part);
                return 0;
            }
            int error = errno;
            struct stat st;
            // O_PATH with O_NOFOLLOW opens a link as such, so O_DIRECTORY
            // refuses it as no folder: tell the two apart.
            if (error == ENOTDIR && fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = ELOOP;
            if (mode == Mode::kMakeOurs && (error == ELOOP || error == ENOTDIR)) {
                if (unlinkat(parent, part.c_str(), 0) != 0 && errno != ENOENT)
                    return errno;
                error = ENOENT;
            }
            if (error != ENOENT || mode == Mode::kFind)
                return error;
            if (MakeAs(owner, [&] { return mkdirat(parent, part.c_str(), kFolderMode); }) != 0 &&
                errno != EEXIST)
                return errno;
        }
        return EAGAIN;
    }

    void Close() noexcept
    {
        for (const int fd : m_fds)
            close(fd);
        m_fds.clear();
        m_parts.clear();
        m_root = -1;
        m_complete = false;
    }

    int m_root = -1;
    bool m_complete = false;
    std::vector<int> m_fds;
    std::vector<std::string> m_parts;
    std::string m_name;
};

std::string Join(const std::string& folder, const std::string& key)
{
    return folder.empty() || folder.back() == '/' ? folder + key : folder + "/" + key;
}

std::string Slashed(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// The full path of a folder the command names, as the patch client makes
// its folders' paths full (lexically: "." and ".." parts fall away).
std::string FullPath(const std::string& path)
{
    const CoreWString full = FileInfo(CoreWString::FromCodePage(path.c_str(), kCodePageUtf8)).GetFullPath();
    return std::string(full.ToNarrow(kCodePageUtf8).Data());
}

// A fresh hidden name for a temporary entry beside `name` (bounded in
// length): ".<name>.<six random characters>".
std::string FreshNameBeside(const char* name)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
    std::string fresh = ".";
    fresh.append(std::string(name).substr(0, 200));
    fresh += '.';
    for (int i = 0; i < 6; ++i)
        fresh += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return fresh;
}

HRESULT Failure(int error)
{
    return HResultFromErrno(error);
}

HRESULT TakenResult()
{
    return HResultFromWin32(platform::kErrorSharingViolation);
}

// Whatever stands at name in folder (never followed) goes: a file or a link
// by unlink, a folder only when it is empty. 0 when nothing is left.
int RemoveEntry(int folder, const char* name)
{
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return errno == EEXIST ? ENOTEMPTY : errno;
    return 0;
}

// Removes name in staging when it still holds the entry described by
// `made` (the caller made it there, and no other step uses the name): the
// leftover of a copy or an exchange. 0, or an errno (ESTALE: another entry).
int DropOwn(int staging, const std::string& name, const struct stat& made)
{
    struct stat st;
    if (fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!SameFile(st, made))
        return ESTALE;
    return unlinkat(staging, name.c_str(), 0) == 0 ? 0 : errno;
}

// Links the open file `fd` at `name` in `folder` (never over an entry there:
// EEXIST). 0 or errno.
int LinkOpenFile(int fd, int folder, const char* name)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Makes a copy of the open regular file `from` (described by st) in
// toFolder: its bytes, mode bits and times, flushed to disk, as `owner`'s.
// It is written unnamed (O_TMPFILE) and named only once complete and
// `ready` (when given) accepted its identity: at `finalName` when given
// (never over an entry: EEXIST), else at a fresh name beside `name`, which
// `temp` then holds. Where the file system makes no unnamed file, it is
// written at a fresh name; and where it can neither link nor rename without
// replacing (exFAT), a copy for `finalName` is written at that name itself,
// made exclusively. 0 or errno (ECANCELED: `ready` refused); nothing is left
// on a failure.
int CopyFileIn(int from, const struct stat& st, int toFolder, const char* name, const Owner& owner,
    std::string& temp, const char* finalName = nullptr,
    const std::function<bool(const struct stat&)>& ready = {})
{
    temp.clear();
    platform::UniqueFd out(
        MakeAs(owner, [&] { return openat(toFolder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    const bool unnamed = out.Get() >= 0;
    std::string written; // the name the fallback writes at
    platform::FreeNameWay way = platform::FreeNameWay::kRename;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        const auto open = [&](const std::string& at) {
            return MakeAs(owner, [&] {
                return openat(
                    toFolder, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            });
        };
        for (int attempt = 0; attempt < kNameAttempts && out.Get() < 0; ++attempt) {
            written = FreshNameBeside(name);
            out.Reset(open(written));
            if (out.Get() < 0 && errno != EEXIST)
                return errno;
        }
        if (out.Get() < 0)
            return EEXIST;
        if (finalName) {
            way = platform::ProbeFreeNameWay(toFolder, written);
            if (way == platform::FreeNameWay::kInPlace) {
                struct stat probe;
                if (fstat(out.Get(), &probe) == 0)
                    (void)DropOwn(toFolder, written, probe); // the probe's empty file
                written = finalName;
                out.Reset(open(written));
                if (out.Get() < 0)
                    return errno;
            }
        }
    }
    const bool inPlace = !unnamed && finalName && way == platform::FreeNameWay::kInPlace;
    int error = lseek(from, 0, SEEK_SET) == 0 ? 0 : errno;
    if (error == 0)
        error = platform::CopyFileContents(from, out.Get(), static_cast<uint64_t>(st.st_size));
    if (error == 0 && fchmod(out.Get(), st.st_mode & 07777) != 0)
        error = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (error == 0 && futimens(out.Get(), times) != 0)
        error = errno;
    // On disk before it takes a name, so a power cut leaves no empty file there.
    if (error == 0 && fsync(out.Get()) != 0)
        error = errno;
    struct stat made;
    const bool known = fstat(out.Get(), &made) == 0;
    if (error == 0 && !known)
        error = errno;
    if (error == 0 && ready && !ready(made))
        error = ECANCELED;
    if (error == 0) {
        if (finalName) {
            error = unnamed ? LinkOpenFile(out.Get(), toFolder, finalName)
                : inPlace   ? 0
                            : platform::TakeFreeName(toFolder, written, finalName, way);
            if (error == 0)
                temp = finalName;
        } else if (unnamed) {
            error = EEXIST;
            for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
                temp = FreshNameBeside(name);
                error = LinkOpenFile(out.Get(), toFolder, temp.c_str());
            }
            if (error != 0)
                temp.clear();
        } else {
            temp = written;
        }
    }
    const int closed = out.Close();
    if (error == 0)
        error = closed;
    if (error != 0) {
        // What this call made goes: by its identity, where it has a name.
        const std::string& named = unnamed ? temp : (temp.empty() ? written : temp);
        if (known && !named.empty())
            (void)DropOwn(toFolder, named, made);
        temp.clear();
    }
    return error;
}

// A second name for what stands at name in fromFolder, at name in toFolder,
// never over an entry there (EEXIST), as `owner`'s where it is made anew: a
// hard link, or, where none can be made (another file system, a file this
// user may not link), a copy (a link as a new link with its target).
// `expected`, when given, is what must stand at the name (ESTALE
// otherwise). 0 or errno.
int LinkOrCopy(int fromFolder, const char* name, int toFolder, const Owner& owner,
    const std::optional<RenewerFileIdentity>& expected = std::nullopt)
{
    struct stat st;
    if (fstatat(fromFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (expected && !(IdentityOf(st) == *expected))
        return ESTALE;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        if (linkat(fromFolder, name, toFolder, name, 0) == 0)
            return 0;
        if (errno == EEXIST || errno == ENOENT || !S_ISLNK(st.st_mode))
            return errno;
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlinkat(fromFolder, name, target.data(), target.size());
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) >= target.size())
            return EAGAIN; // the link changed meanwhile
        target.resize(static_cast<size_t>(n));
        return MakeAs(owner, [&] { return symlinkat(target.c_str(), toFolder, name); }) == 0 ? 0 : errno;
    }
    // The very file looked at, whatever its name holds by now.
    platform::UniqueFd in(openat(fromFolder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (in.Get() < 0 || fstat(in.Get(), &opened) != 0)
        return errno;
    if (!SameFile(opened, st))
        return ESTALE;
    const int linked = LinkOpenFile(in.Get(), toFolder, name);
    if (linked == 0 || linked == EEXIST || linked == ENOENT)
        return linked;
    std::string temp;
    return CopyFileIn(in.Get(), opened, toFolder, name, owner, temp, name);
}

// Removes the entry at name in folder only when it is `identity` (all five
// numbers: a file written at the name since may have the inode of one
// removed before; `regularOnly`: and a regular file) and `mayGo` agrees
// (another copy of it stands), asked right before the removal, so what lets
// it go is what stands at that moment. It is set aside first (into
// `staging`, the work folder where it shares the mount), so what is checked
// is what goes; an entry someone put at the name since goes back to it, and
// so does the entry itself when it may not go; one that cannot go back (the
// name was taken meanwhile) stays where it was set aside (it is never
// dropped). 0 when it was removed, ENOENT when nothing stood there, ESTALE
// when another entry did or it may not go (or an errno).
int RemoveIfItIs(int folder, const char* name, const RenewerFileIdentity& identity, bool regularOnly,
    int staging, const std::function<bool(const struct stat&)>& mayGo = {})
{
    const auto isIt = [&](const struct stat& st) {
        return (!regularOnly || S_ISREG(st.st_mode)) && IdentityOf(st) == identity;
    };
    std::string aside;
    bool moved = false;
    int error = 0;
    for (int attempt = 0; attempt < kNameAttempts && !moved; ++attempt) {
        aside = FreshNameBeside(name);
        Seam(RenewerSeam::kBeforeRename);
        moved = renameat2(folder, name, staging, aside.c_str(), RENAME_NOREPLACE) == 0;
        error = moved ? 0 : errno;
        Seam(RenewerSeam::kAfterRename);
        if (!moved && error == EXDEV && staging != folder) {
            staging = folder;
            error = EEXIST; // tried again beside the name
        }
        if (!moved && error != EEXIST)
            break;
    }
    struct stat st;
    if (!moved) {
        // Without RENAME_NOREPLACE (EINVAL) the check and the removal are two
        // steps on the name.
        if (error != EINVAL)
            return error;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        Seam(RenewerSeam::kBeforeRemove);
        if (!isIt(st) || (mayGo && !mayGo(st)))
            return ESTALE;
        const int removed = unlinkat(folder, name, 0) == 0 ? 0 : errno;
        Seam(RenewerSeam::kAfterRemove);
        return removed;
    }
    if (fstatat(staging, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isIt(st)) {
        Seam(RenewerSeam::kBeforeRemove);
        if (!mayGo || mayGo(st)) {
            const int removed = unlinkat(staging, aside.c_str(), 0) == 0 ? 0 : errno;
            Seam(RenewerSeam::kAfterRemove);
            return removed;
        }
    }
    // Not the file decided on, or its other copy went: back to its name,
    // never over another; where another took the name meanwhile it stays
    // aside, never dropped.
    (void)renameat2(staging, aside.c_str(), folder, name, RENAME_NOREPLACE);
    return ESTALE;
}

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
Took TakeName(int staging, const std::string& temp, int folder, const char* name,
    const std::optional<RenewerFileIdentity>& kept, const RenewerFileIdentity& fresh,
    const std::function<bool()>& copyStands, int& error)
{
    error = 0;
    const auto failed = [&error](int e) {
        error = e;
        return Took::kFailed;
    };
    const auto holds = [](int at, const char* entry, const RenewerFileIdentity& identity) {
        struct stat st;
        return fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == identity;
    };
    if (!kept) {
        Seam(RenewerSeam::kBeforeRename);
        const int renamed = renameat2(staging, temp.c_str(), folder, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        Seam(RenewerSeam::kAfterRename);
        if (renamed == EEXIST)
            return Took::kNameTaken;
        if (renamed != EINVAL)
            return renamed == 0 ? Took::kDone : failed(renamed);
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return Took::kNameTaken;
        return renameat(staging, temp.c_str(), folder, name) == 0 ? Took::kDone : failed(errno);
    }
    Seam(RenewerSeam::kBeforeExchange);
    const int exchanged = renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
    Seam(RenewerSeam::kAfterExchange);
    if (exchanged == ENOENT)
        return Took::kStale; // the kept entry is gone from its name
    if (exchanged == EINVAL) {
        if (!holds(folder, name, *kept))
            return Took::kStale;
        // The rename drops the kept entry's name: only while its copy stands.
        Seam(RenewerSeam::kBeforeRemove);
        if (!copyStands())
            return Took::kCopyGone;
        const int renamed = renameat(staging, temp.c_str(), folder, name) == 0 ? 0 : errno;
        Seam(RenewerSeam::kAfterRemove);
        return renamed == 0 ? Took::kDone : failed(renamed);
    }
    if (exchanged != 0)
        return failed(exchanged);
    if (holds(staging, temp.c_str(), *kept)) {
        // Its copy stands (a second name in the save folder, or a copy
        // there), checked right before: the temporary name goes.
        Seam(RenewerSeam::kBeforeRemove);
        if (copyStands()) {
            // Should it stay (a failed unlink), it is a second copy the
            // next run removes.
            (void)unlinkat(staging, temp.c_str(), 0);
            Seam(RenewerSeam::kAfterRemove);
            return Took::kDone;
        }
        // Its copy went: the kept entry returns to its name, which it is
        // not to lose while it is the last copy of its version.
    }
    // Another entry, or a kept one whose copy went: both names back as they
    // were.
    const bool copyGone = holds(staging, temp.c_str(), *kept);
    Seam(RenewerSeam::kBeforeExchange);
    const int back = renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
    Seam(RenewerSeam::kAfterExchange);
    if (back != 0)
        return copyGone ? Took::kKeptAtTemp : Took::kOtherAtTemp;
    if (!copyGone)
        return Took::kStale;
    if (holds(staging, temp.c_str(), fresh))
        return Took::kCopyGone;
    // Another writer put an entry at the name between the two exchanges:
    // it goes back there, and the kept entry stays at the temporary name.
    Seam(RenewerSeam::kBeforeExchange);
    (void)renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE);
    Seam(RenewerSeam::kAfterExchange);
    return Took::kKeptAtTemp;
}

// Removes name in folder and everything in it, never following a link;
// the paths of `keep` (relative to the folder removed) and the folders
// holding them stay. `path` is name's own relative path.
void RemoveTree(int folder, const char* name, const std::set<std::string>& keep, const std::string& path)
{
    if (keep.count(path) > 0)
        return;
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* dir = fdopendir(fd)) {
                std::vector<std::string> entries;
                while (const dirent* entry = readdir(dir)) {
                    const std::string entryName = entry->d_name;
                    if (entryName != "." && entryName != "..")
                        entries.push_back(entryName);
                }
                for (const std::string& entry : entries)
                    RemoveTree(dirfd(dir), entry.c_str(), keep, path.empty() ? entry : path + "/" + entry);
                closedir(dir);
            } else {
                close(fd);
            }
        }
    }
    (void)unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0); // tidying; a folder kept stays
}

// The names in a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> NamesIn(int folder)
{
    std::vector<std::string> names;
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Whether two open files hold the same bytes (read from where each stands).
bool SameBytes(int left, int right)
{
    static constexpr size_t kChunk = 64 * 1024;
    std::string a(kChunk, '\0');
    std::string b(kChunk, '\0');
    const auto fill = [](int fd, std::string& buffer) -> ssize_t {
        size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            filled += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(filled);
    };
    for (;;) {
        const ssize_t n = fill(left, a);
        const ssize_t m = fill(right, b);
        if (n < 0 || n != m || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0)
            return false;
        if (static_cast<size_t>(n) < kChunk)
            return true;
    }
}

// The mount a folder lies on: its mount id where the system tells it, else
// its device.
uint64_t MountOf(int folder)
{
    struct statx stx { };
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0)
        return stx.stx_mnt_id;
    struct stat st;
    return fstat(folder, &st) == 0 ? static_cast<uint64_t>(st.st_dev) | (uint64_t{1} << 63) : 0;
}

} // namespace

void SetRenewerSeamHook(RenewerSeamHook hook) noexcept
{
    g_seamHook = hook;
}

RenewerFolders::RenewerFolders(
    std::string patch, std::string application, std::string backup, int installation)
    : m_patch(Slashed(std::move(patch))),
      m_application(Slashed(std::move(application))),
      m_backup(Slashed(std::move(backup)))
{
    // Compared as the patch client compares them: full, lexically.
    m_fullPaths[static_cast<int>(Which::kPatch)] = FullPath(m_patch);
    m_fullPaths[static_cast<int>(Which::kApplication)] = FullPath(m_application);
    m_fullPaths[static_cast<int>(Which::kBackup)] = FullPath(m_backup);
    if (installation >= 0) {
        m_roots[static_cast<int>(Which::kApplication)] = fcntl(installation, F_DUPFD_CLOEXEC, 0);
        m_inside[static_cast<int>(Which::kApplication)] = true;
    }
}

RenewerFolders::~RenewerFolders()
{
    for (const int fd : m_roots) {
        if (fd >= 0)
            close(fd);
    }
}

std::string RenewerFolders::PatchPath(const std::string& key) const
{
    return Join(m_patch, key);
}

std::string RenewerFolders::InstalledPath(const std::string& key) const
{
    return Join(m_application, key);
}

std::string RenewerFolders::KeepFolder() const
{
    return Join(m_patch, kKeepFolderName);
}

std::string RenewerFolders::SavePath(const std::string& key, Save save) const
{
    return Join(save == Save::kKeep ? KeepFolder() : m_backup, key);
}

RenewerFolders::Owner RenewerFolders::OwnerOf(Which which)
{
    int error = 0;
    Which root = which;
    if (which == Which::kWork)
        root = Which::kApplication;
    if (which == Which::kKeep)
        root = Which::kPatch;
    if (m_inside[static_cast<int>(root)])
        root = Which::kApplication;
    const int fd = Root(root, false, error);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return {};
    return Owner{st.st_uid, st.st_gid, true};
}

int RenewerFolders::Root(Which which, bool make, int& error)
{
    const int index = static_cast<int>(which);
    int& fd = m_roots[index];
    if (fd >= 0)
        return fd;
    if (which == Which::kKeep || which == Which::kWork) {
        const Which parent = which == Which::kKeep ? Which::kPatch : Which::kApplication;
        const int root = Root(parent, false, error);
        if (root < 0)
            return -1;
        const char* folder = which == Which::kKeep ? kKeepFolderName : kWorkFolderName;
        FolderChain chain;
        error = chain.Walk(root, std::string(folder) + "/x",
            make ? FolderChain::Mode::kMakeOurs : FolderChain::Mode::kFind, OwnerOf(which));
        if (error != 0)
            return -1;
        fd = fcntl(chain.Folder(), F_DUPFD_CLOEXEC, 0);
        error = fd < 0 ? errno : 0;
        return fd;
    }
    if (which == Which::kApplication) {
        // The installation the command names, held and checked as the patch
        // client holds it (platform::OpenInstallationRoot).
        fd = platform::OpenInstallationRoot(m_fullPaths[index], false, 0, O_PATH, m_why[index]);
        error = fd < 0 ? errno : 0;
        m_inside[index] = fd >= 0;
        return fd;
    }
    // A working folder, opened as the patch client opens it
    // (platform::OpenWorkingFolder): below the installation with no link
    // followed, elsewhere as a folder of this user's (in an elevated run,
    // the owner's as theirs); missing ones are made owner-only.
    int appError = 0;
    const int app = Root(Which::kApplication, false, appError);
    if (app < 0) {
        error = appError;
        return -1;
    }
    bool inside = false;
    fd = platform::OpenWorkingFolder(app, m_fullPaths[static_cast<int>(Which::kApplication)],
        m_fullPaths[index], make, 0700, m_why[index], inside);
    error = fd < 0 ? errno : 0;
    m_inside[index] = inside;
    return fd;
}

HRESULT RenewerFolders::OpenRoots(std::string& problem, std::string& folder)
{
    int error = 0;
    for (const Which which : {Which::kApplication, Which::kPatch, Which::kBackup}) {
        const int index = static_cast<int>(which);
        const std::string& path =
            which == Which::kApplication ? m_application : (which == Which::kPatch ? m_patch : m_backup);
        const char* role =
            which == Which::kApplication ? "installation" : (which == Which::kPatch ? "patch" : "backup");
        if (Root(which, false, error) >= 0 || (which != Which::kApplication && error == ENOENT))
            continue;
        // The same refusal as the patch client's, naming the folder.
        folder = path;
        problem = std::string("the ") + role + " folder \"" + path + "\" " +
            (m_why[index].empty() ? std::string("cannot be opened") : m_why[index]);
        return Failure(error);
    }
    return S_OK;
}

bool RenewerFolders::SamePatchFolder(RenewerFolders& other)
{
    int error = 0;
    const int mine = Root(Which::kPatch, false, error);
    const int theirs = other.Root(Which::kPatch, false, error);
    struct stat a;
    struct stat b;
    return mine >= 0 && theirs >= 0 && fstat(mine, &a) == 0 && fstat(theirs, &b) == 0 && SameFile(a, b);
}

int RenewerFolders::StagingFor(int folder)
{
    // The work folder in the installation; for a patch folder on another
    // mount, the keep folder in it (the run's own too, emptied as the run
    // ends and by the next run that completes).
    const uint64_t mount = MountOf(folder);
    for (const Which which : {Which::kWork, Which::kKeep}) {
        int error = 0;
        if (which == Which::kKeep) {
            const int patch = Root(Which::kPatch, false, error);
            if (patch < 0 || MountOf(patch) != mount)
                continue;
        }
        const int staging = Root(which, true, error);
        if (staging >= 0 && MountOf(staging) == mount)
            return staging;
    }
    return folder;
}

int RenewerFolders::Look(Where where, const std::string& key, struct stat& st)
{
    const Which which = where == Where::kPatch ? Which::kPatch
        : where == Where::kInstalled           ? Which::kApplication
                                               : Which::kBackup;
    int error = 0;
    const int root = Root(which, false, error);
    if (root < 0)
        return error;
    FolderChain chain;
    error = chain.Walk(root, key, FolderChain::Mode::kFind);
    if (error != 0)
        return error;
    return fstatat(chain.Folder(), chain.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool RenewerFolders::SameContents(const std::string& key)
{
    platform::UniqueFd files[2];
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        const int root = Root(i == 0 ? Which::kApplication : Which::kPatch, false, error);
        FolderChain chain;
        if (root < 0 || chain.Walk(root, key, FolderChain::Mode::kFind) != 0)
            return false;
        files[i].Reset(openat(chain.Folder(), chain.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (files[i].Get() < 0 || fstat(files[i].Get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
    }
    return SameBytes(files[0].Get(), files[1].Get());
}

bool RenewerFolders::LinkOnTheWay(const std::string& key)
{
    for (const Which which : {Which::kPatch, Which::kApplication, Which::kBackup}) {
        int error = 0;
        const int root = Root(which, false, error);
        if (root < 0) {
            if (error == ELOOP)
                return true;
            continue;
        }
        FolderChain chain;
        if (chain.Walk(root, key, FolderChain::Mode::kFind) == ELOOP)
            return true;
    }
    return false;
}

HRESULT RenewerFolders::SaveInstalled(const std::string& key, Save save, Observer* observer,
    std::optional<RenewerFileIdentity>& made, std::optional<RenewerFileIdentity>* kept)
{
    made.reset();
    if (kept)
        kept->reset();
    const Which saveWhich = save == Save::kKeep ? Which::kKeep : Which::kBackup;
    int error = 0;
    const int saveRoot = Root(saveWhich, true, error);
    if (saveRoot < 0)
        return Failure(error);
    const Owner saveOwner = OwnerOf(saveWhich);
    // Its own keep folder is made as the run needs it; backup/ only once
    // something is kept there.
    const FolderChain::Mode make =
        save == Save::kKeep ? FolderChain::Mode::kMakeOurs : FolderChain::Mode::kMake;
    FolderChain saved;
    error = saved.Walk(saveRoot, key, save == Save::kKeep ? make : FolderChain::Mode::kFind, saveOwner);
    if (error == 0)
        error = RemoveEntry(saved.Folder(), saved.Name());
    else if (error == ENOENT)
        error = 0;
    if (error != 0)
        return Failure(error);
    ReachFileStep(FileStep::kStaleBackupRemoved);

    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    FolderChain app;
    error = app.Walk(appRoot, key, FolderChain::Mode::kFind);
    struct stat st;
    if (error == 0 && fstatat(app.Folder(), app.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    if (error == ENOENT)
        return S_OK; // nothing installed, nothing to keep
    if (error != 0)
        return Failure(error);
    const RenewerFileIdentity installed = IdentityOf(st);
    if (observer)
        observer->OnBackup(InstalledPath(key), SavePath(key, save));
    if (!saved.Complete()) {
        error = saved.Walk(saveRoot, key, make, saveOwner);
        if (error != 0)
            return Failure(error);
    }
    // The very file looked at: another put at the name since is not kept.
    error = LinkOrCopy(app.Folder(), app.Name(), saved.Folder(), saveOwner, installed);
    if (error == ESTALE)
        return TakenResult();
    if (error != 0)
        return Failure(error);
    if (fstatat(saved.Folder(), saved.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        made = IdentityOf(st);
    if (kept)
        *kept = installed;
    ReachFileStep(FileStep::kBackedUp);
    return S_OK;
}

void RenewerFolders::UndoSave(const std::string& key, Save save,
    const std::optional<RenewerFileIdentity>& made, const std::optional<RenewerFileIdentity>& kept)
{
    if (!made)
        return;
    // Only a second copy goes: where the installed name no longer holds the
    // file kept (another writer replaced or removed it), the kept entry is
    // that version's last copy, and stays.
    if (!kept || !Holds(key, kept))
        return;
    int error = 0;
    const int saveRoot = Root(save == Save::kKeep ? Which::kKeep : Which::kBackup, false, error);
    FolderChain saved;
    if (saveRoot >= 0 && saved.Walk(saveRoot, key, FolderChain::Mode::kFind) == 0)
        (void)RemoveIfItIs(saved.Folder(), saved.Name(), *made, false, StagingFor(saved.Folder()),
            [&](const struct stat&) { return Holds(key, kept); }); // the installed file is still in place
}

bool RenewerFolders::SaveHolds(
    const std::string& key, Save save, const std::optional<RenewerFileIdentity>& identity)
{
    if (!identity)
        return false;
    int error = 0;
    const int root = Root(save == Save::kKeep ? Which::kKeep : Which::kBackup, false, error);
    FolderChain chain;
    struct stat st;
    return root >= 0 && chain.Walk(root, key, FolderChain::Mode::kFind) == 0 &&
        fstatat(chain.Folder(), chain.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == *identity;
}

std::string RenewerFolders::AsidePath(int staging, const std::string& key, const std::string& name) const
{
    if (staging == m_roots[static_cast<int>(Which::kWork)])
        return Join(Join(m_application, kWorkFolderName), name);
    if (staging == m_roots[static_cast<int>(Which::kKeep)])
        return Join(KeepFolder(), name);
    const size_t slash = key.rfind('/');
    return InstalledPath(slash == std::string::npos ? name : key.substr(0, slash + 1) + name);
}

bool RenewerFolders::Holds(const std::string& key, const std::optional<RenewerFileIdentity>& identity)
{
    struct stat st;
    const int error = Look(Where::kInstalled, key, st);
    if (!identity)
        return error == ENOENT || error == ENOTDIR;
    return error == 0 && IdentityOf(st) == *identity;
}

HRESULT RenewerFolders::Install(const std::string& key, const RenewerFileIdentity& planned, Save save,
    Observer& observer, Refused& refused, RenewerFileIdentity& installed,
    std::optional<RenewerFileIdentity>& saved)
{
    refused = Refused::kNone;
    m_keptAside.clear();
    std::optional<RenewerFileIdentity> kept;
    HRESULT hr = SaveInstalled(key, save, &observer, saved, &kept);
    if (hr == TakenResult()) {
        refused = Refused::kTaken;
        return hr;
    }
    if (hr == Failure(ELOOP))
        refused = Refused::kLinkOnTheWay;
    if (FAILED(hr))
        return hr;
    // Until the new file takes the name the installed file stays as it is,
    // and an install that stops before takes back what it kept (where that
    // is not the last copy).
    bool done = false;
    struct UndoUnlessDone {
        RenewerFolders& folders;
        const std::string& key;
        Save save;
        const std::optional<RenewerFileIdentity>& saved;
        const std::optional<RenewerFileIdentity>& kept;
        const bool& done;
        ~UndoUnlessDone()
        {
            if (!done)
                folders.UndoSave(key, save, saved, kept);
        }
    } undo{*this, key, save, saved, kept, done};
    const auto refuse = [&refused](Refused why) {
        refused = why;
        switch (why) {
        case Refused::kLink: return E_INVALIDARG;
        case Refused::kLinkOnTheWay: return Failure(ELOOP);
        case Refused::kTaken:
        case Refused::kBackupTaken: return TakenResult();
        default: return HResultFromWin32(platform::kErrorFileNotFound);
        }
    };

    // The patch copy, opened once: what is installed is this file.
    int error = 0;
    const int patchRoot = Root(Which::kPatch, false, error);
    if (patchRoot < 0)
        return error == ENOENT ? refuse(Refused::kGone) : Failure(error);
    FolderChain patch;
    error = patch.Walk(patchRoot, key, FolderChain::Mode::kFind);
    if (error != 0)
        return error == ENOENT ? refuse(Refused::kGone)
            : error == ELOOP   ? refuse(Refused::kLinkOnTheWay)
                               : Failure(error);
    platform::UniqueFd source(
        openat(patch.Folder(), patch.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.Get() < 0)
        return errno == ENOENT ? refuse(Refused::kGone)
            : errno == ELOOP   ? refuse(Refused::kLink)
                               : Failure(errno);
    struct stat st;
    if (fstat(source.Get(), &st) != 0)
        return Failure(errno);
    if (!(IdentityOf(st) == planned))
        return refuse(Refused::kNotPlanned);
    // The planned entry itself, but no file (a folder): it cannot be
    // installed this time.
    if (!S_ISREG(st.st_mode))
        return Failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    observer.OnCopy(PatchPath(key), InstalledPath(key));
    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    FolderChain app;
    error = app.Walk(appRoot, key, FolderChain::Mode::kMake, OwnerOf(Which::kApplication));
    if (error == ELOOP)
        return refuse(Refused::kLinkOnTheWay);
    if (error != 0)
        return Failure(error);
    // The new file gets its temporary name in the work folder (beside the
    // installed name where that lies on another mount).
    const int staging = StagingFor(app.Folder());
    std::string temp;
    bool copied = false;
    struct stat there;
    if (fstat(staging, &there) == 0 && there.st_dev == st.st_dev) {
        // The very file opened and checked, whatever its name holds now.
        error = EEXIST;
        for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
            temp = FreshNameBeside(app.Name());
            error = LinkOpenFile(source.Get(), staging, temp.c_str());
        }
        struct stat now;
        if (error == ENOENT && fstat(source.Get(), &now) == 0 && now.st_nlink == 0)
            return refuse(Refused::kGone); // removed before it could be linked: nothing left to link
        if (error != 0)
            temp.clear();
    }
    HRESULT recorded = S_OK;
    if (temp.empty()) {
        copied = true;
        // Recorded before it has a name, so a kill at any moment leaves no
        // file that the next run cannot tell.
        error = CopyFileIn(source.Get(), st, staging, app.Name(), OwnerOf(Which::kApplication), temp, nullptr,
            [&](const struct stat& made) {
                recorded = observer.OnNewFile(IdentityOf(made));
                return SUCCEEDED(recorded);
            });
        if (error == ECANCELED)
            return recorded;
        if (error != 0)
            return Failure(error);
    }
    struct stat made;
    struct stat after;
    if (fstatat(staging, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || fstat(source.Get(), &after) != 0) {
        error = errno;
        (void)unlinkat(staging, temp.c_str(), 0); // made just now by this step, and not found
        return Failure(error);
    }
    // The install did not happen: the new file goes from its temporary name.
    const auto dropNew = [&] { (void)DropOwn(staging, temp, made); };
    // The new file holds the planned bytes only when the file was not
    // written to meanwhile (a link is that very file).
    if (!(IdentityOf(after) == planned)) {
        dropNew();
        return refuse(Refused::kNotPlanned);
    }
    if (copied)
        ReachFileStep(FileStep::kCopyTempWritten);
    installed = IdentityOf(made);
    if (!copied) {
        hr = observer.OnNewFile(installed);
        if (FAILED(hr)) {
            dropNew();
            return hr;
        }
    }
    // The file replaced goes from its temporary name only while its kept
    // copy stands in the save folder (the hard link or the copy step 2 made).
    const auto keptCopyStands = [&] { return SaveHolds(key, save, saved); };
    switch (TakeName(staging, temp, app.Folder(), app.Name(), kept, installed, keptCopyStands, error)) {
    case Took::kDone: break;
    case Took::kOtherAtTemp:
        // The new file is in place and another writer's file at the
        // temporary name, where it stays: the name was taken all the same.
        done = true;
        return refuse(Refused::kTaken);
    case Took::kStale:
    case Took::kNameTaken:
        // Another entry took the installed name since it was kept: it is no
        // file this step decided to replace, and stays.
        dropNew();
        return refuse(Refused::kTaken);
    case Took::kCopyGone:
        // Another writer replaced or removed the kept copy: the installed
        // file keeps its name, as its version's last copy.
        dropNew();
        return refuse(Refused::kBackupTaken);
    case Took::kKeptAtTemp:
        // The installed file's copy went, and another writer's file took the
        // installed name: the installed file stays at the temporary name.
        done = true;
        m_keptAside = AsidePath(staging, key, temp);
        return refuse(Refused::kTaken);
    case Took::kFailed: dropNew(); return Failure(error);
    }
    done = true;
    ReachFileStep(FileStep::kInstalled);
    // The patch copy leaves only while the installed name holds the new
    // file: should another writer have replaced it, the patch copy is the
    // new version's last copy.
    if (!Holds(key, installed))
        return refuse(Refused::kTaken);
    (void)RemoveIfItIs(patch.Folder(), patch.Name(), planned, true, StagingFor(patch.Folder()),
        [&](const struct stat&) { return Holds(key, installed); }); // tidying
    patch.PruneEmpty();
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

HRESULT RenewerFolders::Delete(
    const std::string& key, Observer& observer, Refused& refused, std::optional<RenewerFileIdentity>& saved)
{
    refused = Refused::kNone;
    m_keptAside.clear();
    std::optional<RenewerFileIdentity> kept;
    HRESULT hr = SaveInstalled(key, Save::kBackup, &observer, saved, &kept);
    if (hr == TakenResult())
        refused = Refused::kTaken;
    else if (hr == Failure(ELOOP))
        refused = Refused::kLinkOnTheWay;
    if (FAILED(hr))
        return hr;
    int error = 0;
    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    FolderChain app;
    error = app.Walk(appRoot, key, FolderChain::Mode::kFind);
    if (error == 0 && kept) {
        // Only the file just kept goes, and only while its kept copy stands
        // (asked right before it goes): one put at the name since is no file
        // this step decided on, and stays; and where the copy went, the file
        // keeps its name as its version's last copy.
        const auto keptCopyStands = [&](const struct stat&) { return SaveHolds(key, Save::kBackup, saved); };
        error =
            RemoveIfItIs(app.Folder(), app.Name(), *kept, false, StagingFor(app.Folder()), keptCopyStands);
        if (error == ESTALE) {
            const bool copyWent = Holds(key, kept);
            UndoSave(key, Save::kBackup, saved, kept);
            refused = copyWent ? Refused::kBackupTaken : Refused::kTaken;
            return TakenResult();
        }
        if (error != 0 && error != ENOENT)
            return Failure(error);
        app.PruneEmpty();
    } else if (error == ELOOP) {
        refused = Refused::kLinkOnTheWay;
        return Failure(error);
    } else if (error != 0 && error != ENOENT) {
        return Failure(error);
    }
    TidyPatchCopy(key, std::nullopt);
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

HRESULT RenewerFolders::PutBack(const std::string& key, bool wasInstall, Save save,
    const std::optional<RenewerFileIdentity>& installed, const std::optional<RenewerFileIdentity>& savedCopy,
    Refused& refused)
{
    refused = Refused::kNone;
    m_keptAside.clear();
    int error = 0;
    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    const Owner appOwner = OwnerOf(Which::kApplication);
    FolderChain app;
    error =
        app.Walk(appRoot, key, wasInstall ? FolderChain::Mode::kFind : FolderChain::Mode::kMake, appOwner);
    struct stat st;
    const bool present = error == 0 && fstatat(app.Folder(), app.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (error != 0 && error != ENOENT)
        return Failure(error);
    const std::optional<RenewerFileIdentity> now =
        present ? std::optional<RenewerFileIdentity>(IdentityOf(st)) : std::nullopt;
    const auto takenResult = [&refused](Refused why = Refused::kTaken) {
        refused = why;
        return TakenResult();
    };
    // The file that stands there must be the one this run installed; a
    // deleted name must still be free.
    if ((wasInstall && installed && now && !(*now == *installed)) || (!wasInstall && now))
        return takenResult();
    // The installed file's name beside the patch copies (its identity).
    std::optional<RenewerFileIdentity> secondName;
    FolderChain patch;
    if (wasInstall && present) {
        // The installed file returns beside the patch folder's other files, so
        // a later run can install it again; never over a file there now.
        const int patchRoot = Root(Which::kPatch, true, error);
        if (patchRoot < 0)
            return Failure(error);
        error = patch.Walk(patchRoot, key, FolderChain::Mode::kMake, OwnerOf(Which::kPatch));
        if (error == 0)
            error = LinkOrCopy(app.Folder(), app.Name(), patch.Folder(), OwnerOf(Which::kPatch), now);
        struct stat there;
        const bool looked = fstatat(patch.Folder(), patch.Name(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (error == EEXIST && looked && SameFile(there, st))
            error = 0; // it is there already
        if (error == ESTALE)
            return takenResult();
        if (error != 0)
            return Failure(error);
        if (looked)
            secondName = IdentityOf(there);
        ReachFileStep(FileStep::kPutBackHalfway);
    }
    // Whether the installed file's name beside the patch copies still holds
    // what was made there (asked right before the installed name lets go of
    // the file).
    const auto secondNameStands = [&] {
        struct stat there;
        return secondName && fstatat(patch.Folder(), patch.Name(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            IdentityOf(there) == *secondName;
    };
    const Which saveWhich = save == Save::kKeep ? Which::kKeep : Which::kBackup;
    const int saveRoot = Root(saveWhich, false, error);
    FolderChain saved;
    if (saveRoot >= 0)
        error = saved.Walk(saveRoot, key, FolderChain::Mode::kFind);
    struct stat keptSt;
    const bool kept = saveRoot >= 0 && error == 0 &&
        fstatat(saved.Folder(), saved.Name(), &keptSt, AT_SYMLINK_NOFOLLOW) == 0;
    // What the step kept there, when it is known: another file put at the
    // kept name since is never installed.
    if ((kept && savedCopy && !(IdentityOf(keptSt) == *savedCopy)) || (!kept && savedCopy))
        return takenResult(Refused::kBackupTaken);
    if (kept) {
        if (!app.Complete()) {
            error = app.Walk(appRoot, key, FolderChain::Mode::kMake, appOwner);
            if (error != 0)
                return Failure(error);
        }
        // The kept file, at a name on the installation's mount: itself where
        // it lies there, else a copy in the work folder.
        int from = saved.Folder();
        std::string fromName = saved.Name();
        const int staging = StagingFor(app.Folder());
        const bool sameMount = MountOf(saved.Folder()) == MountOf(app.Folder());
        struct stat fromSt = keptSt;
        if (!sameMount) {
            platform::UniqueFd in(
                openat(saved.Folder(), saved.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened;
            if (in.Get() < 0 || fstat(in.Get(), &opened) != 0)
                return Failure(errno);
            if (!S_ISREG(opened.st_mode))
                return Failure(EINVAL);
            if (!SameFile(opened, keptSt))
                return takenResult(Refused::kBackupTaken);
            error = CopyFileIn(in.Get(), opened, staging, app.Name(), appOwner, fromName);
            if (error != 0)
                return Failure(error);
            from = staging;
            if (fstatat(from, fromName.c_str(), &fromSt, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
                (void)unlinkat(from, fromName.c_str(), 0); // made just now by this step, and not found
                return Failure(error);
            }
        }
        const auto dropCopy = [&] {
            if (!sameMount)
                (void)DropOwn(from, fromName, fromSt); // the copy did not take the name
        };
        if (now) {
            // One exchange, so only the file this run installed leaves the
            // name, and only while its name beside the patch copies stands.
            switch (TakeName(
                from, fromName, app.Folder(), app.Name(), now, IdentityOf(fromSt), secondNameStands, error)) {
            case Took::kDone: break;
            case Took::kStale:
            case Took::kNameTaken:
            case Took::kCopyGone: dropCopy(); return takenResult();
            case Took::kOtherAtTemp: return takenResult();
            case Took::kKeptAtTemp:
                m_keptAside = sameMount ? SavePath(key, save) : AsidePath(from, key, fromName);
                return takenResult();
            case Took::kFailed: dropCopy(); return Failure(error);
            }
        } else {
            Seam(RenewerSeam::kBeforeRename);
            error = renameat2(from, fromName.c_str(), app.Folder(), app.Name(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
            Seam(RenewerSeam::kAfterRename);
            if (error == EINVAL) {
                struct stat other;
                error = fstatat(app.Folder(), app.Name(), &other, AT_SYMLINK_NOFOLLOW) == 0
                    ? EEXIST
                    : (renameat(from, fromName.c_str(), app.Folder(), app.Name()) == 0 ? 0 : errno);
            }
            if (error == EEXIST) {
                dropCopy();
                return takenResult();
            }
            if (error != 0) {
                dropCopy();
                return Failure(error);
            }
        }
        if (!sameMount) {
            // The kept file is in place as a copy: its original goes, while
            // the installed name holds that copy.
            const RenewerFileIdentity copy = IdentityOf(fromSt);
            (void)RemoveIfItIs(saved.Folder(), saved.Name(), IdentityOf(keptSt), false, saved.Folder(),
                [&](const struct stat&) { return Holds(key, copy); }); // tidying
        }
        return S_OK;
    }
    if (!wasInstall)
        return Failure(ENOENT); // the deleted file was not kept: it cannot come back
    if (present) {
        error = RemoveIfItIs(app.Folder(), app.Name(), *now, false, StagingFor(app.Folder()),
            [&](const struct stat&) { return secondNameStands(); });
        if (error == ESTALE)
            return takenResult();
        if (error != 0 && error != ENOENT)
            return Failure(error);
        app.PruneEmpty();
    }
    return S_OK;
}

bool RenewerFolders::HasKept(const std::string& key)
{
    int error = 0;
    const int keep = Root(Which::kKeep, false, error);
    if (keep < 0)
        return false;
    FolderChain chain;
    struct stat st;
    return chain.Walk(keep, key, FolderChain::Mode::kFind) == 0 &&
        fstatat(chain.Folder(), chain.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void RenewerFolders::TidyPatchCopy(const std::string& key, const std::optional<RenewerFileIdentity>& copy)
{
    int error = 0;
    const int patchRoot = Root(Which::kPatch, false, error);
    if (patchRoot < 0)
        return;
    FolderChain patch;
    if (patch.Walk(patchRoot, key, FolderChain::Mode::kFind) != 0)
        return;
    if (copy)
        (void)RemoveIfItIs(patch.Folder(), patch.Name(), *copy, true, StagingFor(patch.Folder())); // tidying
    patch.PruneEmpty();
}

void RenewerFolders::RemoveKeepFolder(const std::set<std::string>& keys)
{
    int& keep = m_roots[static_cast<int>(Which::kKeep)];
    if (keep >= 0) {
        close(keep);
        keep = -1;
    }
    int error = 0;
    const int patchRoot = Root(Which::kPatch, false, error);
    if (patchRoot >= 0)
        RemoveTree(patchRoot, kKeepFolderName, keys, std::string());
}

bool RenewerFolders::SameBytesElsewhere(
    int folder, const std::string& name, const struct stat& st, const std::set<std::string>& keys)
{
    platform::UniqueFd left(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (left.Get() < 0 || fstat(left.Get(), &opened) != 0 || !SameFile(opened, st) ||
        !S_ISREG(opened.st_mode))
        return false;
    for (const std::string& key : keys) {
        for (const Which which : {Which::kBackup, Which::kKeep, Which::kApplication, Which::kPatch}) {
            int error = 0;
            const int root = Root(which, false, error);
            FolderChain chain;
            struct stat other;
            if (root < 0 || chain.Walk(root, key, FolderChain::Mode::kFind) != 0 ||
                fstatat(chain.Folder(), chain.Name(), &other, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(other.st_mode) || other.st_size != opened.st_size || SameFile(other, opened))
                continue;
            platform::UniqueFd right(
                openat(chain.Folder(), chain.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat reopened;
            if (right.Get() < 0 || fstat(right.Get(), &reopened) != 0 || !SameFile(reopened, other))
                continue;
            if (SameBytes(left.Get(), right.Get()))
                return true;
        }
    }
    return false;
}

void RenewerFolders::ClearLeftovers(Which which, const std::vector<RecordedFile>& recorded,
    const std::set<std::string>& keys, std::vector<std::string>& kept)
{
    kept.clear();
    int error = 0;
    const int folder = Root(which, false, error);
    if (folder < 0)
        return;
    for (const std::string& name : NamesIn(folder)) {
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The keep folder's folders hold kept files, which stay.
            if (which == Which::kWork)
                kept.push_back(name);
            continue;
        }
        const RenewerFileIdentity identity = IdentityOf(st);
        // Another copy of it stands: a second name of the file; for a copy
        // a step recorded, the patch copy it was made from; for a patch
        // copy set aside, the copy of it that took the installed name; or
        // a file with the same bytes at one of the names the record or the
        // command knows. Never the last copy of a version.
        bool another = st.st_nlink > 1;
        for (size_t i = 0; i < recorded.size() && !another && S_ISREG(st.st_mode); ++i) {
            const RecordedFile& file = recorded[i];
            if (file.installed == file.patchCopy)
                continue;
            struct stat there;
            if (identity == file.installed)
                another = Look(Where::kPatch, file.key, there) == 0 && IdentityOf(there) == file.patchCopy;
            else if (identity == file.patchCopy)
                another = Holds(file.key, file.installed);
        }
        if (!another && S_ISREG(st.st_mode))
            another = SameBytesElsewhere(folder, name, st, keys);
        if (another && DropOwn(folder, name, st) == 0)
            continue;
        kept.push_back(name);
    }
}

void RenewerFolders::ClearWorkFolder(const std::vector<RecordedFile>& recorded,
    const std::set<std::string>& keys, std::vector<std::string>& kept)
{
    ClearLeftovers(Which::kWork, recorded, keys, kept);
    if (kept.empty())
        RemoveIfEmpty(Which::kWork);
}

void RenewerFolders::ClearKeepFolder(const std::vector<RecordedFile>& recorded,
    const std::set<std::string>& keys, std::vector<std::string>& kept)
{
    ClearLeftovers(Which::kKeep, recorded, keys, kept);
    RemoveIfEmpty(Which::kKeep);
}

void RenewerFolders::RemoveIfEmpty(Which which)
{
    int& fd = m_roots[static_cast<int>(which)];
    if (fd >= 0)
        close(fd);
    fd = -1;
    int error = 0;
    const int parent = Root(which == Which::kWork ? Which::kApplication : Which::kPatch, false, error);
    if (parent >= 0)
        (void)unlinkat(parent, which == Which::kWork ? kWorkFolderName : kKeepFolderName,
            AT_REMOVEDIR); // empty: gone; else it stays
}

int RenewerFolders::CopyIntoInstallation(Where from, const std::string& name)
{
    int error = 0;
    const int root = Root(from == Where::kPatch ? Which::kPatch : Which::kBackup, false, error);
    if (root < 0)
        return error;
    FolderChain source;
    error = source.Walk(root, name, FolderChain::Mode::kFind);
    if (error != 0)
        return error;
    platform::UniqueFd in(
        openat(source.Folder(), source.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (in.Get() < 0 || fstat(in.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    const int app = Root(Which::kApplication, false, error);
    if (app < 0)
        return error;
    FolderChain target;
    error = target.Walk(app, name, FolderChain::Mode::kFind);
    if (error != 0)
        return error;
    std::string temp;
    return CopyFileIn(
        in.Get(), st, target.Folder(), target.Name(), OwnerOf(Which::kApplication), temp, target.Name());
}

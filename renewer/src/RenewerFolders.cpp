#include "RenewerFolders.h"

#include "corelib/CopyWithBackup.h"
#include "corelib/ErrorText.h"
#include "platform/FdIo.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0777; // as the umask leaves it
// How many fresh names are tried before a temporary entry gives up.
constexpr int kNameAttempts = 100;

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
    // with '/' between its parts. 0 or errno: ENOENT (kFind), ELOOP for a
    // link, ENOTDIR for anything else that is no folder.
    int Walk(int root, const std::string& key, Mode mode)
    {
        Close();
        m_root = root;
        size_t start = 0;
        for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', start)) {
            const std::string part = key.substr(start, slash - start);
            start = slash + 1;
            const int error = Enter(part, mode);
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
    int Enter(const std::string& part, Mode mode)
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
            if (mkdirat(parent, part.c_str(), kFolderMode) != 0 && errno != EEXIST)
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

// Makes `temp` (a fresh name in toFolder) a copy of the regular file open
// as `from` (described by st): its bytes, mode bits and times, flushed to
// disk. 0 or errno; nothing is left on a failure.
int CopyFileIn(int from, const struct stat& st, int toFolder, std::string& temp, const char* name)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temp = FreshNameBeside(name);
        platform::UniqueFd out(
            openat(toFolder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.Get() < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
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
        const int closed = out.Close();
        if (error == 0)
            error = closed;
        if (error != 0)
            (void)unlinkat(toFolder, temp.c_str(), 0); // the copy failed; its file goes
        return error;
    }
    return EEXIST;
}

// Makes `temp` (a fresh name in toFolder) a copy of what stands at name in
// fromFolder, never followed: a link as a new link with its target, a file
// as CopyFileIn copies it. 0 or errno.
int CopyEntryIn(int fromFolder, const char* name, int toFolder, std::string& temp)
{
    struct stat st;
    if (fstatat(fromFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlinkat(fromFolder, name, target.data(), target.size());
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) >= target.size())
            return EAGAIN; // the link changed meanwhile
        target.resize(static_cast<size_t>(n));
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temp = FreshNameBeside(name);
            if (symlinkat(target.c_str(), toFolder, temp.c_str()) == 0)
                return 0;
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    platform::UniqueFd in(openat(fromFolder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.Get() < 0)
        return errno;
    struct stat opened;
    if (fstat(in.Get(), &opened) != 0)
        return errno;
    if (!S_ISREG(opened.st_mode))
        return EINVAL;
    return CopyFileIn(in.Get(), opened, toFolder, temp, name);
}

// A second name for what stands at name in fromFolder, at name in toFolder,
// never over an entry there (EEXIST): a hard link, or, where none can be
// made (another file system, a file this user may not link), a copy that
// takes the name the same way.
int LinkOrCopy(int fromFolder, const char* name, int toFolder)
{
    if (linkat(fromFolder, name, toFolder, name, 0) == 0)
        return 0;
    if (errno == EEXIST || errno == ENOENT || errno == ELOOP)
        return errno;
    std::string temp;
    int error = CopyEntryIn(fromFolder, name, toFolder, temp);
    if (error != 0)
        return error;
    // Within one folder a link never replaces what stands at its name.
    error = linkat(toFolder, temp.c_str(), toFolder, name, 0) == 0 ? 0 : errno;
    (void)unlinkat(toFolder, temp.c_str(), 0); // the name holds the file now, or the step failed
    return error;
}

// Takes what stands at fromFolder/name to toFolder/name, replacing what
// stands there: one rename, or across file systems a copy renamed into place
// and then the original removed. 0 or errno.
int MoveOver(int fromFolder, const char* name, int toFolder)
{
    if (renameat(fromFolder, name, toFolder, name) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    std::string temp;
    int error = CopyEntryIn(fromFolder, name, toFolder, temp);
    if (error != 0)
        return error;
    if (renameat(toFolder, temp.c_str(), toFolder, name) != 0) {
        error = errno;
        (void)unlinkat(toFolder, temp.c_str(), 0); // the copy did not take the name
        return error;
    }
    (void)unlinkat(fromFolder, name, 0); // the file is in place; the original is tidied
    return 0;
}

// Makes `temp` (a fresh name in folder) the patch copy open as source: a hard
// link of that file where it shares the folder's file system and may be
// linked, else a copy (`copied`). ENOENT when the file was removed before it
// could be linked: there is nothing left to link.
int NewFileFrom(
    int source, const struct stat& st, int folder, const char* name, std::string& temp, bool& copied)
{
    copied = false;
    struct stat there;
    if (fstat(folder, &there) == 0 && there.st_dev == st.st_dev) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", source);
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temp = FreshNameBeside(name);
            // The very file opened and checked, whatever its name holds now.
            if (linkat(AT_FDCWD, self, folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno != EEXIST)
                break;
        }
        struct stat now;
        if (errno == ENOENT && fstat(source, &now) == 0 && now.st_nlink == 0)
            return ENOENT;
    }
    copied = true;
    return CopyFileIn(source, st, folder, temp, name);
}

// Removes the entry at name in folder only when it is `identity` (all five
// numbers: a file written at the name since may have the inode of one
// removed before; `regularOnly`: and a regular file). It is renamed aside
// first, so what is checked is what goes, and an entry someone put at the
// name since goes back to it. Should yet another entry have taken the name
// meanwhile, the one set aside is dropped when `dropWhenRetaken` (its name
// was replaced already, as its writer replaced it) and left aside
// otherwise. 0 when it was removed, ENOENT when nothing stood there, ESTALE
// when another entry did (or an errno).
int RemoveIfItIs(
    int folder, const char* name, const RenewerFileIdentity& identity, bool regularOnly, bool dropWhenRetaken)
{
    const auto matches = [&](const struct stat& st) {
        return (!regularOnly || S_ISREG(st.st_mode)) && IdentityOf(st) == identity;
    };
    std::string aside;
    bool moved = false;
    for (int attempt = 0; attempt < kNameAttempts && !moved; ++attempt) {
        aside = FreshNameBeside(name);
        if (renameat2(folder, name, folder, aside.c_str(), RENAME_NOREPLACE) == 0)
            moved = true;
        else if (errno != EEXIST)
            break;
    }
    struct stat st;
    if (!moved) {
        // Without RENAME_NOREPLACE (EINVAL) the check and the removal are two
        // steps on the name.
        if (errno != EINVAL)
            return errno;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (!matches(st))
            return ESTALE;
        return unlinkat(folder, name, 0) == 0 ? 0 : errno;
    }
    if (fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && matches(st))
        return unlinkat(folder, aside.c_str(), 0) == 0 ? 0 : errno;
    if (renameat2(folder, aside.c_str(), folder, name, RENAME_NOREPLACE) != 0 && dropWhenRetaken)
        (void)unlinkat(folder, aside.c_str(), 0); // replaced at its name since
    return ESTALE;
}

// Tidies the patch folder: the file at name goes when it is `copy`.
void RemoveIfTheFile(int folder, const char* name, const RenewerFileIdentity& copy)
{
    (void)RemoveIfItIs(folder, name, copy, true, true); // tidying, whose outcome is not reported
}

// Puts the new file at `temp` in folder at name, replacing only the entry
// that was kept (`kept`; none: the name was free). One exchange of the two
// names, so the entry replaced can be checked after and exchanged back when
// it is another; it then goes (it is in the save folder). Where the file
// system cannot exchange or keep a name free (EINVAL), one rename. 0, or
// ESTALE (another entry is at the name), EEXIST (an entry took the free
// name) or an errno; temp still names the new file on a failure.
int TakeName(
    int folder, const std::string& temp, const char* name, const std::optional<RenewerFileIdentity>& kept)
{
    if (!kept) {
        if (renameat2(folder, temp.c_str(), folder, name, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL)
            return errno;
        return renameat(folder, temp.c_str(), folder, name) == 0 ? 0 : errno;
    }
    if (renameat2(folder, temp.c_str(), folder, name, RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT)
            return ESTALE; // the kept entry is gone from its name
        if (errno != EINVAL)
            return errno;
        return renameat(folder, temp.c_str(), folder, name) == 0 ? 0 : errno;
    }
    struct stat st;
    if (fstatat(folder, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == *kept) {
        (void)unlinkat(folder, temp.c_str(), 0); // kept in the save folder; left, it is only litter
        return 0;
    }
    // Another entry: both names back as they were. Should that fail, the new
    // file stays in place and the other entry at the hidden name: nothing is
    // removed that this step did not decide on.
    if (renameat2(folder, temp.c_str(), folder, name, RENAME_EXCHANGE) != 0)
        return 0;
    return ESTALE;
}

// Removes name in folder and everything in it, never following a link.
void RemoveTree(int folder, const char* name)
{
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
                    RemoveTree(dirfd(dir), entry.c_str());
                closedir(dir);
            } else {
                close(fd);
            }
        }
    }
    (void)unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0); // tidying
}

} // namespace

RenewerFolders::RenewerFolders(
    std::string patch, std::string application, std::string backup, int installation)
    : m_patch(Slashed(std::move(patch))),
      m_application(Slashed(std::move(application))),
      m_backup(Slashed(std::move(backup)))
{
    if (installation >= 0)
        m_roots[static_cast<int>(Which::kApplication)] = fcntl(installation, F_DUPFD_CLOEXEC, 0);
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

int RenewerFolders::Root(Which which, bool make, int& error)
{
    int& fd = m_roots[static_cast<int>(which)];
    if (fd >= 0)
        return fd;
    if (which == Which::kKeep) {
        const int patch = Root(Which::kPatch, false, error);
        if (patch < 0)
            return -1;
        FolderChain chain;
        error = chain.Walk(patch, std::string(kKeepFolderName) + "/x",
            make ? FolderChain::Mode::kMakeOurs : FolderChain::Mode::kFind);
        if (error != 0)
            return -1;
        fd = fcntl(chain.Folder(), F_DUPFD_CLOEXEC, 0);
        error = fd < 0 ? errno : 0;
        return fd;
    }
    const std::string& path = which == Which::kPatch ? m_patch
        : which == Which::kApplication               ? m_application
                                                     : m_backup;
    fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    error = fd < 0 ? errno : 0;
    return fd;
}

HRESULT RenewerFolders::SaveInstalled(const std::string& key, Save save, Observer* observer,
    std::optional<RenewerFileIdentity>& made, std::optional<RenewerFileIdentity>* kept)
{
    made.reset();
    if (kept)
        kept->reset();
    int error = 0;
    const int saveRoot = Root(save == Save::kKeep ? Which::kKeep : Which::kBackup, true, error);
    if (saveRoot < 0)
        return Failure(error);
    // Its own keep folder is made as the run needs it; backup/ only once
    // something is kept there.
    const FolderChain::Mode make =
        save == Save::kKeep ? FolderChain::Mode::kMakeOurs : FolderChain::Mode::kMake;
    FolderChain saved;
    error = saved.Walk(saveRoot, key, save == Save::kKeep ? make : FolderChain::Mode::kFind);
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
        error = saved.Walk(saveRoot, key, make);
        if (error != 0)
            return Failure(error);
    }
    error = LinkOrCopy(app.Folder(), app.Name(), saved.Folder());
    if (error != 0)
        return Failure(error);
    if (fstatat(saved.Folder(), saved.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        made = IdentityOf(st);
    if (kept)
        *kept = installed;
    ReachFileStep(FileStep::kBackedUp);
    return S_OK;
}

void RenewerFolders::UndoSave(
    const std::string& key, Save save, const std::optional<RenewerFileIdentity>& made)
{
    int error = 0;
    const int saveRoot = made ? Root(save == Save::kKeep ? Which::kKeep : Which::kBackup, false, error) : -1;
    FolderChain saved;
    struct stat st;
    if (saveRoot >= 0 && saved.Walk(saveRoot, key, FolderChain::Mode::kFind) == 0 &&
        fstatat(saved.Folder(), saved.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == *made)
        (void)unlinkat(saved.Folder(), saved.Name(), 0); // the installed file is still in place
}

HRESULT RenewerFolders::Install(const std::string& key, const RenewerFileIdentity& planned, Save save,
    Observer& observer, Refused& refused, RenewerFileIdentity& installed)
{
    refused = Refused::kNone;
    std::optional<RenewerFileIdentity> saved;
    std::optional<RenewerFileIdentity> kept;
    HRESULT hr = SaveInstalled(key, save, &observer, saved, &kept);
    if (FAILED(hr))
        return hr;
    // Until the new file takes the name the installed file stays as it is,
    // and an install that stops before takes back what it kept.
    bool done = false;
    struct UndoUnlessDone {
        RenewerFolders& folders;
        const std::string& key;
        Save save;
        const std::optional<RenewerFileIdentity>& saved;
        const bool& done;
        ~UndoUnlessDone()
        {
            if (!done)
                folders.UndoSave(key, save, saved);
        }
    } undo{*this, key, save, saved, done};
    const auto refuse = [&refused](Refused why) {
        refused = why;
        return why == Refused::kLink ? E_INVALIDARG : HResultFromWin32(platform::kErrorFileNotFound);
    };

    // The patch copy, opened once: what is installed is this file.
    int error = 0;
    const int patchRoot = Root(Which::kPatch, false, error);
    if (patchRoot < 0)
        return error == ENOENT ? refuse(Refused::kGone) : Failure(error);
    FolderChain patch;
    error = patch.Walk(patchRoot, key, FolderChain::Mode::kFind);
    if (error != 0)
        return error == ENOENT ? refuse(Refused::kGone) : Failure(error);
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
    error = app.Walk(appRoot, key, FolderChain::Mode::kMake);
    if (error != 0)
        return Failure(error);
    std::string temp;
    bool copied = false;
    error = NewFileFrom(source.Get(), st, app.Folder(), app.Name(), temp, copied);
    if (error == ENOENT)
        return refuse(Refused::kGone);
    if (error != 0)
        return Failure(error);
    const auto dropNew = [&] { (void)unlinkat(app.Folder(), temp.c_str(), 0); }; // the install did not happen
    struct stat made;
    struct stat after;
    if (fstatat(app.Folder(), temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(source.Get(), &after) != 0) {
        error = errno;
        dropNew();
        return Failure(error);
    }
    // The new file holds the planned bytes only when the file was not
    // written to meanwhile (a link is that very file).
    if (!(IdentityOf(after) == planned)) {
        dropNew();
        return refuse(Refused::kNotPlanned);
    }
    if (copied)
        ReachFileStep(FileStep::kCopyTempWritten);
    installed = IdentityOf(made);
    hr = observer.OnNewFile(installed);
    if (FAILED(hr)) {
        dropNew();
        return hr;
    }
    error = TakeName(app.Folder(), temp, app.Name(), kept);
    if (error == ESTALE || error == EEXIST) {
        // Another entry took the installed name since it was kept: it is no
        // file this step decided to replace, and stays.
        dropNew();
        return HResultFromWin32(platform::kErrorFileNotFound);
    }
    if (error != 0) {
        dropNew();
        return Failure(error);
    }
    done = true;
    ReachFileStep(FileStep::kInstalled);
    RemoveIfTheFile(patch.Folder(), patch.Name(), planned);
    patch.PruneEmpty();
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

HRESULT RenewerFolders::Delete(const std::string& key, Observer& observer)
{
    std::optional<RenewerFileIdentity> saved;
    std::optional<RenewerFileIdentity> kept;
    HRESULT hr = SaveInstalled(key, Save::kBackup, &observer, saved, &kept);
    if (FAILED(hr))
        return hr;
    int error = 0;
    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    FolderChain app;
    error = app.Walk(appRoot, key, FolderChain::Mode::kFind);
    if (error == 0 && kept) {
        // Only the file just kept goes: one put at the name since is no
        // file this step decided on, and stays.
        error = RemoveIfItIs(app.Folder(), app.Name(), *kept, false, false);
        if (error == ESTALE) {
            UndoSave(key, Save::kBackup, saved);
            return HResultFromWin32(platform::kErrorFileNotFound);
        }
        if (error != 0 && error != ENOENT)
            return Failure(error);
        app.PruneEmpty();
    } else if (error != 0 && error != ENOENT) {
        return Failure(error);
    }
    TidyPatchCopy(key, std::nullopt);
    ReachFileStep(FileStep::kSourceRemoved);
    return S_OK;
}

HRESULT RenewerFolders::PutBack(const std::string& key, bool wasInstall, Save save)
{
    int error = 0;
    const int appRoot = Root(Which::kApplication, false, error);
    if (appRoot < 0)
        return Failure(error);
    FolderChain app;
    error = app.Walk(appRoot, key, wasInstall ? FolderChain::Mode::kFind : FolderChain::Mode::kMake);
    struct stat st;
    const bool present = error == 0 && fstatat(app.Folder(), app.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (error != 0 && error != ENOENT)
        return Failure(error);
    if (wasInstall && present) {
        // The installed file returns beside the patch folder's other files, so
        // a later run can install it again; never over a file there now.
        const int patchRoot = Root(Which::kPatch, true, error);
        if (patchRoot < 0)
            return Failure(error);
        FolderChain patch;
        error = patch.Walk(patchRoot, key, FolderChain::Mode::kMake);
        if (error == 0)
            error = LinkOrCopy(app.Folder(), app.Name(), patch.Folder());
        struct stat there;
        if (error == EEXIST && fstatat(patch.Folder(), patch.Name(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == st.st_dev && there.st_ino == st.st_ino)
            error = 0; // it is there already
        if (error != 0)
            return Failure(error);
        ReachFileStep(FileStep::kPutBackHalfway);
    }
    const int saveRoot = Root(save == Save::kKeep ? Which::kKeep : Which::kBackup, false, error);
    FolderChain saved;
    if (saveRoot >= 0)
        error = saved.Walk(saveRoot, key, FolderChain::Mode::kFind);
    const bool kept =
        saveRoot >= 0 && error == 0 && fstatat(saved.Folder(), saved.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (kept) {
        if (!app.Complete()) {
            error = app.Walk(appRoot, key, FolderChain::Mode::kMake);
            if (error != 0)
                return Failure(error);
        }
        error = MoveOver(saved.Folder(), saved.Name(), app.Folder());
        return error == 0 ? S_OK : Failure(error);
    }
    if (!wasInstall)
        return Failure(ENOENT); // the deleted file was not kept: it cannot come back
    if (present) {
        if (unlinkat(app.Folder(), app.Name(), 0) != 0 && errno != ENOENT)
            return Failure(errno);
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
        RemoveIfTheFile(patch.Folder(), patch.Name(), *copy);
    patch.PruneEmpty();
}

void RenewerFolders::RemoveKeepFolder()
{
    int& keep = m_roots[static_cast<int>(Which::kKeep)];
    if (keep >= 0) {
        close(keep);
        keep = -1;
    }
    int error = 0;
    const int patchRoot = Root(Which::kPatch, false, error);
    if (patchRoot >= 0)
        RemoveTree(patchRoot, kKeepFolderName);
}

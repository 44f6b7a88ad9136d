#include "platform/ByIdentity.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace platform {

namespace {

NameSeamHook g_nameSeamHook = nullptr;

void ReachNameSeam(NameSeam seam)
{
    if (g_nameSeamHook)
        g_nameSeamHook(seam);
}

} // namespace

EntryIdentity IdentityOf(const struct stat& st) noexcept
{
    return EntryIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

bool NameHolds(int folder, const char* name, const EntryIdentity& identity)
{
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == identity;
}

void SetNameSeamHook(NameSeamHook hook) noexcept
{
    g_nameSeamHook = hook;
}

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

int DropOwn(int folder, const std::string& name, const struct stat& made)
{
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (st.st_dev != made.st_dev || st.st_ino != made.st_ino)
        return ESTALE;
    return unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
}

int LinkOpenFile(int fd, int folder, const char* name)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

uint64_t MountOf(int folder)
{
    struct statx stx { };
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0)
        return stx.stx_mnt_id;
    struct stat st;
    return fstat(folder, &st) == 0 ? static_cast<uint64_t>(st.st_dev) | (uint64_t{1} << 63) : 0;
}

int RemoveIfItIs(int folder, const char* name, const EntryIdentity& identity, bool regularOnly, int staging,
    const std::function<bool(const struct stat&)>& mayGo)
{
    const auto isIt = [&](const struct stat& st) {
        return (!regularOnly || S_ISREG(st.st_mode)) && IdentityOf(st) == identity;
    };
    std::string aside;
    bool moved = false;
    int error = 0;
    for (int attempt = 0; attempt < kFreshNameAttempts && !moved; ++attempt) {
        aside = FreshNameBeside(name);
        ReachNameSeam(NameSeam::kBeforeRename);
        moved = renameat2(folder, name, staging, aside.c_str(), RENAME_NOREPLACE) == 0;
        error = moved ? 0 : errno;
        ReachNameSeam(NameSeam::kAfterRename);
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
        ReachNameSeam(NameSeam::kBeforeRemove);
        if (!isIt(st) || (mayGo && !mayGo(st)))
            return ESTALE;
        const int removed = unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
        ReachNameSeam(NameSeam::kAfterRemove);
        return removed == EEXIST ? ENOTEMPTY : removed;
    }
    int result = ESTALE;
    if (fstatat(staging, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isIt(st)) {
        ReachNameSeam(NameSeam::kBeforeRemove);
        if (!mayGo || mayGo(st)) {
            // A folder goes only when empty.
            const int removed =
                unlinkat(staging, aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
            ReachNameSeam(NameSeam::kAfterRemove);
            if (removed == 0)
                return 0;
            result = removed == EEXIST ? ENOTEMPTY : removed;
        }
    }
    // Not the entry decided on, its other copy went, or it could not go:
    // back to its name, never over another; where another took the name
    // meanwhile it stays aside, never dropped.
    (void)renameat2(staging, aside.c_str(), folder, name, RENAME_NOREPLACE);
    return result;
}

Took TakeName(int staging, const std::string& temp, int folder, const char* name,
    const std::optional<EntryIdentity>& kept, const EntryIdentity& fresh,
    const std::function<bool()>& copyStands, int& error)
{
    error = 0;
    const auto failed = [&error](int e) {
        error = e;
        return Took::kFailed;
    };
    if (!kept) {
        ReachNameSeam(NameSeam::kBeforeRename);
        const int renamed = renameat2(staging, temp.c_str(), folder, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        ReachNameSeam(NameSeam::kAfterRename);
        if (renamed == EEXIST)
            return Took::kNameTaken;
        if (renamed != EINVAL)
            return renamed == 0 ? Took::kDone : failed(renamed);
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return Took::kNameTaken;
        return renameat(staging, temp.c_str(), folder, name) == 0 ? Took::kDone : failed(errno);
    }
    ReachNameSeam(NameSeam::kBeforeExchange);
    const int exchanged = renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
    ReachNameSeam(NameSeam::kAfterExchange);
    if (exchanged == ENOENT)
        return Took::kStale; // the kept entry is gone from its name
    if (exchanged == EINVAL) {
        if (!NameHolds(folder, name, *kept))
            return Took::kStale;
        // The rename drops the kept entry's name: only while its copy stands.
        ReachNameSeam(NameSeam::kBeforeRemove);
        if (!copyStands())
            return Took::kCopyGone;
        const int renamed = renameat(staging, temp.c_str(), folder, name) == 0 ? 0 : errno;
        ReachNameSeam(NameSeam::kAfterRemove);
        return renamed == 0 ? Took::kDone : failed(renamed);
    }
    if (exchanged != 0)
        return failed(exchanged);
    if (NameHolds(staging, temp.c_str(), *kept)) {
        // Its copy stands (a second name in the save folder, or a copy
        // there), checked right before: the temporary name goes.
        ReachNameSeam(NameSeam::kBeforeRemove);
        if (copyStands()) {
            // Should it stay (a failed unlink), it is a second copy the
            // next run removes.
            (void)unlinkat(staging, temp.c_str(), 0);
            ReachNameSeam(NameSeam::kAfterRemove);
            return Took::kDone;
        }
        // Its copy went: the kept entry returns to its name, which it is
        // not to lose while it is the last copy of its version.
    }
    // Another entry, or a kept one whose copy went: both names back as they
    // were.
    const bool copyGone = NameHolds(staging, temp.c_str(), *kept);
    ReachNameSeam(NameSeam::kBeforeExchange);
    const int back = renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
    ReachNameSeam(NameSeam::kAfterExchange);
    if (back != 0)
        return copyGone ? Took::kKeptAtTemp : Took::kOtherAtTemp;
    if (!copyGone)
        return Took::kStale;
    if (NameHolds(staging, temp.c_str(), fresh))
        return Took::kCopyGone;
    // Another writer put an entry at the name between the two exchanges:
    // it goes back there, and the kept entry stays at the temporary name.
    ReachNameSeam(NameSeam::kBeforeExchange);
    (void)renameat2(staging, temp.c_str(), folder, name, RENAME_EXCHANGE);
    ReachNameSeam(NameSeam::kAfterExchange);
    return Took::kKeptAtTemp;
}

} // namespace platform

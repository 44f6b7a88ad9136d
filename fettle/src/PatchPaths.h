#pragma once
// The paths and digests of a patch entry, shared by the selection (Fettle)
// and the file job.

#include "corelib/CoreString.h"
#include "corelib/FileInfo.h"

#include <platform/Beneath.h>

#include <string>
#include <sys/stat.h>

// folder/[applylast/]name, normalised ('\' in name separates like '/').
inline CoreWString PatchEntryPath(const CoreWString& folder, bool applyLast, const CoreWString& name)
{
    FileInfo path(folder);
    if (applyLast)
        path.Append(CoreWString(u"applylast"));
    path.Append(name);
    return path.GetPath();
}

// The UTF-8 form of a path for the system calls.
inline std::string NarrowPath(const CoreWString& text)
{
    return std::string(text.ToNarrow(kCodePageUtf8).Data());
}

// Hexadecimal digests compare without regard to letter case.
inline bool DigestsEqual(const CoreWString& a, const CoreWString& b)
{
    return a.Compare(b, 0) == 0;
}

// Whether ./launcher.ini may be read: only from a current folder no one but
// this user (or root) can write. In one others may write (a shared /tmp; the
// player's folder, for a run as root) the file, or a link or FIFO in its
// place, could have been put there by someone else, with a proxy or
// credentials of theirs: the settings then keep their defaults.
inline bool LauncherIniReadable()
{
    struct stat here { };
    return stat(".", &here) == 0 && platform::IsOwnFolder(here.st_uid, here.st_mode, static_cast<uid_t>(-1));
}

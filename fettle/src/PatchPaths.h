#pragma once
// The paths and digests of a patch entry, shared by the selection (Fettle)
// and the file job.

#include "corelib/CoreString.h"
#include "corelib/FileInfo.h"

#include <string>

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

#pragma once
// CoreStringList: the core library's list of narrow strings, as the file walk
// fills it. Each entry holds its own reference to its string; new entries go
// at the end. Not thread-safe.

#include "corelib/CoreList.h"
#include "corelib/CoreString.h"

class CoreStringList : public CoreList<CoreString> {
public:
    // Appends a node holding a reference to text. False when no node can be
    // allocated.
    [[nodiscard]] bool Append(const CoreString& text) noexcept { return PushBack(text); }
};

#pragma once
// Wildcard matching of names against patterns of '*' and '?', as the file
// walk (FileWalk.h), the dat-file set and the uninstall manifest use it.
//
// Rules:
//  - '*' matches any run of characters, the empty run included;
//  - '?' matches any one character, and also nothing at the very end of the
//    text (so "abc" matches "abc?");
//  - every other character matches itself, with only the ASCII letters A-Z
//    folded to a-z (bytes above 127 match only themselves).
// The matcher works in time proportional to text length times pattern length
// at worst, so hostile patterns such as "*a*a*a*a*b" stay cheap.

#include "corelib/CStringCursor.h"

// True when the text from its cursor's position to its end matches the
// pattern from its cursor's position to its end. Both cursors are moved as a
// side effect; pass fresh cursors at position 0.
bool matchWildcard(CStringCursor& text, CStringCursor& pattern);

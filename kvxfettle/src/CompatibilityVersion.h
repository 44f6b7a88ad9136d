#pragma once
// The compatibility version: a process-wide text that every new version
// stamp carries. It is "INVALID_VERSION" until it is fixed, and once fixed it
// never changes in the process.
//
// On a developer's machine it is read from the compatibility header of the
// game's source tree that PROJECT_BASE and PROJECT_VARIANT name:
//   $PROJECT_BASE/$PROJECT_VARIANT/src/game/shared/net/compatibility/gmCompatibilityVersion.H
// Each line (at most 4096 bytes) is trimmed of blanks, line feeds, carriage
// returns, tabs and form feeds; lines starting with "//" are skipped; the
// first line that contains "#define" anywhere and "COMPATIBILITY_VERSION"
// and "TEXT(" after its first character, with something after "TEXT(",
// gives the version: the rest after "TEXT(" without any ')' or '"', trimmed.
// A trailing comment on that line ends up in the value.
//
// Thread-safe: the value and the fixed flag live under one mutex.

#include "corelib/CoreString.h"

namespace kvxfettle {

inline constexpr const char* kInvalidCompatibilityVersion = "INVALID_VERSION";

// With a text, while the version is not fixed: the text becomes the version
// and it is fixed. Without one, while not fixed: the header is tried (again
// at every call until it gives a version). Returns the present version.
CoreString GetCompatibilityVersion(const char* text = nullptr);

bool IsCompatibilityVersionFixed();

#if defined(KVXFETTLE_FAILPOINTS)
// Test build only: back to "INVALID_VERSION", not fixed.
void ResetCompatibilityVersion();
#endif

} // namespace kvxfettle

#pragma once
// Points where a test of the patch client may make an operation fail. They
// exist only in the test build of the client's library (FETTLE_FAILPOINTS
// defined, fettle_core_failpoints); in the product each check is the
// constant S_OK.

#include <platform/Types.h>

#include <cstdint>

enum class FettleFailpoint : uint32_t {
    kCacheBeforeRename, // patchcache.bin: the new file is written and synced, not yet renamed into place
    kWorkingCopySynced, // a verified working copy (the file to install) was synced to disk
    kCacheUnnamedFile, // patchcache.bin: a save asks for a file without a name (O_TMPFILE); a failure is a
                       // file system that makes none
};

#if defined(FETTLE_FAILPOINTS)
// Called when a failpoint is reached; a failure result is returned by the
// operation instead of going on.
using FettleFailpointHook = HRESULT (*)(FettleFailpoint point);

void SetFettleFailpointHook(FettleFailpointHook hook);
HRESULT FettleFailpointReached(FettleFailpoint point);

#define FETTLE_FAILPOINT(point) ::FettleFailpointReached(point)
#else
#define FETTLE_FAILPOINT(point) ((void)(point), HRESULT{S_OK})
#endif

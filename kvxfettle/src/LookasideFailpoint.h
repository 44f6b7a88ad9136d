#pragma once
// The point inside a lookaside save where the crash tests stop a process:
// the data is written and durable, the state still says "being written".
// Exists only in the test build of the library (KVXFETTLE_FAILPOINTS).

namespace kvxfettle {

#if defined(KVXFETTLE_FAILPOINTS)
using LookasideFailpointHook = void (*)();
// Installs the hook (nullptr: none).
void SetLookasideFailpointHook(LookasideFailpointHook hook);
void LookasideFailpointReached();
#define KVXFETTLE_LOOKASIDE_FAILPOINT() ::kvxfettle::LookasideFailpointReached()
#else
#define KVXFETTLE_LOOKASIDE_FAILPOINT() ((void)0)
#endif

} // namespace kvxfettle

#pragma once
// Named points of the patch-time commit where the crash tests stop a
// process. The hook exists only in the test build of the library
// (KVXFETTLE_FAILPOINTS); in the product KVXFETTLE_MANAGER_FAILPOINT expands
// to nothing.

namespace kvxfettle {

enum class ManagerFailpoint {
    AfterPurgePhase, // the purge phase done (its purges flushed, not forced), the record phase not begun
    AfterRecordIterations, // one dat's recorded iterations durable, their items deleted
    AfterApplyItem, // a stored item applied, its dat not yet flushed
    AfterItemFlush, // that dat flushed (forced), the stored item not yet deleted
};

#if defined(KVXFETTLE_FAILPOINTS)
using ManagerFailpointHook = void (*)(ManagerFailpoint point);
// Installs the hook (nullptr: none).
void SetManagerFailpointHook(ManagerFailpointHook hook);
void ManagerFailpointReached(ManagerFailpoint point);
#define KVXFETTLE_MANAGER_FAILPOINT(point) ::kvxfettle::ManagerFailpointReached(point)
#else
#define KVXFETTLE_MANAGER_FAILPOINT(point) ((void)0)
#endif

} // namespace kvxfettle

// Built into the test build of the library only (see kvxfettle/CMakeLists.txt).
#include "JournalFailpoint.h"

#include <atomic>

namespace kvxfettle {

namespace {
std::atomic<JournalFailpointHook> g_journalHook{nullptr};
} // namespace

void SetJournalFailpointHook(JournalFailpointHook hook)
{
    g_journalHook.store(hook);
}

void JournalFailpointReached(JournalFailpoint point, uint32_t count)
{
    if (JournalFailpointHook hook = g_journalHook.load())
        hook(point, count);
}

} // namespace kvxfettle

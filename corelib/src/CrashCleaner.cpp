/*
 * Keeps a process-wide registry of live CrashCleaner objects so that a crash can call Clean on
 * each one. The constructor appends the object to a mutex-guarded vector, and Unregister (also run
 * by the destructor) removes it there and from its owner list when m_ownerList is set. CleanAll
 * snapshots the vector under the lock and calls each Clean in creation order;
 * Debug::RunCrashCleaners calls it at most once per process.
 */
#include "corelib/CrashCleaner.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The crash handler's list of live cleaners, in the order they were made.
struct CleanerList {
    std::mutex lock;
    std::vector<CrashCleaner*> cleaners;
};

CleanerList& Cleaners()
{
    // Never destroyed: cleaners in static objects unregister after other
    // static objects are gone.
    static CleanerList* const list = new CleanerList;
    return *list;
}

} // namespace

CrashCleaner::CrashCleaner()
{
    CleanerList& list = Cleaners();
    std::lock_guard lock(list.lock);
    list.cleaners.push_back(this);
    m_registered = true;
}

CrashCleaner::~CrashCleaner()
{
    Unregister();
}

void CrashCleaner::Unregister()
{
    if (m_registered) {
        CleanerList& list = Cleaners();
        std::lock_guard lock(list.lock);
        const auto it = std::find(list.cleaners.begin(), list.cleaners.end(), this);
        if (it != list.cleaners.end())
            list.cleaners.erase(it);
        m_registered = false;
    }
    if (m_ownerList) {
        m_ownerList->Remove(this);
        m_ownerList = nullptr;
    }
}

void CrashCleaner::CleanAll()
{
    std::vector<CrashCleaner*> cleaners;
    {
        CleanerList& list = Cleaners();
        std::lock_guard lock(list.lock);
        cleaners = list.cleaners;
    }
    // Clean runs with the lock released, so a cleaner may construct or unregister cleaners without
    // blocking on list.lock.
    for (CrashCleaner* cleaner : cleaners)
        cleaner->Clean();
}

size_t CrashCleaner::RegisteredCount()
{
    CleanerList& list = Cleaners();
    std::lock_guard lock(list.lock);
    return list.cleaners.size();
}

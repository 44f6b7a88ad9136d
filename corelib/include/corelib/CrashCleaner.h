#pragma once
// CrashCleaner: the base of objects that must get a chance to clean up before
// a crashing program ends (flush a journal, release a lock file, ...).
//
// Constructing one registers it with the crash handler; destroying it
// removes it again, and also from the owner's list when it is in one. When a
// crash ends the program, Debug::RunCrashCleaners calls Clean of every live
// cleaner in the order they were made, once per process. Clean runs on the
// faulting thread (or the report's thread) with the program in an unknown
// state: do as little as possible there. A fault inside Clean does not start
// the cleaners again.

#include "corelib/CoreIntrusiveList.h"

#include <cstddef>

class CrashCleaner : public CoreIntrusiveListNode {
public:
    CrashCleaner();
    virtual ~CrashCleaner();
    CrashCleaner(const CrashCleaner&) = delete;
    CrashCleaner& operator=(const CrashCleaner&) = delete;

    virtual void Clean() = 0;

    // The owner's list this cleaner lies in (nullptr: none). The owner links
    // it; the destructor unlinks it.
    void SetOwnerList(CoreIntrusiveList<CrashCleaner>* list) noexcept { m_ownerList = list; }
    CoreIntrusiveList<CrashCleaner>* GetOwnerList() const noexcept { return m_ownerList; }

    // Removes the cleaner from the crash handler's list and from its owner's.
    void Unregister();

    // Calls Clean of every registered cleaner in order (Debug::RunCrashCleaners
    // makes sure this happens once).
    static void CleanAll();
    static size_t RegisteredCount();

private:
    CoreIntrusiveList<CrashCleaner>* m_ownerList = nullptr;
    bool m_registered = false;
};

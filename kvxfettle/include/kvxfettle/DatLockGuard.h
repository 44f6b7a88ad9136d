#pragma once
// A scoped hold on a DatLock. Mode 0 holds nothing, 1 shared, 2 exclusive.
// Lock(2) on a guard that holds the lock shared upgrades it; a guard never
// goes back down. The destructor releases what the guard holds.

#include "kvxfettle/DatLock.h"

#include <cstdint>

namespace kvxfettle {

class DatLockGuard {
public:
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kShared = 1;
    static constexpr uint32_t kExclusive = 2;

    DatLockGuard(DatLock& lock, uint32_t mode);
    ~DatLockGuard();
    DatLockGuard(const DatLockGuard&) = delete;
    DatLockGuard& operator=(const DatLockGuard&) = delete;

    // Mode 1 takes a shared hold when the guard holds nothing; mode 2 takes
    // an exclusive hold, or upgrades a shared one. Other requests change
    // nothing, so a hold is never lost or doubled.
    void Lock(uint32_t mode);

    uint32_t Mode() const { return m_mode; }

private:
    DatLock& m_lock;
    uint32_t m_mode = kNone;
};

} // namespace kvxfettle

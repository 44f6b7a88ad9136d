/*
 * Holds a DatLock for one scope: it locks shared or exclusive, can upgrade shared to exclusive,
 * and the destructor releases whichever mode it holds.
 */
#include "kvxfettle/DatLockGuard.h"

namespace kvxfettle {

DatLockGuard::DatLockGuard(DatLock& lock, uint32_t mode) : m_lock(lock)
{
    Lock(mode);
}

DatLockGuard::~DatLockGuard()
{
    if (m_mode == kShared)
        m_lock.UnlockShared();
    else if (m_mode == kExclusive)
        m_lock.UnlockExclusive();
}

// Any other pairing, such as shared after exclusive or a repeat of the held mode, leaves the lock
// and mode unchanged.
void DatLockGuard::Lock(uint32_t mode)
{
    if (mode == kShared && m_mode == kNone) {
        m_lock.LockShared();
        m_mode = kShared;
    } else if (mode == kExclusive && m_mode == kNone) {
        m_lock.LockExclusive();
        m_mode = kExclusive;
    } else if (mode == kExclusive && m_mode == kShared) {
        m_lock.Upgrade();
        m_mode = kExclusive;
    }
}

} // namespace kvxfettle

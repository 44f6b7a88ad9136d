#include "ThreadEndHook.h"

#include <sched.h>

namespace {

enum : int {
    kKeyNone,
    kKeyMaking,
    kKeyReady
};

} // namespace

bool ThreadEndHook::EnsureKey() noexcept
{
    for (;;) {
        int state = m_state.load(std::memory_order_acquire);
        if (state == kKeyReady)
            return true;
        if (state == kKeyMaking) {
            sched_yield(); // another thread is making it
            continue;
        }
        if (!m_state.compare_exchange_strong(state, kKeyMaking, std::memory_order_acq_rel))
            continue;
        // Never deleted: a thread that ends at any later time still finds it.
        pthread_key_t key{};
        if (pthread_key_create(&key, m_routine) != 0) {
            m_state.store(kKeyNone, std::memory_order_release); // tried again next time
            return false;
        }
        m_key = key;
        m_state.store(kKeyReady, std::memory_order_release);
        return true;
    }
}

bool ThreadEndHook::Arm(void* value) noexcept
{
    return value && EnsureKey() && pthread_setspecific(m_key, value) == 0;
}

void ThreadEndHook::Disarm() noexcept
{
    if (m_state.load(std::memory_order_acquire) == kKeyReady)
        (void)pthread_setspecific(m_key, nullptr);
}

#pragma once
// Base of the core library's reference-counted objects (log sinks, the
// logger, clocks). The count starts at 1 with the creator's reference; the
// Release that brings it to 0 deletes the object through its virtual
// destructor. Objects are allocated with CoreAlloc and freed with CoreFree of
// the module that made them; a failed allocation makes `new` give nullptr.
//
// AddRef and Release may be called from any thread.

#include "corelib/CoreAlloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CRefCounted {
public:
    CRefCounted(const CRefCounted&) = delete;
    CRefCounted& operator=(const CRefCounted&) = delete;

    void AddRef() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Returns the count left; the object is gone when it is 0.
    uint32_t Release() noexcept
    {
        const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t RefCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

    static void* operator new(size_t size) noexcept
    {
        return size > UINT32_MAX ? nullptr : CoreAlloc(static_cast<uint32_t>(size));
    }
    static void operator delete(void* p) noexcept { CoreFree(p); }

protected:
    CRefCounted() noexcept = default;
    virtual ~CRefCounted() = default;

private:
    std::atomic<uint32_t> m_refCount{1};
};

#pragma once
// IOEQueueObserver: told by a router, after each run of its delivery queue,
// how many deliveries remain queued. The router holds a reference.

#include <cstdint>

class IOEQueueObserver {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual void OnQueueRun(uint32_t remaining) = 0;

protected:
    ~IOEQueueObserver() = default;
};

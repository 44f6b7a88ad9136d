#pragma once
// OETrace: a record a message in transit may carry: each immediate delivery
// appends a stamp (tag, point id, high-resolution ticks at 1024 per
// millisecond), so the path and timing of one message can be examined.

#include "corelib/CRefCounted.h"

#include <cstdint>
#include <vector>

class OETrace : public CRefCounted {
public:
    struct Stamp {
        uint32_t tag;
        uint32_t point;
        uint64_t ticks;
    };

    static constexpr uint32_t kTagDelivered = 0x444C5652; // 'DLVR'

    void AddStamp(uint32_t tag, uint32_t point, uint64_t ticks) { m_stamps.push_back({tag, point, ticks}); }
    const std::vector<Stamp>& Stamps() const noexcept { return m_stamps; }

private:
    std::vector<Stamp> m_stamps;
};

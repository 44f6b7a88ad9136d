#pragma once
// OEResponseInfo: the routing record of one message in transit.
//
//   flags        0x400 sender id present, 0x800 deliver immediately, bits 1-3
//                a replace policy for queued delivery, 0x80 has a due time;
//                bit 0 sends each destination of a list straight to the server
//   kind         1 local service, 2 broadcast under a mask, 3 a list of
//                destinations, 4 reserved, 5 the server
//   destination  the service id with its address words: a station in the
//                low 16 bits (0xFFF8 the client's own side, 0xFFFA the
//                server) and a class word (0x07000000 for the server)

#include "corelib/CountedPtr.h"
#include "online/OEServiceId.h"
#include "online/OETrace.h"

#include <cstdint>

struct OEAddress {
    OEServiceId id;
    uint32_t station = 0;
    uint32_t classWord = 0;
};

struct OEResponseInfo {
    static constexpr uint32_t kFlagListToServer = 0x1;
    static constexpr uint32_t kReplacePolicyShift = 1;
    static constexpr uint32_t kReplacePolicyMask = 0xE;
    static constexpr uint32_t kFlagHasDueTime = 0x80;
    static constexpr uint32_t kFlagSenderPresent = 0x400;
    static constexpr uint32_t kFlagImmediate = 0x800;

    static constexpr uint32_t kRouteLocal = 1;
    static constexpr uint32_t kRouteBroadcast = 2;
    static constexpr uint32_t kRouteList = 3;
    static constexpr uint32_t kRouteReserved = 4;
    static constexpr uint32_t kRouteServer = 5;

    static constexpr uint32_t kStationLocal = 0xFFF8;
    static constexpr uint32_t kStationServer = 0xFFFA;
    static constexpr uint32_t kClassServer = 0x07000000;

    // Replace policies (bits 1-3): 1 keep the queued message and drop the
    // new one; 3 drop the new one unless it orders before the queued one; 4
    // unless it orders after; any other non-zero value replaces the queued one.
    static constexpr uint32_t kReplaceKeepOld = 1;
    static constexpr uint32_t kReplaceIfEarlier = 3;
    static constexpr uint32_t kReplaceIfLater = 4;

    uint32_t flags = 0;
    OEServiceId sender;
    uint32_t kind = 0;
    OEAddress destination;
    OEServiceId mask; // kind 2: the words an id must match
    const OEAddress* list = nullptr; // kind 3: the destinations, alive for the Route call
    uint32_t listCount = 0;
    uint32_t sequence = 0;
    double dueTime = 0; // core clock seconds, with kFlagHasDueTime
    CountedPtr<OETrace> trace;

    uint32_t ReplacePolicy() const noexcept { return (flags & kReplacePolicyMask) >> kReplacePolicyShift; }
    void SetReplacePolicy(uint32_t policy) noexcept
    {
        flags = (flags & ~kReplacePolicyMask) | ((policy << kReplacePolicyShift) & kReplacePolicyMask);
    }
};

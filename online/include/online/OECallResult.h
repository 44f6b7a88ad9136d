#pragma once
// OECallResult: one delivery of a message to a service: the target, a
// counted reference to the message and a copy of its routing record. While
// queued it also sits in its target's inbox. Reference-counted.

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"
#include "online/OEResponseInfo.h"

#include "corelib/CRefCounted.h"
#include "corelib/CoreIntrusiveList.h"

#include <cstdint>

class OEService;

class OECallResult : public CRefCounted, public CoreIntrusiveListNode {
public:
    // Where a call result waits in its router's queue.
    enum class QueueSlot : uint8_t {
        kNone,
        kRing,
        kHeap,
    };

    // target may be null (a message that dispatches itself).
    OECallResult(OEService* target, COEMessage* message, const OEResponseInfo& info);

    OEService* Target() const noexcept { return m_target; }
    COEMessage* Message() const noexcept { return m_message.Get(); }
    const OEResponseInfo& Info() const noexcept { return m_info; }

private:
    friend class OEServerBase;
    friend class OEService;

    OEService* m_target; // the router holds a reference to every registered service
    CountedPtr<COEMessage> m_message;
    OEResponseInfo m_info;
    QueueSlot m_slot = QueueSlot::kNone;
    bool m_inInbox = false;
    uint64_t m_serial = 0; // the router's enqueue order
    double m_queuedAt = 0; // core clock seconds when queued
};

#pragma once
// Shorter time-outs for the requests a test sends, so a stalled server costs
// it a second instead of half a minute: the time-out without progress (and
// the deadline of the kinds that have one) of every kind of request in the
// inventory (core/RequestBounds.h), for the requests sent while the object
// lives; the inventory comes back when it goes.
//
//     const ShortRequestTimeouts timeouts(1000);

#include "core/RequestBounds.h"

class ShortRequestTimeouts {
public:
    explicit ShortRequestTimeouts(int stallMs, int deadlineMs = 0)
    {
        request_bounds::SetTimeoutsForTests(stallMs, deadlineMs > 0 ? deadlineMs : stallMs);
    }
    ~ShortRequestTimeouts() { request_bounds::ResetForTests(); }
    ShortRequestTimeouts(const ShortRequestTimeouts&) = delete;
    ShortRequestTimeouts& operator=(const ShortRequestTimeouts&) = delete;
};

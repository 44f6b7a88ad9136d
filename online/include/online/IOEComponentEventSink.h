#pragma once
// IOEComponentEventSink: the host's sink for a component's unsolicited
// events. A component's own event sink extends it. Calls come on the thread
// that calls the component's UseTime.
//
// Slots: 0-2 IUnknown, 3 OnNetworkDisconnected.

#include <platform/Types.h>
#include <platform/Unknown.h>

class IOEComponentEventSink : public IUnknown {
public:
    // A connected connection failed; pending requests have failed with it.
    virtual void OnNetworkDisconnected() = 0;

protected:
    ~IOEComponentEventSink() = default;
};

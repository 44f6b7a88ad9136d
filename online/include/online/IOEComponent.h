#pragma once
// IOEComponent: the interface of every online-engine component. A host
// creates the component (count 1), initialises it with its two sinks and a
// settings file, connects it to one service of a game server, and pumps it
// with UseTime from its own thread; every sink call happens on that thread.
//
// Slots: 0-2 IUnknown, 3 Initialize, 4 SetCredentials, 5 Connect, 6 UseTime,
// 7 Disconnect, 8 Shutdown, 9 GetResultSink, 10 GetEventSink.

#include "online/IOEComponentAsyncResultSink.h"
#include "online/IOEComponentEventSink.h"

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

class IOEComponent : public IUnknown {
public:
    // Both sinks are required (E_POINTER). iniFile (UTF-16 path) may be null
    // for the default settings file; section null for the component's
    // default section. OEC_E_INIFILENOTFOUND, OEC_E_INISECTIONNOTFOUND, or
    // the connection's set-up failure.
    [[nodiscard]] virtual HRESULT Initialize(IOEComponentAsyncResultSink* resultSink,
        IOEComponentEventSink* eventSink, const char16_t* iniFile, const char16_t* section) = 0;
    // A name (required, E_INVALIDARG) and a narrow secret (may be null or
    // empty).
    [[nodiscard]] virtual HRESULT SetCredentials(const char16_t* name, const char* secret) = 0;
    // Narrow host text (null or empty: the settings' host) and port (0: the
    // settings' port). OEC_S_ASYNCCALLPENDING when the connection is under
    // way; the result comes through OnConnectionResult.
    [[nodiscard]] virtual HRESULT Connect(const char* host, uint32_t port) = 0;
    [[nodiscard]] virtual HRESULT UseTime() = 0;
    [[nodiscard]] virtual HRESULT Disconnect() = 0;
    [[nodiscard]] virtual HRESULT Shutdown() = 0;
    // The stored sinks, without a reference.
    virtual IOEComponentAsyncResultSink* GetResultSink() = 0;
    virtual IOEComponentEventSink* GetEventSink() = 0;

protected:
    ~IOEComponent() = default;
};

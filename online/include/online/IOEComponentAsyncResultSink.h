#pragma once
// IOEComponentAsyncResultSink: the host's sink for the results of a
// component's asynchronous calls. A component's own result sink extends it.
// Calls come on the thread that calls the component's UseTime, Connect or
// Disconnect.
//
// Slots: 0-2 IUnknown, 3 OnConnectionResult, 4 OnDisconnectionResult.

#include <platform/Types.h>
#include <platform/Unknown.h>

// {387D808C-881E-4240-9D25-D5D1627CF9BD}
inline constexpr IID IID_IOEComponentAsyncResultSink = {
    0x387D808C, 0x881E, 0x4240, {0x9D, 0x25, 0xD5, 0xD1, 0x62, 0x7C, 0xF9, 0xBD}};

class IOEComponentAsyncResultSink : public IUnknown {
public:
    // The connection was made (a success code) or could not be made.
    virtual void OnConnectionResult(HRESULT result) = 0;
    // Disconnect ran (called inside it).
    virtual void OnDisconnectionResult() = 0;

protected:
    ~IOEComponentAsyncResultSink() = default;
};

#pragma once
// IHttpRequestSink: what the requester of an HTTP transfer implements to hear
// how it goes (CHttpClient). Every call comes from inside the pumping
// thread's CHttpClient::UseTime.
//
// Slots in order:
//   0 OnStart      the first bytes of the body arrived (the URL as UTF-16)
//   1 OnProgressOf a progress report with a total; this client never calls it
//   2 OnProgress   body bytes received so far
//   3 OnError      the transfer failed (always followed by OnComplete)
//   4 OnComplete   the transfer ended: its result and the body received (for
//                  a transfer into a file, the memory body is empty)
//   5 OnBody       (transfers into a file) the bytes just written to the
//                  file, in order, before the OnProgress that counts them;
//                  valid for the call only. The default ignores them.
//
// A transfer that fails to start is reported only through the code its
// Download or Post returned; the sink hears nothing of it.

#include "corelib/CBuffer.h"

#include <platform/Types.h>

#include <cstdint>

class IHttpRequestSink {
public:
    virtual void OnStart(const char16_t* url) = 0;
    virtual void OnProgressOf(uint32_t current, uint32_t total) = 0;
    virtual void OnProgress(uint32_t received) = 0;
    virtual void OnError(HRESULT result) = 0;
    virtual void OnComplete(HRESULT result, const CBuffer* body) = 0;
    virtual void OnBody(const uint8_t* /*data*/, uint32_t /*size*/) { }

protected:
    ~IHttpRequestSink() = default;
};

#pragma once
// IFettleAsyncResultSink: the host's sink for the results of the patch
// client's asynchronous calls. Implemented by the host; the client asks the
// result sink given to Initialize for IID_IFettleAsyncResultSink, and a sink
// that answers only the base id receives the connection results alone.
//
// Every call comes on the host's thread inside IFettle::UseTime (and
// OnDisconnectionResult inside IFettle::Disconnect). Strings are UTF-16,
// valid only for the call. A failed file check reports a null file-server
// URL and 0xFFFFFFFF counts; a failed data check reports the reply's own
// server text and counts (a check refused before any reply reports none).
//
// Slots (one table with the base's): 0-2 IUnknown, 3 OnConnectionResult,
// 4 OnDisconnectionResult, 5 OnCheckProductResult, 6 OnPatchProductResult,
// 7 OnCheckDatFilesResult, 8 OnPatchDatFilesResult.

#include "fettle/FettleIds.h"

#include <online/IOEComponentAsyncResultSink.h>
#include <platform/Types.h>

#include <cstdint>

class IFettleAsyncResultSink : public IOEComponentAsyncResultSink {
public:
    virtual void OnCheckProductResult(HRESULT hAsyncResult, const char16_t* pwszFileServerURL,
        uint32_t dwFileCount, uint32_t dwByteCount) = 0;
    virtual void OnPatchProductResult(
        HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded) = 0;
    virtual void OnCheckDatFilesResult(HRESULT hAsyncResult, const char16_t* pwszFileServerURL,
        uint32_t dwFileCount, uint32_t dwByteCount, uint32_t dwUnlockCount, uint32_t dwEmptyCount) = 0;
    virtual void OnPatchDatFilesResult(
        HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded) = 0;

protected:
    ~IFettleAsyncResultSink() = default;
};

#pragma once
// The data-check exchange with the patch server: the request 0x2f000002 and
// its reply 0x2f100002. Both are version-less message archives (COEMessage:
// u8 flags, then u32 context number).
//
// Request, after the context number: product (wide); bool "blob present",
// then, when present, u32 length + the bytes (the dat library's iteration
// state); u32 version (9); bool forward.
//
// Reply, after the context number: u32 result; file servers (wide, ","
// separated base addresses); bool "blob present" + [u32 length + bytes]
// (the blob for the dat library); u32 file count; u32 byte count; u32
// unlock count; u32 empty count; u32 minimum bytes per second.
//
// The blobs are opaque here: they pass between the dat library and the
// server unchanged. A length beyond the bytes left records E_FAIL.
//
// Dispatch of the reply (on the client) reaches IFettleResponseHandler
// through the target of the delivery; the request's own Dispatch is the
// server's side (IFettleRequestHandler) and never runs in the client.

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"

#include <corelib/CountedPtr.h>
#include <online/COERequestMessage.h>
#include <online/COEResponseMessage.h>
#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

inline constexpr uint32_t kDataCheckRequestType = 0x2f000002;
inline constexpr uint32_t kDataCheckReplyType = 0x2f100002;
inline constexpr uint32_t kDataCheckVersion = 9;

class DataCheckRequest;
class DataCheckReply;

// What a patch server implements to take data-check requests.
class IFettleDataRequestHandler : public IUnknown {
public:
    virtual HRESULT OnCheckDatFilesRequest(DataCheckRequest* request) = 0;

protected:
    ~IFettleDataRequestHandler() = default;
};

// {5E2D0B7A-4C31-4D86-9F0B-6A2C1E8D9F41}
inline constexpr IID IID_IFettleDataRequestHandler = {
    0x5E2D0B7A, 0x4C31, 0x4D86, {0x9F, 0x0B, 0x6A, 0x2C, 0x1E, 0x8D, 0x9F, 0x41}};

class DataCheckRequest final : public COERequestMessage {
public:
    DataCheckRequest() : COERequestMessage(kDataCheckRequestType) { }

    CoreWString product;
    bool hasIterations = false;
    CBuffer iterations; // the dat library's iteration state
    uint32_t version = kDataCheckVersion;
    bool forward = false;

    bool SerializeFields(CArchive& archive) override;
    // A reply of the matching type carrying result and this request's
    // context number.
    [[nodiscard]] CountedPtr<DataCheckReply> MakeReply(HRESULT result) const;
    // The server's side: the target's IFettleDataRequestHandler takes the
    // request (E_NOINTERFACE without one).
    HRESULT Dispatch(OECallResult* callResult) override;
};

class DataCheckReply final : public COEResponseMessage {
public:
    DataCheckReply() : COEResponseMessage(kDataCheckReplyType) { }

    CoreWString fileServers;
    bool hasData = false;
    CBuffer data; // the blob for the dat library
    uint32_t fileCount = 0;
    uint32_t byteCount = 0;
    uint32_t unlockCount = 0;
    uint32_t emptyCount = 0;
    uint32_t minimumSpeed = 0;

    bool SerializeFields(CArchive& archive) override;
    // Needs a request of type 0x2f000002 (else E_INVALIDARG) and a target
    // answering IFettleResponseHandler (else E_NOINTERFACE); then
    // OnCheckDatFilesResponse.
    HRESULT Dispatch(OECallResult* callResult) override;
};

// Registers the reply with the message factory (idempotent); the library
// does it when it loads.
bool RegisterDataCheckMessages();

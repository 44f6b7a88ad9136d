#pragma once
// The file-check exchange with the patch server: the request 0x2f000001 and
// its reply 0x2f100001. Both are version-less message archives (COEMessage:
// u8 flags, then u32 context number).
//
// Request, after the context number: product (wide); parameters: u32 count,
// then (key, value) wide pairs in key order; u32 version (9), written only
// when not 0, read only when bytes remain (else 0). A parameter count larger
// than the bytes left records E_FAIL.
//
// Reply, after the context number: u32 result; packed count + that many
// PatchListEntry records; file servers (wide, "," separated base
// addresses); u32 minimum bytes per second (written from version 4); check
// stamp GUID (written from version 7). The reply's version (9) is not
// transmitted: a reader reads every field. A writer below 9 leaves out the
// entries its version cannot express (PatchListEntry::ExpressibleAt) and
// writes the rest at its own version. A reader that finds more entries than
// bytes records E_FAIL and keeps no entry; the entries it read are sorted by
// download size (stable).
//
// Dispatch of the reply (on the client) reaches IFettleResponseHandler
// through the target of the delivery. The request's own Dispatch is the
// server's side and never runs in the client.

#include "PatchListEntry.h"

#include "corelib/CoreString.h"

#include <corelib/CountedPtr.h>
#include <online/COERequestMessage.h>
#include <online/COEResponseMessage.h>
#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>
#include <map>

inline constexpr uint32_t kFileCheckRequestType = 0x2f000001;
inline constexpr uint32_t kFileCheckReplyType = 0x2f100001;
inline constexpr uint32_t kFileCheckVersion = 9;

// The server's request handler, asked for by a request's Dispatch.
// {C0BEAE1F-0CC7-44F7-B5BF-B0C50385CD01}
inline constexpr IID IID_IFettleRequestHandler = {
    0xC0BEAE1F, 0x0CC7, 0x44F7, {0xB5, 0xBF, 0xB0, 0xC5, 0x03, 0x85, 0xCD, 0x01}};

class FileCheckRequest;
class FileCheckReply;

// What a patch server implements to take file-check requests.
class IFettleRequestHandler : public IUnknown {
public:
    virtual HRESULT OnCheckProductRequest(FileCheckRequest* request) = 0;

protected:
    ~IFettleRequestHandler() = default;
};

class FileCheckRequest final : public COERequestMessage {
public:
    using Parameters = std::map<CoreWString, CoreWString, CoreWStringLess>;

    FileCheckRequest() : COERequestMessage(kFileCheckRequestType) { }

    CoreWString product;
    Parameters parameters;
    uint32_t version = kFileCheckVersion;

    bool SerializeFields(CArchive& archive) override;
    // A reply of the matching type carrying result, this request's context
    // number and version.
    CountedPtr<FileCheckReply> MakeReply(HRESULT result) const;
    // The server's side: the target's IFettleRequestHandler takes the
    // request (E_NOINTERFACE without one).
    HRESULT Dispatch(OECallResult* callResult) override;
};

class FileCheckReply final : public COEResponseMessage {
public:
    FileCheckReply() : COEResponseMessage(kFileCheckReplyType) { }

    PatchEntryList entries;
    CoreWString fileServers;
    uint32_t minimumSpeed = 0;
    GUID checkStamp{};
    uint32_t version = kFileCheckVersion; // the version written at; not transmitted

    bool SerializeFields(CArchive& archive) override;
    // Needs a request of type 0x2f000001 (else E_INVALIDARG) and a target
    // answering IFettleResponseHandler (else E_NOINTERFACE); then
    // OnCheckProductResponse.
    HRESULT Dispatch(OECallResult* callResult) override;
};

// Registers the reply with the message factory (idempotent); the library
// does it when it loads.
bool RegisterFileCheckMessages();

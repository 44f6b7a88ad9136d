/*
 * Serializes the data-check request and reply, and routes each, on dispatch, to a handler
 * interface taken from the delivery target. One function per message both reads and writes, chosen
 * by the archive's direction. Each writes its base message fields first, then its own fields in
 * wire order, with optional blobs going through one shared helper. Registering the reply with the
 * message factory lets incoming replies of its type be built.
 */
#include "DataCheckMessages.h"

#include "IFettleResponseHandler.h"
#include "MessageDispatch.h"

#include "corelib/ArchiveFields.h"

#include <online/COEMessageFactoryRegistry.h>
#include <online/OECallResult.h>
#include <online/OEService.h>

namespace {

// bool "present", then u32 length + the bytes when present. A reader that
// finds no blob leaves it empty.
void SerializeOptionalBlob(bool& present, CBuffer& blob, CArchive& archive)
{
    ArchiveBool(present, archive);
    if (archive.HasError())
        return;
    // When reading, the blob is cleared first, so a message read into again keeps no earlier bytes
    // if the new one has none.
    if (!archive.IsWriting())
        blob = CBuffer();
    if (present)
        ArchiveBuffer(blob, archive);
}

} // namespace

bool DataCheckRequest::SerializeFields(CArchive& archive)
{
    if (!COERequestMessage::SerializeFields(archive))
        return false;
    // The field order here is the wire layout; moving a line changes the format the server reads.
    ArchiveWString(product, archive);
    SerializeOptionalBlob(hasIterations, iterations, archive);
    ArchiveU32(version, archive);
    ArchiveBool(forward, archive);
    return !archive.HasError();
}

CountedPtr<DataCheckReply> DataCheckRequest::MakeReply(HRESULT result) const
{
    CountedPtr<DataCheckReply> reply = MakeCounted<DataCheckReply>();
    reply->SetResult(result);
    reply->SetContextNumber(GetContextNumber());
    return reply;
}

HRESULT DataCheckRequest::Dispatch(OECallResult* callResult)
{
    IFettleDataRequestHandler* handler = nullptr;
    const HRESULT hr = QueryDispatchTarget(callResult, IID_IFettleDataRequestHandler, handler);
    if (FAILED(hr))
        return hr;
    const HRESULT handled = handler->OnCheckDatFilesRequest(this);
    handler->Release();
    return handled;
}

bool DataCheckReply::SerializeFields(CArchive& archive)
{
    if (!COEResponseMessage::SerializeFields(archive))
        return false;
    ArchiveWString(fileServers, archive);
    SerializeOptionalBlob(hasData, data, archive);
    ArchiveU32(fileCount, archive);
    ArchiveU32(byteCount, archive);
    ArchiveU32(unlockCount, archive);
    ArchiveU32(emptyCount, archive);
    ArchiveU32(minimumSpeed, archive);
    // A reply that fails to read partway drops its blob, so no partly read data reaches the dat
    // library.
    if (archive.HasError() && !archive.IsWriting()) {
        hasData = false;
        data = CBuffer();
    }
    return !archive.HasError();
}

HRESULT DataCheckReply::Dispatch(OECallResult* callResult)
{
    if (!callResult || !callResult->Target())
        return E_POINTER;
    const COEMessage* request = GetRequest();
    // Only a reply whose request was a data check is delivered, so a reply matched to another
    // request type goes no further.
    if (!request || request->GetType() != kDataCheckRequestType)
        return E_INVALIDARG;
    IFettleResponseHandler* handler = nullptr;
    if (FAILED(QueryDispatchTarget(callResult, IID_IFettleResponseHandler, handler)))
        return E_NOINTERFACE;
    // The handler returns nothing, so once a handler is found, dispatch reports S_OK whatever the
    // reply's own result.
    handler->OnCheckDatFilesResponse(GetResult(), *this);
    handler->Release();
    return S_OK;
}

bool RegisterDataCheckMessages()
{
    // The function-local static runs the registration once; every later call returns that first
    // outcome.
    static const bool registered = COEMessageFactoryRegistry::Instance().Register(
        kDataCheckReplyType, [] { return static_cast<COEMessage*>(new DataCheckReply()); });
    return registered;
}

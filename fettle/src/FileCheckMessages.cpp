/*
 * Reads and writes the file-check request and reply through CArchive, each field function working
 * in either direction by IsWriting, hands a received message to the handler interface found
 * through the call result, and registers the reply's factory. The request's trailing version is
 * written only when nonzero and read only when bytes remain; the reply's later fields depend on
 * that version.
 */
#include "FileCheckMessages.h"

#include "IFettleResponseHandler.h"
#include "MessageDispatch.h"

#include "corelib/ArchiveFields.h"

#include <online/COEMessageFactoryRegistry.h>
#include <online/OECallResult.h>
#include <online/OEService.h>

namespace {

// Each pair takes at least two bytes (two empty wide strings); a count the
// bytes cannot hold is refused before anything is read for it.
void SerializeParameters(FileCheckRequest::Parameters& parameters, CArchive& archive)
{
    uint32_t count = static_cast<uint32_t>(parameters.size());
    ArchiveU32(count, archive);
    if (archive.HasError())
        return;
    if (archive.IsWriting()) {
        for (auto& [key, value] : parameters) {
            // Map keys are const, so a copy is passed to the archive call.
            CoreWString k = key;
            ArchiveWString(k, archive);
            ArchiveWString(value, archive);
        }
        return;
    }
    parameters.clear();
    // E.g. a count of 1,000,000 with 10 bytes left is refused without reading a pair.
    if (count > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return;
    }
    for (uint32_t i = 0; i < count && !archive.HasError(); ++i) {
        CoreWString key;
        CoreWString value;
        ArchiveWString(key, archive);
        ArchiveWString(value, archive);
        // A pair is stored only when both strings were read; a repeated key keeps the last value.
        if (!archive.HasError())
            parameters[key] = value;
    }
}

void SerializeEntries(PatchEntryList& entries, uint32_t version, CArchive& archive)
{
    if (archive.IsWriting()) {
        // The count covers only entries expressible at this version, so it matches what follows:
        // of 5 entries with 2 not expressible, 3 is written.
        uint32_t count = 0;
        for (const PatchListEntry& entry : entries)
            count += entry.ExpressibleAt(version) ? 1 : 0;
        ArchivePackedU32(count, archive);
        for (const PatchListEntry& entry : entries) {
            if (!entry.ExpressibleAt(version))
                continue;
            PatchListEntry written = entry;
            // The copy is written at the reply's version, leaving the caller's entries unchanged.
            written.version = version;
            if (!written.Serialize(archive))
                return;
        }
        return;
    }
    entries.clear();
    uint32_t count = 0;
    ArchivePackedU32(count, archive);
    if (archive.HasError())
        return;
    // Refusing a count above the bytes left keeps a bad count from reserving a huge list.
    if (count > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return;
    }
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        PatchListEntry entry;
        // One bad entry empties the list, so a partial list is never returned.
        if (!entry.Serialize(archive)) {
            entries.clear();
            return;
        }
        entries.push_back(std::move(entry));
    }
    SortByDownloadSize(entries);
}

} // namespace

bool FileCheckRequest::SerializeFields(CArchive& archive)
{
    if (!COERequestMessage::SerializeFields(archive))
        return false;
    ArchiveWString(product, archive);
    SerializeParameters(parameters, archive);
    if (archive.IsWriting()) {
        // Version 0 writes no field; a reader finding no bytes left keeps 0, so both forms read
        // back as the same version.
        if (version != 0)
            ArchiveU32(version, archive);
    } else {
        version = 0;
        if (!archive.HasError() && archive.Remaining() > 0)
            ArchiveU32(version, archive);
    }
    return !archive.HasError();
}

CountedPtr<FileCheckReply> FileCheckRequest::MakeReply(HRESULT result) const
{
    CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
    reply->SetResult(result);
    reply->SetContextNumber(GetContextNumber());
    // The reply is written at the version the request came with.
    reply->version = version;
    return reply;
}

HRESULT FileCheckRequest::Dispatch(OECallResult* callResult)
{
    IFettleRequestHandler* handler = nullptr;
    const HRESULT hr = QueryDispatchTarget(callResult, IID_IFettleRequestHandler, handler);
    if (FAILED(hr))
        return hr;
    const HRESULT handled = handler->OnCheckProductRequest(this);
    // The handler came back with a reference, released once it has answered.
    handler->Release();
    return handled;
}

bool FileCheckReply::SerializeFields(CArchive& archive)
{
    if (!COEResponseMessage::SerializeFields(archive))
        return false;
    // A reader reads every field: it is always the current version.
    const uint32_t at = archive.IsWriting() ? version : kFileCheckVersion;
    SerializeEntries(entries, at, archive);
    ArchiveWString(fileServers, archive);
    // E.g. version 5 writes the minimum speed but not the check stamp; below 4, neither.
    if (at >= 4)
        ArchiveU32(minimumSpeed, archive);
    if (at >= 7)
        serializeGuid(checkStamp, archive);
    // A failed read hands no partial entry list to the handler.
    if (archive.HasError() && !archive.IsWriting())
        entries.clear();
    return !archive.HasError();
}

HRESULT FileCheckReply::Dispatch(OECallResult* callResult)
{
    if (!callResult || !callResult->Target())
        return E_POINTER;
    const COEMessage* request = GetRequest();
    if (!request || request->GetType() != kFileCheckRequestType)
        return E_INVALIDARG;
    IFettleResponseHandler* handler = nullptr;
    if (FAILED(QueryDispatchTarget(callResult, IID_IFettleResponseHandler, handler)))
        return E_NOINTERFACE;
    handler->OnCheckProductResponse(GetResult(), fileServers, entries, minimumSpeed, checkStamp);
    handler->Release();
    return S_OK;
}

bool RegisterFileCheckMessages()
{
    // The local static runs the registration once, even under concurrent first calls; later calls
    // return its first result.
    static const bool registered = COEMessageFactoryRegistry::Instance().Register(
        kFileCheckReplyType, [] { return static_cast<COEMessage*>(new FileCheckReply()); });
    return registered;
}

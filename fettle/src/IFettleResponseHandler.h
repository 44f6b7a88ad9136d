#pragma once
// IFettleResponseHandler: the client's interface for the patch server's
// replies (IID_IFettleResponseHandler). The reply messages find it through
// the request tracker and call its response slots, which follow IUnknown:
// the file-check reply and the data-check reply.

#include "PatchListEntry.h"

#include "fettle/FettleIds.h"

#include "corelib/CoreString.h"

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

class DataCheckReply;

class IFettleResponseHandler : public IUnknown {
public:
    // The file-check reply (or the failure that ended its request): the
    // server's result, its file-server text, the patch list (sorted by
    // download size; the handler may take the entries), the minimum speed
    // and the check stamp.
    virtual void OnCheckProductResponse(HRESULT result, const CoreWString& fileServers,
        PatchEntryList& entries, uint32_t minimumSpeed, const GUID& checkStamp) = 0;
    // The data-check reply (or the failure that ended its request, with an
    // empty reply): the server's result and the reply's fields.
    virtual void OnCheckDatFilesResponse(HRESULT result, const DataCheckReply& reply) = 0;

protected:
    ~IFettleResponseHandler() = default;
};

#pragma once
// IFettleResponseHandler: the client's interface for the patch server's
// replies (IID_IFettleResponseHandler). The reply messages find it through
// the request tracker and call its response slots, which follow IUnknown:
// the file-check reply and the data-check reply, added with the checks.

#include "fettle/FettleIds.h"

#include <platform/Unknown.h>

class IFettleResponseHandler : public IUnknown {
protected:
    ~IFettleResponseHandler() = default;
};

#pragma once
// The patch messages' Dispatch: the delivery's target answers the interface
// the message is for, or the message is not delivered.

#include <online/OECallResult.h>
#include <online/OEService.h>
#include <platform/Types.h>

// The target's interface iid with one reference for the caller: S_OK, or
// E_POINTER without a target and the query's failure (E_NOINTERFACE when it
// gave nothing).
template <class Interface>
[[nodiscard]] HRESULT QueryDispatchTarget(OECallResult* callResult, const IID& iid, Interface*& out)
{
    out = nullptr;
    if (!callResult || !callResult->Target())
        return E_POINTER;
    void* found = nullptr;
    const HRESULT hr = callResult->Target()->QueryInterface(iid, &found);
    if (FAILED(hr) || !found)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    out = static_cast<Interface*>(found);
    return S_OK;
}

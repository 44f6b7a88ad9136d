#pragma once
// The base of every COM-style interface: QueryInterface, AddRef and Release in
// slots 0-2. Interfaces are plain abstract classes with no virtual destructor
// (it would add slots); an object deletes itself in the Release that brings
// its count to 0.

#include "platform/Types.h"

#include <cstdint>

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    // E_POINTER for a null out; E_NOINTERFACE (out set to null) for an id the
    // object does not answer; else S_OK with one reference in out.
    [[nodiscard]] virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

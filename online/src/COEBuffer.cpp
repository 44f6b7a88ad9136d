/*
 * Reference-counted IOEBuffer over a CBuffer: callers get it through QueryInterface and share it
 * with AddRef and Release, and the last Release frees it through the class's own CoreAlloc-based
 * operator delete.
 */
#include "online/COEBuffer.h"

#include "corelib/CoreAlloc.h"

#include <algorithm>
#include <cstring>

COEBuffer* COEBuffer::Create(const CBuffer& bytes)
{
    return new COEBuffer(bytes);
}

void* COEBuffer::operator new(size_t size) noexcept
{
    // A size past 32 bits gives null because CoreAlloc takes a uint32_t; since this allocator is
    // noexcept, the new expression then yields null instead of throwing.
    return size > UINT32_MAX ? nullptr : CoreAlloc(static_cast<uint32_t>(size));
}

void COEBuffer::operator delete(void* p) noexcept
{
    CoreFree(p);
}

HRESULT COEBuffer::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IOEBuffer) {
        AddRef();
        *out = static_cast<IOEBuffer*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t COEBuffer::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t COEBuffer::Release()
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

uint32_t COEBuffer::GetSize()
{
    return m_buffer.Size();
}

const uint8_t* COEBuffer::GetData()
{
    return m_buffer.Data();
}

// Copies what fits, but *size gets the full length, so a caller can retry with that much room;
// e.g. 10 bytes with max 4 copies 4, reports 10 and returns E_FAIL.
HRESULT COEBuffer::CopyTo(void* dst, uint32_t* size, uint32_t max)
{
    if (!dst || max == 0)
        return E_FAIL;
    const uint32_t count = std::min(m_buffer.Size(), max);
    if (count)
        std::memcpy(dst, m_buffer.Data(), count);
    if (size)
        *size = m_buffer.Size();
    return m_buffer.Size() > max ? E_FAIL : S_OK;
}

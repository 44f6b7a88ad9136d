/*
 * Wraps a CBuffer and copies up to max of its bytes out, reporting the count copied; a longer
 * buffer is cut short and the call still returns S_OK.
 */
#include "online/COEBlobBuffer.h"

#include <algorithm>
#include <cstring>

COEBlobBuffer* COEBlobBuffer::Create(const CBuffer& bytes)
{
    return new COEBlobBuffer(bytes);
}

HRESULT COEBlobBuffer::CopyTo(void* dst, uint32_t* size, uint32_t max)
{
    if (!dst)
        return E_POINTER;
    const uint32_t count = std::min(m_buffer.Size(), max);
    if (count)
        std::memcpy(dst, m_buffer.Data(), count);
    if (size)
        *size = count;
    return S_OK;
}

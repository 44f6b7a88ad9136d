#include "corelib/CBufferBlock.h"

#include "corelib/CoreAlloc.h"

#include <cstring>

void* CBufferBlock::operator new(size_t size) noexcept
{
    return CoreAlloc(static_cast<uint32_t>(size));
}

void CBufferBlock::operator delete(void* p) noexcept
{
    CoreFree(p);
}

CBufferBlock::CBufferBlock(uint8_t* data, uint32_t capacity, bool owned, bool writable) noexcept
    : m_data(data), m_capacity(capacity), m_owned(owned ? 1 : 0), m_writable(writable ? 1 : 0)
{
}

CBufferBlock::~CBufferBlock()
{
    if (m_owned)
        CoreFree(m_data);
}

CBufferBlock* CBufferBlock::Create(uint32_t capacity) noexcept
{
    CBufferBlock* block = new CBufferBlock(nullptr, 0, true, true);
    if (block && !block->Reserve(capacity)) {
        block->Release();
        return nullptr;
    }
    return block;
}

CBufferBlock* CBufferBlock::CreateExternal(const void* data, uint32_t size) noexcept
{
    // The caller decides whether the memory may be written in place (see
    // CBuffer::AttachMemory); the block itself only reads it.
    return new CBufferBlock(static_cast<uint8_t*>(const_cast<void*>(data)), size, false, false);
}

void CBufferBlock::Release() noexcept
{
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool CBufferBlock::Reserve(uint32_t n) noexcept
{
    if (m_capacity >= n)
        return true;
    auto* storage = static_cast<uint8_t*>(CoreAlloc(n));
    if (!storage)
        return false;
    if (m_capacity > 0)
        std::memcpy(storage, m_data, m_capacity);
    // Fresh bytes are zeroed so that nothing left over in the heap can reach
    // a file or the network through a view.
    std::memset(storage + m_capacity, 0, n - m_capacity);
    if (m_owned)
        CoreFree(m_data);
    m_data = storage;
    m_capacity = n;
    m_owned = 1;
    return true;
}

/*
 * A buffer is a reference-counted view, made of an offset and a size, into a shared CBufferBlock.
 * Copies share the block through AddRef, moves transfer it and leave the source empty, and Slice
 * makes narrower views of the same block. Resize grows the view through the block's Reserve,
 * sizing the new capacity either exactly or by BufferCapacityFor.
 */
#include "corelib/CBuffer.h"

#include <cstring>
#include <utility>

// Returns 16 below 16. Up to 0x40000 it takes p, the largest power of two not above n, and adds p
// + 3072 steps beyond 6144. For example, 100 gives p=64, then 128; 10000 gives p=8192 and q=11264;
// 12000 gives 11264+8192=19456.
uint32_t BufferCapacityFor(uint32_t n) noexcept
{
    constexpr uint32_t kLarge = 0x40000;
    if (n < 16)
        return 16;
    if (n > kLarge) {
        // Large sizes round up to a multiple of 0x40000, so 0x40001 becomes 0x80000; if rounding
        // would pass 32 bits, n itself is used.
        const uint64_t rounded = (uint64_t(n) + kLarge - 1) / kLarge * kLarge;
        return rounded > 0xFFFFFFFFu ? n : static_cast<uint32_t>(rounded);
    }
    uint32_t p = 1;
    while (p <= n / 2)
        p <<= 1;
    const uint32_t q = p <= 6144 ? p : p + 3072;
    return q >= n ? q : q + p;
}

CBuffer::CBuffer(const void* data, uint32_t size) noexcept
{
    // Null or empty input, or a failed allocation, leaves the buffer empty with a size of 0.
    if (!data || size == 0)
        return;
    m_block = CBufferBlock::Create(size);
    if (!m_block)
        return;
    std::memcpy(m_block->Data(), data, size);
    m_size = size;
}

CBuffer::CBuffer(const CBuffer& other) noexcept
    : m_offset(other.m_offset), m_size(other.m_size), m_block(other.m_block)
{
    if (m_block)
        m_block->AddRef();
}

CBuffer::CBuffer(CBuffer&& other) noexcept
    : m_offset(std::exchange(other.m_offset, 0)),
      m_size(std::exchange(other.m_size, 0)),
      m_block(std::exchange(other.m_block, nullptr))
{
}

CBuffer::~CBuffer()
{
    Drop();
}

CBuffer& CBuffer::operator=(const CBuffer& other) noexcept
{
    // Taken before Drop, which clears this buffer (and so other, when it is this one).
    const uint32_t offset = other.m_offset;
    const uint32_t size = other.m_size;
    CBufferBlock* block = other.m_block;
    // AddRef comes before Drop, so in a self-assignment where this is the block's last holder,
    // Release does not free it.
    if (block)
        block->AddRef();
    Drop();
    m_offset = offset;
    m_size = size;
    m_block = block;
    return *this;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept
{
    if (this != &other) {
        Drop();
        m_offset = std::exchange(other.m_offset, 0);
        m_size = std::exchange(other.m_size, 0);
        m_block = std::exchange(other.m_block, nullptr);
    }
    return *this;
}

void CBuffer::Drop() noexcept
{
    if (m_block)
        m_block->Release();
    m_block = nullptr;
    m_offset = 0;
    m_size = 0;
}

bool CBuffer::AttachMemory(const void* data, uint32_t size) noexcept
{
    Drop();
    // A null pointer leaves the buffer empty and still counts as success.
    if (!data)
        return true;
    // The external block is neither owned nor writable, and its capacity is the caller's size.
    m_block = CBufferBlock::CreateExternal(data, size);
    if (!m_block)
        return false;
    m_size = size;
    return true;
}

bool CBuffer::ResetToNewBlock() noexcept
{
    Drop();
    m_block = CBufferBlock::Create(0);
    return m_block != nullptr;
}

uint8_t* CBuffer::Data() const noexcept
{
    // A block with no storage yet yields null.
    if (!m_block || !m_block->Data())
        return nullptr;
    return m_block->Data() + m_offset;
}

CBuffer CBuffer::Slice(uint32_t offset, uint32_t length) noexcept
{
    CBuffer view;
    // An empty buffer first gets an empty block so the view shares it; if that fails, an empty
    // view is returned.
    if (!m_block && !ResetToNewBlock())
        return view;
    // A view never reaches past this one, so no reader can see beyond the
    // bytes the block really holds.
    if (offset > m_size)
        offset = m_size;
    // Both bounds are clamped: with a size of 10, Slice(4,100) gives offset 4 and length 6, and
    // Slice(20,5) gives offset 10 and length 0.
    if (length > m_size - offset)
        length = m_size - offset;
    view = *this;
    view.m_offset = m_offset + offset;
    view.m_size = length;
    return view;
}

CBuffer CBuffer::SliceFrom(uint32_t offset) noexcept
{
    return Slice(offset, offset < m_size ? m_size - offset : 0);
}

CBuffer CBuffer::Clone() const noexcept
{
    CBuffer copy;
    if (!m_block)
        return copy;
    // The clone owns a new block of exactly m_size bytes, at offset 0.
    copy.m_block = CBufferBlock::Create(m_size);
    if (!copy.m_block)
        return copy;
    if (m_size > 0)
        std::memcpy(copy.m_block->Data(), Data(), m_size);
    copy.m_size = m_size;
    return copy;
}

bool CBuffer::Resize(uint32_t n, uint8_t flags) noexcept
{
    if (m_size < n) {
        // The need is counted from the view's offset, since the view starts m_offset bytes into
        // the block.
        const uint64_t needed = uint64_t(m_offset) + n;
        if (needed > 0xFFFFFFFFu)
            return false;
        CBufferBlock* created = nullptr;
        if (!m_block) {
            created = CBufferBlock::Create(0);
            if (!created)
                return false;
            m_block = created;
            m_offset = 0;
        }
        const uint32_t need = static_cast<uint32_t>(needed);
        if (m_block->Capacity() < need) {
            const uint32_t capacity = (flags & kResizeCapacityRule) ? BufferCapacityFor(need) : need;
            if (!m_block->Reserve(capacity)) {
                // Only a block made by this call is dropped; a block that was already there stays
                // as it was.
                if (created)
                    Drop();
                return false;
            }
        }
        m_size = n;
    } else if (flags & kResizeAllowShrink) {
        m_size = n;
    }
    // Read-only marking applies even when the size did not change.
    if ((flags & kResizeReadOnly) && m_block)
        m_block->SetWritable(false);
    return true;
}

#pragma once
// CBuffer: the core library's byte buffer, a cheap value made of a view
// (offset and size) into a shared, counted CBufferBlock. Copies share the
// block; the last holder frees it. A buffer that never had storage has no
// block. Views never reach past their block's capacity.
//
// A buffer value is not thread-safe; distinct values sharing one block may
// live on different threads (the block's count is atomic).

#include "corelib/CBufferBlock.h"

#include <cstdint>

// The capacity a growing buffer gets for n bytes: below 16, 16; above
// 0x40000, n raised to a multiple of 0x40000; otherwise, with p the highest
// power of two not above n and q = p (p <= 6144) or p + 3072, q when q >= n,
// else q + p. So 100 gives 128, 8192 gives 11264 and 12000 gives 19456.
uint32_t BufferCapacityFor(uint32_t n) noexcept;

class CBuffer {
public:
    // Resize flags.
    static constexpr uint8_t kResizeCapacityRule = 0x1; // grow by BufferCapacityFor, not exactly
    static constexpr uint8_t kResizeAllowShrink = 0x2; // also set a smaller size
    static constexpr uint8_t kResizeReadOnly = 0x4; // clear the block's writable flag

    // An empty buffer without a block.
    CBuffer() noexcept = default;
    // A copy of size bytes at data in a new owned, writable block of exactly
    // that size; an empty buffer when size is 0 or memory runs out.
    CBuffer(const void* data, uint32_t size) noexcept;
    CBuffer(const CBuffer& other) noexcept;
    CBuffer(CBuffer&& other) noexcept;
    ~CBuffer();
    CBuffer& operator=(const CBuffer& other) noexcept;
    CBuffer& operator=(CBuffer&& other) noexcept;

    // Drops the block, then wraps size bytes of the caller's memory in a new
    // block that neither owns it nor may grow it ("not writable"; offset 0).
    // NULL data leaves the buffer empty. The memory must outlive every view
    // of it. Readers never write into it; a writer given this buffer as its
    // output (an archive, ArchiveBuffer) fills it in place, so attach
    // read-only memory only for reading. False when memory for the block runs
    // out (the buffer is then empty).
    [[nodiscard]] bool AttachMemory(const void* data, uint32_t size) noexcept;
    [[nodiscard]] bool Attach(const void* data, uint32_t size) noexcept { return AttachMemory(data, size); }
    [[nodiscard]] bool InitExternal(const void* data, uint32_t size) noexcept
    {
        return AttachMemory(data, size);
    }
    // Drops the block and takes a fresh, empty, owned and writable one.
    [[nodiscard]] bool ResetToNewBlock() noexcept;

    // Block data + offset; nullptr without storage.
    uint8_t* Data() const noexcept;
    uint32_t Size() const noexcept { return m_size; }
    uint32_t Offset() const noexcept { return m_offset; }
    bool IsEmpty() const noexcept { return m_size == 0; }
    // The block's writable flag; true without a block.
    bool IsWritable() const noexcept { return !m_block || m_block->IsWritable(); }
    CBufferBlock* GetBlock() const noexcept { return m_block; }

    // A view of length bytes from offset (relative to this view) sharing the
    // block. A buffer without a block first gets an empty owned one, so the
    // view shares it. The range is clamped to this view.
    CBuffer Slice(uint32_t offset, uint32_t length) noexcept;
    // From offset to the end.
    CBuffer SliceFrom(uint32_t offset) noexcept;
    // A deep copy in a new block of exactly Size() bytes.
    CBuffer Clone() const noexcept;

    // When the size is below n: creates an owned, writable block when there
    // is none and makes its capacity at least offset + n (by the capacity
    // rule with kResizeCapacityRule, else exactly), then size = n. With
    // kResizeAllowShrink a smaller n is set too. kResizeReadOnly clears the
    // block's writable flag. False when memory runs out or offset + n does not
    // fit in 32 bits (the buffer is then unchanged).
    [[nodiscard]] bool Resize(uint32_t n, uint8_t flags) noexcept;
    // Resize(n, kResizeCapacityRule).
    [[nodiscard]] bool Grow(uint32_t n) noexcept { return Resize(n, kResizeCapacityRule); }

private:
    void Drop() noexcept;

    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    CBufferBlock* m_block = nullptr;
};

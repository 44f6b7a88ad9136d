#pragma once
// CBufferBlock: the shared storage behind CBuffer views. A block holds a data
// pointer and a capacity, says whether it owns the storage (and frees it) and
// whether it is writable, and counts its holders. Archives never grow a block
// that is not writable (a writer given one as its output fills the bytes it
// has in place and fails beyond them); CBuffer::Resize itself does not look
// at the flag.
//
// The count is atomic: buffers cross threads (downloads are filled on the
// host's thread and read on a patch operation's thread). The bytes themselves
// are not guarded; holders on different threads must not write the same block
// at the same time.

#include <atomic>
#include <cstddef>
#include <cstdint>

class CBufferBlock {
public:
    // A new owned, writable block with room for exactly capacity bytes (no
    // storage for 0), count 1. nullptr when memory runs out.
    static CBufferBlock* Create(uint32_t capacity) noexcept;
    // A new, not writable block over memory it does not own, count 1.
    // nullptr when memory runs out.
    static CBufferBlock* CreateExternal(const void* data, uint32_t size) noexcept;

    CBufferBlock(const CBufferBlock&) = delete;
    CBufferBlock& operator=(const CBufferBlock&) = delete;

    void AddRef() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one frees owned storage and the block.
    void Release() noexcept;
    uint32_t RefCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

    uint8_t* Data() const noexcept { return m_data; }
    uint32_t Capacity() const noexcept { return m_capacity; }
    bool IsOwned() const noexcept { return m_owned != 0; }
    bool IsWritable() const noexcept { return m_writable != 0; }
    void SetWritable(bool writable) noexcept { m_writable = writable ? 1 : 0; }

    // Makes the capacity at least n: nothing when it already is; otherwise
    // new storage of exactly n bytes takes the old bytes (the rest zeroed),
    // the old storage is freed when owned, and the block owns the new one.
    // False when memory runs out (the block is unchanged).
    [[nodiscard]] bool Reserve(uint32_t n) noexcept;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;

private:
    CBufferBlock(uint8_t* data, uint32_t capacity, bool owned, bool writable) noexcept;
    ~CBufferBlock();

    uint8_t* m_data;
    uint32_t m_capacity;
    uint8_t m_owned;
    uint8_t m_writable;
    std::atomic<uint32_t> m_refCount{1};
};

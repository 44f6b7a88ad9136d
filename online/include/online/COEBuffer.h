#pragma once
// COEBuffer: the IOEBuffer over a CBuffer (sharing its block), count 1 at
// creation.
//
// CopyTo(dst, size, max): E_FAIL when dst is null or max is 0; copies
// min(size of the buffer, max) bytes; E_FAIL when the buffer was longer than
// max (the copy is cut short), else S_OK; size, when given, receives the
// buffer's full size, not the number copied.

#include "online/IOEBuffer.h"

#include "corelib/CBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class COEBuffer : public IOEBuffer {
public:
    // A new buffer sharing bytes' block, with its first reference; nullptr
    // when memory runs out.
    static COEBuffer* Create(const CBuffer& bytes);

    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetSize() override;
    const uint8_t* GetData() override;
    [[nodiscard]] HRESULT CopyTo(void* dst, uint32_t* size, uint32_t max) override;

    const CBuffer& Buffer() const noexcept { return m_buffer; }

    // Freed by the module that made it.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;

protected:
    explicit COEBuffer(const CBuffer& bytes) noexcept : m_buffer(bytes) { }
    virtual ~COEBuffer() = default;

    CBuffer m_buffer;

private:
    std::atomic<uint32_t> m_refCount{1};
};

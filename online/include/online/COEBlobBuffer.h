#pragma once
// COEBlobBuffer: the IOEBuffer the data-check messages make for the blob
// they carry. It differs from COEBuffer only in CopyTo(dst, size, max):
// E_POINTER for a null dst; copies min(size of the buffer, max) bytes;
// size, when given, receives the number of bytes copied; S_OK even when the
// copy was cut short.

#include "online/COEBuffer.h"

class COEBlobBuffer final : public COEBuffer {
public:
    // A new blob buffer sharing bytes' block, with its first reference;
    // nullptr when memory runs out.
    static COEBlobBuffer* Create(const CBuffer& bytes);

    [[nodiscard]] HRESULT CopyTo(void* dst, uint32_t* size, uint32_t max) override;

private:
    explicit COEBlobBuffer(const CBuffer& bytes) noexcept : COEBuffer(bytes) { }
};

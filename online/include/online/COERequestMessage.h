#pragma once
// COERequestMessage: the base of a request: after the flags byte its first
// field is the u32 context number, which the request tracker stores before
// sending and the peer echoes in its response. 0 in a newly made request.

#include "online/COEMessage.h"

class COERequestMessage : public COEMessage {
public:
    explicit COERequestMessage(uint32_t type) noexcept : COEMessage(type) { }

    uint32_t GetContextNumber() const noexcept { return m_contextNumber; }
    // Sets the field and marks the payload stale.
    void SetContextNumber(uint32_t number) noexcept;

    // The flags byte, then the context number.
    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

protected:
    ~COERequestMessage() override = default;

private:
    uint32_t m_contextNumber = 0;
};

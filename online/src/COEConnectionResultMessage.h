#pragma once
// COEConnectionResultMessage (type 0x20000001): the out-of-band connection
// result a server may send; the connection handles it itself. Its body after
// the flags byte is the u32 status (an HRESULT).

#include "online/COEMessage.h"

#include <platform/Types.h>

#include <cstdint>

class COEConnectionResultMessage final : public COEMessage {
public:
    static constexpr uint32_t kType = 0x20000001;

    COEConnectionResultMessage() noexcept : COEMessage(kType) { }

    [[nodiscard]] HRESULT GetStatus() const noexcept { return m_status; }
    void SetStatus(HRESULT status) noexcept;

    // The flags byte, then the status.
    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    // Registers the type with the message factory (once; any thread).
    static void Register();

private:
    ~COEConnectionResultMessage() override = default;

    HRESULT m_status = S_OK;
};

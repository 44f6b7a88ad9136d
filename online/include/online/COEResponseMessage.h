#pragma once
// COEResponseMessage: the base of a response: after the flags byte the
// request's u32 context number, then the u32 result code. After delivery it
// also holds (not serialised) a counted reference to its request and the
// caller's local-context value.
//
// A response made by the request tracker in place of a reply that never came
// carries a failure code, never 0: the routing error, OEC_E_NOTCONNECTED,
// OEC_E_CONNECTIONTIMEDOUT or E_ABORT.

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"

#include <cstdint>

class COEResponseMessage : public COEMessage {
public:
    explicit COEResponseMessage(uint32_t type) noexcept : COEMessage(type) { }

    uint32_t GetContextNumber() const noexcept { return m_contextNumber; }
    void SetContextNumber(uint32_t number) noexcept;
    [[nodiscard]] HRESULT GetResult() const noexcept { return m_result; }
    void SetResult(HRESULT result) noexcept;

    // The request this response answers (set on delivery), and the value the
    // caller passed with it.
    COEMessage* GetRequest() const noexcept { return m_request.Get(); }
    void SetRequest(COEMessage* request) noexcept { m_request.Assign(request); }
    uintptr_t GetLocalContext() const noexcept { return m_localContext; }
    void SetLocalContext(uintptr_t value) noexcept { m_localContext = value; }

    // The flags byte, the context number, the result code.
    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

protected:
    ~COEResponseMessage() override = default;

private:
    uint32_t m_contextNumber = 0;
    HRESULT m_result = S_OK;
    CountedPtr<COEMessage> m_request;
    uintptr_t m_localContext = 0;
};

#pragma once
// COEMessage: the base of every message a component exchanges with a game
// server service: reference count, the 32-bit message type, a flags word and
// the cached serialised payload.
//
// Flags word:
//   bits 0-7   the message's flags byte, the only field the base serialises
//              (0 in locally built messages; a message built from the network
//              has kFlagKept set when made with the keep option)
//   0x400      the payload may be reused as a cache
//   0x100000   the payload is stale (or the last serialisation failed)
//   0x200000   the fields are valid (built locally, or deserialised)
//   0x400000   the serialisation variant the payload was made with
// A new message has 0x300400: cache allowed, stale, fields valid.
//
// Body bytes: a version-less archive ('Core' 2, no header word): the flags
// byte, then the derived class's fields. The variant travels with the
// payload but has no effect on the format.
//
// Request/response convention (COERequestMessage, COEResponseMessage): a
// request's first field after the flags byte is its u32 context number; a
// response echoes it and adds a u32 result code. Response type = request
// type | the component's response mask (0x2f100000 for the patch client).
//
// Counts are atomic; everything else is used by one thread at a time.

#include "corelib/CArchive.h"
#include "corelib/CBuffer.h"
#include "corelib/CRefCounted.h"

#include <platform/Types.h>

#include <cstdint>

class OECallResult;
struct OEResponseInfo;

class COEMessage : public CRefCounted {
public:
    static constexpr uint32_t kFlagsByteMask = 0xFF;
    static constexpr uint32_t kFlagKept = 0x40; // flags byte: made from the network with the keep option
    static constexpr uint32_t kFlagLocal = 0x80; // flags byte: never taken from the network
    static constexpr uint32_t kFlagCacheAllowed = 0x400;
    static constexpr uint32_t kFlagStale = 0x100000;
    static constexpr uint32_t kFlagFieldsValid = 0x200000;
    static constexpr uint32_t kFlagVariant = 0x400000;
    static constexpr uint32_t kInitialFlags = kFlagCacheAllowed | kFlagStale | kFlagFieldsValid;

    explicit COEMessage(uint32_t type) noexcept : m_type(type) { }

    uint32_t GetType() const noexcept { return m_type; }
    uint32_t GetFlags() const noexcept { return m_flags; }
    uint8_t GetFlagsByte() const noexcept { return static_cast<uint8_t>(m_flags & kFlagsByteMask); }
    void SetFlagsByte(uint8_t value) noexcept { m_flags = (m_flags & ~kFlagsByteMask) | value; }
    // Allows or forbids reusing the payload as a cache.
    void SetCacheAllowed(bool allowed) noexcept;
    // A field changed: the next Serialize writes the payload again.
    void MarkStale() noexcept { m_flags |= kFlagStale; }
    // The payload as it stands (cached, or as received).
    const CBuffer& GetPayload() const noexcept { return m_payload; }

    // Called when the message is delivered to the self-dispatch service or
    // by a response's own delivery (the request tracker). S_FALSE: not
    // handled.
    [[nodiscard]] virtual HRESULT Dispatch(OECallResult* callResult);
    // Called by the router when the message could not be routed; flag 1 for
    // a failed route. Does nothing here.
    virtual void OnDeliveryFailed(const OEResponseInfo& info, uint32_t flag);
    // Whether a queued message of the same type is like this newer one
    // (queued deliveries with a replace policy). True here.
    virtual bool Matches(const COEMessage& newer) const;
    // The payload in the given variant: the cached one when caching is
    // allowed, it is not stale and was made with that variant; otherwise the
    // fields are written anew (a failed write marks it stale). True when the
    // payload is not stale. The bytes are shared with the cache: read them,
    // never write into them.
    [[nodiscard]] virtual bool Serialize(bool variant, CBuffer& payload);
    // Takes received bytes as the payload: the fields are no longer valid,
    // the payload is not stale; with deserializeNow the fields are read at
    // once and the result is Deserialize's, else S_OK.
    [[nodiscard]] virtual HRESULT SetPayload(const CBuffer& bytes, bool variant, bool deserializeNow);
    // Reads the fields from the payload unless they are valid: S_OK, or the
    // archive's recorded error (the fields are then not valid).
    [[nodiscard]] virtual HRESULT Deserialize();
    // Writes or reads the fields: here the flags byte (reading keeps the
    // local bits 0x40 and 0x80 of the flags byte as they are). Derived
    // classes call it first, then add their own fields. False on an archive
    // error.
    [[nodiscard]] virtual bool SerializeFields(CArchive& archive);

protected:
    ~COEMessage() override = default;

private:
    uint32_t m_type;
    uint32_t m_flags = kInitialFlags;
    CBuffer m_payload;
};

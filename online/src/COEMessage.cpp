/*
 * Base message behaviour: a message keeps its serialized payload and flag bits, and it reuses that
 * payload while caching is allowed, the fields have not changed and the same variant is asked for.
 * A received payload is decoded into fields only once. Subclasses write their fields after the
 * flags byte.
 */
#include "online/COEMessage.h"

#include "online/VersionlessArchive.h"

void COEMessage::SetCacheAllowed(bool allowed) noexcept
{
    if (allowed)
        m_flags |= kFlagCacheAllowed;
    else
        m_flags &= ~kFlagCacheAllowed;
}

HRESULT COEMessage::Dispatch(OECallResult*)
{
    return S_FALSE;
}

void COEMessage::OnDeliveryFailed(const OEResponseInfo&, uint32_t)
{
}

bool COEMessage::Matches(const COEMessage&) const
{
    return true;
}

bool COEMessage::Serialize(bool variant, CBuffer& payload)
{
    const bool cachedVariant = (m_flags & kFlagVariant) != 0;
    // E.g. with caching allowed, a payload that is not stale and a cached variant of false, a call
    // for false returns the stored bytes and a call for true writes them again.
    if ((m_flags & kFlagCacheAllowed) && !(m_flags & kFlagStale) && cachedVariant == variant) {
        payload = m_payload;
        return true;
    }
    if (variant)
        m_flags |= kFlagVariant;
    else
        m_flags &= ~kFlagVariant;
    CBuffer written;
    // A failed write stores an empty payload marked stale, so this call returns false and the next
    // one tries again.
    if (SUCCEEDED(SaveVersionless(written, [this](CArchive& archive) { SerializeFields(archive); }))) {
        m_payload = written;
        m_flags &= ~kFlagStale;
    } else {
        m_payload = CBuffer();
        m_flags |= kFlagStale;
    }
    payload = m_payload;
    return !(m_flags & kFlagStale);
}

HRESULT COEMessage::SetPayload(const CBuffer& bytes, bool variant, bool deserializeNow)
{
    m_payload = bytes;
    m_flags &= ~(kFlagStale | kFlagFieldsValid);
    if (variant)
        m_flags |= kFlagVariant;
    else
        m_flags &= ~kFlagVariant;
    return deserializeNow ? Deserialize() : S_OK;
}

HRESULT COEMessage::Deserialize()
{
    if (m_flags & kFlagFieldsValid)
        return S_OK;
    const HRESULT hr = LoadVersionless(m_payload, [this](CArchive& archive) { SerializeFields(archive); });
    if (SUCCEEDED(hr))
        m_flags |= kFlagFieldsValid;
    return hr;
}

bool COEMessage::SerializeFields(CArchive& archive)
{
    uint8_t* byte = archive.Consume(1);
    if (!byte)
        return false;
    if (archive.IsWriting()) {
        *byte = GetFlagsByte();
    } else {
        // The kept and local bits stay as this side set them; only the other bits come from the
        // received byte.
        constexpr uint8_t kLocalBits = kFlagKept | kFlagLocal;
        SetFlagsByte(static_cast<uint8_t>((*byte & ~kLocalBits) | (GetFlagsByte() & kLocalBits)));
    }
    return true;
}

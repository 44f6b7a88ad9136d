/*
 * Process-wide table from message type to creator function, guarded by a mutex. Create makes a
 * message of a registered type, and CreateFromArchive also loads a received payload into it,
 * turning each outcome into a result code.
 */
#include "online/COEMessageFactoryRegistry.h"

#include "online/ResultCodes.h"

COEMessageFactoryRegistry& COEMessageFactoryRegistry::Instance()
{
    static COEMessageFactoryRegistry registry;
    return registry;
}

bool COEMessageFactoryRegistry::Register(uint32_t type, COEMessageCreator creator)
{
    if (!creator)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    auto [it, added] = m_creators.emplace(type, creator);
    // Registering the same creator again succeeds; a different creator for a type already taken
    // fails and the first one stays.
    return added || it->second == creator;
}

uint32_t COEMessageFactoryRegistry::Create(uint32_t type, CountedPtr<COEMessage>& out) const
{
    out = nullptr;
    COEMessageCreator creator = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_creators.find(type);
        if (it == m_creators.end())
            return kUnknownType;
        // The creator is called after the lock is released, so it runs outside the registry's
        // mutex.
        creator = it->second;
    }
    out = CountedPtr<COEMessage>::Adopt(creator());
    return out ? kCreated : kCreatorFailed;
}

uint32_t COEMessageFactoryRegistry::CreateFromArchive(
    uint32_t type, const CBuffer& payload, uint32_t options, CountedPtr<COEMessage>& out) const
{
    CountedPtr<COEMessage> message;
    const uint32_t created = Create(type, message);
    out = nullptr;
    if (created != kCreated)
        return created;
    CBuffer bytes = payload;
    if (options & kOptionCopyPayload) {
        bytes = payload.Clone();
        // A clone whose size differs from the original is taken as a failed copy.
        if (bytes.Size() != payload.Size())
            return kPayloadFailed;
    }
    const bool keep = (options & kOptionKeep) != 0;
    // With kOptionKeep the message is marked kept and its payload is taken as the variant form.
    if (keep)
        message->SetFlagsByte(static_cast<uint8_t>(message->GetFlagsByte() | COEMessage::kFlagKept));
    const HRESULT hr = message->SetPayload(bytes, keep, (options & kOptionDeserializeNow) != 0);
    if (FAILED(hr))
        return hr == OER_E_PAYLOADREFUSED ? kPayloadRefused : kPayloadFailed;
    out = std::move(message);
    return kCreated;
}

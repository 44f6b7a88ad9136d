#pragma once
// COEMessageFactoryRegistry: the process-wide table from message type to the
// function that makes a message of that type, so a message can be built from
// a type number received off the wire. Made on first use, destroyed at exit.
// Components register their creators from static initialisers, before any
// other use; the table is guarded, so any thread may use it.

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"

#include "corelib/CBuffer.h"

#include <platform/Types.h>

#include <cstdint>
#include <map>
#include <mutex>

// Makes a new message of its type with count 1, or returns nullptr when
// memory runs out.
using COEMessageCreator = COEMessage* (*)();

class COEMessageFactoryRegistry {
public:
    // Results of Create and CreateFromArchive.
    static constexpr uint32_t kCreated = 0;
    static constexpr uint32_t kUnknownType = 1; // also: nothing registered
    static constexpr uint32_t kCreatorFailed = 2; // the creator returned null
    static constexpr uint32_t kPayloadFailed = 3; // SetPayload failed
    static constexpr uint32_t kPayloadRefused = 4; // SetPayload failed with OER_E_PAYLOADREFUSED

    // CreateFromArchive options.
    static constexpr uint32_t kOptionDeserializeNow = 1;
    static constexpr uint32_t kOptionCopyPayload = 2; // copy the bytes instead of sharing them
    static constexpr uint32_t kOptionKeep = 4; // flags byte gets COEMessage::kFlagKept; variant payload

    static COEMessageFactoryRegistry& Instance();

    // Stores the creator unless a different one is registered for the type
    // (then nothing changes and the result is false).
    [[nodiscard]] bool Register(uint32_t type, COEMessageCreator creator);
    // A new message of the type (kCreated), or none (kUnknownType,
    // kCreatorFailed).
    uint32_t Create(uint32_t type, CountedPtr<COEMessage>& out) const;
    // Create, then takes payload as the message's payload (SetPayload with
    // the keep option as the variant and kOptionDeserializeNow as its last
    // argument). On any failure out is empty.
    uint32_t CreateFromArchive(
        uint32_t type, const CBuffer& payload, uint32_t options, CountedPtr<COEMessage>& out) const;

private:
    COEMessageFactoryRegistry() = default;

    mutable std::mutex m_lock;
    std::map<uint32_t, COEMessageCreator> m_creators;
};

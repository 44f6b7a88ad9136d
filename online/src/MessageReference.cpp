/*
 * Reads or writes a message as a nested reference: a 32-bit type, where 0 means no message,
 * followed by the message's own serialized bytes in a buffer. Reading rebuilds the message through
 * the factory registry and succeeds only when the registry reports it was created.
 */
#include "online/MessageReference.h"

#include "OnlineLog.h"
#include "online/COEMessageFactoryRegistry.h"

#include "corelib/ArchiveFields.h"

[[nodiscard]] bool ArchiveMessageReference(CountedPtr<COEMessage>& message, CArchive& archive)
{
    if (archive.IsWriting()) {
        // A null message is written as type 0 with no payload, which the reading side turns back
        // into null.
        uint32_t type = message ? message->GetType() : 0;
        ArchiveU32(type, archive);
        if (!message || archive.HasError())
            return !archive.HasError();
        CBuffer payload;
        if (!message->Serialize(false, payload)) {
            archive.SetError(E_FAIL);
            return false;
        }
        ArchiveBuffer(payload, archive);
        return !archive.HasError();
    }

    // The reference is cleared first, so on any read failure or a type of 0 the caller is left
    // holding null.
    message = nullptr;
    uint32_t type = 0;
    ArchiveU32(type, archive);
    if (archive.HasError() || type == 0)
        return !archive.HasError();
    CBuffer payload;
    ArchiveBuffer(payload, archive);
    if (archive.HasError())
        return false;
    CountedPtr<COEMessage> made;
    const uint32_t result = COEMessageFactoryRegistry::Instance().CreateFromArchive(
        type, payload, COEMessageFactoryRegistry::kOptionDeserializeNow, made);
    if (result == COEMessageFactoryRegistry::kUnknownType ||
        result == COEMessageFactoryRegistry::kCreatorFailed)
        LogPrintf(kLogFailure, onlineSharedChannel(),
            "Failed to allocate message 0x%08x, did you add a cross servermessage and forget to declare a "
            "MessageFactoryPlugin?",
            type);
    // Any outcome other than kCreated, including those not logged above, marks the archive failed.
    if (result != COEMessageFactoryRegistry::kCreated) {
        archive.SetError(E_FAIL);
        return false;
    }
    message = std::move(made);
    return true;
}

/*
 * Defines the wire form of item messages and their parts, and registers their factories with the
 * message registry. An item carries a hand-back word, forward data (identity, value, two id lists)
 * and records. Each record is nested as a tag, a length and a body that the registry rebuilds as a
 * record message. Fixed-field message types get their layouts from one switch. Every count read is
 * checked against the bytes remaining before anything is allocated, and registration runs once,
 * whether it is reached at load or through RegisterItemMessages.
 */
#include "kvxfettle/ItemMessages.h"

#include "kvxfettle/DataIdTypeTable.h"

#include "online/COEMessageFactoryRegistry.h"

#include "corelib/ArchiveFields.h"

#include <cstring>

namespace kvxfettle {

namespace {

// Reads (or writes) a u32 count of entries of at least `entryBytes` bytes
// each; reading refuses a count the remaining bytes cannot hold.
[[nodiscard]] bool ArchiveCount(uint32_t& count, uint32_t entryBytes, CArchive& archive)
{
    ArchiveU32(count, archive);
    if (archive.HasError())
        return false;
    // The product is taken in 64 bits so it cannot wrap: 100 entries of 4 bytes need 400 bytes
    // left.
    if (!archive.IsWriting() && uint64_t{count} * entryBytes > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    return true;
}

// Only data ids travel; on reading, each entry's type is derived from the identity and the id, so
// the identity must already be known.
[[nodiscard]] bool ArchiveIdList(std::vector<ForwardDataId>& list, uint64_t identity, CArchive& archive)
{
    uint32_t count = static_cast<uint32_t>(list.size());
    if (!ArchiveCount(count, 4, archive))
        return false;
    if (!archive.IsWriting())
        list.assign(count, {});
    for (ForwardDataId& entry : list) {
        ArchiveU32(entry.dataId, archive);
        if (!archive.IsWriting())
            entry.type = ForwardTypeOf(identity, entry.dataId);
    }
    return !archive.HasError();
}

// The smallest forward data: identity, value and two empty lists.
constexpr uint32_t kForwardDataMinBytes = 8 + 4 + 4 + 4;

// Maps each fixed-field type to its count of u32 words and whether a u16 follows: 180 takes three
// words, and 239 takes two words plus the u16. Any other type yields nullptr.
COEMessage* MakeFixed(uint32_t type)
{
    switch (type) {
    case 37:
    case 245: return new FixedFieldsMessage(type, 0, false);
    case 180: return new FixedFieldsMessage(type, 3, false);
    case 239: return new FixedFieldsMessage(type, 2, true);
    case 312: return new FixedFieldsMessage(type, 1, false);
    default: return nullptr;
    }
}

[[nodiscard]] bool RegisterAll()
{
    auto& registry = COEMessageFactoryRegistry::Instance();
    // Results are joined with &=, so every registration is attempted and a single failure makes
    // the whole result false.
    bool ok = registry.Register(kItemMessageType, [] { return static_cast<COEMessage*>(new ItemMessage()); });
    ok &= registry.Register(
        kItemRecordMessageType, [] { return static_cast<COEMessage*>(new ItemRecordMessage()); });
    ok &= registry.Register(
        ForwardDataListMessage::kType, [] { return static_cast<COEMessage*>(new ForwardDataListMessage()); });
    ok &= registry.Register(
        ValueListMessage::kType, [] { return static_cast<COEMessage*>(new ValueListMessage()); });
    ok &= registry.Register(37, [] { return MakeFixed(37); });
    ok &= registry.Register(180, [] { return MakeFixed(180); });
    ok &= registry.Register(239, [] { return MakeFixed(239); });
    ok &= registry.Register(245, [] { return MakeFixed(245); });
    ok &= registry.Register(312, [] { return MakeFixed(312); });
    return ok;
}

// Registered at load time as well, for readers that reach the factory first.
[[maybe_unused]] const bool g_registeredAtLoad = (RegisterItemMessages(), true);

} // namespace

// A data id below 0xFFFF0000 with a nonzero table type keeps that type. Otherwise the identity's
// top byte picks 62, 17 or 32 for values 1 to 3, so identity 0x0200000000000000 gives 17; any
// other top byte falls back to the table type.
uint32_t ForwardTypeOf(uint64_t identity, uint32_t dataId)
{
    const uint32_t type = TypeOfDataId(dataId);
    if (dataId < 0xFFFF0000u && type != 0)
        return type;
    switch (static_cast<uint8_t>(identity >> 56)) {
    case 1: return 62;
    case 2: return 17;
    case 3: return 32;
    default: return type;
    }
}

bool DatForwardData::Serialize(CArchive& archive)
{
    // The identity goes first because reading the two id lists needs it to derive each entry's
    // type.
    ArchiveU64(identity, archive);
    ArchiveU32(value, archive);
    return ArchiveIdList(firstList, identity, archive) && ArchiveIdList(purgeList, identity, archive);
}

bool ItemRecordMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU64(value64, archive);
    ArchiveU32(value1, archive);
    ArchiveU32(dataId, archive);
    ArchiveU32(value2, archive);
    ArchiveBool(compressed, archive);
    ArchiveU32(format, archive);
    if (archive.HasError())
        return false;

    // The first four bytes of the buffer are not sent: a 20-byte buffer writes length 20 followed
    // by 16 bytes, and reading rebuilds 20 bytes with the first four zeroed. A length below kHead
    // is refused in both directions.
    constexpr uint32_t kHead = RecordBuffer::kHeadRoom;
    if (archive.IsWriting()) {
        if (bytes.size() < kHead || bytes.size() > UINT32_MAX) {
            archive.SetError(E_FAIL);
            return false;
        }
        uint32_t length = static_cast<uint32_t>(bytes.size());
        ArchiveU32(length, archive);
        uint8_t* out = archive.Consume(length - 4);
        if (!out)
            return false;
        std::memcpy(out, bytes.data() + 4, length - 4);
        return true;
    }
    uint32_t length = 0;
    ArchiveU32(length, archive);
    if (archive.HasError())
        return false;
    if (length < kHead || length - 4 > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    const uint8_t* in = archive.Consume(length - 4);
    if (!in)
        return false;
    bytes.assign(length, 0);
    std::memcpy(bytes.data() + 4, in, length - 4);
    return true;
}

bool ItemMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU32(handBack, archive);
    if (!forward.Serialize(archive))
        return false;

    // Records follow a packed count, each framed as a tag and a byte length around the body
    // produced by the record's own Serialize.
    uint32_t count = static_cast<uint32_t>(records.size());
    ArchivePackedU32(count, archive);
    if (archive.HasError())
        return false;
    if (archive.IsWriting()) {
        for (CountedPtr<ItemRecordMessage>& record : records) {
            CBuffer body;
            if (!record || !record->Serialize(false, body)) {
                archive.SetError(E_FAIL);
                return false;
            }
            uint32_t tag = kItemTag;
            uint32_t length = body.Size();
            ArchiveU32(tag, archive);
            ArchiveU32(length, archive);
            uint8_t* out = archive.Consume(length);
            if (!out)
                return false;
            if (length)
                std::memcpy(out, body.Data(), length);
        }
        return !archive.HasError();
    }

    // Each record takes at least its tag and length: a count beyond that is
    // refused before anything is made.
    if (uint64_t{count} * 8 > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    records.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tag = 0;
        uint32_t length = 0;
        // The tag is read past; only the length bounds the body handed to the factory.
        ArchiveU32(tag, archive);
        ArchiveU32(length, archive);
        if (archive.HasError())
            return false;
        // A record message holds at least its flags byte.
        if (length == 0 || length > archive.Remaining()) {
            archive.SetError(E_FAIL);
            return false;
        }
        const uint8_t* in = archive.Consume(length);
        if (!in)
            return false;
        CountedPtr<COEMessage> message;
        // The body is rebuilt through the registry as a record message and deserialized at once;
        // the cast below makes sure the factory produced that class before the record is kept.
        if (COEMessageFactoryRegistry::Instance().CreateFromArchive(kItemRecordMessageType,
                CBuffer(in, length), COEMessageFactoryRegistry::kOptionDeserializeNow,
                message) != COEMessageFactoryRegistry::kCreated) {
            archive.SetError(E_FAIL);
            return false;
        }
        auto* record = dynamic_cast<ItemRecordMessage*>(message.Get());
        if (!record) {
            archive.SetError(E_FAIL);
            return false;
        }
        records.emplace_back(record);
    }
    return true;
}

bool FixedFieldsMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    // The word count and whether the trailing u16 is present come from the values MakeFixed passed
    // when building the message.
    for (uint32_t i = 0; i < m_u32Count; ++i)
        ArchiveU32(words[i], archive);
    if (m_withU16)
        ArchiveU16(half, archive);
    return !archive.HasError();
}

bool ForwardDataListMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    ArchiveU32(word, archive);
    uint32_t count = static_cast<uint32_t>(entries.size());
    // Each entry needs at least the smallest forward data (20 bytes) plus its u64 value, 28 bytes
    // in all, so a count of 10 needs 280 bytes left.
    if (!ArchiveCount(count, kForwardDataMinBytes + 8, archive))
        return false;
    if (!archive.IsWriting())
        entries.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // Reading grows the list one entry at a time so entries[i] exists; writing uses the count
        // taken from the list size.
        if (!archive.IsWriting())
            entries.emplace_back();
        Entry& entry = entries[i];
        if (!entry.forward.Serialize(archive))
            return false;
        ArchiveU64(entry.value, archive);
    }
    return !archive.HasError();
}

bool ValueListMessage::SerializeFields(CArchive& archive)
{
    if (!COEMessage::SerializeFields(archive))
        return false;
    // Two fixed words come first, then a u32 count and that many u32 values, each counted at 4
    // bytes against the remaining input.
    ArchiveU32(words[0], archive);
    ArchiveU32(words[1], archive);
    uint32_t count = static_cast<uint32_t>(values.size());
    if (!ArchiveCount(count, 4, archive))
        return false;
    if (!archive.IsWriting())
        values.assign(count, 0);
    for (uint32_t& value : values)
        ArchiveU32(value, archive);
    return !archive.HasError();
}

void RegisterItemMessages()
{
    // The function-local static makes RegisterAll run once, even with concurrent first callers;
    // later calls do nothing, and a failed registration is not retried.
    static const bool registered = RegisterAll();
    (void)registered;
}

} // namespace kvxfettle

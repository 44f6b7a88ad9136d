#pragma once
// The messages of forward-patch items and their neighbours, read and
// written through the online engine's message framework. Every body starts
// with the message base's flags byte; the fields below follow, little-endian.
//
//   4    ItemMessage        u32 hand-back value; DatForwardData; packed count
//                           of records, each u32 tag 181 (ignored on read),
//                           u32 length M, M bytes of one message 181
//   181  ItemRecordMessage  u64, u32, u32 data id, u32, compressed byte (0 or
//                           1), u32 format, record bytes: u32 L, then the
//                           L - 4 bytes after it. The L bytes from the length
//                           word on are a record buffer's 8 bytes of head room
//                           (the length word and 4 reserved bytes) and its
//                           L - 8 payload bytes; read back, the first word is
//                           zero. L below 8 is refused.
//   37, 245                 nothing more
//   112                     u32; u32 count, per entry DatForwardData, u64
//   180                     u32, u32, u32
//   221                     u32, u32; u32 count, that many u32
//   239                     u32, u32, u16
//   312                     u32
//
// DatForwardData: u64 dat identity, u32, then two id lists (the first and
// the purge list), each a u32 count and that many u32 data ids. In memory
// each id carries a type: TypeOfDataId of the id, or, for ids from
// 0xFFFF0000 up and ids of type 0, one chosen by the identity's top byte
// (1: 62, 2: 17, 3: 32; another byte keeps the looked-up type).
//
// Readers check every count and length against the bytes left before they
// allocate anything (E_FAIL in the archive otherwise), so a damaged body
// costs no more memory than its own size.

#include "kvxfettle/RecordBuffer.h"

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"

#include "corelib/CArchive.h"

#include <cstdint>
#include <vector>

namespace kvxfettle {

struct ForwardDataId {
    uint32_t type = 0;
    uint32_t dataId = 0;

    friend bool operator==(const ForwardDataId&, const ForwardDataId&) = default;
};

// The type an id of a dat with `identity` gets in an item's lists.
uint32_t ForwardTypeOf(uint64_t identity, uint32_t dataId);

struct DatForwardData {
    uint64_t identity = 0;
    uint32_t value = 0;
    std::vector<ForwardDataId> firstList; // not used when applying
    std::vector<ForwardDataId> purgeList;

    // Writes or reads the fields; false when the archive is in error.
    [[nodiscard]] bool Serialize(CArchive& archive);
};

// The message types of this file.
inline constexpr uint32_t kItemMessageType = 4;
inline constexpr uint32_t kItemRecordMessageType = 181;
// The tag written before an item and before each of its records.
inline constexpr uint32_t kItemTag = 181;

class ItemRecordMessage final : public COEMessage {
public:
    ItemRecordMessage() noexcept : COEMessage(kItemRecordMessageType) { }

    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    uint64_t value64 = 0;
    uint32_t value1 = 0;
    uint32_t dataId = 0;
    uint32_t value2 = 0;
    bool compressed = false;
    uint32_t format = 0;
    // Head room (8 bytes, the first word zero) and payload.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(RecordBuffer::kHeadRoom);

private:
    ~ItemRecordMessage() override = default;
};

class ItemMessage final : public COEMessage {
public:
    ItemMessage() noexcept : COEMessage(kItemMessageType) { }

    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    uint32_t handBack = 0;
    DatForwardData forward;
    std::vector<CountedPtr<ItemRecordMessage>> records;

private:
    ~ItemMessage() override = default;
};

// A message of fixed u32 (and u16) fields after the base: types 37, 180,
// 239, 245 and 312.
class FixedFieldsMessage final : public COEMessage {
public:
    FixedFieldsMessage(uint32_t type, uint32_t u32Count, bool withU16) noexcept
        : COEMessage(type), m_u32Count(u32Count), m_withU16(withU16)
    {
    }

    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    uint32_t words[3] = {};
    uint16_t half = 0;

private:
    ~FixedFieldsMessage() override = default;
    uint32_t m_u32Count;
    bool m_withU16;
};

// Type 112: u32, then forward data with a 64-bit value per entry.
class ForwardDataListMessage final : public COEMessage {
public:
    static constexpr uint32_t kType = 112;
    struct Entry {
        DatForwardData forward;
        uint64_t value = 0;
    };

    ForwardDataListMessage() noexcept : COEMessage(kType) { }
    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    uint32_t word = 0;
    std::vector<Entry> entries;

private:
    ~ForwardDataListMessage() override = default;
};

// Type 221: u32, u32, then a list of u32.
class ValueListMessage final : public COEMessage {
public:
    static constexpr uint32_t kType = 221;

    ValueListMessage() noexcept : COEMessage(kType) { }
    [[nodiscard]] bool SerializeFields(CArchive& archive) override;

    uint32_t words[2] = {};
    std::vector<uint32_t> values;

private:
    ~ValueListMessage() override = default;
};

// Registers the creators of types 4, 181, 37, 112, 180, 221, 239, 245 and
// 312 with the message factory (once; any thread). The item reader calls it
// itself.
void RegisterItemMessages();

} // namespace kvxfettle

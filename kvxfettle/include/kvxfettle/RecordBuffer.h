#pragma once
// The bytes of one record as they travel between the controller, the
// directory and the block file: two words and a byte array whose first 8
// bytes are head room (the block file lays block headers there while it
// writes and reads) followed by the payload.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvxfettle {

struct RecordBuffer {
    // First word of a zero-filled placeholder record (a sequential build
    // stores nothing for it).
    static constexpr uint32_t kPlaceholder = 0xFFFFFFFF;
    static constexpr uint32_t kHeadRoom = 8;

    uint32_t firstWord = 0;
    uint32_t format = 0; // the directory entry's format value
    std::vector<uint8_t> bytes; // head room, then the payload

    RecordBuffer() = default;
    explicit RecordBuffer(uint32_t payloadLength) : bytes(kHeadRoom + size_t{payloadLength}) { }

    uint32_t PayloadLength() const
    {
        return bytes.size() > kHeadRoom ? static_cast<uint32_t>(bytes.size() - kHeadRoom) : 0;
    }
    void SetPayloadLength(uint32_t length) { bytes.resize(kHeadRoom + size_t{length}); }
    uint8_t* Payload() { return bytes.data() + kHeadRoom; }
    const uint8_t* Payload() const { return bytes.data() + kHeadRoom; }
};

} // namespace kvxfettle

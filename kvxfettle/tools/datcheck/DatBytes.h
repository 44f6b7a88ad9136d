#pragma once
// The few facts of the dat layout the checker and the dump read, written down
// here on their own (not taken from the library they check): a dat file is
// read whole into memory and its fields are little-endian words.
//
// Layout: [0, 256) text, [256, 261) close marker, the 104-byte header at
// 320, the data area from 1024. Blocks start with a block header (u32 next
// size, u32 next offset, bit 0 of the offset = free mark).

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvxcheck {

using Bytes = std::vector<uint8_t>;

// Header fields: offsets inside the header at 320.
enum class DatField : uint32_t {
    Magic = 0x00,
    BlockSize = 0x04,
    FileSize = 0x08,
    IdentityHigh = 0x0C,
    IdentityLow = 0x10,
    FreeHead = 0x14,
    FreeTail = 0x18,
    FreeCount = 0x1C,
    RootOffset = 0x20,
    JournalMarker = 0x2C,
    HeaderValue = 0x30,
    EngineVersion = 0x34,
    GameVersion = 0x38,
    Stamp = 0x3C,
    HeaderSize = 0x50,
    EntrySize = 0x54,
    BlockHeaderSize = 0x58,
    FreeBytes = 0x5C,
    FreeHeadSize = 0x60,
    RootSize = 0x64,
};

// The most problems one check lists; later ones are dropped.
constexpr size_t kMaxProblems = 50;

constexpr uint32_t kDatHeaderAt = 320;
constexpr uint32_t kDatHeaderBytes = 104;
constexpr uint32_t kDataStart = 1024;
constexpr uint32_t kNodeBodySize = 2452;

struct Extent {
    uint32_t size = 0;
    uint32_t offset = 0;

    uint64_t End() const { return uint64_t{offset} + size; }
    friend bool operator==(const Extent&, const Extent&) = default;
};

// The little-endian word at `at`; throws std::out_of_range past the end.
inline uint32_t Le32(const Bytes& bytes, size_t at)
{
    return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 | uint32_t{bytes.at(at + 2)} << 16 |
        uint32_t{bytes.at(at + 3)} << 24;
}

// A header field of a file at least kDatHeaderAt + kDatHeaderBytes long.
inline uint32_t HeaderField(const Bytes& file, DatField field)
{
    return Le32(file, kDatHeaderAt + static_cast<uint32_t>(field));
}

// A word as the checker's messages show it: "0x" and lower-case hex digits.
inline std::string Hex(uint32_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

} // namespace kvxcheck

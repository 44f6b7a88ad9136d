/*
 * Reads or writes each field through one CArchive, with a single function per type serving both
 * directions as chosen by IsWriting. Every function takes its bytes with Consume and returns early
 * when that yields null, so a failed read leaves the caller's value as it was. Strings and wide
 * strings are prefixed with a packed count of one, two or four bytes, while buffers carry a fixed
 * 32-bit length. On read, each length is checked against Remaining before anything is allocated or
 * copied. Malformed input sets E_FAIL on the archive, and a failed allocation sets E_OUTOFMEMORY.
 */
#include "corelib/ArchiveFields.h"

#include "corelib/LittleEndian.h"

#include <bit>
#include <cstring>
#include <string_view>

// Doubles are archived as their raw 8 bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

namespace {

// Shared by the fixed-width integers: it takes the bytes first, then either stores value into them
// or loads value from them, so one call both advances the archive and moves the data.
template <typename Unsigned, typename Load, typename Store>
void ArchiveFixed(Unsigned& value, CArchive& archive, Load load, Store store)
{
    uint8_t* p = archive.Consume(sizeof(Unsigned));
    if (!p)
        return;
    if (archive.IsWriting())
        store(p, value);
    else
        value = load(p);
}

// Reads the packed count into count; false (error recorded) when short.
[[nodiscard]] bool ReadPacked(uint32_t& count, CArchive& archive)
{
    const uint8_t* p = archive.Consume(1);
    if (!p)
        return false;
    // One byte below 0x80 holds the count itself (0 to 127); a set top bit means at least one more
    // byte follows.
    const uint32_t b0 = p[0];
    if (b0 < 0x80) {
        count = b0;
        return true;
    }
    if (!(p = archive.Consume(1)))
        return false;
    const uint32_t b1 = p[0];
    // Bit 6 clear selects the two-byte form, holding up to 0x3FFF in big-endian order: bytes 0x81
    // 0x2C give (0x01 << 8) | 0x2C = 300.
    if (!(b0 & 0x40)) {
        count = ((b0 & 0x7F) << 8) | b1;
        return true;
    }
    if (!(p = archive.Consume(2)))
        return false;
    // Four-byte form: 6 bits from b0, 8 from b1, then 16 stored little-endian, giving 30 bits.
    // Bytes C0 01 45 23 read as (0x0001 << 16) | 0x2345 = 0x12345.
    count = ((((b0 & 0x3F) << 8) | b1) << 16) | LoadLE16(p);
    return true;
}

void WritePacked(uint32_t count, CArchive& archive)
{
    if (archive.HasError())
        return;
    // Values above kArchivePackedMax cannot be written, so they fail the archive rather than being
    // truncated.
    if (count > kArchivePackedMax) {
        archive.SetError(E_FAIL);
        return;
    }
    uint8_t* p;
    if (count < 0x80) {
        if ((p = archive.Consume(1)))
            p[0] = static_cast<uint8_t>(count);
    } else if (count < 0x4000) {
        if ((p = archive.Consume(2))) {
            p[0] = static_cast<uint8_t>(0x80 | (count >> 8));
            p[1] = static_cast<uint8_t>(count);
        }
    } else if ((p = archive.Consume(4))) {
        // Writes 0x12345 as C0 01 45 23, the same layout that ReadPacked decodes.
        p[0] = static_cast<uint8_t>(0xC0 | (count >> 24));
        p[1] = static_cast<uint8_t>(count >> 16);
        StoreLE16(p + 2, static_cast<uint16_t>(count));
    }
}

} // namespace

void ArchiveBool(bool& value, CArchive& archive)
{
    uint8_t* p = archive.Consume(1);
    if (!p)
        return;
    if (archive.IsWriting()) {
        p[0] = value ? 1 : 0;
        return;
    }
    value = p[0] != 0;
    // Any byte above 1 still reads as true, but it marks the archive failed, so only 0 and 1 are
    // accepted.
    if (p[0] > 1)
        archive.SetError(E_FAIL);
}

void ArchiveU16(uint16_t& value, CArchive& archive)
{
    ArchiveFixed(value, archive, LoadLE16, StoreLE16);
}

void ArchiveU32(uint32_t& value, CArchive& archive)
{
    ArchiveFixed(value, archive, LoadLE32, StoreLE32);
}

// The signed overload reuses the unsigned one through the bit pattern, so -1 is stored as FF FF FF
// FF. When the read fails, bits still hold the old value and value is left unchanged.
void ArchiveU32(int32_t& value, CArchive& archive)
{
    uint32_t bits = static_cast<uint32_t>(value);
    ArchiveU32(bits, archive);
    value = static_cast<int32_t>(bits);
}

void ArchiveU64(uint64_t& value, CArchive& archive)
{
    ArchiveFixed(value, archive, LoadLE64, StoreLE64);
}

void ArchiveU64(int64_t& value, CArchive& archive)
{
    uint64_t bits = static_cast<uint64_t>(value);
    ArchiveU64(bits, archive);
    value = static_cast<int64_t>(bits);
}

void ArchiveDouble(double& value, CArchive& archive)
{
    // bit_cast keeps the exact bits, so -0.0, infinities and NaN payloads round-trip unchanged.
    uint64_t bits = std::bit_cast<uint64_t>(value);
    ArchiveU64(bits, archive);
    value = std::bit_cast<double>(bits);
}

void ArchivePackedU32(uint32_t& value, CArchive& archive)
{
    if (archive.IsWriting()) {
        WritePacked(value, archive);
        return;
    }
    // value is overwritten only when the whole count has been read.
    uint32_t count = 0;
    if (ReadPacked(count, archive))
        value = count;
}

void ArchiveString(CoreString& value, CArchive& archive)
{
    if (archive.IsWriting()) {
        const uint32_t count = value.Length();
        WritePacked(count, archive);
        // An empty string writes just its one-byte count, and no bytes follow it.
        if (count == 0 || archive.HasError())
            return;
        if (uint8_t* p = archive.Consume(count))
            std::memcpy(p, value.Data(), count);
        return;
    }
    uint32_t count = 0;
    if (!ReadPacked(count, archive))
        return;
    // The count is compared with the bytes that are left before anything is built, so a huge count
    // from bad data fails without allocating.
    if (count > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return;
    }
    if (count == 0) {
        value.Empty();
        return;
    }
    const uint8_t* p = archive.Consume(count);
    if (!p)
        return;
    CoreString text(std::string_view(reinterpret_cast<const char*>(p), count));
    // A string shorter than count is treated as a failed allocation.
    if (text.Length() != count) {
        archive.SetError(E_OUTOFMEMORY);
        return;
    }
    value = std::move(text);
}

void ArchiveWString(CoreWString& value, CArchive& archive)
{
    if (archive.IsWriting()) {
        const uint32_t count = value.Length();
        WritePacked(count, archive);
        if (count == 0 || archive.HasError())
            return;
        // Each UTF-16 unit is stored as two little-endian bytes, so "Hi" takes a count byte 02
        // followed by 48 00 69 00.
        uint8_t* p = archive.Consume(count * 2); // count <= 0x3FFFFFFF here
        if (!p)
            return;
        for (uint32_t i = 0; i < count; ++i)
            StoreLE16(p + 2 * i, static_cast<uint16_t>(value.Data()[i]));
        return;
    }
    uint32_t count = 0;
    if (!ReadPacked(count, archive))
        return;
    // The product is taken in 64 bits so that comparing it with Remaining cannot wrap.
    if (uint64_t(count) * 2 > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return;
    }
    if (count == 0) {
        value.Empty();
        return;
    }
    const uint8_t* p = archive.Consume(count * 2);
    if (!p)
        return;
    CoreWString text;
    // Prepare must succeed before the buffer is written; otherwise the archive records
    // E_OUTOFMEMORY and value is kept.
    if (!text.Prepare(count)) {
        archive.SetError(E_OUTOFMEMORY);
        return;
    }
    char16_t* out = text.GetBuffer();
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<char16_t>(LoadLE16(p + 2 * i));
    // Fits: Prepare made room for count characters.
    (void)text.SetLength(count);
    value = std::move(text);
}

void ArchiveBuffer(CBuffer& value, CArchive& archive)
{
    if (archive.IsWriting()) {
        uint32_t length = value.Size();
        // Unlike strings, buffers use a full 32-bit length instead of a packed count.
        ArchiveU32(length, archive);
        if (length == 0 || archive.HasError())
            return;
        if (uint8_t* p = archive.Consume(length))
            std::memcpy(p, value.Data(), length);
        return;
    }
    uint32_t length = 0;
    ArchiveU32(length, archive);
    if (archive.HasError())
        return;
    if (length > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return;
    }
    // The buffer only grows here; one that cannot be written to is rejected instead of being
    // resized.
    if (value.Size() < length) {
        if (!value.IsWritable()) {
            archive.SetError(E_FAIL);
            return;
        }
        if (!value.Resize(length, 0)) {
            archive.SetError(E_OUTOFMEMORY);
            return;
        }
    }
    // Taken only now: the destination may share its block with the archive's
    // data, and resizing it may have moved that block's storage.
    const uint8_t* p = archive.Consume(length);
    if (!p)
        return;
    // memmove, not memcpy, because the source and destination may overlap when they share a block.
    if (length > 0)
        std::memmove(value.Data(), p, length);
    // A shrink, which cannot fail.
    (void)value.Resize(length, CBuffer::kResizeAllowShrink);
}

// Data1 through Data3 follow the archive's little-endian order, while the eight Data4 bytes are
// copied as they stand.
void serializeGuid(GUID& value, CArchive& archive)
{
    ArchiveU32(value.Data1, archive);
    ArchiveU16(value.Data2, archive);
    ArchiveU16(value.Data3, archive);
    if (uint8_t* p = archive.Consume(sizeof value.Data4)) {
        if (archive.IsWriting())
            std::memcpy(p, value.Data4, sizeof value.Data4);
        else
            std::memcpy(value.Data4, p, sizeof value.Data4);
    }
}

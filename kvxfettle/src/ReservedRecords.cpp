/*
 * Turns a serializable object into a record payload and back through CBufferArchive, with
 * VersionedBody setting the tag versions inside the archive pass. Encoding a record body appends a
 * check: the CRC-32 of the little-endian data id followed by the body, then kRecordCheckTag, both
 * stored little-endian. Decoding verifies and strips that check when the payload ends with the
 * tag, and decodes a payload without the tag unchecked.
 */
#include "kvxfettle/ReservedRecords.h"

#include "kvxfettle/RecordBuffer.h"

#include "corelib/CBufferArchive.h"
#include "corelib/LittleEndian.h"

#include <zlib.h>

#include <cstring>

namespace kvxfettle {

namespace {

// Declares the tag versions after the archive's reset, then runs the object.
class VersionedBody final : public CSerializable {
public:
    VersionedBody(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions)
        : m_object(object), m_versions(versions)
    {
    }

    [[nodiscard]] bool Serialize(CArchive& archive) override
    {
        for (const ArchiveTagVersion& v : m_versions) {
            // A version the archive refuses stops the pass before the object is touched.
            if (!archive.SetVersion(v.tag, v.version))
                return false;
        }
        // An error the archive recorded fails the pass even when the object reported success.
        return m_object.Serialize(archive) && !archive.HasError();
    }

private:
    CSerializable& m_object;
    // Both members refer to the caller's object and list, so an instance lives only within the
    // call that made it.
    std::initializer_list<ArchiveTagVersion> m_versions;
};

// The CRC-32 a record's check holds: of the data id, then the bytes.
uint32_t RecordCrc(uint32_t dataId, const uint8_t* bytes, uint32_t size)
{
    uint8_t id[4];
    StoreLE32(id, dataId);
    // Seeding the CRC with the id makes the same body stored under another id fail its check.
    uLong crc = ::crc32(0, id, sizeof id);
    if (size != 0)
        crc = ::crc32(crc, bytes, size);
    return static_cast<uint32_t>(crc);
}

bool HasCheck(const uint8_t* bytes, uint32_t size)
{
    return size >= kRecordCheckSize && LoadLE32(bytes + size - 4) == kRecordCheckTag;
}

} // namespace

[[nodiscard]] bool EncodeArchiveBody(
    CSerializable& object, std::initializer_list<ArchiveTagVersion> versions, RecordBuffer& out)
{
    CBufferArchive archive;
    VersionedBody body(object, versions);
    if (!archive.Save(body, CBuffer()) || archive.HasError())
        return false;
    const CBuffer written = archive.GetWritten();
    out.SetPayloadLength(written.Size());
    if (written.Size() != 0)
        std::memcpy(out.Payload(), written.Data(), written.Size());
    return true;
}

[[nodiscard]] bool DecodeArchiveBody(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions,
    const uint8_t* bytes, uint32_t size)
{
    CBuffer data;
    if (size != 0 && !data.AttachMemory(bytes, size))
        return false;
    CBufferArchive archive;
    VersionedBody body(object, versions);
    return archive.Load(body, data) && !archive.HasError();
}

[[nodiscard]] bool EncodeRecordBody(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, RecordBuffer& out)
{
    if (!EncodeArchiveBody(object, versions, out))
        return false;
    const uint32_t body = out.PayloadLength();
    const uint32_t crc = RecordCrc(dataId, out.Payload(), body);
    out.SetPayloadLength(body + kRecordCheckSize);
    StoreLE32(out.Payload() + body, crc);
    StoreLE32(out.Payload() + body + 4, kRecordCheckTag);
    return true;
}

bool RecordCheckHolds(uint32_t dataId, const uint8_t* bytes, uint32_t size)
{
    // A payload without the trailing tag is taken as one written without a check, and it passes.
    if (!HasCheck(bytes, size))
        return true;
    const uint32_t body = size - kRecordCheckSize;
    return LoadLE32(bytes + body) == RecordCrc(dataId, bytes, body);
}

[[nodiscard]] bool DecodeRecordBody(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, const uint8_t* bytes, uint32_t size)
{
    if (!RecordCheckHolds(dataId, bytes, size))
        return false;
    // Only the body before the check reaches the archive.
    return DecodeArchiveBody(object, versions, bytes, HasCheck(bytes, size) ? size - kRecordCheckSize : size);
}

} // namespace kvxfettle

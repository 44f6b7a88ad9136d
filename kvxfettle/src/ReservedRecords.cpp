#include "kvxfettle/ReservedRecords.h"

#include "kvxfettle/RecordBuffer.h"

#include "corelib/CBufferArchive.h"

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
            if (!archive.SetVersion(v.tag, v.version))
                return false;
        }
        return m_object.Serialize(archive) && !archive.HasError();
    }

private:
    CSerializable& m_object;
    std::initializer_list<ArchiveTagVersion> m_versions;
};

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

} // namespace kvxfettle

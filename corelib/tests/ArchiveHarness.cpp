#include "ArchiveHarness.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CoreVersionHeader.h"

#include <cstdio>
#include <cstdlib>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "archive invariant broken: %s\n", what);
        std::abort();
    }
}

// Reads fields chosen by a selector byte taken from the data itself, until
// the data ends or an error stops the archive. Covers every field routine,
// version declarations and nested archives.
class FieldWalker final : public CSerializable {
public:
    FieldWalker(bool withCoreHeader, int depth) : m_withCoreHeader(withCoreHeader), m_depth(depth) { }

    bool Serialize(CArchive& archive) override
    {
        if (m_withCoreHeader) {
            CoreVersionHeader header;
            // Always true: a failure stays in the archive, which the walk reads on with.
            (void)header.Serialize(archive);
        }
        Walk(archive);
        return !archive.HasError();
    }

    void Walk(CArchive& archive)
    {
        for (int steps = 0; steps < 4096 && archive.Remaining() > 0 && !archive.HasError(); ++steps) {
            const uint8_t* selector = archive.Consume(1);
            if (!selector)
                break;
            const uint32_t before = archive.GetPosition();
            ReadOne(*selector % 14, archive);
            Require(archive.GetPosition() >= before, "position went backwards");
            Require(archive.GetPosition() <= archive.GetData().Size(), "position past the data");
            if (archive.HasError())
                Require(archive.GetError() < 0, "error state without a failure code");
        }
        // Once in error nothing moves any more.
        if (archive.HasError()) {
            const uint32_t position = archive.GetPosition();
            uint32_t value = 0xA5A5A5A5;
            ArchiveU32(value, archive);
            CoreString text("kept");
            ArchiveString(text, archive);
            Require(value == 0xA5A5A5A5 && text.View() == "kept", "a field was read in error");
            Require(archive.GetPosition() == position, "a field moved the position in error");
            Require(archive.Consume(1) == nullptr, "bytes handed out in error");
        }
    }

private:
    void ReadOne(uint32_t kind, CArchive& archive)
    {
        switch (kind) {
        case 0: {
            bool value = false;
            ArchiveBool(value, archive);
            break;
        }
        case 1: {
            uint16_t value = 0;
            ArchiveU16(value, archive);
            break;
        }
        case 2: {
            uint32_t value = 0;
            ArchiveU32(value, archive);
            break;
        }
        case 3: {
            uint64_t value = 0;
            ArchiveU64(value, archive);
            double d = 0;
            ArchiveDouble(d, archive);
            break;
        }
        case 4: {
            uint32_t value = 0;
            ArchivePackedU32(value, archive);
            Require(value <= kArchivePackedMax, "packed count out of range");
            break;
        }
        case 5: {
            const uint32_t remaining = archive.Remaining();
            CoreString value;
            ArchiveString(value, archive);
            Require(value.Length() <= remaining, "string longer than its data");
            break;
        }
        case 6: {
            const uint32_t remaining = archive.Remaining();
            CoreWString value;
            ArchiveWString(value, archive);
            Require(uint64_t(value.Length()) * 2 <= remaining, "wide string longer than its data");
            break;
        }
        case 7: {
            CBuffer value;
            ArchiveBuffer(value, archive);
            if (!archive.HasError() && m_depth < 3)
                Nested(value);
            break;
        }
        case 8: {
            // Into a destination that is not writable: a short one fails,
            // a long enough one is filled in place.
            uint8_t storage[8] = {};
            CBuffer value;
            Require(value.AttachMemory(storage, sizeof storage), "fixed destination not attached");
            ArchiveBuffer(value, archive);
            Require(value.Size() <= sizeof storage, "fixed destination grew");
            break;
        }
        case 9: {
            GUID value{};
            serializeGuid(value, archive);
            break;
        }
        case 10: {
            uint32_t tag = 0, version = 0;
            ArchiveU32(tag, archive);
            ArchiveU32(version, archive);
            if (!archive.HasError() && archive.SetVersion(tag, version))
                Require(archive.GetVersion(tag) == version, "declared version not kept");
            break;
        }
        case 11: {
            // A view of everything consumed so far shares the data.
            const CBuffer written = archive.GetWritten();
            Require(written.Size() == archive.GetPosition(), "written view has the wrong size");
            uint16_t n = 0;
            ArchiveU16(n, archive);
            archive.HasBytes(n);
            break;
        }
        case 12: {
            CVersionTable table;
            // A refused table is the archive's error; the walk only looks for crashes.
            (void)table.Serialize(archive);
            break;
        }
        default: {
            // A nested archive over the rest of the data, sharing its block.
            CBuffer rest = archive.GetData();
            rest = rest.SliceFrom(archive.GetPosition());
            if (m_depth < 3)
                Nested(rest);
            archive.Consume(archive.Remaining());
            break;
        }
        }
    }

    void Nested(const CBuffer& data)
    {
        ReadCacheImage(data, m_scratch);
        CBufferArchive versioned;
        if (versioned.BeginRead(data)) {
            FieldWalker inner(false, m_depth + 1);
            inner.Walk(versioned);
            // The walk only looks for crashes and overreads, not for the verdict.
            (void)versioned.Finish();
        }
        CBufferArchive plain;
        FieldWalker inner(true, m_depth + 1);
        // As above: the verdict on these bytes does not matter here.
        (void)plain.Load(inner, data);
    }

    bool m_withCoreHeader;
    int m_depth;
    std::vector<CacheRecord> m_scratch;
};

bool SerializeRecord(CacheRecord& record, CArchive& archive)
{
    ArchiveWString(record.path, archive);
    ArchiveString(record.digest, archive);
    ArchiveU64(record.lastWrite, archive);
    ArchiveU64(record.creation, archive);
    ArchiveU32(record.size, archive);
    return !archive.HasError();
}

} // namespace

uint32_t ChecksumCacheTag()
{
    return hashString("ChecksumCache");
}

CBuffer WriteCacheImage(const std::vector<CacheRecord>& records)
{
    CBufferArchive archive;
    Require(archive.DeclaredVersions().Add(CArchive::kTagCore, 2), "core version not declared");
    Require(archive.DeclaredVersions().Add(ChecksumCacheTag(), 1), "cache version not declared");
    Require(archive.BeginWrite(), "cache archive not started");
    uint32_t count = static_cast<uint32_t>(records.size());
    ArchiveU32(count, archive);
    for (CacheRecord record : records)
        SerializeRecord(record, archive);
    if (!archive.Finish())
        return CBuffer();
    return archive.GetWritten();
}

bool ReadCacheImage(const CBuffer& data, std::vector<CacheRecord>& out)
{
    out.clear();
    CBufferArchive archive;
    if (!archive.BeginRead(data) || !archive.SetVersion(ChecksumCacheTag(), 1))
        return false;
    uint32_t count = 0;
    ArchiveU32(count, archive);
    for (uint32_t i = 0; i < count && !archive.HasError(); ++i) {
        CacheRecord record;
        if (SerializeRecord(record, archive))
            out.push_back(record);
    }
    return archive.Finish();
}

bool ArchiveLoadOne(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFF)
        return false;
    // The bytes are read where they lie, so reading past them shows up
    // under AddressSanitizer.
    CBuffer input;
    Require(input.AttachMemory(data, static_cast<uint32_t>(size)), "input not attached");

    std::vector<CacheRecord> records;
    const bool accepted = ReadCacheImage(input, records);
    if (accepted) {
        // Whatever was accepted writes back to an archive that reads the same.
        std::vector<CacheRecord> again;
        Require(ReadCacheImage(WriteCacheImage(records), again), "rewritten cache unreadable");
        Require(again == records, "rewritten cache differs");
    }

    CBufferArchive versioned;
    if (versioned.BeginRead(input)) {
        FieldWalker walker(false, 0);
        walker.Walk(versioned);
        // The walk only looks for crashes and overreads, not for the verdict.
        (void)versioned.Finish();
    }
    CBufferArchive plain;
    FieldWalker walker(true, 0);
    // As above: the verdict on these bytes does not matter here.
    (void)plain.Load(walker, input);
    return accepted;
}

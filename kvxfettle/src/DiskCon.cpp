#include "kvxfettle/DiskCon.h"

#include "kvxfettle/RecordEncoding.h"

#include "corelib/ArchiveFields.h"

#include <ctime>
#include <new>

namespace kvxfettle {

namespace {

constexpr uint16_t kStampFormat = 1;

// The product stamp's record body: one GUID.
class ProductStampBody final : public CSerializable {
public:
    explicit ProductStampBody(GUID& guid) : m_guid(guid) { }
    [[nodiscard]] bool Serialize(CArchive& archive) override
    {
        serializeGuid(m_guid, archive);
        return !archive.HasError();
    }

private:
    GUID& m_guid;
};

uint32_t SystemTime()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

DiskCon::DiskCon() : m_clock(SystemTime)
{
}

DiskCon::~DiskCon() = default;

void DiskCon::SetRecordClock(RecordClock clock)
{
    m_clock = clock ? std::move(clock) : RecordClock(SystemTime);
}

uint32_t DiskCon::RecordTime() const
{
    return m_clock();
}

int32_t DiskCon::GetLastError()
{
    return m_lastError.load();
}

void DiskCon::EnableIterationTracking()
{
}

bool DiskCon::GetEntry(uint32_t dataId, DirEntry& entry)
{
    RecordBuffer unused;
    DataRequest request(kLoadEntryOnly);
    return LoadData(dataId, unused, &entry, request);
}

bool DiskCon::VerifyIndex()
{
    std::vector<DirEntry> entries;
    return GetMembers(entries, 0);
}

bool DiskCon::SaveZeroFilledWith(uint32_t firstWord, DirEntry& entry, DataRequest& request)
{
    // A zero-filled record is an ordinary record; nothing larger than a
    // compressed record may announce is made up from nothing.
    if (entry.length > kMaxUncompressedLength)
        return false;
    RecordBuffer buffer;
    try {
        buffer.SetPayloadLength(entry.length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    buffer.firstWord = firstWord;
    buffer.format = entry.format;
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    return SaveData(entry, buffer, request);
}

bool DiskCon::SaveZeroFilledNoId(DirEntry& entry, DataRequest& request)
{
    return SaveZeroFilledWith(RecordBuffer::kPlaceholder, entry, request);
}

bool DiskCon::SaveZeroFilled(DirEntry& entry, DataRequest& request)
{
    return SaveZeroFilledWith(0, entry, request);
}

bool DiskCon::LoadReserved(uint32_t dataId, RecordBuffer& buffer, DirEntry& entry, bool exclusive)
{
    DatLockGuard guard = Lock(exclusive ? DatLockGuard::kExclusive : DatLockGuard::kNone);
    DataRequest request(0);
    return LoadData(dataId, buffer, &entry, request);
}

bool DiskCon::SaveReserved(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, uint16_t format, int32_t iteration, uint32_t mode,
    bool exclusive)
{
    RecordBuffer buffer;
    if (!EncodeArchiveBody(object, versions, buffer))
        return false;
    buffer.format = format;
    DirEntry entry;
    entry.dataId = dataId;
    entry.format = format;
    entry.iteration = iteration;
    entry.time = 0;
    DataRequest request(mode);
    DatLockGuard guard = Lock(exclusive ? DatLockGuard::kExclusive : DatLockGuard::kNone);
    return SaveData(entry, buffer, request);
}

bool DiskCon::ReadIterations()
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kIterationRecordId, buffer, entry, true))
        return false;
    // Read into a copy: a record that does not read leaves the set as it was.
    IterationSet iterations;
    if (!DecodeArchiveBody(iterations, {{kTagIter, entry.format}}, buffer.Payload(), buffer.PayloadLength()))
        return false;
    m_iterations = std::move(iterations);
    return true;
}

bool DiskCon::WriteIterations()
{
    return SaveReserved(
        kIterationRecordId, m_iterations, {{kTagIter, kIterVersion}}, 2, 0, kSaveStore, false);
}

bool DiskCon::ReadVersionStamp()
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kVersionStampId, buffer, entry, true) || entry.format != kStampFormat)
        return false;
    VersionStamp stamp;
    if (!DecodeArchiveBody(stamp, {}, buffer.Payload(), buffer.PayloadLength()))
        return false;
    m_versionStamp = stamp;
    return true;
}

bool DiskCon::WriteVersionStamp()
{
    return SaveReserved(kVersionStampId, m_versionStamp, {}, kStampFormat, 0, kSaveStore, false);
}

bool DiskCon::WriteFixups(FixupMap& fixups)
{
    return SaveReserved(kFixupRecordId, fixups, {{kTagFxup, kFxupVersion}}, 1, 1, kSaveCompress, true);
}

bool DiskCon::ReadFixups(FixupMap& fixups)
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kFixupRecordId, buffer, entry, false))
        return false;
    return DecodeArchiveBody(fixups, {{kTagFxup, entry.format}}, buffer.Payload(), buffer.PayloadLength());
}

bool DiskCon::WriteIterationLog(IterationLog& log)
{
    return SaveReserved(kIterationLogId, log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}}, 1, 1,
        kSaveCompress, true);
}

bool DiskCon::ReadIterationLog(IterationLog& log)
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kIterationLogId, buffer, entry, false))
        return false;
    return DecodeArchiveBody(
        log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}}, buffer.Payload(), buffer.PayloadLength());
}

bool DiskCon::ReadProductStamp(GUID& stamp)
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kProductStampId, buffer, entry, false))
        return false;
    ProductStampBody body(stamp);
    return DecodeArchiveBody(body, {{kTagPdct, entry.format}}, buffer.Payload(), buffer.PayloadLength());
}

bool DiskCon::WriteProductStamp(const GUID& stamp)
{
    GUID copy = stamp;
    ProductStampBody body(copy);
    return SaveReserved(kProductStampId, body, {{kTagPdct, kPdctVersion}}, 1, 0, kSaveCompress, true);
}

bool DiskCon::WriteOverlayIterations(IterationSet& iterations)
{
    return SaveReserved(
        kOverlayIterationsId, iterations, {{kTagIter, kIterVersion}}, 2, 2, kSaveCompress, true);
}

bool DiskCon::ReadOverlayIterations(IterationSet& iterations)
{
    RecordBuffer buffer;
    DirEntry entry;
    if (!LoadReserved(kOverlayIterationsId, buffer, entry, false))
        return false;
    return DecodeArchiveBody(
        iterations, {{kTagIter, entry.format}}, buffer.Payload(), buffer.PayloadLength());
}

bool DiskCon::GetIterations(IterationSet& out)
{
    if (!m_tracking)
        return false;
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    out = m_iterations;
    return true;
}

bool DiskCon::SetIterations(const IterationSet& iterations)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (!CapIterations(iterations.Highest()))
        return false;
    // The record as it is: nothing to write (a write would renew an
    // archive's set GUID for nothing).
    if (m_tracking && m_iterations.SameRecord(iterations))
        return true;
    m_iterations = iterations;
    return WriteIterations();
}

bool DiskCon::AddIteration(int32_t iteration, const uint64_t* stamp)
{
    if (!m_tracking)
        return false;
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    const uint64_t value = stamp ? *stamp : IterationSet::kNoStamp;
    // Recorded already: nothing to write.
    if (m_iterations.Holds(iteration, value))
        return true;
    m_iterations.AddIteration(iteration, value);
    return WriteIterations();
}

bool DiskCon::SetIdentityValue(DatIdentity identity)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    m_identity = identity;
    return SetIdentity(identity);
}

} // namespace kvxfettle

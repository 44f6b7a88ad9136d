/*
 * Builds reserved-record handling and small helpers on the container's LoadData, SaveData, Lock
 * and GetMembers. Each reserved record (iteration set, version stamp, fixups, iteration log,
 * product stamp, overlay iterations) has a fixed id. It is written through SaveReserved, which
 * encodes the body, fills an entry and saves it under a lock. It is read through LoadReserved and
 * then DecodeReserved, giving read, absent or failed; the Read wrappers reduce this to a bool with
 * WasRead. The cached iteration set and version stamp change only on a successful read or a
 * deliberate set.
 */
#include "kvxfettle/DiskCon.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/RecordEncoding.h"

#include "corelib/ArchiveFields.h"

#include <ctime>
#include <new>

namespace kvxfettle {

namespace {

// Only a version stamp stored in this format is read; WriteVersionStamp stores it with this
// format.
constexpr uint16_t kStampFormat = 1;

// The product stamp's record body: one GUID.
class ProductStampBody final : public CSerializable {
public:
    // Holds a reference to the GUID, so the GUID must outlive the body. Serialize reports false
    // when the archive records an error.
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
    // Seconds from std::time, truncated to 32 bits.
    return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

DiskCon::DiskCon() : m_clock(SystemTime)
{
}

DiskCon::~DiskCon() = default;

void DiskCon::SetRecordClock(RecordClock clock)
{
    // An empty clock restores the system clock, so RecordTime always has a callable clock.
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
    // kLoadEntryOnly fills only the entry; the buffer is discarded.
    return LoadData(dataId, unused, &entry, request);
}

bool DiskCon::VerifyIndex()
{
    std::vector<DirEntry> entries;
    // Lists every member into a throwaway vector; only whether the listing succeeded is returned.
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
        // An allocation failure returns false without taking the lock or changing the last error.
        return false;
    }
    buffer.firstWord = firstWord;
    buffer.format = entry.format;
    // The exclusive lock covers only the save, not the buffer allocation.
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    return SaveData(entry, buffer, request);
}

bool DiskCon::SaveZeroFilledNoId(DirEntry& entry, DataRequest& request)
{
    // Differs from SaveZeroFilled only in the first word: RecordBuffer::kPlaceholder instead of 0.
    return SaveZeroFilledWith(RecordBuffer::kPlaceholder, entry, request);
}

bool DiskCon::SaveZeroFilled(DirEntry& entry, DataRequest& request)
{
    return SaveZeroFilledWith(0, entry, request);
}

RecordRead DiskCon::LoadReserved(uint32_t dataId, RecordBuffer& buffer, DirEntry& entry, bool exclusive)
{
    DatLockGuard guard = Lock(exclusive ? DatLockGuard::kExclusive : DatLockGuard::kNone);
    DataRequest request(0);
    if (LoadData(dataId, buffer, &entry, request))
        return RecordRead::kRead;
    // An absent id is told apart from a failed read by the last error staying kDiskOk.
    return GetLastError() == kDiskOk ? RecordRead::kAbsent : RecordRead::kFailed;
}

RecordRead DiskCon::DecodeReserved(RecordRead loaded, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, const RecordBuffer& buffer)
{
    // Absent and failed results pass through unchanged, without touching the last error.
    if (loaded != RecordRead::kRead)
        return loaded;
    if (DecodeArchiveBody(object, versions, buffer.Payload(), buffer.PayloadLength()))
        return RecordRead::kRead;
    // A record that loads but does not decode counts as a failure, with kDiskErrRead.
    SetLastError(kDiskErrRead);
    return RecordRead::kFailed;
}

RecordRead DiskCon::LookUpEntry(uint32_t dataId, DirEntry& entry)
{
    if (GetEntry(dataId, entry))
        return RecordRead::kRead;
    return GetLastError() == kDiskOk ? RecordRead::kAbsent : RecordRead::kFailed;
}

bool DiskCon::SaveReserved(uint32_t dataId, CSerializable& object,
    std::initializer_list<ArchiveTagVersion> versions, uint16_t format, int32_t iteration, uint32_t mode,
    bool exclusive)
{
    RecordBuffer buffer;
    // An encoding failure returns false before locking, and no last error is set.
    if (!EncodeArchiveBody(object, versions, buffer))
        return false;
    buffer.format = format;
    DirEntry entry;
    entry.dataId = dataId;
    entry.format = format;
    entry.iteration = iteration;
    // Reserved records are saved with a time of 0.
    entry.time = 0;
    DataRequest request(mode);
    DatLockGuard guard = Lock(exclusive ? DatLockGuard::kExclusive : DatLockGuard::kNone);
    return SaveData(entry, buffer, request);
}

RecordRead DiskCon::FindIterationRecord()
{
    RecordBuffer buffer;
    DirEntry entry;
    // Read into a copy: a record that does not read leaves the set as it was.
    IterationSet iterations;
    const RecordRead loaded = LoadReserved(kIterationRecordId, buffer, entry, true);
    // The accepted tag version is the format the record was stored with. The entry is filled by
    // the load in the previous statement.
    const RecordRead read = DecodeReserved(loaded, iterations, {{kTagIter, entry.format}}, buffer);
    if (read == RecordRead::kRead)
        m_iterations = std::move(iterations);
    return read;
}

bool DiskCon::ReadIterations()
{
    return WasRead(FindIterationRecord());
}

bool DiskCon::WriteIterations()
{
    // Format 2, stored uncompressed, taking no lock of its own: SetIterations and AddIteration
    // call it while holding the exclusive lock.
    return SaveReserved(
        kIterationRecordId, m_iterations, {{kTagIter, kIterVersion}}, 2, 0, kSaveStore, false);
}

RecordRead DiskCon::FindStamp(uint32_t dataId, CSerializable& stamp)
{
    RecordBuffer buffer;
    DirEntry entry;
    const RecordRead read = LoadReserved(dataId, buffer, entry, true);
    // A stamp in another format is not read (the format rules): it counts
    // as none, as it always has; only a read that fails is a failure.
    if (read == RecordRead::kRead && entry.format != kStampFormat)
        return RecordRead::kAbsent;
    // The empty version list means the stamp body is decoded without tag versions.
    return DecodeReserved(read, stamp, {}, buffer);
}

RecordRead DiskCon::FindVersionStamp()
{
    // Read into a copy: a record that does not read leaves the stamp as it was.
    VersionStamp stamp;
    const RecordRead read = FindStamp(kVersionStampId, stamp);
    if (read == RecordRead::kRead)
        m_versionStamp = stamp;
    return read;
}

bool DiskCon::ReadVersionStamp()
{
    return WasRead(FindVersionStamp());
}

bool DiskCon::WriteVersionStamp()
{
    return SaveReserved(kVersionStampId, m_versionStamp, {}, kStampFormat, 0, kSaveStore, false);
}

bool DiskCon::WriteFixups(FixupMap& fixups)
{
    // Format 1, iteration 1, compressed, under its own exclusive lock; the iteration log, product
    // stamp and overlay writes follow the same pattern.
    return SaveReserved(kFixupRecordId, fixups, {{kTagFxup, kFxupVersion}}, 1, 1, kSaveCompress, true);
}

RecordRead DiskCon::FindFixups(FixupMap& fixups)
{
    RecordBuffer buffer;
    DirEntry entry;
    // Read without a lock, unlike the iteration record and version stamp, which load under an
    // exclusive lock.
    const RecordRead read = LoadReserved(kFixupRecordId, buffer, entry, false);
    return DecodeReserved(read, fixups, {{kTagFxup, entry.format}}, buffer);
}

bool DiskCon::ReadFixups(FixupMap& fixups)
{
    return WasRead(FindFixups(fixups));
}

bool DiskCon::WriteIterationLog(IterationLog& log)
{
    return SaveReserved(kIterationLogId, log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}}, 1, 1,
        kSaveCompress, true);
}

RecordRead DiskCon::FindIterationLog(IterationLog& log)
{
    RecordBuffer buffer;
    DirEntry entry;
    const RecordRead read = LoadReserved(kIterationLogId, buffer, entry, false);
    // Unlike the other readers, this one decodes against the fixed current versions, not the
    // stored format.
    return DecodeReserved(read, log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}}, buffer);
}

bool DiskCon::ReadIterationLog(IterationLog& log)
{
    return WasRead(FindIterationLog(log));
}

RecordRead DiskCon::FindProductStamp(GUID& stamp)
{
    RecordBuffer buffer;
    DirEntry entry;
    const RecordRead read = LoadReserved(kProductStampId, buffer, entry, false);
    ProductStampBody body(stamp);
    return DecodeReserved(read, body, {{kTagPdct, entry.format}}, buffer);
}

bool DiskCon::ReadProductStamp(GUID& stamp)
{
    return WasRead(FindProductStamp(stamp));
}

bool DiskCon::WriteProductStamp(const GUID& stamp)
{
    // ProductStampBody needs a non-const GUID, so a copy is encoded.
    GUID copy = stamp;
    ProductStampBody body(copy);
    return SaveReserved(kProductStampId, body, {{kTagPdct, kPdctVersion}}, 1, 0, kSaveCompress, true);
}

bool DiskCon::WriteOverlayIterations(IterationSet& iterations)
{
    // Format 2 and iteration 2 mark this record apart from the main iteration record.
    return SaveReserved(
        kOverlayIterationsId, iterations, {{kTagIter, kIterVersion}}, 2, 2, kSaveCompress, true);
}

RecordRead DiskCon::FindOverlayIterations(IterationSet& iterations)
{
    RecordBuffer buffer;
    DirEntry entry;
    const RecordRead read = LoadReserved(kOverlayIterationsId, buffer, entry, false);
    return DecodeReserved(read, iterations, {{kTagIter, entry.format}}, buffer);
}

bool DiskCon::ReadOverlayIterations(IterationSet& iterations)
{
    return WasRead(FindOverlayIterations(iterations));
}

bool DiskCon::GetIterations(IterationSet& out)
{
    // Without tracking there is no set to give, and out is left untouched.
    if (!m_tracking)
        return false;
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    out = m_iterations;
    return true;
}

bool DiskCon::SetIterations(const IterationSet& iterations)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    // A set whose highest iteration CapIterations rejects is refused, with the cache and record
    // unchanged.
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
    // A null stamp is recorded as IterationSet::kNoStamp.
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
    // The cached identity is replaced even when SetIdentity then fails.
    m_identity = identity;
    return SetIdentity(identity);
}

} // namespace kvxfettle

#include "kvxfettle/Journal.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/RawFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kvxfettle {

namespace {

constexpr uint32_t kIoBufferSize = 64 * 1024;
constexpr uint32_t kRecordHeadSize = static_cast<uint32_t>(PendingWrites::kRecordHeadSize);
// A logical size with this bit set keeps its value in the low 32 bits only;
// the journal format allows both forms.
constexpr uint64_t kSizeLow32Only = uint64_t{1} << 63;

uint32_t Crc32(uint32_t crc, const void* bytes, uint32_t count)
{
    return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef*>(bytes), count));
}

// Whether the 16 bytes of a record head are a check record: length 0 and the
// tag in the offset field (no range has it: offsets are 32-bit).
bool IsCheckRecord(const uint8_t* head)
{
    return LoadLE32(head) == 0 && LoadLE64(head + 8) == Journal::kCheckTag;
}

// Appends to the journal through a buffer, summing every byte on the way.
class SummingWriter {
public:
    explicit SummingWriter(RawFile& file) : m_file(file), m_sum(Journal::ChecksumSeed())
    {
        m_buffer.reserve(kIoBufferSize);
    }

    [[nodiscard]] bool Append(const void* bytes, uint32_t count)
    {
        ChecksumUpdate(m_sum, bytes, count);
        m_crc = Crc32(m_crc, bytes, count);
        if (m_buffer.size() + count > kIoBufferSize) {
            if (!Drain())
                return false;
            if (count >= kIoBufferSize)
                return WriteOut(bytes, count);
        }
        const auto* p = static_cast<const uint8_t*>(bytes);
        m_buffer.insert(m_buffer.end(), p, p + count);
        return true;
    }

    [[nodiscard]] bool Drain()
    {
        const bool ok = WriteOut(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()));
        m_buffer.clear();
        return ok;
    }

    uint32_t Sum() const { return m_sum.sum; }
    // The CRC-32 of every byte appended so far.
    uint32_t Crc() const { return m_crc; }

private:
    [[nodiscard]] bool WriteOut(const void* bytes, uint32_t count)
    {
        if (count == 0)
            return true;
        const bool ok = m_file.RawWriteAt(bytes, count, m_position) == kDiskOk;
        m_position += count;
        return ok;
    }

    RawFile& m_file;
    ChecksumState m_sum;
    uint32_t m_crc = Crc32(0, nullptr, 0);
    std::vector<uint8_t> m_buffer;
    uint64_t m_position = 0;
};

// Reads the journal front to back through a buffer, summing every byte, and
// taking the CRC-32 of those before `checkedEnd`.
class SummingReader {
public:
    SummingReader(RawFile& file, uint64_t checkedEnd)
        : m_file(file), m_sum(Journal::ChecksumSeed()), m_checkedEnd(checkedEnd)
    {
    }

    // Bytes of the journal not yet handed out.
    uint64_t Unread() const { return m_file.PhysicalSize() - m_consumed; }
    uint32_t Sum() const { return m_sum.sum; }
    uint32_t Crc() const { return m_crc; }
    // Whether a read failed because the disk refused it or gave fewer bytes
    // than the journal's size promised (not because of what it holds).
    bool Refused() const { return m_refused; }

    [[nodiscard]] bool Read(void* bytes, uint32_t count)
    {
        if (count > Unread())
            return false;
        const uint64_t start = m_consumed;
        auto* out = static_cast<uint8_t*>(bytes);
        uint32_t left = count;
        while (left > 0) {
            if (m_next == m_buffer.size()) {
                // The buffer is used up, so the file position is m_consumed.
                if (left >= kIoBufferSize) {
                    if (m_file.RawReadAt(out, left, m_consumed) != kDiskOk)
                        return Refuse();
                    m_consumed += left;
                    break;
                }
                m_buffer.resize(static_cast<size_t>(std::min<uint64_t>(kIoBufferSize, Unread())));
                if (m_file.RawReadAt(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), m_consumed) !=
                    kDiskOk)
                    return Refuse();
                m_next = 0;
            }
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, m_buffer.size() - m_next));
            std::memcpy(out, m_buffer.data() + m_next, n);
            m_next += n;
            m_consumed += n;
            out += n;
            left -= n;
        }
        ChecksumUpdate(m_sum, bytes, count);
        if (start < m_checkedEnd)
            m_crc =
                Crc32(m_crc, bytes, static_cast<uint32_t>(std::min<uint64_t>(count, m_checkedEnd - start)));
        return true;
    }

private:
    bool Refuse()
    {
        m_refused = true;
        return false;
    }

    RawFile& m_file;
    ChecksumState m_sum;
    uint64_t m_checkedEnd;
    uint32_t m_crc = Crc32(0, nullptr, 0);
    bool m_refused = false;
    std::vector<uint8_t> m_buffer;
    size_t m_next = 0;
    uint64_t m_consumed = 0;
};

} // namespace

int32_t Journal::Write(
    const std::string& path, uint64_t logicalSize, const PendingWrites& pending, uint32_t& marker)
{
    RawFile file;
    // A journal is made new at every commit, never written through what
    // stands at its name (a link would take the batch elsewhere).
    if (file.RawOpen(path, kDatOpenCreate | kDatOpenTemporaryName) != kDiskOk)
        return kDiskErrOpen;
    SummingWriter writer(file);
    uint8_t head[kRecordHeadSize];
    StoreLE64(head, logicalSize);
    bool ok = writer.Append(head, 8);
    for (const auto& [offset, bytes] : pending.Ranges()) {
        if (!ok)
            break;
        StoreLE32(head, static_cast<uint32_t>(bytes.size()));
        StoreLE32(head + 4, 0);
        StoreLE64(head + 8, offset);
        ok = writer.Append(head, kRecordHeadSize) &&
            writer.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The check record: the CRC-32 of every byte before it, which no damaged
    // word keeps (the marker's sum is kept by one damaged word in a few
    // thousand). A reader without it sees a record of length 0 and skips it.
    if (ok) {
        StoreLE32(head, 0);
        StoreLE32(head + 4, writer.Crc());
        StoreLE64(head + 8, kCheckTag);
        ok = writer.Append(head, kRecordHeadSize);
    }
    ok = writer.Drain() && ok;
    ok = file.RawFlush() == kDiskOk && ok;
    ok = file.RawClose() == kDiskOk && ok;
    if (!ok || RawFile::SyncFolderOf(path) != kDiskOk)
        return kJournalErrRefused;
    marker = MarkerFromSum(writer.Sum());
    return kDiskOk;
}

int32_t Journal::Read(
    const std::string& path, uint32_t marker, PendingWrites& pending, uint64_t& logicalSize, std::string* why)
{
    pending.Clear();
    const auto refuse = [&](int32_t code, const char* reason) {
        pending.Clear();
        if (why)
            *why = reason;
        return code;
    };
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return refuse(kJournalErrMissing, "there is no journal");
    RawFile file;
    if (file.RawOpen(path, kDatOpenReadOnly | kDatOpenTemporaryName) != kDiskOk)
        return refuse(kJournalErrCannotOpen, "the journal cannot be opened as a regular file");

    // A journal written by this program ends with its check record; one
    // without it is of an earlier writer and has the marker's sum alone.
    const uint64_t size = file.PhysicalSize();
    uint8_t tail[kRecordHeadSize] = {};
    bool checked = false;
    if (size >= 8 + kRecordHeadSize) {
        if (file.RawReadAt(tail, kRecordHeadSize, size - kRecordHeadSize) != kDiskOk) {
            (void)file.RawClose(); // only read: the refused read is the error
            return refuse(kDiskErrRead, "a read of the journal failed");
        }
        checked = IsCheckRecord(tail);
    }
    SummingReader reader(file, checked ? size - kRecordHeadSize : 0);
    uint8_t head[kRecordHeadSize] = {};
    const char* damage = nullptr;
    bool ok = reader.Read(head, 8);
    uint64_t logical = LoadLE64(head);
    if (logical & kSizeLow32Only)
        logical &= UINT32_MAX;
    // File offsets are 32-bit, so no dat can be longer than 4 GiB, and every
    // range lies below the logical size the journal was written with: any
    // other value is damage, and replaying it would grow the dat to fit.
    if (ok && logical > kDatOffsetLimit) {
        ok = false;
        damage = "its logical size is past 4 GiB";
    }
    std::vector<uint8_t> bytes;
    while (ok && reader.Unread() > 0) {
        ok = reader.Read(head, kRecordHeadSize);
        if (!ok)
            break;
        const uint32_t length = LoadLE32(head);
        const uint32_t offset = static_cast<uint32_t>(LoadLE64(head + 8));
        if (length == 0)
            continue;
        // Checked before anything is allocated: a record must fit in what is
        // left of the journal and below the logical size.
        ok = length <= reader.Unread() && uint64_t{offset} + length <= logical;
        if (!ok) {
            damage = "a record does not fit in it or below its logical size";
            break;
        }
        bytes.resize(length);
        ok = reader.Read(bytes.data(), length);
        if (ok)
            pending.Merge(offset, bytes.data(), length);
    }
    (void)file.RawClose(); // only read: what was read decides
    if (reader.Refused())
        return refuse(kDiskErrRead, "a read of the journal failed");
    if (!ok)
        return refuse(kJournalErrBadJournal, damage ? damage : "its records do not end at its end");
    if (MarkerFromSum(reader.Sum()) != marker)
        return refuse(kJournalErrBadJournal, "its sum is not the marker in the header");
    if (checked && reader.Crc() != LoadLE32(tail + 4))
        return refuse(kJournalErrBadJournal, "its check word does not match its bytes");
    logicalSize = logical;
    return kDiskOk;
}

} // namespace kvxfettle

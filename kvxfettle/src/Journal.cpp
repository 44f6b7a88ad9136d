#include "kvxfettle/Journal.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/RawFile.h"

#include <sys/stat.h>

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
    std::vector<uint8_t> m_buffer;
    uint64_t m_position = 0;
};

// Reads the journal front to back through a buffer, summing every byte.
class SummingReader {
public:
    explicit SummingReader(RawFile& file) : m_file(file), m_sum(Journal::ChecksumSeed()) { }

    // Bytes of the journal not yet handed out.
    uint64_t Unread() const { return m_file.PhysicalSize() - m_consumed; }
    uint32_t Sum() const { return m_sum.sum; }

    [[nodiscard]] bool Read(void* bytes, uint32_t count)
    {
        if (count > Unread())
            return false;
        auto* out = static_cast<uint8_t*>(bytes);
        uint32_t left = count;
        while (left > 0) {
            if (m_next == m_buffer.size()) {
                // The buffer is used up, so the file position is m_consumed.
                if (left >= kIoBufferSize) {
                    if (m_file.RawReadAt(out, left, m_consumed) != kDiskOk)
                        return false;
                    m_consumed += left;
                    break;
                }
                m_buffer.resize(static_cast<size_t>(std::min<uint64_t>(kIoBufferSize, Unread())));
                if (m_file.RawReadAt(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), m_consumed) !=
                    kDiskOk)
                    return false;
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
        return true;
    }

private:
    RawFile& m_file;
    ChecksumState m_sum;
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
    ok = writer.Drain() && ok;
    ok = file.RawFlush() == kDiskOk && ok;
    ok = file.RawClose() == kDiskOk && ok;
    if (!ok || RawFile::SyncFolderOf(path) != kDiskOk)
        return kJournalErrRefused;
    marker = MarkerFromSum(writer.Sum());
    return kDiskOk;
}

int32_t Journal::Read(const std::string& path, uint32_t marker, PendingWrites& pending, uint64_t& logicalSize)
{
    pending.Clear();
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return kJournalErrMissing;
    RawFile file;
    if (file.RawOpen(path, kDatOpenReadOnly | kDatOpenTemporaryName) != kDiskOk)
        return kJournalErrCannotOpen;

    SummingReader reader(file);
    uint8_t head[kRecordHeadSize] = {};
    bool ok = reader.Read(head, 8);
    uint64_t size = LoadLE64(head);
    if (size & kSizeLow32Only)
        size &= UINT32_MAX;
    // File offsets are 32-bit, so no dat can be longer than 4 GiB, and every
    // range lies below the logical size the journal was written with: any
    // other value is damage, and replaying it would grow the dat to fit.
    ok = ok && size <= kDatOffsetLimit;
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
        ok = length <= reader.Unread() && uint64_t{offset} + length <= size;
        if (ok) {
            bytes.resize(length);
            ok = reader.Read(bytes.data(), length);
        }
        if (ok)
            pending.Merge(offset, bytes.data(), length);
    }
    (void)file.RawClose(); // only read: the sum below decides
    if (!ok || MarkerFromSum(reader.Sum()) != marker) {
        pending.Clear();
        return kJournalErrBadJournal;
    }
    logicalSize = size;
    return kDiskOk;
}

} // namespace kvxfettle

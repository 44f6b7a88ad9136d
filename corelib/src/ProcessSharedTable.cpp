/*
 * A sorted table of fixed-size records keyed by their leading bytes, read as a signed 32-bit value
 * or a pointer-sized unsigned one, shared by name among copies of this code in one process. The
 * constructor, holding a named mutex, attaches to a Block whose address is published in a
 * per-process environment variable, or makes and publishes one. The Block's refCount counts
 * attached tables, and the last release unpublishes and frees it. When attaching fails the table
 * uses a private Header. Every access holds the header's recursive mutex and finds records by
 * binary search.
 */
#include "corelib/ProcessSharedTable.h"

#include "corelib/ProcessEnvironment.h"

#include <platform/NamedMutex.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

// The table header: capacity and count in records, the record array from
// malloc, and the recursive mutex that guards them. Shared blocks are read by
// other copies of this code, so the layout of Header and Block is one for
// all of them; kLayoutVersion names it.
struct ProcessSharedTable::Header {
    // Only the high 16 bits are compared on attach.
    uint32_t version;
    uint32_t capacity;
    uint32_t count;
    uint32_t recordSize;
    uint32_t keyKind;
    // Sorted ascending by key; only the first count records are in use.
    uint8_t* records;
    pthread_mutex_t lock;
};

// The block published for a name: its header, the number of table objects
// attached (changed only under the named lock) and the name.
struct ProcessSharedTable::Block {
    Header header;
    uint32_t refCount;
    char name[kMaxNameLength + 1];
};

namespace {

using Header = ProcessSharedTable::Header;
using KeyKind = ProcessSharedTable::KeyKind;

[[nodiscard]] bool InitHeader(Header& header, uint32_t recordSize, KeyKind keyKind) noexcept
{
    header.version = ProcessSharedTable::kLayoutVersion;
    header.capacity = 0;
    header.count = 0;
    header.recordSize = recordSize;
    header.keyKind = static_cast<uint32_t>(keyKind);
    header.records = nullptr;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    // Recursive so a VisitBackwardsWith callback can call back into the same table while the lock
    // is held.
    const bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
        pthread_mutex_init(&header.lock, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

void DestroyHeader(Header& header) noexcept
{
    std::free(header.records);
    header.records = nullptr;
    pthread_mutex_destroy(&header.lock);
}

// Holds a header's recursive mutex for one scope.
class HeaderLock {
public:
    explicit HeaderLock(Header* header) noexcept : m_header(header) { pthread_mutex_lock(&m_header->lock); }
    ~HeaderLock() { pthread_mutex_unlock(&m_header->lock); }
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

private:
    Header* m_header;
};

int CompareKeys(KeyKind kind, const void* a, const void* b) noexcept
{
    if (kind == KeyKind::Signed32) {
        int32_t x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    uintptr_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
}

uint8_t* RecordAt(const Header& header, uint32_t index) noexcept
{
    // The size_t product keeps index times record size from wrapping at 32 bits.
    return header.records + size_t(index) * header.recordSize;
}

// The index of the first record whose key is not below key; found tells
// whether that record has the key.
uint32_t LowerBound(const Header& header, const void* key, bool& found) noexcept
{
    const KeyKind kind = static_cast<KeyKind>(header.keyKind);
    uint32_t low = 0;
    uint32_t high = header.count;
    while (low < high) {
        // Written this way so low + high cannot overflow.
        const uint32_t middle = low + (high - low) / 2;
        if (CompareKeys(kind, RecordAt(header, middle), key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    // With keys 3, 5, 9: searching 5 gives 1 and found; searching 6 gives 2 and not found.
    found = low < header.count && CompareKeys(kind, RecordAt(header, low), key) == 0;
    return low;
}

size_t KeySize(KeyKind kind) noexcept
{
    return kind == KeyKind::Signed32 ? sizeof(int32_t) : sizeof(uintptr_t);
}

} // namespace

// The record size is raised to at least the key size: 2 with Signed32 becomes 4.
ProcessSharedTable::ProcessSharedTable(const char* name, uint32_t recordSize, KeyKind keyKind)
    : m_recordSize(recordSize < KeySize(keyKind) ? static_cast<uint32_t>(KeySize(keyKind)) : recordSize),
      m_keyKind(keyKind)
{
    std::memset(m_name, 0, sizeof m_name);
    // The memset supplies the terminator; longer names are cut to kMaxNameLength, so names sharing
    // that head share one block.
    if (name)
        std::strncpy(m_name, name, kMaxNameLength);

    platform::NamedMutex named;
    // Attaching only under the named mutex keeps two copies from both publishing a block; if the
    // wait fails the table is private.
    if (named.Wait(m_name))
        m_block = AttachOrPublish();
    named.Close();
    if (m_block) {
        m_header = &m_block->header;
        return;
    }
    // Private fallback; if it cannot be made too, the memory is freed and no header is kept.
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header)));
    if (header && InitHeader(*header, m_recordSize, m_keyKind)) {
        m_header = header;
        return;
    }
    std::free(header);
}

ProcessSharedTable::~ProcessSharedTable()
{
    if (m_block) {
        platform::NamedMutex named;
        // Without the named lock the reference is kept: a block that stays is
        // harmless, one freed under another copy's feet is not.
        if (named.Wait(m_name))
            ReleaseBlock();
        return;
    }
    if (m_header) {
        DestroyHeader(*m_header);
        std::free(m_header);
    }
}

ProcessSharedTable::Block* ProcessSharedTable::AttachOrPublish()
{
    // A nonzero value is taken as a Block address; a block with another layout major version,
    // record size or key kind is not joined, and this object then gets a private table.
    if (const intptr_t address = GetProcessEnvValue(m_name)) {
        auto* block = reinterpret_cast<Block*>(address);
        const Header& header = block->header;
        if ((header.version >> 16) != (kLayoutVersion >> 16) || header.recordSize != m_recordSize ||
            header.keyKind != static_cast<uint32_t>(m_keyKind))
            return nullptr;
        // Safe only because the constructor holds the named mutex here.
        ++block->refCount;
        return block;
    }
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block)));
    if (!block)
        return nullptr;
    if (!InitHeader(block->header, m_recordSize, m_keyKind)) {
        std::free(block);
        return nullptr;
    }
    block->refCount = 1;
    std::memcpy(block->name, m_name, sizeof block->name);
    // If publishing fails the new block is undone, and the table falls back to private.
    if (!SetProcessEnvValue(m_name, reinterpret_cast<intptr_t>(block))) {
        DestroyHeader(block->header);
        std::free(block);
        return nullptr;
    }
    return block;
}

void ProcessSharedTable::ReleaseBlock()
{
    // Other attached tables still use the block.
    if (--m_block->refCount > 0)
        return;
    // The same name was set when the block was made, so only memory can fail here.
    (void)SetProcessEnvValue(m_name, 0);
    // The variable now reads 0, which GetProcessEnvValue treats as unset, so the next table
    // publishes a new block.
    DestroyHeader(m_block->header);
    std::free(m_block);
    m_block = nullptr;
}

uint32_t ProcessSharedTable::GrowCapacity(uint32_t capacity) noexcept
{
    // 0 becomes 32, then doubling up to 131072, then steps of 65536; 0 is returned when the next
    // step would pass UINT32_MAX, which the insert treats as failure.
    constexpr uint32_t kFirst = 32;
    constexpr uint32_t kDoublingLimit = 65536;
    if (capacity < kFirst)
        return kFirst;
    if (capacity <= kDoublingLimit)
        return capacity * 2;
    return capacity > UINT32_MAX - kDoublingLimit ? 0 : capacity + kDoublingLimit;
}

ProcessSharedTable::InsertResult ProcessSharedTable::InsertOrReplace(const void* record)
{
    if (!m_header || !record)
        return InsertResult::Failed;
    Header& header = *m_header;
    HeaderLock hold(&header);
    bool found = false;
    // The record's leading bytes serve as its key.
    const uint32_t at = LowerBound(header, record, found);
    if (found) {
        std::memcpy(RecordAt(header, at), record, m_recordSize);
        return InsertResult::Replaced;
    }
    const size_t width = m_recordSize;
    if (header.count == header.capacity) {
        const uint32_t capacity = GrowCapacity(header.capacity);
        auto* records = capacity ? static_cast<uint8_t*>(std::malloc(size_t(capacity) * width)) : nullptr;
        if (!records)
            return InsertResult::Failed;
        // Builds the larger array with a gap at the insert position: the records before it, then
        // the rest shifted by one.
        if (header.count > 0) {
            std::memcpy(records, header.records, size_t(at) * width);
            std::memcpy(
                records + (size_t(at) + 1) * width, RecordAt(header, at), size_t(header.count - at) * width);
        }
        std::memcpy(records + size_t(at) * width, record, width);
        std::free(header.records);
        header.records = records;
        header.capacity = capacity;
    } else {
        // Opens a slot at the insert position by shifting the tail up one record.
        std::memmove(RecordAt(header, at + 1), RecordAt(header, at), size_t(header.count - at) * width);
        std::memcpy(RecordAt(header, at), record, width);
    }
    ++header.count;
    return InsertResult::Inserted;
}

bool ProcessSharedTable::Remove(const void* key)
{
    if (!m_header || !key)
        return false;
    Header& header = *m_header;
    HeaderLock hold(&header);
    bool found = false;
    const uint32_t at = LowerBound(header, key, found);
    if (!found)
        return false;
    // found implies at < count, so count - at - 1 cannot wrap.
    std::memmove(
        RecordAt(header, at), RecordAt(header, at + 1), size_t(header.count - at - 1) * m_recordSize);
    --header.count;
    return true;
}

bool ProcessSharedTable::Find(const void* key, void* record) const
{
    if (!m_header || !key || !record)
        return false;
    Header& header = *m_header;
    HeaderLock hold(&header);
    bool found = false;
    const uint32_t at = LowerBound(header, key, found);
    if (found)
        std::memcpy(record, RecordAt(header, at), m_recordSize);
    return found;
}

bool ProcessSharedTable::VisitBackwardsWith(
    bool (*visit)(const void* record, void* context), void* context) const
{
    if (!m_header)
        return false;
    Header& header = *m_header;
    HeaderLock hold(&header);
    auto* copy = static_cast<uint8_t*>(std::malloc(m_recordSize));
    if (!copy)
        return false;
    // The callback may change the table (even reallocate the array): each step
    // hands out a copy and finds the next record anew by key.
    bool answered = false;
    // Visits from the highest key down.
    uint32_t next = header.count;
    while (next > 0 && !answered) {
        std::memcpy(copy, RecordAt(header, next - 1), m_recordSize);
        answered = visit(copy, context);
        bool found = false;
        // The next index is the copy's lower bound: with keys 3, 5, 9, after visiting 9 it is 2,
        // so 5 comes next; if the callback removed 9 it is still 2, and if it inserted 7 it is 3,
        // so 7 is visited next.
        next = LowerBound(header, copy, found);
    }
    std::free(copy);
    // True only when a visit returned true and stopped the walk.
    return answered;
}

uint32_t ProcessSharedTable::Count() const
{
    if (!m_header)
        return 0;
    HeaderLock hold(m_header);
    // Read under the lock, but other users may change it right after.
    return m_header->count;
}

uint32_t ProcessSharedTable::Capacity() const
{
    if (!m_header)
        return 0;
    HeaderLock hold(m_header);
    return m_header->capacity;
}

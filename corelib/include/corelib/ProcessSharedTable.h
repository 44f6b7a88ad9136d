#pragma once
// ProcessSharedTable: a named, sorted table of fixed-width records that every
// copy of the core library in one process shares. Each deliverable links its
// own copy of the core library (with hidden symbols), so copies cannot meet
// through globals; they meet through the process's environment and its C
// heap instead:
//
//  - the first table object of a name allocates a shared block with malloc
//    (one C library per process, so any copy may free it) and publishes its
//    address as the per-process environment value of the name
//    (ProcessEnvironment.h); later objects, in any copy, read the address and
//    attach, counting references;
//  - finding, publishing and releasing the block run under the system-wide
//    named lock of the name (platform::NamedMutex, a lock file held with
//    flock), which other processes that use the same name share only for
//    those moments; they never share the data;
//  - every table operation runs under a recursive mutex inside the shared
//    block, so a thread that holds it may call table operations again (from a
//    visit callback, or through another copy) without deadlocking;
//  - the last object of the name frees the block and sets the published
//    value to 0, so a table made after that starts empty.
//
// When the named lock, the block or the environment fails, or an existing
// block was made for other records, the object falls back to a private table
// that behaves the same but is seen by this object only.
//
// Keys lie at the start of each record: a signed 32-bit number, or an
// unsigned pointer-width number (addresses are never cut to 32 bits). Records
// are kept sorted ascending by key without duplicates.
//
// Make and destroy table objects early and seldom: publishing changes the
// environment (see ProcessEnvironment.h for the thread rule). Operations may
// run on any thread.

#include <cstddef>
#include <cstdint>

class ProcessSharedTable {
public:
    enum class KeyKind : uint32_t {
        Signed32 = 1, // int32_t at offset 0
        UnsignedPointer = 2, // uintptr_t at offset 0
    };
    enum class InsertResult {
        Inserted,
        Replaced, // a record with the key was overwritten
        Failed, // no memory for a larger array; nothing changed
    };

    // Upper 16 bits: the layout version of the shared block; a block of
    // another layout version is never attached.
    static constexpr uint32_t kLayoutVersion = 0x10000;
    // Names longer than this are cut when kept in the block.
    static constexpr uint32_t kMaxNameLength = 99;

    // recordSize must hold the key (4 or pointer-width bytes).
    ProcessSharedTable(const char* name, uint32_t recordSize, KeyKind keyKind);
    ~ProcessSharedTable();
    ProcessSharedTable(const ProcessSharedTable&) = delete;
    ProcessSharedTable& operator=(const ProcessSharedTable&) = delete;

    // True when the table is the process-wide one of its name; false for the
    // private fallback.
    bool IsShared() const noexcept { return m_block != nullptr; }

    // Stores the record, replacing the record of the same key.
    InsertResult InsertOrReplace(const void* record);
    // Removes the record of the key (which points at a key of the table's
    // kind). False when there is none.
    bool Remove(const void* key);
    // Copies the record of the key into record (recordSize bytes). False,
    // record untouched, when there is none.
    [[nodiscard]] bool Find(const void* key, void* record) const;
    // Offers a copy of each record to visit, from the last (largest key) to
    // the first, while holding the table's mutex; stops at the first call
    // that returns true. The callback may use and change this table: each
    // step visits the record with the largest key below the one visited
    // before. True when a call returned true.
    template <typename Visit> bool VisitBackwards(Visit&& visit) const
    {
        return VisitBackwardsWith(
            [](const void* record, void* context) { return (*static_cast<Visit*>(context))(record); },
            &visit);
    }

    uint32_t Count() const;
    uint32_t Capacity() const;
    uint32_t RecordSize() const noexcept { return m_recordSize; }

    // The capacity after growing a full table of the given capacity: 32 below
    // 32, doubled up to 65536, then 65536 more each time. 0 when it would not
    // fit in 32 bits.
    static uint32_t GrowCapacity(uint32_t capacity) noexcept;

    struct Header;
    struct Block;

private:
    bool VisitBackwardsWith(bool (*visit)(const void* record, void* context), void* context) const;
    // Under the named lock: attaches to the published block or publishes a
    // new one; nullptr when neither works.
    Block* AttachOrPublish();
    // Under the named lock: drops one reference; the last frees the block.
    void ReleaseBlock();

    char m_name[kMaxNameLength + 1];
    uint32_t m_recordSize;
    KeyKind m_keyKind;
    Block* m_block = nullptr; // the shared block when attached
    Header* m_header = nullptr; // the block's header, or the private one
};

#pragma once
// CVersionContext: the version entries of one archive. A stack of entries,
// each with an odd id (3, 5, 7, ...) and its own CVersionTable; the newest
// entry is the current one, which version look-ups and declarations use.
// Reference-counted and COM-style (count 1 at creation); memory comes from
// CoreAlloc. Used by one archive at a time, so not thread-safe.

#include "corelib/CHashTable.h"
#include "corelib/CVersionTable.h"
#include "corelib/CoreIntrusiveList.h"

#include <platform/Types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class CVersionContext {
public:
    // {ABA73002-B4D8-44C3-BD2E-CFEC878DD12A}
    static constexpr IID kInterfaceId = {
        0xABA73002, 0xB4D8, 0x44C3, {0xBD, 0x2E, 0xCF, 0xEC, 0x87, 0x8D, 0xD1, 0x2A}};
    // The core base interface {DEADBEEF-0000-0000-0000-00000000ABCD}.
    static constexpr IID kCoreBaseInterfaceId = {
        0xDEADBEEF, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD}};

    // A new, empty context with count 1; nullptr when memory runs out.
    static CVersionContext* Create() noexcept;

    CVersionContext(const CVersionContext&) = delete;
    CVersionContext& operator=(const CVersionContext&) = delete;

    // Either interface id gives this object with one more reference; a null
    // out pointer gives E_POINTER, any other id E_NOINTERFACE.
    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) noexcept;
    uint32_t AddRef() noexcept;
    uint32_t Release() noexcept;

    // The tag's version in the current entry; 0 when none.
    uint32_t GetVersion(uint32_t tag) const noexcept;
    // CVersionTable::SetVersion on the current entry; false without one.
    [[nodiscard]] bool SetVersion(uint32_t tag, uint32_t version);
    // Pushes a new current entry holding a copy of table; its id, or 0 when
    // memory runs out.
    uint32_t PushTable(const CVersionTable& table);
    // Pushes a new, empty current entry; its id, or 0.
    uint32_t PushEmpty();
    // Removes an entry; false when no entry has that id.
    bool Remove(uint32_t id) noexcept;
    // The table of an entry, or nullptr.
    CVersionTable* FindTable(uint32_t id) const noexcept;
    // Id of the current entry; 0 when there is none.
    uint32_t CurrentId() const noexcept;
    // Removes every entry. Ids keep counting on.
    void Clear() noexcept;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;

private:
    struct Entry : CoreIntrusiveListNode {
        uint32_t key = 0; // the entry's id
        Entry* hashNext = nullptr;
        CVersionTable table;
    };

    CVersionContext() noexcept = default;
    ~CVersionContext();
    Entry* NewEntry() noexcept;
    void FreeEntry(Entry* entry) noexcept;

    std::atomic<uint32_t> m_refCount{1};
    uint32_t m_lastId = 1;
    Entry m_firstEntry; // used before any allocated one
    bool m_firstEntryInUse = false;
    CHashTable<Entry, CHashNodeKeep> m_byId;
    CoreIntrusiveList<Entry> m_entries; // newest first
};

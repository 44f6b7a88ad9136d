/*
 * Reference-counted holder of a stack of CVersionTable entries with the newest first. Each push
 * takes a fresh id, indexes the entry by id in m_byId and links it at the front of m_entries.
 * CurrentId, GetVersion and SetVersion act on that front entry, while FindTable and Remove reach
 * any entry by its id. One entry is stored inline to spare an allocation, and the rest come from
 * CoreAlloc.
 */
#include "corelib/CVersionContext.h"

#include "corelib/CoreAlloc.h"

#include <new>

void* CVersionContext::operator new(size_t size) noexcept
{
    return CoreAlloc(static_cast<uint32_t>(size));
}

void CVersionContext::operator delete(void* p) noexcept
{
    CoreFree(p);
}

CVersionContext* CVersionContext::Create() noexcept
{
    // Yields null when CoreAlloc fails: the operator new is noexcept, so a null result makes the
    // new-expression return null without running the constructor.
    return new CVersionContext();
}

CVersionContext::~CVersionContext()
{
    Clear();
}

HRESULT CVersionContext::QueryInterface(const IID& iid, void** out) noexcept
{
    if (!out)
        return E_POINTER;
    // Answers for its own interface id and the base id, and adds a reference that the caller must
    // Release.
    if (iid == kInterfaceId || iid == kCoreBaseInterfaceId) {
        AddRef();
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t CVersionContext::AddRef() noexcept
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CVersionContext::Release() noexcept
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The acq_rel decrement orders every earlier use by other holders before the delete done by
    // the last releaser.
    if (left == 0)
        delete this;
    return left;
}

CVersionContext::Entry* CVersionContext::NewEntry() noexcept
{
    Entry* entry = nullptr;
    // The inline entry is taken whenever it is free, so once it has been removed the next push
    // uses it again.
    if (!m_firstEntryInUse) {
        m_firstEntryInUse = true;
        entry = &m_firstEntry;
    } else {
        void* memory = CoreAlloc(sizeof(Entry));
        if (!memory)
            return nullptr;
        entry = new (memory) Entry();
    }
    // Ids step by two for each entry. A failed index insert below still uses up its id, so that id
    // is skipped.
    m_lastId += 2;
    entry->key = m_lastId;
    if (!m_byId.Insert(entry)) {
        FreeEntry(entry);
        return nullptr;
    }
    // Linking at the front makes the newest entry the current one.
    m_entries.InsertBefore(entry, m_entries.First());
    return entry;
}

void CVersionContext::FreeEntry(Entry* entry) noexcept
{
    if (entry == &m_firstEntry) {
        // The inline entry lives as long as the context, so it is only emptied and marked free,
        // never destroyed.
        m_firstEntry.table.Clear();
        m_firstEntryInUse = false;
    } else {
        entry->~Entry();
        CoreFree(entry);
    }
}

uint32_t CVersionContext::PushEmpty()
{
    Entry* entry = NewEntry();
    return entry ? entry->key : 0;
}

uint32_t CVersionContext::PushTable(const CVersionTable& table)
{
    Entry* entry = NewEntry();
    if (!entry)
        return 0;
    entry->table = table;
    // Differing counts show that the copy did not fully take, so the entry is withdrawn and 0, the
    // failure value, is returned.
    if (entry->table.Count() != table.Count()) {
        Remove(entry->key);
        return 0;
    }
    return entry->key;
}

bool CVersionContext::Remove(uint32_t id) noexcept
{
    Entry* entry = m_byId.Remove(id);
    if (!entry)
        return false;
    m_entries.Remove(entry);
    FreeEntry(entry);
    return true;
}

CVersionTable* CVersionContext::FindTable(uint32_t id) const noexcept
{
    Entry* entry = m_byId.Find(id);
    return entry ? &entry->table : nullptr;
}

uint32_t CVersionContext::CurrentId() const noexcept
{
    Entry* current = m_entries.First();
    return current ? current->key : 0;
}

uint32_t CVersionContext::GetVersion(uint32_t tag) const noexcept
{
    Entry* current = m_entries.First();
    // With no entry, every tag reads as version 0.
    return current ? current->table.GetVersion(tag) : 0;
}

bool CVersionContext::SetVersion(uint32_t tag, uint32_t version)
{
    Entry* current = m_entries.First();
    return current && current->table.SetVersion(tag, version);
}

void CVersionContext::Clear() noexcept
{
    // Each entry leaves both the id index and the list before it is freed.
    while (Entry* entry = m_entries.First()) {
        m_byId.Remove(entry->key);
        m_entries.Remove(entry);
        FreeEntry(entry);
    }
}

/*
 * Lets a serializable object write itself into, or read itself from, one byte buffer through a
 * moving cursor. Save and Load reset the cursor, the error state and the version stack, then hand
 * control to object.Serialize(*this). Access is the single gate to the bytes: while writing into
 * writable data it grows the buffer, and otherwise it checks the request against the size. An
 * error is sticky, so once it is set Access and SetVersion refuse until the next Save, Load or
 * StartWriting. The version context is made lazily in Reset and seeded with core version 2.
 */
#include "corelib/CArchive.h"

#include "corelib/CVersionContext.h"
#include "corelib/CVersionTable.h"

CArchive::~CArchive()
{
    if (m_versions)
        m_versions->Release();
}

bool CArchive::Save(CSerializable& object, const CBuffer& buffer)
{
    CBufferBlock* own = m_data.GetBlock();
    // The current block is kept and emptied (its capacity stays) only when this archive is its
    // sole holder, it is writable, and the caller passes no block of its own; otherwise the
    // caller's buffer is shared.
    if (own && own->RefCount() == 1 && own->IsWritable() && !buffer.GetBlock())
        // A shrink, which cannot fail.
        (void)m_data.Resize(0, CBuffer::kResizeAllowShrink);
    else
        m_data = buffer;
    m_flags = (m_flags | kFlagWriting) & ~kFlagError;
    m_position = 0;
    m_error = S_OK;
    // Run after the cursor reset so that each pass starts with a fresh version stack.
    Reset();
    return object.Serialize(*this);
}

bool CArchive::Load(CSerializable& object, const CBuffer& buffer)
{
    m_data = buffer;
    m_flags &= ~(kFlagWriting | kFlagError);
    m_position = 0;
    m_error = S_OK;
    Reset();
    return object.Serialize(*this);
}

void CArchive::StartWriting()
{
    // Without a block the first write makes one (Resize), so a failure here only moves it there.
    (void)m_data.ResetToNewBlock();
    m_flags = (m_flags | kFlagWriting) & ~kFlagError;
    m_position = 0;
    m_error = S_OK;
    m_userValue = 0;
    Reset();
}

void CArchive::SetOptionFlag(bool on) noexcept
{
    if (on)
        m_flags |= kFlagOption;
    else
        m_flags &= ~kFlagOption;
}

bool CArchive::CreateVersionContext()
{
    if (!m_versions)
        m_versions = CVersionContext::Create();
    return m_versions != nullptr;
}

void CArchive::Reset()
{
    if (m_versions)
        m_versions->Clear();
    else if (!CreateVersionContext())
        return;
    // A zero id means the push failed, and then no core version is set.
    if (m_versions->PushEmpty() == 0)
        return;
    // Out of memory only: as when the context itself cannot be made, the archive then runs without a core
    // version.
    (void)m_versions->SetVersion(kTagCore, 2);
}

bool CArchive::Finish()
{
    return !HasError();
}

uint8_t* CArchive::Access(uint32_t n, bool advance)
{
    if (HasError())
        return nullptr;
    // The sum is taken in 64 bits so the cursor cannot wrap: for example 0xFFFFFFF0 + 0x20 gives
    // 0x100000010, which fails with E_FAIL.
    const uint64_t end = uint64_t(m_position) + n;
    if (end > 0xFFFFFFFFu) {
        SetError(E_FAIL);
        return nullptr;
    }
    // Reading, or writing into read-only data, never grows the buffer, so end must then lie within
    // the current size.
    if (IsWriting() && m_data.IsWritable()) {
        if (!m_data.Grow(static_cast<uint32_t>(end))) {
            SetError(E_OUTOFMEMORY);
            return nullptr;
        }
    } else if (end > m_data.Size()) {
        SetError(E_FAIL);
        return nullptr;
    }
    // A zero-byte access succeeds even where there is no storage at all.
    static uint8_t s_nothing;
    uint8_t* data = m_data.Data();
    uint8_t* at = data ? data + m_position : &s_nothing;
    // HasBytes passes false, which probes for the bytes without moving the cursor.
    if (advance)
        m_position = static_cast<uint32_t>(end);
    return at;
}

uint8_t* CArchive::Consume(uint32_t n)
{
    return Access(n, true);
}

bool CArchive::HasBytes(uint32_t n)
{
    return Access(n, false) != nullptr;
}

uint32_t CArchive::Remaining() const noexcept
{
    return m_data.Size() > m_position ? m_data.Size() - m_position : 0;
}

CBuffer CArchive::GetWritten() const noexcept
{
    // Slice is non-const, so it works on a copy that shares the block, cut to the bytes written so
    // far.
    CBuffer data = m_data;
    return data.Slice(0, m_position);
}

void CArchive::SetError(HRESULT hr) noexcept
{
    m_flags |= kFlagError;
    m_error = hr;
}

bool CArchive::SetVersion(uint32_t tag, uint32_t version)
{
    if (HasError())
        return false;
    // When the version context could not be made, this counts as a failure too.
    if (!m_versions || !m_versions->SetVersion(tag, version)) {
        SetError(E_FAIL);
        return false;
    }
    return true;
}

uint32_t CArchive::GetVersion(uint32_t tag) const noexcept
{
    return m_versions ? m_versions->GetVersion(tag) : 0;
}

uint32_t CArchive::PushVersionTable(const CVersionTable& table)
{
    // An id of 0 signals failure, both from the context and when there is no context.
    const uint32_t id = m_versions ? m_versions->PushTable(table) : 0;
    if (id == 0)
        SetError(E_FAIL);
    return id;
}

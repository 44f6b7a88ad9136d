#pragma once
// CArchive: the serialisation engine over a CBuffer. One routine per field
// type both writes and reads (ArchiveFields.h); the direction is the archive's
// writing flag, so each record has a single Serialize routine.
//
// Errors: the first failure sets the error flag and records an HRESULT
// (E_FAIL for short or malformed data); from then on every field is skipped
// and values being read keep what they held. Callers test the flag (or the
// result of their Serialize) once at the end.
//
// Reading never goes past the data: every access is checked against what
// remains, and every count read from the data is checked before anything is
// allocated for it. Archives are read from the network and from files.
//
// An archive carries a CVersionContext whose current entry holds the versions
// of the tags in use ('Core' and record names). A writer declares the
// versions it writes; a reader declares those it understands and fails with
// E_FAIL where the data carries a different one.
//
// One archive is used by one thread at a time.

#include "corelib/CBuffer.h"

#include <platform/Types.h>

#include <cstdint>

class CArchive;
class CVersionContext;
class CVersionTable;

// Anything an archive can write or read: Serialize writes when the archive
// is writing and reads otherwise. It returns false on failure.
class CSerializable {
public:
    [[nodiscard]] virtual bool Serialize(CArchive& archive) = 0;

protected:
    ~CSerializable() = default;
};

class CArchive {
public:
    static constexpr uint32_t kFlagWriting = 0x1;
    static constexpr uint32_t kFlagError = 0x4;
    static constexpr uint32_t kFlagOption = 0x4000; // carried for callers; the archive never tests it
    static constexpr uint32_t kTagCore = 0x436F7265; // 'Core'

    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;
    virtual ~CArchive();

    // Starts writing: into the archive's own storage when nobody else holds
    // it, it is writable and buffer has no block (so one archive reused for
    // many writes keeps its storage); into buffer otherwise. Flags: writing,
    // no error; position 0; Reset; then the object's Serialize result.
    [[nodiscard]] virtual bool Save(CSerializable& object, const CBuffer& buffer);
    // Starts reading buffer: no error, position 0, Reset, then the object's
    // Serialize result.
    [[nodiscard]] virtual bool Load(CSerializable& object, const CBuffer& buffer);
    // Sets or clears kFlagOption.
    virtual void SetOptionFlag(bool on) noexcept;
    // Empties the version context (creating it when there is none) and gives
    // it one entry declaring 'Core' 2, so archives that write no version
    // header still know their format version.
    virtual void Reset();
    // Creates the version context when there is none; false when memory runs out.
    [[nodiscard]] virtual bool CreateVersionContext();
    // The begin operations of a concrete archive: start writing into fresh
    // storage, or start reading data; each handles the archive's header.
    [[nodiscard]] virtual bool BeginWrite() = 0;
    [[nodiscard]] virtual bool BeginRead(const CBuffer& data) = 0;
    // Completes what the begin operation started (the version header and
    // table); the base has nothing to complete. False when in error.
    [[nodiscard]] virtual bool Finish();

    // n bytes at the position, advancing the position by n. Writing (into no
    // block or a writable one) grows the data; otherwise a short read records
    // E_FAIL. nullptr in error or when the bytes are unavailable.
    uint8_t* Consume(uint32_t n);
    // The same access without advancing; true when it succeeds.
    bool HasBytes(uint32_t n);
    // Bytes between the position and the end of the data.
    uint32_t Remaining() const noexcept;
    // A view of the data from 0 to the position.
    CBuffer GetWritten() const noexcept;
    // Sets the error flag and records hr.
    void SetError(HRESULT hr) noexcept;

    // Declares a version in the current entry. In error: false. A tag that is
    // present must carry exactly this version (it is never changed); an
    // absent one is added. Any failure records E_FAIL.
    [[nodiscard]] bool SetVersion(uint32_t tag, uint32_t version);
    // The tag's version in the current entry; 0 when the archive has none.
    uint32_t GetVersion(uint32_t tag) const noexcept;
    // Pushes a copy of table as the new current entry; its id, or 0 (E_FAIL
    // recorded) without a context or memory.
    uint32_t PushVersionTable(const CVersionTable& table);
    CVersionContext* GetVersionContext() const noexcept { return m_versions; }

    uint32_t GetFlags() const noexcept { return m_flags; }
    bool IsWriting() const noexcept { return (m_flags & kFlagWriting) != 0; }
    bool HasError() const noexcept { return (m_flags & kFlagError) != 0; }
    [[nodiscard]] HRESULT GetError() const noexcept { return m_error; }
    uint32_t GetPosition() const noexcept { return m_position; }
    const CBuffer& GetData() const noexcept { return m_data; }

    // One 32-bit value the archive carries for its caller (a reader of nested
    // objects saves it, reads and restores it). 0 at construction.
    uint32_t GetUserValue() const noexcept { return m_userValue; }
    void SetUserValue(uint32_t value) noexcept { m_userValue = value; }

protected:
    CArchive() noexcept = default;
    // Starts a fresh write into a new, empty buffer (the state the buffer
    // archive is constructed in).
    void StartWriting();

private:
    friend class ArchiveVersionHeader;

    uint8_t* Access(uint32_t n, bool advance);

    uint32_t m_flags = 0;
    HRESULT m_error = S_OK;
    CBuffer m_data;
    uint32_t m_position = 0;
    CVersionContext* m_versions = nullptr;
    uint32_t m_userValue = 0;
};

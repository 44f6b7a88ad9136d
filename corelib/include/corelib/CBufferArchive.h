#pragma once
// CBufferArchive: the concrete archive over a CBuffer, with the versioned
// header of ArchiveVersionHeader.
//
// Writing a versioned archive:
//     CBufferArchive archive;
//     archive.DeclaredVersions().Add(CArchive::kTagCore, 2);
//     archive.DeclaredVersions().Add(hashString("ChecksumCache"), 1);
//     archive.BeginWrite();
//     ...field routines...
//     archive.Finish();
//     CBuffer bytes = archive.GetWritten();
// Reading one:
//     archive.BeginRead(bytes);
//     archive.SetVersion(hashString("ChecksumCache"), 1); // E_FAIL when the data differs
//     ...field routines...
//     archive.Finish();
// Save and Load (with CoreVersionHeader inside the object's Serialize) give
// archives without a header word.

#include "corelib/ArchiveVersionHeader.h"
#include "corelib/CArchive.h"
#include "corelib/CVersionTable.h"

class CBufferArchive : public CArchive {
public:
    // An archive over a new, empty buffer, already writing (no error, user
    // value 0, version context reset).
    CBufferArchive();

    // The versions this archive declares when it begins (writing: the table
    // it will carry; reading: versions the data must agree with).
    CVersionTable& DeclaredVersions() noexcept { return m_declared; }

    // Plain Save/Load forget any header begun before.
    [[nodiscard]] bool Save(CSerializable& object, const CBuffer& buffer) override;
    [[nodiscard]] bool Load(CSerializable& object, const CBuffer& buffer) override;

    // Starts writing into fresh storage (the archive's own when nobody else
    // holds it) and writes the placeholder header word.
    [[nodiscard]] bool BeginWrite() override;
    // Starts reading data and reads its header word and version table.
    [[nodiscard]] bool BeginRead(const CBuffer& data) override;
    // Marks the archive finished and completes the header begun by
    // BeginWrite/BeginRead; without one there is nothing to complete.
    [[nodiscard]] bool Finish() override;
    bool IsFinished() const noexcept { return m_finished; }

private:
    CVersionTable m_declared;
    ArchiveVersionHeader m_header{m_declared};
    bool m_finished = false;
};

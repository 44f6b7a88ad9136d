/*
 * Wraps an archive around a header object: BeginWrite and BeginRead run the header's Serialize
 * first, and Save and Load forget any earlier header. Finish hands over to the header's Finish
 * when a header is present.
 */
#include "corelib/CBufferArchive.h"

CBufferArchive::CBufferArchive()
{
    // Construction leaves the archive in writing mode on a fresh block.
    StartWriting();
}

bool CBufferArchive::Save(CSerializable& object, const CBuffer& buffer)
{
    m_header.Forget();
    m_finished = false;
    return CArchive::Save(object, buffer);
}

bool CBufferArchive::Load(CSerializable& object, const CBuffer& buffer)
{
    m_header.Forget();
    m_finished = false;
    return CArchive::Load(object, buffer);
}

bool CBufferArchive::BeginWrite()
{
    return Save(m_header, CBuffer());
}

bool CBufferArchive::BeginRead(const CBuffer& data)
{
    return Load(m_header, data);
}

bool CBufferArchive::Finish()
{
    m_finished = true;
    if (!m_header.HasHeader())
        return CArchive::Finish();
    return m_header.Finish(*this);
}

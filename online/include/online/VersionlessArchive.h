#pragma once
// Version-less archives: the archive format without a header word, whose
// only version entry is the core one ('Core' 2). Message bodies,
// authenticator blobs and patch key texts use it.
//
//     CBuffer bytes;
//     HRESULT hr = SaveVersionless(bytes, [&](CArchive& a) { ArchiveU32(value, a); });
//     hr = LoadVersionless(bytes, [&](CArchive& a) { ArchiveU32(value, a); });

#include "corelib/CArchive.h"
#include "corelib/CBuffer.h"
#include "corelib/CBufferArchive.h"
#include "corelib/CoreVersionHeader.h"

#include <platform/Types.h>

namespace versionless_detail {

template <typename Fn> class Record final : public CSerializable {
public:
    explicit Record(Fn& fields) noexcept : m_fields(fields) { }
    [[nodiscard]] bool Serialize(CArchive& archive) override
    {
        CoreVersionHeader header;
        // Always true: a failure stays in the archive, checked next.
        (void)header.Serialize(archive);
        if (!archive.HasError())
            m_fields(archive);
        return !archive.HasError();
    }

private:
    Fn& m_fields;
};

[[nodiscard]] inline HRESULT ArchiveResult(const CArchive& archive) noexcept
{
    if (!archive.HasError())
        return S_OK;
    return FAILED(archive.GetError()) ? archive.GetError() : E_FAIL;
}

} // namespace versionless_detail

// Runs fields over a new writing archive; on success out holds the bytes
// written. The archive's recorded error otherwise (out unchanged).
template <typename Fn> HRESULT SaveVersionless(CBuffer& out, Fn&& fields)
{
    CBufferArchive archive;
    versionless_detail::Record<Fn> record(fields);
    // The result is the archive's error, which ArchiveResult reads.
    (void)archive.Save(record, CBuffer());
    const HRESULT hr = versionless_detail::ArchiveResult(archive);
    if (SUCCEEDED(hr))
        out = archive.GetWritten();
    return hr;
}

// Runs fields over a reading archive on bytes; S_OK, or the archive's
// recorded error.
template <typename Fn> HRESULT LoadVersionless(const CBuffer& bytes, Fn&& fields)
{
    CBufferArchive archive;
    versionless_detail::Record<Fn> record(fields);
    // The result is the archive's error, which ArchiveResult reads.
    (void)archive.Load(record, bytes);
    return versionless_detail::ArchiveResult(archive);
}

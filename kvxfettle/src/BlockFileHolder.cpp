#include "kvxfettle/BlockFileHolder.h"

#include "BlockFileV111.h"
#include "BlockFileV112.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

namespace kvxfettle {

BlockFileHolder::~BlockFileHolder()
{
    Reset();
}

BlockFileVariant BlockFileHolder::ChooseVariant(uint32_t engineVersion, uint32_t flags)
{
    const int32_t version = static_cast<int32_t>(engineVersion);
    if (version < static_cast<int32_t>(kDatVersion111))
        return BlockFileVariant::None;
    if (version == static_cast<int32_t>(kDatVersion111)) {
        const uint32_t upgrade = kDatOpenWritable | kDatOpenUpgrade;
        const uint32_t excluded = kDatOpenReadOnly | kDatOpenCreate | kDatOpenSequentialBuild;
        return (flags & upgrade) == upgrade && (flags & excluded) == 0 ? BlockFileVariant::V112
                                                                       : BlockFileVariant::V111;
    }
    return BlockFileVariant::V112;
}

std::unique_ptr<BlockFile> BlockFileHolder::Make(BlockFileVariant variant)
{
    switch (variant) {
    case BlockFileVariant::V111: return std::make_unique<BlockFileV111>();
    case BlockFileVariant::V112: return std::make_unique<BlockFileV112>();
    case BlockFileVariant::None: break;
    }
    return nullptr;
}

int32_t BlockFileHolder::Close()
{
    // Until its Close, a block file holds the header object, also when a
    // failed commit has closed its file.
    const int32_t rc = m_file && m_file->Header() ? m_file->Close() : kDiskOk;
    m_file.reset();
    return rc;
}

void BlockFileHolder::Reset()
{
    (void)Close(); // no one is left to tell
}

void BlockFileHolder::Discard()
{
    m_file.reset(); // the handle is dropped, nothing pending is committed
}

int32_t BlockFileHolder::CreateBlockFile(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags)
{
    Reset();
    if (static_cast<int32_t>(header.EngineVersion()) <= 0)
        header.SetEngineVersion(kDatVersion111);
    m_file = Make(ChooseVariant(header.EngineVersion(), flags));
    if (!m_file)
        return kDiskErrOpen;
    const int32_t rc = m_file->Create(header, path, folder, flags);
    if (rc != kDiskOk)
        m_file.reset(); // the handle is dropped unflushed
    return rc;
}

int32_t BlockFileHolder::OpenBlockFile(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags, int made)
{
    Reset();
    // A read-only look at the header says which variant to make. A journaled
    // file is looked at with its pending journal laid over it, as the file
    // itself will be read: the first commit of a converted version-111 file
    // holds the version-112 header in its journal until it is applied.
    uint8_t prologue[kDatPrologueSize];
    {
        JournaledFile probe;
        if (const int32_t rc = probe.Open(BlockFile::JoinPath(path, folder), nullptr,
                kDatOpenReadOnly | kDatOpenSequentialBuild | (flags & kDatOpenJournaled), made);
            rc != kDiskOk)
            return rc;
        const int32_t rc = probe.ReadAt(prologue, kDatPrologueSize, 0);
        (void)probe.Close(); // opened read-only to read the prologue: nothing to lose
        if (rc != kDiskOk)
            return rc;
    }
    const uint32_t version = LoadLE32(prologue + kDatHeaderOffset + kDatHeaderEngineVersion);
    m_file = Make(ChooseVariant(version, flags));
    if (!m_file)
        return kDiskErrOpen;
    const int32_t rc = m_file->Open(header, path, folder, flags, made);
    if (rc != kDiskOk)
        m_file.reset();
    return rc;
}

int32_t BlockFileHolder::ReadRange(
    std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length)
{
    if (!m_file)
        return kDiskErrRead;
    return m_file->ReadRange(bytes, start, place, length);
}

} // namespace kvxfettle

/*
 * Builds dat files byte by byte in a zero-filled buffer. The constructor writes the fixed header
 * fields, and Set and Get address any header field by its byte offset from kDatHeaderAt. The Put
 * helpers lay records, node bodies and free space into the data area as 8-byte block headers
 * followed by bodies. PutFreeList and PutFreeMap also set the header's free-space fields.
 * MinimalDat combines these into a two-record archive whose layout depends on the engine version,
 * and the helpers that check sizes throw std::logic_error instead of writing a layout that does
 * not fit.
 */
#include "DatImage.h"

#include <algorithm>
#include <stdexcept>

namespace kvxfettle_test {

// Fields not set here, such as the root and free-space fields, stay zero until a caller or a Put
// helper sets them.
DatImage::DatImage(uint32_t fileSize, uint32_t engineVersion, uint32_t blockSize) : m_bytes(fileSize, 0)
{
    Set(DatField::Magic, 0x5442);
    Set(DatField::BlockSize, blockSize);
    Set(DatField::FileSize, fileSize);
    Set(DatField::EngineVersion, engineVersion);
    Set(DatField::HeaderSize, 104);
    Set(DatField::EntrySize, 32);
    Set(DatField::BlockHeaderSize, 8);
}

void DatImage::Put32(size_t at, uint32_t value)
{
    PutLe32(m_bytes, at, value);
}

uint32_t DatImage::Get(DatField field) const
{
    // Each DatField value is a byte offset inside the header, so a field is the little-endian word
    // at kDatHeaderAt plus that value.
    return Le32(m_bytes, kDatHeaderAt + static_cast<uint32_t>(field));
}

void DatImage::Set(DatField field, uint32_t value)
{
    Put32(kDatHeaderAt + static_cast<uint32_t>(field), value);
}

void DatImage::PutBlockHeader(uint32_t at, uint32_t nextSize, uint32_t nextOffset)
{
    Put32(at, nextSize);
    Put32(at + 4, nextOffset);
}

void DatImage::PutChain(const std::vector<Extent>& blocks, const Bytes& payload)
{
    // The payload is consumed from its end. With a 20-byte payload over blocks of 16 and 24 bytes,
    // the first block takes bytes [12, 20), since 8 fit. The last block takes [0, 12) and must
    // take all that remains, or the chain throws.
    size_t remaining = payload.size(); // payload bytes [0, remaining) not yet placed
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Extent& block = blocks[i];
        const bool last = i + 1 == blocks.size();
        const size_t n = std::min<size_t>(block.size - 8, remaining);
        if (last && n != remaining)
            throw std::logic_error("chain too short for its payload");
        remaining -= n;
        // A (0, 0) header ends the chain; every other header names the next block's size and
        // offset.
        if (last)
            PutBlockHeader(block.offset, 0, 0);
        else
            PutBlockHeader(block.offset, blocks[i + 1].size, blocks[i + 1].offset);
        std::copy_n(
            payload.begin() + static_cast<ptrdiff_t>(remaining), n, m_bytes.begin() + block.offset + 8);
    }
}

void DatImage::PutFragments(const std::vector<Extent>& fragments, const Bytes& payload)
{
    // Fragment 0 gives up 8 bytes to its header and 8k bytes to descriptors. With a 40-byte first
    // fragment and k = 2, it holds 16 payload bytes at +8, and the descriptors sit at +24 and +32.
    const uint32_t k = static_cast<uint32_t>(fragments.size() - 1);
    const Extent& first = fragments.front();
    const size_t part0 = std::min<size_t>(first.size - 8 - 8 * k, payload.size());
    PutBlockHeader(first.offset, k, 0);
    std::copy_n(payload.begin(), part0, m_bytes.begin() + first.offset + 8);
    for (uint32_t i = 1; i <= k; ++i)
        PutBlockHeader(
            first.offset + first.size - 8 * k + 8 * (i - 1), fragments[i].size, fragments[i].offset);
    size_t position = part0;
    // Later fragments have no block header: payload bytes go straight to their offset, up to their
    // full size.
    for (uint32_t i = 1; i <= k; ++i) {
        const size_t n = std::min<size_t>(fragments[i].size, payload.size() - position);
        std::copy_n(
            payload.begin() + static_cast<ptrdiff_t>(position), n, m_bytes.begin() + fragments[i].offset);
        position += n;
    }
    if (position != payload.size())
        throw std::logic_error("fragments too small for their payload");
}

void DatImage::PutFreeList(const std::vector<Extent>& blocks)
{
    uint32_t freeBytes = 0;
    // Each link sets bit 0 of the next offset as the free mark, and the last header is (0, 1).
    // FreeBytes counts bodies only, so a 100-byte block adds 92.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i + 1 == blocks.size())
            PutBlockHeader(blocks[i].offset, 0, 1);
        else
            PutBlockHeader(blocks[i].offset, blocks[i + 1].size, blocks[i + 1].offset | 1);
        freeBytes += blocks[i].size - 8;
    }
    Set(DatField::FreeHead, blocks.empty() ? 0 : blocks.front().offset);
    Set(DatField::FreeHeadSize, blocks.empty() ? 0 : blocks.front().size);
    Set(DatField::FreeTail, blocks.empty() ? 0 : blocks.back().offset);
    Set(DatField::FreeCount, static_cast<uint32_t>(blocks.size()));
    Set(DatField::FreeBytes, freeBytes);
}

void DatImage::PutFreeMap(Extent block, const std::vector<Extent>& extents)
{
    // The map block needs its own 8-byte header, 8 bytes per extent and an 8-byte (0, 0)
    // terminator, so one extent needs 24 bytes.
    if (8 * extents.size() + 16 > block.size)
        throw std::logic_error("free-map block too small");
    PutBlockHeader(block.offset, 0, 0);
    uint32_t at = block.offset + 8;
    uint32_t freeBytes = 0;
    for (const Extent& extent : extents) {
        PutBlockHeader(at, extent.size, extent.offset);
        at += 8;
        freeBytes += extent.size - 8;
    }
    PutBlockHeader(at, 0, 0);
    // Unlike the free list, FreeHead names the map block itself, and FreeTail is left untouched.
    Set(DatField::FreeHead, block.offset);
    Set(DatField::FreeHeadSize, block.size);
    Set(DatField::FreeCount, static_cast<uint32_t>(extents.size()));
    Set(DatField::FreeBytes, freeBytes);
}

Bytes PairBytes(const std::vector<Extent>& pairs)
{
    Bytes bytes;
    for (const Extent& pair : pairs) {
        AppendLe32(bytes, pair.size);
        AppendLe32(bytes, pair.offset);
    }
    return bytes;
}

Bytes DirEntryBytes(
    uint16_t flags, uint16_t format, uint32_t id, uint32_t offset, uint32_t length, uint32_t firstBlockSize)
{
    // Bytes 16 to 23 and 28 to 31 stay zero.
    Bytes entry(32, 0);
    entry[0] = static_cast<uint8_t>(flags);
    entry[1] = static_cast<uint8_t>(flags >> 8);
    entry[2] = static_cast<uint8_t>(format);
    entry[3] = static_cast<uint8_t>(format >> 8);
    PutLe32(entry, 4, id);
    PutLe32(entry, 8, offset);
    PutLe32(entry, 12, length);
    PutLe32(entry, 24, firstBlockSize);
    return entry;
}

Bytes LeafNodeBody(const std::vector<Bytes>& entries)
{
    Bytes body(kNodeBodySize, 0);
    // The count sits at 496, just after the child slots [0, 496), and entries follow from 500 in
    // 32-byte steps.
    PutLe32(body, 496, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].begin(), entries[i].end(), body.begin() + 500 + 32 * static_cast<ptrdiff_t>(i));
    return body;
}

Bytes InternalNodeBody(const std::vector<Extent>& children, const std::vector<Bytes>& entries)
{
    // Sixty-two 8-byte child slots exactly fill [0, 496) up to the count word.
    if (children.size() != entries.size() + 1 || children.size() > 62)
        throw std::logic_error("an internal node has one child more than entries");
    Bytes body = LeafNodeBody(entries);
    for (size_t i = 0; i < children.size(); ++i) {
        PutLe32(body, 8 * i, children[i].size);
        PutLe32(body, 8 * i + 4, children[i].offset);
    }
    return body;
}

MinimalDat::MinimalDat(uint32_t engineVersion) : image(kSize, engineVersion, 0)
{
    // From engine version 112 on, entries carry flag bit 1, and free space is a free map rather
    // than a free list.
    const bool fragments = engineVersion >= 112;
    const uint16_t kindFlag = fragments ? 2 : 0;
    image.Set(DatField::IdentityHigh, 0x01030000);
    image.Set(DatField::IdentityLow, 0);
    image.Set(DatField::GameVersion, 0);
    image.Set(DatField::RootOffset, kRootOffset);
    image.Set(DatField::RootSize, kRootSize);
    // The root block leaves kRootSize minus 8 bytes for this body, and PutChain throws if the body
    // is longer.
    rootBody = LeafNodeBody({
        DirEntryBytes(kindFlag, 1, 0x01000001, kHelloOffset, 5, 16),
        DirEntryBytes(kindFlag, 2, 0xFFFF0001, kIterationsOffset, 8, 16),
    });
    // Every record is one block (or fragment): (0, 0) and the payload.
    image.PutChain({{kRootSize, kRootOffset}}, rootBody);
    image.PutChain({{16, kHelloOffset}}, {'h', 'e', 'l', 'l', 'o'});
    image.PutChain({{16, kIterationsOffset}}, Bytes(8, 0));
    // The free map takes the first 32 bytes of free space, enough for the 24 one extent needs, and
    // its extent runs from there to the end of the file.
    if (fragments)
        image.PutFreeMap({32, kFreeStart}, {{kSize - kFreeStart - 32, kFreeStart + 32}});
    else
        image.PutFreeList({{kSize - kFreeStart, kFreeStart}});
}

} // namespace kvxfettle_test

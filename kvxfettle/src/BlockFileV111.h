#pragma once
// Block file of engine datpack version 111: every record is a block chain,
// and free blocks form a singly linked list through their block headers
// (header fields free head, head size, tail, count, free bytes). Every change
// to the list marks the header dirty; WriteRecord and Grow write it, the
// controller writes it otherwise.
//
// A chain of P payload bytes runs backwards: its first block holds the last
// bytes, its last block the first ones. Each block holds as many bytes as fit
// (its size - 8) except the one holding the payload's first bytes.
//
// Sequential build (flag 0x400 at creation): the file is written once from
// start to end. The block at 1024 is reserved; the only free block is the
// tail of the file, taken whole or extended; at Close the file ends where
// that tail began and the free list becomes the reserved block.

#include "kvxfettle/BlockFile.h"

#include <unordered_set>

namespace kvxfettle {

class BlockFileV111 final : public BlockFile {
public:
    [[nodiscard]] int32_t RewriteRecord(RecordBuffer& buffer, BlockPtr& place) override;
    [[nodiscard]] int32_t ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length) override;
    [[nodiscard]] int32_t WriteHeader() override;
    [[nodiscard]] int32_t Create(
        DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags) override;
    [[nodiscard]] int32_t Close() override;
    [[nodiscard]] int32_t Grow(uint32_t bytes) override;
    [[nodiscard]] int32_t WriteRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t maxFragments) override;
    [[nodiscard]] int32_t FreeRecord(const BlockPtr& place) override;
    [[nodiscard]] int32_t CheckFreeSpace() override;
    [[nodiscard]] int32_t ListFreeBlocks(std::vector<BlockExtent>& list, uint64_t& total) override;

private:
    void SaveUndoState() override;
    void RestoreUndoState() override;
    // Takes the free head for a chain that still wants `wanted` bytes.
    [[nodiscard]] int32_t TakeBlock(uint64_t wanted, BlockExtent& block);
    [[nodiscard]] int32_t TakeSequential(uint64_t wanted, BlockExtent& block);
    // Returns a block to the free list.
    [[nodiscard]] int32_t ReleaseBlock(BlockExtent block);
    [[nodiscard]] int32_t ReleaseSequential(BlockExtent block);
    // Releases `first` and the chain blocks after it, up to an offset of 0 or
    // a free mark. `seen` holds the blocks of the old chain met so far.
    [[nodiscard]] int32_t ReleaseChain(BlockExtent first, std::unordered_set<uint32_t>& seen);
    // Writes `block` of a chain: a header naming `next`, then `count` data
    // bytes from payload position `position` of the buffer.
    [[nodiscard]] int32_t WriteChainBlock(
        RecordBuffer& buffer, BlockExtent block, uint32_t position, uint32_t count, BlockExtent next);
    // Size of the block reserved at 1024 in a sequential build.
    uint32_t ReservedBlockSize() const { return MinimumRemainder(); }
    void EmptyFreeList();

    bool m_dirty = false;
    bool m_undoDirty = false;
};

} // namespace kvxfettle

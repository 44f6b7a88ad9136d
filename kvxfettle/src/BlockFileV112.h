#pragma once
// Block file of engine datpack version 112 (and of version-111 files opened
// for upgrade): records are fragment lists, free space is a free map.
//
// Fragment list of P payload bytes in k + 1 fragments: fragment 0 (named by
// the place) holds u32 k, u32 0, the first (size0 - 8 - 8k) payload bytes,
// then k descriptors (u32 size, u32 offset) of fragments 1..k in its last 8k
// bytes; fragments 1..k hold only payload, in order, each full except perhaps
// the last. One fragment is the head (0, 0) and the payload, byte for byte a
// one-block chain. Chains written before an upgrade stay readable.
//
// The free map (free extents, no two overlapping or touching) is loaded on
// first use, changed in memory and saved at Flush and Close into one free-map
// block named by free head / free head size:
//   u32 0, u32 0, (u32 size, u32 offset) per extent in offset order, u32 0, u32 0
// While the map has unsaved changes the header goes to disk with free head
// 0xFFFFFFFF, so a file whose process ended before saving is refused (-7) at
// the next open rather than used with a stale map.
//
// A version-111 file opened for upgrade stays as it is until Upgrade: the
// controller reads and checks it first (its chains read as chains here), and
// free space is not used before the conversion.

#include "FreeMap.h"
#include "kvxfettle/BlockFile.h"

#include <optional>

namespace kvxfettle {

class BlockFileV112 final : public BlockFile {
public:
    [[nodiscard]] int32_t RewriteRecord(RecordBuffer& buffer, BlockPtr& place) override;
    [[nodiscard]] int32_t ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length) override;
    [[nodiscard]] int32_t WriteHeader() override;
    bool IsHeaderDirty() const override;
    [[nodiscard]] int32_t ReadHeader(DatFileHeader& header) override;
    [[nodiscard]] int32_t Upgrade() override;
    [[nodiscard]] int32_t Flush(bool force) override;
    bool NeedsFlush() const override;
    [[nodiscard]] int32_t Create(
        DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags) override;
    [[nodiscard]] int32_t Close() override;
    [[nodiscard]] int32_t Grow(uint32_t bytes) override;
    [[nodiscard]] int32_t WriteRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t maxFragments) override;
    [[nodiscard]] int32_t WriteRange(
        std::span<const uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length) override;
    [[nodiscard]] int32_t ReadRange(
        std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length) override;
    [[nodiscard]] int32_t FreeRecord(const BlockPtr& place) override;
    [[nodiscard]] int32_t CheckFreeSpace() override;
    [[nodiscard]] int32_t ListFreeBlocks(std::vector<BlockExtent>& list, uint64_t& total) override;
    [[nodiscard]] int32_t VisitRecordPieces(const BlockPtr& place, const PieceVisitor& visit) override;

    bool IsFreeMapLoaded() const { return m_mapLoaded; }
    bool IsFreeMapDirty() const { return m_mapDirty; }

private:
    class Descriptors;

    void SaveUndoState() override;
    void RestoreUndoState() override;

    // Adds an extent to free space, merged with every extent it overlaps or
    // touches; an empty one is ignored.
    void ReleaseExtent(BlockExtent extent);
    void RemoveExtent(BlockExtent extent);
    // Takes the first extent of the smallest size class of at least `wanted`.
    std::optional<BlockExtent> TakeExtent(uint64_t wanted);
    [[nodiscard]] int32_t LoadFreeMap();
    [[nodiscard]] int32_t ReadMapPairs(BlockExtent block);
    [[nodiscard]] int32_t SaveFreeMap();
    // Fragments for `payload` bytes, at most `maxFragments` (0: the default
    // limit); the first becomes fragment 0.
    [[nodiscard]] int32_t AllocateFragments(
        uint64_t payload, uint32_t maxFragments, std::vector<BlockExtent>& fragments);
    [[nodiscard]] int32_t ReadFragmentHead(const BlockPtr& place, int32_t damaged, uint32_t& k);
    [[nodiscard]] int32_t ReadFragments(RecordBuffer& buffer, BlockPtr& place, uint32_t length);
    [[nodiscard]] int32_t FragmentRange(uint32_t count, uint32_t start, const BlockPtr& place,
        uint32_t length, int32_t damaged, const RangeIo& io);
    [[nodiscard]] int32_t UpgradeFrom111();

    FreeMap m_map;
    // The map's changes while an undo runs, to be reversed by its rollback;
    // and the flags below as the undo found them.
    struct MapChange {
        BlockExtent extent;
        bool inserted = false;
    };
    std::vector<MapChange> m_mapUndo;
    std::array<bool, 3> m_undoFlags{};
    bool m_mapLoaded = false;
    bool m_mapDirty = false;
    bool m_headerDirty = false;
    // A version-111 file read for upgrade, not yet converted.
    bool m_upgradePending = false;
};

} // namespace kvxfettle

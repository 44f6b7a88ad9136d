#pragma once
// The directory of one dat file: a B-tree of minimum degree 31 that maps a
// data id to its directory entry (DirEntry), with nodes stored as ordinary
// records of the file (DirNode). The header names the root (root offset at
// 0x20, root size at 0x64).
//
// The directory caches every node it reads until the cache is cleared, and
// carries out record insertion, replacement and deletion together with the
// block-file calls that store or free the record itself. Insertion splits
// full nodes on the way down and deletion fills thin nodes on the way down,
// so neither walks back up. Every structural change writes the nodes it
// changed at once.
//
// Records are replaced copy-on-write: the new copy is stored first, the entry
// is switched to it, and only then is the old storage freed.
//
// Every change (insert, update, delete, the iteration rewrites) is whole or
// not at all: when any of its writes fails, the block file's undo puts back
// what the change wrote, and the cache forgets its nodes, so the operation
// returns the failure with the tree, in memory and in the file, exactly as
// it was.
//
// Results are 0 or the disk codes of DatErrors.h: -101 for a missing root, a
// node missing or not valid, a request the directory refuses; -1 for a root
// that cannot be read at open, an id that is not there (delete) or a child
// missing on the way down (insert); block-file errors as the block file
// reports them.
//
// Every public operation holds the directory's spin lock from start to end.
// The controller also holds the file's reader/writer lock around its calls,
// exclusively while lookups may still read nodes into the cache.

#include "kvxfettle/BlockFileHolder.h"
#include "kvxfettle/DatFileHeader.h"
#include "kvxfettle/DirEntry.h"
#include "kvxfettle/DirNode.h"
#include "kvxfettle/RecordBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvxfettle {

// One iteration of a reassignment: its number and the data ids it wrote.
struct IterationIds {
    int32_t iteration = 0;
    std::vector<uint32_t> dataIds;
};

class DatDirectory {
public:
    // Nodes are read and written through the holder's block file.
    explicit DatDirectory(BlockFileHolder& holder);
    DatDirectory(const DatDirectory&) = delete;
    DatDirectory& operator=(const DatDirectory&) = delete;

    // Writes a new empty root and names it in the header (WriteHeader).
    [[nodiscard]] int32_t CreateDirectory(DatFileHeader& header);
    // Reads the root the header names: -1 when it cannot be read, -101 when
    // it is not a valid node.
    [[nodiscard]] int32_t OpenDirectory(DatFileHeader& header);
    bool IsOpen();

    // The entry of `dataId` (40-byte form); false for id 0, an empty
    // directory, a missing id or a damaged walk. `error` (when given) tells
    // the last apart: -102 when the walk met a node that cannot be read, is
    // not valid, lies too deep or holds ids outside the range its parent
    // gives it (the id may lie beyond), else 0.
    [[nodiscard]] bool FindEntry(uint32_t dataId, DirEntry& entry, int32_t* error = nullptr);
    // The cached node that holds the entry of `dataId`, for UpdateRecord;
    // nullptr when there is none (`error` as for FindEntry). Valid until the
    // next change of the tree.
    DirNode* FindEntryNode(uint32_t dataId, int32_t* error = nullptr);

    // Stores the record and adds its entry (payload length, place and kind
    // from the write). Refused with -101: an entry-only request (length
    // 0xFFFFFFFE), id 0, or an id already present. A buffer without any
    // bytes adds nothing and returns 0.
    [[nodiscard]] int32_t InsertRecord(const DirEntry& entry, RecordBuffer& buffer);
    // Replaces the entry of entry.dataId in `node` (from FindEntryNode):
    // with length 0xFFFFFFFE only its time, iteration and format change;
    // otherwise the record is stored anew, the entry switched to it, and the
    // old record freed. -101 when the node is not a cached node holding the id.
    [[nodiscard]] int32_t UpdateRecord(DirNode* node, const DirEntry& entry, RecordBuffer& buffer);
    // Removes the entry and frees its record: 0, or -1 when the id is absent.
    [[nodiscard]] int32_t DeleteRecord(uint32_t dataId);

    // Every entry in ascending id order. False when there is no root, or when
    // some node could not be walked (missing, not valid, met twice, ids
    // outside the range its parent gives it): then the list holds only what
    // could be reached.
    [[nodiscard]] bool ListEntries(std::vector<DirEntry>& list);
    // The place of every node the walk reaches (the root first) and every
    // entry, for a check of what the directory holds against free space.
    // False as for ListEntries, with what could be reached.
    [[nodiscard]] bool ListPlaces(std::vector<BlockPtr>& nodes, std::vector<DirEntry>& records);
    // Writes every changed node, and the root fields of the header when the
    // root moved.
    [[nodiscard]] int32_t FlushDirectory();
    // Every entry whose iteration is above `limit` (signed) gets `limit`.
    [[nodiscard]] int32_t CapIterations(int32_t limit);
    // Every entry gets the number of the last iteration that lists its id,
    // or 1 when none does.
    [[nodiscard]] int32_t ReassignIterations(std::span<const IterationIds> iterations);
    // Forgets every cached node and the root (at close).
    void ClearNodeCache();

private:
    // The ids a node may hold, both ends excluded: the separators around its
    // place in the parent (the root: every id).
    struct IdBounds {
        int64_t low = -1;
        int64_t high = int64_t{UINT32_MAX} + 1;
    };
    static bool WithinBounds(const DirNode& node, const IdBounds& bounds);
    static IdBounds ChildBounds(const DirNode& node, uint32_t index, const IdBounds& bounds);
    // The node holding `dataId` and the entry's index; nullptr when the tree
    // does not hold it, with `error` -102 when the walk was cut short by a
    // damaged node (FindEntry).
    DirNode* Locate(uint32_t dataId, uint32_t& index, int32_t& error);
    // Reads and caches the node at `place` (or finds it cached): -1 when it
    // cannot be read (or reading is forbidden), -101 when it is not valid.
    [[nodiscard]] int32_t LoadNode(BlockExtent place, DirNode*& node);
    DirNode* GetNode(BlockExtent place);
    [[nodiscard]] int32_t NewNode(DirNode*& node);
    DirNode* Cache(std::unique_ptr<DirNode> node);
    [[nodiscard]] int32_t WriteNode(DirNode& node);
    // Marks the nodes changed and writes them in order, stopping at the first
    // failure (the rest stay marked for the flush).
    [[nodiscard]] int32_t WriteNodes(std::initializer_list<DirNode*> nodes);
    // After a rewrite moved or resized a node's record: the root fields or
    // the parent's child place follow.
    [[nodiscard]] int32_t Repoint(DirNode& node, const BlockPtr& place);
    [[nodiscard]] int32_t SetRoot(DirNode& node);
    // Frees the record of a node that has left the tree, and forgets it.
    [[nodiscard]] int32_t DropNode(DirNode& node, bool freeRecord);
    bool AreSiblings(const DirNode& parent, const DirNode& a, const DirNode& b) const;
    BlockFile& File() const { return *m_holder.Get(); }
    bool NodesInMemory() const;

    // Runs `change` under the block file's undo; a failure rolls it back
    // and drops the node cache.
    [[nodiscard]] int32_t AsOneChange(const std::function<int32_t()>& change);

    [[nodiscard]] int32_t Insert(const DirEntry& entry, RecordBuffer& buffer);
    [[nodiscard]] int32_t Update(DirNode* node, const DirEntry& entry, RecordBuffer& buffer);
    [[nodiscard]] int32_t Delete(uint32_t dataId);
    [[nodiscard]] bool List(std::vector<DirEntry>& list);
    // Every entry as stored, in id order, and (when asked) every node's
    // place; false as for ListEntries.
    [[nodiscard]] bool Walk(std::vector<BlockPtr>* nodes, std::vector<DirEntry>& entries);
    // Walks the tree in id order: `visit` (node, -1) on entering a node, then
    // (node, i) for each entry i, children between them.
    using Visitor = std::function<void(const DirNode&, int32_t)>;
    void VisitFrom(DirNode& node, uint32_t depth, const IdBounds& bounds, std::unordered_set<uint32_t>& seen,
        bool& complete, const Visitor& visit);
    [[nodiscard]] int32_t Flush();

    [[nodiscard]] int32_t SplitChild(DirNode& parent, uint32_t index);
    // Makes child `index` of `node` hold at least 31 entries, by a borrow or
    // a merge; `resume` is where the walk goes on (`node`, or the new root
    // when a merge emptied the root).
    [[nodiscard]] int32_t FillChild(DirNode& node, uint32_t index, DirNode*& resume);
    [[nodiscard]] int32_t BorrowFromLeft(DirNode& node, uint32_t index, DirNode& child, DirNode& left);
    [[nodiscard]] int32_t BorrowFromRight(DirNode& node, uint32_t index, DirNode& child, DirNode& right);
    [[nodiscard]] int32_t MergeChildren(
        DirNode& node, uint32_t index, DirNode& left, DirNode& right, DirNode*& resume);
    // Walks from `start` to its rightmost (or leftmost) leaf, filling each
    // child on the way so that the leaf can give up an entry.
    [[nodiscard]] int32_t DescendToEdge(DirNode& start, bool rightmost, DirNode*& leaf);
    // One step of a delete's walk into child `index` of `node`: `node`
    // becomes the child, or, when the child had to be filled first, stays
    // (or becomes the new root) for the search to be repeated.
    [[nodiscard]] int32_t StepDown(DirNode*& node, uint32_t index);

    BlockFileHolder& m_holder;
    DatFileHeader* m_header = nullptr;
    DirNode* m_root = nullptr;
    // Node file offset -> node. Nodes live on the heap, so pointers to them
    // stay valid while the map rehashes.
    std::unordered_map<uint32_t, std::unique_ptr<DirNode>> m_cache;
    // Nodes that left the tree during the current operation.
    std::vector<std::unique_ptr<DirNode>> m_retired;
    std::atomic<uint32_t> m_lock{0};
};

} // namespace kvxfettle

#include "kvxfettle/DatDirectory.h"

#include "kvxfettle/DatErrors.h"

#include "corelib/SpinLock.h"

#include <algorithm>
#include <functional>

namespace kvxfettle {

namespace {

// No sound tree of minimum degree 31 over 32-bit ids is nearly this deep; a
// walk that goes further is following a loop in a damaged file.
constexpr uint32_t kMaxDepth = 32;
// Bound of one delete: a fill and a descent per level, and a few restarts.
constexpr uint32_t kMaxDeleteSteps = 8 * kMaxDepth;
// A child may be entered by a delete when it can give up an entry.
constexpr uint32_t kFillTarget = DirNode::kMinEntries + 1;

BlockExtent ExtentOf(const BlockPtr& place)
{
    return {place.size, place.offset};
}

// The stored form of an entry coming from a caller: the flags it may set,
// no caller-side words.
DirEntry StoredEntry(const DirEntry& entry)
{
    DirEntry stored = entry;
    stored.flags &= DirEntry::kCompressedFlag | DirEntry::kFragmentListFlag;
    stored.reserved = 0;
    stored.fileIndex = 0;
    stored.spare = 0;
    return stored;
}

} // namespace

DatDirectory::DatDirectory(BlockFileHolder& holder) : m_holder(holder)
{
    m_cache.max_load_factor(2.0f);
}

// ---- public operations: each holds the spin lock throughout ----

int32_t DatDirectory::CreateDirectory(DatFileHeader& header)
{
    SpinLockGuard guard(m_lock);
    m_cache.clear();
    m_root = nullptr;
    m_header = &header;
    if (!m_holder)
        return kDiskErrOpen;
    DirNode* root = nullptr;
    if (const int32_t rc = NewNode(root); rc != kDiskOk)
        return rc;
    return SetRoot(*root);
}

int32_t DatDirectory::OpenDirectory(DatFileHeader& header)
{
    SpinLockGuard guard(m_lock);
    m_cache.clear();
    m_root = nullptr;
    m_header = &header;
    if (!m_holder)
        return kDiskErrOpen;
    DirNode* root = nullptr;
    const int32_t rc = LoadNode({header.RootSize(), header.RootOffset()}, root);
    if (rc != kDiskOk)
        return rc == kDiskErrBadData ? kDiskErrBadData : kDiskErrFailed;
    m_root = root;
    return kDiskOk;
}

bool DatDirectory::IsOpen()
{
    SpinLockGuard guard(m_lock);
    return m_root != nullptr;
}

bool DatDirectory::FindEntry(uint32_t dataId, DirEntry& entry, int32_t* error)
{
    SpinLockGuard guard(m_lock);
    uint32_t at = 0;
    int32_t rc = kDiskOk;
    const DirNode* node = Locate(dataId, at, rc);
    if (error)
        *error = rc;
    if (!node)
        return false;
    entry = node->entries[at];
    entry.fileIndex = 0;
    entry.spare = 0;
    return true;
}

DirNode* DatDirectory::FindEntryNode(uint32_t dataId, int32_t* error)
{
    SpinLockGuard guard(m_lock);
    uint32_t at = 0;
    int32_t rc = kDiskOk;
    DirNode* node = Locate(dataId, at, rc);
    if (error)
        *error = rc;
    return node;
}

int32_t DatDirectory::InsertRecord(const DirEntry& entry, RecordBuffer& buffer)
{
    SpinLockGuard guard(m_lock);
    const int32_t rc = AsOneChange([&] { return Insert(entry, buffer); });
    m_retired.clear();
    return rc;
}

int32_t DatDirectory::UpdateRecord(DirNode* node, const DirEntry& entry, RecordBuffer& buffer)
{
    SpinLockGuard guard(m_lock);
    const int32_t rc = AsOneChange([&] { return Update(node, entry, buffer); });
    m_retired.clear();
    return rc;
}

int32_t DatDirectory::DeleteRecord(uint32_t dataId)
{
    SpinLockGuard guard(m_lock);
    const int32_t rc = AsOneChange([&] { return Delete(dataId); });
    m_retired.clear();
    return rc;
}

bool DatDirectory::ListEntries(std::vector<DirEntry>& list)
{
    SpinLockGuard guard(m_lock);
    return List(list);
}

bool DatDirectory::ListPlaces(std::vector<BlockPtr>& nodes, std::vector<DirEntry>& records)
{
    SpinLockGuard guard(m_lock);
    return Walk(&nodes, records);
}

int32_t DatDirectory::FlushDirectory()
{
    SpinLockGuard guard(m_lock);
    return Flush();
}

int32_t DatDirectory::CapIterations(int32_t limit)
{
    SpinLockGuard guard(m_lock);
    std::vector<DirEntry> all;
    // Every node must be in the cache, or some entries would keep theirs.
    if (!List(all))
        return kDiskErrBadData;
    return AsOneChange([&] {
        for (auto& [offset, node] : m_cache) {
            for (uint32_t i = 0; i < node->count; ++i) {
                if (node->entries[i].iteration > limit) {
                    node->entries[i].iteration = limit;
                    node->dirty = true;
                }
            }
        }
        return Flush();
    });
}

int32_t DatDirectory::ReassignIterations(std::span<const IterationIds> iterations)
{
    SpinLockGuard guard(m_lock);
    std::vector<DirEntry> all;
    if (!List(all))
        return kDiskErrBadData;
    std::unordered_map<uint32_t, int32_t> numbers;
    numbers.reserve(all.size());
    for (const DirEntry& entry : all)
        numbers[entry.dataId] = 1;
    for (const IterationIds& iteration : iterations) {
        for (const uint32_t id : iteration.dataIds) {
            if (const auto it = numbers.find(id); it != numbers.end())
                it->second = iteration.iteration;
        }
    }
    return AsOneChange([&] {
        for (auto& [offset, node] : m_cache) {
            node->dirty = true;
            for (uint32_t i = 0; i < node->count; ++i) {
                const auto it = numbers.find(node->entries[i].dataId);
                node->entries[i].iteration = it != numbers.end() ? it->second : 1;
            }
        }
        return Flush();
    });
}

int32_t DatDirectory::AsOneChange(const std::function<int32_t()>& change)
{
    if (!m_holder || !m_header)
        return change();
    File().BeginUndo();
    const int32_t rc = change();
    if (rc == kDiskOk) {
        File().EndUndo();
        return rc;
    }
    // A change refused before it wrote anything changed nothing: the cache
    // stays (and the nodes callers hold stay valid).
    const bool touched = File().UndoTouched();
    if (File().RollBack() != kDiskOk || !touched)
        return rc; // after a failed rollback the cache is the best picture of a damaged file
    // The cached nodes may hold the change: they are forgotten and read
    // again from the file as it was. Nodes the change retired live on until
    // the public operation ends.
    for (auto& [offset, node] : m_cache)
        m_retired.push_back(std::move(node));
    m_cache.clear();
    m_root = nullptr;
    DirNode* root = nullptr;
    if (LoadNode({m_header->RootSize(), m_header->RootOffset()}, root) == kDiskOk)
        m_root = root;
    return rc;
}

void DatDirectory::ClearNodeCache()
{
    SpinLockGuard guard(m_lock);
    m_cache.clear();
    m_retired.clear();
    m_root = nullptr;
}

// ---- node access ----

bool DatDirectory::WithinBounds(const DirNode& node, const IdBounds& bounds)
{
    return node.count == 0 ||
        (node.entries[0].dataId > bounds.low && node.entries[node.count - 1].dataId < bounds.high);
}

DatDirectory::IdBounds DatDirectory::ChildBounds(const DirNode& node, uint32_t index, const IdBounds& bounds)
{
    IdBounds child = bounds;
    if (index > 0)
        child.low = node.entries[index - 1].dataId;
    if (index < node.count)
        child.high = node.entries[index].dataId;
    return child;
}

DirNode* DatDirectory::Locate(uint32_t dataId, uint32_t& index, int32_t& error)
{
    error = kDiskOk;
    if (dataId == 0)
        return nullptr;
    // A directory whose root could not be read again (after a failed
    // change) is not an empty one.
    if (!m_root) {
        error = kDiskErrRead;
        return nullptr;
    }
    DirNode* node = m_root;
    IdBounds bounds;
    for (uint32_t depth = 0; depth <= kMaxDepth; ++depth) {
        uint32_t i = 0;
        if (node->Search(dataId, i)) {
            index = i;
            return node;
        }
        if (i == DirNode::kNoPosition)
            break;
        if (node->IsLeaf())
            return nullptr;
        bounds = ChildBounds(*node, i, bounds);
        node = GetNode(node->children[i]);
        if (!node || !WithinBounds(*node, bounds))
            break;
    }
    // The id may be in the part of the tree that could not be walked.
    error = kDiskErrRead;
    return nullptr;
}

bool DatDirectory::NodesInMemory() const
{
    return m_header && (m_header->ModeWord() & kDatModeNodesInMemory) != 0;
}

int32_t DatDirectory::LoadNode(BlockExtent place, DirNode*& node)
{
    node = nullptr;
    if (place.offset == 0)
        return kDiskErrFailed;
    if (const auto it = m_cache.find(place.offset); it != m_cache.end()) {
        node = it->second.get();
        return kDiskOk;
    }
    if (NodesInMemory() || !m_holder)
        return kDiskErrFailed;
    RecordBuffer buffer(DirNode::kBodySize);
    BlockPtr chain{place.size, place.offset, kBlockChain, 0};
    if (File().ReadRecord(buffer, chain, 0) != kDiskOk)
        return kDiskErrFailed;
    auto fresh = std::make_unique<DirNode>();
    if (!DirNode::Load(buffer.Payload(), *fresh))
        return kDiskErrBadData;
    fresh->place = chain;
    node = Cache(std::move(fresh));
    return kDiskOk;
}

DirNode* DatDirectory::GetNode(BlockExtent place)
{
    DirNode* node = nullptr;
    (void)LoadNode(place, node); // a node that cannot be loaded stays nullptr
    return node;
}

int32_t DatDirectory::NewNode(DirNode*& node)
{
    node = nullptr;
    RecordBuffer buffer(DirNode::kBodySize);
    BlockPtr place;
    // One contiguous block or fragment, so that the node is read in one read
    // and rewritten in place.
    if (const int32_t rc = File().WriteRecord(buffer, place, 1); rc != kDiskOk)
        return rc;
    auto fresh = std::make_unique<DirNode>();
    fresh->place = {place.size, place.offset, kBlockChain, place.count};
    node = Cache(std::move(fresh));
    return kDiskOk;
}

DirNode* DatDirectory::Cache(std::unique_ptr<DirNode> node)
{
    DirNode* cached = node.get();
    auto& slot = m_cache[cached->place.offset];
    // Only a damaged file can have a new node land where a cached one lies
    // (a record that overlapped it was freed); the old one is retired, not
    // destroyed, as the operation may still hold it.
    if (slot)
        m_retired.push_back(std::move(slot));
    slot = std::move(node);
    return cached;
}

int32_t DatDirectory::WriteNode(DirNode& node)
{
    RecordBuffer buffer(DirNode::kBodySize);
    node.Store(buffer.Payload());
    BlockPtr place = node.place;
    if (const int32_t rc = File().RewriteRecord(buffer, place); rc != kDiskOk) {
        node.dirty = true; // written again by the next flush
        return rc;
    }
    node.dirty = false;
    if (place.offset != node.place.offset || place.size != node.place.size)
        return Repoint(node, place);
    return kDiskOk;
}

int32_t DatDirectory::WriteNodes(std::initializer_list<DirNode*> nodes)
{
    for (DirNode* node : nodes)
        node->dirty = true;
    for (DirNode* node : nodes) {
        if (const int32_t rc = WriteNode(*node); rc != kDiskOk)
            return rc;
    }
    return kDiskOk;
}

int32_t DatDirectory::Repoint(DirNode& node, const BlockPtr& place)
{
    // A variant-111 rewrite cuts a block that is larger than a node needs
    // (a file from another writer) and frees the rest: whatever names the
    // node must then name the smaller block, or the rest would be freed twice.
    const BlockExtent before = ExtentOf(node.place);
    const BlockExtent after = ExtentOf(place);
    node.place = {place.size, place.offset, kBlockChain, place.count};
    if (before.offset != after.offset) {
        auto handle = m_cache.extract(before.offset);
        handle.key() = after.offset;
        m_cache.insert(std::move(handle));
    }
    if (&node == m_root)
        return SetRoot(node);
    for (auto& [offset, parent] : m_cache) {
        if (parent.get() == &node || parent->IsLeaf())
            continue;
        for (uint32_t i = 0; i <= std::min(parent->count, DirNode::kMaxEntries); ++i) {
            if (parent->children[i] == before) {
                parent->children[i] = after;
                parent->dirty = true;
                return WriteNode(*parent);
            }
        }
    }
    return kDiskOk;
}

int32_t DatDirectory::SetRoot(DirNode& node)
{
    m_root = &node;
    m_header->SetRootOffset(node.place.offset);
    m_header->SetRootSize(node.place.size);
    return File().WriteHeader();
}

int32_t DatDirectory::DropNode(DirNode& node, bool freeRecord)
{
    // The node leaves the cache but lives until the operation ends, so that
    // no pointer the operation still holds dangles (a damaged file can make
    // one node appear in several places).
    const BlockPtr place = node.place;
    if (auto handle = m_cache.extract(place.offset); !handle.empty())
        m_retired.push_back(std::move(handle.mapped()));
    return freeRecord ? File().FreeRecord(place) : kDiskOk;
}

bool DatDirectory::AreSiblings(const DirNode& parent, const DirNode& a, const DirNode& b) const
{
    // Two distinct children of a parent, neither of them the root: anything
    // else is a damaged file whose places name one node twice.
    return &a != &b && &a != &parent && &b != &parent && &a != m_root && &b != m_root;
}

// ---- insertion ----

int32_t DatDirectory::Insert(const DirEntry& entry, RecordBuffer& buffer)
{
    if (!m_root || !m_holder)
        return kDiskErrBadData;
    // An entry-only request has no record to store, and id 0 is never valid.
    if (entry.length == DirEntry::kEntryOnly || entry.dataId == 0)
        return kDiskErrBadData;
    if (buffer.bytes.size() < RecordBuffer::kHeadRoom)
        return kDiskOk; // no data: nothing to add
    if (m_root->count >= DirNode::kMaxEntries) {
        DirNode* top = nullptr;
        if (const int32_t rc = NewNode(top); rc != kDiskOk)
            return rc;
        top->children[0] = ExtentOf(m_root->place);
        top->dirty = true;
        m_root = top;
        // The header names the new root once the split is on disk (until
        // then the old root is still whole there).
        if (const int32_t rc = SplitChild(*top, 0); rc != kDiskOk)
            return rc;
        if (const int32_t rc = SetRoot(*top); rc != kDiskOk)
            return rc;
    }
    const uint32_t id = entry.dataId;
    DirNode* node = m_root;
    for (uint32_t depth = 0; depth <= kMaxDepth; ++depth) {
        uint32_t i = 0;
        // An id already present is refused: two entries of one id would
        // break the order of the tree and hide one of the records.
        if (node->Search(id, i) || i == DirNode::kNoPosition)
            return kDiskErrBadData;
        if (node->IsLeaf()) {
            if (node->count >= DirNode::kMaxEntries)
                return kDiskErrBadData;
            // The record first: when it cannot be stored, no entry names it.
            BlockPtr place;
            if (const int32_t rc = File().WriteRecord(buffer, place, 0); rc != kDiskOk)
                return rc;
            DirEntry stored = StoredEntry(entry);
            stored.length = buffer.PayloadLength();
            stored.SetPlace(place);
            node->InsertEntry(i, stored);
            node->dirty = true;
            return WriteNode(*node);
        }
        DirNode* child = GetNode(node->children[i]);
        if (!child)
            return kDiskErrFailed;
        if (child->count >= DirNode::kMaxEntries) {
            if (const int32_t rc = SplitChild(*node, i); rc != kDiskOk)
                return rc;
            const uint32_t up = node->entries[i].dataId;
            if (id == up)
                return kDiskErrBadData;
            if (id > up && !(child = GetNode(node->children[i + 1])))
                return kDiskErrFailed;
        }
        node = child;
    }
    return kDiskErrBadData;
}

int32_t DatDirectory::SplitChild(DirNode& parent, uint32_t index)
{
    DirNode* child = GetNode(parent.children[index]);
    if (!child || child == &parent || child == m_root || child->count != DirNode::kMaxEntries ||
        parent.count >= DirNode::kMaxEntries)
        return kDiskErrBadData;
    DirNode* sibling = nullptr;
    if (const int32_t rc = NewNode(sibling); rc != kDiskOk)
        return rc;
    // 61 entries become 30 + 1 + 30: entries 31-60 (and child places 31-61)
    // go to the new node, entry 30 up into the parent.
    constexpr uint32_t kMiddle = DirNode::kMinEntries;
    std::copy(child->entries.begin() + kMiddle + 1, child->entries.end(), sibling->entries.begin());
    if (!child->IsLeaf())
        std::copy(child->children.begin() + kMiddle + 1, child->children.end(), sibling->children.begin());
    sibling->count = DirNode::kMaxEntries - kMiddle - 1;

    parent.InsertChild(index + 1, ExtentOf(sibling->place));
    parent.InsertEntry(index, child->entries[kMiddle]);

    std::fill(child->entries.begin() + kMiddle, child->entries.end(), DirEntry{});
    std::fill(child->children.begin() + kMiddle + 1, child->children.end(), BlockExtent{});
    child->count = kMiddle;

    // New node, parent, child: a failure stops the writes, and what is on
    // disk is still the tree before the split.
    return WriteNodes({sibling, &parent, child});
}

// ---- replacement ----

int32_t DatDirectory::Update(DirNode* node, const DirEntry& entry, RecordBuffer& buffer)
{
    if (!m_root || !m_holder || !node)
        return kDiskErrBadData;
    // The node must be one of ours, still holding the id.
    const auto cached = m_cache.find(node->place.offset);
    uint32_t i = 0;
    if (cached == m_cache.end() || cached->second.get() != node || !node->Search(entry.dataId, i))
        return kDiskErrBadData;
    DirEntry& stored = node->entries[i];
    if (entry.length == DirEntry::kEntryOnly) {
        stored.time = entry.time;
        stored.iteration = entry.iteration;
        stored.format = entry.format;
        node->dirty = true;
        return WriteNode(*node);
    }
    if (buffer.bytes.size() < RecordBuffer::kHeadRoom)
        return kDiskOk;
    const BlockPtr old = stored.Place();
    // The old record is freed below: a link of it that the opening did not
    // claim refuses the change before anything is written.
    if (const int32_t rc = File().CheckRecordBeforeFree(old, stored.length); rc != kDiskOk)
        return rc;
    // Copy on write: the new copy first; when it cannot be stored, the entry
    // keeps naming the old one.
    BlockPtr place;
    if (const int32_t rc = File().WriteRecord(buffer, place, 0); rc != kDiskOk)
        return rc;
    DirEntry fresh = StoredEntry(entry);
    fresh.length = buffer.PayloadLength();
    fresh.SetPlace(place);
    stored = fresh;
    node->dirty = true;
    // The old storage is freed only once the node on disk names the new one;
    // if that write fails the old record is left as it is (a leak, not an
    // entry naming free space).
    if (const int32_t rc = WriteNode(*node); rc != kDiskOk)
        return rc;
    if (old.offset != place.offset)
        return File().FreeRecord(old);
    return kDiskOk;
}

// ---- deletion ----

int32_t DatDirectory::Delete(uint32_t dataId)
{
    if (!m_root || !m_holder)
        return kDiskErrBadData;
    if (dataId == 0)
        return kDiskErrFailed;
    DirNode* node = m_root;
    for (uint32_t step = 0; step < kMaxDeleteSteps; ++step) {
        uint32_t i = 0;
        const bool found = node->Search(dataId, i);
        if (i == DirNode::kNoPosition)
            return kDiskErrBadData;
        if (!found) {
            if (node->IsLeaf())
                return kDiskErrFailed; // not present
            if (const int32_t rc = StepDown(node, i); rc != kDiskOk)
                return rc;
            continue;
        }
        // The record is freed at the end: one whose link the opening did
        // not claim is refused before anything is written.
        if (const int32_t rc =
                File().CheckRecordBeforeFree(node->entries[i].Place(), node->entries[i].length);
            rc != kDiskOk)
            return rc;
        if (node->IsLeaf()) {
            const DirEntry victim = node->entries[i];
            node->RemoveEntry(i);
            node->dirty = true;
            if (const int32_t rc = WriteNode(*node); rc != kDiskOk)
                return rc;
            return File().FreeRecord(victim.Place());
        }
        DirNode* left = GetNode(node->children[i]);
        DirNode* right = GetNode(node->children[i + 1]);
        if (!left || !right || !AreSiblings(*node, *left, *right))
            return kDiskErrBadData;
        if (left->count >= kFillTarget || right->count >= kFillTarget) {
            // Replaced by its predecessor (or successor), taken from a leaf
            // that can give it up.
            const bool fromLeft = left->count >= kFillTarget;
            DirNode* leaf = nullptr;
            if (const int32_t rc = DescendToEdge(fromLeft ? *left : *right, fromLeft, leaf); rc != kDiskOk)
                return rc;
            // The walk to the neighbour may have moved entries: the entry is
            // looked up again, and when it is no longer where it was, the
            // delete starts over from the root.
            uint32_t again = 0;
            if (!node->Search(dataId, again) || again != i || leaf->count == 0) {
                node = m_root;
                continue;
            }
            const uint32_t k = fromLeft ? leaf->count - 1 : 0;
            const DirEntry victim = node->entries[i];
            node->entries[i] = leaf->entries[k];
            leaf->RemoveEntry(k);
            if (const int32_t rc = WriteNodes({node, leaf}); rc != kDiskOk)
                return rc;
            return File().FreeRecord(victim.Place());
        }
        // Both children are thin: merged around the entry, which then lies
        // in the merged node.
        DirNode* resume = nullptr;
        if (const int32_t rc = MergeChildren(*node, i, *left, *right, resume); rc != kDiskOk)
            return rc;
        node = left;
    }
    return kDiskErrBadData;
}

int32_t DatDirectory::DescendToEdge(DirNode& start, bool rightmost, DirNode*& leaf)
{
    DirNode* node = &start;
    for (uint32_t step = 0; step < 2 * kMaxDepth; ++step) {
        if (node->IsLeaf()) {
            leaf = node;
            return kDiskOk;
        }
        if (const int32_t rc = StepDown(node, rightmost ? node->count : 0); rc != kDiskOk)
            return rc;
    }
    return kDiskErrBadData;
}

int32_t DatDirectory::StepDown(DirNode*& node, uint32_t index)
{
    DirNode* child = GetNode(node->children[index]);
    if (!child)
        return kDiskErrBadData;
    if (child->count >= kFillTarget) {
        node = child;
        return kDiskOk;
    }
    // Filled first; the walk then stays at this node (or the new root) and
    // searches again, since entries may have moved.
    return FillChild(*node, index, node);
}

int32_t DatDirectory::FillChild(DirNode& node, uint32_t index, DirNode*& resume)
{
    resume = &node;
    DirNode* child = GetNode(node.children[index]);
    if (!child || node.count == 0)
        return kDiskErrBadData;
    DirNode* left = nullptr;
    DirNode* right = nullptr;
    if (index > 0) {
        if (!(left = GetNode(node.children[index - 1])))
            return kDiskErrBadData;
        if (left->count >= kFillTarget)
            return BorrowFromLeft(node, index, *child, *left);
    }
    if (index < node.count) {
        if (!(right = GetNode(node.children[index + 1])))
            return kDiskErrBadData;
        if (right->count >= kFillTarget)
            return BorrowFromRight(node, index, *child, *right);
        return MergeChildren(node, index, *child, *right, resume);
    }
    return MergeChildren(node, index - 1, *left, *child, resume);
}

int32_t DatDirectory::BorrowFromLeft(DirNode& node, uint32_t index, DirNode& child, DirNode& left)
{
    if (!AreSiblings(node, child, left) || child.count >= DirNode::kMaxEntries || left.count == 0)
        return kDiskErrBadData;
    // The separator moves down to the front of the child, the left sibling's
    // last entry (and last child place) up and over.
    child.InsertChild(0, left.children[left.count]);
    child.InsertEntry(0, node.entries[index - 1]);
    node.entries[index - 1] = left.entries[left.count - 1];
    left.children[left.count] = BlockExtent{};
    left.RemoveEntry(left.count - 1);
    return WriteNodes({&child, &node, &left});
}

int32_t DatDirectory::BorrowFromRight(DirNode& node, uint32_t index, DirNode& child, DirNode& right)
{
    if (!AreSiblings(node, child, right) || child.count >= DirNode::kMaxEntries || right.count == 0)
        return kDiskErrBadData;
    // The separator moves down to the end of the child, the right sibling's
    // first entry (and first child place) up and over.
    child.InsertEntry(child.count, node.entries[index]);
    child.children[child.count] = right.children[0];
    node.entries[index] = right.entries[0];
    right.RemoveChild(0);
    right.RemoveEntry(0);
    return WriteNodes({&child, &node, &right});
}

int32_t DatDirectory::MergeChildren(
    DirNode& node, uint32_t index, DirNode& left, DirNode& right, DirNode*& resume)
{
    resume = &node;
    if (!AreSiblings(node, left, right) || uint64_t{left.count} + 1 + right.count > DirNode::kMaxEntries)
        return kDiskErrBadData;
    // left + separator + right: 30 + 1 + 30 = 61 entries in the left node.
    left.entries[left.count] = node.entries[index];
    std::copy(
        right.entries.begin(), right.entries.begin() + right.count, left.entries.begin() + left.count + 1);
    std::copy(right.children.begin(), right.children.begin() + right.count + 1,
        left.children.begin() + left.count + 1);
    left.count += 1 + right.count;
    left.dirty = true;
    node.RemoveChild(index + 1);
    node.RemoveEntry(index);
    node.dirty = true;

    int32_t rc = WriteNode(left);
    const bool rootEmptied = &node == m_root && node.count == 0;
    if (rc == kDiskOk)
        rc = rootEmptied ? SetRoot(left) : WriteNode(node);
    else if (rootEmptied)
        m_root = &left; // in memory the tree is whole; the flush writes it
    if (rootEmptied)
        resume = &left;
    // Records are freed only once nothing written names them any more.
    const bool free = rc == kDiskOk;
    int32_t dropped = DropNode(right, free);
    if (rootEmptied) {
        const int32_t droppedRoot = DropNode(node, free);
        if (dropped == kDiskOk)
            dropped = droppedRoot;
    }
    return rc != kDiskOk ? rc : dropped;
}

// ---- listing and flushing ----

bool DatDirectory::List(std::vector<DirEntry>& list)
{
    const bool complete = Walk(nullptr, list);
    for (DirEntry& entry : list) {
        entry.fileIndex = 0;
        entry.spare = 0;
    }
    return complete;
}

bool DatDirectory::Walk(std::vector<BlockPtr>* nodes, std::vector<DirEntry>& entries)
{
    if (nodes)
        nodes->clear();
    entries.clear();
    if (!m_root)
        return false;
    std::unordered_set<uint32_t> seen;
    bool complete = true;
    VisitFrom(*m_root, 0, IdBounds{}, seen, complete, [&](const DirNode& node, int32_t index) {
        if (index >= 0)
            entries.push_back(node.entries[static_cast<uint32_t>(index)]);
        else if (nodes)
            nodes->push_back(node.place);
    });
    return complete;
}

void DatDirectory::VisitFrom(DirNode& node, uint32_t depth, const IdBounds& bounds,
    std::unordered_set<uint32_t>& seen, bool& complete, const Visitor& visit)
{
    // A node met twice or too deep is a loop in a damaged file; a count of 62
    // or more is not walked, nor a node whose ids leave the range its parent
    // gives it (a lookup would not find them there). Either way the list is
    // incomplete.
    if (depth > kMaxDepth || !seen.insert(node.place.offset).second || node.count > DirNode::kMaxEntries ||
        !WithinBounds(node, bounds)) {
        complete = false;
        return;
    }
    visit(node, -1);
    const bool leaf = node.IsLeaf();
    for (uint32_t i = 0; i <= node.count; ++i) {
        if (!leaf) {
            if (DirNode* child = GetNode(node.children[i]))
                VisitFrom(*child, depth + 1, ChildBounds(node, i, bounds), seen, complete, visit);
            else
                complete = false;
        }
        if (i < node.count)
            visit(node, static_cast<int32_t>(i));
    }
}

int32_t DatDirectory::Flush()
{
    if (!m_holder)
        return kDiskErrWrite;
    std::vector<DirNode*> dirty;
    for (auto& [offset, node] : m_cache) {
        if (offset != 0 && node->dirty)
            dirty.push_back(node.get());
    }
    int32_t result = kDiskOk;
    for (DirNode* node : dirty) {
        // A rewrite of the parent during an earlier repoint may already have
        // written this one.
        if (!node->dirty)
            continue;
        if (const int32_t rc = WriteNode(*node); rc != kDiskOk && result == kDiskOk)
            result = rc;
    }
    if (m_root && m_header &&
        (m_header->RootOffset() != m_root->place.offset || m_header->RootSize() != m_root->place.size)) {
        if (const int32_t rc = SetRoot(*m_root); rc != kDiskOk && result == kDiskOk)
            result = rc;
    }
    return result;
}

} // namespace kvxfettle

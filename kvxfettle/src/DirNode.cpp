#include "kvxfettle/DirNode.h"

#include "corelib/LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace kvxfettle {

namespace {

// The count and the child places up to it: what is checked before the
// unused places are cleared.
bool PlacesValid(const DirNode& node)
{
    if (node.count > DirNode::kMaxEntries)
        return false;
    for (uint32_t i = 0; i <= node.count; ++i) {
        if (node.children[i].offset & kFreeMark)
            return false;
    }
    return true;
}

} // namespace

bool DirNode::IsValid() const
{
    if (!PlacesValid(*this))
        return false;
    // The binary search and the listing must see the same entries: a node
    // whose ids repeat or go down is damaged.
    for (uint32_t i = 1; i < count; ++i) {
        if (entries[i - 1].dataId >= entries[i].dataId)
            return false;
    }
    return true;
}

bool DirNode::Load(const uint8_t* body, DirNode& node)
{
    for (uint32_t i = 0; i < kChildPlaces; ++i)
        node.children[i] = {LoadLE32(body + 8 * i), LoadLE32(body + 8 * i + 4)};
    node.count = LoadLE32(body + kCountOffset);
    if (!PlacesValid(node))
        return false;
    // Places past the last child (every place of a leaf) mean nothing; they
    // are cleared so that no shift can bring one into use.
    const uint32_t firstUnused = node.IsLeaf() ? 0 : node.count + 1;
    std::fill(node.children.begin() + firstUnused, node.children.end(), BlockExtent{});
    for (uint32_t i = 0; i < kMaxEntries; ++i)
        node.entries[i] =
            i < node.count ? DirEntry::Load(body + kEntriesOffset + DirEntry::kStoredSize * i) : DirEntry{};
    return node.IsValid();
}

void DirNode::Store(uint8_t* body) const
{
    std::memset(body, 0, kBodySize);
    const uint32_t used = std::min(count, kMaxEntries);
    if (!IsLeaf()) {
        for (uint32_t i = 0; i <= used; ++i) {
            StoreLE32(body + 8 * i, children[i].size);
            StoreLE32(body + 8 * i + 4, children[i].offset);
        }
    }
    StoreLE32(body + kCountOffset, count);
    for (uint32_t i = 0; i < used; ++i)
        entries[i].Store(body + kEntriesOffset + DirEntry::kStoredSize * i);
}

bool DirNode::Search(uint32_t id, uint32_t& position) const
{
    if (count > kMaxEntries) {
        position = kNoPosition;
        return false;
    }
    const auto end = entries.begin() + count;
    const auto it = std::lower_bound(
        entries.begin(), end, id, [](const DirEntry& entry, uint32_t key) { return entry.dataId < key; });
    position = static_cast<uint32_t>(it - entries.begin());
    return it != end && it->dataId == id;
}

void DirNode::InsertEntry(uint32_t at, const DirEntry& entry)
{
    std::copy_backward(entries.begin() + at, entries.begin() + count, entries.begin() + count + 1);
    entries[at] = entry;
    ++count;
}

void DirNode::RemoveEntry(uint32_t at)
{
    std::copy(entries.begin() + at + 1, entries.begin() + count, entries.begin() + at);
    --count;
    entries[count] = DirEntry{};
}

void DirNode::InsertChild(uint32_t at, BlockExtent place)
{
    std::copy_backward(children.begin() + at, children.begin() + count + 1, children.begin() + count + 2);
    children[at] = place;
}

void DirNode::RemoveChild(uint32_t at)
{
    std::copy(children.begin() + at + 1, children.begin() + count + 1, children.begin() + at);
    children[count] = BlockExtent{};
}

} // namespace kvxfettle

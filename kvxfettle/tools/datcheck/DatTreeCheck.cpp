/*
 * Walks the directory B-tree depth first from the root the header names, reading each node as a
 * fixed-size chain record and checking its count, child places, entries and id bounds. Every node
 * goes into the result in pre-order and every entry in ascending-id order. Each readable node's
 * place and each entry's record are gathered into one list that CheckDatBlocks then checks for
 * overlaps, coverage and free space. Its free extents are kept for IsFree. Problems from both
 * passes share one list capped at 50.
 */
#include "DatTreeCheck.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

namespace kvxcheck {

namespace {

// Node layout: 62 eight-byte child places (size, offset) fill bytes 0 to 495, the entry count sits
// at 496, and 61 entries of 32 bytes follow from 500, so 500 + 61 × 32 = 2452 bytes.
constexpr uint32_t kMaxEntries = 61;
constexpr uint32_t kMinEntries = 30;
constexpr uint32_t kCountAt = 496;
constexpr uint32_t kEntriesAt = 500;
// Recursion limit: a node past this depth is reported and not read.
constexpr uint32_t kMaxDepth = 40;

std::string NodeName(Extent place)
{
    return "node (" + std::to_string(place.size) + ", " + std::to_string(place.offset) + ")";
}

// Decodes one 32-byte little-endian entry at `at`; the caller keeps at + 32 within the body.
TreeEntry EntryAt(const Bytes& body, size_t at)
{
    TreeEntry e;
    e.flags = static_cast<uint16_t>(body[at] | body[at + 1] << 8);
    e.format = static_cast<uint16_t>(body[at + 2] | body[at + 3] << 8);
    e.id = Le32(body, at + 4);
    e.offset = Le32(body, at + 8);
    e.length = Le32(body, at + 12);
    e.time = Le32(body, at + 16);
    e.iteration = static_cast<int32_t>(Le32(body, at + 20));
    e.firstBlockSize = Le32(body, at + 24);
    e.reserved = Le32(body, at + 28);
    return e;
}

} // namespace

// Flag bit 2 selects a fragment list, otherwise a block chain; firstBlockSize and offset are
// passed as the record's first place and length as its payload size.
RecordRef TreeEntry::Record() const
{
    return {
        firstBlockSize, offset, (flags & 2) ? kFragmentRecord : kChainRecord, length, "record " + Hex(id)};
}

std::string TreeCheckResult::Text() const
{
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

// Rows are grown on demand by depth; because nodes are stored in pre-order, each row fills left to
// right.
std::vector<std::vector<uint32_t>> TreeCheckResult::CountsByLevel() const
{
    std::vector<std::vector<uint32_t>> levels;
    for (const TreeNode& node : nodes) {
        if (levels.size() <= node.depth)
            levels.resize(node.depth + 1);
        levels[node.depth].push_back(static_cast<uint32_t>(node.ids.size()));
    }
    return levels;
}

std::vector<std::vector<std::vector<uint32_t>>> TreeCheckResult::IdsByLevel() const
{
    // Depth-first order lists the nodes of one level left to right.
    std::vector<std::vector<std::vector<uint32_t>>> levels;
    for (const TreeNode& node : nodes) {
        if (levels.size() <= node.depth)
            levels.resize(node.depth + 1);
        levels[node.depth].push_back(node.ids);
    }
    return levels;
}

std::vector<uint32_t> TreeCheckResult::Ids() const
{
    std::vector<uint32_t> ids;
    for (const TreeEntry& entry : entries)
        ids.push_back(entry.id);
    return ids;
}

// Only containment in a single extent counts: a place spanning two adjacent free extents is not
// reported free.
bool TreeCheckResult::IsFree(Extent place) const
{
    for (const Extent& free : freeSpace) {
        if (place.offset >= free.offset && place.End() <= free.End())
            return true;
    }
    return false;
}

TreeCheckResult CheckDatTree(const Bytes& file, const TreeCheckOptions& options)
{
    TreeCheckResult result;
    // Caps the list at 50 so a badly damaged file cannot flood the report; later problems are
    // dropped silently.
    auto problem = [&](const std::string& text) {
        if (result.problems.size() < 50)
            result.problems.push_back(text);
    };
    if (file.size() < kDatHeaderAt + 104) {
        problem("file too short for a header");
        return result;
    }
    const uint32_t version = Le32(file, kDatHeaderAt + static_cast<uint32_t>(DatField::EngineVersion));
    result.root = {Le32(file, kDatHeaderAt + static_cast<uint32_t>(DatField::RootSize)),
        Le32(file, kDatHeaderAt + static_cast<uint32_t>(DatField::RootOffset))};
    // Without a root there is nothing to walk, and the block check is skipped as well.
    if (result.root.offset == 0) {
        problem("the header names no root");
        return result;
    }

    std::vector<RecordRef> records;
    std::set<uint32_t> seen;
    // Depth of the first leaf met; every later leaf must be at the same depth.
    std::optional<uint32_t> leafDepth;

    // Ids of the subtree must lie strictly between `low` and `high` (64-bit,
    // so that the ends of the 32-bit range are open).
    std::function<void(Extent, uint32_t, int64_t, int64_t)> walk = [&](Extent place, uint32_t depth,
                                                                       int64_t low, int64_t high) {
        const std::string name = NodeName(place);
        if (depth > kMaxDepth) {
            problem(name + " lies deeper than any tree could");
            return;
        }
        // An odd offset is the free mark; the seen set catches a node reached twice, so a cycle
        // stops here instead of recursing.
        if ((place.offset & 1) || !seen.insert(place.offset).second) {
            problem(name + " is named twice or carries the free mark");
            return;
        }
        std::string why;
        // Each node is read as a chain record of kNodeBodySize bytes, which keeps the fixed
        // offsets below inside the body.
        const RecordRef ref{place.size, place.offset, kChainRecord, kNodeBodySize, name};
        const std::optional<Bytes> body = ReadPayload(file, ref, &why);
        if (!body) {
            problem(name + ": " + why);
            return;
        }
        // Only nodes that could be read are handed to the block check.
        records.push_back(ref);
        TreeNode node;
        node.place = place;
        node.depth = depth;
        const uint32_t count = Le32(*body, kCountAt);
        // A node counts as a leaf when child place 0 has a zero offset.
        node.leaf = Le32(*body, 4) == 0;
        // With too many entries the layout cannot be trusted, so the node is stored without ids or
        // children and its subtree is not walked.
        if (count > kMaxEntries) {
            problem(name + " holds " + std::to_string(count) + " entries");
            result.nodes.push_back(node);
            return;
        }
        if (depth > 0 && count < kMinEntries)
            problem(name + " holds only " + std::to_string(count) + " entries");
        if (depth == 0 && !node.leaf && count == 0)
            problem("the root is internal but holds no entry");
        // An internal node with `count` entries uses child places 0 to count. Every place past
        // that, and every place of a leaf, must be zero: always checked for leaves, only under
        // strictUnused for internal nodes.
        for (uint32_t i = 0; i < 62; ++i) {
            const Extent child{Le32(*body, 8 * i), Le32(*body, 8 * i + 4)};
            if (node.leaf || i > count) {
                if ((node.leaf || options.strictUnused) && (child.size != 0 || child.offset != 0))
                    problem(name + " has child place " + std::to_string(i) + " in use past its children");
                continue;
            }
            // A bad place is still kept so child indices stay aligned with entries; the recursion
            // below skips it.
            if (child.offset == 0 || (child.offset & 1))
                problem(name + " has a bad child place " + std::to_string(i));
            node.children.push_back(child);
        }
        std::vector<TreeEntry> entries;
        for (uint32_t i = 0; i < kMaxEntries; ++i) {
            const size_t at = kEntriesAt + 32 * size_t{i};
            if (i >= count) {
                if (options.strictUnused &&
                    std::any_of(
                        body->begin() + at, body->begin() + at + 32, [](uint8_t b) { return b != 0; }))
                    problem(name + " has unused slot " + std::to_string(i) + " not cleared");
                continue;
            }
            const TreeEntry e = EntryAt(*body, at);
            // Each id must exceed its predecessor (the lower bound for the first) and stay below
            // the upper bound; low starts at -1, so id 0 passes here and is flagged separately.
            const int64_t before = i == 0 ? low : int64_t{entries.back().id};
            if (int64_t{e.id} <= before || int64_t{e.id} >= high)
                problem(name + " entry " + std::to_string(i) + " id " + Hex(e.id) + " out of order");
            if (e.id == 0)
                problem(name + " entry " + std::to_string(i) + " has id 0");
            if (e.flags & ~3u)
                problem("entry " + Hex(e.id) + " has flags " + Hex(e.flags));
            if (version == 111 && (e.flags & 2))
                problem("entry " + Hex(e.id) + " names a fragment list in a variant-111 file");
            if (e.reserved != 0)
                problem("entry " + Hex(e.id) + " has a reserved word " + Hex(e.reserved));
            entries.push_back(e);
            node.ids.push_back(e.id);
        }
        // The node is stored before its subtrees, giving pre-order; its index is used below
        // because recursive push_backs can move the vector's elements.
        const size_t index = result.nodes.size();
        result.nodes.push_back(node);
        if (node.leaf) {
            if (!leafDepth)
                leafDepth = depth;
            else if (*leafDepth != depth)
                problem(name + " is a leaf at depth " + std::to_string(depth) + ", others at " +
                    std::to_string(*leafDepth));
        }
        // Interleaves child i with entry i, so entries come out in ascending-id order. With
        // entries 10 and 20, child 0 gets bounds (low, 10), child 1 gets (10, 20) and child 2 gets
        // (20, high).
        for (uint32_t i = 0; i <= count; ++i) {
            if (!node.leaf && i < result.nodes[index].children.size()) {
                const Extent child = result.nodes[index].children[i];
                if (child.offset != 0 && !(child.offset & 1))
                    walk(child, depth + 1, i == 0 ? low : int64_t{entries[i - 1].id},
                        i == count ? high : int64_t{entries[i].id});
            }
            if (i < count) {
                result.entries.push_back(entries[i]);
                records.push_back(entries[i].Record());
            }
        }
    };
    // Root bounds of -1 and 2^32 leave every 32-bit id open.
    walk(result.root, 0, -1, int64_t{std::numeric_limits<uint32_t>::max()} + 1);

    // Problems from the block pass fall under the same 50-problem cap.
    const BlockCheckResult blocks = CheckDatBlocks(file, records, {options.requireFullCoverage});
    for (const std::string& text : blocks.problems)
        problem(text);
    result.freeSpace = blocks.freeSpace;
    return result;
}

} // namespace kvxcheck

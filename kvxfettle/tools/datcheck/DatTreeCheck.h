#pragma once
// A structural check of a dat file's directory B-tree, on the file's bytes
// and with a reader of its own (not the code under test). From the root the
// header names it walks every node and reports
//  - nodes that cannot be read as a 2452-byte record, or are met twice;
//  - counts above 61, and non-root nodes below 30; an internal root without
//    entries;
//  - ids out of order, equal, or outside the range their ancestors allow;
//    id 0;
//  - leaves at different depths; child places of an internal node that are
//    empty or carry the free mark; a leaf with child places;
//  - entries with flag bits other than 0 and 1, a non-zero reserved word,
//    or (in a variant-111 file) the fragment-list flag;
//  - with `strictUnused`, unused entry slots and child places that are not
//    zero (this system's writer clears them);
// and then runs the block-level check over every node and every record the
// entries name, so that overlaps, leaks, damaged chains and wrong free-space
// totals show as well. The dat checker of the controller builds on it.

#include "DatBlockCheck.h"

#include <string>
#include <vector>

namespace kvxcheck {

struct TreeEntry {
    uint16_t flags = 0;
    uint16_t format = 0;
    uint32_t id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t time = 0;
    int32_t iteration = 0;
    uint32_t firstBlockSize = 0;
    uint32_t reserved = 0;

    // The record as the block check sees it.
    RecordRef Record() const;
};

struct TreeNode {
    Extent place;
    uint32_t depth = 0; // the root is 0
    bool leaf = true;
    std::vector<uint32_t> ids;
    std::vector<Extent> children;
};

struct TreeCheckOptions {
    bool requireFullCoverage = true;
    bool strictUnused = true;
};

struct TreeCheckResult {
    std::vector<std::string> problems;
    std::vector<TreeEntry> entries; // in walk (ascending id) order
    std::vector<TreeNode> nodes; // depth first: a node, then its subtrees left to right
    Extent root;
    std::vector<Extent> freeSpace; // as the block check found it

    bool Clean() const { return problems.empty(); }
    std::string Text() const;
    // Entry counts of the nodes, level by level, left to right:
    // {{1}, {30, 31}} for a root with two leaves.
    std::vector<std::vector<uint32_t>> CountsByLevel() const;
    // The ids of each node, level by level, left to right.
    std::vector<std::vector<std::vector<uint32_t>>> IdsByLevel() const;
    std::vector<uint32_t> Ids() const;
    // True when [place.offset, End) lies inside one free block or extent.
    bool IsFree(Extent place) const;
};

TreeCheckResult CheckDatTree(const Bytes& file, const TreeCheckOptions& options = {});

} // namespace kvxcheck

#pragma once
// A structural check of a dat file at block level, on the file's bytes and
// with a reader of its own (not the code under test): the header, the free
// list (variant 111) or free map (112), and the records the caller names.
// It reports
//  - every block, fragment, free block or extent and the free-map block that
//    leaves the data area [1024, file size) or is too small for its header;
//  - chains with a free mark or a loop, or shorter than their payload;
//    fragment lists whose descriptors do not fit or do not hold the payload;
//  - free lists that lose the free mark, loop, or disagree with the header's
//    head, tail, count and free bytes; free maps out of order, touching, or
//    disagreeing with the header;
//  - any two pieces that overlap, and (unless switched off) bytes of the data
//    area that belong to nothing: a leak.
// The directory check of the controller builds on it by naming the nodes and
// records it finds.

#include "DatBytes.h"

#include <optional>
#include <string>
#include <vector>

namespace kvxcheck {

constexpr uint32_t kChainRecord = 0;
constexpr uint32_t kFragmentRecord = 1;

// A record (or directory node) as its directory entry names it.
struct RecordRef {
    uint32_t size = 0; // first block or fragment
    uint32_t offset = 0;
    uint32_t kind = kChainRecord;
    uint32_t length = 0; // payload bytes
    std::string name;
};

struct BlockCheckOptions {
    // Every byte of the data area must be owned by a record, free space or
    // the free-map block.
    bool requireFullCoverage = true;
};

struct BlockCheckResult {
    std::vector<std::string> problems;
    std::vector<Extent> freeSpace; // free blocks or extents, as found

    bool Clean() const { return problems.empty(); }
    std::string Text() const;
};

BlockCheckResult CheckDatBlocks(
    const Bytes& file, const std::vector<RecordRef>& records, const BlockCheckOptions& options = {});

// The record's payload, read from the file's bytes; nullopt (and `why`) when
// the record is damaged.
std::optional<Bytes> ReadPayload(const Bytes& file, const RecordRef& record, std::string* why = nullptr);

// The pieces (blocks or fragments) of a record, in order.
std::optional<std::vector<Extent>> RecordPieces(
    const Bytes& file, const RecordRef& record, std::string* why = nullptr);

} // namespace kvxcheck

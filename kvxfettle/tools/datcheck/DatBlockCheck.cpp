/*
 * Walks a dat's blocks directly from its bytes. ReadHeaderView takes the header words.
 * RecordPieces follows a record's chain or fragment list to its extents, and ReadPayload joins
 * those extents into the payload. CheckDatBlocks collects every extent claimed by the free list or
 * free map and by the named records, together with an owner name. It then sorts them by offset and
 * sweeps once to find overlaps and, when asked, bytes nobody owns. Every link-following walk is
 * bounded by the data area's end divided by 8 plus one steps, so a loop ends as a problem instead
 * of running forever.
 */
#include "DatBlockCheck.h"

#include <algorithm>
#include <sstream>

namespace kvxcheck {

namespace {

// The header words read by CheckDatBlocks and AreaEnd, taken at the DatField offsets.
struct HeaderView {
    uint32_t magic = 0;
    uint32_t blockSize = 0;
    uint32_t fileSize = 0;
    uint32_t version = 0;
    uint32_t freeHead = 0;
    uint32_t freeTail = 0;
    uint32_t freeCount = 0;
    uint32_t freeBytes = 0;
    uint32_t freeHeadSize = 0;
};

HeaderView ReadHeaderView(const Bytes& file)
{
    // Le32 uses at() and throws on a short file. Every caller first checks that the file holds the
    // 104-byte header.
    auto field = [&](DatField f) { return Le32(file, kDatHeaderAt + static_cast<uint32_t>(f)); };
    HeaderView h;
    h.magic = field(DatField::Magic);
    h.blockSize = field(DatField::BlockSize);
    h.fileSize = field(DatField::FileSize);
    h.version = field(DatField::EngineVersion);
    h.freeHead = field(DatField::FreeHead);
    h.freeTail = field(DatField::FreeTail);
    h.freeCount = field(DatField::FreeCount);
    h.freeBytes = field(DatField::FreeBytes);
    h.freeHeadSize = field(DatField::FreeHeadSize);
    return h;
}

// The end of the data area that really exists.
uint64_t AreaEnd(const Bytes& file)
{
    // A file too short for a header gives an end of 0, so every extent fails InArea.
    if (file.size() < kDatHeaderAt + 104)
        return 0;
    // Clamped to the bytes really read, so a header claiming a larger file never lets a walk index
    // past the buffer.
    return std::min<uint64_t>(ReadHeaderView(file).fileSize, file.size());
}

bool InArea(const Bytes& file, Extent e)
{
    // A size of at least 8 leaves room for the block header. End() is 64-bit, so offset plus size
    // cannot wrap around to pass the check.
    return e.offset >= kDataStart && e.size >= 8 && e.End() <= AreaEnd(file);
}

Extent HeaderAt(const Bytes& file, uint32_t at)
{
    // A block header is the next block's size followed by its offset. The free mark stays in bit 0
    // of the offset.
    return {Le32(file, at), Le32(file, at + 4)};
}

std::string Describe(Extent e)
{
    std::ostringstream out;
    out << "(" << e.size << ", " << e.offset << ")";
    return out.str();
}

bool Fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

std::string BlockCheckResult::Text() const
{
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

std::optional<std::vector<Extent>> RecordPieces(const Bytes& file, const RecordRef& record, std::string* why)
{
    std::vector<Extent> pieces;
    // Offset 0 means the record has no storage at all. That is valid only for a zero-length
    // payload, which then has no pieces.
    if (record.offset == 0) {
        if (record.length != 0) {
            Fail(why, "empty place for a payload of " + std::to_string(record.length));
            return std::nullopt;
        }
        return pieces;
    }
    // Every piece is at least 8 bytes, so the area cannot hold more than this many. More steps
    // means the links revisit a block. For example, an area ending at 4096 allows 513 steps.
    const uint64_t maxSteps = AreaEnd(file) / 8 + 1;
    if (record.kind == kChainRecord) {
        uint64_t remaining = record.length;
        Extent block{record.size, record.offset};
        for (;;) {
            // An odd offset is the free mark, so a record's chain has reached a free block.
            if (block.offset & 1) {
                Fail(why, "chain meets a free mark at " + Describe(block));
                return std::nullopt;
            }
            if (!InArea(file, block)) {
                Fail(why, "chain block " + Describe(block) + " outside the data area");
                return std::nullopt;
            }
            if (pieces.size() >= maxSteps) {
                Fail(why, "chain loops");
                return std::nullopt;
            }
            pieces.push_back(block);
            // Each block carries size-8 payload bytes after its header. The min keeps `remaining`
            // from underflowing on the last block. For example, length 100 over 64-byte blocks: 56
            // bytes are taken, then 44 remain.
            remaining -= std::min<uint64_t>(block.size - 8, remaining);
            const Extent next = HeaderAt(file, block.offset);
            if (remaining == 0) {
                // The block that completes the payload must end the chain with a (0, 0) header.
                if (next.size != 0 || next.offset != 0) {
                    Fail(why, "chain goes on past its payload at " + Describe(block));
                    return std::nullopt;
                }
                return pieces;
            }
            if (next.offset == 0) {
                Fail(why, "chain ends " + std::to_string(remaining) + " bytes short");
                return std::nullopt;
            }
            block = next;
        }
    }
    // A fragment record's first fragment begins with the header (k, 0), where k is the number of
    // further fragments. Their (size, offset) descriptors occupy the first fragment's last 8k
    // bytes.
    const Extent first{record.size, record.offset};
    if (!InArea(file, first)) {
        Fail(why, "fragment 0 " + Describe(first) + " outside the data area");
        return std::nullopt;
    }
    const uint32_t k = Le32(file, first.offset);
    // Computed in 64 bits so 8*k cannot overflow for a huge k read from damaged bytes.
    if (Le32(file, first.offset + 4) != 0 || 8 + 8 * uint64_t{k} > first.size) {
        Fail(why, "fragment 0 head (" + std::to_string(k) + ", ...) does not fit " + Describe(first));
        return std::nullopt;
    }
    pieces.push_back(first);
    // The first fragment's own room: for example, size 128 with k=2 leaves 128-8-16=104 bytes.
    uint64_t capacity = first.size - 8 - 8 * uint64_t{k};
    uint64_t beforeLast = capacity;
    for (uint32_t i = 0; i < k; ++i) {
        const Extent fragment = HeaderAt(file, first.offset + first.size - 8 * k + 8 * i);
        if (!InArea(file, fragment)) {
            Fail(why, "fragment " + Describe(fragment) + " outside the data area");
            return std::nullopt;
        }
        pieces.push_back(fragment);
        // Remembers the capacity before the newest fragment. If that was already enough, the last
        // fragment carries no byte, which the check below reports.
        beforeLast = capacity;
        capacity += fragment.size;
    }
    if (capacity < record.length) {
        Fail(why,
            "fragments hold " + std::to_string(capacity) + " of " + std::to_string(record.length) + " bytes");
        return std::nullopt;
    }
    if (k > 0 && beforeLast >= record.length) {
        Fail(why, "last fragment holds nothing");
        return std::nullopt;
    }
    return pieces;
}

std::optional<Bytes> ReadPayload(const Bytes& file, const RecordRef& record, std::string* why)
{
    const std::optional<std::vector<Extent>> pieces = RecordPieces(file, record, why);
    if (!pieces)
        return std::nullopt;
    Bytes payload(record.length);
    if (record.kind == kChainRecord) {
        // A chain stores its payload backwards by block: the first block's bytes fill the end. For
        // example, length 100 over two 64-byte blocks puts block one's 56 bytes at [44, 100) and
        // block two's 44 bytes at [0, 44).
        size_t remaining = payload.size();
        for (const Extent& block : *pieces) {
            const size_t n = std::min<size_t>(block.size - 8, remaining);
            remaining -= n;
            std::copy_n(
                file.begin() + block.offset + 8, n, payload.begin() + static_cast<ptrdiff_t>(remaining));
        }
        return payload;
    }
    size_t position = 0;
    // Fragments fill from the front. The loop stops once the payload is full, so unused room in
    // the last fragment is never read.
    for (size_t i = 0; i < pieces->size() && position < payload.size(); ++i) {
        const Extent& piece = (*pieces)[i];
        // The pieces are the first fragment plus k more, so this recovers the k that RecordPieces
        // read from the head word.
        const size_t k = pieces->size() - 1;
        const size_t start = i == 0 ? piece.offset + 8 : piece.offset;
        const size_t room = i == 0 ? piece.size - 8 - 8 * k : piece.size;
        const size_t n = std::min(room, payload.size() - position);
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(start), n,
            payload.begin() + static_cast<ptrdiff_t>(position));
        position += n;
    }
    return payload;
}

BlockCheckResult CheckDatBlocks(
    const Bytes& file, const std::vector<RecordRef>& records, const BlockCheckOptions& options)
{
    BlockCheckResult result;
    // Problems past kMaxProblems are dropped silently. Checking goes on, but what is reported is
    // capped.
    auto problem = [&](const std::string& text) {
        if (result.problems.size() < kMaxProblems)
            result.problems.push_back(text);
    };
    // Returning here keeps every later Le32 inside the buffer.
    if (file.size() < kDatHeaderAt + 104) {
        problem("file too short for a header");
        return result;
    }
    const HeaderView h = ReadHeaderView(file);
    if (h.magic != 0x5442)
        problem("bad magic");
    // Only reported. AreaEnd clamps to the real size, so the walks below still run, on the bytes
    // that exist.
    if (h.fileSize > file.size())
        problem("file has " + std::to_string(file.size()) + " bytes, its header says " +
            std::to_string(h.fileSize));
    const uint64_t maxSteps = AreaEnd(file) / 8 + 1;

    // Each extent claimed by the free space or a record, with its owner's name for overlap
    // messages.
    struct Owned {
        Extent extent;
        std::string name;
    };
    std::vector<Owned> owned;

    // Version 111 links free blocks through their headers, starting from the header's FreeHead and
    // FreeHeadSize.
    if (h.version == 111) {
        uint64_t count = 0;
        uint64_t sum = 0;
        uint32_t last = 0;
        Extent block{h.freeHeadSize, h.freeHead};
        // Bit 0 is masked off, so the link 0 or 1 ends the list.
        while ((block.offset & ~1u) != 0) {
            const Extent e{block.size, block.offset & ~1u};
            if (!InArea(file, e)) {
                problem("free block " + Describe(e) + " outside the data area");
                break;
            }
            if (count >= maxSteps) {
                problem("free list loops");
                break;
            }
            owned.push_back({e, "free block"});
            result.freeSpace.push_back(e);
            ++count;
            // Free bytes count each free block's room after its 8-byte header, as the header's
            // FreeBytes does.
            sum += e.size - 8;
            last = e.offset;
            block = HeaderAt(file, e.offset);
            // Every link out of a free block must carry the mark, so the end of the list must be
            // written as offset 1, not 0.
            if (!(block.offset & 1)) {
                problem("free block " + Describe(e) + " links on without the free mark");
                break;
            }
        }
        if (count != h.freeCount)
            problem("free list has " + std::to_string(count) + " blocks, header says " +
                std::to_string(h.freeCount));
        if (sum != h.freeBytes)
            problem("free list holds " + std::to_string(sum) + " bytes, header says " +
                std::to_string(h.freeBytes));
        // `last` stays 0 for an empty list, so an empty list must also have a zero tail.
        if (last != h.freeTail)
            problem(
                "free list ends at " + std::to_string(last) + ", header tail " + std::to_string(h.freeTail));
    } else if (h.version >= 112) {
        if (h.freeHead == 0xFFFFFFFF) {
            problem("free map not saved (free head 0xFFFFFFFF)");
        } else if (h.freeHead == 0 && h.freeHeadSize == 0) {
            if (h.freeCount != 0 || h.freeBytes != 0)
                problem("no free map, but the header counts free space");
        } else {
            // From version 112 on, free space is one block: a (0, 0) header, then ascending (size,
            // offset) pairs, ended by a pair of size 0.
            const Extent block{h.freeHeadSize, h.freeHead};
            // 16 bytes is the block header plus the end pair.
            if (!InArea(file, block) || block.size < 16) {
                problem("free-map block " + Describe(block) + " outside the data area");
            } else {
                owned.push_back({block, "free-map block"});
                if (HeaderAt(file, block.offset) != Extent{0, 0})
                    problem("free-map block does not start with (0, 0)");
                uint64_t count = 0;
                uint64_t sum = 0;
                uint64_t previousEnd = 0;
                bool ended = false;
                // `at` is 64-bit, so at+8 cannot wrap past the block's end.
                for (uint64_t at = block.offset + 8; at + 8 <= block.End(); at += 8) {
                    const Extent e = HeaderAt(file, static_cast<uint32_t>(at));
                    if (e.size == 0) {
                        ended = true;
                        break;
                    }
                    // An extent outside the area, or out of order, is reported but not put in
                    // `owned`, so it raises no overlap or coverage messages. It still counts
                    // toward the totals and freeSpace.
                    if (!InArea(file, e))
                        problem("free extent " + Describe(e) + " outside the data area");
                    else if (e.offset <= previousEnd && count > 0)
                        problem("free extent " + Describe(e) + " out of order or touching the one before");
                    else
                        owned.push_back({e, "free extent"});
                    result.freeSpace.push_back(e);
                    previousEnd = e.End();
                    ++count;
                    sum += e.size - 8;
                }
                if (!ended)
                    problem("free map has no end pair");
                if (count != h.freeCount)
                    problem("free map has " + std::to_string(count) + " extents, header says " +
                        std::to_string(h.freeCount));
                if (sum != h.freeBytes)
                    problem("free map holds " + std::to_string(sum) + " bytes, header says " +
                        std::to_string(h.freeBytes));
            }
        }
    } else {
        // With an unknown version no free space is claimed, so under full coverage the free bytes
        // also show as unowned.
        problem("engine datpack version " + std::to_string(h.version));
    }

    for (const RecordRef& record : records) {
        std::string why;
        const std::optional<std::vector<Extent>> pieces = RecordPieces(file, record, &why);
        // A damaged record is reported under its name and its pieces are not claimed, so its bytes
        // may also appear as unowned.
        if (!pieces) {
            problem(record.name + ": " + why);
            continue;
        }
        for (const Extent& piece : *pieces)
            owned.push_back({piece, record.name});
    }

    // Sorting by offset, then size, lets one sweep compare each piece only with what came before.
    std::sort(owned.begin(), owned.end(), [](const Owned& a, const Owned& b) {
        return a.extent.offset < b.extent.offset ||
            (a.extent.offset == b.extent.offset && a.extent.size < b.extent.size);
    });
    // `covered` is the furthest end seen so far. A piece starting beyond it leaves a gap.
    // `reaching` points into `owned`, which is not changed after the sort, so the pointer stays
    // valid.
    uint64_t covered = kDataStart;
    const Owned* reaching = nullptr; // the piece that reaches furthest so far
    for (const Owned& piece : owned) {
        // Each piece is compared only with the one reaching furthest. For example, with (200,
        // 1024), (50, 1100) and (20, 1160), both later pieces are reported against the first,
        // which still reaches 1224.
        if (reaching && piece.extent.offset < reaching->extent.End())
            problem(piece.name + " " + Describe(piece.extent) + " overlaps " + reaching->name + " " +
                Describe(reaching->extent));
        if (options.requireFullCoverage && piece.extent.offset > covered)
            problem("bytes [" + std::to_string(covered) + ", " + std::to_string(piece.extent.offset) +
                ") belong to nothing");
        if (!reaching || piece.extent.End() > reaching->extent.End())
            reaching = &piece;
        covered = std::max(covered, piece.extent.End());
    }
    // The gap after the last owned piece, up to the real end of the area.
    if (options.requireFullCoverage && covered < AreaEnd(file))
        problem("bytes [" + std::to_string(covered) + ", " + std::to_string(AreaEnd(file)) +
            ") belong to nothing");
    return result;
}

} // namespace kvxcheck

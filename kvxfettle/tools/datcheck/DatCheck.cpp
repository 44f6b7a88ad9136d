/*
 * Checks a whole dat above the block level. CheckDat tests the header's structure sizes, block
 * size and journal marker, and hands the tree and block walk to CheckDatTree. It then reads back
 * each compressed or reserved record, expands it with zlib and tests its trailing CRC.
 * CheckDatFile reads a path before checking it. CheckDatFiles checks many paths and groups them by
 * the archive name ArchiveOf derives, to report any non-reserved record id held by more than one
 * file of the same archive.
 */
#include "DatCheck.h"

#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

namespace kvxcheck {

namespace {

constexpr uint32_t kPrologueBytes = kDatHeaderAt + kDatHeaderBytes;
// The smallest compressed payload: a 4-byte expanded size followed by the zlib stream.
constexpr uint32_t kMinCompressed = 16;
constexpr uint32_t kMaxExpanded = 0x40000000;
// The announced expanded size may be at most this many times the stream's length.
constexpr uint32_t kMaxRatio = 1032;
// The largest block size a dat may have to be written (50 node blocks of it
// are kept free at every write).
constexpr uint32_t kMaxBlockSize = 0x10000;
constexpr uint32_t kEntryOnlyLength = 0xFFFFFFFE;

// Non-reserved ids and three reserved ids may be stored compressed. Any other reserved id stored
// compressed is a problem.
bool MayBeCompressed(uint32_t id)
{
    return id < 0xFFFF0000u || id == 0xFFFF0006u || id == 0xFFFF0007u || id == 0xFFFF0009u;
}

} // namespace

std::string DatCheckResult::Text() const
{
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

// Fails when the file cannot be opened or gives fewer bytes than tellg reported. `out` is resized
// either way.
[[nodiscard]] bool ReadDatFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    out.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<size_t>(in.gcount()) == out.size();
}

namespace {

// A reserved record this program writes ends with the CRC-32 of its id
// (little-endian) and the bytes before the check, then "RCRC"; one without
// the check (another writer's) has nothing to match.
bool RecordCheckHolds(uint32_t id, const Bytes& payload)
{
    constexpr size_t kCheck = 8;
    // Without the tag word at the very end, the payload carries no check and passes.
    if (payload.size() < kCheck || Le32(payload, payload.size() - 4) != 0x43524352u)
        return true;
    const uint8_t idBytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
        static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
    // The CRC is chained through crc32's first argument: the id's 4 little-endian bytes, then the
    // bytes before the 8-byte check. An 8-byte payload is checked on its id alone.
    uLong crc = crc32(0, idBytes, 4);
    if (payload.size() > kCheck)
        crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size() - kCheck));
    return static_cast<uint32_t>(crc) == Le32(payload, payload.size() - kCheck);
}

} // namespace

[[nodiscard]] bool ExpandCompressed(const Bytes& payload, Bytes& out, std::string* why)
{
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (payload.size() < kMinCompressed)
        return fail("compressed payload of " + std::to_string(payload.size()) + " bytes");
    const uint32_t announced = Le32(payload, 0);
    const uint64_t stream = payload.size() - 4;
    // Sizes are tested before allocating. For example, a 100-byte stream allows at most 103200
    // bytes. The product is 64-bit, so it cannot overflow.
    if (announced > kMaxExpanded || announced > kMaxRatio * stream)
        return fail(
            "announces " + std::to_string(announced) + " bytes from a stream of " + std::to_string(stream));
    out.assign(announced, 0);
    uLongf produced = announced;
    uLong consumed = static_cast<uLong>(stream);
    // The buffer holds exactly the announced size. A stream that expands to more does not return
    // Z_OK, and one that expands to less leaves `produced` short, so both fail.
    const int rc = uncompress2(out.data(), &produced, payload.data() + 4, &consumed);
    if (rc != Z_OK || produced != announced)
        return fail("expands to " + std::to_string(produced) + " of " + std::to_string(announced) +
            " announced bytes (zlib " + std::to_string(rc) + ")");
    return true;
}

DatCheckResult CheckDat(const Bytes& file, const DatCheckOptions& options)
{
    DatCheckResult result;
    auto problem = [&](const std::string& text) {
        if (result.problems.size() < kMaxProblems)
            result.problems.push_back(text);
    };
    if (file.size() < kPrologueBytes) {
        problem("file of " + std::to_string(file.size()) + " bytes is too short for a header");
        return result;
    }
    const auto field = [&](DatField f) { return HeaderField(file, f); };
    if (field(DatField::HeaderSize) != kDatHeaderBytes || field(DatField::EntrySize) != 32 ||
        field(DatField::BlockHeaderSize) != 8)
        problem("structure sizes " + std::to_string(field(DatField::HeaderSize)) + "/" +
            std::to_string(field(DatField::EntrySize)) + "/" +
            std::to_string(field(DatField::BlockHeaderSize)) + ", not 104/32/8");
    if (field(DatField::BlockSize) % 4 != 0)
        problem("block size " + std::to_string(field(DatField::BlockSize)) + " is not a multiple of 4");
    if (field(DatField::BlockSize) > kMaxBlockSize)
        problem("block size " + std::to_string(field(DatField::BlockSize)) +
            " is above the largest a file may " + "have to be written (" + std::to_string(kMaxBlockSize) +
            ")");
    // In the else branch FileSize is at least kDataStart, so the subtraction cannot wrap.
    if (field(DatField::FileSize) < kDataStart) {
        problem("file size " + std::to_string(field(DatField::FileSize)) + " ends inside the prologue");
    } else if (field(DatField::BlockSize) > field(DatField::FileSize) - kDataStart) {
        // Every block is at least the block size and lies in the data area.
        problem("block size " + std::to_string(field(DatField::BlockSize)) +
            " is larger than the data area (" + std::to_string(field(DatField::FileSize) - kDataStart) +
            " bytes)");
    }
    if (field(DatField::JournalMarker) != 0 && !options.allowPendingJournal)
        problem("journal marker " + Hex(field(DatField::JournalMarker)) + ": a journal is pending");

    // The tree check's problems are copied in under this check's cap, so the total stays at
    // kMaxProblems.
    result.tree = CheckDatTree(file, {options.requireFullCoverage, options.strictUnused});
    for (const std::string& text : result.tree.problems)
        problem(text);

    for (const TreeEntry& entry : result.tree.entries) {
        if (entry.length == kEntryOnlyLength) {
            problem("record " + Hex(entry.id) + " has the entry-only length");
            continue;
        }
        const bool compressed = (entry.flags & 1) != 0;
        // Plain, non-reserved records need no read-back. Only compressed or reserved ones have
        // anything more to test here.
        if (!compressed && entry.id < 0xFFFF0000u)
            continue;
        if (compressed && !MayBeCompressed(entry.id))
            problem("reserved record " + Hex(entry.id) + " is stored compressed");
        std::string why;
        const std::optional<Bytes> payload = ReadPayload(file, entry.Record(), &why);
        if (!payload)
            continue; // the tree check has reported it
        Bytes expanded;
        if (compressed && !ExpandCompressed(*payload, expanded, &why)) {
            problem("record " + Hex(entry.id) + ": " + why);
            continue;
        }
        // A compressed record's check is tested on its expanded bytes.
        if (entry.id >= 0xFFFF0000u && !RecordCheckHolds(entry.id, compressed ? expanded : *payload))
            problem("reserved record " + Hex(entry.id) + " does not match its check");
    }
    return result;
}

std::string ArchiveOf(const std::string& path)
{
    // "x.dat" maps to "x", and "x_aux_<digits>.datx" also maps to "x". For example,
    // "a/b_aux_12.datx" gives "a/b". Any other name gives "", meaning no archive.
    const size_t slash = path.rfind('/');
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(at);
    const std::string dat = ".dat";
    if (name.size() > dat.size() && name.compare(name.size() - dat.size(), dat.size(), dat) == 0)
        return path.substr(0, path.size() - dat.size());
    const std::string tail = ".datx";
    const size_t aux = name.rfind("_aux_");
    // rfind takes the last "_aux_". A name that starts with it has no archive part and is
    // rejected.
    if (aux == std::string::npos || aux == 0 || name.size() <= tail.size() ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    const std::string digits = name.substr(aux + 5, name.size() - tail.size() - aux - 5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return path.substr(0, at + aux);
}

std::string SharedRecord::Text() const
{
    std::string text = "record " + Hex(id) + " of " + archive + " is held by more than one file:";
    for (const auto& [name, iteration] : holders)
        text += " " + name + " (iteration " + std::to_string(iteration) + ")";
    return text;
}

bool DatFilesResult::Clean() const
{
    // Clean only when every file is clean and no record id is shared.
    for (const auto& [path, result] : files) {
        if (!result.Clean())
            return false;
    }
    return shared.empty();
}

std::string DatFilesResult::Text() const
{
    std::string text;
    for (const auto& [path, result] : files) {
        if (!result.Clean())
            text += path + ":\n" + result.Text();
    }
    for (const SharedRecord& record : shared)
        text += record.Text() + "\n";
    return text;
}

DatFilesResult CheckDatFiles(const std::vector<std::string>& paths, const DatCheckOptions& options)
{
    DatFilesResult result;
    // Archive -> record id -> the files holding it, with its iteration.
    std::map<std::string, std::map<uint32_t, std::vector<std::pair<std::string, int32_t>>>> archives;
    for (const std::string& path : paths) {
        // Every path is recorded, including unreadable ones, whose tree has no entries.
        result.files.emplace_back(path, CheckDatFile(path, options));
        const std::string archive = ArchiveOf(path);
        if (archive.empty())
            continue;
        auto& held = archives[archive];
        for (const TreeEntry& entry : result.files.back().second.tree.entries) {
            if (entry.id < 0xFFFF0000u)
                held[entry.id].emplace_back(path.substr(path.rfind('/') + 1), entry.iteration);
        }
    }
    for (const auto& [archive, held] : archives) {
        for (const auto& [id, holders] : held) {
            if (holders.size() > 1)
                result.shared.push_back({archive, id, holders});
        }
    }
    return result;
}

DatCheckResult CheckDatFile(const std::string& path, const DatCheckOptions& options)
{
    Bytes file;
    // An unreadable file gives a single problem and no tree.
    if (!ReadDatFile(path, file)) {
        DatCheckResult result;
        result.problems.push_back("cannot read " + path);
        return result;
    }
    return CheckDat(file, options);
}

} // namespace kvxcheck

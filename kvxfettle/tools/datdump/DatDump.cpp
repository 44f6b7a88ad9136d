/*
 * Renders a readable dump of one dat file: its header fields and journal state, then the directory
 * entries and free space as CheckDat found them, then a decoding of each reserved record, and
 * finally the check's verdict. DumpDatFile reads the file and looks for a journal file beside it,
 * and DumpDat does the rest. For each reserved record, DumpDat reads the payload, expands it when
 * compressed, and hands it to DecodeReserved, which picks a decoder by id. Listings of entries and
 * free extents stop after options.maxListed items.
 */
#include "DatDump.h"

#include "DatCheck.h"

#include "kvxfettle/DatIdentity.h"
#include "kvxfettle/DatKind.h"
#include "kvxfettle/ExtentStamp.h"
#include "kvxfettle/FixupMap.h"
#include "kvxfettle/IterationLog.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/ReservedRecords.h"
#include "kvxfettle/VersionStamp.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CoreGuid.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace kvxdump {

using namespace kvxcheck;
using namespace kvxfettle;

namespace {

// Zero-padded to `digits` with a 0x prefix; byte listings strip the prefix with substr(2).
std::string Hex(uint64_t value, int digits = 8)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Shows the raw seconds first, then the same instant as calendar time in UTC.
std::string TimeText(uint32_t seconds)
{
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::to_string(seconds) + " (" + text + " UTC)";
}

std::string GuidText(const GUID& guid)
{
    return std::string(GuidToStringA(guid).View());
}

std::string PlaceText(const Extent& e)
{
    return "(" + std::to_string(e.size) + ", " + std::to_string(e.offset) + ")";
}

// Numbers as ranges: 1-3, 5.
std::string NumbersText(const std::vector<int32_t>& numbers)
{
    std::string text;
    for (size_t i = 0; i < numbers.size();) {
        size_t run = 1;
        // Extends a run while each number is the previous plus one, comparing in 64 bits so
        // INT32_MAX + 1 cannot overflow. {1, 2, 3, 5} gives {1-3, 5}; input order is kept, so
        // unsorted numbers give more and shorter runs.
        while (i + run < numbers.size() && int64_t{numbers[i + run]} == int64_t{numbers[i]} + int64_t(run))
            ++run;
        if (!text.empty())
            text += ", ";
        text += std::to_string(numbers[i]);
        if (run > 1)
            text += "-" + std::to_string(numbers[i + run - 1]);
        i += run;
    }
    return "{" + text + "}";
}

std::string IterationSetText(const IterationSet& set, const std::string& indent)
{
    std::string text = indent + "numbers " + NumbersText(set.Numbers()) + " (" +
        std::to_string(set.Numbers().size()) + ")\n";
    text += indent + "stamps " + std::to_string(set.Stamps().size());
    for (const IterationStamp& s : set.Stamps())
        text += "\n" + indent + "  iteration " + std::to_string(s.iteration) + ": " + Hex(s.stamp, 16);
    return text + "\n";
}

std::string VersionStampText(const VersionStamp& stamp, const std::string& indent)
{
    return indent + "guid 1 " + GuidText(stamp.Guid1()) + "\n" + indent + "guid 2 " +
        GuidText(stamp.Guid2()) + "\n" + indent + "text \"" + std::string(stamp.Text().View()) + "\" (" +
        (stamp.IsValid() ? "valid" : "not valid") + ")\n";
}

std::string FixupsText(const FixupMap& map, const std::string& indent)
{
    std::string text = indent + "buckets " + std::to_string(map.BucketCount()) + ", entries " +
        std::to_string(map.Entries().size()) + "\n";
    for (const auto& [id, fixup] : map.Entries())
        text += indent + "  " + Hex(id) + " iteration " + std::to_string(fixup.iteration) + ", format " +
            std::to_string(fixup.format) + ", time " + TimeText(fixup.time) + "\n";
    return text;
}

// Wraps a single GUID as a serializable body so DecodeRecordBody can read the product stamp;
// success means the archive recorded no error.
class GuidBody final : public CSerializable {
public:
    GUID guid{};
    [[nodiscard]] bool Serialize(CArchive& archive) override
    {
        serializeGuid(guid, archive);
        return !archive.HasError();
    }
};

// Labels for the reserved ids the dump knows; any other reserved id is shown as plain "reserved".
const char* ReservedName(uint32_t id)
{
    switch (id) {
    case kIterationRecordId: return "iteration record";
    case kVersionStampId: return "version stamp";
    case kExtentStampId: return "extent stamp";
    case kFixupRecordId: return "fix-ups";
    case kOverlayIterationsId: return "overlay iterations";
    case kProductStampId: return "product stamp";
    case kIterationLogId: return "iteration log";
    default: return "reserved";
    }
}

// Chooses a decoder by id, together with the tag and version pairs it expects. Iteration sets,
// fix-ups and the product stamp take the entry's own format, the two stamps accept format 1 only,
// and the iteration log expects fixed versions. A failed decode falls through to a cannot-be-read
// line with size and format; an unlisted id prints only its size.
std::string DecodeReserved(const TreeEntry& entry, const Bytes& body)
{
    const std::string in = "    ";
    const auto size = static_cast<uint32_t>(body.size());
    const uint8_t* data = body.data();
    switch (entry.id) {
    case kIterationRecordId:
    case kOverlayIterationsId: {
        IterationSet set;
        if (DecodeRecordBody(entry.id, set, {{kTagIter, entry.format}}, data, size))
            return IterationSetText(set, in);
        break;
    }
    case kVersionStampId: {
        VersionStamp stamp;
        if (entry.format == 1 && DecodeRecordBody(entry.id, stamp, {}, data, size))
            return VersionStampText(stamp, in);
        break;
    }
    case kExtentStampId: {
        ExtentStamp stamp;
        if (entry.format == 1 && DecodeRecordBody(entry.id, stamp, {}, data, size))
            return in + "set " + GuidText(stamp.setGuid) + ", index " +
                (stamp.index == ExtentStamp::kOverlayIndex ? std::string("overlay")
                                                           : std::to_string(stamp.index)) +
                ", count " + std::to_string(stamp.count) + "\n";
        break;
    }
    case kFixupRecordId: {
        FixupMap map;
        if (DecodeRecordBody(entry.id, map, {{kTagFxup, entry.format}}, data, size))
            return FixupsText(map, in);
        break;
    }
    case kProductStampId: {
        GuidBody guid;
        if (DecodeRecordBody(entry.id, guid, {{kTagPdct, entry.format}}, data, size))
            return in + GuidText(guid.guid) + "\n";
        break;
    }
    case kIterationLogId: {
        IterationLog log;
        if (DecodeRecordBody(
                entry.id, log, {{kTagPCvt, kPCvtVersion}, {kTagIter, kIterVersion}}, data, size)) {
            std::string text = in + "header stamp";
            for (const uint8_t b : log.headerStamp)
                text += " " + Hex(b, 2).substr(2);
            text += "\n" + in + "product stamp " + GuidText(log.productStamp) + "\n";
            text += in + "version stamp\n" + VersionStampText(log.versionStamp, in + "  ");
            text += in + "iterations\n" + IterationSetText(log.iterations, in + "  ");
            text += in + "fix-ups\n" + FixupsText(log.fixups, in + "  ");
            text += in + "overlay iterations\n" + IterationSetText(log.overlayIterations, in + "  ");
            return text;
        }
        break;
    }
    default: return in + std::to_string(body.size()) + " bytes\n";
    }
    return in + "cannot be read (" + std::to_string(body.size()) + " bytes, format " +
        std::to_string(entry.format) + ")\n";
}

// Prints each header field by name. The identity words are looked up in the kind table, which may
// find no row, hence the "unknown" fallback.
void DumpHeader(const Bytes& file, bool journalPresent, std::ostringstream& out)
{
    const auto field = [&](DatField f) { return HeaderField(file, f); };
    const uint32_t high = field(DatField::IdentityHigh);
    const uint32_t low = field(DatField::IdentityLow);
    const DatIdentity identity = DatIdentity::FromHeaderWords(high, low);
    const DatKindRow* kind = DatKindAt(FindDatKind(identity));
    out << "header\n";
    out << "  magic             " << Hex(field(DatField::Magic), 4) << "\n";
    out << "  engine version    " << field(DatField::EngineVersion) << "\n";
    out << "  game version      " << static_cast<int32_t>(field(DatField::GameVersion)) << "\n";
    out << "  identity          " << Hex(high) << " " << Hex(low) << " (kind " << int{identity.Kind()}
        << ", sub-kind " << int{identity.SubKind()} << ": " << (kind ? kind->name : "unknown") << ")\n";
    out << "  block size        " << field(DatField::BlockSize) << "\n";
    out << "  file size         " << field(DatField::FileSize) << " (" << file.size() << " bytes on disk)\n";
    out << "  root              " << PlaceText({field(DatField::RootSize), field(DatField::RootOffset)})
        << "\n";
    out << "  free head         " << PlaceText({field(DatField::FreeHeadSize), field(DatField::FreeHead)})
        << "\n";
    out << "  free tail         " << field(DatField::FreeTail) << "\n";
    out << "  free count        " << field(DatField::FreeCount) << "\n";
    out << "  free bytes        " << field(DatField::FreeBytes) << "\n";
    out << "  header value      " << Hex(field(DatField::HeaderValue)) << "\n";
    out << "  header stamp     ";
    // The stamp is 20 raw bytes at its field offset, printed as hex pairs; DumpDat has already
    // checked that the header is whole.
    for (uint32_t i = 0; i < 20; ++i)
        out << " " << Hex(file[kDatHeaderAt + static_cast<uint32_t>(DatField::Stamp) + i], 2).substr(2);
    out << "\n";
    out << "  structure sizes   " << field(DatField::HeaderSize) << "/" << field(DatField::EntrySize) << "/"
        << field(DatField::BlockHeaderSize) << "\n";
    // A non-zero marker means a journal is pending; whether a journal file exists is reported on
    // its own line.
    const uint32_t marker = field(DatField::JournalMarker);
    out << "journal\n  marker            " << Hex(marker)
        << (marker != 0 ? " (a journal is pending)" : " (none pending)") << "\n";
    out << "  journal file      " << (journalPresent ? "present" : "absent") << "\n";
}

} // namespace

std::string DumpDat(const Bytes& file, bool journalPresent, const DumpOptions& options)
{
    std::ostringstream out;
    // The header must be complete before any field is read.
    if (file.size() < kDatHeaderAt + kDatHeaderBytes) {
        out << "file of " << file.size() << " bytes is too short for a header\n";
        return out.str();
    }
    DumpHeader(file, journalPresent, out);

    // Full coverage and strict unused slots are required, but a pending journal is allowed, so a
    // set marker is not counted as a problem; the header section above already prints it.
    const DatCheckResult check = CheckDat(file, {true, true, true});
    const TreeCheckResult& tree = check.tree;
    size_t depth = 0;
    // Depth counts levels: a tree of only the root gives 1, and a tree whose root could not be
    // read gives 0.
    for (const TreeNode& node : tree.nodes)
        depth = std::max<size_t>(depth, node.depth + 1);
    out << "directory: " << tree.entries.size() << " entries in " << tree.nodes.size() << " nodes, depth "
        << depth << "\n";
    out << "  id          flags       format  length      iteration  place              time\n";
    size_t listed = 0;
    for (const TreeEntry& e : tree.entries) {
        // With maxListed 3 and 10 entries, the fourth pass prints "... 7 more" and stops.
        if (listed++ == options.maxListed) {
            out << "  ... " << tree.entries.size() - options.maxListed << " more\n";
            break;
        }
        std::string flags = (e.flags & 1) ? "compressed" : "-";
        char line[160];
        std::snprintf(line, sizeof line, "  %s  %-10s  %6u  %10u  %9d  %-6s %-11s  ", Hex(e.id).c_str(),
            flags.c_str(), unsigned{e.format}, e.length, e.iteration, (e.flags & 2) ? "frags" : "chain",
            PlaceText({e.firstBlockSize, e.offset}).c_str());
        out << line << TimeText(e.time) << "\n";
    }

    // A variant-111 file is labelled with a free list of blocks, others with a free map of
    // extents.
    const bool v111 = HeaderField(file, DatField::EngineVersion) == 111;
    uint64_t freeTotal = 0;
    for (const Extent& e : tree.freeSpace)
        freeTotal += e.size >= 8 ? e.size - 8 : 0;
    out << (v111 ? "free list: " : "free map: ") << tree.freeSpace.size() << (v111 ? " blocks" : " extents")
        << ", " << freeTotal << " bytes\n";
    listed = 0;
    for (const Extent& e : tree.freeSpace) {
        if (listed++ == options.maxListed) {
            out << "  ... " << tree.freeSpace.size() - options.maxListed << " more\n";
            break;
        }
        out << "  " << PlaceText(e) << "\n";
    }

    out << "reserved records\n";
    // Only ids at or above kReservedIdFirst are decoded; all entries are scanned.
    for (const TreeEntry& e : tree.entries) {
        if (e.id < kReservedIdFirst)
            continue;
        out << "  " << Hex(e.id) << " " << ReservedName(e.id) << " (format " << e.format << ", iteration "
            << e.iteration << (e.flags & 1 ? ", compressed" : "") << ")\n";
        std::string why;
        std::optional<Bytes> payload = ReadPayload(file, e.Record(), &why);
        Bytes body;
        // A compressed payload is expanded into body, and on failure it is dropped so
        // ExpandCompressed's reason is printed below. An uncompressed payload is moved into body
        // as is.
        if (payload && (e.flags & 1) && !ExpandCompressed(*payload, body, &why))
            payload.reset();
        else if (payload && !(e.flags & 1))
            body = std::move(*payload);
        if (!payload) {
            out << "    cannot be read: " << why << "\n";
            continue;
        }
        out << DecodeReserved(e, body);
    }

    // The check's own problem text closes the dump.
    out << "datcheck: ";
    if (check.Clean())
        out << "clean\n";
    else
        out << check.problems.size() << " problem(s)\n" << check.Text();
    return out.str();
}

// Returns false only when the file cannot be read, with text holding that message.
[[nodiscard]] bool DumpDatFile(const std::string& path, std::string& text, const DumpOptions& options)
{
    Bytes file;
    if (!ReadDatFile(path, file)) {
        text = "cannot read " + path + "\n";
        return false;
    }
    std::error_code ignored;
    // The journal is looked for at path plus ".jrnl"; the error_code overload keeps a filesystem
    // error from throwing, and such an error counts as absent.
    const bool journal = std::filesystem::exists(path + ".jrnl", ignored);
    text = DumpDat(file, journal, options);
    return true;
}

} // namespace kvxdump

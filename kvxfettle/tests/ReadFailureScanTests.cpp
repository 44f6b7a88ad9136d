// A read that fails is never "none": the scan of the dat library's sources
// (src, include, tools) for every read whose failure a statement could take
// for "there is nothing" (support/ReadScan.h: the result cast away; a
// condition whose branch for a failure does not fail, or that takes the
// branch meant for a success; a read turned into a value by an either-or or
// a conditional). Each place found is listed below with what it does on a
// failure; a place that is not listed fails the test, and so does a listed
// one that is no longer found (the list says what holds now). Places that
// pass a failure on as it is (returned, or tested and failed with) are not
// listed.
//
// What the scan cannot see: a result kept in a variable and looked at
// later. The tests that drive the library with reads refused and cut short
// (RefusedReads in kvxfettle_refused_calls) cover those.

#include "ReadScan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace kvxfettle_test;

namespace {

// Holds one row of the list. A found site matches the row when file and call are exactly equal and
// snippet occurs anywhere in the statement. An empty snippet matches every statement of that call
// in that file, because find("") returns 0.
struct Decided {
    const char* file;
    const char* call;
    const char* snippet; // a part of the statement, whitespace collapsed
    int count; // the places it stands for
    // This text is only printed when the listing is asked for; the test never compares it with
    // anything.
    const char* decision;
};

// Every place the scan finds, and what it does when the read fails.
const Decided kDecided[] = {
    // The file, blocks and the directory.
    {"src/BlockFile.cpp", "ReadAt", "!= kDiskOk) break;", 1,
        "a chain's read that fails ends the walk with its code, which the caller returns"},
    {"src/DatDirectory.cpp", "LoadNode", "== kDiskOk) m_root = root;", 1,
        "the root read again after a failed change: when it fails the directory has no root, and every "
        "lookup "
        "fails (-102, never 'absent') and every change is refused"},
    {"src/DatDirectory.cpp", "LoadNode", "(void)LoadNode(place, node);", 1,
        "GetNode: a node that cannot be read is nullptr, and every caller fails with it"},
    {"src/DatDirectory.cpp", "GetNode", "VisitFrom(*child", 1,
        "a child that cannot be read makes the listing incomplete: ListEntries and ListPlaces fail"},
    {"src/DirNode.cpp", "Load", "DirEntry::Load(", 1, "decodes bytes already read (no read)"},
    {"src/IterationSet.cpp", "Read", "Read(archive)", 1, "decodes an archive in memory (no read)"},
    {"src/SimpleDiskController.cpp", "GetMembers", "rc = LoggedReadFailure(", 1,
        "the opening's walk of the directory: a walk that fails fails the opening, logged"},
    {"src/SimpleDiskController.cpp", "VisitRecordPieces", "const int32_t walked =", 1,
        "the placement check: a walk that fails refuses the file for writing"},
    {"src/SimpleDiskController.cpp", "ListPlaces", "why =", 1,
        "the placement check: a directory that cannot be walked refuses the file for writing"},
    {"src/SimpleDiskController.cpp", "ListFreeBlocks", "why =", 1,
        "the placement check: free space that cannot be listed refuses the file for writing"},
    {"src/SimpleDiskController.cpp", "FindEntry", "(void)FindEntry(entry.dataId, entry);", 1,
        "after a save: refreshes the entry from the directory, which already holds what was written; a "
        "failed read leaves the entry as written"},
    {"src/SimpleDiskController.cpp", "FindForProperty", "", 6,
        "the property slots (lengths, time, iteration, format, compressed): -1 or 0 as the interface has it, "
        "for an absent record and a failed lookup alike; the lookup's code is the last error (no write path "
        "uses them)"},
    {"src/SimpleDiskController.cpp", "LoadData", "return -1;", 1,
        "GetUncompressedLength: -1, with the read's code as the last error"},
    // The archive.
    {"src/CompoundDiskController.cpp", "lstat", "return errno != ENOENT", 1,
        "OverlayIsPresent: a look that fails counts the overlay as there (it is then opened, or refused)"},
    {"src/CompoundDiskController.cpp", "lstat", "return false;", 1,
        "IsAbsent: a look that fails is not absence: the dat set stops instead of passing the dat over"},
    {"src/CompoundDiskController.cpp", "OverlayIsPresent", "", 3,
        "OverlayIsPresent answers 'there' when it cannot tell (above)"},
    {"src/CompoundDiskController.cpp", "FindOverlayFolder", "decided =", 1,
        "the second look for an overlay: settings that cannot be read leave the decision open, and the next "
        "look fails the opening"},
    {"src/CompoundDiskController.cpp", "FindEntry", "", 6,
        "lookups with their error out: a failure is tested right after and fails the call (-102); only an "
        "absent record goes on to the next file"},
    {"src/CompoundDiskController.cpp", "Reported", "KeepsNewerRecord", 1,
        "the iteration guard with an overlay: a failed lookup fails the save"},
    {"src/CompoundDiskController.cpp", "DecodeArchiveBody", "m_versionStamp = stamp;", 1,
        "the version stamp saved into every file: decodes the caller's bytes (no read)"},
    {"src/CompoundDiskController.cpp", "PurgeData", "if (old.PurgeData(", 1,
        "a moved record's old copy: a purge that fails takes the new copy back and fails the save"},
    {"src/CompoundDiskController.cpp", "PurgeData", "(void)m_extents[placed]->PurgeData(", 1,
        "taking the new copy back after the old one could not be purged: the save fails either way"},
    {"src/CompoundDiskController.cpp", "PurgeData", "LogFailure(", 1,
        "DropCopies: a copy behind the record a read finds; one that cannot be purged is logged and stays "
        "behind (nothing reads it; datcheck reports it; the next opening's first change tries again)"},
    {"src/CompoundDiskController.cpp", "ListMatchingNames", "LogFailure(", 1,
        "RemoveUnfinishedExtents: the '.new' names nothing reads or counts; a listing that fails is logged "
        "and they stay until an opening lists the folder (the birth of an index clears its own name first)"},
    {"src/CompoundDiskController.cpp", "FindInExtents", "const int32_t index =", 1,
        "FileFor: a lookup that fails sets the last error and answers no file (never a later file's, older, "
        "copy)"},
    {"src/CompoundDiskController.cpp", "GetEntry", "return -1;", 1,
        "GetDataExtent: -1 as the interface has it, the lookup's code as the last error"},
    // The journal.
    {"src/Journal.cpp", "lstat", "kJournalErrMissing", 1,
        "only a journal that is not there is missing; any other failure reaches the open, which fails"},
    {"src/JournaledFile.cpp", "ReadStoredMarker", "m_marker = stored;", 1,
        "ReadMarkerBack after a marker write that reported a failure: a header that cannot be read keeps the "
        "batch pending (the marker may be on disk)"},
    // Reserved records and their readers.
    {"src/DiskCon.cpp", "LoadData", "return RecordRead::kRead;", 1,
        "LoadReserved: absent only with the last error 0, else failed"},
    {"src/DiskCon.cpp", "DecodeArchiveBody", "return RecordRead::kRead;", 1,
        "DecodeReserved: bytes that do not decode are a failed read (-102), never an absent record"},
    {"src/DiskCon.cpp", "GetEntry", "return RecordRead::kRead;", 1,
        "LookUpEntry: absent only with the last error 0, else failed"},
    {"src/DatManagers.cpp", "PurgeData", "GetLastError() == kDiskOk", 1,
        "the conversion's purges: gone or absent is done; a failed purge fails the history check"},
    {"src/ForwardItem.cpp", "RecordsIteration", "return S_FALSE;", 1,
        "an item whose iteration the dat records is done; a dat without a history (untracked) is not, and "
        "its iteration step fails the item, which then changes nothing"},
    {"src/ForwardItem.cpp", "PurgeData", "return true;", 1,
        "an item's purge: done when purged, or when the lookup after it finds the record absent or newer; a "
        "failed purge or lookup fails the item"},
    // Stored items and the commit.
    {"src/LookasideStore.cpp", "fread", "std::fread(", 1, "ReadAll: false when fewer bytes came"},
    {"src/LookasideStore.cpp", "ReadAll", "return item;", 1,
        "OpenItemForUpdate for a save: an item whose version cannot be read is made anew by the save, which "
        "writes the whole item (its first phase), or fails the save (its second)"},
    {"src/LookasideStore.cpp", "OpenItemForUpdate", "return item;", 1, "the same open for a save"},
    {"src/PatchtimeManager.cpp", "ListItems", "OnApplyForwardIterationsDone(E_FAIL)", 1,
        "a store that cannot be listed fails the commit (E_FAIL)"},
    {"src/PatchtimeManager.cpp", "RecordsIteration", "== false", 1,
        "the purge phase purges only when the history says the iteration is not recorded; a history that "
        "cannot be read purges nothing (the item's own commit purges)"},
    {"src/PatchtimeManager.cpp", "PurgeData", "purged = false;", 1,
        "the purge phase: a purge that fails ends the phase with a failure, as a failed flush does"},
    {"src/PatchtimeManager.cpp", "InOrder", "m_manager.Defer(*item);", 1,
        "the store phase: an item whose earlier iteration comes as a download waits for it; one that cannot "
        "be told in order is applied through WriteIteration, which refuses it"},
    {"src/PatchtimeManager.cpp", "InOrder", "return S_OK;", 1,
        "deferred items: one not in order (or whose order cannot be read) waits; WriteIteration refuses it"},
    // Folders and settings.
    {"src/DatFolders.cpp", "stat", "errno != ENOENT", 1,
        "DatPathExists: only a name the system says is not there is absent"},
    {"src/DatFolders.cpp", "DatPathExists", "return folders;", 1,
        "no settings file: the defaults (a look that fails counts as a file, whose read then fails)"},
    {"src/DatFolders.cpp", "Load", "folders.readable = false;", 1,
        "settings that cannot be read: not readable, and no dat is opened"},
    {"src/DatSet.cpp", "DatPathExists", "? m_base : m_datFolder", 1,
        "where a dat opens from: a look that fails counts as the base folder, where the opening then fails"},
    {"src/CompatibilityVersion.cpp", "fgets", "while (std::fgets(", 1,
        "the header of the compatibility version: a read that fails leaves the version unfixed as "
        "'INVALID_VERSION' (the text for 'not known'), tried again at the next call; never a made-up one"},
    // The tools (they only show what they read).
    {"tools/datdump/DatDump.cpp", "DecodeArchiveBody", "", 4,
        "datdump: a reserved record that does not decode is shown as bytes"},
};

// Code the scan must flag, and code it must pass.
const char* const kPlantedFlagged[] = {
    "void f() { (void)overlay->ReadFixups(m_fixups); }",
    "bool f() { if (!controller.ReadProductStamp(s)) return controller.GetIterations(out); return true; }",
    "bool f() { if (!ReadAll(file, b, 4)) return true; }",
    "int f() { if (m_file.ReadAt(b, 4, 0) != kDiskOk) return kDiskOk; }",
    "int f() { return FindEntry(id, e) ? e.length : -1; }",
    "bool f() { return !(controller.GetEntry(id, e) && e.iteration <= n); }",
    "void f() { if (!ListItems(items)) items.clear(); }",
    "void f() { if (LoadData(id, b, &e, r)) use(b); }",
};
// Each of these must yield no site. The cases are: a failure returned or tested and failed with; a
// read function's definition or declaration; and read text that stands only inside a comment or a
// string literal, which the scan must not take for code.
const char* const kPlantedPassed[] = {
    "bool f() { if (!controller.ReadProductStamp(s)) return false; return true; }",
    "int f() { if (const int32_t rc = ReadAt(b, 4, 0); rc != kDiskOk) return rc; return kDiskOk; }",
    "bool f() { return LoadData(id, b, &e, r); }",
    "int f() { const int32_t rc = ReadAt(b, 4, 0); if (rc != kDiskOk) return rc; return 0; }",
    "bool f() { if (!ReadAll(file, b, 4)) { Log(\"x\"); return false; } return true; }",
    "bool DiskCon::ReadFixups(FixupMap& fixups) { return true; }",
    "[[nodiscard]] virtual bool ReadFixups(FixupMap& fixups);",
    "void f() { // (void)ReadFixups(m);\n const char* t = \"(void)ReadFixups(m)\"; }",
};

// Formats a site as file:line [call] statement, for failure messages and for the printed listing.
std::string Where(const ReadSite& site)
{
    return site.file + ":" + std::to_string(site.line) + " [" + site.call + "] " + site.statement;
}

// Each planted flagged statement must give exactly one site, so a scan that misses it fails here,
// and so does one that reports it twice. Each planted passed statement must give none.
// SCOPED_TRACE names the snippet that broke.
TEST(ReadFailureScan, TheScanFlagsAReadTakenForNoneAndPassesOneThatFails)
{
    for (const char* code : kPlantedFlagged) {
        SCOPED_TRACE(code);
        EXPECT_EQ(FindReadSites("planted.cpp", code).size(), 1u);
    }
    for (const char* code : kPlantedPassed) {
        SCOPED_TRACE(code);
        const std::vector<ReadSite> sites = FindReadSites("planted.cpp", code);
        // Only the first unexpected site is shown, which is enough to tell what the scan took for
        // a read.
        EXPECT_TRUE(sites.empty()) << (sites.empty() ? "" : Where(sites.front()));
    }
}

// Every site the scan finds in the real sources must match a row of kDecided. Each row must be
// matched exactly as many times as its count says, so the list can neither miss a place nor keep a
// stale one.
TEST(ReadFailureScan, EveryReadThatCouldTakeAFailureForNoneIsListedWithItsDecision)
{
    // Yields each file under src, include and tools of the source folder fixed at build time, as
    // pairs of name and text.
    const auto sources = SourcesBelow(KVXFETTLE_SOURCE_DIR, {"src", "include", "tools"});
    // Without this guard, a wrong folder would find no sites and surface only as a count mismatch
    // on every row; stopping here reports the real cause.
    ASSERT_GT(sources.size(), 80u) << "the sources were not found in " << KVXFETTLE_SOURCE_DIR;
    // Keyed by the row's address, so rows that share file and call are counted apart. operator[]
    // gives 0 for a row never matched, which the final check then reports.
    std::map<const Decided*, int> matched;
    for (const auto& [file, text] : sources) {
        // A source whose text came back empty would hide its sites, so the test stops instead of
        // passing over it.
        ASSERT_FALSE(text.empty()) << file;
        for (const ReadSite& site : FindReadSites(file, text)) {
            const Decided* decided = nullptr;
            // The first matching row wins, so where two rows share file and call, order decides
            // which one counts a site that contains both snippets. For example, a FindForProperty
            // row with an empty snippet and count 6 takes all six sites of that call in
            // SimpleDiskController.cpp.
            for (const Decided& entry : kDecided) {
                if (site.file == entry.file && site.call == entry.call &&
                    site.statement.find(entry.snippet) != std::string::npos) {
                    decided = &entry;
                    break;
                }
            }
            if (!decided) {
                // An unlisted site counts for no row, so it fails only here and does not disturb
                // the counts below.
                ADD_FAILURE() << "a read whose failure may be taken for none, not listed: " << Where(site);
                continue;
            }
            ++matched[decided];
            // When the variable is set, every found site is printed with its decision, which shows
            // the list as the code stands now.
            if (std::getenv("KVXFETTLE_READ_SCAN_LIST"))
                std::printf("%s\n  -> %s\n", Where(site).c_str(), decided->decision);
        }
    }
    // The count must match exactly in both directions. Too few means a listed place is gone or no
    // longer flagged. Too many means a new place happens to contain an existing row's snippet: a
    // second statement in DatDirectory.cpp containing "(void)LoadNode(place, node);" would give 2
    // against 1 and fail.
    for (const Decided& entry : kDecided) {
        EXPECT_EQ(matched[&entry], entry.count) << "listed, found a different number of times: " << entry.file
                                                << " [" << entry.call << "] " << entry.snippet;
    }
}

} // namespace

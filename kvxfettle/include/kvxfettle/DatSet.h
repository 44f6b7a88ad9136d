#pragma once
// The dat archives of one installation, found and opened one by one as
// compound disk controllers for the managers' initialisation.
//
// Open looks for the pattern (the managers pass "client_*.dat") in the base
// folder B, for its overlays ("<pattern>.ovl") in B, in the dat folder D and
// for overlays in the overlay folder O (DatFolders.h). The set keeps one
// entry per dat file name, opened from B when B holds the dat and from D
// otherwise (also for a dat found only as an overlay), so a dat that lives
// only in D is patched too, and a dat found twice (B and "B/.") is one
// archive, not two opens of one file. Every entry is handed O, the overlay
// folder the base folder's settings name.
//
// OpenNext opens the next dat with flags 0x441C2 (upgrade, may be missing,
// journaled, tracked, shared, growth), read-only when the set is, plus
// "create overlay" when the settings ask.
//
// Before the first dat is handed out, the set decides, and holds what it
// decided: every dat is opened writable for real but without its writes
// (kDatOpenDeferWrites: no journal replayed or removed, no conversion, no
// overlay, no removal), so each holds its locks from then on. When one
// opens only read-only, all of them are let go unwritten and the whole set is
// read-only ("Falling back to read-only mode."): a set that ends read-only
// writes nothing. When one opens neither way and stops the set (below), all
// of them are let go unwritten too and OpenNext hands out none: a set that
// fails when it decides writes nothing, to any dat. Otherwise OpenNext
// completes each held opening (its writes) as it hands it out; no reader that
// comes later can take a dat the set holds, so a set that has written never
// turns read-only. The check of each dat runs once: the deciding opening is
// the real one, and a dat it passes over is not tried again writable.
//
// A dat whose error is -7 (0x8D5C03E1) stops the set with that HRESULT; any
// other failure stops it with 0x8D5C0382, unless nothing of the archive is
// there any more (CompoundDiskController::IsAbsent) or another opening holds
// it (its lock was refused, kDiskErrInUse: it is whole; the items that need
// it fail): a damaged word, a read that fails or an odd file at an
// archive's name is never passed over as if there were no dat. An opening the set completes whose writes the
// disk refuses (a journal's replay, a conversion, a new overlay: a full disk, a quota, an I/O error) while
// the archive still reads stops the set with 0x8D5C0381, the refusal it is, never the damaged-dat code (the
// managers report it as a failed save). A stopped set stays stopped: every later OpenNext returns nullptr
// with the same error. Dats the set still holds when it goes are let go unwritten.
//
// The order in which dats are opened carries no meaning. One set serves one
// initialisation on one thread.

#include "kvxfettle/CompoundDiskController.h"

#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace kvxfettle {

class DatSet {
public:
    // Flags of every open (before read-only and create-overlay are added).
    static constexpr uint32_t kOpenFlags = 0x441C2;

    // Collects the dats of `baseFolder` matching `pattern`; true when any
    // was found, and when the settings or a folder could not be read (then
    // OpenNext hands out none and stops with 0x8D5C0382: an installation
    // read in part is never one with fewer dats).
    [[nodiscard]] bool Open(const CoreWString& baseFolder, bool readOnly, const char* pattern);
    // The next dat that opens, owned by the caller; nullptr when no further
    // dat can be opened. `error` is S_OK unless a dat stopped the set.
    [[nodiscard]] std::unique_ptr<CompoundDiskController> OpenNext(HRESULT& error);

    // Closes a dat this set opened writable and opens it again read-only,
    // as the set opens its dats now; true when it is open read-only.
    [[nodiscard]] bool ReopenReadOnly(CompoundDiskController& controller);

    bool IsReadOnly() const { return m_readOnly; }
    // The dats still to open: file name -> folder it opens from.
    const std::map<std::string, CoreWString>& Pending() const { return m_names; }

private:
    // The open parameters of the dat `name` in `folder`, as the set stands.
    DiskConParams Params(const CoreString& name, const CoreWString& folder) const;
    // Opens every pending dat writable without its writes and holds it;
    // when one opens only read-only, lets them all go and turns the set
    // read-only.
    void DecideWritable();
    // Lets every held dat go unwritten.
    void LetGoHeld();
    // Logs that `name` did not open; `error` is S_OK when it is passed over.
    static void LogFailure(const std::string& name, HRESULT error);

    CoreWString m_base;
    CoreWString m_datFolder;
    CoreWString m_overlayFolder;
    bool m_readOnly = false;
    bool m_noFallback = false;
    bool m_decided = false;
    bool m_createOverlay = false;
    std::map<std::string, CoreWString> m_names;
    // The dats held writable since the set decided, not yet handed out.
    std::map<std::string, std::unique_ptr<CompoundDiskController>> m_held;
    // The dat that stopped the set when it decided, and its error.
    std::string m_stopName;
    HRESULT m_stopError = S_OK;
    // The dats passed over when the set decided writable: not tried again.
    std::set<std::string> m_passed;
};

} // namespace kvxfettle

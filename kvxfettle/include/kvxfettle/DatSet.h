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
// "create overlay" when the settings ask. A dat that cannot be opened for
// writing is retried read-only once; when that works the whole set turns
// read-only ("Falling back to read-only mode."). A dat whose error is -7
// (0x8D5C03E1) or -102 (0x8D5C0382) stops the set with that HRESULT; any
// other failure skips the dat. Before the first dat is opened, the set
// decides: every dat is opened writable without what an opening writes (no
// conversion, no overlay) and let go unwritten; when one opens only
// read-only, the whole set is read-only from the start, so that a set that
// ends read-only has converted no dat and made no overlay. A dat that turns
// read-only between that check and its opening (another program took it)
// still makes the set fall back; the dats it opened writable before are then
// still writable: the caller reopens them read-only (ReopenReadOnly).
//
// The order in which dats are opened carries no meaning. One set serves one
// initialisation on one thread.

#include "kvxfettle/CompoundDiskController.h"

#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <map>
#include <memory>
#include <string>

namespace kvxfettle {

class DatSet {
public:
    // Flags of every open (before read-only and create-overlay are added).
    static constexpr uint32_t kOpenFlags = 0x441C2;

    // Collects the dats of `baseFolder` matching `pattern`; true when any
    // was found.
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
    // Turns the set read-only when a pending dat opens only read-only.
    void DecideWritable();

    CoreWString m_base;
    CoreWString m_datFolder;
    CoreWString m_overlayFolder;
    bool m_readOnly = false;
    bool m_noFallback = false;
    bool m_decided = false;
    bool m_createOverlay = false;
    std::map<std::string, CoreWString> m_names;
};

} // namespace kvxfettle

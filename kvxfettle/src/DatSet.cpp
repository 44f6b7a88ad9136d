#include "kvxfettle/DatSet.h"

#include "DatSetTestHooks.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFolders.h"
#include "kvxfettle/DatOpenFlags.h"

#include "corelib/CLog.h"

namespace kvxfettle {

namespace {

// The error with which a dat that opened neither way stops the set, `code`
// being what a read-only opening of it found; S_OK when it is passed over:
// only when nothing of it is there (a name the search found that went since)
// or another opening holds it (its lock was refused: it is whole, and the
// items it needs fail). That is told from the refused lock itself, never
// from a second look, which the holder may have let go of meanwhile.
// Anything else there that does not open stops the set, as a damaged archive
// does.
HRESULT StopError(
    int32_t code, const CoreString& name, const CoreWString& folder, const CoreWString& overlayFolder)
{
    if (code == kDiskErrPending)
        return kJournalErrAlreadyPending;
    if (code == kDiskErrInUse)
        return S_OK;
    if (code == kDiskErrRead || !CompoundDiskController::IsAbsent(name, folder, overlayFolder))
        return kJournalErrCannotOpen;
    return S_OK;
}

// Whether `code`, the error of an opening the set completed while the
// archive reads (its read-only opening succeeds), is a write the disk
// refused: a journal's replay, a conversion's commit, a new overlay or
// journal that could not be made, written, synced, renamed or closed. The
// archive is whole (what failed is replayed, or was never made): that is
// reported as the refusal it is, never as a damaged dat.
bool WriteRefused(int32_t code)
{
    return code == kDiskErrOpen || code == kDiskErrWrite || code == kDiskErrExtend ||
        code == kDiskErrFailed || code == kDiskErrClose || code == kJournalErrRefused;
}

} // namespace

namespace {

constexpr uint32_t kLogFailure = 1;
constexpr uint32_t kLogInfo = 3;
constexpr uint32_t kDefaultChannel = 0;
constexpr std::string_view kOverlaySuffix = ".ovl";

// Adds the file name of every match of folder/pattern (without `suffix`)
// to `names`; false when the folder cannot be listed.
[[nodiscard]] bool Search(const CoreWString& folder, const char* pattern, std::string_view suffix,
    std::map<std::string, bool>& names)
{
    std::vector<std::string> found;
    if (!ListMatchingNames(folder, (std::string(pattern) + std::string(suffix)).c_str(), found)) {
        LogPrintf(kLogFailure, kDefaultChannel, "The folder %ls cannot be listed; no dat is opened.",
            folder.Data());
        return false;
    }
    for (std::string_view name : found) {
        if (!suffix.empty()) {
            if (name.size() < suffix.size())
                continue;
            name.remove_suffix(suffix.size());
        }
        names.emplace(std::string(name), true);
    }
    return true;
}

} // namespace

bool DatSet::Open(const CoreWString& baseFolder, bool readOnly, const char* pattern)
{
    const DatFolders folders = ResolveDatFolders(baseFolder);
    m_base = baseFolder;
    m_datFolder = folders.datFolder;
    m_overlayFolder = folders.overlayFolder;
    m_readOnly = readOnly;
    m_noFallback = false;
    m_decided = false;
    m_stopName.clear();
    m_stopError = S_OK;
    m_passed.clear();
    m_createOverlay = folders.createOverlay;
    m_names.clear();

    // Settings or a folder that cannot be read stop the set: the dats found
    // without them would be an installation with fewer dats, or without
    // their overlays.
    if (!folders.readable) {
        LogPrintf(kLogFailure, kDefaultChannel, "The dat settings of %ls cannot be read; no dat is opened.",
            baseFolder.Data());
        m_stopError = kJournalErrCannotOpen;
        return true;
    }
    std::map<std::string, bool> names;
    if (!Search(m_base, pattern, "", names) || !Search(m_base, pattern, kOverlaySuffix, names) ||
        !Search(m_datFolder, pattern, "", names) ||
        !Search(m_overlayFolder, pattern, kOverlaySuffix, names)) {
        m_stopError = kJournalErrCannotOpen;
        return true;
    }
    for (const auto& [name, unused] : names) {
        const std::u16string wide(CoreString(std::string_view(name)).ToWide().View());
        m_names.emplace(name, DatPathExists(JoinDatPath(m_base, wide)) ? m_base : m_datFolder);
    }
    return !m_names.empty();
}

void DatSet::DecideWritable()
{
    m_decided = true;
    if (m_readOnly || m_noFallback)
        return;
    for (const auto& [name, folder] : m_names) {
        // The real opening, writable, without its writes (a journal's
        // replay or removal, a conversion, an overlay, the removal of an
        // unfinished extension file): it holds the dat's locks from here on,
        // so no reader that comes later can turn the set read-only part way.
        DiskConParams params = Params(CoreString(std::string_view(name)), folder);
        params.flags |= kDatOpenDeferWrites;
        int32_t code = kDiskOk;
        // On the heap, as OpenNext's: an archive is large for a thread's stack.
        auto writer = std::make_unique<CompoundDiskController>();
        if (writer->InitFile(params, &code)) {
            m_held.emplace(name, std::move(writer));
            continue;
        }
        // A read-only opening converts nothing and makes no overlay.
        params.flags = (params.flags & ~(kDatOpenDeferWrites | kDatOpenUpgrade | kDatOpenCreateOverlay)) |
            kDatOpenReadOnly;
        auto reader = std::make_unique<CompoundDiskController>();
        if (reader->InitFile(params, &code)) {
            reader->Discard();
            LogPrintf(kLogInfo, kDefaultChannel, "%s opens only read-only.", name.c_str());
            LogPrintf(kLogInfo, kDefaultChannel, "Falling back to read-only mode.");
            m_readOnly = true;
            // Let go unwritten: the set writes nothing. A dat passed over
            // is tried again read-only, as every dat of the set is.
            LetGoHeld();
            m_passed.clear();
            return;
        }
        const HRESULT stop = StopError(reader->GetLastError(), params.name, folder, m_overlayFolder);
        if (FAILED(stop)) {
            // The set stops before any opening is completed: a set that
            // fails writes nothing, to this dat nor to one held before it.
            m_stopName = name;
            m_stopError = stop;
            LetGoHeld();
            return;
        }
        // Passed over for good: tried again writable once others were
        // completed, a failure then would stop a set that has written.
        m_passed.insert(name);
    }
}

void DatSet::LetGoHeld()
{
    for (auto& [heldName, held] : m_held)
        held->Discard();
    m_held.clear();
}

void DatSet::LogFailure(const std::string& name, HRESULT error)
{
    if (FAILED(error))
        LogPrintf(kLogFailure, kDefaultChannel, "Failed to open %s, error 0x%08x", name.c_str(),
            static_cast<uint32_t>(error));
    else
        LogPrintf(kLogInfo, kDefaultChannel, "Failed to open %s", name.c_str());
}

std::unique_ptr<CompoundDiskController> DatSet::OpenNext(HRESULT& error)
{
    error = S_OK;
    if (!m_decided && !FAILED(m_stopError))
        DecideWritable();
    if (FAILED(m_stopError)) {
        // Stopped (when it decided: no dat handed out): none opened again.
        error = m_stopError;
        if (const auto stopped = m_names.find(m_stopName); stopped != m_names.end()) {
            const CoreWString path =
                JoinDatPath(stopped->second, CoreString(std::string_view(m_stopName)).ToWide().View());
            m_names.erase(stopped);
            LogPrintf(kLogInfo, kDefaultChannel, "Trying to open %ls...", path.Data());
            LogFailure(m_stopName, error);
        }
        return nullptr;
    }
    while (!m_names.empty()) {
        const auto next = m_names.begin();
        const std::string name = next->first;
        const CoreWString folder = next->second;
        m_names.erase(next);
        const CoreWString path = JoinDatPath(folder, CoreString(std::string_view(name)).ToWide().View());
        LogPrintf(kLogInfo, kDefaultChannel, "Trying to open %ls...", path.Data());
        if (m_passed.erase(name) != 0) {
            LogFailure(name, S_OK);
            continue;
        }

        DiskConParams params = Params(CoreString(std::string_view(name)), folder);
        int32_t code = kDiskOk;
        bool opened = false;
        std::unique_ptr<CompoundDiskController> controller;
        if (const auto held = m_held.find(name); held != m_held.end()) {
            // Taken writable when the set decided: what its opening writes
            // follows now.
            controller = std::move(held->second);
            m_held.erase(held);
            opened = controller->CompleteOpening(&code);
        } else {
            // Read-only, as the set is (a writable set holds every dat it
            // did not pass over or stop at).
            controller = std::make_unique<CompoundDiskController>();
            opened = controller->InitFile(params, &code);
        }
        code = controller->GetLastError();
        bool readable = false;
        if (!opened && !m_readOnly && !m_noFallback) {
            // What the dat is, as a read-only opening finds it: a writable
            // opening may stop earlier (a journal marker in a file that is
            // no dat). One that opens now still fails: a set that has
            // written never turns read-only.
            DiskConParams probe = params;
            probe.flags = (probe.flags & ~(kDatOpenUpgrade | kDatOpenCreateOverlay)) | kDatOpenReadOnly;
            auto reader = std::make_unique<CompoundDiskController>();
            int32_t readCode = kDiskOk;
            readable = reader->InitFile(probe, &readCode);
            if (readable)
                reader->Discard();
            else
                code = reader->GetLastError();
        }
        if (opened) {
            LogPrintf(kLogInfo, kDefaultChannel, "Successfully opened %s", name.c_str());
            return controller;
        }
        error = readable && WriteRefused(code) ? kJournalErrRefused
                                               : StopError(code, params.name, folder, m_overlayFolder);
        LogFailure(name, error);
        if (FAILED(error)) {
            m_stopError = error;
            break;
        }
    }
    return nullptr;
}

DiskConParams DatSet::Params(const CoreString& name, const CoreWString& folder) const
{
    DiskConParams params(name, folder, 0,
        kOpenFlags | (m_readOnly ? kDatOpenReadOnly : 0) | (m_createOverlay ? kDatOpenCreateOverlay : 0), 0,
        0, DiskConParams::kAnyVersion, DiskConParams::kAnyVersion, 0, GUID{}, GUID{}, CoreString());
    params.overlayFolder = m_overlayFolder;
    params.maximumSize = KVXFETTLE_DATSET_MAXIMUM_SIZE();
    return params;
}

bool DatSet::ReopenReadOnly(CompoundDiskController& controller)
{
    if (controller.IsOpen() && controller.IsReadOnly())
        return true;
    const CoreString name = controller.Name();
    const CoreWString folder = controller.Folder();
    // Its close commits what its opening wrote (a conversion it accepted):
    // writes of a dat the set took, not the changes of a patch.
    if (!controller.CloseFile())
        LogPrintf(kLogFailure, kDefaultChannel, "Failed to close %s before reopening it read-only, error %d",
            name.Data(), static_cast<int>(controller.GetLastError()));
    DiskConParams params = Params(name, folder);
    params.flags |= kDatOpenReadOnly;
    int32_t code = kDiskOk;
    if (!controller.InitFile(params, &code)) {
        LogPrintf(kLogFailure, kDefaultChannel, "Failed to reopen %s read-only, error %d", name.Data(),
            static_cast<int>(code));
        return false;
    }
    LogPrintf(kLogInfo, kDefaultChannel, "Reopened %s read-only.", name.Data());
    return true;
}

} // namespace kvxfettle

#include "kvxfettle/DatSet.h"

#include "DatSetTestHooks.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFolders.h"
#include "kvxfettle/DatOpenFlags.h"

#include "corelib/CLog.h"
#include "corelib/CoreStringList.h"
#include "corelib/FileWalk.h"

#include <platform/FdIo.h>

#include <cerrno>
#include <sys/file.h>

namespace kvxfettle {

namespace {

// Whether another opening holds `name` in `folder` for writing: a regular
// file there on which a shared lock cannot be had now.
bool HeldForWriting(const std::u16string& name, const CoreWString& folder)
{
    const CoreString path =
        CoreString::FromWide(JoinDatPath(folder.IsEmpty() ? CoreWString(u".") : folder, name).Data());
    const platform::UniqueFd fd(platform::OpenRegularFileForReading(path.Data(), false));
    return fd.Get() >= 0 && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whether another writer holds the archive `name`: the file its writer
// locks for writing, the dat itself, or with an overlay the overlay (beside
// the dat or in the overlay folder), the dat then being shared with readers.
bool HeldByAnotherWriter(const CoreString& name, const CoreWString& folder, const CoreWString& overlayFolder)
{
    const std::u16string dat(name.ToWide().View());
    const std::u16string overlay = dat + u".ovl";
    return HeldForWriting(dat, folder) || HeldForWriting(overlay, folder) ||
        (!overlayFolder.IsEmpty() && HeldForWriting(overlay, overlayFolder));
}

// The error with which a dat that opened neither way stops the set, `code`
// being what a read-only opening of it found; S_OK when it is passed over:
// only when nothing of it is there (a name the search found that went since)
// or another writer holds it (it is whole, and the items it needs fail).
// Anything else there that does not open stops the set, as a damaged archive
// does.
HRESULT StopError(
    int32_t code, const CoreString& name, const CoreWString& folder, const CoreWString& overlayFolder)
{
    if (code == kDiskErrPending)
        return kJournalErrAlreadyPending;
    if (code == kDiskErrRead ||
        !(CompoundDiskController::IsAbsent(name, folder, overlayFolder) ||
            (code == kDiskErrOpen && HeldByAnotherWriter(name, folder, overlayFolder))))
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
// to `names`.
void Search(const CoreWString& folder, const char* pattern, std::string_view suffix,
    std::map<std::string, bool>& names)
{
    CoreString path = CoreString::FromWide(JoinDatPath(folder, u"").Data());
    path.AppendFormat("%s%s", pattern, std::string(suffix).c_str());
    CoreStringList found;
    (void)findMatchingFiles(path, found, nullptr, false); // always true
    for (const CoreString& match : found) {
        std::string_view name = match.View();
        if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
            name.remove_prefix(slash + 1);
        if (!suffix.empty()) {
            if (name.size() < suffix.size())
                continue;
            name.remove_suffix(suffix.size());
        }
        names.emplace(std::string(name), true);
    }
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

    std::map<std::string, bool> names;
    Search(m_base, pattern, "", names);
    Search(m_base, pattern, kOverlaySuffix, names);
    Search(m_datFolder, pattern, "", names);
    Search(m_overlayFolder, pattern, kOverlaySuffix, names);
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
    if (!m_decided)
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

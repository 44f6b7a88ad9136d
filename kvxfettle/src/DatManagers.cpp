#include "kvxfettle/DatManagers.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/DatIterationMessages.h"
#include "kvxfettle/DatLockGuard.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/DiskConParams.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/IterationLog.h"

#include "corelib/CLog.h"
#include "corelib/ResultCodeRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace kvxfettle {

namespace {

// Log levels: 1 failures, 3 progress.
constexpr uint32_t kLogLevelFailure = 1;
constexpr uint32_t kLogLevelInfo = 3;

// The library's own log channel.
constexpr uint32_t kLibraryChannel = 74389907;

std::mutex g_clockLock;
RecordClock g_recordClock; // under g_clockLock

RecordClock CurrentRecordClock()
{
    std::lock_guard lock(g_clockLock);
    return g_recordClock;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool IsZero(const GUID& stamp)
{
    return stamp == GUID{};
}

// Purges a reserved record: true when it is gone or was not there (a purge
// that nothing needed reports false with no error); false when the purge or
// the lookup before it failed.
bool PurgedOrAbsent(DiskCon& controller, uint32_t dataId)
{
    return controller.PurgeData(dataId, 0) || controller.GetLastError() == kDiskOk;
}

// Logs that the dat's `what` cannot be read; false, for the check it fails.
bool LogUnreadable(DiskCon& controller, const char* what)
{
    LogPrintf(kLogLevelFailure, kLibraryChannel, "The %s of %s cannot be read (error %d).", what,
        controller.Name().Data(), static_cast<int>(controller.GetLastError()));
    return false;
}

// Stamps the dat with the product when writing is allowed and it is
// writable; skipped counts as success.
[[nodiscard]] bool StampDat(DiskCon& controller, const GUID& stamp, bool write)
{
    if (!write || controller.IsReadOnly())
        return true;
    return controller.WriteProductStamp(stamp) && controller.Flush(true);
}

} // namespace

NameDatFilter::NameDatFilter(const char* text) : m_lowerText(text ? Lower(text) : std::string())
{
}

bool NameDatFilter::Accepts(DiskCon& controller) const
{
    if (m_lowerText.empty())
        return true;
    return Lower(controller.Name().View()).find(m_lowerText) != std::string::npos;
}

bool KindDatFilter::Accepts(DiskCon& controller) const
{
    return DatKindOf(controller) == m_kind;
}

uint32_t DatKindOf(DiskCon& controller)
{
    DiskConParams info;
    const uint64_t identity = controller.Identity().Value();
    if (controller.GetInfo(info) && info.engineVersion >= 111)
        return static_cast<uint32_t>((identity >> 8) & 0xFF) << 24 | static_cast<uint32_t>(identity & 0xFF);
    return static_cast<uint32_t>((identity >> 48) & 0xFF);
}

void RegisterKVXFettleResultCodes()
{
    RegisterResultCode(E_KVXFETTLE_MISSING_LANGUAGE_DAT, "E_KVXFETTLE_MISSING_LANGUAGE_DAT", nullptr);
    RegisterResultCode(E_KVXFETTLE_MISSING_PORTAL_DAT, "E_KVXFETTLE_MISSING_PORTAL_DAT", nullptr);
    RegisterResultCode(E_KVXFETTLE_CORRUPT_DATA, "E_KVXFETTLE_CORRUPT_DATA", nullptr);
    RegisterResultCode(E_KVXFETTLE_PURGE_FAILED, "E_KVXFETTLE_PURGE_FAILED", nullptr);
    RegisterResultCode(E_KVXFETTLE_SAVE_FAILED, "E_KVXFETTLE_SAVE_FAILED", nullptr);
}

void SetManagerRecordClock(RecordClock clock)
{
    std::lock_guard lock(g_clockLock);
    g_recordClock = std::move(clock);
}

// ---------------------------------------------------------------- common

DatManager::DatManager() = default;

DatManager::~DatManager()
{
    DatManager::Shutdown();
}

uint32_t DatManager::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t DatManager::Release()
{
    const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        Destroy(1);
    return count;
}

HRESULT DatManager::QueryInterface(const IID& iid, void** out)
{
    if (!(iid == IID_IUnknown) && !Answers(iid))
        return E_NOINTERFACE;
    if (!out)
        return S_OK;
    *out = static_cast<IPatchtimeManager*>(this);
    AddRef();
    return S_OK;
}

void DatManager::Destroy(uint8_t freeMemory)
{
    if (freeMemory)
        delete this;
    else
        this->~DatManager();
}

HRESULT DatManager::InitWithKind(const char16_t* folder, uint32_t kind, uint32_t flags)
{
    static constexpr uint8_t kNoStamp[16] = {};
    return InitWithKindAndStamp(folder, kind, flags, kNoStamp);
}

HRESULT DatManager::InitWithName(const char16_t* folder, const char* filter, uint32_t flags)
{
    static constexpr uint8_t kNoStamp[16] = {};
    return Init(folder, filter, flags, kNoStamp);
}

HRESULT DatManager::InitWithKindAndStamp(
    const char16_t* folder, uint32_t kind, uint32_t flags, const uint8_t* stamp16)
{
    BeforeInit();
    const KindDatFilter filter(kind);
    return InitInternal(folder, &filter, flags, stamp16);
}

HRESULT DatManager::Init(const char16_t* folder, const char* filter, uint32_t flags, const uint8_t* stamp16)
{
    BeforeInit();
    const NameDatFilter nameFilter(filter);
    return InitInternal(folder, &nameFilter, flags, stamp16);
}

HRESULT DatManager::InitInternal(
    const char16_t* folder, const DatFilter* filter, uint32_t flags, const uint8_t* stamp16)
{
    if (!folder)
        return E_INVALIDARG;
    m_highDetail = static_cast<uint8_t>(flags & 0xFF);
    RegisterKVXFettleResultCodes();
    // The process-wide table lives as long as the process.
    static DataIdTypeTable* const s_typeTable = [] {
        auto* table = new DataIdTypeTable();
        if (!InstallDataIdTypeTable(table)) {
            delete table;
            return static_cast<DataIdTypeTable*>(nullptr);
        }
        return table;
    }();
    (void)s_typeTable;
    m_response.reset();
    m_kindValue = 0;
    m_folder = CoreWString(folder);
    m_stamp = GUID{};
    if (stamp16)
        std::memcpy(&m_stamp, stamp16, sizeof(m_stamp));

    HRESULT result = S_OK;
    DatSet set;
    const RecordClock clock = CurrentRecordClock();
    if (set.Open(m_folder, false, "client_*.dat")) {
        HRESULT setError = S_OK;
        while (std::unique_ptr<CompoundDiskController> controller = set.OpenNext(setError)) {
            if (clock)
                controller->SetRecordClock(clock);
            if (controller->Identity().SubKind() == 3) {
                if (filter && !filter->Accepts(*controller)) {
                    (void)controller->CloseFile();
                    continue;
                }
                m_kindValue = DatKindOf(*controller);
            }
            const uint64_t identity = controller->Identity().Value();
            if (m_dats.contains(identity)) {
                // The first controller of an identity wins; a second one is
                // closed, not left open and unowned.
                (void)controller->CloseFile();
                continue;
            }
            RegisterDat(m_names, *controller, "client_");
            m_dats.emplace(identity, std::move(controller));
        }
        // A dat whose opening could not be written (the disk refused a
        // write: full, a quota, an I/O error) is whole: the data cannot be
        // saved, nothing is damaged.
        if (FAILED(setError))
            result = setError == kJournalErrRefused ? E_KVXFETTLE_SAVE_FAILED : E_KVXFETTLE_CORRUPT_DATA;
        // A set that fell back to read-only part way is read-only as a whole:
        // the dats opened writable before are opened again read-only, so that
        // nothing of a patch that can only fail is written (the commit's purges).
        if (set.IsReadOnly()) {
            for (auto it = m_dats.begin(); it != m_dats.end();) {
                if (set.ReopenReadOnly(*it->second)) {
                    ++it;
                } else {
                    (void)it->second->CloseFile(); // not open: nothing to report
                    it = m_dats.erase(it);
                }
            }
        }
    }
    m_readOnly = set.IsReadOnly();
    if (result == S_OK) {
        CoreWString bindat(m_folder);
        bindat.Append(u"/bindat", 7);
        if (!m_store.Init(bindat)) {
            LogPrintf(kLogLevelFailure, kLibraryChannel,
                "Failed to initialize the forward patching lookaside manager");
            return E_FAIL;
        }
    }
    return result;
}

HRESULT DatManager::Shutdown()
{
    for (auto& [identity, controller] : m_dats)
        (void)controller->CloseFile();
    m_dats.clear();
    return S_OK;
}

DiskCon* DatManager::FindDat(uint64_t identity) const
{
    const auto it = m_dats.find(identity);
    return it == m_dats.end() ? nullptr : it->second.get();
}

HRESULT DatManager::GetIterationCount(uint32_t* out)
{
    if (!out)
        return E_POINTER;
    *out = static_cast<uint32_t>(m_iterations.size());
    return S_OK;
}

HRESULT DatManager::GetPatchByteCount(uint32_t* out)
{
    if (!out)
        return E_POINTER;
    *out = m_byteCount;
    return S_OK;
}

HRESULT DatManager::GetIterationName(uint32_t index, char* buffer, uint32_t capacity)
{
    if (index >= m_iterations.size())
        return E_FAIL;
    const std::string name = m_store.ItemName(m_iterations[index]);
    if (!buffer || uint64_t{name.size()} + 1 > capacity)
        return E_FAIL;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return S_OK;
}

uint32_t DatManager::GetIterationValue(uint32_t index)
{
    // An index outside the list, or a key without a value, gives 0.
    if (index >= m_iterations.size() || !m_response)
        return 0;
    const auto it = m_response->values.find(m_iterations[index]);
    return it == m_response->values.end() ? 0 : it->second;
}

bool DatManager::CheckDatHistory(DiskCon& controller, IterationSet& out, bool write)
{
    if (IsZero(m_stamp))
        return controller.GetIterations(out);
    // Only a record that is not there is "none": a product stamp or a
    // conversion record whose read fails (refused, cut short, damaged) fails
    // the check, never stamps the dat as this product's (which would lose
    // its conversion for good).
    GUID datStamp{};
    const RecordRead stamp = controller.FindProductStamp(datStamp);
    if (stamp == RecordRead::kFailed)
        return LogUnreadable(controller, "product stamp");
    if (stamp == RecordRead::kAbsent)
        return controller.GetIterations(out) && StampDat(controller, m_stamp, write);
    if (datStamp == m_stamp)
        return controller.GetIterations(out);
    if (IsZero(datStamp))
        return false;
    IterationLog log;
    const RecordRead converted = controller.FindIterationLog(log);
    if (converted == RecordRead::kFailed)
        return LogUnreadable(controller, "conversion record");
    if (converted == RecordRead::kAbsent)
        return controller.GetIterations(out) && StampDat(controller, m_stamp, write);
    if (!(log.productStamp == m_stamp))
        return false;
    out = log.iterations;
    if (!write || controller.IsReadOnly())
        return true;
    // The conversion is whole or not at all: a step that fails (a write, or
    // a read on the way) drops what the steps before it left uncommitted,
    // so that no close commits a dat without its conversion record and
    // still of the other product.
    const auto convert = [&] {
        if (!controller.SetHeaderStamp(log.headerStamp.data()))
            return false;
        {
            DatLockGuard guard = controller.Lock(DatLockGuard::kExclusive);
            controller.SetVersionStamp(log.versionStamp);
            if (!controller.WriteVersionStamp())
                return false;
        }
        if (!log.fixups.Entries().empty()) {
            if (!controller.WriteFixups(log.fixups) ||
                !controller.WriteOverlayIterations(log.overlayIterations))
                return false;
        } else if (!PurgedOrAbsent(controller, kFixupRecordId) ||
            !PurgedOrAbsent(controller, kOverlayIterationsId)) {
            return false;
        }
        return PurgedOrAbsent(controller, kIterationLogId) && controller.SetIterations(out) &&
            controller.WriteProductStamp(m_stamp) && controller.Flush(true);
    };
    if (convert())
        return true;
    LogPrintf(kLogLevelFailure, kLibraryChannel, "The conversion of %s failed (error %d); it is not written.",
        controller.Name().Data(), static_cast<int>(controller.GetLastError()));
    (void)controller.DiscardChanges(); // when it cannot reopen, the dat is closed: nothing more is written
    return false;
}

bool DatManager::BuildIterationState(std::vector<std::pair<uint64_t, IterationSet>>& histories,
    std::vector<std::pair<uint64_t, IterationSet>>& stored)
{
    bool ok = true;
    for (auto& [identity, controller] : m_dats) {
        if (!controller->IsOpen())
            continue;
        histories.emplace_back(identity, IterationSet());
        IterationSet& set = histories.back().second;
        if (!CheckDatHistory(*controller, set, false)) {
            ok = false;
            continue;
        }
        std::vector<IterationStamp> stamps = set.Stamps();
        if (!ConvertIterations(m_conversion, identity, stamps))
            continue;
        // The converted stamps replace the set: every number below the
        // first stamp's iteration without a stamp, then the stamps but the
        // last. Nothing to rebuild when no stamp is left.
        if (stamps.size() < 2)
            continue;
        stamps.pop_back();
        IterationSet rebuilt;
        for (int32_t number : set.Numbers()) {
            if (number < stamps.front().iteration)
                rebuilt.AddIteration(number, IterationSet::kNoStamp);
        }
        for (const IterationStamp& stamp : stamps)
            rebuilt.AddIteration(stamp.iteration, stamp.stamp);
        rebuilt.SortUnique();
        set = rebuilt;
    }
    if (!ok)
        return false;
    std::vector<StoredItem> items;
    if (!m_store.ListItems(items))
        return false;
    for (const StoredItem& item : items) {
        // A save cut short (state "being written") is never applied: it is
        // not reported as stored, so the server sends the iteration again
        // in this exchange instead of holding it back for a commit that can
        // only refuse it (which would apply it a run late, after newer ones).
        // Each file of the key is asked: another may be complete.
        bool refused = false;
        const bool cutShort = std::all_of(item.paths.begin(), item.paths.end(), [&](const std::string& path) {
            int64_t state = kItemStateComplete;
            bool unread = false;
            const bool loaded = m_store.LoadItem(path, &state, nullptr, &unread);
            refused = refused || unread;
            return loaded && state == kItemStateWriting;
        });
        // A state the disk refused to give is not told: the iteration state
        // is not sent.
        if (refused) {
            LogPrintf(kLogLevelFailure, kLibraryChannel, "A stored item of %s cannot be read.",
                item.paths.front().c_str());
            return false;
        }
        if (cutShort)
            continue;
        const ItemKey& key = item.key;
        const uint64_t identity = static_cast<uint64_t>(key.identity);
        auto it =
            std::find_if(stored.begin(), stored.end(), [&](const auto& e) { return e.first == identity; });
        if (it == stored.end()) {
            stored.emplace_back(identity, IterationSet());
            it = std::prev(stored.end());
        }
        it->second.AddIteration(key.iteration, IterationSet::kNoStamp);
    }
    for (auto& entry : stored)
        entry.second.SortUnique();
    return true;
}

HRESULT DatManager::GetIterationList(IOEBuffer** out)
{
    if (!out)
        return E_FAIL;
    DatIterationState state;
    if (!BuildIterationState(state.histories, state.stored))
        return E_FAIL;
    state.kindValue = m_kindValue;
    state.flags = (m_highDetail ? 2u : 0u) | StateFlags();
    CBuffer bytes;
    if (!WriteIterationState(state, bytes)) {
        LogPrintf(kLogLevelFailure, kLibraryChannel, "Unable to serialize response message.");
        return E_FAIL;
    }
    IOEBuffer* buffer = KVXFettleBuffer::Create(bytes);
    if (!buffer)
        return E_OUTOFMEMORY;
    *out = buffer;
    return S_OK;
}

HRESULT DatManager::LoadIterationResponse(IOEBuffer* response)
{
    if (!response)
        return E_FAIL;
    const uint32_t size = response->GetSize();
    const uint8_t* data = response->GetData();
    if (!data && size != 0)
        return E_FAIL;
    auto parsed = std::make_shared<IterationResponse>();
    if (!ReadIterationResponse(std::span<const uint8_t>(data, size), *parsed))
        return E_FAIL;
    m_response = parsed;
    m_byteCount = parsed->byteCount;
    for (const ItemKey& key : parsed->downloads) {
        const auto it = parsed->values.find(key);
        if (it != parsed->values.end() && it->second == 0)
            continue;
        m_iterations.push_back(key);
    }
    for (const auto& [key, value] : parsed->extraValues)
        (void)AddResponseEntry(key, value);
    return S_OK;
}

HRESULT DatManager::ApplyAndRecord(IOEBuffer* response, IForwardIterationSink* sink, const char16_t* folder)
{
    const HRESULT hr = LoadIterationResponse(response);
    if (FAILED(hr))
        return hr;
    return WriteHistory(sink, folder);
}

HRESULT DatManager::WriteHistory(IForwardIterationSink* sink, const char16_t* folder)
{
    HRESULT result = S_OK;
    for (auto& [identity, controller] : m_dats) {
        if (!controller->IsOpen())
            continue;
        IterationSet set;
        if (!CheckDatHistory(*controller, set, true)) {
            result = E_FAIL;
            continue;
        }
        std::vector<IterationStamp> stamps = set.Stamps();
        if (!ConvertIterations(m_conversion, identity, stamps))
            continue;
        if (controller->IsReadOnly()) {
            result = E_FAIL;
            continue;
        }
        set.SetStamps(std::move(stamps));
        if (!controller->SetIterations(set))
            result = E_FAIL;
    }
    if (FAILED(result))
        return result;
    return CommitForwardPatchData(sink, folder);
}

// ---------------------------------------------------------------- forward

bool ForwardPatchingManager::Answers(const IID& iid) const
{
    return iid == IID_ForwardPatchingManager1 || iid == IID_ForwardPatchingManager2 ||
        iid == IID_ForwardPatchingManager3 || iid == IID_IForwardPatchingManager ||
        iid == IID_CommonManager1 || iid == IID_CommonManager2;
}

HRESULT ForwardPatchingManager::AddResponseEntry(const ItemKey& key, int64_t value)
{
    (void)m_store.PutItemValue(key, value);
    return S_OK;
}

HRESULT ForwardPatchingManager::CommitForwardPatchData(IForwardIterationSink* sink, const char16_t* folder)
{
    (void)folder;
    if (!sink)
        return E_POINTER;
    sink->OnApplyForwardIterationsDone(S_OK);
    return S_OK;
}

HRESULT ForwardPatchingManager::StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out)
{
    if (!name || !data)
        return E_POINTER;
    const ItemKey key = m_store.ParseItemName(name);
    if (!key.IsValid())
        return E_KVXFETTLE_SAVE_FAILED;
    const uint32_t size = data->GetSize();
    const uint8_t* bytes = data->GetData();
    if (!bytes && size != 0)
        return E_POINTER;
    const bool saved = m_store.SaveItem(key, std::span<const uint8_t>(bytes, size));
    // The flag is set whatever the save gave; the result tells.
    if (out)
        *out = 1;
    return saved ? S_OK : E_KVXFETTLE_SAVE_FAILED;
}

} // namespace kvxfettle

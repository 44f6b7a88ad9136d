#include "kvxfettle/DatManagers.h"

#include "ManagerFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/FettleResults.h"

#include "corelib/CLog.h"
#include "corelib/CThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

namespace kvxfettle {

namespace {

// Log levels: 1 failures, 3 progress.
constexpr uint32_t kLogLevelFailure = 1;
constexpr uint32_t kLogLevelInfo = 3;

// The channel the commit logs on.
constexpr uint32_t kCommitChannel = 84673731;
// How long a done worker's thread may take to end before a query gives up.
constexpr auto kDoneWorkerWait = std::chrono::milliseconds(200);

// Whether the dat's history holds the iteration; none when it cannot be read.
std::optional<bool> RecordsIteration(DiskCon& controller, int32_t iteration)
{
    IterationSet history;
    if (!controller.GetIterations(history))
        return std::nullopt;
    const auto& numbers = history.Numbers();
    return std::find(numbers.begin(), numbers.end(), iteration) != numbers.end();
}

} // namespace

// The commit of one WriteHistory: purges, records and stored items, on a
// thread of its own, reported through the sink (on this thread). The
// manager outlives it; the response and the sink are held counted.
class ForwardPatchingCommitThread final : public CThread {
public:
    ForwardPatchingCommitThread(PatchtimeManager& manager, std::shared_ptr<const IterationResponse> response,
        IForwardIterationSink* sink)
        : CThread(32768), m_manager(manager), m_response(std::move(response)), m_sink(sink)
    {
        if (m_sink)
            m_sink->AddRef();
    }
    ~ForwardPatchingCommitThread() override
    {
        if (m_sink)
            m_sink->Release();
    }

    bool IsDone() const { return m_done.load(std::memory_order_acquire); }

    // True when the thread has ended within the wait.
    [[nodiscard]] bool WaitEnded(std::chrono::milliseconds limit) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (IsRunning()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    uint32_t Run() override;
    void OnStopRequested() override { }

private:
    void Step(uint32_t& done, uint32_t total)
    {
        ++done;
        m_sink->OnApplyForwardIterationStatus(done, total);
    }

    std::atomic<bool> m_done{false};
    PatchtimeManager& m_manager;
    std::shared_ptr<const IterationResponse> m_response;
    IForwardIterationSink* m_sink;
};

uint32_t ForwardPatchingCommitThread::Run()
{
    if (!m_sink) {
        m_done.store(true, std::memory_order_release);
        return 0;
    }
    const IterationResponse empty;
    const IterationResponse& response = m_response ? *m_response : empty;
    std::vector<StoredItem> stored;
    if (!m_manager.Store().ListItems(stored)) {
        m_done.store(true, std::memory_order_release);
        m_sink->OnApplyForwardIterationsDone(E_FAIL);
        return 0;
    }
    // Stored items with a value: grouped by dat, in order of appearance.
    // Each key is listed once, with the files it was found in: those are
    // the files that are loaded and deleted.
    std::vector<std::pair<int64_t, std::vector<const StoredItem*>>> groups;
    uint32_t storedCount = 0;
    for (const StoredItem& item : stored) {
        if (!m_manager.ValueTable().contains(item.key))
            continue;
        auto it = std::find_if(
            groups.begin(), groups.end(), [&](const auto& g) { return g.first == item.key.identity; });
        if (it == groups.end()) {
            groups.emplace_back(item.key.identity, std::vector<const StoredItem*>());
            it = std::prev(groups.end());
        }
        it->second.push_back(&item);
        ++storedCount;
    }
    // Iterations recorded without data, by dat.
    std::vector<std::pair<int64_t, std::vector<int32_t>>> records;
    const auto addRecord = [&records](const ItemKey& key) {
        auto it = std::find_if(
            records.begin(), records.end(), [&](const auto& r) { return r.first == key.identity; });
        if (it == records.end()) {
            records.emplace_back(key.identity, std::vector<int32_t>());
            it = std::prev(records.end());
        }
        it->second.push_back(key.iteration);
    };
    for (auto it = response.records.rbegin(); it != response.records.rend(); ++it)
        addRecord(*it);
    for (const auto& [key, value] : response.values) {
        if (value == 0 && std::none_of(stored.begin(), stored.end(), [&](const StoredItem& item) {
                return item.key == key;
            }))
            addRecord(key);
    }

    const uint32_t total = static_cast<uint32_t>(records.size() + response.dataIds.size()) + storedCount;
    if (total != 0)
        m_sink->OnApplyForwardIterationsBegin(total);
    uint32_t done = 0;
    HRESULT result = S_OK;

    // Purge phase: the old records of each data-carrying iteration's ids go
    // from a dat that does not hold the iteration yet. An iteration whose
    // item this run stores (a download, a stored item) loses them in the
    // commit that stores its new ones (ApplyItem), so an item that never
    // comes (a failed download, a refused item) leaves them in place; a
    // read-only manager purges nothing.
    const auto storedHere = [&](const ItemKey& key) {
        const auto& downloads = m_manager.Iterations();
        return std::find(downloads.begin(), downloads.end(), key) != downloads.end() ||
            std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
                return std::any_of(group.second.begin(), group.second.end(),
                    [&](const StoredItem* item) { return item->key == key; });
            });
    };
    for (const auto& [key, ids] : response.dataIds) {
        DiskCon* controller = m_manager.FindDat(static_cast<uint64_t>(key.identity));
        if (!controller || m_manager.IsReadOnly() || storedHere(key)) {
            // Nothing to purge here: the step is done.
            Step(done, total);
            continue;
        }
        // A purge that finds nothing (absent, newer) is done; one whose
        // lookup or write fails ends the phase as a failed flush does.
        bool purged = true;
        if (RecordsIteration(*controller, key.iteration) == false) {
            for (uint32_t id : ids) {
                if (!controller->PurgeData(id, key.iteration) && controller->GetLastError() != kDiskOk) {
                    purged = false;
                    break;
                }
            }
        }
        if (!purged || !controller->Flush(false)) {
            const int32_t error = controller->GetLastError();
            result = error < 0 ? static_cast<HRESULT>(error) : E_FAIL;
            break;
        }
        Step(done, total);
    }
    KVXFETTLE_MANAGER_FAILPOINT(ManagerFailpoint::AfterPurgePhase);

    // Record phase; its results replace the purge phase's.
    bool storePhase = true;
    for (const auto& [identity, iterations] : records) {
        if (IsStopRequested()) {
            storePhase = false;
            break;
        }
        result =
            m_manager.RecordIterations(static_cast<uint64_t>(identity), iterations, response.extraValues);
        if (FAILED(result)) {
            storePhase = false;
            break;
        }
        KVXFETTLE_MANAGER_FAILPOINT(ManagerFailpoint::AfterRecordIterations);
        Step(done, total);
    }

    if (storePhase && !FAILED(result)) {
        for (const auto& [identity, items] : groups) {
            bool stop = false;
            for (const StoredItem* item : items) {
                if (IsStopRequested()) {
                    stop = true;
                    break;
                }
                // A dat's iterations are applied in order only: an item
                // whose earlier iteration comes as a download of this run
                // waits for it (applied right after it, and its step done
                // here); any other earlier iteration not recorded refuses it
                // (WriteIteration), and the phase ends.
                DiskCon* controller = m_manager.FindDat(static_cast<uint64_t>(identity));
                std::optional<ItemKey> earlier;
                if (controller && !m_manager.InOrder(item->key, *controller, earlier) && earlier &&
                    m_manager.IsDownload(*earlier)) {
                    m_manager.Defer(*item);
                    Step(done, total);
                    continue;
                }
                result = m_manager.ApplyStoredIteration(*item, nullptr);
                if (SUCCEEDED(result))
                    KVXFETTLE_MANAGER_FAILPOINT(ManagerFailpoint::AfterApplyItem);
                // The item goes only once its iteration is durable.
                if (SUCCEEDED(result) && controller && !controller->Flush(true))
                    result = E_KVXFETTLE_SAVE_FAILED;
                if (FAILED(result)) {
                    stop = true;
                    break;
                }
                KVXFETTLE_MANAGER_FAILPOINT(ManagerFailpoint::AfterItemFlush);
                (void)m_manager.Store().DeleteItemFiles(*item);
                Step(done, total);
            }
            if (stop)
                break;
        }
    }

    if (!FAILED(result))
        result = done == total ? S_OK : E_ABORT;
    IForwardIterationSink* sink = m_sink;
    m_done.store(true, std::memory_order_release);
    sink->OnApplyForwardIterationsDone(result);
    return 0;
}

PatchtimeManager::PatchtimeManager() = default;

PatchtimeManager::~PatchtimeManager()
{
    PatchtimeManager::Shutdown();
}

bool PatchtimeManager::Answers(const IID& iid) const
{
    return iid == IID_PatchtimeManager1 || iid == IID_PatchtimeManager2 || iid == IID_PatchtimeManager3 ||
        iid == IID_IPatchtimeManager || iid == IID_CommonManager1 || iid == IID_CommonManager2 ||
        iid == IID_CommonManager3 || iid == IID_CommonManager4;
}

void PatchtimeManager::BeforeInit()
{
    m_deferred.clear();
    // An initialisation forgets the worker; one still running is ended
    // first, as nothing may free it while its thread runs.
    if (m_worker) {
        m_worker->SetStopRequested(true);
        (void)m_worker->Join();
        m_worker.reset();
    }
}

HRESULT PatchtimeManager::GuardWorker()
{
    if (!m_worker)
        return S_OK;
    if (!m_worker->IsDone())
        return E_PENDING;
    // Done, but its thread may still be on its way out: never free it then.
    if (!m_worker->WaitEnded(kDoneWorkerWait))
        return E_PENDING;
    (void)m_worker->Join();
    m_worker.reset();
    return S_OK;
}

HRESULT PatchtimeManager::Shutdown()
{
    if (m_worker) {
        if (!m_worker->IsDone())
            m_worker->SetStopRequested(true);
        (void)m_worker->Join();
        m_worker.reset();
    }
    return DatManager::Shutdown();
}

HRESULT PatchtimeManager::GetIterationCount(uint32_t* out)
{
    const HRESULT guard = GuardWorker();
    return FAILED(guard) ? guard : DatManager::GetIterationCount(out);
}

HRESULT PatchtimeManager::GetPatchByteCount(uint32_t* out)
{
    const HRESULT guard = GuardWorker();
    return FAILED(guard) ? guard : DatManager::GetPatchByteCount(out);
}

HRESULT PatchtimeManager::GetIterationName(uint32_t index, char* buffer, uint32_t capacity)
{
    const HRESULT guard = GuardWorker();
    return FAILED(guard) ? guard : DatManager::GetIterationName(index, buffer, capacity);
}

HRESULT PatchtimeManager::WriteHistory(IForwardIterationSink* sink, const char16_t* folder)
{
    // An earlier commit is collected first; while it runs nothing starts.
    const HRESULT guard = GuardWorker();
    return FAILED(guard) ? guard : DatManager::WriteHistory(sink, folder);
}

HRESULT PatchtimeManager::StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out)
{
    if (!data || !data->GetData())
        return E_POINTER;
    if (data->GetSize() == 0)
        return E_INVALIDARG;
    const HRESULT guard = GuardWorker();
    if (FAILED(guard))
        return guard;
    const ItemKey key = m_store.ParseItemName(name ? name : "");
    std::vector<uint8_t> bytes(data->GetData(), data->GetData() + data->GetSize());
    const HRESULT hr = WriteIteration(key, bytes, out);
    if (FAILED(hr))
        return hr;
    // The stored items that waited for this one follow it.
    return ApplyDeferred(key.identity);
}

HRESULT PatchtimeManager::ApplyDeferred(int64_t identity)
{
    for (auto it = m_deferred.begin(); it != m_deferred.end();) {
        if (it->key.identity != identity) {
            ++it;
            continue;
        }
        DiskCon* controller = FindDat(static_cast<uint64_t>(identity));
        std::optional<ItemKey> earlier;
        if (!controller || !InOrder(it->key, *controller, earlier))
            return S_OK; // an earlier iteration still to come: it waits on
        HRESULT hr = ApplyStoredIteration(*it, nullptr);
        if (SUCCEEDED(hr) && !controller->Flush(true))
            hr = E_KVXFETTLE_SAVE_FAILED;
        if (FAILED(hr))
            return hr;
        (void)m_store.DeleteItemFiles(*it); // a file left is applied already: the next run deletes it
        it = m_deferred.erase(it);
    }
    return S_OK;
}

bool PatchtimeManager::IsDownload(const ItemKey& key) const
{
    return std::find(m_iterations.begin(), m_iterations.end(), key) != m_iterations.end();
}

bool PatchtimeManager::InOrder(const ItemKey& key, DiskCon& controller, std::optional<ItemKey>& earlier)
{
    earlier.reset();
    std::set<ItemKey> applied;
    const auto take = [&](const ItemKey& other) {
        if (other.identity == key.identity && other.iteration < key.iteration)
            applied.insert(other);
    };
    for (const ItemKey& download : m_iterations)
        take(download);
    if (m_response) {
        for (const ItemKey& record : m_response->records)
            take(record);
    }
    std::vector<StoredItem> stored;
    if (!m_store.ListItems(stored))
        return false;
    for (const StoredItem& item : stored) {
        if (m_values.contains(item.key))
            take(item.key);
    }
    if (applied.empty())
        return true;
    IterationSet history;
    if (!controller.GetIterations(history))
        return false;
    const std::vector<int32_t>& numbers = history.Numbers();
    for (const ItemKey& other : applied) {
        if (std::find(numbers.begin(), numbers.end(), other.iteration) == numbers.end()) {
            earlier = other;
            return false;
        }
    }
    return true;
}

HRESULT PatchtimeManager::AddResponseEntry(const ItemKey& key, int64_t value)
{
    m_values.emplace(key, value);
    return S_OK;
}

HRESULT PatchtimeManager::CommitForwardPatchData(IForwardIterationSink* sink, const char16_t* folder)
{
    LogPrintf(kLogLevelInfo, kCommitChannel, "Comitting forward patch data");
    if (!sink)
        return E_POINTER;
    if (folder) {
        CoreWString bindat(folder);
        (void)m_store.Init(bindat);
    }
    std::unique_ptr<ForwardPatchingCommitThread> worker(
        new (std::nothrow) ForwardPatchingCommitThread(*this, m_response, sink));
    if (!worker)
        return E_OUTOFMEMORY;
    if (!worker->Start())
        return E_OUTOFMEMORY;
    m_worker = std::move(worker);
    return S_OK;
}

HRESULT PatchtimeManager::RecordIterations(
    uint64_t identity, const std::vector<int32_t>& iterations, const std::map<ItemKey, int64_t>& extra)
{
    DiskCon* controller = FindDat(identity);
    // A dat the set did not open (another process holds it locked) records
    // nothing: the commit fails rather than report the records as written.
    if (!controller)
        return iterations.empty() ? S_OK : E_KVXFETTLE_SAVE_FAILED;
    if (!iterations.empty()) {
        if (m_readOnly)
            return E_KVXFETTLE_SAVE_FAILED;
        HRESULT result = S_OK;
        for (auto it = iterations.rbegin(); it != iterations.rend(); ++it) {
            const auto value = extra.find({static_cast<int64_t>(identity), *it});
            if (value == extra.end()) {
                result = E_FAIL;
                continue;
            }
            const uint64_t stamp = static_cast<uint64_t>(value->second);
            if (!controller->AddIteration(*it, &stamp))
                result = E_FAIL;
        }
        if (FAILED(result))
            return result;
    }
    // Durable before any item of these iterations goes.
    if (!controller->Flush(true))
        return E_FAIL;
    for (auto it = iterations.rbegin(); it != iterations.rend(); ++it)
        (void)m_store.DeleteItem({static_cast<int64_t>(identity), *it});
    return S_OK;
}

HRESULT PatchtimeManager::ApplyStoredIteration(const StoredItem& item, uint32_t* out)
{
    // The files the listing found, not the path the key names now: an item
    // saved under the dat's number before the dat was registered is found
    // and applied too. The first complete one serves.
    std::vector<uint8_t> data;
    bool refused = false;
    const bool complete = std::any_of(item.paths.begin(), item.paths.end(), [&](const std::string& path) {
        bool unread = false;
        const bool loaded = m_store.LoadCompleteItem(path, data, &unread);
        refused = refused || unread;
        return loaded;
    });
    // A file whose read the disk refused may be whole: it stays, and the
    // commit fails (never taken for an interrupted or corrupt item).
    if (!complete && refused) {
        LogPrintf(kLogLevelFailure, kCommitChannel, "The stored item %s cannot be read; it is kept.",
            item.paths.front().c_str());
        return E_FAIL;
    }
    if (!complete) {
        // An interrupted save is never applied; it goes. When the dat holds
        // the iteration already (the server sent it again and it was
        // written), nothing is missing: the step is done. Otherwise the next
        // data check asks for the iteration again.
        (void)m_store.DeleteItemFiles(item);
        DiskCon* controller = FindDat(static_cast<uint64_t>(item.key.identity));
        return controller && RecordsIteration(*controller, item.key.iteration) == true
            ? S_OK
            : E_KVXFETTLE_CORRUPT_DATA;
    }
    const HRESULT hr = WriteIteration(item.key, data, out);
    if (hr == E_KVXFETTLE_CORRUPT_DATA)
        (void)m_store.DeleteItemFiles(item);
    return hr;
}

HRESULT PatchtimeManager::WriteIteration(const ItemKey& key, std::vector<uint8_t>& data, uint32_t* out)
{
    if (m_readOnly)
        return E_KVXFETTLE_SAVE_FAILED;
    const auto value = m_values.find(key);
    const int64_t itemValue = value == m_values.end() ? kNoItemValue : value->second;
    DiskCon* controller = FindDat(static_cast<uint64_t>(key.identity));
    if (!controller)
        return E_FAIL;
    std::optional<ItemKey> earlier;
    if (!InOrder(key, *controller, earlier)) {
        if (earlier)
            LogPrintf(kLogLevelFailure, kCommitChannel,
                "Iteration %lld-%d is not applied: iteration %d of its dat comes first and is not applied.",
                static_cast<long long>(key.identity), static_cast<int>(key.iteration),
                static_cast<int>(earlier->iteration));
        else
            LogPrintf(kLogLevelFailure, kCommitChannel,
                "Iteration %lld-%d is not applied: its dat's history or the stored items cannot be read.",
                static_cast<long long>(key.identity), static_cast<int>(key.iteration));
        return E_KVXFETTLE_SAVE_FAILED;
    }
    const std::set<uint32_t>* filter = nullptr;
    if (m_response) {
        const auto ids = m_response->dataIds.find(key);
        if (ids != m_response->dataIds.end())
            filter = &ids->second;
    }
    const HRESULT hr = ApplyItem(key, data, itemValue, *controller, out, filter);
    return hr == S_FALSE ? S_OK : hr;
}

HRESULT CreateDatManager(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    DatManager* manager = nullptr;
    if (iid == IID_ForwardPatchingManager1 || iid == IID_ForwardPatchingManager2 ||
        iid == IID_ForwardPatchingManager3 || iid == IID_IForwardPatchingManager)
        manager = new (std::nothrow) ForwardPatchingManager();
    else if (iid == IID_PatchtimeManager1 || iid == IID_PatchtimeManager2 || iid == IID_PatchtimeManager3 ||
        iid == IID_IPatchtimeManager)
        manager = new (std::nothrow) PatchtimeManager();
    else
        return E_NOINTERFACE;
    if (!manager)
        return E_OUTOFMEMORY;
    void* made = nullptr;
    const HRESULT hr = manager->QueryInterface(iid, &made);
    if (SUCCEEDED(hr))
        *out = made;
    manager->Release();
    return hr;
}

} // namespace kvxfettle

#pragma once
// The two dat managers the library hands out: ForwardPatchingManager keeps
// downloaded iterations in the lookaside store ("bindat") for a later run;
// PatchtimeManager writes each downloaded iteration into its dat at once and
// commits, on a worker thread, what the server's response asks for (purges,
// iterations recorded without data, items stored earlier).
//
// Both implement IForwardPatchingManager (its slot comments give the
// contracts). A manager is initialised once; the patch client calls Init,
// the list and the response on one thread and the iteration operations on
// another, never at the same time. The patch-time manager's worker guard is
// its only protection: while a commit runs, the queries that read the list
// or write data answer E_PENDING.
//
// The reference count starts at 1; Release at 0 destroys the manager, which
// first ends a running commit (stop requested, joined) and closes its dats.
#include "kvxfettle/CompoundDiskController.h"
#include "kvxfettle/DatNameMaps.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/IForwardPatchingManager.h"
#include "kvxfettle/IPatchtimeManager.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/LookasideStore.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvxfettle {

// The common manager ids: the forward-patching manager answers for the
// first two, the patch-time manager for all four; the factory for none.
inline constexpr IID IID_CommonManager1 = {
    0xE131D5D3, 0x955C, 0x4C7B, {0x8C, 0xD5, 0x55, 0x0C, 0xA2, 0xB6, 0x18, 0x76}};
inline constexpr IID IID_CommonManager2 = {
    0xD91F98FB, 0xF9F6, 0x4AAA, {0xB8, 0x74, 0x39, 0x81, 0x02, 0xD9, 0xA9, 0x43}};
inline constexpr IID IID_CommonManager3 = {
    0x070EA6D6, 0xD7B2, 0x48B5, {0xB0, 0xD5, 0x8D, 0xF0, 0x10, 0x55, 0xE3, 0xA7}};
inline constexpr IID IID_CommonManager4 = {
    0xAE48D500, 0xD14B, 0x4971, {0x88, 0x6E, 0x08, 0x68, 0xD8, 0x81, 0x68, 0x0C}};

// Makes the manager an id names (the four forward and four patch-time ids),
// with one reference, into *out: E_POINTER for a null out, E_NOINTERFACE
// for any other id, E_OUTOFMEMORY.
[[nodiscard]] HRESULT CreateDatManager(const IID& iid, void** out);

// Which dats of sub-kind 3 an initialisation keeps.
class DatFilter {
public:
    virtual ~DatFilter() = default;
    virtual bool Accepts(DiskCon& controller) const = 0;
};

// Accepts when the lower-cased file name contains the lower-cased text; a
// null or empty text accepts every dat.
class NameDatFilter final : public DatFilter {
public:
    explicit NameDatFilter(const char* text);
    bool Accepts(DiskCon& controller) const override;

private:
    std::string m_lowerText;
};

// Accepts when DatKindOf of the controller equals the value.
class KindDatFilter final : public DatFilter {
public:
    explicit KindDatFilter(uint32_t kind) : m_kind(kind) { }
    bool Accepts(DiskCon& controller) const override;

private:
    uint32_t m_kind;
};

// Datpack version 111 or more: (identity bits 8-15) << 24 | bits 0-7;
// otherwise byte 6 of the identity.
uint32_t DatKindOf(DiskCon& controller);

// The server's response as the managers use it (message 185): the byte
// count, the value of each download key, the sorted download and record
// lists, the item value of every extra key and the data ids of each key that
// carries data.
struct IterationResponse {
    uint32_t byteCount = 0;
    std::map<ItemKey, uint32_t> values;
    std::vector<ItemKey> downloads;
    std::vector<ItemKey> records;
    std::map<ItemKey, int64_t> extraValues;
    std::map<ItemKey, std::set<uint32_t>> dataIds;
};

// Registers the library's five result-code names (name only).
void RegisterKVXFettleResultCodes();

// The clock every controller a manager opens stamps its records with (the
// library installs one that follows its time source; null: the system's).
void SetManagerRecordClock(RecordClock clock);

class DatManager : public IPatchtimeManager {
public:
    DatManager(const DatManager&) = delete;
    DatManager& operator=(const DatManager&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT InitWithKind(const char16_t* folder, uint32_t kind, uint32_t flags) override;
    HRESULT Shutdown() override;
    HRESULT GetIterationList(IOEBuffer** out) override;
    HRESULT ApplyAndRecord(IOEBuffer* response, IForwardIterationSink* sink, const char16_t* folder) override;
    HRESULT GetIterationCount(uint32_t* out) override;
    HRESULT GetPatchByteCount(uint32_t* out) override;
    HRESULT GetIterationName(uint32_t index, char* buffer, uint32_t capacity) override;
    HRESULT InitWithName(const char16_t* folder, const char* filter, uint32_t flags) override;
    HRESULT LoadIterationResponse(IOEBuffer* response) override;
    HRESULT WriteHistory(IForwardIterationSink* sink, const char16_t* folder) override;
    uint32_t GetIterationValue(uint32_t index) override;
    HRESULT InitWithKindAndStamp(
        const char16_t* folder, uint32_t kind, uint32_t flags, const uint8_t* stamp16) override;
    HRESULT Init(const char16_t* folder, const char* filter, uint32_t flags, const uint8_t* stamp16) override;
    HRESULT InitInternal(
        const char16_t* folder, const DatFilter* filter, uint32_t flags, const uint8_t* stamp16) override;
    void Destroy(uint8_t freeMemory) override;

    // The dat's history into `out`, stamping or converting the dat when
    // `write` allows and it is writable; false when the dat cannot be
    // patched or a required write failed.
    [[nodiscard]] bool CheckDatHistory(DiskCon& controller, IterationSet& out, bool write);
    // The open controller of an identity, or null.
    DiskCon* FindDat(uint64_t identity) const;
    ForwardPatchingLookasideManager& Store() { return m_store; }
    const std::shared_ptr<const IterationResponse>& Response() const { return m_response; }
    bool IsReadOnly() const { return m_readOnly; }
    uint32_t KindValue() const { return m_kindValue; }
    bool HighDetail() const { return m_highDetail != 0; }
    const std::vector<ItemKey>& Iterations() const { return m_iterations; }
    const std::map<uint64_t, std::unique_ptr<CompoundDiskController>>& Dats() const { return m_dats; }
    void SetConversionTable(IterationConversionTable table) { m_conversion = std::move(table); }

protected:
    DatManager();
    virtual ~DatManager();

    // The interface ids this class answers for (besides IUnknown).
    virtual bool Answers(const IID& iid) const = 0;
    virtual HRESULT AddResponseEntry(const ItemKey& key, int64_t value) = 0;
    virtual HRESULT CommitForwardPatchData(IForwardIterationSink* sink, const char16_t* folder) = 0;
    // Extra flags of the state message (the patch-time manager's bit 0).
    virtual uint32_t StateFlags() const { return 0; }
    // Run first by the initialisations (the patch-time manager forgets its worker).
    virtual void BeforeInit() { }

    // The state message's fields: each open dat's history (possibly
    // converted), then the stored iterations by dat. False when a history
    // check or the store listing failed.
    [[nodiscard]] bool BuildIterationState(std::vector<std::pair<uint64_t, IterationSet>>& histories,
        std::vector<std::pair<uint64_t, IterationSet>>& stored);

    DatNameMaps m_names;
    ForwardPatchingLookasideManager m_store{m_names};
    CoreWString m_folder;
    std::map<uint64_t, std::unique_ptr<CompoundDiskController>> m_dats;
    uint32_t m_kindValue = 0;
    std::vector<ItemKey> m_iterations;
    std::shared_ptr<const IterationResponse> m_response;
    uint32_t m_byteCount = 0;
    bool m_readOnly = false;
    IterationConversionTable m_conversion;
    uint8_t m_highDetail = 0;
    GUID m_stamp{};

private:
    std::atomic<uint32_t> m_refCount{1};
};

class ForwardPatchingManager final : public DatManager {
public:
    ForwardPatchingManager() = default;
    HRESULT StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out) override;

protected:
    bool Answers(const IID& iid) const override;
    HRESULT AddResponseEntry(const ItemKey& key, int64_t value) override;
    HRESULT CommitForwardPatchData(IForwardIterationSink* sink, const char16_t* folder) override;
};

class ForwardPatchingCommitThread;

class PatchtimeManager final : public DatManager {
public:
    PatchtimeManager();
    HRESULT Shutdown() override;
    HRESULT GetIterationCount(uint32_t* out) override;
    HRESULT GetPatchByteCount(uint32_t* out) override;
    HRESULT GetIterationName(uint32_t index, char* buffer, uint32_t capacity) override;
    HRESULT StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out) override;
    HRESULT WriteHistory(IForwardIterationSink* sink, const char16_t* folder) override;

    // Records the iterations (last to first) with their item values in the
    // dat of `identity`, flushes it, then deletes their stored items.
    // E_KVXFETTLE_SAVE_FAILED when there are iterations and no open dat of
    // that identity (or the set is read-only).
    [[nodiscard]] HRESULT RecordIterations(
        uint64_t identity, const std::vector<int32_t>& iterations, const std::map<ItemKey, int64_t>& extra);
    // Applies a listed stored item from the first of its files that is
    // complete, then the caller deletes them all. An item with no complete
    // file, or one the reader refuses, is deleted: S_OK when its dat holds
    // the iteration already, else the failure.
    [[nodiscard]] HRESULT ApplyStoredIteration(const StoredItem& item, uint32_t* out);
    // Applies an item's bytes to its dat (filter: the response's ids), and
    // only in order: E_KVXFETTLE_SAVE_FAILED, nothing written, while an
    // earlier iteration of the dat that this run applies is not recorded
    // (InOrder). An applied record never ends at a version that the dat's
    // recorded history removes, as an earlier item applied after a later
    // one would leave it.
    [[nodiscard]] HRESULT WriteIteration(const ItemKey& key, std::vector<uint8_t>& data, uint32_t* out);
    // Whether `key` may be applied to its dat `controller` now: every
    // iteration of the dat below it that this run applies (a download or a
    // record of the response, a stored item with a value) is one the dat
    // records. False with `earlier` set to the first that is not; false
    // without it when the dat's history or the store cannot be read.
    [[nodiscard]] bool InOrder(const ItemKey& key, DiskCon& controller, std::optional<ItemKey>& earlier);
    // Whether `key` is a download of the loaded response.
    [[nodiscard]] bool IsDownload(const ItemKey& key) const;
    // A stored item the commit left for later: an earlier iteration of its
    // dat comes as a download of this run. It is applied right after the
    // download that lets it (StoreForwardIteration).
    void Defer(const StoredItem& item) { m_deferred.push_back(item); }
    const std::map<ItemKey, int64_t>& ValueTable() const { return m_values; }

protected:
    ~PatchtimeManager() override;
    bool Answers(const IID& iid) const override;
    HRESULT AddResponseEntry(const ItemKey& key, int64_t value) override;
    HRESULT CommitForwardPatchData(IForwardIterationSink* sink, const char16_t* folder) override;
    uint32_t StateFlags() const override { return 1; }
    void BeforeInit() override;

private:
    // E_PENDING while a worker runs; collects a done one (S_OK).
    [[nodiscard]] HRESULT GuardWorker();
    // Applies, in order, the deferred items of `identity` that are in order
    // now; each goes once its iteration is durable. The first failure.
    [[nodiscard]] HRESULT ApplyDeferred(int64_t identity);

    std::unique_ptr<ForwardPatchingCommitThread> m_worker;
    std::map<ItemKey, int64_t> m_values;
    std::vector<StoredItem> m_deferred; // in key order
};

} // namespace kvxfettle

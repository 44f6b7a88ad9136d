#include "kvxfettle/ForwardItem.h"

#include "FixedValues.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatKind.h"
#include "kvxfettle/DatLockGuard.h"
#include "kvxfettle/DataRequest.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/RecordEncoding.h"

#include "online/COEMessageFactoryRegistry.h"

#include "corelib/LittleEndian.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kvxfettle {

CountedPtr<CCipherContext> BuildItemKey(int64_t value)
{
    uint8_t valueBytes[8];
    StoreLE64(valueBytes, static_cast<uint64_t>(value));
    uint8_t key[24];
    for (int part = 0; part < 3; ++part) {
        for (int k = 0; k < 8; ++k)
            key[part * 8 + k] = valueBytes[fixed::kItemKeyArrangement[part][k] & 7];
    }
    CountedPtr<CCipherContext> context = newCipherContext();
    const bool keyed = context && context->SetKey(CBuffer(key, sizeof key), false);
    std::fill(std::begin(key), std::end(key), uint8_t{0});
    if (!keyed)
        return {};
    return context;
}

HRESULT LoadItemMessage(int64_t value, CountedPtr<ItemMessage>& out, std::vector<uint8_t>& data)
{
    out = nullptr;
    // Refused values are refused before anything is deciphered.
    if (IsRefusedItemValue(value) || data.size() > UINT32_MAX)
        return E_KVXFETTLE_CORRUPT_DATA;
    if (value != -1) {
        CountedPtr<CCipherContext> cipher = BuildItemKey(value);
        CBuffer bytes(data.data(), static_cast<uint32_t>(data.size()));
        if (!cipher || bytes.Size() != data.size() || !cipher->DecryptUnpad(bytes, nullptr))
            return E_KVXFETTLE_CORRUPT_DATA;
        data.assign(bytes.Data(), bytes.Data() + bytes.Size());
    }
    if (data.size() < 8)
        return E_KVXFETTLE_CORRUPT_DATA;
    const uint32_t length = LoadLE32(data.data() + 4); // the tag in front is ignored
    if (length > data.size() - 8)
        return E_KVXFETTLE_CORRUPT_DATA;

    RegisterItemMessages();
    CountedPtr<COEMessage> message;
    if (COEMessageFactoryRegistry::Instance().CreateFromArchive(kItemMessageType,
            CBuffer(data.data() + 8, length), COEMessageFactoryRegistry::kOptionDeserializeNow,
            message) != COEMessageFactoryRegistry::kCreated)
        return E_KVXFETTLE_CORRUPT_DATA;
    auto* item = dynamic_cast<ItemMessage*>(message.Get());
    if (!item)
        return E_KVXFETTLE_CORRUPT_DATA;
    out = CountedPtr<ItemMessage>(item);
    return S_OK;
}

namespace {

bool RecordsIteration(DiskCon& controller, int32_t iteration)
{
    IterationSet iterations;
    if (!controller.GetIterations(iterations))
        return false;
    const std::vector<int32_t>& numbers = iterations.Numbers();
    return std::find(numbers.begin(), numbers.end(), iteration) != numbers.end();
}

bool KeepsCompressed(const DiskCon& controller)
{
    const DatKindRow* row = DatKindAt(controller.KindIndex());
    return row && (row->flags & kDatKindFlagKeepCompressed) != 0;
}

} // namespace

HRESULT ApplyItem(const ItemKey& key, std::vector<uint8_t>& data, int64_t value, DiskCon& controller,
    uint32_t* handBack, const std::set<uint32_t>* filter)
{
    CountedPtr<ItemMessage> item;
    if (const HRESULT hr = LoadItemMessage(value, item, data); FAILED(hr))
        return hr;
    const int32_t iteration = key.iteration;
    if (RecordsIteration(controller, iteration)) {
        if (handBack)
            *handBack = item->handBack;
        return S_FALSE;
    }

    // The records the item writes: those the filter takes (the server's ids
    // of the iteration, when given), with their bytes taken from the message.
    struct Write {
        DirEntry entry;
        RecordBuffer buffer;
        uint32_t mode;
    };
    const bool keepCompressed = KeepsCompressed(controller);
    std::vector<Write> writes;
    std::set<uint32_t> written;
    for (const CountedPtr<ItemRecordMessage>& record : item->records) {
        if (filter && filter->count(record->dataId) == 0)
            continue;
        Write write;
        write.entry.dataId = record->dataId;
        write.entry.format = static_cast<uint16_t>(record->format);
        write.entry.iteration = iteration;
        write.buffer.format = record->format;
        write.buffer.bytes = std::move(record->bytes);
        write.mode = !record->compressed ? kSaveStore : keepCompressed ? kSaveCompressed : kSaveDecompress;
        written.insert(record->dataId);
        writes.push_back(std::move(write));
    }

    // What the archive would refuse whatever it holds (a format 0, a
    // payload that does not expand, a record no file can hold) refuses the
    // item before anything changes. A read-only archive changes nothing
    // either way; its steps fail below, as they always did.
    RecordBuffer expanded;
    if (!controller.IsReadOnly()) {
        for (const Write& write : writes) {
            if (controller.RefusesSaveOf(write.entry, write.buffer, DataRequest(write.mode)))
                return E_KVXFETTLE_SAVE_FAILED;
            // A record flagged compressed is stored as it came where the dat
            // keeps records compressed: it must expand to the length it
            // announces, or it is saved and every later read of it fails.
            if (write.mode == kSaveCompressed && !DecompressRecord(write.buffer, expanded))
                return E_KVXFETTLE_SAVE_FAILED;
        }
    }

    // From here on a failure drops every change not committed: the item's
    // purges and records go only in the commit that records its iteration.
    const auto failed = [&controller](HRESULT hr) {
        (void)
            controller.DiscardChanges(); // when it cannot reopen, the dat is closed: nothing more is written
        return hr;
    };

    // The old records of the iteration's ids (the server's, `filter`) and
    // the item's purges go in the commit that stores the new records, so an
    // item that never comes leaves them in place. An id the item writes is
    // not purged ahead of its record: the save replaces the old copy where
    // it lies, or moves it to a later file and purges the old one after, so
    // no commit of a file leaves the id without either copy.
    const auto purge = [&](uint32_t dataId) {
        if (written.count(dataId) != 0 || controller.PurgeData(dataId, iteration))
            return true;
        if (controller.GetLastError() != kDiskOk)
            return false;
        // Already gone, or newer than this iteration: nothing to remove. A
        // lookup that fails is neither.
        DirEntry entry;
        const RecordRead found = controller.LookUpEntry(dataId, entry);
        return found == RecordRead::kAbsent || (found == RecordRead::kRead && entry.iteration > iteration);
    };
    if (filter) {
        for (const uint32_t dataId : *filter) {
            if (!purge(dataId))
                return failed(E_KVXFETTLE_PURGE_FAILED);
        }
    }
    for (const ForwardDataId& listed : item->forward.purgeList) {
        if (!purge(listed.dataId))
            return failed(E_KVXFETTLE_PURGE_FAILED);
    }

    for (Write& write : writes) {
        // Expanded here, once (its check above expanded it too), and stored
        // as it is: what mode 4 stores.
        RecordBuffer* buffer = &write.buffer;
        uint32_t mode = write.mode;
        if (mode == kSaveDecompress) {
            if (!DecompressRecord(write.buffer, expanded))
                return failed(E_KVXFETTLE_SAVE_FAILED);
            expanded.firstWord = write.buffer.firstWord;
            expanded.format = write.buffer.format;
            buffer = &expanded;
            mode = kSaveStore;
        }
        DataRequest request(mode);
        bool saved = false;
        {
            DatLockGuard guard = controller.Lock(2);
            saved = controller.SaveData(write.entry, *buffer, request);
        }
        if (!saved)
            return failed(E_KVXFETTLE_SAVE_FAILED);
    }

    const uint64_t stamp = static_cast<uint64_t>(value);
    if (controller.IsReadOnly() || !controller.AddIteration(iteration, &stamp))
        return failed(E_KVXFETTLE_SAVE_FAILED);
    // Forced: an unforced flush commits a one-file archive only past the
    // journal's threshold, so the result would be durable for some shapes
    // of archive and not for others.
    if (!controller.Flush(true))
        return failed(E_KVXFETTLE_SAVE_FAILED);
    if (handBack)
        *handBack = item->handBack;
    return S_OK;
}

IterationConversionTable::IterationConversionTable()
{
    for (const fixed::ConversionRowText& text : fixed::kConversionRows) {
        IterationConversionRow row;
        row.identity = text.identity;
        // The texts are checked at build time by the tests; a row that does
        // not read is left out rather than converting with wrong stamps.
        if (ParseList(text.first, text.a, row.a) && ParseList(text.first, text.b, row.b))
            m_rows.push_back(std::move(row));
    }
}

bool IterationConversionTable::ParseList(
    int32_t first, std::span<const char* const> texts, std::vector<IterationStamp>& out)
{
    if (first < 1)
        return false;
    std::vector<IterationStamp> list;
    for (int32_t i = 1; i < first; ++i)
        list.push_back({i, 0, 0});
    int32_t iteration = first;
    for (const char* text : texts) {
        int one = 0;
        unsigned long long stamp = 0;
        if (!text || std::sscanf(text, "%d", &one) != 1 || one != 1 ||
            std::sscanf(text, "%d:0x%016llX", &one, &stamp) != 2)
            return false;
        list.push_back({iteration++, 0, static_cast<uint64_t>(stamp)});
    }
    out = std::move(list);
    return true;
}

[[nodiscard]] bool ConvertIterations(
    const IterationConversionTable& table, uint64_t identity, std::vector<IterationStamp>& list)
{
    for (const IterationConversionRow& row : table.Rows()) {
        if (row.identity != identity)
            continue;
        size_t m = 0;
        // Walk back from both ends; newer entries of the list are skipped
        // until the first match, after which the tail must match in a row.
        for (size_t i = row.a.size(), j = list.size(); i > 0 && j > 0; --j) {
            const IterationStamp& a = row.a[i - 1];
            const IterationStamp& e = list[j - 1];
            if (a.iteration == e.iteration && a.stamp == e.stamp) {
                ++m;
                --i;
            } else if (m > 0) {
                break;
            }
        }
        if (m == 0)
            continue;
        if (m <= list.size() && m <= row.b.size()) {
            for (size_t k = 0; k < m; ++k) {
                const IterationStamp& b = row.b[row.b.size() - m + k];
                if (list[k].iteration == b.iteration) {
                    list[k].word = b.word;
                    list[k].stamp = b.stamp;
                }
            }
        }
        return true;
    }
    return false;
}

} // namespace kvxfettle

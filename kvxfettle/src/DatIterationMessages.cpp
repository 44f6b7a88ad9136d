/*
 * Serializes dat iteration state into a two-layer archive and parses iteration responses from the
 * same layout. The outer `CBufferArchive` carries declared versions, a type word and the body as
 * one buffer, while the body is a versionless archive. Responses may arrive zlib-compressed behind
 * a 4-byte length and are decoded into downloads, records, per-key values and data ids.
 * `KVXFettleBuffer` wraps a `CBuffer` behind a reference-counted `IOEBuffer` interface.
 */
#include "kvxfettle/DatIterationMessages.h"

#include "kvxfettle/ReservedRecords.h"

#include "online/VersionlessArchive.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CBufferArchive.h"
#include "corelib/CoreString.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kvxfettle {

namespace {

// An entry of a set map or a dat list is at least an identity and a count.
constexpr uint32_t kMinEntryBytes = 8 + 4;

// One routine serves both directions. When writing it stores `value` and when reading it fills it,
// and it fails when `Consume` yields no byte.
[[nodiscard]] bool ArchiveByte(uint8_t& value, CArchive& archive)
{
    uint8_t* at = archive.Consume(1);
    if (!at)
        return false;
    if (archive.IsWriting())
        *at = value;
    else
        value = *at;
    return true;
}

// u32 count of {u64 identity, IterationSet} (the state's two lists).
[[nodiscard]] bool WriteDatList(std::vector<std::pair<uint64_t, IterationSet>>& list, CArchive& archive)
{
    // The count is written as 32 bits, and each identity is followed by its set's own
    // serialization.
    uint32_t count = static_cast<uint32_t>(list.size());
    ArchiveU32(count, archive);
    for (auto& [identity, set] : list) {
        ArchiveU64(identity, archive);
        if (archive.HasError() || !set.Serialize(archive))
            return false;
    }
    return !archive.HasError();
}

// One set map: prime index, packed count, {identity, IterationSet}.
[[nodiscard]] bool ReadSetMap(CArchive& archive, std::vector<std::pair<uint64_t, IterationSet>>& out)
{
    uint8_t index = 0;
    if (!ArchiveByte(index, archive))
        return false;
    // An index above `kMaxSetMapPrimeIndex` marks the map as malformed.
    if (index > kMaxSetMapPrimeIndex) {
        archive.SetError(E_FAIL);
        return false;
    }
    uint32_t count = 0;
    ArchivePackedU32(count, archive);
    if (archive.HasError())
        return false;
    // A count is checked against the bytes left before `reserve`, since each entry needs at least
    // 12 bytes. A count of 1000 needs 12000 remaining, so a corrupt count cannot force a huge
    // allocation.
    if (uint64_t{count} * kMinEntryBytes > archive.Remaining()) {
        archive.SetError(E_FAIL);
        return false;
    }
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t identity = 0;
        ArchiveU64(identity, archive);
        IterationSet set;
        if (archive.HasError() || !set.Serialize(archive))
            return false;
        out.emplace_back(identity, std::move(set));
    }
    return true;
}

[[nodiscard]] bool ReadResponseBody(CArchive& archive, IterationResponse& out)
{
    uint8_t flagsByte = 0;
    if (!ArchiveByte(flagsByte, archive))
        return false;
    uint32_t valueCount = 0;
    ArchiveU32(valueCount, archive);
    // Each value is 4 bytes, so the count is bounded by what remains, as with the set maps.
    if (archive.HasError() || uint64_t{valueCount} * 4 > archive.Remaining())
        return false;
    std::vector<uint32_t> values(valueCount);
    for (uint32_t& value : values)
        ArchiveU32(value, archive);
    std::vector<std::pair<uint64_t, IterationSet>> downloadSets;
    std::vector<std::pair<uint64_t, IterationSet>> extraSets;
    if (archive.HasError() || !ReadSetMap(archive, downloadSets) || !ReadSetMap(archive, extraSets))
        return false;
    uint32_t extraCount = 0;
    ArchiveU32(extraCount, archive);
    if (archive.HasError() || uint64_t{extraCount} * 8 > archive.Remaining())
        return false;
    std::vector<int64_t> extraValues(extraCount);
    for (int64_t& value : extraValues)
        ArchiveU64(value, archive);
    if (archive.HasError())
        return false;

    // Every number in every extra set becomes one key. The keys are sorted so the i-th key pairs
    // with the i-th extra value, and the two counts must match.
    std::vector<ItemKey> extraKeys;
    for (const auto& [identity, set] : extraSets) {
        for (int32_t number : set.Numbers())
            extraKeys.push_back({static_cast<int64_t>(identity), number});
    }
    std::sort(extraKeys.begin(), extraKeys.end());
    if (extraKeys.size() != extraValues.size())
        return false;
    for (const auto& [identity, set] : downloadSets) {
        for (int32_t number : set.Numbers())
            out.downloads.push_back({static_cast<int64_t>(identity), number});
    }
    // After each extra key comes an id count. Zero makes the key a record, while any other count
    // stores its ids and also adds the key to the downloads.
    for (size_t i = 0; i < extraKeys.size(); ++i) {
        out.extraValues.emplace(extraKeys[i], extraValues[i]);
        uint32_t idCount = 0;
        ArchiveU32(idCount, archive);
        if (archive.HasError() || uint64_t{idCount} * 4 > archive.Remaining())
            return false;
        if (idCount == 0) {
            out.records.push_back(extraKeys[i]);
            continue;
        }
        std::set<uint32_t>& ids = out.dataIds[extraKeys[i]];
        for (uint32_t k = 0; k < idCount; ++k) {
            uint32_t id = 0;
            ArchiveU32(id, archive);
            ids.insert(id);
        }
        out.downloads.push_back(extraKeys[i]);
    }
    if (archive.HasError())
        return false;
    // Downloads are sorted before pairing with `values` in order. Values [10, 20] with sorted
    // downloads (1,2) and (3,1) give `byteCount` 30.
    std::sort(out.records.begin(), out.records.end());
    std::sort(out.downloads.begin(), out.downloads.end());
    if (values.size() != out.downloads.size())
        return false;
    uint32_t byteCount = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        out.values.emplace(out.downloads[i], values[i]);
        byteCount += values[i];
    }
    out.byteCount = byteCount;
    return true;
}

} // namespace

[[nodiscard]] bool WriteIterationState(DatIterationState& state, CBuffer& out)
{
    CBuffer body;
    const HRESULT bodyResult = SaveVersionless(body, [&state](CArchive& archive) {
        // The body is tagged with iteration version 2. Its flags byte and the following word are
        // always written as zero.
        if (!archive.SetVersion(kTagIter, 2)) {
            archive.SetError(E_FAIL);
            return;
        }
        uint8_t flagsByte = 0;
        uint32_t unused = 0;
        if (!ArchiveByte(flagsByte, archive))
            return;
        ArchiveU32(state.kindValue, archive);
        ArchiveU32(unused, archive);
        if (!WriteDatList(state.histories, archive) || !WriteDatList(state.stored, archive))
            return;
        ArchiveU32(state.flags, archive);
    });
    if (FAILED(bodyResult))
        return false;
    // The product version is hashed once and reused on every later call.
    static const uint32_t kProductVersion = hashString("nimra");
    CBufferArchive archive;
    // Out of memory only; without its versions the state would read as another format.
    if (!archive.DeclaredVersions().Add(kTagKVXV, 5) ||
        !archive.DeclaredVersions().Add(kTagKVXP, kProductVersion))
        return false;
    if (!archive.BeginWrite())
        return false;
    // The outer layer holds a type word, then the whole body as one buffer.
    uint32_t type = kIterationStateType;
    ArchiveU32(type, archive);
    ArchiveBuffer(body, archive);
    if (!archive.Finish() || archive.HasError())
        return false;
    out = archive.GetWritten();
    return true;
}

[[nodiscard]] bool ReadIterationResponse(std::span<const uint8_t> bytes, IterationResponse& out)
{
    // At least the 4-byte length prefix is needed, and the size must fit the 32-bit `CBuffer`
    // length.
    if (bytes.size() < 4 || bytes.size() > UINT32_MAX)
        return false;
    CBuffer data(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t length = 0;
    std::memcpy(&length, bytes.data(), 4);
    // Inflation is tried only for a positive length within `kMaxResponseLength` and below ten
    // times the input size. For 100 input bytes, lengths up to 999 qualify. If `uncompress` fails,
    // `data` stays the raw bytes and is parsed as uncompressed.
    if (uint64_t{bytes.size()} * 10 > length && length <= kMaxResponseLength && length > 0) {
        std::vector<uint8_t> inflated;
        try {
            inflated.resize(length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        uLongf produced = length;
        if (uncompress(inflated.data(), &produced, bytes.data() + 4, static_cast<uLong>(bytes.size() - 4)) ==
            Z_OK)
            data = CBuffer(inflated.data(), static_cast<uint32_t>(produced));
    }

    CBufferArchive archive;
    if (!archive.BeginRead(data))
        return false;
    // The outer archive's iteration version is passed into the inner archive when it is nonzero.
    const uint32_t iterVersion = archive.GetVersion(kTagIter);
    uint32_t type = 0;
    ArchiveU32(type, archive);
    if (archive.HasError() || type != kIterationResponseType)
        return false;
    CBuffer body;
    ArchiveBuffer(body, archive);
    if (!archive.Finish() || archive.HasError())
        return false;

    IterationResponse parsed;
    const HRESULT hr = LoadVersionless(body, [&](CArchive& inner) {
        if (iterVersion != 0 && !inner.SetVersion(kTagIter, iterVersion)) {
            inner.SetError(E_FAIL);
            return;
        }
        // A body rejected by a count or pairing check leaves no archive error, so one is set here
        // to make `LoadVersionless` report failure.
        if (!ReadResponseBody(inner, parsed) && !inner.HasError())
            inner.SetError(E_FAIL);
    });
    if (FAILED(hr))
        return false;
    // `out` is replaced only after a complete parse, so a failure leaves it as it was.
    out = std::move(parsed);
    return true;
}

KVXFettleBuffer* KVXFettleBuffer::Create(const CBuffer& bytes)
{
    // With `nothrow`, allocation failure returns null rather than throwing.
    return new (std::nothrow) KVXFettleBuffer(bytes);
}

HRESULT KVXFettleBuffer::QueryInterface(const IID& iid, void** out)
{
    // The interface is checked before the pointer, so an unknown IID with a null `out` gives
    // `E_NOINTERFACE`.
    if (!(iid == IID_IUnknown) && !(iid == IID_IOEBuffer))
        return E_NOINTERFACE;
    if (!out)
        return E_POINTER;
    *out = static_cast<IOEBuffer*>(this);
    AddRef();
    return S_OK;
}

uint32_t KVXFettleBuffer::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t KVXFettleBuffer::Release()
{
    // The acquire-release decrement makes other threads' earlier writes visible before the last
    // release deletes the object.
    const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return count;
}

uint32_t KVXFettleBuffer::GetSize()
{
    return m_bytes.Size();
}

const uint8_t* KVXFettleBuffer::GetData()
{
    return m_bytes.Data();
}

HRESULT KVXFettleBuffer::CopyTo(void* dest, uint32_t* size, uint32_t capacity)
{
    // The capacity is a signed count: a negative one copies nothing.
    const int32_t signedCapacity = static_cast<int32_t>(capacity);
    const uint32_t total = m_bytes.Size();
    // A capacity of 0x80000000 or more reads as negative, so nothing is copied. A null `dest` is
    // rejected only when bytes would actually be copied.
    const uint32_t n = signedCapacity <= 0 ? 0 : std::min(total, static_cast<uint32_t>(signedCapacity));
    if (n != 0) {
        if (!dest)
            return E_POINTER;
        std::memcpy(dest, m_bytes.Data(), n);
    }
    // The full size is always reported, so a caller given `E_FAIL` for a short copy learns the
    // capacity it needs.
    if (size)
        *size = total;
    return n == total ? S_OK : E_FAIL;
}

} // namespace kvxfettle

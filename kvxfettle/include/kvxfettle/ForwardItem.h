#pragma once
// Forward-patch items: the data of one future iteration of one dat, kept in
// the lookaside store until it is applied.
//
// Item value V (one per item key; kNoItemValue when none was recorded):
//   0 and -10 ... -2  refused (E_KVXFETTLE_CORRUPT_DATA) before anything is
//                     deciphered
//   -1                the data is plain
//   any other         the data is enciphered: 3DES in counter mode from
//                     counter 0 under BuildItemKey(V), padded as
//                     CCipherContext pads
// Item data once deciphered: u32 tag (181 when written, ignored), u32 N, N
// bytes of one message of type 4 (ItemMessages.h).
//
// Items carry no digest and the cipher no MAC: an altered item is refused
// only when it does not parse. Items are as trustworthy as the transport
// that brought them.

#include "kvxfettle/DiskCon.h"
#include "kvxfettle/ItemMessages.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/LookasideStore.h"

#include "corelib/CountedPtr.h"
#include "online/CCipherContext.h"

#include <platform/Types.h>

#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace kvxfettle {

// True for the values that refuse an item: 0 and -10 ... -2.
constexpr bool IsRefusedItemValue(int64_t value)
{
    return value == 0 || (value >= -10 && value <= -2);
}

// A new "3des" context keyed with the item key of `value`: part p (8 bytes
// each, three parts) takes byte fixed::kItemKeyArrangement[p][k] of the
// value's little-endian bytes as its byte k. Empty when no context can be
// made. The key exists only inside the context.
[[nodiscard]] CountedPtr<CCipherContext> BuildItemKey(int64_t value);

// Deciphers `data` in place when `value` asks for it and reads the item
// message: S_OK with `out` set, or E_KVXFETTLE_CORRUPT_DATA (a refused value,
// a failed decryption, an unreadable container or message).
[[nodiscard]] HRESULT LoadItemMessage(
    int64_t value, CountedPtr<ItemMessage>& out, std::vector<uint8_t>& data);

// Applies the item of `key` to its dat: S_FALSE when the dat records the
// iteration already (nothing changes); otherwise purges the old records of
// the ids in `filter` (the server's ids of the iteration, when given) and
// the purge list at the iteration, writes the records (only those in
// `filter` when one is given), records the iteration with `value` as its
// stamp and flushes forced, so that the old records go in the commit that
// stores the new ones, and on S_OK the records and the iteration are durable,
// whatever the archive's shape (one file, several, an overlay, or a plain
// controller). An id the item writes is not purged ahead of its record: the
// save replaces it (DiskCon::SaveData), so a commit cut between two files
// leaves the old copy or the new one, never neither.
// E_KVXFETTLE_CORRUPT_DATA, E_KVXFETTLE_PURGE_FAILED or
// E_KVXFETTLE_SAVE_FAILED on failure, and the archive is as the last commit
// left it: a record the archive refuses whatever it holds (its format, a
// payload that does not expand, its size) refuses the item before anything
// changes; a step that fails later drops every change not committed
// (DiskCon::DiscardChanges, which also drops what the opening left pending
// before the item). The iteration is then not recorded, so the item is
// applied again later. On S_OK and S_FALSE `handBack` (when given) gets the
// message's hand-back value. `data` is deciphered in place.
[[nodiscard]] HRESULT ApplyItem(const ItemKey& key, std::vector<uint8_t>& data, int64_t value,
    DiskCon& controller, uint32_t* handBack, const std::set<uint32_t>* filter);

// Rows that translate the iteration stamps of some dats: when a dat's list
// ends (possibly followed by newer entries) with the tail of list A, the
// matching entries take the stamps of list B.
struct IterationConversionRow {
    uint64_t identity = 0;
    std::vector<IterationStamp> a;
    std::vector<IterationStamp> b;
};

class IterationConversionTable {
public:
    // The built-in rows (fixed::kConversionRows).
    IterationConversionTable();
    // Given rows (tests).
    explicit IterationConversionTable(std::vector<IterationConversionRow> rows) : m_rows(std::move(rows)) { }

    const std::vector<IterationConversionRow>& Rows() const { return m_rows; }

    // A list of iterations 1 ... first - 1 with stamp 0, then first ...
    // first + n - 1 with the stamps of the n "1:0x%016llX" texts. False (and
    // `out` unchanged) when a text does not read as that form.
    [[nodiscard]] static bool ParseList(
        int32_t first, std::span<const char* const> texts, std::vector<IterationStamp>& out);

private:
    std::vector<IterationConversionRow> m_rows;
};

// Converts `list` with the first row for `identity` whose list A matches the
// list's tail; true when a row was used.
[[nodiscard]] bool ConvertIterations(
    const IterationConversionTable& table, uint64_t identity, std::vector<IterationStamp>& list);

} // namespace kvxfettle

#pragma once
// The lookaside store: downloaded iteration data kept as loose files in the
// installation's "bindat" folder until the patch-time side writes it into
// its dat and deletes it. One file per item key {dat identity, iteration}.
//
// File name: "<dat name>-<iteration>.bin" when the identity is registered in
// the name maps, else "<identity as signed decimal>-<iteration>.bin". Names
// are always rebuilt from a parsed key, never taken from a caller's text,
// so no name can point outside the folder.
//
// File (little-endian):
//   u32 version  20040913 (0x0131CCD1)
//   i64 state    0 while being written, -2 once complete
//   u32 N        data length
//   N bytes      the data as received
// Versions 0 and 20030819 are known as well: 0 has no header at all (also
// every file whose name does not end in ".bin"), its state counts as
// complete and all its bytes are data; 20030819 is listed but not loadable.
// Any other version is refused. A save always writes version 20040913, also
// over an older file, and makes the data durable before it marks the file
// complete, so "complete" means "durable"; a shorter item saved over a
// longer one leaves the old tail behind its N bytes, which readers ignore.
//
// No lock of its own: callers serialise their use. Failures are reported as
// false; the store logs nothing.

#include "kvxfettle/DatNameMaps.h"

#include "corelib/CVersionTable.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvxfettle {

// One stored iteration of one dat.
struct ItemKey {
    int64_t identity = 0;
    int32_t iteration = 0;

    // Valid for storing: the identity read unsigned is at least
    // 0x0100000000000000 and the iteration is not 0.
    bool IsValid() const
    {
        return static_cast<uint64_t>(identity) >= 0x0100000000000000ull && iteration != 0;
    }

    friend bool operator==(const ItemKey&, const ItemKey&) = default;
    friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
};

// One stored item as the folder holds it: its key and every file whose name
// parses to that key (the file of ItemPath first, when there is one). A key
// may be stored under the dat's name and under its number (a save made while
// the dat was not registered), or under a name spelt another way.
struct StoredItem {
    ItemKey key;
    std::vector<std::string> paths;
};

inline constexpr uint32_t kLookasideVersion = 20040913; // 0x0131CCD1
inline constexpr uint32_t kLookasideOldVersion = 20030819;
inline constexpr int64_t kItemStateWriting = 0;
inline constexpr int64_t kItemStateComplete = -2;
// The item value of a key without a recorded one.
inline constexpr int64_t kNoItemValue = -2;

// The archive versions of 'LkVr', 'Core' and 'CDVr' for a file version:
// 0 -> (0, 0, 0), 20030819 -> (20030819, 1, 1), 20040913 -> (20040913, 2, 2).
// Another version: false and an empty table.
[[nodiscard]] bool LookasideVersionTable(uint32_t fileVersion, CVersionTable& table);

class ForwardPatchingLookasideManager {
public:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    // An item file opened for update, positioned just behind its version.
    struct OpenItem {
        File file;
        uint32_t version = 0;
        CVersionTable table;

        explicit operator bool() const { return file != nullptr; }
    };

    // `maps` must outlive the store (the manager owns both).
    explicit ForwardPatchingLookasideManager(const DatNameMaps& maps) : m_maps(maps) { }

    // Uses `folder` and creates it with its missing parents; always true.
    [[nodiscard]] bool Init(const CoreWString& folder);
    const std::string& Folder() const { return m_folder; }

    std::string ItemName(const ItemKey& key) const;
    std::string ItemPath(const ItemKey& key) const;
    // "%lld-%d" from the start; then, when the text holds '-', the text
    // before the last '-' looked up as a registered dat name (with atoi of
    // the rest as the iteration). All zero when neither gives a key.
    ItemKey ParseItemName(std::string_view name) const;

    // Opens the item file "r+b" and reads its version; none when the file
    // is missing, short or of an unknown version.
    [[nodiscard]] OpenItem OpenItemForUpdate(const ItemKey& key) const;
    // OpenItemForUpdate, else creates (truncates) the file and writes the
    // current version. None for an invalid key.
    [[nodiscard]] OpenItem OpenOrCreateItem(const ItemKey& key) const;
    // Writes the item (see above); false for an invalid key, data of 4 GiB
    // or more, or any failed write or sync.
    [[nodiscard]] bool SaveItem(const ItemKey& key, std::span<const uint8_t> data) const;
    // Reads an item file by path: its state and data when asked for. False
    // when it cannot be read (also version 20030819 and unknown versions);
    // `refused` (when given) is then true when the disk refused a read or
    // cut it short (the file may be whole), false when the file holds no
    // item this reads (a name gone, too short, an unknown version): only
    // that is a file to give up.
    [[nodiscard]] bool LoadItem(
        const std::string& path, int64_t* state, std::vector<uint8_t>* data, bool* refused = nullptr) const;
    // LoadItem that also refuses an item whose state is not complete (an
    // interrupted save): true only for complete items.
    [[nodiscard]] bool LoadCompleteItem(
        const std::string& path, std::vector<uint8_t>& data, bool* refused = nullptr) const;
    // Removes the item file under the dat's name and under the key's
    // number; true when one was removed.
    [[nodiscard]] bool DeleteItem(const ItemKey& key) const;
    // Removes every file of a listed item; true when none is left.
    [[nodiscard]] bool DeleteItemFiles(const StoredItem& item) const;
    // Appends one entry for each key that the name of a "*.bin" file parses
    // to (a valid key), with all of its files, in key order (by dat, then by
    // iteration: the order in which they may be applied). A folder that is
    // not there holds none; false when the folder cannot be listed (a
    // listing cut short is not one that found no more).
    [[nodiscard]] bool ListItems(std::vector<StoredItem>& out) const;

    // The value recorded for a key (kNoItemValue when none).
    [[nodiscard]] bool PutItemValue(const ItemKey& key, int64_t value);
    int64_t ItemValue(const ItemKey& key) const;

private:
    const DatNameMaps& m_maps;
    std::string m_folder;
    std::map<ItemKey, int64_t> m_values;
};

} // namespace kvxfettle

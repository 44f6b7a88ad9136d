/*
 * Keeps one file per dat iteration in a folder, named after the registered dat name or its number
 * plus "-<iteration>.bin", each starting with a little-endian version word; the current version
 * adds an 8-byte state and a 4-byte length before the data. SaveItem writes everything under the
 * "writing" state, forces it to disk, then reopens the file to set "complete", so LoadCompleteItem
 * refuses a file cut short by a crash. ListItems turns the folder into keys through ParseItemName,
 * merges a dat's name-based and number-based files and sorts them by key. Init sets the folder all
 * paths are built from, and m_values holds per-key values in memory only.
 */
#include "kvxfettle/LookasideStore.h"

#include "LookasideFailpoint.h"

#include "kvxfettle/DatFolders.h"

#include "corelib/LittleEndian.h"
#include "corelib/PathFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvxfettle {

namespace {

// The first character lands in the top byte, so the tag reads in text order when the word is
// viewed big-endian.
constexpr uint32_t TagOf(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
        uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kTagLookaside = TagOf("LkVr");
constexpr uint32_t kTagCore = TagOf("Core");
constexpr uint32_t kTagDirectory = TagOf("CDVr");

bool EndsWithBin(std::string_view name)
{
    // The comparison ignores case, so ".BIN" also matches.
    return name.size() >= 4 && ::strncasecmp(name.data() + name.size() - 4, ".bin", 4) == 0;
}

[[nodiscard]] bool WriteAll(std::FILE* file, const void* bytes, size_t count)
{
    // A zero count succeeds without a call, so an empty span's data pointer never reaches fwrite
    // or fread.
    return count == 0 || std::fwrite(bytes, 1, count, file) == count;
}

[[nodiscard]] bool ReadAll(std::FILE* file, void* bytes, size_t count)
{
    return count == 0 || std::fread(bytes, 1, count, file) == count;
}

// Pushes what was written to the disk: the file's contents must survive a
// crash before the state may say "complete".
[[nodiscard]] bool SyncFile(std::FILE* file)
{
    // fflush only moves stdio's buffer into the kernel; fdatasync then forces those bytes onto the
    // disk, so both are needed.
    return std::fflush(file) == 0 && ::fdatasync(::fileno(file)) == 0;
}

[[nodiscard]] bool WriteState(std::FILE* file, int64_t state)
{
    uint8_t bytes[8];
    // The state is written at the file's current position: SaveItem places it right after the
    // 4-byte version word that OpenItemForUpdate has just read.
    StoreLE64(bytes, static_cast<uint64_t>(state));
    return WriteAll(file, bytes, sizeof bytes);
}

} // namespace

[[nodiscard]] bool LookasideVersionTable(uint32_t fileVersion, CVersionTable& table)
{
    table.Clear();
    uint32_t lookaside = 0;
    uint32_t core = 0;
    // Version 0 stands for a file without a header, and LoadItem uses it for paths that do not end
    // in ".bin"; any unlisted version returns false.
    switch (fileVersion) {
    case 0: break;
    case kLookasideOldVersion:
        lookaside = kLookasideOldVersion;
        core = 1;
        break;
    case kLookasideVersion:
        lookaside = kLookasideVersion;
        core = 2;
        break;
    default: return false;
    }
    // The directory tag takes the same number as the core tag.
    return table.Add(kTagLookaside, lookaside) && table.Add(kTagCore, core) && table.Add(kTagDirectory, core);
}

bool ForwardPatchingLookasideManager::Init(const CoreWString& folder)
{
    m_folder = CoreString::FromWide(folder.Data()).Data();
    // A folder that cannot be made shows up as failed saves later.
    (void)CreateDirectoryTreeW(folder);
    return true;
}

namespace {

// The item name of a dat that is not registered: "<identity>-<iteration>".
std::string NumberName(const ItemKey& key)
{
    char number[64];
    std::snprintf(number, sizeof number, "%" PRId64 "-%d", key.identity, key.iteration);
    return number;
}

} // namespace

std::string ForwardPatchingLookasideManager::ItemName(const ItemKey& key) const
{
    // For a registered dat named "foo", iteration 7 gives "foo-7".
    const auto name = m_maps.nameOfIdentity.find(static_cast<uint64_t>(key.identity));
    if (name != m_maps.nameOfIdentity.end()) {
        char number[64];
        std::snprintf(number, sizeof number, "-%d", key.iteration);
        return name->second + number;
    }
    // For an unregistered dat, identity 12 and iteration 3 give "12-3".
    return NumberName(key);
}

std::string ForwardPatchingLookasideManager::ItemPath(const ItemKey& key) const
{
    return m_folder + "/" + ItemName(key) + ".bin";
}

ItemKey ForwardPatchingLookasideManager::ParseItemName(std::string_view name) const
{
    const std::string text(name);
    ItemKey key;
    long long identity = 0;
    int iteration = 0;
    // The numeric form is tried first; if neither form matches, the default key is returned and
    // callers reject it through IsValid.
    if (std::sscanf(text.c_str(), "%lld-%d", &identity, &iteration) == 2)
        key = {static_cast<int64_t>(identity), static_cast<int32_t>(iteration)};
    // When the text before the last dash is a registered name, it overrides the numeric parse, so
    // "foo-7" becomes foo's identity with iteration 7.
    if (const size_t dash = text.rfind('-'); dash != std::string::npos) {
        const auto found = m_maps.identityOfName.find(text.substr(0, dash));
        if (found != m_maps.identityOfName.end())
            key = {static_cast<int64_t>(found->second),
                static_cast<int32_t>(std::atoi(text.c_str() + dash + 1))};
    }
    return key;
}

ForwardPatchingLookasideManager::OpenItem ForwardPatchingLookasideManager::OpenItemForUpdate(
    const ItemKey& key) const
{
    OpenItem item;
    // "r+b" opens only an existing file; a missing file, a short read or an unknown version leaves
    // the item without a file.
    File file(std::fopen(ItemPath(key).c_str(), "r+b"));
    if (!file)
        return item;
    uint8_t version[4];
    if (!ReadAll(file.get(), version, sizeof version))
        return item;
    item.version = LoadLE32(version);
    if (!LookasideVersionTable(item.version, item.table))
        return item;
    item.file = std::move(file);
    return item;
}

ForwardPatchingLookasideManager::OpenItem ForwardPatchingLookasideManager::OpenOrCreateItem(
    const ItemKey& key) const
{
    if (!key.IsValid())
        return {};
    if (OpenItem item = OpenItemForUpdate(key))
        return item;
    OpenItem item;
    // Reached also when the file exists but its version is unknown: "w+b" truncates it and starts
    // a fresh current-version file.
    File file(std::fopen(ItemPath(key).c_str(), "w+b"));
    if (!file)
        return item;
    uint8_t version[4];
    StoreLE32(version, kLookasideVersion);
    if (!WriteAll(file.get(), version, sizeof version) ||
        !LookasideVersionTable(kLookasideVersion, item.table))
        return item;
    item.version = kLookasideVersion;
    item.file = std::move(file);
    return item;
}

bool ForwardPatchingLookasideManager::SaveItem(const ItemKey& key, std::span<const uint8_t> data) const
{
    // The length must fit the 4-byte length field.
    if (!key.IsValid() || data.size() > UINT32_MAX)
        return false;
    OpenItem item = OpenOrCreateItem(key);
    if (!item)
        return false;
    // The version is written again, so an older file saved over becomes a
    // current one instead of staying unloadable.
    uint8_t head[16];
    // Header layout: version at offset 0, state at 4 to 11, length at 12 to 15, data from 16.
    StoreLE32(head, kLookasideVersion);
    StoreLE64(head + 4, static_cast<uint64_t>(kItemStateWriting));
    StoreLE32(head + 12, static_cast<uint32_t>(data.size()));
    if (std::fseek(item.file.get(), 0, SEEK_SET) != 0 || !WriteAll(item.file.get(), head, sizeof head) ||
        !WriteAll(item.file.get(), data.data(), data.size()) || !SyncFile(item.file.get()))
        return false;
    KVXFETTLE_LOOKASIDE_FAILPOINT();
    // The handle is released before fclose so the close result can be checked and the file is not
    // closed a second time.
    if (std::fclose(item.file.release()) != 0)
        return false;

    // Reopening reads the version word, which leaves the position at offset 4, where the state
    // belongs.
    OpenItem reopened = OpenItemForUpdate(key);
    if (!reopened || !WriteState(reopened.file.get(), kItemStateComplete) || !SyncFile(reopened.file.get()))
        return false;
    return std::fclose(reopened.file.release()) == 0;
}

bool ForwardPatchingLookasideManager::LoadItem(
    const std::string& path, int64_t* state, std::vector<uint8_t>* data, bool* refused) const
{
    bool refusedRead = false;
    // A local flag stands in for a null pointer, so the code below never has to test it.
    if (!refused)
        refused = &refusedRead;
    *refused = false;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *refused = errno != ENOENT && errno != ENOTDIR;
        return false;
    }
    struct stat info { };
    if (::fstat(::fileno(file.get()), &info) != 0) {
        *refused = true;
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Every read is of bytes the file's size says it holds: one that fails
    // was refused (or cut short) by the disk, not a short file.
    uint64_t position = 0;
    const auto read = [&](void* bytes, uint64_t count) {
        // Reads are checked against the size first, so a file that is too short returns false
        // without being marked refused.
        if (count > size - position)
            return false;
        if (!ReadAll(file.get(), bytes, static_cast<size_t>(count))) {
            *refused = true;
            return false;
        }
        position += count;
        return true;
    };

    uint32_t version = 0;
    // Only ".bin" paths carry a version word; any other path stays at version 0 and its whole
    // content is data.
    if (EndsWithBin(path)) {
        uint8_t bytes[4];
        if (!read(bytes, sizeof bytes))
            return false;
        version = LoadLE32(bytes);
    }
    CVersionTable table;
    // Old-version files are never loaded.
    if (!LookasideVersionTable(version, table) || version == kLookasideOldVersion)
        return false;

    uint64_t length = 0;
    if (version == kLookasideVersion) {
        uint8_t bytes[8];
        if (!read(bytes, sizeof bytes))
            return false;
        // The state is read even when no data is wanted; the length field is read only when data
        // is.
        if (state)
            *state = static_cast<int64_t>(LoadLE64(bytes));
        if (data) {
            uint8_t count[4];
            if (!read(count, sizeof count))
                return false;
            length = LoadLE32(count);
        }
    } else {
        if (state)
            *state = kItemStateComplete;
        // A headerless file is taken as complete, with the rest of the file as its data.
        length = size - position;
        if (length > UINT32_MAX)
            return false;
    }
    if (data) {
        // The length comes from the file: nothing is allocated for bytes it
        // does not have.
        if (length > size - position)
            return false;
        data->resize(length);
        if (!read(data->data(), length))
            return false;
    }
    return true;
}

bool ForwardPatchingLookasideManager::LoadCompleteItem(
    const std::string& path, std::vector<uint8_t>& data, bool* refused) const
{
    int64_t state = kItemStateWriting;
    // A failed load, or any state other than complete, yields false.
    return LoadItem(path, &state, &data, refused) && state == kItemStateComplete;
}

bool ForwardPatchingLookasideManager::DeleteItem(const ItemKey& key) const
{
    // Saved while the dat was not registered, the item has its number as
    // its name: that file is the same item.
    const std::string path = ItemPath(key);
    const std::string byNumber = m_folder + "/" + NumberName(key) + ".bin";
    bool removed = std::remove(path.c_str()) == 0;
    // For an unregistered dat both names are the same, so the file is removed only once; the
    // result is true if either file went.
    if (byNumber != path && std::remove(byNumber.c_str()) == 0)
        removed = true;
    return removed;
}

bool ForwardPatchingLookasideManager::DeleteItemFiles(const StoredItem& item) const
{
    bool gone = true;
    for (const std::string& path : item.paths) {
        // A file that is already absent counts as gone.
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            gone = false;
    }
    return gone;
}

bool ForwardPatchingLookasideManager::ListItems(std::vector<StoredItem>& out) const
{
    std::vector<std::string> found;
    if (!ListMatchingNames(CoreWString::FromCodePage(m_folder.c_str(), kCodePageUtf8), "*.bin", found))
        return false;
    // Only the entries this call appends are merged and sorted; anything already in out is left
    // untouched.
    const size_t first = out.size();
    for (const std::string& file : found) {
        std::string_view name = file;
        if (!EndsWithBin(name))
            continue;
        name.remove_suffix(4);
        const ItemKey key = ParseItemName(name);
        if (!key.IsValid())
            continue;
        const std::string path = m_folder + "/" + file;
        const auto listed = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [&](const StoredItem& item) { return item.key == key; });
        if (listed == out.end()) {
            out.push_back({key, {path}});
        } else if (path == ItemPath(key)) {
            listed->paths.insert(listed->paths.begin(), path);
        } else {
            listed->paths.push_back(path);
        }
    }
    // In key order: a dat's items are applied in the order of their
    // iterations, never as the folder happens to list them.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
        [](const StoredItem& a, const StoredItem& b) { return a.key < b.key; });
    return true;
}

bool ForwardPatchingLookasideManager::PutItemValue(const ItemKey& key, int64_t value)
{
    // A later put for the same key overwrites the earlier value.
    m_values[key] = value;
    return true;
}

int64_t ForwardPatchingLookasideManager::ItemValue(const ItemKey& key) const
{
    const auto found = m_values.find(key);
    // A key that was never put returns kNoItemValue.
    return found == m_values.end() ? kNoItemValue : found->second;
}

} // namespace kvxfettle

/*
 * Decides whether a patch entry fits a reply version, moves an entry through an archive in either
 * direction, and orders a patch list by download size. Serialize shares the first six fields
 * between reading and writing. A read takes every trailing field whatever wrote them and leaves
 * the entry at kReadVersion. A write takes its shape from the entry's own version field, blanking
 * or leaving out fields an older reader lacks.
 */
#include "PatchListEntry.h"

#include "corelib/ArchiveFields.h"

#include <algorithm>

namespace {

constexpr char kNoKey[] = "NOKEY";

} // namespace

// Each optional feature needs a minimum reply version: an entry with applyLast set fails at reply
// 6 and passes at 7, and an entry with no flags and no forward digest passes at any version.
bool PatchListEntry::ExpressibleAt(uint32_t replyVersion) const noexcept
{
    if (replyVersion < 5 && knownFile)
        return false;
    if (replyVersion < 7 && applyLast)
        return false;
    if (replyVersion < 8 && !forwardDigest.IsEmpty())
        return false;
    if (replyVersion < 9 && onlyIfPresent)
        return false;
    return true;
}

bool PatchListEntry::Serialize(CArchive& archive)
{
    ArchiveWString(name, archive);
    ArchiveWString(targetDigest, archive);
    ArchiveU32(size, archive);
    ArchiveWString(downloadDigest, archive);
    ArchiveWString(folder, archive);
    ArchiveWString(forwardDigest, archive);

    // Reading ignores version, so every field is read even when the sender wrote an older, shorter
    // form.
    if (!archive.IsWriting()) {
        ArchiveString(keyText, archive);
        ArchiveBool(knownFile, archive);
        ArchiveBool(applyLast, archive);
        ArchiveBool(onlyIfPresent, archive);
        ArchiveU32(downloadSize, archive);
        version = kReadVersion;
        return !archive.HasError();
    }

    // The writer's version decides what an older reader can take.
    CoreString key = keyText;
    if (version < 6 && key == CoreString(kNoKey))
        key.Empty();
    // At version 0 downloadSize is never written, so an entry whose download is smaller than size
    // goes out without its key.
    if (version == 0 && downloadSize < size)
        key.Empty();
    ArchiveString(key, archive);
    // The error is recorded but writing goes on, so the archive stays in step and the false result
    // comes from HasError at the end.
    if (version < 5 && knownFile)
        archive.SetError(E_FAIL);
    ArchiveBool(knownFile, archive);
    if (version >= 7)
        ArchiveBool(applyLast, archive);
    if (version >= 9)
        ArchiveBool(onlyIfPresent, archive);
    if (version != 0)
        ArchiveU32(downloadSize, archive);
    return !archive.HasError();
}

void SortByDownloadSize(PatchEntryList& entries)
{
    // DownloadBytes falls back to size, so an entry with downloadSize 0 and size 300 sorts after
    // one with downloadSize 200 and size 900.
    std::stable_sort(entries.begin(), entries.end(), [](const PatchListEntry& a, const PatchListEntry& b) {
        return a.DownloadBytes() < b.DownloadBytes();
    });
}

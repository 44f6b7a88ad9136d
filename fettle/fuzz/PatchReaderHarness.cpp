#include "PatchReaderHarness.h"

#include "DataCheckMessages.h"
#include "FileCheckMessages.h"
#include "ListNames.h"
#include "PatchCache.h"

#include "corelib/CBuffer.h"

#include <algorithm>
#include <cstdlib>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

uint32_t PatchReadersRunOne(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFF)
        return 0;
    // The bytes are read where they lie, so reading past them shows up
    // under AddressSanitizer.
    CBuffer input;
    if (!input.AttachMemory(data, static_cast<uint32_t>(size)))
        return 0;
    uint32_t accepted = 0;

    CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
    if (SUCCEEDED(reply->SetPayload(input, false, true))) {
        accepted |= 1;
        // The list is sorted by download size, and what was read writes
        // back to a reply that reads the same.
        for (size_t i = 1; i < reply->entries.size(); ++i)
            Require(reply->entries[i - 1].DownloadBytes() <= reply->entries[i].DownloadBytes());
        // Every name has a key, the same for the name as it stands and with
        // its separators the other way round; a part's key never ends in a
        // dot or a space.
        for (const PatchListEntry& entry : reply->entries) {
            std::u16string name(entry.name.View());
            const std::u16string key = list_names::PathKey(name);
            std::replace(name.begin(), name.end(), u'/', u'\\');
            Require(list_names::PathKey(name) == key);
            Require(key.empty() || (key.back() != u'.' && key.back() != u' '));
            (void)list_names::ConvertsUnchanged(std::u16string_view(entry.name.View()));
            (void)list_names::HasEmptyPartKey(entry.name.View());
        }
        reply->MarkStale();
        CBuffer again;
        Require(reply->Serialize(false, again));
        CountedPtr<FileCheckReply> second = MakeCounted<FileCheckReply>();
        Require(SUCCEEDED(second->SetPayload(again, false, true)));
        Require(second->entries.size() == reply->entries.size());
        Require(second->fileServers == reply->fileServers);
    } else {
        Require(reply->entries.empty());
    }

    CountedPtr<FileCheckRequest> request = MakeCounted<FileCheckRequest>();
    if (SUCCEEDED(request->SetPayload(input, false, true)))
        accepted |= 2;

    // The data-check pair: what was read writes back to the same bytes'
    // meaning, and a reply read in error keeps no blob.
    CountedPtr<DataCheckReply> dataReply = MakeCounted<DataCheckReply>();
    if (SUCCEEDED(dataReply->SetPayload(input, false, true))) {
        accepted |= 8;
        Require(dataReply->hasData || dataReply->data.Size() == 0);
        dataReply->MarkStale();
        CBuffer again;
        Require(dataReply->Serialize(false, again));
        CountedPtr<DataCheckReply> second = MakeCounted<DataCheckReply>();
        Require(SUCCEEDED(second->SetPayload(again, false, true)));
        Require(second->data.Size() == dataReply->data.Size() && second->fileCount == dataReply->fileCount &&
            second->byteCount == dataReply->byteCount);
    } else {
        Require(!dataReply->hasData && dataReply->data.Size() == 0);
    }
    CountedPtr<DataCheckRequest> dataRequest = MakeCounted<DataCheckRequest>();
    if (SUCCEEDED(dataRequest->SetPayload(input, false, true)))
        accepted |= 16;

    PatchCache::Records records;
    if (PatchCache::Decode(input, records)) {
        accepted |= 4;
        PatchCache::Records back;
        Require(PatchCache::Decode(PatchCache::Encode(records), back));
        Require(back == records);
    }
    return accepted;
}

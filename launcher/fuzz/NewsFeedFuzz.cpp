// libFuzzer target: the news-feed reader over arbitrary bytes, then every
// item's date and page block. It must never crash; a failed read carries its
// error text, and every item's priority is the one its category gives.

#include "forms/NewsFeedReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const NewsFeedDocument document = ReadNewsFeed(body, body.size(), 1000);
    if (!document.ok && document.error.isEmpty())
        std::abort();
    for (const NewsFeedItem& item : document.items) {
        if (item.priority != NewsFeedItem::PriorityOf(item.category))
            std::abort();
        (void)item.ParsePubDate(); // must not crash; any result is fine
        (void)item.ToHtml();
    }
    return 0;
}

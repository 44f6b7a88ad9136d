// The operator's news-feed service against a plain HTTP client (libcurl):
// RSS written from the scenario per language, documents served in turn
// with the last one repeating, raw bodies, 404 for other paths, and a
// scenario with a misspelt key refused at start-up.

#include "CurlClient.h"
#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using operator_test::Client;
using operator_test::Reply;
using testsupport::TestOperator;

namespace {

// Each language keeps its own list of documents: the first request for /en gets the first entry
// rendered as RSS, every later one the raw second entry, and /de's single raw entry gives an empty
// body.
TEST(OperatorNewsFeed, DocumentsPerLanguageInTurn)
{
    // Scenario text is escaped on output, so "&" and "<b>" come back as entities, and "{base}" in
    // the description becomes op.BaseUrl().
    TestOperator op(R"({"routes": [{"prefix": "/", "service": "news_feed", "feeds": {
        "en": [{"title": "Chan & Co", "items": [
                  {"title": "<b>x</b>", "pubDate": "Mon, 05 Jan 2015 10:11:12 GMT",
                   "description": "<p>{base}</p>", "categories": ["high", "news"]},
                  {"description": "no title"}]},
               {"raw": "<rss><channel><item>"}],
        "de": [{"raw": ""}]}}]})");
    Client client;

    const Reply first = client.Get(op.Url("/en/launcher-feed.xml"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("Content-Type"), "application/rss+xml; charset=utf-8");
    // An item renders only the fields it was given: the second item has no title or pubDate
    // element, and each category becomes its own element in list order.
    EXPECT_EQ(first.body,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
        "  <title>Chan &amp; Co</title>\n"
        "  <item>\n"
        "    <title>&lt;b&gt;x&lt;/b&gt;</title>\n"
        "    <pubDate>Mon, 05 Jan 2015 10:11:12 GMT</pubDate>\n"
        "    <description>&lt;p&gt;" +
            op.BaseUrl() +
            "&lt;/p&gt;</description>\n"
            "    <category>high</category>\n"
            "    <category>news</category>\n"
            "  </item>\n"
            "  <item>\n"
            "    <description>no title</description>\n"
            "  </item>\n"
            "</channel>\n</rss>\n");
    // Both extra requests get the raw entry, so the list stops at its last document and does not
    // wrap back to the first.
    for (int i = 0; i < 2; ++i) {
        const Reply next = client.Get(op.Url("/en/launcher-feed.xml"));
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "<rss><channel><item>") << "the last document repeats";
    }
    const Reply german = client.Get(op.Url("/de/launcher-feed.xml"));
    EXPECT_EQ(german.status, 200);
    EXPECT_EQ(german.body, "");
    // A language with no list, another file name and an extra path segment all answer 404.
    EXPECT_EQ(client.Get(op.Url("/fr/launcher-feed.xml")).status, 404);
    EXPECT_EQ(client.Get(op.Url("/en/other.xml")).status, 404);
    EXPECT_EQ(client.Get(op.Url("/en/x/launcher-feed.xml")).status, 404);
    // One rendered document, two raw ones, the German one and three 404s make seven, so unmatched
    // requests are journaled too.
    EXPECT_EQ(op.Journal().size(), 7u);
}

TEST(OperatorNewsFeed, AMisspeltKeyIsRefusedAtStartUp)
{
    // "titel" is not a known item field, so the constructor throws instead of serving a feed that
    // silently lacks its title.
    EXPECT_THROW(TestOperator(R"({"routes": [{"prefix": "/", "service": "news_feed",
        "feeds": {"en": [{"items": [{"titel": "x"}]}]}}]})"),
        std::runtime_error);
    // A language with an empty document list has nothing to serve and is refused the same way.
    EXPECT_THROW(TestOperator(R"({"routes": [{"prefix": "/", "service": "news_feed",
        "feeds": {"en": []}}]})"),
        std::runtime_error);
}

} // namespace

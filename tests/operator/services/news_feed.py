"""The launcher's news feed: RSS 2.0 documents per language, served in turn.

    {"prefix": "/", "service": "news_feed",
     "feeds": {"en": [{"title": "News", "items": [
                         {"title": "Patch", "pubDate": "Mon, 05 Jan 2015 10:11:12 GMT",
                          "description": "<p>Notes</p>", "categories": ["high"]}]},
                      {"raw": "<rss><channel><item>"}]}}

GET (or HEAD) of "<lang>/launcher-feed.xml" below the prefix answers with the
language's next document: each request takes the next one in the list and
the last one repeats. A document is either an object of channel fields
("title", "link", "description", "pubDate", each optional) with "items", a
list of items ("title", "pubDate", "description", each optional, and
"categories", a list of texts), written as RSS 2.0 with every text escaped;
or {"raw": "text"}, sent as it stands (for empty and malformed bodies).
"{base}", "{http_base}" and "{https_base}" are filled in every text. Another
path, or a language without documents, gets 404.
"""

import threading
import urllib.parse
from xml.sax.saxutils import escape

from opcore.messages import Response, text_response
from opcore.scenario import ScenarioError

OPTIONS = {"feeds"}

_CHANNEL_FIELDS = ("title", "link", "description", "pubDate")
_ITEM_FIELDS = ("title", "pubDate", "description")
_FEED_NAME = "launcher-feed.xml"


def _check_text(where, value):
    if not isinstance(value, str):
        raise ScenarioError(f"{where}: must be a text")
    return value


def _check_document(where, doc):
    if not isinstance(doc, dict):
        raise ScenarioError(f"{where}: a document must be an object")
    if "raw" in doc:
        if set(doc) != {"raw"}:
            raise ScenarioError(f"{where}: 'raw' stands alone")
        _check_text(f"{where}.raw", doc["raw"])
        return
    unknown = sorted(set(doc) - set(_CHANNEL_FIELDS) - {"items", "comment"})
    if unknown:
        raise ScenarioError(f"{where}: unknown key(s) {', '.join(unknown)}")
    for name in _CHANNEL_FIELDS:
        if name in doc:
            _check_text(f"{where}.{name}", doc[name])
    items = doc.get("items", [])
    if not isinstance(items, list):
        raise ScenarioError(f"{where}.items: must be a list")
    for i, item in enumerate(items):
        at = f"{where}.items[{i}]"
        if not isinstance(item, dict):
            raise ScenarioError(f"{at}: an item must be an object")
        unknown = sorted(set(item) - set(_ITEM_FIELDS) - {"categories", "comment"})
        if unknown:
            raise ScenarioError(f"{at}: unknown key(s) {', '.join(unknown)}")
        for name in _ITEM_FIELDS:
            if name in item:
                _check_text(f"{at}.{name}", item[name])
        categories = item.get("categories", [])
        if not isinstance(categories, list):
            raise ScenarioError(f"{at}.categories: must be a list of texts")
        for j, category in enumerate(categories):
            _check_text(f"{at}.categories[{j}]", category)


def create(route, context):
    feeds = route.options.get("feeds", {})
    where = f"{route.where}.feeds"
    if not isinstance(feeds, dict):
        raise ScenarioError(f"{where}: must map languages to lists of documents")
    for lang, documents in feeds.items():
        if not isinstance(documents, list) or not documents:
            raise ScenarioError(f"{where}.{lang}: must be a non-empty list of documents")
        for i, doc in enumerate(documents):
            _check_document(f"{where}.{lang}[{i}]", doc)
    return NewsFeed(route.prefix, feeds, context)


class NewsFeed:
    def __init__(self, prefix, feeds, context):
        self._base = prefix.rstrip("/")
        self._feeds = feeds
        self._context = context
        self._lock = threading.Lock()
        self._served = {}  # language -> documents served so far

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return text_response(405, "only GET and HEAD\n", [("Allow", "GET, HEAD")])
        parts = urllib.parse.unquote(request.path[len(self._base):]).strip("/").split("/")
        if len(parts) != 2 or parts[1] != _FEED_NAME or parts[0] not in self._feeds:
            return text_response(404, "no such feed\n")
        lang = parts[0]
        documents = self._feeds[lang]
        with self._lock:
            index = min(self._served.get(lang, 0), len(documents) - 1)
            self._served[lang] = self._served.get(lang, 0) + 1
        body = self._render(documents[index], request).encode("utf-8")
        return Response(200, [("Content-Type", "application/rss+xml; charset=utf-8")], body)

    def _text(self, value, request):
        return escape(self._context.expand(value, request))

    def _render(self, doc, request):
        if "raw" in doc:
            return self._context.expand(doc["raw"], request)
        out = ['<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0">\n<channel>\n']
        for name in _CHANNEL_FIELDS:
            if name in doc:
                out.append(f"  <{name}>{self._text(doc[name], request)}</{name}>\n")
        for item in doc.get("items", []):
            out.append("  <item>\n")
            for name in _ITEM_FIELDS:
                if name in item:
                    out.append(f"    <{name}>{self._text(item[name], request)}</{name}>\n")
            for category in item.get("categories", []):
                out.append(f"    <category>{self._text(category, request)}</category>\n")
            out.append("  </item>\n")
        out.append("</channel>\n</rss>\n")
        return "".join(out)

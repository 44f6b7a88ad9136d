"""Static files: serves the files of one folder under the route's prefix.

    {"prefix": "/files/", "service": "static", "root": "folder",
     "last_modified": true}

GET and HEAD only. The part of the path after the prefix, percent-decoded,
names a file under "root"; '/' and '\\' both separate folders, and a name
with a ".." part or one that resolves outside the root is not found.
Replies carry Last-Modified (the file's time, whole seconds) and
Accept-Ranges. If-Modified-Since not older than the file gives 304.
"last_modified": false leaves Last-Modified out; an HTTP-date text is sent
in place of the file's time and is what If-Modified-Since is compared
against. One
"Range: bytes=a-b", "bytes=a-" or "bytes=-n" gives 206 with Content-Range,
or 416 with "Content-Range: bytes */<length>" when it lies past the end; a
malformed Range or a list of several ranges is ignored (200 with the whole
file), as HTTP allows.

    {"prefix": "/cdn/", "service": "static", "root": "folder", "expand": [".xml"]}

"expand" names endings of file names whose text (UTF-8) is sent with
"{base}", "{http_base}" and "{https_base}" filled in, so a list on disk can
point at the operator's own routes; such a file ignores Range.
"""

import mimetypes
import os
import re
import urllib.parse

from opcore.messages import FileBody, Response, file_mtime, http_date, parse_http_date, text_response
from opcore.scenario import ScenarioError

OPTIONS = {"root", "last_modified", "expand"}

_RANGE = re.compile(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*")


def create(route, context):
    root = route.options.get("root")
    if not isinstance(root, str):
        raise ScenarioError(f"{route.where}: 'root' must name a folder")
    folder = os.path.realpath(context.resolve(root))
    if not os.path.isdir(folder):
        raise ScenarioError(f"{route.where}: 'root' {folder} is not a folder")
    last_modified = route.options.get("last_modified", True)
    if isinstance(last_modified, str):
        if parse_http_date(last_modified) is None:
            raise ScenarioError(f"{route.where}: 'last_modified' {last_modified!r} is not an HTTP date")
    elif not isinstance(last_modified, bool):
        raise ScenarioError(f"{route.where}: 'last_modified' must be true, false or an HTTP date")
    expand = route.options.get("expand", [])
    if not isinstance(expand, list) or not all(isinstance(e, str) and e for e in expand):
        raise ScenarioError(f"{route.where}: 'expand' must be a list of file name endings")
    return StaticFiles(route.prefix, folder, last_modified, expand=tuple(expand), context=context)


class StaticFiles:
    def __init__(self, prefix, root, last_modified=True, expand=(), context=None):
        self._base = prefix.rstrip("/")
        self._root = root
        # True: the file's time; False: no header; a text: that date.
        self._last_modified = last_modified
        # File name endings whose text gets the operator's addresses filled in.
        self._expand = expand
        self._context = context

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return text_response(405, "only GET and HEAD\n", [("Allow", "GET, HEAD")])
        path = self._file_for(request.path)
        if path is None:
            return text_response(404, f"not found: {request.path}\n")

        length = os.path.getsize(path)
        # The file's time is read at every request, so tests may change it
        # (utime) while the operator runs.
        mtime = file_mtime(path)
        headers = [("Accept-Ranges", "bytes")]
        if isinstance(self._last_modified, str):
            mtime = parse_http_date(self._last_modified)
            headers.insert(0, ("Last-Modified", self._last_modified))
        elif self._last_modified:
            headers.insert(0, ("Last-Modified", http_date(mtime)))
        since = request.header("If-Modified-Since")
        if since is not None:
            since_time = parse_http_date(since)
            if since_time is not None and mtime <= since_time:
                return Response(304, headers)

        headers.insert(0, ("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream"))
        if self._expand and path.endswith(self._expand):
            with open(path, encoding="utf-8") as f:
                body = self._context.expand(f.read(), request).encode("utf-8")
            return Response(200, [h for h in headers if h[0] != "Accept-Ranges"], body)
        wanted = _parse_range(request.header("Range"), length)
        if wanted is None:
            return Response(200, headers, FileBody(path, 0, length))
        if wanted == "unsatisfiable":
            return Response(416, headers + [("Content-Range", f"bytes */{length}")])
        first, last = wanted
        headers.append(("Content-Range", f"bytes {first}-{last}/{length}"))
        return Response(206, headers, FileBody(path, first, last - first + 1))

    def _file_for(self, url_path):
        """The file a URL path names, or None when there is none inside the root."""
        rest = url_path[len(self._base):]
        name = urllib.parse.unquote(rest, errors="surrogateescape")
        parts = [p for p in re.split(r"[/\\]", name) if p not in ("", ".")]
        if not parts or "\0" in name or ".." in parts or name.endswith(("/", "\\")):
            return None
        path = os.path.realpath(os.path.join(self._root, *parts))
        if os.path.commonpath([self._root, path]) != self._root or not os.path.isfile(path):
            return None
        return path


def _parse_range(value, length):
    """(first, last) for a satisfiable single range, "unsatisfiable", or None
    when there is no usable Range header (the whole file is sent)."""
    if value is None:
        return None
    match = _RANGE.fullmatch(value)
    if match is None:
        return None
    first_text, last_text = match.groups()
    if first_text:
        first = int(first_text)
        last = int(last_text) if last_text else length - 1
        if last_text and last < first:
            return None
        if first >= length:
            return "unsatisfiable"
        return first, min(last, length - 1)
    if not last_text:
        return None
    suffix = int(last_text)
    if suffix == 0 or length == 0:
        return "unsatisfiable"
    return max(length - suffix, 0), length - 1

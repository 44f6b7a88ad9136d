"""The request journal: one JSON object per line, one line per request.

A line is written and flushed before the first byte of its reply is sent, so a
client that has seen a reply (or a dropped connection) finds the request in
the journal. README.md lists the fields.
"""

import base64
import json
import threading
import time


class Journal:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._seq = 0
        self._file = open(path, "w", encoding="utf-8") if path else None

    def record(self, request, route, fault, status):
        """Numbers the request (its `seq`, in journal order) and writes its line."""
        try:
            body = request.body.decode("utf-8")
            encoding = "utf-8"
        except UnicodeDecodeError:
            body = base64.b64encode(request.body).decode("ascii")
            encoding = "base64"
        with self._lock:
            self._seq += 1
            request.seq = self._seq
            if self._file is None:
                return
            entry = {
                "seq": request.seq,
                "time": round(time.time(), 6),
                "connection": request.connection,
                "scheme": request.scheme,
                "method": request.method,
                "target": request.target,
                "path": request.path,
                "query": request.query,
                "version": request.version,
                "headers": [[n, v] for n, v in request.headers],
                "body": body,
                "body_encoding": encoding,
                "body_length": len(request.body),
                "proxy": request.proxy_host,
                "decoded": request.decoded,
                "route": route,
                "fault": fault,
                "status": status,
                "in_flight": getattr(request, "in_flight", 1),
            }
            self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None

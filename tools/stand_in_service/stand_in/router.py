"""Routes of the stand-in service, scripted replies and the request log.

Handler modules register default routes by path suffix, so one service can stand in for many
API bases ("/a/api/v1/health", "/b/api/v1/health", ...). A scripted reply for an exact path
overrides (or only delays) whatever the default route would answer.
"""

import json
import re
import threading
import time


CONTROL_PREFIX = "/__stand-in/"


class Request:
    def __init__(self, method, path, query, headers, body, client=None):
        self.client = client  # the peer's address text
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.match = None  # the match of a pattern route

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else {}


class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None,
                 chunked=False, drop=False):
        # chunked: sent with chunked transfer coding and no Content-Length, one chunk per
        # element when body is a list of byte strings. drop: the connection is closed without
        # any answer, as a failing network would.
        self.chunked = chunked
        self.drop = drop
        self.status = status
        if isinstance(body, list):
            self.chunks = body
            self.body = b"".join(body)
        else:
            self.body = body if isinstance(body, bytes) else body.encode("utf-8")
            self.chunks = [self.body]
        self.content_type = content_type
        self.headers = headers or {}


def compact_json(value):
    """Compact JSON text, non-ASCII characters kept as they are."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def json_reply(value, status=200):
    return Reply(status, compact_json(value))


class PathSpecs:
    """Specs set through a control path, each for an exact request path or, without "path",
    for every path."""

    _EVERY = "*"

    def __init__(self):
        self._lock = threading.Lock()
        self._specs = {}

    def configure(self, request):
        spec = request.json()
        with self._lock:
            self._specs[spec.get("path", self._EVERY)] = spec
        return json_reply({"ok": True})

    def lookup(self, path):
        """The spec for path, else the one for every path, else None."""
        with self._lock:
            return self._specs.get(path) or self._specs.get(self._EVERY)


# The longest a scripted "hang" holds a request: longer than any client waits, and bounded so
# that a forgotten script cannot keep a thread for ever.
HANG_LIMIT_S = 600


def _logged_body(body):
    """A request body as the log keeps it: the JSON value, else the text, else None."""
    if not body:
        return None
    text = body.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


class Router:
    def __init__(self):
        self._lock = threading.Lock()
        self._routes = []  # (methods, suffix, function)
        self._prefix_routes = []  # (methods, prefix, function)
        self._pattern_routes = []  # (methods, compiled pattern, function)
        # exact path -> dict(status, body, content_type, headers, delay_ms, hang, drop, times),
        # and for a hang the event that releases the requests it holds
        self._scripted = {}
        self._log = []
        self._started = time.monotonic()

    def add(self, suffix, function, methods=("GET", "HEAD")):
        self._routes.append((set(methods), suffix, function))

    def add_prefix(self, prefix, function, methods=("GET", "HEAD")):
        """A route for every path that starts with prefix; it wins over the suffix routes."""
        self._prefix_routes.append((set(methods), prefix, function))

    def add_pattern(self, pattern, function, methods=("GET", "HEAD")):
        """A route for every path that the regular expression matches at its end, for paths
        with a variable segment ("/devices/{id}"); the function finds the match on
        request.match. It wins over the suffix routes."""
        self._pattern_routes.append((set(methods), re.compile(f"(?:{pattern})$"), function))

    def script(self, path, reply):
        """Scripts the answer of path; None removes the script. Replacing or removing a
        script lets go of the requests that a "hang" of it holds."""
        with self._lock:
            previous = self._scripted.pop(path, None)
            if reply is not None:
                self._scripted[path] = dict(reply, released=threading.Event())
        if previous:
            previous["released"].set()

    def log(self, path_suffix=None):
        """The request log, or only the requests whose path ends with path_suffix."""
        with self._lock:
            entries = list(self._log)
        if path_suffix:
            entries = [entry for entry in entries if entry["path"].endswith(path_suffix)]
        return entries

    def _take_script(self, path):
        """The script of path for one request; a script with "times" is used up after that
        many requests."""
        with self._lock:
            scripted = self._scripted.get(path)
            if scripted and "times" in scripted:
                scripted["times"] -= 1
                if scripted["times"] <= 0:
                    del self._scripted[path]
        return scripted

    def handle(self, request):
        if request.path.startswith(CONTROL_PREFIX):
            return self.default(request)
        with self._lock:
            self._log.append({
                "method": request.method,
                "path": request.path,
                "query": request.query,
                "body": _logged_body(request.body),
                "at_ms": int((time.monotonic() - self._started) * 1000),
            })
        scripted = self._take_script(request.path)
        if not scripted:
            return self.default(request)
        if scripted.get("delay_ms"):
            time.sleep(scripted["delay_ms"] / 1000.0)
        if scripted.get("hang"):
            scripted["released"].wait(HANG_LIMIT_S)
            return Reply(drop=True)
        if scripted.get("drop"):
            return Reply(drop=True)
        if "status" in scripted:
            body = scripted.get("body", "")
            if not isinstance(body, str):
                body = compact_json(body)
            return Reply(scripted["status"], body,
                         scripted.get("content_type", "application/json"),
                         scripted.get("headers"))
        return self.default(request)

    def default(self, request):
        for methods, prefix, function in self._prefix_routes:
            if request.method in methods and request.path.startswith(prefix):
                return function(request)
        for methods, pattern, function in self._pattern_routes:
            match = pattern.search(request.path) if request.method in methods else None
            if match:
                request.match = match
                return function(request)
        best = None
        for methods, suffix, function in self._routes:
            if request.method in methods and request.path.endswith(suffix):
                if best is None or len(suffix) > len(best[0]):
                    best = (suffix, function)
        if best is None:
            return json_reply({"success": False, "message": "not found"}, 404)
        return best[1](request)

"""The update endpoints "{base}/updater/{target}/{arch}/{version}" and the packages they name.

POST /__stand-in/updater  {"path": optional exact request path (default: every base),
                           "manifest": the release manifest object, or null for 204 (no update),
                           "status": 200}
    Without one, every update endpoint answers 204.
POST /__stand-in/package  {"path": "/downloads/NAME", "base64": the package bytes,
                           "chunked": false, "chunk_size": 16384, "status": 200}
    Serves the package at that path; "chunked" sends it without a Content-Length.
"""

import base64
import re
import threading

from ..router import PathSpecs, Reply, compact_json, json_reply

_UPDATER_PATH = re.compile(r"/updater/[^/]+/[^/]+/[^/]+$")


class Updates:
    def __init__(self):
        self.manifests = PathSpecs()
        self._lock = threading.Lock()
        self._packages = {}

    def configure_package(self, request):
        spec = request.json()
        with self._lock:
            self._packages[spec["path"]] = spec
        return json_reply({"ok": True})

    def manifest(self, request):
        if not _UPDATER_PATH.search(request.path):
            return json_reply({"success": False, "message": "not found"}, 404)
        spec = self.manifests.lookup(request.path)
        if spec is None or spec.get("manifest") is None:
            return Reply(spec.get("status", 204) if spec else 204, b"", "text/plain")
        body = compact_json(spec["manifest"])
        return Reply(spec.get("status", 200), body)

    def package(self, request):
        with self._lock:
            spec = self._packages.get(request.path)
        if spec is None:
            return Reply(404, b"", "text/plain")
        data = base64.b64decode(spec["base64"])
        size = spec.get("chunk_size", 16384)
        chunks = [data[i:i + size] for i in range(0, len(data), size)]
        return Reply(spec.get("status", 200), chunks if spec.get("chunked") else data,
                     "application/octet-stream", chunked=bool(spec.get("chunked")))


def register(router, service):
    updates = Updates()
    router.add("/__stand-in/updater", updates.manifests.configure, methods=("POST",))
    router.add("/__stand-in/package", updates.configure_package, methods=("POST",))
    router.add("/1.0.13", updates.manifest)
    router.add_prefix("/downloads/", updates.package)

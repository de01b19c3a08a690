"""GET "{base}/client/app-release": the release policy of the platform asked for.

A policy is set through the control path "/__stand-in/app-release" with
  {"path": optional exact request path (default: every base),
   "success": true, "data": the policy object (or null), "status": 200,
   "body": a literal body sent in place of the envelope}
Without one, the answer is {"success": false, "data": null}. The queries received are kept and
answered by GET "/__stand-in/app-release-queries" as a list of texts, in arrival order.
"""

import threading

from ..router import PathSpecs, Reply, compact_json, json_reply


class ReleasePolicy:
    def __init__(self):
        self.specs = PathSpecs()
        self._lock = threading.Lock()
        self._queries = []

    def queries(self, request):
        with self._lock:
            return json_reply(list(self._queries))

    def serve(self, request):
        with self._lock:
            self._queries.append(request.query)
        spec = self.specs.lookup(request.path)
        if spec is None:
            return json_reply({"success": False, "data": None})
        if "body" in spec:
            return Reply(spec.get("status", 200), spec["body"])
        body = compact_json({"success": spec.get("success", True), "data": spec.get("data")})
        return Reply(spec.get("status", 200), body)


def register(router, service):
    policy = ReleasePolicy()
    router.add("/__stand-in/app-release", policy.specs.configure, methods=("POST",))
    router.add("/__stand-in/app-release-queries", policy.queries)
    router.add("/client/app-release", policy.serve)
